// S7Poller's poll cycle: the poll record named by the request, its skip
// test, the S7 read and its conversion with the RTU's tries, the points of
// a failed poll marked invalid, the trigger reset after a good one.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "s7_poller.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "skeleton.hpp"

namespace master::s7p {

namespace {

// Runs one poll request from start to end. Series5Poll calls iSendPoll for up to the RTU's number
// of tries; that reads the poll record, applies its skip test and has the transport carry out the
// S7 read, after which iRecv converts the answer. The two share the poll index, skip flag and
// trigger value through RtuState, so iSendPoll must run before these are used. The outcome decides
// whether points are marked invalid or the trigger point is written. Skip values come from the
// database through uGetDataType, and vStoreValues is a separate path that stores values in
// batches.
uint16_t uCat(const RtuNode* p) { return p->wDiagCategory; }

ModuleMessage g_noteMsg;   // quality, status and trigger writes
ModuleMessage g_typeMsg;   // skip-point reads
ModuleMessage g_storeMsg;  // device-less stores
// A point's type stays as the database was configured: asked once. Requests
// of the query's type met during a wait are put back after it.
saltrune::dbm::PointTypes& xTypes() {
    // Built at the first call and kept for the life of the process, with holding of requests
    // switched on before the first query can use it.
    static saltrune::dbm::PointTypes types = [] {
        saltrune::dbm::PointTypes t(MT_TYPE_QUERY);
        t.vHoldRequests(true);
        return t;
    }();
    return types;
}

// One value write without answer: RTU, one block, the end block.
void vNoteWrite(int32_t iQid, int32_t lRtu, int32_t lAddress, int32_t lValue) {
    saltrune::dbm::WriteRequest w(g_noteMsg, MT_DB_NOTE, -1, lRtu);
    w.bBlock(lAddress);
    w.bValue(lValue);
    // The send result is dropped: a note that does not get through is not repeated and does not
    // change the poll's result.
    bSendBounded(iQid, &g_noteMsg, w.uFinish());
}

// The failures of a database exchange of uGetDataType, with its texts.
void vTypeFailed(RtuNode* pRtu, bool bSendFailed, int iErrno) {
    const uint16_t cat = uCat(pRtu);
    // The texts below print %m, so errno has to carry the caller's code; a missing answer arrives
    // here as ETIMEDOUT.
    errno = iErrno;
    if (bSendFailed) {
        bNoteDbmGone(iErrno);
        vVxDiagLog(uDbmFailLevel(uRtuDiag(cat, DIAG_STATUS)), "ERROR: uGetDataType() msgsnd() %d return? %m",
                   static_cast<int>(_iDbmMSQID));
    } else {
        vVxDiagLog(uRtuDiag(cat, DIAG_STATUS), "ERROR: uGetDataType() msgrcv() %d bytes? %m", -1);
    }
}

// The type alone, from what the database answered before when it can.
uint16_t uKnownType(RtuNode* pRtu, int32_t lAddress) {
    using saltrune::dbm::TypeFail;
    saltrune::Exchange& x = xDbm();
    const uint16_t wType = xTypes().wPointType(x, _iDbmMSQID, pRtu->lAddress, lAddress);
    // A point answered with type 0 is treated as PT_UINT16, the same type the failure paths
    // return.
    if (wType != saltrune::dbm::TYPE_NO_ANSWER) return wType != 0 ? wType : static_cast<uint16_t>(saltrune::dbm::PT_UINT16);
    const TypeFail e = xTypes().eLastFail();
    if (e == TypeFail::SendFailed || e == TypeFail::NoAnswer)
        vTypeFailed(pRtu, e == TypeFail::SendFailed, e == TypeFail::NoAnswer ? ETIMEDOUT : x.iLastErrno());
    return saltrune::dbm::PT_UINT16;
}

// True means the poll is left out. With test 1, a value of 5 against a match of 3 skips; codes 4
// to 7 never skip.
bool bSkipTest(int iTest, int32_t v, int32_t match) {
    switch (iTest) {
    case 0: return v == match;
    case 1: return v > match;
    case 2: return v < match;
    case 3: return v != match;
    default: return false;
    }
}

// The 0-based index of the read made, NOT_A_POLL, or the send's negative result.
int iSendPoll(RtuNode* pRtu) {
    RtuState& s = xState(pRtu);
    const uint16_t cat = uCat(pRtu);
    saltrune::ByteReader rq(_pMsg->abData + 2, 2);
    // The request numbers polls from 1, the records from 0: request 1 reads record 0. A request of
    // 0 wraps to 65535 and is looked up like any other index.
    const uint16_t wIndex = static_cast<uint16_t>(rq.u16() - 1);
    cfg::PollRecord rec;
    if (!bPollRecord(pRtu, wIndex, rec)) {
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Scan %d not a Poll", wIndex);
        return NOT_A_POLL;
    }
    // Set before the skip test and the send, so that Series5Poll can find the record again when
    // either ends the poll early.
    s.iCurrentPoll = wIndex;
    s.lSkipValue = 0;
    if (rec.wSkipRegister != 0) {
        int32_t v = 0;
        // Without an answer v stays 0, and the test below runs against that 0.
        uGetDataType(pRtu, rec.wSkipRegister, &v);
        int32_t match = rec.wSkipValue;
        // Bit 3 turns wSkipValue from a literal into the address of a second point. A test byte of
        // 0x09 therefore means test 1, greater than, against that point's value.
        if (rec.abSkipTest[0] & 0x08) {
            int32_t m = v;
            bool bAnswered = false;
            uGetDataType(pRtu, rec.wSkipValue, &m, &bAnswered);
            // An unanswered match point is replaced by v itself, so tests 1, 2 and 3 fail and the
            // poll goes ahead, while test 0 holds and skips it.
            match = bAnswered ? m : v;
        }
        s.lSkipValue = v;
        const int iTest = rec.abSkipTest[0] & 0x07;
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Skip Test(%d) of %d to Match of %d", iTest, static_cast<int>(v),
                   static_cast<int>(match));
        if (bSkipTest(iTest, v, match)) {
            // The index returned here looks like that of a read made, so the caller has to check
            // bSkip before it goes on to receive.
            s.bSkip = true;
            return wIndex;
        }
    }
    const int16_t iCount = static_cast<int16_t>(rec.wCount);
    vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Area-%s Strt/Cnt=%d/%d", sItemName(rec.wArea), rec.wOffset, iCount);
    S7ReadRequest& q = s.req;
    q.uItem = rec.wArea & 0xFF;
    q.uDbOrSzl = rec.wGroup;
    q.uFormat = rec.wType;
    q.uStart = rec.wOffset;
    // The byte count of the previous request is passed in because a format above 4 keeps it
    // unchanged.
    q.uBytes = uByteCount(rec.wType, iCount, rec.uPointAddress, q.uBytes);
    // These eight bytes feed the hex dump in iSendMsg; the read itself is made from s.req. The
    // last count byte is cut to eight bits, so a read of 300 bytes shows as 44.
    _abTxBfr[0] = static_cast<uint8_t>(q.uItem);
    _abTxBfr[1] = static_cast<uint8_t>(q.uDbOrSzl >> 8);
    _abTxBfr[2] = static_cast<uint8_t>(q.uDbOrSzl);
    _abTxBfr[3] = static_cast<uint8_t>(q.uStart >> 8);
    _abTxBfr[4] = static_cast<uint8_t>(q.uStart);
    _abTxBfr[5] = static_cast<uint8_t>(q.uBytes);
    _abTxBfr[6] = _abTxBfr[7] = 0;
    // The whole S7 exchange happens inside this call. Its failure value is -2, which stays
    // distinct from NOT_A_POLL at -3.
    const int r = iSendMsg(pRtu, 8);
    return r < 0 ? r : wIndex;
}

}  // namespace

