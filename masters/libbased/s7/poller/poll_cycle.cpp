// S7Poller's poll cycle: the poll record named by the request, its skip
// test, the S7 read and its conversion with the RTU's tries, the points of
// a failed poll marked invalid, the trigger reset after a good one.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "s7_poller.hpp"
#include "saltrune/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "skeleton.hpp"

namespace master::s7p {

namespace {

uint16_t uCat(const RtuNode* p) { return p->wDiagCategory; }

ModuleMessage g_noteMsg;   // quality, status and trigger writes
ModuleMessage g_typeMsg;   // point-type queries
ModuleMessage g_storeMsg;  // device-less stores
// Requests of the type-query type taken while waiting for an answer.
constexpr size_t kHeldMax = 4;
ModuleMessage g_held[kHeldMax];
size_t g_uHeldLen[kHeldMax];

long long llNowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000LL + t.tv_nsec / 1000000L;
}

void vSleepMs(long lMs) {
    struct timespec ts{lMs / 1000, (lMs % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

// One value write without answer: RTU, one block, the end block.
void vNoteWrite(int32_t iQid, int32_t lRtu, int32_t lAddress, int32_t lValue) {
    ModuleMessage* m = &g_noteMsg;
    m->lType = MT_DB_NOTE;
    m->uCmd = CMD_WRITE_DATA;
    m->iReplyId = -1;
    saltrune::ByteWriter w(m->abData, 24);
    w.i32(lRtu);
    w.i32(lAddress);
    w.i32(1);
    w.i32(lValue);
    w.i32(0);
    w.i32(0);
    bSendBounded(iQid, m, uSendLen(w.uPos()));
}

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
    const uint16_t wIndex = static_cast<uint16_t>(rq.u16() - 1);
    cfg::PollRecord rec;
    if (!bPollRecord(pRtu, wIndex, rec)) {
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Scan %d not a Poll", wIndex);
        return NOT_A_POLL;
    }
    s.iCurrentPoll = wIndex;
    s.lSkipValue = 0;
    if (rec.wSkipRegister != 0) {
        int32_t v = 0;
        uGetDataType(pRtu, rec.wSkipRegister, &v);
        int32_t match = rec.wSkipValue;
        if (rec.abSkipTest[0] & 0x08) {
            int32_t m = v;
            bool bAnswered = false;
            uGetDataType(pRtu, rec.wSkipValue, &m, &bAnswered);
            match = bAnswered ? m : v;
        }
        s.lSkipValue = v;
        const int iTest = rec.abSkipTest[0] & 0x07;
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Skip Test(%d) of %d to Match of %d", iTest, static_cast<int>(v),
                   static_cast<int>(match));
        if (bSkipTest(iTest, v, match)) {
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
    q.uBytes = uByteCount(rec.wType, iCount, rec.uPointAddress, q.uBytes);
    _abTxBfr[0] = static_cast<uint8_t>(q.uItem);
    _abTxBfr[1] = static_cast<uint8_t>(q.uDbOrSzl >> 8);
    _abTxBfr[2] = static_cast<uint8_t>(q.uDbOrSzl);
    _abTxBfr[3] = static_cast<uint8_t>(q.uStart >> 8);
    _abTxBfr[4] = static_cast<uint8_t>(q.uStart);
    _abTxBfr[5] = static_cast<uint8_t>(q.uBytes);
    _abTxBfr[6] = _abTxBfr[7] = 0;
    const int r = iSendMsg(pRtu, 8);
    return r < 0 ? r : wIndex;
}

}  // namespace

bool bSendBounded(int32_t iQid, const ModuleMessage* m, size_t uSize) {
    if (iQid < 0) return false;
    const long long tEnd = llNowMs() + DBM_REPLY_LIMIT_MS;
    while (saltrune::iMsgSend(iQid, m, uSize, false) != 0) {
        if ((errno != EAGAIN && errno != EINTR) || llNowMs() >= tEnd) return false;
        vSleepMs(2);
    }
    return true;
}

uint16_t uGetDataType(RtuNode* pRtu, int32_t lAddress, int32_t* plValue, bool* pbAnswered) {
    if (pbAnswered) *pbAnswered = false;
    if (_iDbmMSQID < 0) {
        if (plValue) *plValue = 0;
        return saltrune::dbm::PT_UINT16;
    }
    const uint16_t cat = uCat(pRtu);
    ModuleMessage* m = &g_typeMsg;
    m->lType = MT_TYPE_QUERY;
    m->uCmd = CMD_READ_TYPED;
    m->iReplyId = _iMyMSQID;
    saltrune::ByteWriter w(m->abData, 12);
    w.i32(pRtu->lAddress);
    w.i32(lAddress);
    w.i32(1);
    if (!bSendBounded(_iDbmMSQID, m, uSendLen(12))) {
        bNoteDbmGone(errno);
        vVxDiagLog(uDbmFailLevel(uRtuDiag(cat, DIAG_STATUS)), "ERROR: uGetDataType() msgsnd() %d return? %m",
                   static_cast<int>(_iDbmMSQID));
        return saltrune::dbm::PT_UINT16;
    }
    // Requests of this type that are no answer are held aside and put back
    // after the wait, so that the wait never takes them twice.
    size_t nHeld = 0;
    const long long tEnd = llNowMs() + DBM_REPLY_LIMIT_MS;
    uint16_t wType = saltrune::dbm::PT_UINT16;
    for (;;) {
        const long long left = tEnd - llNowMs();
        ssize_t n = left > 0 ? lDbmAwait(m, 288, MT_TYPE_QUERY, static_cast<int32_t>(left)) : -1;
        if (n < 0 || static_cast<size_t>(n) <= 13) {
            vVxDiagLog(uRtuDiag(cat, DIAG_STATUS), "ERROR: uGetDataType() msgrcv() %d bytes? %m", static_cast<int>(n));
            break;
        }
        if (!(m->uCmd & MSG_REPLY)) {
            vVxDiagLog(uRtuDiag(cat, DIAG_STATUS), "uGetDataType(%d) received a Command msg. Return to self",
                       static_cast<int>(n));
            if (nHeld < kHeldMax) {
                std::memcpy(&g_held[nHeld], m, sizeof(long) + static_cast<size_t>(n));
                g_uHeldLen[nHeld++] = static_cast<size_t>(n);
            }
            continue;
        }
        saltrune::ByteReader r = m->received(static_cast<size_t>(n));
        r.bSeek(4);
        const int32_t lAt = r.i32();
        r.bSeek(12);
        const uint32_t uDesc = r.u32();
        const uint32_t uRaw = r.u32();
        if (!r.bOk() || lAt != lAddress || (m->uCmd & MSG_ERROR)) continue;  // a late answer to another query
        wType = static_cast<uint16_t>(uDesc & saltrune::dbm::DESC_TYPE_MASK);
        if (plValue) {
            if (wType == saltrune::dbm::PT_REAL32) {
                float f;
                std::memcpy(&f, &uRaw, 4);
                *plValue = f >= -2147483648.0f && f < 2147483648.0f ? static_cast<int32_t>(f) : 0;
            } else {
                *plValue = static_cast<int32_t>(uRaw);
            }
        }
        if (pbAnswered) *pbAnswered = true;
        break;
    }
    for (size_t i = 0; i < nHeld; ++i) bSendBounded(_iMyMSQID, &g_held[i], g_uHeldLen[i]);
    return wType;
}

int Series5Poll(RtuNode* pRtu) {
    RtuState& s = xState(pRtu);
    const uint16_t cat = uCat(pRtu);
    s.bSkip = false;
    saltrune::ByteReader rq(_pMsg->abData, 8);
    const uint16_t wRtu = rq.u16();
    rq.u16();
    const int32_t iReqDb = rq.i32();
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
            iResult = s.wLastPollFailed ? RESULT_TIMEOUT : RESULT_GOOD;
            bSkipped = true;
            break;
        }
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
            if (rec.wLast != 0) vNoteWrite(iReqDb, pRtu->lAddress, rec.wLast, -1);
        }
    }
    s.bPollState = bGood ? 0 : 2;
    if (bRecord && !bSkipped && rec.wSkipRegister != 0 && s.bPollState == 0 && rec.abSkipTest[1] != 0 &&
        s.lSkipValue != 0) {
        const int32_t v = rec.abSkipTest[1] == 7 ? s.lSkipValue - 1 : s.lSkipValue;
        const HeaderKeep keep;
        vNoteWrite(_iDbmMSQID, pRtu->lAddress, rec.wSkipRegister, v);
    }
    vCountPoll(pRtu, lLeft);
    s.wLastPollFailed = bGood ? 0 : 0xFFFF;
    return iResult;
}

