/*
 * Sends and receives text for pods over serial ports, through either the board driver or a
 * terminal device. Both paths find the port's record in _pxSerial and keep its handle at the same
 * index of _aiSerialHandle, where 0 means not open and -1 a set-up that failed. Input and output
 * start with wVirOpenAsync, which opens a port on first use and then returns the stored handle.
 * Output decodes the escapes in place and writes the result. Input waits for one byte at a time
 * and hands it to SerialInText, which decides when the text is complete.
 */
#include "pod_serial.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/serial/start_comm.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/serial/tty_lines.hpp"

namespace saltrune::pod {

namespace {

// The serial lines of the first configured RTU's category.
constexpr uint16_t SER_CAT = 0x10;
constexpr uint16_t uSer(uint16_t uLevel) { return static_cast<uint16_t>(SER_CAT | uLevel); }

// Rates a pod port runs at; any other runs at 19200.
constexpr struct {
    uint32_t uBaud;
    speed_t speed;
} kPodSpeeds[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
                  {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
                  {230400, B230400}, {460800, B460800}, {921600, B921600}};

speed_t xPodSpeed(uint32_t uBaud) {
    for (const auto& s : kPodSpeeds)
        if (s.uBaud == uBaud) return s.speed;
    vVxDiagLog(DIAG_STATUS, "Warning: Unknown baud %d, defaulting to 19200", static_cast<int>(uBaud));
    return B19200;
}

// The record of a system port, or -1.
int iFindPort(int32_t lPort, bool bTrace) {
    // The handle table grows with the port table, and new entries start at 0, not open. Without
    // this the index found below could lie outside it.
    if (_aiSerialHandle.size() < _pxSerial.size()) _aiSerialHandle.resize(_pxSerial.size(), 0);
    for (size_t i = 0; i < _pxSerial.size(); ++i) {
        if (bTrace) {
            vVxDiagLog(DIAG_DUMP, "Search uCom/PorNum/Handl==%d/%d/%d", lPort, static_cast<int>(_pxSerial[i].uPort),
                       _aiSerialHandle[i]);
            std::this_thread::sleep_for(std::chrono::microseconds(1));
        }
        // The first record with the number wins; a later duplicate is not reached.
        if (static_cast<int32_t>(_pxSerial[i].uPort) == lPort) return static_cast<int>(i);
    }
    return -1;
}

// Set by the first wVirOpenAsync on either path, so the search is traced only when that very first
// call is for a terminal.
bool _fSecondTime = false;

// Returns -1 when the port cannot be opened, unlike wOpenTerminal, which returns 0 for its
// failures.
int16_t wOpenBoard(size_t i, int32_t lPort) {
    const SerialSettings& s = _pxSerial[i].settings;
    const int fd = iVxOpenCom(lPort);
    // Stored before the test, so a failed open is remembered as -1 and not tried again until the
    // port is closed.
    _aiSerialHandle[i] = fd;
    if (fd == -1) {
        vVxDiagLog(uSer(DIAG_DISPLAY), "ERROR: could not open ObnPort %d", lPort);
        return -1;
    }
    iVxObnConfig(fd, &s);
    // Mode 0 has no handshake to drive the lines, so RTS and DTR are raised here, followed by a
    // pause before the caller can send.
    if (s.mode == 0) {
        vVxDiagLog(uSer(DIAG_STATUS), "NO-HANDSHAKE ObnComm%0d/%d/%d", lPort, static_cast<int>(i), fd);
        iVxRts(fd, 1);
        iVxDtr(fd, 1);
        vPodPause(250);
    }
    return static_cast<int16_t>(fd);
}

// A write interrupted by a signal is repeated; otherwise the count or error of that one write is
// handed back unchanged.
ssize_t lWriteAll(int fd, const void* p, size_t n) {
    ssize_t r;
    do {
        r = ::write(fd, p, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Both failures return 0 to this caller but leave different states. A device that did not open
// keeps handle 0, so the next call tries again; one whose settings were refused is stored as -1,
// and later calls get that until the port is closed.
int16_t wOpenTerminal(size_t i, int32_t lPort) {
    const SerialSettings& s = _pxSerial[i].settings;
    const std::string sDev = sTerminalDevice(lPort);
    vVxDiagLog(DIAG_STATUS, "Opening %s", sDev.c_str());
    TtyOptions o;
    o.bLocal = s.mode == 0;  // without handshake the modem-status lines are ignored
    // Opened without waiting for a carrier, then reads wait again: a port
    // with nothing attached cannot hang the pod master.
    const int fd = iTtyOpen(sDev.c_str(), xTtyLine(s, xPodSpeed(s.baud), o));
    if (fd == TTY_NOT_OPENED) {
        vVxDiagLog(DIAG_STATUS, "ERROR: could not open %s", sDev.c_str());
        return 0;
    }
    if (fd == TTY_NOT_SET) {
        _aiSerialHandle[i] = -1;
        vVxDiagLog(DIAG_STATUS, "\nCould not alter %s paramters ", sDev.c_str());
        return 0;
    }
    // Paired with vTtyLinesDetach in vCloseHandle.
    vTtyLinesAttach(fd, sDev + ".lines");
    _aiSerialHandle[i] = fd;
    // The device sees the port come up.
    lWriteAll(fd, "?", 1);
    if (s.mode == 0) {
        lWriteAll(fd, " \b", 2);
        vPodPause(10);
        wTtysWrite(TIOCM_RTS, fd, 1);
        wTtysWrite(TIOCM_DTR, fd, 1);
    }
    return static_cast<int16_t>(fd);
}

// 1 a byte can be read (or the line reports why not), 0 time-out, -1 the
// wait failed (a handle of -1 always fails it).
int iWaitByte(int fd, int64_t llMs) {
    // poll ignores a negative descriptor and would merely time out, so a failed set-up is reported
    // here as an error instead.
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    pollfd p{fd, POLLIN, 0};
    // The lower bound matters because poll takes a negative time as waiting for ever; the upper
    // one brings a 64-bit sum back into int range.
    const int r = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(llMs, 0, INT32_MAX)));
    if (r < 0) return -1;
    // poll reports a descriptor that is not open as an event, not as a failure, so it is turned
    // into one.
    if (r > 0 && (p.revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
    }
    return r > 0 ? 1 : 0;
}

// Reads and drops input until the line is quiet for 10 ms, at most for
// the answer bound so a chattering device cannot keep the pod here.
bool bDiscardInput(int fd) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(POD_ANSWER_WAIT_MS);
    for (;;) {
        const int r = iWaitByte(fd, 10);
        if (r < 0) return false;
        if (r == 0 || std::chrono::steady_clock::now() >= end) return true;
        uint8_t b;
        if (::read(fd, &b, 1) < 0 && errno != EINTR && errno != EAGAIN) return true;
    }
}

// Detaches while the descriptor is still open, since its number can be reused once it is closed.
// Setting 0 also clears a stored -1, which allows a new attempt to open the port.
void vCloseHandle(int32_t& h) {
    if (h > 0) {
        vTtyLinesDetach(h);
        iVxCloseCom(h);
    }
    h = 0;
}

// The terminator text: at most three characters, ended by a NUL.
size_t uTerminator(int32_t lTerm, char (&t)[4]) {
    // The low byte comes first: 0x0A0D gives CR, LF and length 2. The top byte is dropped for the
    // NUL, and a value of 0 gives length 0, meaning no terminator.
    const uint32_t u = static_cast<uint32_t>(lTerm);
    for (int k = 0; k < 4; ++k) t[k] = static_cast<char>((u >> (8 * k)) & 0xFF);
    t[3] = 0;
    return std::strlen(t);
}

// The ceiling of 255 leaves the last byte of a SER_TEXT buffer for the NUL that lEnd writes.
int32_t lClampLength(int32_t l) { return std::clamp<int32_t>(l, 2, 255); }

// Decodes sText in place and replaces c.lLength by the decoded length. With result -3 both are
// left untouched, because the port is opened first.
void vOut(PodSerialOut& c, char* sText, int32_t lDiscard, bool bTerminal) {
    const int16_t a = static_cast<int16_t>(bTerminal ? (c.lPort | SER_TERMINAL) : c.lPort);
    const int h = wVirOpenAsync(a);
    if (h == 0) {
        c.lResult = -3;
        return;
    }
    uint16_t wLen = static_cast<uint16_t>(std::clamp<int32_t>(c.lLength, 0, 255));
    VirDecode2ASCII(sText, &wLen);
    c.lLength = wLen;
    // Taken from the port bits and not from bTerminal: a VIR_asyncout port with bit 7 already set
    // is opened as a terminal and must be treated as one.
    const bool bTerm = (a & SER_TERMINAL) != 0;
    vVxDiagLog(uSer(DIAG_DISPLAY), bTerm ? "TTYSOUT Sending %d %s" : "POD_ASYNCOUT Sending %d %s", wLen, sText);
    ssize_t n = -1;
    if (lDiscard && !bTerm) iVxRxFlsh(h);
    // On a terminal, pending input is dropped before the write; if that fails, n stays -1 and
    // nothing is sent.
    if (!lDiscard || !bTerm || bDiscardInput(h)) n = lWriteAll(h, sText, wLen);
    c.lResult = n < 0 ? -1 : static_cast<int32_t>(n);
    // Closing a terminal after a failed write makes the next use open and set it up afresh. A
    // board port keeps its handle.
    if (bTerm && n < 0) {
        saltrune::vDiagLogEachOf(static_cast<uint32_t>(c.lPort), uSer(DIAG_ERROR), "ttysout ttyS%d %m", c.lPort);
        wVirCloseAsync(a);
    }
}

}  // namespace

// Port 0x83 gives 3 and port 4 gives 16. Port 0x8C is 12 without bit 7, so it gives 24, which
// sTerminalDevice names /dev/ttyUSB0.
int32_t lSystemPort(int32_t lPodPort) {
    const int32_t p = lPodPort & 0x7F;
    return p > 3 ? p + 12 : p;
}

std::string sTerminalDevice(int32_t lSystemPort) {
    char s[32];
    if (lSystemPort >= 24 && lSystemPort <= 28)
        std::snprintf(s, sizeof s, "/dev/ttyUSB%d", lSystemPort - 24);
    else
        std::snprintf(s, sizeof s, "/dev/ttyS%d", lSystemPort);
    return sSysPath(s);
}

int16_t wVirOpenAsync(int16_t iPort) {
    const bool bTerminal = (iPort & SER_TERMINAL) != 0;
    const int32_t p = lSystemPort(iPort);
    const int i = iFindPort(p, bTerminal && !_fSecondTime);
    _fSecondTime = true;
    if (i < 0) {
        vVxDiagLog(DIAG_DISPLAY, "!INVALID_PORT COM%d", p);
        return 0;
    }
    const size_t k = static_cast<size_t>(i);
    // A port opened by one path is handed to the other with the settings it has, and a stored -1
    // is returned the same way.
    if (_aiSerialHandle[k] != 0) return static_cast<int16_t>(_aiSerialHandle[k]);  // never set up again
    return bTerminal ? wOpenTerminal(k, p) : wOpenBoard(k, p);
}

void wVirCloseAsync(int16_t iPort) {
    const int32_t p = lSystemPort(iPort);
    if (_aiSerialHandle.size() < _pxSerial.size()) _aiSerialHandle.resize(_pxSerial.size(), 0);
    for (size_t i = 0; i < _pxSerial.size(); ++i) {
        // A stored -1 passes this test, so closing a port whose set-up failed resets it to 0.
        if (static_cast<int32_t>(_pxSerial[i].uPort) != p || _aiSerialHandle[i] == 0) continue;
        vVxDiagLog(uSer(DIAG_STATUS), "Closing /dev/ttyS%d", iPort);
        vCloseHandle(_aiSerialHandle[i]);
        return;
    }
}

void vCloseAllPodSerial() {
    for (int32_t& h : _aiSerialHandle) vCloseHandle(h);
}

// The digits are decimal: byte 7 becomes \007 and byte 200 becomes \200. No NUL is added.
size_t uEscapeByte(uint8_t b, char* p) {
    if (b == '\\') {
        p[0] = p[1] = '\\';
        return 2;
    }
    if (bNeedsEscape(b)) {
        p[0] = '\\';
        p[1] = static_cast<char>('0' + b / 100);
        p[2] = static_cast<char>('0' + b / 10 % 10);
        p[3] = static_cast<char>('0' + b % 10);
        return 4;
    }
    p[0] = static_cast<char>(b);
    return 1;
}

void VirDecode2ASCII(char* s, uint16_t* pwLen) {
    const size_t n = *pwLen;
    size_t out = 0;
    for (size_t k = 0; k < n; ++k) {
        if (s[k] == '\\' && k + 1 < n && s[k + 1] == '\\') {
            s[out++] = '\\';
            ++k;
        } else if (s[k] == '\\' && k + 3 < n) {
            // Copied out with a NUL so that atoi stops after three digits; in \0134 the 4 is text.
            const char digits[4] = {s[k + 1], s[k + 2], s[k + 3], 0};
            s[out++] = static_cast<char>(static_cast<uint8_t>(std::atoi(digits) & 0xFF));
            k += 3;
        } else {
            s[out++] = s[k];
        }
    }
    *pwLen = static_cast<uint16_t>(out);
}

void VIR_asyncout(PodSerialOut& c, char* sText, int32_t lDiscard) { vOut(c, sText, lDiscard, false); }
void VIR_ttysout(PodSerialOut& c, char* sText, int32_t lDiscard) { vOut(c, sText, lDiscard, true); }

// Clears b, so a port that stays silent gives an empty text. The terminator is unpacked before
// bPlain_ is worked out from it.
SerialInText::SerialInText(const PodSerialIn& c, bool bTerminal, char (&b)[SER_TEXT])
    : b_(b), bTerminal_(bTerminal), lMax_(lClampLength(c.lMax)) {
    std::memset(b_, 0, SER_TEXT);
    n_ = uTerminator(c.lTerm, t_);
    bPlain_ = bTerminal_ && n_ > 0 && t_[0] == '~';
}

// The board path keeps room for a whole escape behind every byte.
bool SerialInText::bRoom() const { return bTerminal_ ? lCount_ < lMax_ : lCount_ + 3 < lMax_; }

bool SerialInText::bTake(uint8_t byte) {
    if (bPlain_) {
        // In plain mode the NUL ends the text and is not stored.
        if (byte == 0) return false;
        b_[lCount_++] = static_cast<char>(byte < 32 ? ' ' : byte);
        return true;
    }
    if (n_ > 0) {
        b_[lCount_++] = static_cast<char>(byte);
        // The length test keeps the comparison from starting before the buffer. The terminator
        // stays in the text: "OK" with CR LF ends at four characters.
        return !(static_cast<size_t>(lCount_) >= n_ && std::memcmp(b_ + lCount_ - n_, t_, n_) == 0);
    }
    if (bTerminal_) {
        // A byte whose escape would not fit ends the text before it.
        if (bNeedsEscape(byte) && lCount_ + 3 >= lMax_) return false;
        // An escaped backslash takes two places, so with one place left it ends the text.
        if (byte == '\\' && lCount_ + 1 >= lMax_) return false;
    }
    lCount_ += static_cast<int32_t>(uEscapeByte(byte, b_ + lCount_));
    return true;
}

void SerialInText::vEmpty() {
    std::memset(b_, 0, SER_TEXT);
    lCount_ = 0;
}

int32_t SerialInText::lEnd() {
    b_[lCount_] = 0;
    return lCount_;
}

// The time limit applies to each byte, not to the whole text. Input stops when the text is full or
// complete, when the line stays silent, or on a failure; what came before is kept unless a failed
// read meets lFailEmpty.
void VIR_asyncin(const PodSerialIn& c, char (&b)[SER_TEXT]) {
    const int h = wVirOpenAsync(static_cast<int16_t>(c.lPort));
    // b keeps the caller's content here, because it is cleared only when SerialInText is built.
    if (h == 0) return;
    SerialInText x(c, false, b);
    while (x.bRoom()) {
        const int r = iWaitByte(h, c.lTimeoutMs);
        if (r < 0) {
            saltrune::vDiagLogEachOf(static_cast<uint32_t>(c.lPort), uSer(DIAG_STATUS), "AsyncIn(%d) Error: %m ",
                                     c.lPort);
            break;
        }
        if (r == 0) break;
        uint8_t byte = 0;
        if (lVxRead(h, &byte, 1) < 0) {
            if (c.lFailEmpty) x.vEmpty();
            break;
        }
        if (!x.bTake(byte)) break;
    }
    const int32_t lCount = x.lEnd();
    if (lCount) vVxDiagLog(uSer(DIAG_DISPLAY), "AsyncIn(%d) Received %d, [%s]", c.lPort, lCount, b);
}

void VIR_ttysin(const PodSerialIn& c, char (&b)[SER_TEXT]) {
    const int16_t a = static_cast<int16_t>(c.lPort | SER_TERMINAL);
    const int h = wVirOpenAsync(a);
    if (h == 0) return;
    SerialInText x(c, true, b);
    // Closing the port also clears a handle of -1, so the next call opens it again.
    auto failedRead = [&] {
        saltrune::vDiagLogEachOf(static_cast<uint32_t>(c.lPort), uSer(DIAG_ERROR), "could not read /dev/ttyS%d",
                                 c.lPort);
        wVirCloseAsync(a);
    };
    while (x.bRoom()) {
        // Added in 64 bits, so the largest 32-bit time-out cannot overflow.
        const int r = iWaitByte(h, static_cast<int64_t>(c.lTimeoutMs) + 1);
        if (r < 0) {
            vVxDiagLog(uSer(DIAG_DISPLAY), "ERROR: select(ttyS%d) %m", a);
            // With a "~" terminator a failed wait leaves the port open; a failed read closes it in
            // either mode.
            if (!x.bPlain()) failedRead();
            break;
        }
        if (r == 0) break;
        uint8_t byte = 0;
        ssize_t k;
        do {
            k = ::read(h, &byte, 1);
        } while (k < 0 && errno == EINTR);
        // Zero bytes from a line that poll reported ready counts as a failed read too.
        if (k != 1) {
            failedRead();
            break;
        }
        if (!x.bTake(byte)) break;
    }
    x.lEnd();
}

}  // namespace saltrune::pod