bool bSendBounded(int32_t iQid, const ModuleMessage* m, size_t uSize) {
    return xDbm().iTellWithin(*m, iQid, uSize) == 0;
}

// Two ways through: with a null plValue the type comes from what is already known, otherwise type
// and value are asked for anew. A caller that must tell a real 0 from no answer needs pbAnswered,
// since failures also return PT_UINT16.
uint16_t uGetDataType(RtuNode* pRtu, int32_t lAddress, int32_t* plValue, bool* pbAnswered) {
    namespace dbm = saltrune::dbm;
    if (pbAnswered) *pbAnswered = false;
    if (_iDbmMSQID < 0) {
        if (plValue) *plValue = 0;
        return dbm::PT_UINT16;
    }
    if (!plValue) return uKnownType(pRtu, lAddress);
    // A value changes between polls: read every time, type and value.
    const dbm::DbmReadRequest q{pRtu->lAddress, lAddress, 1};
    const size_t uSend = dbm::uReadRequest(g_typeMsg, MT_TYPE_QUERY, _iMyMSQID, q, true);
    saltrune::AskOptions o;
    o.eFull = saltrune::FullQueue::Retry;
    o.bHoldRequests = true;
    uint16_t wType = dbm::PT_UINT16;
    bool bValue = false;
    saltrune::Exchange& x = xDbm();
    // An answer about another point is a late one to an earlier read; a
    // refusal is the answer (no such point): no value.
    const ssize_t n = x.lAskMatching(
        g_typeMsg, _iDbmMSQID, uSend, 288,
        [&](const ModuleMessage& m, ssize_t len) {
            // A refusal ends the wait at once with bValue still false, so the caller sees no value
            // instead of sitting out the time-out.
            if (dbm::eJudge(m, len) == dbm::Answer::Refused) return true;
            return dbm::iTypedAnswer(m, len, q, [&](const dbm::TypedItem& it) {
                wType = static_cast<uint16_t>(it.uType());
                uint32_t uRaw = 0;
                // At most four bytes are taken, so a wider value is cut; a narrower one leaves the
                // rest of uRaw zero, without sign extension.
                std::memcpy(&uRaw, it.value.data(), std::min<size_t>(4, it.value.size()));
                if (wType == dbm::PT_REAL32) {
                    // Fractions are cut off, 3.9 giving 3. NaN and values outside the 32-bit range
                    // become 0, because converting them to an integer is undefined.
                    float f;
                    std::memcpy(&f, &uRaw, 4);
                    *plValue = f >= -2147483648.0f && f < 2147483648.0f ? static_cast<int32_t>(f) : 0;
                } else {
                    *plValue = static_cast<int32_t>(uRaw);
                }
                bValue = true;
                return false;
            }) >= 0;
        },
        o);
    if (n < 0) {
        vTypeFailed(pRtu, n == saltrune::ASK_SEND_FAILED, n == saltrune::ASK_NO_ANSWER ? ETIMEDOUT : x.iLastErrno());
        return dbm::PT_UINT16;
    }
    if (pbAnswered) *pbAnswered = bValue;
    return bValue ? wType : static_cast<uint16_t>(dbm::PT_UINT16);
}

