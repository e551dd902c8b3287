/*
 * Opens and configures the modem's serial line, moves octets over it without blocking, and runs AT
 * exchanges on top of that. wWriteRead drops stale input, writes the command and polls for a reply
 * into the shared _abPtBuff, which bReplyHolds then searches. Each exchange overwrites that
 * buffer, so its text must be examined before the next one. Descriptors of 0 or below count as no
 * line.
 */
#include "mux_line.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include "mux_state.hpp"
#include "saltrune/serial/start_comm.hpp"
#include "saltrune/serial/tty_lines.hpp"

namespace saltrune::mux {

termios old_io{};
termios new_io{};
uint8_t _abPtBuff[PT_BUFF_SIZE + 1] = {};

namespace {

speed_t uSpeed(int iRate) {
    // B1200 stays the result when the lookup leaves s unchanged.
    speed_t s = B1200;
    bModemLineSpeed(iRate, &s);
    return s;
}

// Where the last exchange's reply text ends.
size_t _uReplyLen = 0;

}  // namespace

int startcomm(const char* sDevice, int iRate) {
    // Bit 0 is a flag, not part of the speed: 115201 means 115200 with handshake. Nothing here
    // clears the setting, so later opens with even rates keep it.
    if (iRate & 1) _fUseRtsHandShaking = true;
    TtyLine line;
    line.speed = uSpeed(iRate & ~1);
    line.bLocal = !_fUseRtsHandShaking;
    line.bNonBlocking = true;
    const int fd = iTtyOpen(sDevice, line, &old_io);
    if (fd == TTY_NOT_OPENED) {
        std::perror(" MODBUS ");
        return -1;
    }
    if (fd < 0) return -1;
    // Reads return at once; the handshake line hangs up on close.
    tcgetattr(fd, &new_io);
    new_io.c_cc[VTIME] = 0;
    if (_fUseRtsHandShaking) new_io.c_cflag |= HUPCL;
    if (tcsetattr(fd, TCSANOW, &new_io) < 0) {
        ::close(fd);
        return -1;
    }
    // A line without modem-control lines (a pty) keeps them beside it.
    vTtyLinesAttach(fd, std::string(sDevice) + ".lines");
    return fd;
}

void vEndComm(int fd) {
    if (fd <= 0) return;
    // Detached while fd still names this line; once closed, the number can be given to another
    // open.
    vTtyLinesDetach(fd);
    ::close(fd);
}

int iTtysWrite(int iMask, int fd, int bSet) {
    if (fd <= 0) return -1;
    return wTtysWrite(iMask, fd, bSet);
}

int iTtysRead(int fd) {
    if (fd <= 0) return 0;
    const int v = wTtysRead(0x1FF, fd);
    std::printf("Current Modem Signals=0x%02x\n", v < 0 ? 0 : v);
    return v;
}

int iReadLine(int fd, uint8_t* p, size_t n) {
    if (fd <= 0 || n == 0) return 0;
    const ssize_t k = ::read(fd, p, n);
    // No data, hang-up and read errors all come back as 0, so callers cannot tell them apart.
    return k > 0 ? static_cast<int>(k) : 0;
}

int iDrainLine(int fd) {
    uint8_t junk[1024];
    int total = 0;
    // Ends at the first empty read, which relies on the line being non-blocking.
    for (int k; (k = iReadLine(fd, junk, sizeof junk)) > 0;) total += k;
    return total;
}

int iWriteAll(int fd, const uint8_t* p, size_t n) {
    if (fd <= 0) return -1;
    size_t done = 0;
    int stalls = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, p + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        // A full line is waited for at most 20 times per call, 100 ms each, so about 2 seconds in
        // total; progress does not reset the count.
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stalls++ < 20) {
            pollfd pf{fd, POLLOUT, 0};
            ::poll(&pf, 1, 100);
            continue;
        }
        break;
    }
    // A partial write returns its count, so callers must compare it with n; -1 means nothing was
    // written.
    return done ? static_cast<int>(done) : -1;
}

