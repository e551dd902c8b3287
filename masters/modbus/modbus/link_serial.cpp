// Serial receive of one Modbus reply, RTU or ASCII framed, with the port's
// semaphore given back however the exchange ends.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <span>
#include <time.h>

#include "master.hpp"
#include "modbus.hpp"
#include "saltrune/hex.hpp"
#include "saltrune/modbus_pdu.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/wire.hpp"

namespace master {

namespace {

constexpr size_t RTU_ROOM = 256;          // bytes a reply may hold
constexpr int RTU_PASSES = 100;
constexpr int ASCII_PASSES = 200;
constexpr size_t STREAM_MAX = 1000;       // bytes in all before the line counts as streaming
constexpr size_t ASCII_STREAM_MAX = sizeof abGarbage;
constexpr int RTU_GAP_MS = 110;
constexpr int ASCII_GAP_MS = 1110;

enum { R_MORE = 0 };

void vKeep(const uint8_t* p, size_t n) {
    const size_t uRoom = sizeof abGarbage - wGarbage;
    const size_t k = n < uRoom ? n : uRoom;
    std::memcpy(abGarbage + wGarbage, p, k);
    wGarbage = static_cast<uint16_t>(wGarbage + k);
}

struct Rx {
    RtuNode* pRtu;
    const LineIo& io;
    uint16_t uCat;
    uint8_t bUnit;
    uint8_t bFunc;   // last function, bit 7 ignored
    uint32_t uForms = 0;  // the program's frame forms beside the PLC messages
    size_t uHeld = 0;
    int iPasses = 0;
    int iBadCheck = 0;  // a whole frame failed its check: 1 LRC, 2 CRC

    void vDrop() {
        std::memmove(_pBfr, _pBfr + 1, uHeld - 1);
        --uHeld;
    }

    // Length the function gives with the check bytes, 0 for a function no
    // reply can carry.
    size_t uExpected() const {
        using namespace saltrune::modbus;
        const FrameLen x = xReplyLength(std::span<const uint8_t>(_pBfr, uHeld), FORM_PLC | uForms);
        if (x.eState == LenState::Foreign) return 0;
        // More than 4 bytes held tell every length a master's reply has.
        return x.eState == LenState::Known ? x.uBytes + 2 : 0;
    }