int Series5Poll(RtuNode* pRtu) {
    RtuState& s = xState(pRtu);
    const uint16_t cat = uCat(pRtu);
    s.bSkip = false;
    saltrune::ByteReader rq(_pMsg->abData, 8);
    const uint16_t wRtu = rq.u16();
    // Steps over the poll number, which iSendPoll reads for itself; the next four bytes are the
    // queue that takes the quality writes.
    rq.u16();
    const int32_t iReqDb = rq.i32();
    // With no tries configured the loop does not run: the result stays a time-out, and iIndex at
    // -1 keeps any points from being marked.
    int32_t lLeft = pRtu->params.lTries;
    int iResult = RESULT_TIMEOUT;
    int iIndex = -1;
    bool bSkipped = false;
    for (; lLeft > 0; --lLeft) {
        const int k = iSendPoll(pRtu);
        if (k == NOT_A_POLL) {
            // Nothing was read: not a good poll.
            iResult = RESULT_INVALID;
            break;
        }
        iIndex = s.iCurrentPoll;
        if (s.bSkip) {
            vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Skipping poll");
            // A skipped poll repeats the last outcome. After a failure it counts as a time-out
            // again, so its points are marked invalid once more.
            iResult = s.wLastPollFailed ? RESULT_TIMEOUT : RESULT_GOOD;
            bSkipped = true;
            break;
        }
        // A failed send ends the poll at once; the remaining tries are spent on bad results from
        // iRecv.
        if (k < 0) {
            vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Poll transmit timeout trying RTU %d", wRtu);
            iResult = RESULT_NOT_SENT;
            break;
        }
        iResult = iRecv(pRtu, k);
        if (bResultGood(iResult)) break;
    }
    const bool bGood = bResultGood(iResult);
    cfg::PollRecord rec;
    const bool bRecord = iIndex >= 0 && bPollRecord(pRtu, static_cast<size_t>(iIndex), rec);
    if (!bGood) {
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Clear Quality Index=%d", iIndex);
        if (bRecord && rec.wArea != ITEM_LOG_RANGE) {
            const HeaderKeep keep;
            vMarkPointsInvalid(pRtu, iReqDb, static_cast<int32_t>(rec.uPointAddress), static_cast<int16_t>(rec.wCount));
            // wLast names a further point, 0 meaning none, which is set to -1 when the poll fails.
            if (rec.wLast != 0) vNoteWrite(iReqDb, pRtu->lAddress, rec.wLast, -1);
        }
    }
    s.bPollState = bGood ? 0 : 2;
    if (bRecord && !bSkipped && rec.wSkipRegister != 0 && s.bPollState == 0 && rec.abSkipTest[1] != 0 &&
        s.lSkipValue != 0) {
        // Code 7 counts the trigger down: a value of 5 is written as 4. Once it reads 0, the
        // condition above stops further writes.
        const int32_t v = rec.abSkipTest[1] == 7 ? s.lSkipValue - 1 : s.lSkipValue;
        const HeaderKeep keep;
        vNoteWrite(_iDbmMSQID, pRtu->lAddress, rec.wSkipRegister, v);
    }
    vCountPoll(pRtu, lLeft);
    // Also set after a skipped poll, so a failure carries on through any number of skips until a
    // read succeeds.
    s.wLastPollFailed = bGood ? 0 : 0xFFFF;
    return iResult;
}

