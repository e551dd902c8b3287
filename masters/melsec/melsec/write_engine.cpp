// Writes and pass-through of the MELSEC master: a host's write becomes one
// batch write request of the poll record that covers it; a pass-through
// frame goes out as it came.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "melsec.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"

namespace master::mc {

namespace {

using namespace saltrune::dbm;

// Point addresses are 16 bits wide.
constexpr int64_t kAddressMax = 0xFFFF;
constexpr size_t kPassMax = FRAME_SIZE;

uint16_t uCode(const RtuNode* p, uint16_t uLevel) { return uRtuDiag(p->wDiagCategory, uLevel); }

void vSleepMs(int32_t lMs) {
    if (lMs <= 0) return;
    timespec t{lMs / 1000, static_cast<long>(lMs % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// The first record (count not negative) whose points hold the whole write.
bool bCoveringRecord(RtuNode* pRtu, int64_t A, int64_t N, cfg::PollRecord& out) {
    for (size_t i = 0; i < uRecords(pRtu); ++i) {
        cfg::PollRecord rec;
        if (!bRecordAt(pRtu, i, rec) || rec.iCount < 0) continue;
        const int64_t P = rec.wPointAddress;
        if (P <= A && A + N <= P + rec.iCount) {
            out = rec;
            return true;
        }
    }
    return false;
}

}  // namespace

// The request of the RtuWriteRequest in _pMsg (uHave payload bytes
// received) into _pBfr: 0 sent, a negative send result, or RESULT_RANGE
// (nothing sent) for a write no request can carry.
int iSendCmd(RtuNode* pRtu) {
    // The request loop zeroes nothing behind what arrived: read only that.
    saltrune::ByteReader r(_pMsg->abData + 4, 8);
    const int64_t A = r.i32();
    const int64_t N = r.i32();
    if (N < 1 || A < 0 || A > kAddressMax || A + N - 1 > kAddressMax) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Write of %lld points @%lld outside the point addresses",
                   static_cast<long long>(N), static_cast<long long>(A));
        return RESULT_RANGE;
    }
    cfg::PollRecord rec;
    if (!bCoveringRecord(pRtu, A, N, rec)) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "No poll covers the write of %lld points @%lld",
                   static_cast<long long>(N), static_cast<long long>(A));
        return RESULT_RANGE;
    }
    if (rec.wCommand == cfg::CMD_CONTINUATION) return RESULT_INVALID;
    const uint32_t T = wGetRtdbRegType(pRtu, rec.wPointAddress);
    const uint32_t W = uWordsPerPoint(T);
    const Device* d = pFindDevice(rec.acDevice);
    if (!d) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "ERROR: Could not find Device for %.4s @%lld", rec.acDevice,
                   static_cast<long long>(A));
        return RESULT_RANGE;
    }
    const bool bRegisters = rec.wPointAddress > 29999;
    if (bRegisters && d->eKind == Kind::Bit) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Not unpacking %lld bits from Integers to PLC yet!",
                   static_cast<long long>(N));
        return RESULT_RANGE;
    }
    if (!bRegisters && d->eKind == Kind::Word) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Need to pack %lld COILS into a 16-bit Integer", static_cast<long long>(N));
        return RESULT_RANGE;
    }
    if (d->eKind != Kind::Word && d->eKind != Kind::Bit) return RESULT_RANGE;

    const int64_t llPoints = N * (bRegisters ? W : 1);
    const int64_t llDevice = static_cast<int64_t>(rec.uDevice) + (A - rec.wPointAddress) * W;
    uint8_t abNumber[3];
    const int64_t llMax = d->eKind == Kind::Bit ? BITS_PER_REQUEST : WORDS_PER_REQUEST;
    if (llPoints > llMax || llDevice > 0xFFFFFFFF || !bDeviceNumber(*d, static_cast<uint32_t>(llDevice), abNumber)) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Write of %lld device points at %s%lld does not fit one request",
                   static_cast<long long>(llPoints), d->sName, static_cast<long long>(llDevice));
        return RESULT_RANGE;
    }
    // The values the request carries (texts for text points, words else),
    // as far as they arrived.
    const size_t uIn = bRegisters ? uRequestWidth(T) : 4;
    const size_t uHave = ModuleMessage::uSent(_uRequestLen);
    if (uHave < 12 || (uHave - 12) / uIn < static_cast<size_t>(N)) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Write of %lld points carries %zu value bytes", static_cast<long long>(N),
                   uHave > 12 ? uHave - 12 : 0);
        return RESULT_RANGE;
    }
    // Device number, code and count, then the data: at most 960 words or 7168 bits.
    uint8_t abBody[6 + BITS_PER_REQUEST / 2];
    std::memcpy(abBody, abNumber, 3);
    abBody[3] = d->bCode;
    abBody[4] = static_cast<uint8_t>(llPoints);
    abBody[5] = static_cast<uint8_t>(llPoints >> 8);
    const int iData = iWriteData(d->eKind, bRegisters, T, _pMsg->abData + 12, static_cast<size_t>(N), abBody + 6,
                                 sizeof abBody - 6);
    if (iData < 0) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Write of %lld points to RTDB type %u sends no data",
                   static_cast<long long>(N), T);
        return RESULT_RANGE;
    }
    FrameHead h;
    if (!bNextHead(pRtu, true, h)) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "ERROR: Unknown Frame Type=%d", static_cast<int>(xState(pRtu).ext.uFrame));
        return RESULT_INVALID;
    }
    // Random and block writes of one contiguous range are batch writes.
    const int iLen = iBuildRequest(h, MC_WRITE, static_cast<uint16_t>(d->eKind), abBody, 6 + static_cast<size_t>(iData),
                                   _pBfr, _uFrameSize);
    xState(pRtu).expect = xExpected(h);
    return iSendMsg(pRtu, iLen);
}