    // The frame check: the reply's length, or 0 for more bytes, or -4.
    int iCheck(bool bAscii) {
        while (uHeld > 4) {
            if (_pBfr[0] != bUnit || (_pBfr[1] & 0x7F) != bFunc) {
                vDrop();
                continue;
            }
            const size_t uExp = uExpected();
            // A length past the frame room comes from a corrupt header.
            if (uExp == 0 || uExp > RTU_ROOM) {
                vDrop();
                continue;
            }
            if (uHeld < uExp) {
                vVxDiagLog(DIAG_DISPLAY, "Not Enough Characters %d/%d", static_cast<int>(uHeld),
                           static_cast<int>(uExp));
                io.vPause(50);
                iPasses = 0;
                return R_MORE;
            }
            if (bAscii) {
                uint8_t uSum = 0;
                for (size_t i = 0; i < uHeld; ++i) uSum = static_cast<uint8_t>(uSum + _pBfr[i]);
                if (uSum == 0) return static_cast<int>(uExp);
                iBadCheck = 1;
                return -4;
            }
            if (saltrune::modbus::bRtuCrcGood(std::span<const uint8_t>(_pBfr, uExp))) return static_cast<int>(uExp);
            iBadCheck = 2;
            vDrop();
        }
        return R_MORE;
    }
};

int iRecvRtu(Rx& rx, int fd, int32_t& t) {
    size_t uTotal = 0;
restart:
    wGarbage = 0;
    for (;;) {
        const int w = rx.io.iWait(fd, 50);
        if (w < 0) return -1;
        if (w > 0) break;
        t -= 60;
        if (t < 1) return -2;
    }
    t -= 60;
    rx.uHeld = 0;
    rx.iPasses = 0;
    for (;;) {
        if (++rx.iPasses > RTU_PASSES) {
            vVxDiagLog(DIAG_DISPLAY, "fHeavy=%d so breaking out", rx.iPasses);
            return -2;
        }
        ssize_t n = rx.io.lRead(fd, _pBfr + rx.uHeld, RTU_ROOM - rx.uHeld);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
            n = 0;
        }
        if (n == 0) {
            const int w = rx.io.iWait(fd, rx.uHeld > 0 ? RTU_GAP_MS : rx.pRtu->params.lTimeout);
            if (w < 0) return -1;
            if (w == 0) return -4;
            continue;
        }
        vKeep(_pBfr + rx.uHeld, static_cast<size_t>(n));
        rx.uHeld += static_cast<size_t>(n);
        uTotal += static_cast<size_t>(n);
        if (uTotal > STREAM_MAX) {
            vVxDiagLog(uRtuDiag(rx.uCat, DIAG_STATUS), "Too Many[%d] streaming bytes", static_cast<int>(uTotal));
            vVxDiagHex(uRtuDiag(rx.uCat, DIAG_DUMP), abGarbage, wGarbage);
            return -4;
        }
        const uint8_t b0 = _pBfr[0], b1 = _pBfr[1];
        if (rx.uHeld == 2 && !(b0 == rx.bUnit && (b1 & 0x7F) == rx.bFunc)) {
            if (b1 == rx.bUnit) {
                vVxDiagLog(DIAG_DISPLAY, "Spurious %x/%x @1", b0, b1);
                rx.vDrop();
            } else if (t > 0) {
                vVxDiagLog(DIAG_DISPLAY, "Spurious %x/%x %x/%x @2", b0, rx.bUnit, b1, rx.bFunc);
                goto restart;
            }
        } else if (rx.uHeld == 1 && b0 != rx.bUnit && t > 0) {
            vVxDiagLog(DIAG_DISPLAY, "Spurious 0x%x", b0);
            goto restart;
        }
        const int r = rx.iCheck(false);
        if (r != R_MORE) return r;
    }
}

// One character at a time; each is waited for (1.11 s inside a frame, the
// reply time-out outside one), since the port does not block.
int iRecvAscii(Rx& rx, int fd, int32_t& t) {
    wGarbage = 0;
    for (;;) {
        const int w = rx.io.iWait(fd, 50);
        if (w < 0) return -1;
        if (w > 0) break;
        t -= 60;
        if (t < 1) return -2;
    }
    t -= 60;
    rx.uHeld = 0;
    rx.iPasses = 0;
    bool bInFrame = false;
    int iFirst = -1;  // first character of the pair in progress
    size_t uTotal = 0;
    for (;;) {
        if (++rx.iPasses > ASCII_PASSES) {
            vVxDiagLog(DIAG_DISPLAY, "2nd fHeavy=%d so breaking out", rx.iPasses);
            return -2;
        }
        if (rx.io.iWait(fd, 0) == 0) {
            const int w = rx.io.iWait(fd, bInFrame ? ASCII_GAP_MS : rx.pRtu->params.lTimeout);
            if (w < 0) return -1;
            if (w == 0) return -4;
        }
        uint8_t c = 0;
        const ssize_t n = rx.io.lRead(fd, &c, 1);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                vVxDiagLog(DIAG_DISPLAY, "EAGAIN bug fix");
                return -2;
            }
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) continue;  // nothing after all; the pass counter bounds a line that keeps doing this
        vKeep(&c, 1);
        if (++uTotal > ASCII_STREAM_MAX) {
            vVxDiagLog(uRtuDiag(rx.uCat, DIAG_STATUS), "Too Many[%d] streaming bytes", static_cast<int>(uTotal));
            vVxDiagHex(uRtuDiag(rx.uCat, DIAG_DUMP), abGarbage, wGarbage);
            return -4;
        }
        if (c == ':') {
            bInFrame = true;
            rx.uHeld = 0;
            iFirst = -1;
            continue;
        }
        if (!bInFrame) continue;
        if (iFirst < 0) {
            iFirst = c;
            continue;
        }
        const int hi = saltrune::iHexValue(iFirst), lo = saltrune::iHexValue(c);
        const int iBad = hi < 0 ? iFirst : c;
        iFirst = -1;
        if (hi >= 0 && lo >= 0 && rx.uHeld < RTU_ROOM) {
            _pBfr[rx.uHeld++] = static_cast<uint8_t>((hi << 4) | lo);
            // The bound is on noise between bytes, not on the frame's length.
            rx.iPasses = 0;
            continue;
        }
        if (hi < 0 && iBad == '\r' && c == '\n' && rx.uHeld < RTU_ROOM) {
            _pBfr[rx.uHeld++] = 0;  // where an RTU frame has its second check byte
            bInFrame = false;
            const int r = rx.iCheck(true);
            if (r != R_MORE) return r;
            continue;
        }
        vVxDiagLog(DIAG_DISPLAY, "Got GARBAGE Char=0x%02x", static_cast<unsigned>(iBad & 0xFF));
        rx.uHeld = 0;
        bInFrame = false;
    }
}

// Gap that ends a serial pass-through reply, in microseconds.
long lPassGapUs(int32_t lTimeout) {
    if (lTimeout < 1000) return lTimeout > 0 ? static_cast<long>(lTimeout) * 20L : 0;
    const int32_t ms = lTimeout % 1000;
    return (ms == 0 ? 110L : static_cast<long>(ms)) * 1000L;
}

