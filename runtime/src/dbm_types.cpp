// The cached one-point type query.
#include "saltrune/clients/dbm_types.hpp"

#include <cerrno>

#include "saltrune/clients/dbm_requests.hpp"

namespace saltrune::dbm {

namespace {
constexpr size_t kTypeReplyMax = 512;
}

// One of 256 slots; points that meet in a slot replace each other. With queue and RTU 0, address
// 0x1234 gives 0x34 ^ 0x12 = slot 0x26. The unsigned casts let the products wrap.
uint32_t PointTypes::uSlot(int32_t iQid, int32_t iRtu, int32_t lAddress) {
    const uint32_t h = static_cast<uint32_t>(iQid) * 2654435761u ^ static_cast<uint32_t>(iRtu) * 40503u ^
                       static_cast<uint32_t>(lAddress);
    return (h ^ (h >> 8)) & 0xFF;
}

// The slot is only a hint, so the whole key is compared. Type 0 marks an empty entry.
uint16_t PointTypes::wKnown(int32_t iQid, int32_t iRtu, int32_t lAddress) const {
    const Entry& e = aCache_[uSlot(iQid, iRtu, lAddress)];
    if (e.wType != 0 && iQid >= 0 && e.iQid == iQid && e.iRtu == iRtu && e.lAddress == lAddress) return e.wType;
    return TYPE_NO_ANSWER;
}

void PointTypes::vForget() {
    for (auto& e : aCache_) e = Entry{};
}

uint16_t PointTypes::wPointType(Exchange& x, int32_t iQid, int32_t iRtu, int32_t lAddress) {
    eFail_ = TypeFail::None;
    const uint16_t wHave = wKnown(iQid, iRtu, lAddress);
    if (wHave != TYPE_NO_ANSWER) return wHave;
    const size_t uSend = uTypeQuery(msg_, lType_, x.port().iOwnQid(), iRtu, lAddress);
    uint16_t wType = 0;
    AskOptions o;
    o.eFull = FullQueue::Retry;
    o.bHoldRequests = bHold_;
    // An answer about another point is a late answer to an earlier query.
    const ssize_t n = x.lAskMatching(
        msg_, iQid, uSend, kTypeReplyMax,
        [&](const ModuleMessage& m, ssize_t len) { return bTypeAnswer(m, len, lAddress, wType); }, o);
    if (n < 0) {
        // A queue that stayed full for the whole bound is a database that did not answer.
        const bool bFull = n == ASK_SEND_FAILED && x.iLastErrno() == EAGAIN;
        // Three causes are told apart: silence or a queue full to the deadline, another send
        // error, and a failed receive on the own queue.
        eFail_ = n == ASK_NO_ANSWER || bFull ? TypeFail::NoAnswer
                 : n == ASK_SEND_FAILED      ? TypeFail::SendFailed
                                             : TypeFail::OwnQueue;
        return TYPE_NO_ANSWER;
    }
    // Type 0 is returned but not stored, since it would read as an empty entry; such a point is
    // asked again each time.
    if (wType != 0) aCache_[uSlot(iQid, iRtu, lAddress)] = Entry{iQid, iRtu, lAddress, wType};
    return wType;
}

}  // namespace saltrune::dbm