int ModCmd(RtuNode* pRtu) {
    int iResult = RESULT_TIMEOUT;
    int32_t lLeft = pRtu->params.lTries > 0 ? pRtu->params.lTries : 1;
    while (lLeft > 0) {
        --lLeft;
        const int r = iSendCmd(pRtu);
        if (r == RESULT_RANGE || r == RESULT_INVALID) return r;
        if (r < 0) {
            vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Command transmit timeout");
            return r;
        }
        iResult = iRecv(pRtu, -1);
        if (iResult == RESULT_GOOD) break;
        if (lLeft > 0) vSleepMs(pRtu->params.lDelay);
    }
    return iResult;
}

int ModPass(RtuNode* pRtu) {
    saltrune::ByteReader r(_pMsg->abData + 4, 4);
    const uint32_t uLen = r.u32();
    const size_t uHave = ModuleMessage::uSent(_uRequestLen);
    if (uLen == 0 || uHave < 8 || uLen > uHave - 8 || uLen > _uFrameSize) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Pass-thru of %u bytes to RTU %d refused", uLen, pRtu->lAddress);
        return RECV_ERROR;
    }
    std::memcpy(_pBfr, _pMsg->abData + 8, uLen);
    if (iSendMsg(pRtu, static_cast<int>(uLen)) != 0) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Passthru transmit timeout thru RTU %d", pRtu->lAddress);
        return RECV_ERROR;
    }
    const int n = pRtu->pLink->iRecvPass(pRtu);
    if (n < 0) return n;
    const size_t k = std::min<size_t>(static_cast<size_t>(n), kPassMax);
    saltrune::ByteWriter w(_pMsg->abData + 4, 4);
    w.u32(static_cast<uint32_t>(k));
    std::memcpy(_pMsg->abData + 8, _pBfr, k);
    vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Received %d bytes in (%dmsec)", static_cast<int>(k), iMsSincePoll());
    return static_cast<int>(k);
}

}  // namespace master::mc
