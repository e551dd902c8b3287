// Series 5 on a serial port: the send through the skeleton's port (with the
// port's semaphore), the receive that hunts for a reply of the awaited
// length with a good check, and the unchecked pass-through receive.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/time.h>

#include "master.hpp"
#include "saltrune/diag.hpp"
#include "series5.hpp"

namespace valmet {

namespace {

constexpr size_t STREAM_MAX = 1000;  // bytes in one receive before the line counts as streaming
constexpr int GAP_MS = 110;
constexpr int GAP_LRC_MS = 1110;
constexpr int EMPTY_READS_MAX = 100;  // readable but empty: a hung-up line cannot hold the receive
constexpr size_t PASS_MAX = 512;
constexpr int PASS_GAP_MS = 110;

uint16_t uCode(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }

void vKeep(const uint8_t* p, size_t n) {
    const size_t uRoom = sizeof master::abGarbage - master::wGarbage;
    const size_t k = n < uRoom ? n : uRoom;
    std::memcpy(master::abGarbage + master::wGarbage, p, k);
    master::wGarbage = static_cast<uint16_t>(master::wGarbage + k);
}

// The receive's scan over what is held: the reply's length once a frame
// for this RTU with a good check is at the start, 0 for more bytes.
struct Scan {
    const RtuNode* p;
    size_t uExpected;
    size_t uHeld = 0;
    bool bBadCheck = false;

    void vDrop() {
        std::memmove(_pBfr, _pBfr + 1, uHeld - 1);
        --uHeld;
    }

    int iRun() {
        const uint32_t uFlags = p->params.uFlags;
        const bool bLrc = (uFlags & rc::FLAG_LRC8) != 0;
        const size_t uException = EXCEPTION_LEN - (2 - uCheckBytes(uFlags));
        const uint8_t bRtu = static_cast<uint8_t>(p->lAddress & 0x7F);
        while (uHeld >= 4) {
            if ((_pBfr[0] & 0x7F) != bRtu) {
                vDrop();
                continue;
            }
            // An exception is shorter than the awaited reply.
            if ((_pBfr[1] & 0x80) && uHeld >= uException && bCheckGood(_pBfr, uException, uFlags))
                return static_cast<int>(uException);
            if (uHeld < uExpected) return 0;
            // The check covers the frame, not bytes that came after it.
            if (bCheckGood(_pBfr, uExpected, uFlags)) {
                if (bLrc) vVxDiagLog(DIAG_DISPLAY, "GOOD LRC8");
                return static_cast<int>(uExpected);
            }
            bBadCheck = true;
            vVxDiagLog(DIAG_DISPLAY, bLrc ? "BAD LRC8 of %d/%d bytes" : "BAD CRC16 of %d/%d bytes",
                       static_cast<int>(uExpected), static_cast<int>(uExpected));
            vVxDiagHex(DIAG_DISPLAY, _pBfr, static_cast<uint16_t>(uExpected));
            if (bLrc) uHeld = uExpected;
            vDrop();
        }
        return 0;
    }
};

int iRecvFrame(RtuNode* p) {
    const State& st = xState(p);
    const master::LineIo& io = master::xLineIo(p);
    const int fd = p->iHandle;
    const bool bLrc = (p->params.uFlags & rc::FLAG_LRC8) != 0;
    master::wGarbage = 0;
    int w = io.iWait(fd, p->params.lTimeout);
    if (w < 0) return master::RECV_ERROR;
    if (w == 0) {
        master::vNoteFault(p, master::LinkFault::NoAnswer, p->params.lTimeout);
        return master::RECV_NO_REPLY;
    }
    int iExpected = st.iExpected - (bLrc ? 1 : 0);
    if (iExpected < 1 || static_cast<size_t>(iExpected) > REPLY_ROOM) iExpected = static_cast<int>(REPLY_ROOM);
    Scan sc{p, static_cast<size_t>(iExpected)};
    size_t uTotal = 0;
    int iEmpty = 0;
    for (;;) {
        ssize_t k = io.lRead(fd, _pBfr + sc.uHeld, REPLY_ROOM - sc.uHeld);
        if (k < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                master::vNoteFault(p, master::LinkFault::LineError, errno);
                return master::RECV_ERROR;
            }
            k = 0;
        }
        if (k > 0) {
            iEmpty = 0;
            vKeep(_pBfr + sc.uHeld, static_cast<size_t>(k));
            sc.uHeld += static_cast<size_t>(k);
            uTotal += static_cast<size_t>(k);
            if (uTotal > STREAM_MAX) {
                vVxDiagLog(uCode(p, DIAG_STATUS), "Too Many[%d] streaming bytes", master::wGarbage);
                vVxDiagHex(uCode(p, DIAG_DUMP), master::abGarbage, master::wGarbage);
                master::vNoteFault(p, master::LinkFault::Framing);
                return master::RECV_FRAMING;
            }
            const int r = sc.iRun();
            if (r > 0) return r;
            // A full room without a frame: only noise can be dropped from it.
            if (sc.uHeld >= REPLY_ROOM) sc.vDrop();
            continue;
        }
        if (++iEmpty > EMPTY_READS_MAX) {
            master::vNoteFault(p, master::LinkFault::Framing);
            return master::RECV_FRAMING;
        }
        w = io.iWait(fd, sc.uHeld > 0 ? (bLrc ? GAP_LRC_MS : GAP_MS) : p->params.lTimeout);
        if (w < 0) return master::RECV_ERROR;
        if (w == 0) {
            master::vNoteFault(p, sc.bBadCheck ? master::LinkFault::Crc : master::LinkFault::Framing,
                               bLrc ? 1 : 0);
            return master::RECV_FRAMING;
        }
    }
}

}  // namespace

