// The report-by-exception collection of the publishers.
#include "saltrune/clients/dbm_rbe.hpp"

namespace saltrune::dbm {

// The answer arrives in the same buffer as the request, so the command is copied first for accept_
// to compare with.
RbeStep RbeCollection::xAsk(int iQid, size_t uSend, size_t uMinPayload) {
    RbeStep s;
    const uint32_t uCmd = m_.uCmd;
    s.lLen = accept_ ? x_.lAskMatching(
                           m_, iQid, uSend, uLimit_,
                           [&](const ModuleMessage& a, ssize_t n) { return accept_(a, n, uCmd, iQid); }, o_)
                     : x_.lAsk(m_, iQid, uSend, uLimit_, o_);
    s.eAnswer = eJudge(m_, s.lLen, uMinPayload);
    // The refusal code is the first payload word; a reply too short to hold it leaves iError as it
    // was made.
    if (s.eAnswer == Answer::Refused && s.lLen >= static_cast<ssize_t>(MSG_HEAD_LEN + 4)) s.iError = m_.received(static_cast<size_t>(s.lLen)).i32();
    return s;
}

RbeStep RbeCollection::xCheck(int iQid, long lType, RbeCheckRequest& q) {
    uItems_ = 0;
    const size_t uSend = uCheckRbeRequest(m_, lType, x_.port().iOwnQid(), q);
    const RbeStep s = xAsk(iQid, uSend, RbeCheckRequest::SIZE);
    if (s.bOk()) {
        ByteReader r = m_.received(static_cast<size_t>(s.lLen));
        q.bRead(r);
    }
    return s;
}

RbeStep RbeCollection::xRead(int iQid, long lType, const RbeReadRequest& q, bool bUtf) {
    uItems_ = 0;
    RbeReadRequest req = q;
    if (bUtf) {
        // A UTF read passes a segment number in iMaximum. Without one nothing is sent, and
        // bNoSegment tells this from a send that the queue refused.
        req.iMaximum = pSeg_ ? pSeg_->iTake() : -1;
        if (req.iMaximum < 0) {
            RbeStep s;
            s.lLen = ASK_SEND_FAILED;
            s.bNoSegment = true;
            return s;
        }
    }
    const size_t uSend = uReadRbeRequest(m_, lType, x_.port().iOwnQid(), req, true);
    const RbeStep s = xAsk(iQid, uSend, RBE_ITEMS_AT);
    if (bUtf) pSeg_->vRelease();
    // The subtraction relies on a good answer holding at least RBE_ITEMS_AT payload bytes, the
    // minimum given to xAsk.
    if (s.bOk()) uItems_ = ModuleMessage::uHave(static_cast<size_t>(s.lLen)) - RBE_ITEMS_AT;
    return s;
}

RbeStep RbeCollection::xCtrl(int iQid, long lType, const RbeCtrlRequest& q) {
    uItems_ = 0;
    const size_t uSend = uCtrlRbeRequest(m_, lType, x_.port().iOwnQid(), q);
    // The answer carries no word a caller needs: any reply counts.
    return xAsk(iQid, uSend, 0);
}

// A view into m_, valid until the next request reuses the buffer. Each request zeroes uItems_
// first, so it is empty after a failed read, a check or a control.
std::span<const uint8_t> RbeCollection::sItems() const {
    return {m_.abData + RBE_ITEMS_AT, uItems_};
}

}  // namespace saltrune::dbm