int iWaitReadableUs(int fd, long lUs, short* pEvents) {
    struct pollfd p = {fd, POLLIN, 0};
    struct timespec ts = {lUs / 1000000L, (lUs % 1000000L) * 1000L};
    const int r = ppoll(&p, 1, &ts, nullptr);
    *pEvents = r > 0 ? p.revents : 0;
    return r;
}

// Serial pass-through receive into the frame buffer, at most 512 bytes; in
// Modbus mode the reply must start with the request's address and function.
int iRecvPassComInto(RtuNode* pRtu, uint8_t bAddr, uint8_t bFunction) {
    uint8_t* pOut = _pBfr;
    const int fd = pRtu->iHandle;
    int32_t t = pRtu->params.lTimeout;
    const long lGap = lPassGapUs(pRtu->params.lTimeout);
    size_t uHeld = 0;

    enum class State { WaitFirst, Read, Gap, Done } st = State::WaitFirst;
    int iRes = 0;
    while (st != State::Done) {
        short ev = 0;
        if (st == State::WaitFirst) {
            if (t <= 0) {
                iRes = -2;
                break;
            }
            const int w = iWaitReadableUs(fd, 150000L, &ev);
            if (w < 0 && errno != EINTR) {
                iRes = -1;
                break;
            }
            if (w <= 0) {
                t -= 150;
                continue;
            }
            if (ev & (POLLERR | POLLNVAL)) {
                iRes = -1;
                break;
            }
            st = State::Read;
        }
        const ssize_t k = lVxRead(fd, pOut + uHeld, FRAME_SIZE - uHeld);
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            iRes = -1;
            break;
        }
        if (k <= 0) {
            if (uHeld == 0) {
                // Readable but empty: a hang-up, or a wake-up that counts as a slice.
                if (ev & POLLHUP) {
                    iRes = -1;
                    break;
                }
                t -= 150;
                st = State::WaitFirst;
                continue;
            }
            if (st == State::Gap || (ev & POLLHUP)) {
                st = State::Done;
                continue;
            }
            const int w = iWaitReadableUs(fd, lGap, &ev);
            st = (w <= 0 || (ev & (POLLERR | POLLNVAL))) ? State::Done : State::Gap;
            continue;
        }
        t -= 10;
        uHeld += static_cast<size_t>(k);
        if (_fPassingModbus) {
            bool bRestart = false;
            if (pOut[0] != bAddr) {
                vVxDiagLog(DIAG_DISPLAY, "Byte[0] %x/%x %d", bAddr, pOut[0], t);
                bRestart = true;
            } else if (uHeld >= 2 && (pOut[1] & 0x7F) != bFunction) {
                vVxDiagLog(DIAG_DISPLAY, "Byte[1] %x/%x %d", bFunction, pOut[1], t);
                bRestart = true;
            }
            if (bRestart) {
                uHeld = 0;
                st = State::WaitFirst;
                continue;
            }
        }
        if (uHeld >= FRAME_SIZE) break;
        if (uHeld >= 3 && (pOut[0] == 1 || pOut[0] == '{') && pOut[1] >= 41) break;
        st = State::Read;
    }
    vGiveBackPort();
    return iRes < 0 ? iRes : static_cast<int>(uHeld);
}

}  // namespace

int iModRecvCom(RtuNode* pRtu) {
    int iResult = -1;
    const int fd = pRtu->iHandle;
    if (fd >= 0) {
        Rx rx{pRtu, xLineIo(pRtu), pRtu->wDiagCategory, static_cast<uint8_t>(pRtu->lAddress),
              static_cast<uint8_t>(pRtu->bLastFunction & 0x7F), xVariant(pRtu).uExtraReplyForms};
        int32_t t = pRtu->params.lTimeout;
        iResult = (pRtu->params.uFlags & RTUF_ASCII) ? iRecvAscii(rx, fd, t) : iRecvRtu(rx, fd, t);
        const int iErrno = errno;
        if (iResult == RECV_NO_REPLY)
            vNoteFault(pRtu, LinkFault::NoAnswer, pRtu->params.lTimeout);
        else if (iResult == RECV_FRAMING)
            vNoteFault(pRtu, rx.iBadCheck ? LinkFault::Crc : LinkFault::Framing, rx.iBadCheck == 1 ? 1 : 0);
        else if (iResult == RECV_ERROR)
            vNoteFault(pRtu, LinkFault::LineError, iErrno);
    }
    vGiveBackPort();
    return iResult;
}

int iModRecvPassCom(RtuNode* pRtu) {
    // The request is still in the message: its address and function.
    const uint8_t* pReq = _pMsg->abData + 8;
    saltrune::ByteReader r(_pMsg->abData + 4, 4);
    const uint32_t uLen = r.u32();
    return iRecvPassComInto(pRtu, pReq[0], uLen > 1 ? pReq[1] : 0);
}

const LinkOps kSerialLink = {iModSendCom, iModRecvCom, iModRecvPassCom, vCloseNothing};

}  // namespace master
