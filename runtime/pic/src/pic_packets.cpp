// Packets to and from the co-processor: building, assembling, echo check
// and the reading of one reply from the port.
#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "pic_internal.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/serial/serial.hpp"

namespace saltrune::pic {

// Frames commands for the co-processor, assembles its reply bytes into checked packets, and moves
// bytes through a replaceable table of port functions. lBldPacket leaves a command in the shared
// machine state; wHandleReceive feeds port bytes to g_xAssembler and copies a finished reply into
// that state, where wValidEcho compares the two. Both directions use a length header, a code, data
// and an XOR byte seeded with 0x55. The state is global and no lock is taken here, so calls must
// not overlap, and a reply must be used before the next receive resets it.
PicMachine _xPicMac;
int16_t _wStuckCount = 0;
int16_t _wTxLSBMSB = 0;
int16_t wAfterBld307 = 0;
uint8_t _pBfr[PIC_TX_BUFFER] = {};
// Length of the message in _pBfr, counted in bits: two bytes are 16, and a message may end inside
// a byte.
uint16_t _cXmitBits = 0;

namespace {
// Bounds of one reply read: byte reads before the machine counts as stuck.
constexpr int kReadPassesMax = 16388;
constexpr int kByteWaitMs = 11;
constexpr int kPacketWaitMs = 33;
PicReplyAssembler g_xAssembler;
}  // namespace

Bell202Settings Bell202Settings::FromWords(const std::array<uint16_t, 12>& a) {
    uint8_t raw[SIZE];
    ByteWriter w(raw, sizeof raw);
    for (uint16_t v : a) w.u16(v);
    Bell202Settings s;
    ByteReader r(raw, sizeof raw);
    s.bRead(r);
    return s;
}

int lBldPacket(uint8_t uCmd, const uint8_t* pData, int n) {
    // The extra three bytes are header, command and check byte. A return of 0 means nothing was
    // built, and acCmd still holds the previous command.
    if (n < 0 || static_cast<size_t>(n) + 3 > PIC_CMD_MAX || (n > 0 && !pData)) return 0;
    PicMachine& m = _xPicMac;
    const int len = n + 3;
    m.acCmd[0] = static_cast<uint8_t>(0x60 | (len & 0x1F));
    m.acCmd[1] = uCmd;
    if (n > 0) std::memcpy(m.acCmd + 2, pData, static_cast<size_t>(n));
    // Command 0x11 with data 09 01 becomes 65 11 09 01 29: the check byte folds header, command
    // and data into 0x55.
    uint8_t c = 0x55;
    for (int k = 0; k < len - 1; ++k) c ^= m.acCmd[k];
    m.acCmd[len - 1] = c;
    m.wCmdLen = static_cast<int16_t>(len);
    return len;
}

namespace {
// The only length each reply code may have (0x13 may also have 12); 0 for
// an unknown code.
int iLengthFor(uint8_t code, int len) {
    switch (code) {
    case PIC_RPL_CARRIER_LOST:
    case PIC_RPL_CARRIER:
        return 3;
    case 0x11:
    case 0x12:
    case 0x14:
    case 0x15:
        return 5;
    case 0x13:
        return len == 12 ? 12 : 5;
    case PIC_CMD_SYNC:
    case PIC_RPL_DATA:
        return 4;
    default:
        return 0;
    }
}
}  // namespace

bool PicReplyAssembler::bFeed(uint8_t b) {
    // It stayed in acBuf until now so that the caller could copy it. A header announcing a length
    // of 0 or 1 is dropped here too, since it leaves no room for a code.
    if (wCount > 0 && wCount >= wExpect) vClear();  // the last packet was handed over
    // Starts afresh; the byte opens the next packet when it can.
    auto restart = [&](uint8_t first) {
        if ((first & 0xF0) == 0xE0) {
            acBuf[0] = first;
            wExpect = first & 0x0F;
            wCount = 1;
        } else {
            vClear();
        }
    };
    if (wCount == 0) {
        restart(b);
        return false;
    }
    if (wCount == 1) {
        const int want = iLengthFor(b, wExpect);
        if (want != 0 && want == wExpect) {
            acBuf[1] = b;
            wCount = 2;
            return false;
        }
        // An unknown code or a wrong length voids the header, but the refused byte may itself be a
        // header and is tried as one. The count logged below is taken after that, so it is 1 or 0.
        restart(b);
        if (b == PIC_RPL_CARRIER_LOST || b == PIC_RPL_CARRIER) return false;
        if (b == 0x13)
            vVxDiagLog(detail::kLevel4, "DC3 != 12 [x%x](%d)", b, wCount);
        else if (b >= 0x11 && b <= 0x15)
            vVxDiagLog(detail::kLevel4, "DC? != 5 [x%x](%d)", b, wCount);
        else if (b == PIC_CMD_SYNC || b == PIC_RPL_DATA)
            vVxDiagLog(detail::kLevel4, "SUB != 4 [x%x](%d)", b, wCount);
        else
            vVxDiagLog(detail::kLevel4, "Bad CMD [x%x](%d)", b, wCount);
        return false;
    }
    if (wCount >= static_cast<int16_t>(PIC_REPLY_MAX)) {  // never: lengths are checked at the code
        vClear();
        return false;
    }
    acBuf[wCount++] = b;
    if (wCount < wExpect) return false;
    // Folding in the check byte as well must give 0: E5 11 09 01 A9 runs from 0x55 through B0, A1,
    // A8 and A9 to 0.
    uint8_t c = 0x55;
    for (int k = 0; k < wCount; ++k) c ^= acBuf[k];
    if (c == 0) return true;
    restart(b);
    vVxDiagLog(detail::kLevel4, "Bad LRC [x%x](%d)", b, wCount);
    return false;
}

int wValidEcho() {
    const PicMachine& m = _xPicMac;
    // Four bytes are the least that carry one data byte. Headers differ by direction (0x60 against
    // 0xE0), and so do the check bytes, so only the code and the leading data are compared.
    if (m.wReplyLen < 4 || m.wCmdLen < 4) return 0;
    if (m.acReply[1] != m.acCmd[1] || m.acReply[2] != m.acCmd[2]) return 0;
    if (m.acCmd[1] == PIC_CMD_SET || m.acCmd[1] == PIC_CMD_CONTROL) {
        if (m.wReplyLen < 5 || m.wCmdLen < 5 || m.acReply[3] != m.acCmd[3]) return 0;
    }
    return m.wCmdLen;
}

namespace {
constexpr char kGreeting[] = "Load Me";

// Feeds the bootloader-greeting matcher; true on a whole greeting.
bool bGreetingByte(PicMachine& m, uint8_t b) {
    if (m.uGreetingPos == 0) {
        if (b == 'L' || b == 'l') {
            m.acGreeting[0] = static_cast<char>(b);
            m.acGreeting[7] = 0;
            m.uGreetingPos = 1;
        }
        return false;
    }
    m.acGreeting[m.uGreetingPos] = static_cast<char>(b);
    if (m.uGreetingPos < 6) {
        ++m.uGreetingPos;
        return false;
    }
    m.uGreetingPos = 0;
    return strncasecmp(m.acGreeting, kGreeting, 7) == 0;
}
}  // namespace

int wHandleReceive(PicPortHandle* h) {
    PicMachine& m = _xPicMac;
    m.wReplyLen = 0;
    m.uGreetingPos = 0;
    // A carrier present on entry stays remembered even if this call sees it drop; nothing in this
    // function clears the latch.
    m.wCarrierLatched = static_cast<int16_t>(m.wCarrierLatched | m.wCarrier);
    g_xAssembler.vClear();
    const int fd = h ? h->fd : -1;
    for (int pass = 1;; ++pass) {
        // Each pass reads at most one byte, so this ends a line that keeps sending without forming
        // a packet. The return value equals that of silence; only _wStuckCount tells them apart.
        if (pass > kReadPassesMax) {
            _wStuckCount = 32000;
            return 0;
        }
        // Once a packet has begun, its next byte gets the longer wait, unless the caller asked for
        // a quick return on an idle line.
        const int wait = (g_xAssembler.wCount > 0 && !m.bReturnWhenIdle) ? kPacketWaitMs : kByteWaitMs;
        const int w = detail::iWaitReadable(fd, wait);
        if (w < 0) return -1;
        if (w == 0) return 0;
        const int c = detail::iReadByte(fd);
        if (c < 0) return -1;
        const uint8_t b = static_cast<uint8_t>(c);
        if (bGreetingByte(m, b) && detail::bGreetingPath(h)) return 0;
        if (!g_xAssembler.bFeed(b)) continue;
        const int len = g_xAssembler.wCount;
        std::memcpy(m.acReply, g_xAssembler.acBuf, static_cast<size_t>(len));
        m.wReplyLen = static_cast<int16_t>(len);
        // iLengthFor grants length 3 to the two carrier codes only, so the else branch means
        // carrier lost.
        if (len == 3) {
            if (m.acReply[1] == PIC_RPL_CARRIER) {
                m.wCarrier = 1;
                m.wCarrierLatched = 1;
            } else {
                m.wCarrier = 0;
            }
        }
        return len;
    }
}

uint8_t uPicSpeedByte(int16_t wModemSpeed) {
    // Bits 0-1 take the band, bits 2-6 half the distance from its nominal rate, bit 7 the sign.
    // For 1170 that is band 3, 30 below 1200, so 15 << 2 with the sign: 0xBF.
    int band, rate;
    if (wModemSpeed >= 1131) {
        band = 3;
        rate = 1200;
    } else if (wModemSpeed >= 531) {
        band = 2;
        rate = 600;
    } else if (wModemSpeed >= 231) {
        band = 1;
        rate = 300;
    } else {
        band = 0;
        rate = 150;
    }
    int d = wModemSpeed - rate;
    int neg = 0;
    if (d < 0) {
        neg = 0x80;
        d = -d;
    }
    // The limit keeps the halved distance at 31 or less; 32 shifted by two would already set the
    // sign bit.
    if (d > 62) d = 62;
    d /= 2;
    return static_cast<uint8_t>(band | ((d & 0x3F) << 2) | neg);
}

uint8_t uPicKeyingByte(const Bell202Settings& s) {
    // The fields stay apart only for a carrier mode of 0-7 and an LSB flag of 0 or 1; values 1, 1
    // and 2 give 0x89.
    return static_cast<uint8_t>((s.wCarrierMode & 0xFF) | ((s.wTxLsbToMsb & 0x1F) << 3) | ((s.wSoftDekey & 3) << 6));
}

uint8_t uPicRxOptionsByte(const Bell202Settings& s) {
    return static_cast<uint8_t>((s.wRxLsbToMsb & 0xFF) | ((s.wDemodLock & 0x7F) << 1));
}

int16_t wPicModeLetter(int16_t wUartMode) {
    static constexpr char kLetters[] = {'A', 'I', 'E', 'a', 'i', 'e'};
    if (wUartMode < 0 || wUartMode > 5) return 0;
    return kLetters[wUartMode];
}

namespace {

int iPortWait(int fd, int iMs) {
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += iMs / 1000;
    end.tv_nsec += (iMs % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec += 1;
        end.tv_nsec -= 1000000000L;
    }
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = (end.tv_sec - now.tv_sec) * 1000L + (end.tv_nsec - now.tv_nsec) / 1000000L;
        // A negative timeout would make poll wait forever. The fixed deadline lets a wait cut
        // short by a signal resume with just the time left.
        if (left < 0) left = 0;
        struct pollfd p = {fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) return 1;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

int iPortRead(int fd) {
    uint8_t b = 0;
    // The byte is returned as 0-255, so 0xFF stays distinct from the -1 of a failed read.
    return lVxRead(fd, &b, 1) == 1 ? b : -1;
}

constexpr int kWriteWaitMs = 200;

bool bPortWrite(int fd, const void* p, size_t n) {
    // A blocking descriptor is written without blocking for this call, so
    // a line that takes nothing costs one bounded wait, not the process.
    const int flags = fcntl(fd, F_GETFL);
    const bool restore = flags >= 0 && !(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    const uint8_t* q = static_cast<const uint8_t*>(p);
    bool ok = true;
    while (n > 0) {
        const ssize_t r = ::write(fd, q, n);
        if (r > 0) {
            q += r;
            n -= static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd pw = {fd, POLLOUT, 0};
            if (::poll(&pw, 1, kWriteWaitMs) > 0) continue;
        }
        ok = false;
        break;
    }
    if (restore) {
        // Restoring the flags could overwrite errno, which bWriteAll prints through %m.
        const int e = errno;
        fcntl(fd, F_SETFL, flags);
        errno = e;
    }
    return ok;
}

void vPortPause(int iMs) {
    struct timespec t = {iMs / 1000, (iMs % 1000) * 1000000L};
    // nanosleep stores the unslept time back into t, so a signal does not lengthen the pause.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void vPortDiscard(int fd) {
    if (fd >= 0) iVxRxFlsh(fd);
}

constexpr PicLineIo kPortIo = {iPortWait, iPortRead, bPortWrite, vPortPause, vPortDiscard};
const PicLineIo* g_pIo = &kPortIo;

}  // namespace

// The pointer is kept, not the table's contents, so a caller's table must outlive its use; null
// brings back the real port.
void vPicSetLineIo(const PicLineIo* pIo) { g_pIo = pIo ? pIo : &kPortIo; }

namespace detail {

int iWaitReadable(int fd, int iMs) { return fd < 0 ? -1 : g_pIo->iWait(fd, iMs); }
int iReadByte(int fd) { return g_pIo->iRead(fd); }
bool bWriteAll(int fd, const void* p, size_t n) {
    if (fd >= 0 && g_pIo->bWrite(fd, p, n)) return true;
    vVxDiagLog(kLevel4, "PIC write failed: %m");
    return false;
}
void vPauseMs(int iMs) { g_pIo->vPause(iMs); }
void vDiscardInput(int fd) { g_pIo->vDiscard(fd); }

}  // namespace detail
}  // namespace saltrune::pic
