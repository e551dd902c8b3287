#include "serial_ports.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "os_layer.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/serial/serial.hpp"
#include "shell.hpp"

namespace saltrune::plc {

namespace {

// The descriptor of each entry of the port list; the list itself is the
// configuration's and is never written here.
struct PortSlot {
    int32_t iFd = 0;      // 0 not open, -1 the last open failed
    bool bBoard = false;  // opened through the board driver
    int16_t iHeld = -1;   // a byte read off the line that no text took yet
};

struct PortState {
    std::vector<PortSlot> slots;
    const KalPortEntry* pFor = nullptr;
    int32_t lFor = 0;
};

PortState& xState() {
    static PortState s;
    return s;
}

void vCloseSlot(PortSlot& p) {
    if (p.iFd > 0) {
        if (p.bBoard)
            iVxCloseCom(p.iFd);
        else
            ::close(p.iFd);
    }
    p = PortSlot{};
}

// The slots of the port list in force; a new list starts with all closed.
std::vector<PortSlot>& xSlots() {
    PortState& s = xState();
    const int32_t n = _pKalCfg ? std::max<int32_t>(_lNumKalPorts, 0) : 0;
    if (s.pFor != _pKalCfg || s.lFor != n) {
        for (PortSlot& p : s.slots) vCloseSlot(p);
        s.slots.assign(static_cast<size_t>(n), PortSlot{});
        s.pFor = _pKalCfg;
        s.lFor = n;
    }
    return s.slots;
}

// The first entry with that port number, or -1.
int iFindEntry(uint32_t uPort) {
    const std::vector<PortSlot>& slots = xSlots();
    for (size_t i = 0; i < slots.size(); ++i)
        if (_pKalCfg[i].uPort == uPort) return static_cast<int>(i);
    return -1;
}

// The configuration's port number a port argument names.
uint32_t uEntryPort(int16_t wPort) {
    if (wPort & KAL_TTYS_PORT) return static_cast<uint32_t>(wPort & 0x7F);
    const int32_t n = wPort > KAL_COM_DIRECT_MAX ? wPort + KAL_COM_OFFSET : wPort;
    return static_cast<uint32_t>(n);
}

// Descriptor 0 (a module started without standard input) would read as "not
// open": the port moves to the next free number.
int iAboveZero(int fd) {
    if (fd != 0) return fd;
    const int iMoved = fcntl(0, F_DUPFD_CLOEXEC, 1);
    ::close(0);
    return iMoved;
}

// The line rates a terminal device is set to; any other is taken as 19200.
bool bTtysRate(uint32_t uBaud) {
    static constexpr uint32_t kRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    return std::find(std::begin(kRates), std::end(kRates), uBaud) != std::end(kRates);
}

int16_t wOpenTtys(int16_t wPort) {
    const uint32_t n = uEntryPort(wPort);
    const int i = iFindEntry(n);
    if (i < 0) {
        vVxDiagLog(DIAG_DISPLAY, "!INVALID_PORT COM%d", static_cast<int>(n));
        return 0;
    }
    PortSlot& p = xSlots()[static_cast<size_t>(i)];
    if (p.iFd != 0) return static_cast<int16_t>(p.iFd);

    SerialSettings s = _pKalCfg[i].settings;
    if (!bTtysRate(s.baud)) {
        vVxDiagLog(DIAG_STATUS, "Warning: Unknown baud %d, defaulting to 19200", static_cast<int>(s.baud));
        s.baud = 19200;
    }
    TtyOptions o;
    o.bLocal = s.mode == 0;
    o.uLogLevel = DIAG_STATUS;
    // The one tty open logs the open and set-up failures itself.
    const int fd = iAboveZero(iOpenTtyPort(sTtyPath(static_cast<int>(n)), s, o));
    if (fd <= 0 || fd > INT16_MAX) {
        if (fd > 0) ::close(fd);  // a descriptor the 16-bit result cannot carry
        p = PortSlot{-1, false};
        return 0;
    }
    p = PortSlot{fd, false};
    ssize_t w;
    do {
        w = ::write(fd, KAL_TTYS_HELLO, sizeof KAL_TTYS_HELLO - 1);
    } while (w < 0 && errno == EINTR);
    return static_cast<int16_t>(fd);
}

int16_t wOpenBoard(int16_t wPort) {
    const uint32_t n = uEntryPort(wPort);
    const int i = iFindEntry(n);
    if (i < 0) {
        vVxDiagLog(DIAG_DISPLAY, "!INVALID_PORT COM%d", static_cast<int>(n));
        return 0;
    }
    PortSlot& p = xSlots()[static_cast<size_t>(i)];
    if (p.iFd == 0) {
        const KalPortEntry& e = _pKalCfg[i];
        int fd = iVxOpenCom(static_cast<int>(e.uPort));
        if (fd == 0) {
            vObnDetach(0);
            fd = iAboveZero(0);
            if (fd > 0) vObnAttach(fd, static_cast<int>(e.uPort));
        }
        if (fd > INT16_MAX) {
            iVxCloseCom(fd);
            fd = -1;
        }
        p = PortSlot{fd < 0 ? -1 : fd, true};
        if (fd < 0) {
            vVxDiagLog(DIAG_DISPLAY, "ERROR: could not open ObnPort %d", static_cast<int>(e.uPort));
        } else {
            if (iVxObnConfig(fd, &e.settings) < 0)
                vVxDiagLog(DIAG_STATUS, "ObnPort %d keeps its line settings: %m", static_cast<int>(e.uPort));
            if (e.settings.mode == 0) {
                iVxRts(fd, 1);
                iVxDtr(fd, 1);
                nap(KAL_LINES_SETTLE_MS);
            }
        }
    }
    return static_cast<int16_t>(p.iFd);
}

// The held byte of the port a descriptor belongs to.
int16_t* pHeldOf(int fd) {
    for (PortSlot& p : xSlots())
        if (p.iFd == fd) return &p.iHeld;
    return nullptr;
}

int32_t lArg(const ArgWord* pFrame, int i) { return static_cast<int32_t>(static_cast<uint32_t>(pFrame[i])); }
void vSet(ArgWord* pFrame, int i, int32_t v) { pFrame[i] = static_cast<uint32_t>(v); }

// A text parameter; a number where a text belongs (an image that declares
// the call otherwise) is no text rather than an address to follow.
constexpr ArgWord TEXT_ADDRESS_MIN = 0x10000;
char* pTextArg(const ArgWord* pFrame, int i) {
    return pFrame[i] < TEXT_ADDRESS_MIN ? nullptr : reinterpret_cast<char*>(pFrame[i]);
}

// A port or tty number a program passes: in range, or logged as the
// "not in the list" case (bit 0x80 would name the other kind of port).
bool bPortArg(int32_t lPort) {
    if (lPort >= 0 && lPort <= KAL_PORT_ARG_MAX) return true;
    vVxDiagLog(DIAG_DISPLAY, "!INVALID_PORT COM%d", static_cast<int>(lPort));
    return false;
}

enum class ReadMode { Escaped, Terminator, Printable };
enum class Next { Byte, Silence, SelectFailed, ReadFailed };

// Waits up to the wait for one byte and reads it; a held byte comes first.
Next eNextByte(int fd, bool bDriver, int32_t lWaitMs, uint8_t& b) {
    if (int16_t* pHeld = pHeldOf(fd); pHeld && *pHeld >= 0) {
        b = static_cast<uint8_t>(*pHeld);
        *pHeld = -1;
        return Next::Byte;
    }
    // T / 1000 s plus T mod 1000 + 1 ms.
    const int64_t llMs = int64_t{lWaitMs} / 1000 * 1000 + lWaitMs % 1000 + 1;
    const int iMs = static_cast<int>(std::min<int64_t>(llMs, INT_MAX));
    for (;;) {
        pollfd pf{fd, POLLIN, 0};
        const int r = ::poll(&pf, 1, iMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (r > 0 && (pf.revents & POLLNVAL))) {
            if (r > 0) errno = EBADF;
            return Next::SelectFailed;
        }
        if (r == 0) return Next::Silence;
        const ssize_t n = bDriver ? lVxRead(fd, &b, 1) : ::read(fd, &b, 1);
        if (n == 1) return Next::Byte;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // 0 after readiness is a line that has gone (a hung-up pty): a read
        // failure, or the wait would spin.
        if (n == 0) errno = EIO;
        return Next::ReadFailed;
    }
}

struct ReadCall {
    int32_t lPort = 0;
    int fd = -1;
    bool bTtys = false;
    uint16_t uMax = 0;
    const char* pTerm = "";
    size_t uTermLen = 0;
    ReadMode eMode = ReadMode::Escaped;
    int32_t lWaitMs = 0;
    char* pOut = nullptr;
};

void vRead(ReadCall& c) {
    size_t uCount = 0;
    bool bSummary = true;
    for (;;) {
        uint8_t b = 0;
        const Next e = eNextByte(c.fd, !c.bTtys, c.lWaitMs, b);
        if (e == Next::Silence) break;
        if (e != Next::Byte) {
            if (c.bTtys) {
                if (e == Next::SelectFailed) vVxDiagLog(DIAG_DISPLAY, "ERROR: select(ttyS%d) %m", int(c.lPort));
                vVxDiagLog(DIAG_ERROR, "could not read /dev/ttyS%d", int(c.lPort));
                wKalCloseAsync(static_cast<int16_t>(c.lPort | KAL_TTYS_PORT));
                bSummary = false;
            } else if (c.eMode == ReadMode::Printable) {
                if (e == Next::SelectFailed) {
                    vVxDiagLog(DIAG_DISPLAY, "ERROR: select(ttyS%d) %m", int(c.lPort));
                    bSummary = false;
                }
            } else if (e == Next::SelectFailed) {
                vVxDiagLog(DIAG_STATUS, "AsyncIn(%d) Error: %m", int(c.lPort));
            } else {
                bSummary = false;
            }
            break;
        }
        if (c.eMode == ReadMode::Terminator) {
            c.pOut[uCount++] = static_cast<char>(b);
            if (uCount < c.uTermLen) continue;
            if (uCount >= c.uMax) break;
            if (std::memcmp(c.pOut + uCount - c.uTermLen, c.pTerm, c.uTermLen) == 0) break;
        } else if (c.eMode == ReadMode::Escaped) {
            char esc[4];
            const size_t n = uEscapeByte(b, esc);
            // Only whole escapes go into the text; the byte waits for the next read.
            if (n > 1 && uCount + n - 1 >= c.uMax) {
                if (int16_t* pHeld = pHeldOf(c.fd)) *pHeld = b;
                break;
            }
            std::memcpy(c.pOut + uCount, esc, n);
            uCount += n;
            if (uCount >= c.uMax) break;
        } else {
            if (b < 32) continue;
            c.pOut[uCount++] = static_cast<char>(b);
            if (uCount >= c.uMax) break;
        }
    }
    if (!bSummary || uCount == 0) return;
    if (c.eMode == ReadMode::Printable)
        vVxDiagLog(DIAG_DISPLAY, "AsyncIn(%d/%d)=%.*s", int(c.lPort), int(uCount), int(uCount), c.pOut);
    else
        vVxDiagLog(DIAG_DISPLAY, "Status(%d): %s(%d) %.*s", 0, "Received", int(uCount), int(uCount), c.pOut);
}

void vReadFunction(ArgWord* pFrame, bool bTtys) {
    // Without a result buffer the bytes still leave the line as the call says.
    char acSpare[KAL_TEXT_MAX + 1];
    char* pOut = pTextArg(pFrame, 4);
    if (!pOut) pOut = acSpare;
    pOut[0] = 0;

    ReadCall c;
    c.lPort = lArg(pFrame, 0);
    c.bTtys = bTtys;
    if (!bPortArg(c.lPort)) return;
    const int16_t wPort = static_cast<int16_t>(bTtys ? (c.lPort | KAL_TTYS_PORT) : c.lPort);
    c.fd = wKalOpenAsync(wPort);
    if (c.fd <= 0) {
        // A terminal device whose open failed is tried again on the next call.
        if (bTtys && c.fd < 0) wKalCloseAsync(wPort);
        return;
    }
    c.uMax = std::min<uint16_t>(static_cast<uint16_t>(pFrame[1] & 0xFFFF), KAL_TEXT_MAX);
    const char* pTerm = pTextArg(pFrame, 2);
    c.pTerm = pTerm ? pTerm : "";
    c.uTermLen = strnlen(c.pTerm, KAL_TEXT_MAX);
    c.eMode = c.uTermLen == 0                   ? ReadMode::Escaped
              : (!bTtys && c.pTerm[0] == '~') ? ReadMode::Printable
                                                : ReadMode::Terminator;
    // A negative wait would make every wait fail; it waits the least instead.
    c.lWaitMs = std::max<int32_t>(lArg(pFrame, 3), 0);
    // The whole text is cleared, so it ends where the bytes read end.
    std::memset(pOut, 0, KAL_TEXT_MAX);
    c.pOut = pOut;
    vRead(c);
}

void vWriteFunction(ArgWord* pFrame, bool bTtys) {
    const int32_t lPort = lArg(pFrame, 0);
    vSet(pFrame, 3, KAL_PORT_UNAVAILABLE);
    if (!bPortArg(lPort)) return;
    const int16_t wPort = static_cast<int16_t>(bTtys ? (lPort | KAL_TTYS_PORT) : lPort);
    const int fd = wKalOpenAsync(wPort);
    // TTYSOUT takes a failed open's -1 to the write, which fails and closes.
    if (bTtys ? fd == 0 : fd <= 0) return;

    // Expanded in a copy: sending a text does not change the program's
    // variable, and the length never reaches past the text.
    const char* pText = pTextArg(pFrame, 1);
    char acBuf[KAL_TEXT_MAX + 1] = {};
    uint16_t uLen = 0;
    if (pText) {
        uLen = static_cast<uint16_t>(std::min<size_t>(pFrame[2] & 0xFFFF, strnlen(pText, KAL_TEXT_MAX)));
        std::memcpy(acBuf, pText, uLen);
    }
    MsgDecode2ASCII(acBuf, &uLen);
    vVxDiagLog(DIAG_DISPLAY, "Status(%d): %s(%d) %.*s", 0, "Sending", int(uLen), int(uLen), acBuf);

    if (!bTtys) {
        if (int16_t* pHeld = pHeldOf(fd)) *pHeld = -1;
        iVxRxFlsh(fd);
        wVxBlkTx(static_cast<uint16_t>(fd), reinterpret_cast<const uint8_t*>(acBuf), uLen);
        return vSet(pFrame, 3, uLen);
    }
    ssize_t w;
    do {
        w = ::write(fd, acBuf, uLen);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
        vVxDiagLog(DIAG_ERROR, "ttysout ttyS%d %m", int(lPort));
        wKalCloseAsync(wPort);
    }
    vSet(pFrame, 3, static_cast<int32_t>(w));
}

}  // namespace

int16_t wKalOpenAsync(int16_t wPort) { return (wPort & KAL_TTYS_PORT) ? wOpenTtys(wPort) : wOpenBoard(wPort); }

void wKalCloseAsync(int16_t wPort) {
    const uint32_t n = uEntryPort(wPort);
    std::vector<PortSlot>& slots = xSlots();
    for (size_t i = 0; i < slots.size(); ++i) {
        if (_pKalCfg[i].uPort != n || slots[i].iFd == 0) continue;
        vCloseSlot(slots[i]);
        return;
    }
}

void vKalCloseAllPorts() {
    PortState& s = xState();
    for (PortSlot& p : s.slots) vCloseSlot(p);
    s.slots.clear();
    s.pFor = nullptr;
    s.lFor = 0;
}

size_t uEscapeByte(uint8_t b, char* pOut) {
    if (b == '\\') {
        pOut[0] = pOut[1] = '\\';
        return 2;
    }
    if ((b >= 1 && b <= 29) || b >= 128) {
        pOut[0] = '\\';
        pOut[1] = static_cast<char>('0' + b / 100);
        pOut[2] = static_cast<char>('0' + b / 10 % 10);
        pOut[3] = static_cast<char>('0' + b % 10);
        return 4;
    }
    pOut[0] = static_cast<char>(b);
    return 1;
}

void MsgDecode2ASCII(char* pText, uint16_t* pLen) {
    if (!pText || !pLen) return;
    const size_t uEnd = *pLen;
    size_t r = 0, w = 0;
    while (r < uEnd) {
        const char c = pText[r];
        if (c != '\\' || r + 1 == uEnd) {
            pText[w++] = c;
            ++r;
            continue;
        }
        if (pText[r + 1] == '\\') {
            pText[w++] = '\\';
            r += 2;
            continue;
        }
        // Up to three characters, read as a number up to the first non-digit.
        const size_t uTake = std::min<size_t>(3, uEnd - r - 1);
        unsigned v = 0;
        for (size_t k = 1; k <= uTake && pText[r + k] >= '0' && pText[r + k] <= '9'; ++k)
            v = v * 10 + static_cast<unsigned>(pText[r + k] - '0');
        pText[w++] = static_cast<char>(v % 256);
        r += 1 + uTake;
    }
    *pLen = static_cast<uint16_t>(w);
}

void USP_asyncin(ArgWord* pFrame) { vReadFunction(pFrame, false); }
void USP_ttysin(ArgWord* pFrame) { vReadFunction(pFrame, true); }
void USP_asyncout(ArgWord* pFrame) { vWriteFunction(pFrame, false); }
void USP_ttysout(ArgWord* pFrame) { vWriteFunction(pFrame, true); }

UspRoutine uspdef_asyncin(char* pName) {
    std::strcpy(pName, "ASYNCIN");
    return &USP_asyncin;
}
UspRoutine uspdef_ttysin(char* pName) {
    std::strcpy(pName, "TTYSIN");
    return &USP_ttysin;
}
UspRoutine uspdef_asyncout(char* pName) {
    std::strcpy(pName, "ASYNCOUT");
    return &USP_asyncout;
}
UspRoutine uspdef_ttysout(char* pName) {
    std::strcpy(pName, "TTYSOUT");
    return &USP_ttysout;
}

}  // namespace saltrune::plc
