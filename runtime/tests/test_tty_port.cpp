// The modules' one tty open (iOpenTtyPort) on a pty under a scratch root:
// what reaches the line, how reads wait, and what a refused open leaves.
// A pty slave keeps the parity sense (PARODD) but not PARENB or CS7, so
// those are checked on the settings the open asks for.
#include "saltrune/serial/serial.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "diag_capture.hpp"
#include "pty_root.hpp"

namespace {

constexpr int kTty = 3;

size_t uOpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Two stop bits asked are never applied: tty ports run one.
SerialSettings xSettings(uint32_t uBaud, int32_t word, int32_t parenb, int32_t pareven) {
    return SerialSettings{.baud = uBaud, .stop = 2, .word = word, .parenb = parenb, .pareven = pareven};
}

// Lines at every level, written to standard error for captureDiag.
void vDiagAll() {
    vOpenCapturedDiag("TTYPORT");
    vVxDiagSet(6);
    _lDiagLevel = 6;
}

}  // namespace

TEST(TtyPort, RecordAndOptionsReachTheLine) {
    const struct Case {
        uint32_t uBaud;
        int32_t word, parenb, pareven;
        bool bLocal, bNonBlocking;
        speed_t speed;
        bool bOdd;
    } cases[] = {
        {9600, 8, 0, 0, true, false, B9600, false},     {19200, 8, 1, 1, true, false, B19200, false},
        {115200, 8, 1, 0, false, true, B115200, true},  {600, 7, 1, 0, true, true, B600, true},
        {230400, 7, 2, 0, false, false, B230400, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uBaud);
        PtyRoot pty(kTty);
        ASSERT_TRUE(pty.bOk());
        termios before{};
        ASSERT_EQ(tcgetattr(pty.iSlave, &before), 0);
        before.c_lflag |= ECHO | ICANON;
        before.c_cc[VMIN] = 5;  // left by an earlier user: must not hold the module's reads
        ASSERT_EQ(tcsetattr(pty.iSlave, TCSANOW, &before), 0);

        saltrune::TtyOptions o;
        o.bLocal = c.bLocal;
        o.bNonBlocking = c.bNonBlocking;
        termios old{};
        const int fd = saltrune::iOpenTtyPort(saltrune::sTtyPath(kTty), xSettings(c.uBaud, c.word, c.parenb, c.pareven),
                                              o, &old);
        ASSERT_GE(fd, 0);
        EXPECT_NE(old.c_lflag & ECHO, 0u) << "the settings before the open are handed back";

        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK | IGNPAR));
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u) << "raw: no echo, no line editing";
        EXPECT_EQ((t.c_cflag & CLOCAL) != 0, c.bLocal);
        EXPECT_NE(t.c_cflag & CREAD, 0u);
        EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.bOdd);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 1);
        EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, c.bNonBlocking);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "commands the module runs must not hold the port";

        // An idle line: a non-blocking read returns at once, a blocking one after VTIME.
        uint8_t b = 0;
        errno = 0;
        const ssize_t idle = ::read(fd, &b, 1);
        if (c.bNonBlocking) {
            EXPECT_EQ(idle, -1);
            EXPECT_EQ(errno, EAGAIN);
        } else {
            EXPECT_EQ(idle, 0);
        }
        // One byte is readable as soon as it arrives, whatever VMIN the port had.
        ASSERT_EQ(::write(pty.iMaster, "\x7e", 1), 1);
        pollfd pf{fd, POLLIN, 0};
        ASSERT_EQ(poll(&pf, 1, 5000), 1);
        ASSERT_EQ(::read(fd, &b, 1), 1);
        EXPECT_EQ(b, 0x7e);
        saltrune::endcomm(fd, old);
    }
}

// What the open asks of the line for a record, including what a pty drops.
TEST(TtyPort, LineOfARecord) {
    const struct Case {
        int32_t word, parenb, pareven;
        bool bLocal;
        tcflag_t cflag;
    } cases[] = {
        {8, 0, 0, true, CS8 | CLOCAL},
        {8, 1, 1, true, CS8 | PARENB | CLOCAL},
        {8, 1, 0, false, CS8 | PARENB | PARODD},
        {7, 1, 1, true, CS7 | PARENB | CLOCAL},
        {7, 2, 0, true, CS7 | CLOCAL},  // only 1 turns parity on
        {5, 0, 0, false, CS8},          // any size but 7 is 8
    };
    for (const Case& c : cases) {
        saltrune::TtyOptions o;
        o.bLocal = c.bLocal;
        const saltrune::TtyLine line = saltrune::xTtyLine(xSettings(9600, c.word, c.parenb, c.pareven), B4800, o);
        const termios t = saltrune::startcomm_termios_at(termios{}, line);
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CLOCAL | CSTOPB), c.cflag)
            << c.word << " " << c.parenb << "/" << c.pareven;
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B4800));
    }
}

// A refused open says why in one line, keeps errno for the caller's line,
// leaves no descriptor behind and does not touch a line it did not set up.
TEST(TtyPort, RefusedOpenSaysWhyAndLeavesNothingOpen) {
    PtyRoot pty(kTty);
    ASSERT_TRUE(pty.bOk());
    vDiagAll();
    termios before{};
    ASSERT_EQ(tcgetattr(pty.iSlave, &before), 0);
    const size_t uFds = uOpenDescriptors();
    const struct Case {
        std::string sDevice;
        uint32_t uBaud;
        int iErrno;
        std::string sLine;
    } cases[] = {
        {pty.sRoot + "/dev/ttyS9", 9600, ENOENT, "ERROR: could not open " + pty.sRoot + "/dev/ttyS9 No such file"},
        {"/dev/null", 9600, ENOTTY, "Could not alter /dev/null paramters"},
        {saltrune::sTtyPath(kTty), 14400, EINVAL, "Baud rate 14400 of " + saltrune::sTtyPath(kTty) + " has no tty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sDevice);
        int fd = 0;
        int e = 0;
        const auto lines = captureDiag("TTYPORT", [&] {
            fd = saltrune::iOpenTtyPort(c.sDevice, xSettings(c.uBaud, 8, 0, 0));
            e = errno;
        });
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(e, c.iErrno);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(c.sLine), std::string::npos) << lines.back();
        EXPECT_EQ(uOpenDescriptors(), uFds);
    }
    termios after{};
    ASSERT_EQ(tcgetattr(pty.iSlave, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before)) << "a refused rate leaves the line alone";
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// The modem lines' rates: startcomm's, the three fast ones, nothing else.
TEST(TtyPort, ModemLineSpeeds) {
    const struct {
        int rate;
        bool known;
        speed_t speed;
    } cases[] = {{1200, true, B1200},      {9600, true, B9600},      {115200, true, B115200},
                 {230400, true, B230400},  {460800, true, B460800},  {921600, true, B921600},
                 {115201, false, B1200},   {14400, false, B1200},    {0, false, B1200}};
    for (const auto& c : cases) {
        speed_t s = B0;
        EXPECT_EQ(saltrune::bModemLineSpeed(c.rate, &s), c.known) << c.rate;
        EXPECT_EQ(s, c.speed) << c.rate;
    }
}