int iSendMsg(RtuNode* p, int iLen) {
    if (iLen < 1 || static_cast<size_t>(iLen) > master::FRAME_SIZE) {
        vVxDiagLog(uCode(p, DIAG_ERROR), "Frame of %d bytes not sent to RTU %d", iLen, p->lAddress);
        return master::RESULT_NOT_SENT;
    }
    master::vNoteExchange(p);
    if (!p->pLink || p->pLink->iSend(p, iLen) != 0) {
        master::vNoteFault(p, master::LinkFault::NotSent);
        return master::RESULT_NOT_SENT;
    }
    gettimeofday(&master::_PollTime, nullptr);
    vVxDiagLog(uCode(p, DIAG_DISPLAY), "Sending %d bytes", iLen);
    vVxDiagHex(uCode(p, DIAG_DUMP), _pBfr, static_cast<uint16_t>(iLen));
    return 0;
}

int iSeries5RecvCom(RtuNode* p) {
    int r = master::RECV_ERROR;
    if (p->iHandle >= 0) r = iRecvFrame(p);
    master::vGiveBackPort();
    return r;
}

// The pass-through reply: what comes until the line stays quiet, unchecked.
int iSeries5RecvPassCom(RtuNode* p) {
    const master::LineIo& io = master::xLineIo(p);
    const int fd = p->iHandle;
    int r = master::RECV_ERROR;
    if (fd >= 0) {
        int w = io.iWait(fd, p->params.lTimeout);
        if (w == 0) r = master::RECV_NO_REPLY;
        size_t uHeld = 0;
        int iEmpty = 0;
        while (w > 0 && uHeld < PASS_MAX && iEmpty <= EMPTY_READS_MAX) {
            const ssize_t k = io.lRead(fd, _pBfr + uHeld, PASS_MAX - uHeld);
            if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
            if (k > 0) {
                uHeld += static_cast<size_t>(k);
                iEmpty = 0;
                continue;
            }
            ++iEmpty;
            w = io.iWait(fd, PASS_GAP_MS);
        }
        if (uHeld > 0) r = static_cast<int>(uHeld);
    }
    master::vGiveBackPort();
    return r;
}

const master::LinkOps kSerialLink = {master::iModSendCom, iSeries5RecvCom, iSeries5RecvPassCom, master::vCloseNothing};

}  // namespace valmet
