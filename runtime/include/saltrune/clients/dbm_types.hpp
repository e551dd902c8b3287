// The type of one point, asked of its database once and then known: a
// database keeps its layout for its whole life (a reconfiguration restarts
// every module), so one answer per database queue, RTU and point is enough.
#pragma once

#include <cstdint>

#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/message.hpp"

namespace saltrune::dbm {

// What wPointType gives when the database did not answer (or the query
// could not go out); no PointDataType has all these bits.
inline constexpr uint16_t TYPE_NO_ANSWER = 0xFFFF;

enum class TypeFail : uint8_t {
    None,
    SendFailed,  // the query did not go out (the exchange's errno says why)
    NoAnswer,    // no answer within the bound
    OwnQueue,    // the own queue failed
};

class PointTypes {
public:
    // Queries go out as message type lType in a message of their own, so
    // the caller's request buffer is left as it was.
    // constexpr: a global cache is constant-initialised and its pages stay
    // untouched until the first query.
    explicit constexpr PointTypes(long lType) : lType_(lType) {}

    // The PointDataType of the point; 0 when the database refused (no such
    // point), TYPE_NO_ANSWER with eLastFail() set otherwise. A full
    // database queue is waited out as long as an answer would be.
    uint16_t wPointType(Exchange& x, int32_t iQid, int32_t iRtu, int32_t lAddress);
    // Requests of the query's type met during the wait are held aside and
    // put back after it (for a type the own request loop also serves).
    void vHoldRequests(bool b) { bHold_ = b; }
    // Known without a query; TYPE_NO_ANSWER when not known.
    uint16_t wKnown(int32_t iQid, int32_t iRtu, int32_t lAddress) const;
    void vForget();
    TypeFail eLastFail() const { return eFail_; }

private:
    // All zero is an empty slot (a known type is never 0), so the cache
    // lives in zero pages.
    struct Entry {
        int32_t iQid = 0;
        int32_t iRtu = 0;
        int32_t lAddress = 0;
        uint16_t wType = 0;
    };
    static uint32_t uSlot(int32_t iQid, int32_t iRtu, int32_t lAddress);

    long lType_;
    Entry aCache_[256];
    ModuleMessage msg_{};
    TypeFail eFail_ = TypeFail::None;
    bool bHold_ = false;
};

}  // namespace saltrune::dbm