void vStoreValues(RtuNode* pRtu, int32_t lAddress, uint16_t wType, const uint8_t* pValues, size_t uBytes,
                  int32_t lCount) {
    const uint16_t cat = uCat(pRtu);
    const size_t uWidth = saltrune::dbm::uValueWidth(wType) ? saltrune::dbm::uValueWidth(wType) : 4;
    const bool bText = wType == saltrune::dbm::PT_STRING32 || wType == saltrune::dbm::PT_STRING256;
    // Both sizes fill a message alike, 58 values of 4 bytes or 29 of 8 making 232 bytes; texts go
    // one to a message.
    const size_t uPerMsg = bText ? 1 : uWidth == 8 ? 29 : 58;
    ModuleMessage* m = &g_storeMsg;
    int32_t lDone = 0;
    while (lDone < lCount && static_cast<size_t>(lDone) * uWidth < uBytes) {
        // Counts whole values still in the buffer. With 100 values of 4 bytes asked for but 240
        // bytes given, the first message takes 58, the second (240 - 232) / 4 = 2, and the loop
        // ends.
        const size_t uLeftVals = (uBytes - static_cast<size_t>(lDone) * uWidth) / uWidth;
        const size_t k = std::min<size_t>({uPerMsg, static_cast<size_t>(lCount - lDone), uLeftVals});
        // Reached when less than one whole value is left over; without this exit lDone would stop
        // moving and the loop would not end.
        if (k == 0) break;
        saltrune::dbm::WriteRequest w(*m, MT_DB_STORE, -1, pRtu->lAddress);
        w.bBlock(lAddress + lDone);
        w.bPoints(pValues + static_cast<size_t>(lDone) * uWidth, k * uWidth, static_cast<int32_t>(k));
        const size_t uSize = w.uFinish();
        // Advanced before the check below, since the continue there would otherwise repeat the
        // same block for ever.
        lDone += static_cast<int32_t>(k);
        if (_iDbmMSQID < 0 || uSize == 0) continue;
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Wrote %d to RTDB in SendCmd()", static_cast<int>(uSize));
        vVxDiagHex(uRtuDiag(cat, DIAG_DUMP), m->abData, static_cast<uint16_t>(uSize - MSG_LEN_BASE));
        bSendBounded(_iDbmMSQID, m, uSize);
    }
}

}  // namespace master::s7p
