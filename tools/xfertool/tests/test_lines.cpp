// The lines: startcomm and the Obn configuration on a pty, the character
// layer on a live descriptor, stty run without a shell.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "char_layer.hpp"
#include "line_modes.hpp"
#include "saltrune/serial/start_comm.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace xfer_test;

// A pty whose slave end stands for the board's port.
struct Pty {
    // -1 marks an end that is not open and the destructor skips it. A test that closes an end
    // itself must set it back to -1, or the destructor could close a number reused by another
    // descriptor.
    int iMaster = -1;
    int iSlave = -1;
    std::string sSlave;
    Pty() {
        char name[128] = "";
        if (openpty(&iMaster, &iSlave, name, nullptr, nullptr) == 0) sSlave = name;
    }
    ~Pty() {
        if (iSlave >= 0) ::close(iSlave);
        if (iMaster >= 0) ::close(iMaster);
    }
    // Terminal settings belong to the device, not to a descriptor, so this also shows what code
    // changed after opening sSlave by its path.
    termios attrs() const {
        termios t{};
        tcgetattr(iSlave, &t);
        return t;
    }
};

TEST(XferStartComm, SetsTheRateRawModeAndShortReads) {
    struct Case {
        int iBaud, iParity, iBits;
        speed_t speed;
    };
    // A rate without an entry of its own falls back to 1200: 300, 0 and 230400 all expect B1200.
    const Case cases[] = {
        {2400, 0, 8, B2400},   {4800, 1, 8, B4800},     {9600, 2, 7, B9600}, {19200, 0, 8, B19200},
        {38400, 0, 8, B38400}, {57600, 0, 8, B57600},   {115200, 0, 8, B115200},
        {1200, 0, 8, B1200},   {300, 0, 8, B1200},      {0, 0, 8, B1200},    {230400, 0, 8, B1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iBaud);
        Pty pty;
        ASSERT_FALSE(pty.sSlave.empty());
        termios before = pty.attrs();
        // Both flags go on first, so that the zero c_lflag expected later proves a change and
        // old_io has something to keep.
        before.c_lflag |= ECHO | ICANON;
        ASSERT_EQ(tcsetattr(pty.iSlave, TCSANOW, &before), 0);

        termios old_io{};
        const int fd = saltrune::startcomm(pty.sSlave.c_str(), c.iBaud, c.iParity, c.iBits, old_io);
        ASSERT_GE(fd, 0);
        EXPECT_NE(old_io.c_lflag & ECHO, 0u) << "the settings before the call are kept";
        const termios t = pty.attrs();
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK | IGNPAR));
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u);
        EXPECT_NE(t.c_cflag & CLOCAL, 0u);
        EXPECT_NE(t.c_cflag & CREAD, 0u);
        EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.iParity == 2);  // a pty keeps the sense, not PARENB
        // VMIN 0 with VTIME 1 ends a read after about 0.1 s without data, but only on a blocking
        // descriptor, hence the O_NONBLOCK check.
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 1);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads wait for VTIME";

        saltrune::endcomm(fd, old_io);
        EXPECT_NE(pty.attrs().c_lflag & ECHO, 0u) << "endcomm gives the port its settings back";
    }
    // The framing bits a pty drops, from the settings startcomm asks for.
    const termios base{};
    EXPECT_EQ(saltrune::startcomm_termios(base, 9600, 1, 8).c_cflag & (CSIZE | PARENB | PARODD),
              static_cast<tcflag_t>(CS8 | PARENB));
    EXPECT_EQ(saltrune::startcomm_termios(base, 9600, 2, 7).c_cflag & (CSIZE | PARENB | PARODD),
              static_cast<tcflag_t>(CS7 | PARENB | PARODD));
}

