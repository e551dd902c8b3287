// The report-by-exception collection every publisher shares: which point
// of a class is pending next (CMD_CHECK_RBE), the pending points read from
// there (CMD_READ_RBE_TYPED) and handed over one reply at a time as
// TypedItems, and a class cleared or re-marked (CMD_CTRL_RBE). Each
// program keeps its own decisions: which class, when to re-mark, what it
// publishes of the items.
//
// A UTF-STRING point leaves the database only through a shared-memory
// segment: when the first pending point is one, the read's maximum word
// is the id of a segment of the reader's own, taken just for the read and
// released after it. Without a segment the read does not go out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <sys/types.h>

#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/message.hpp"

namespace saltrune::dbm {

// Bytes of a report-by-exception reader's segment: room for the largest
// UTF-STRING text, its length and its class bitmap.
inline constexpr size_t RBE_UTF_SEGMENT_BYTES = 2 + 65535 + 8192;

// The segments of a reader's UTF-STRING reads.
class UtfSegments {
public:
    virtual ~UtfSegments() = default;
    // A segment for one read, its id or -1.
    virtual int32_t iTake() = 0;
    virtual void vRelease() = 0;
};

// What one RBE request came to.
struct RbeStep {
    ssize_t lLen = ASK_NO_ANSWER;  // the answer's length, or an ASK_ code
    Answer eAnswer = Answer::None;
    int32_t iError = 0;        // a refusal's code
    bool bNoSegment = false;   // a UTF-STRING read found no segment: nothing went out
    bool bOk() const { return eAnswer == Answer::Good; }
    bool bSendFailed() const { return lLen == ASK_SEND_FAILED; }
};

// Bytes in front of the items of a CMD_READ_RBE_TYPED answer.
inline constexpr size_t RBE_ITEMS_AT = 4;

class RbeCollection {
public:
    // Answers go into m (at most uLimit bytes after the type word); the
    // requests name the exchange's own queue as their reply queue.
    RbeCollection(Exchange& x, ModuleMessage& m, AskOptions o = {}, size_t uLimit = MSG_TEXT_MAX)
        : x_(x), m_(m), o_(o), uLimit_(uLimit) {}

    // Answers bAccept(answer, length, command asked, queue asked) refuses
    // are skipped within the one bound (another server's, an earlier
    // request's); by default every answer of the type is taken.
    using Accept = std::function<bool(const ModuleMessage&, ssize_t, uint32_t, int)>;
    void vAccept(Accept f) { accept_ = std::move(f); }
    void vSegments(UtfSegments* p) { pSeg_ = p; }

    // The class's next pending point from q's start: q takes the answer's
    // words when it is good (iType -1: none pending).
    RbeStep xCheck(int iQid, long lType, RbeCheckRequest& q);
    // The pending points from q.iExpected; bUtf when that point is a
    // UTF-STRING one (q.iMaximum then carries the segment).
    RbeStep xRead(int iQid, long lType, const RbeReadRequest& q, bool bUtf = false);
    // Clears (mode 0) or re-marks (1, 2) a class.
    RbeStep xCtrl(int iQid, long lType, const RbeCtrlRequest& q);

    // The item bytes of the last good read (from behind its first word).
    std::span<const uint8_t> sItems() const;
    // Visits the items of the last good read, at most uMax; the walk's end.
    template <class Visit>
    TypedWalk eItems(Visit&& visit, size_t uMax = SIZE_MAX, uint32_t* puEnd = nullptr) const {
        ByteReader r(sItems());
        return eWalkTypedItems(r, visit, puEnd, uMax);
    }

    // The check, then the read from the point it names, until no point is
    // pending, a read brings no item or uReadsMax reads were made: each
    // read's items go to visit(item) (false stops the collection). The
    // items handed over, or -1 when the first check or a read failed.
    template <class Visit>
    int iCollect(int iQid, long lCheckType, long lReadType, int32_t iRtu, int32_t iClass, int32_t iMaximum,
                 int iReadsMax, Visit&& visit);

    ModuleMessage& message() { return m_; }
    Exchange& exchange() { return x_; }

private:
    RbeStep xAsk(int iQid, size_t uSend, size_t uMinPayload);

    Exchange& x_;
    ModuleMessage& m_;
    AskOptions o_;
    size_t uLimit_;
    Accept accept_;
    UtfSegments* pSeg_ = nullptr;
    size_t uItems_ = 0;  // item bytes of the last good read
};

template <class Visit>
int RbeCollection::iCollect(int iQid, long lCheckType, long lReadType, int32_t iRtu, int32_t iClass,
                            int32_t iMaximum, int iReadsMax, Visit&& visit) {
    int n = 0;
    for (int k = 0; k < iReadsMax; ++k) {
        RbeCheckRequest q{iRtu, iClass, -1, -1};
        const RbeStep c = xCheck(iQid, lCheckType, q);
        if (!c.bOk()) return k == 0 ? -1 : n;
        if (q.iType == -1) return n;
        const RbeStep r = xRead(iQid, lReadType, RbeReadRequest{iRtu, iClass, q.iAddress, iMaximum},
                                q.iType == PT_UTF_STRING);
        if (!r.bOk()) return -1;
        int got = 0;
        bool bStop = false;
        eItems([&](const TypedItem& it) {
            ++got;
            if (!visit(it)) bStop = true;
            return !bStop;
        });
        n += got;
        if (got == 0 || bStop) return n;
    }
    return n;
}

}  // namespace saltrune::dbm