void vStoreValues(RtuNode* pRtu, int32_t lAddress, uint16_t wType, const uint8_t* pValues, size_t uBytes,
                  int32_t lCount) {
    const uint16_t cat = uCat(pRtu);
    const size_t uWidth = saltrune::dbm::uValueWidth(wType) ? saltrune::dbm::uValueWidth(wType) : 4;
    const bool bText = wType == saltrune::dbm::PT_STRING32 || wType == saltrune::dbm::PT_STRING256;
    const size_t uPerMsg = bText ? 1 : uWidth == 8 ? 29 : 58;
    ModuleMessage* m = &g_storeMsg;
    int32_t lDone = 0;
    while (lDone < lCount && static_cast<size_t>(lDone) * uWidth < uBytes) {
        const size_t uLeftVals = (uBytes - static_cast<size_t>(lDone) * uWidth) / uWidth;
        const size_t k = std::min<size_t>({uPerMsg, static_cast<size_t>(lCount - lDone), uLeftVals});
        if (k == 0) break;
        m->lType = MT_DB_STORE;
        m->uCmd = CMD_WRITE_DATA;
        m->iReplyId = -1;
        saltrune::ByteWriter w(m->abData, MSG_PAYLOAD_MAX);
        w.i32(pRtu->lAddress);
        w.i32(lAddress + lDone);
        w.i32(static_cast<int32_t>(k));
        w.bBytes(pValues + static_cast<size_t>(lDone) * uWidth, k * uWidth);
        w.i32(0);
        w.i32(0);
        lDone += static_cast<int32_t>(k);
        if (_iDbmMSQID < 0 || !w.bOk()) continue;
        const size_t uSize = uSendLen(w.uPos());
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Wrote %d to RTDB in SendCmd()", static_cast<int>(uSize));
        vVxDiagHex(uRtuDiag(cat, DIAG_DUMP), m->abData, static_cast<uint16_t>(w.uPos()));
        bSendBounded(_iDbmMSQID, m, uSize);
    }
}

}  // namespace master::s7p