TEST(XferStartComm, MissingDeviceFailsWithItsReason) {
    termios old_io{};
    testing::internal::CaptureStdout();
    // The last argument turns the message on; the second call leaves it out and must print
    // nothing.
    EXPECT_EQ(saltrune::startcomm("/nonexistent/ttyS9", 9600, 0, 8, old_io, true), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\nERROR: " + std::to_string(ENOENT) + " could not open /nonexistent/ttyS9 ");
    testing::internal::CaptureStdout();
    EXPECT_EQ(saltrune::startcomm("/nonexistent/ttyS9", 9600, 0, 8, old_io), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "quiet without debugging";
}

TEST(XferObnLine, SettingsRecordOfEachParity) {
    struct Case {
        int iParity;
        int32_t parenb, pareven;
    };
    // Parity 0, 1 and 2 mean none, even and odd. Odd is parity enabled without the even flag:
    // parenb 1, pareven 0.
    for (const Case& c : {Case{0, 0, 0}, Case{1, 1, 1}, Case{2, 1, 0}}) {
        SCOPED_TRACE(c.iParity);
        const SerialSettings s = xfer::tObnSettings(38400, c.iParity, 7);
        EXPECT_EQ(s.baud, 38400u);
        EXPECT_EQ(s.stop, 1);
        EXPECT_EQ(s.word, 7);
        EXPECT_EQ(s.parenb, c.parenb);
        EXPECT_EQ(s.pareven, c.pareven);
        EXPECT_EQ(s.parstick, 0) << "stick parity would send mark or space";
        EXPECT_EQ(s.mode, 2);
        EXPECT_EQ(s.w_up, 100);
        EXPECT_EQ(s.w_down, 100);
    }
}

TEST(XferObnLine, DeviceIsConfiguredLikeTheSerialLayerDoes) {
    Pty pty;
    ASSERT_FALSE(pty.sSlave.empty());
    const int fd = xfer::StartObnComm(pty.sSlave.c_str(), 57600, 2, 8, false);
    ASSERT_GE(fd, 0);
    const termios t = pty.attrs();
    EXPECT_EQ(cfgetospeed(&t), B57600);
    EXPECT_NE(t.c_cflag & PARODD, 0u);
    // With CMSPAR set, PARODD would select mark parity instead of odd.
    EXPECT_EQ(t.c_cflag & CMSPAR, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ::close(fd);

    testing::internal::CaptureStdout();
    // termios has no constant for 12345, so the call fails; the message is compared whole, wording
    // and spaces included.
    EXPECT_EQ(xfer::StartObnComm(pty.sSlave.c_str(), 12345, 0, 8, true), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nCould not alter " + pty.sSlave + " paramters ");
}

TEST(XferObnLine, DevicePathGoesThroughTheUnitsRoot) {
    ScratchDir dir;
    Pty pty;
    std::filesystem::create_directories(dir.path() / "dev");
    // ScratchDir has set SALTRUNE_ROOT to its folder, so /dev/obncomm85 must resolve to this link
    // and through it to the pty, not to the real /dev.
    std::filesystem::create_symlink(pty.sSlave, dir.path() / "dev/obncomm85");
    xfer::Tca tca;
    tca.bObn = true;
    tca.sDevice = "/dev/obncomm85";
    xfer::LineSetup line;
    ASSERT_EQ(xfer::iOpenLine(tca, line), 0);
    {
        xfer::FdLine fdLine(line.iIn, line.iOut);
        xfer::vStarting(tca, fdLine);
        char got[16] = "";
        // What is written to the slave arrives at the master. Taking the eight bytes off here
        // leaves the poll below only what comes after them.
        ASSERT_EQ(::read(pty.iMaster, got, 8), 8);
        EXPECT_EQ(std::string(got, 8), "STARTING");

        // No banner before a reception: its 'G' would ask the sender for YMODEM-g.
        tca.bGet = true;
        xfer::vStarting(tca, fdLine);
        pollfd p{pty.iMaster, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 100), 0);
    }
    xfer::vCloseLine(line);

    tca.sDevice = "/dev/obncomm86";
    EXPECT_EQ(xfer::iOpenLine(tca, line), -1);
}

TEST(XferFdLine, ReadsWaitBoundedAndDiscardsKeepACancel) {
    Pty pty;
    ASSERT_FALSE(pty.sSlave.empty());
    termios raw = pty.attrs();
    // Raw mode keeps the terminal from echoing, holding input until a newline or turning a newline
    // into two bytes on output, which would upset the bytes compared below.
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(pty.iSlave, TCSANOW, &raw), 0);
    xfer::FdLine line(pty.iSlave, pty.iSlave);

    EXPECT_EQ(line.wVxGetc(), -1);
    EXPECT_EQ(line.wVxGetcTimed(10), -1);  // one attempt of 0.1 s
    ASSERT_EQ(::write(pty.iMaster, "AB", 2), 2);
    EXPECT_EQ(line.wVxGetcTimed(xfer::kTimedTicks), 'A');
    EXPECT_EQ(line.wVxGetc(), 'B');

    // One CAN alone is no cancel, so the flush returns false; the next round has two in a row and
    // the purge returns true. The sleeps give the bytes time to arrive before they are discarded.
    const uint8_t noise[] = {'x', xfer::CAN, 'y'};
    ASSERT_EQ(::write(pty.iMaster, noise, sizeof noise), 3);
    usleep(50000);
    EXPECT_FALSE(line.wVxRxFlush());
    const uint8_t cancel[] = {'x', xfer::CAN, xfer::CAN, 'y'};
    ASSERT_EQ(::write(pty.iMaster, cancel, sizeof cancel), 4);
    usleep(50000);
    EXPECT_TRUE(line.bRxPurge());
    EXPECT_EQ(line.wVxGetc(), -1);

    const Bytes block = content(1029);
    // Nothing reads the master until this call returns, so all 1029 bytes (3 + 1024 + 2, a framed
    // 1K block) must fit in the pty's buffer.
    ASSERT_EQ(line.wVxBlkTx(block.data(), block.size()), 1029);
    Bytes got(1029);
    size_t n = 0;
    // One read may return only part of the block; the assertion ends the test on an error or end
    // of file instead of looping on.
    while (n < got.size()) {
        const ssize_t r = ::read(pty.iMaster, got.data() + n, got.size() - n);
        ASSERT_GT(r, 0);
        n += static_cast<size_t>(r);
    }
    EXPECT_EQ(got, block);

    // The peer's end closes: the line is gone, and no wait goes on.
    EXPECT_FALSE(line.bLineGone());
    ::close(pty.iMaster);
    pty.iMaster = -1;
    EXPECT_EQ(line.wVxGetcTimed(xfer::kTimedTicks), -1);
    // A timed read also gives -1 on mere silence, so bLineGone is what tells a closed line from a
    // quiet one.
    EXPECT_TRUE(line.bLineGone());
}

TEST(XferStty, ArgumentsReachSttyAsTheyAreWithoutAShell) {
    ScratchDir dir;
    // In a shell the semicolon would end the stty command and touch would create pwned in the
    // working folder, which is the scratch folder here. Passed as one argument it is just an
    // option stty rejects.
    EXPECT_NE(xfer::iRunStty({"--no-such-option; touch pwned"}), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

}  // namespace