bool bWaitInput(int fd, int ms) {
    if (fd <= 0) return false;
    fd_set r, x;
    FD_ZERO(&r);
    FD_ZERO(&x);
    FD_SET(fd, &r);
    FD_SET(fd, &x);
    // 1500 ms becomes 1 s and 500050 us. An exceptional condition on the line also ends the wait
    // with true.
    timeval tv{ms / 1000, (ms % 1000) * 1000 + 50};
    return ::select(fd + 1, &r, nullptr, &x, &tv) > 0;
}

void vWaitSent(int fd) {
    if (fd > 0) tcdrain(fd);
}

void vClearReply(size_t n) {
    std::memset(_abPtBuff, 0, n < PT_BUFF_SIZE ? n : PT_BUFF_SIZE);
    if (n >= _uReplyLen) _uReplyLen = 0;
}

bool bReplyHolds(const char* sText) {
    // Ends the text even after a read that filled the whole buffer, so strstr stays inside it.
    _abPtBuff[PT_BUFF_SIZE] = 0;
    return std::strstr(reinterpret_cast<const char*>(_abPtBuff), sText) != nullptr;
}

int wWriteRead(const char* sCommand, long lBudgetUs, FILE* pFile) {
    const int fd = _alHandles[SLOT_MODEM];
    const size_t len = std::strlen(sCommand);
    if (pFile) {
        std::string shown(sCommand);
        if (!shown.empty()) shown.back() = ' ';
        std::fprintf(pFile, "TX[%zu]=<%s>\n", len, shown.c_str());
    }
    // Late output of an earlier exchange gets time to arrive and be drained, so it is not taken
    // for this reply.
    vSleepMs(350);
    iDrainLine(fd);
    iWriteAll(fd, reinterpret_cast<const uint8_t*>(sCommand), len);
    vClearReply(2000);
    const bool bPowerOff = std::strstr(sCommand, "+PWROFF") != nullptr;
    const bool bQpowd = std::strstr(sCommand, "+QPOWD") != nullptr;
    int k = 0;
    while (lBudgetUs > 0) {
        // Sleeps in slices of at most half a second: a budget of 1200000 gives 0.5, 0.5 and 0.2 s
        // with a read after each. A budget of 0 reads nothing.
        vSleepUs(lBudgetUs < 500000 ? lBudgetUs : 500000);
        lBudgetUs -= 500000;
        k = iReadLine(fd, _abPtBuff, PT_BUFF_SIZE);
        if (k <= 0) continue;
        _abPtBuff[k] = 0;
        _uReplyLen = static_cast<size_t>(k);
        if (bReplyHolds("POWERED DOWN")) break;
        if (bPowerOff && bReplyHolds("OK")) break;
        if (bQpowd && bReplyHolds("DOWN")) break;
        // An ordinary command is done at its first data; the power-down commands read on until
        // their closing text or the end of the budget.
        if (!bPowerOff && !bQpowd) break;
    }
    if (pFile) {
        if (k > 0) {
            const int n = k > 15999 ? 15999 : k;
            std::fprintf(pFile, "Got %d bytes\n", n);
            std::string text(reinterpret_cast<const char*>(_abPtBuff), static_cast<size_t>(n));
            for (char& c : text)
                if (c == '\r' || c == '\n') c = ' ';
            if (!text.empty()) text.back() = ' ';
            std::fprintf(pFile, "RX[%d]=<%s>\n", n, text.c_str());
        } else {
            std::fprintf(pFile, "No-Reply\n\r");
        }
    }
    return k;
}

void vPowerWrite(const char* sFile, const char* sValue) {
    // Without O_CREAT the file must already exist. Failures are printed and not reported to the
    // caller.
    const int fd = ::open(sFile, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        std::printf("ERROR: could not write %s to %s: %s\n", sValue, sFile, std::strerror(errno));
        return;
    }
    if (::write(fd, sValue, std::strlen(sValue)) < 0)
        std::printf("ERROR: could not write %s to %s: %s\n", sValue, sFile, std::strerror(errno));
    ::close(fd);
}

}  // namespace saltrune::mux
