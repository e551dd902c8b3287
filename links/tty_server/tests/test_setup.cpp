// The configuration as the compiler's record writes it and a connection
// reads it behind the TCP port; the limits and the tty port settings.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <termios.h>

#include "password.hpp"
#include "pty_root.hpp"
#include "ports.hpp"
#include "server.hpp"

using namespace tserv;

namespace {

// Cuts the 8 bytes up to and including the port, since iReadSetup starts behind it.
std::vector<uint8_t> vAfterPort(const saltrune::TtyServerFile& f) {
    std::vector<uint8_t> v = f.vFile();
    return {v.begin() + 8, v.end()};
}

// The values sit on or beyond the limits on purpose: a demark of 5 is below the minimum of 20,
// 1500 is the largest buffer size kept as it is, time-out 2112 selects DF1 mode 112, and the
// password fills 16 characters.
saltrune::TtyServerFile xFile(int ports, uint32_t flags = 0) {
    saltrune::TtyServerFile f;
    f.uPort = 4001;
    f.uTtlSeconds = 10;
    f.uBufferSize = 1500;
    f.uFlags = flags;
    f.uTcpDemark = 5;
    std::memcpy(f.acPassword, "0123456789abcdef", 16);
    f.uDemark = 20;
    f.uTimeout = 2112;
    // Keys and port numbers count from 1, so ports[1] carries key 2.
    for (int k = 0; k < ports; ++k) {
        saltrune::SerialPortClaim c;
        c.lResourceKey = k + 1;
        c.lPort = k + 1;
        c.settings.baud = 19200;
        f.ports.push_back(c);
    }
    f.modem[2] = 1200;
    return f;
}

}  // namespace

TEST(SetupFile, ReadsWhatTheWriterWrote) {
    ServerSetup s;
    const auto raw = vAfterPort(xFile(2, TTYSRV_OPEN_MODBUS | TTYSRV_PIC_MODEM | TTYSRV_MBAP_RTU));
    ASSERT_EQ(iReadSetup(raw.data(), raw.size(), s, nullptr), 0);
    EXPECT_EQ(s.iPorts, 2);
    EXPECT_EQ(s.file.ports[1].lResourceKey, 2);
    EXPECT_EQ(s.file.ports[1].settings.baud, 19200u);
    EXPECT_EQ(s.uTcpDemark, 20u) << "raised to 20";
    EXPECT_EQ(s.uDf1, 112);
    EXPECT_EQ(s.eConv, Conv::Rtu);
    EXPECT_EQ(s.file.modem[2], 1200);
    // Built with a length of 16, so the comparison does not depend on a NUL behind the password.
    EXPECT_EQ(std::string(s.file.acPassword, 16), "0123456789abcdef");
}

TEST(SetupFile, PortCountAndBufferLimits) {
    // The record still holds one port; just its count is overwritten. That does no harm, because
    // the count is refused before the port records are read. 9 is the first value above the limit
    // of 8.
    for (int n : {0, 9, 17}) {
        saltrune::TtyServerFile f = xFile(1);
        auto raw = vAfterPort(f);
        const uint32_t v = static_cast<uint32_t>(n);
        std::memcpy(raw.data() + 36, &v, 4);  // the count behind TTL..time-out
        ServerSetup s;
        int count = -1;
        EXPECT_EQ(iReadSetup(raw.data(), raw.size(), s, &count), 2) << n;
        EXPECT_EQ(count, n);
    }
    ServerSetup s;
    const auto raw = vAfterPort(xFile(1));
    EXPECT_EQ(iReadSetup(raw.data(), raw.size() - 1, s, nullptr), 1) << "short file";
    // The limit is no plain clamp: 1500 stays, but 1501 falls to 1460.
    EXPECT_EQ(uBufferLimit(0), 100u);
    EXPECT_EQ(uBufferLimit(1500), 1500u);
    EXPECT_EQ(uBufferLimit(1501), 1460u);
}

TEST(TtyPorts, EverySpeedMapsAndAnUnknownOneIsRefused) {
    struct Case {
        uint32_t baud;
        speed_t speed;
    } cases[] = {{600, B600},     {1200, B1200},   {2400, B2400},   {4800, B4800},  {9600, B9600},
                 {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};
    for (auto c : cases) {
        speed_t got{};
        ASSERT_TRUE(bTtySpeed(c.baud, got)) << c.baud;
        EXPECT_EQ(got, c.speed) << c.baud;
    }
    speed_t got{};
    // A speed outside the table is refused, not rounded to a neighbour.
    EXPECT_FALSE(bTtySpeed(1234, got));
    EXPECT_FALSE(bTtySpeed(0, got));
}

TEST(TtyPorts, SettingsFromTheRecord) {
    termios old{};
    // Echo and line mode are set beforehand to show that the new settings do not inherit them.
    old.c_lflag = ECHO | ICANON;
    SerialSettings s;
    s.word = 8;
    s.parenb = 1;
    s.pareven = 0;
    s.w_up = -1;
    termios t = xTtyTermios(old, s, B57600);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK | IGNPAR));
    // The mask leaves out the speed bits, which Linux also keeps in c_cflag. Parity on with
    // pareven 0 means odd parity, and the negative line word sets CLOCAL, so the modem lines are
    // ignored.
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CLOCAL | CREAD),
              static_cast<tcflag_t>(CS8 | PARENB | PARODD | CLOCAL | CREAD));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600));
    // With VMIN 0 and VTIME 1 a read waits at most a tenth of a second and then returns 0 when
    // nothing came.
    EXPECT_EQ(t.c_cc[VTIME], 1);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    s.word = 7;
    s.w_up = 0;
    t = xTtyTermios(old, s, B600);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CLOCAL), static_cast<tcflag_t>(CS7));
}

// The open itself, on a pty as /dev/ttyS9 (COM 5: above 3 the device is 4 on):
// the line word decides the modem lines, and the port's own settings are
// kept for the restore at the end.
TEST(TtyPorts, OpenKeepsThePortsSettingsForTheRestore) {
    for (int32_t lWord : {-1, 0}) {
        SCOPED_TRACE(lWord);
        PtyRoot pty(9);
        ASSERT_TRUE(pty.bOk());
        termios before{};
        ASSERT_EQ(tcgetattr(pty.iSlave, &before), 0);
        // Raw mode clears both flags, so finding ECHO set again at the end proves the restore.
        before.c_lflag |= ECHO | ICANON;
        ASSERT_EQ(tcsetattr(pty.iSlave, TCSANOW, &before), 0);
        Port p;
        p.claim.lPort = 5;
        p.claim.settings.baud = 19200;
        p.claim.settings.w_up = lWord;
        ASSERT_GE(lStartComm(p, false), 0);
        termios t{};
        ASSERT_EQ(tcgetattr(p.iFd, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
        EXPECT_EQ(t.c_lflag, 0u);
        EXPECT_EQ((t.c_cflag & CLOCAL) != 0, lWord < 0);
        // On a non-blocking descriptor a read returns at once and VTIME has no effect.
        EXPECT_EQ(fcntl(p.iFd, F_GETFL) & O_NONBLOCK, 0) << "reads wait for VTIME";
        ASSERT_TRUE(p.bHaveOld);
        EXPECT_NE(p.oldIo.c_lflag & ECHO, 0u);
        vEndComm(p);
        EXPECT_EQ(p.iFd, -1);
        // Read through the pty's own descriptor, as vEndComm has given up the port's.
        termios after{};
        ASSERT_EQ(tcgetattr(pty.iSlave, &after), 0);
        EXPECT_NE(after.c_lflag & ECHO, 0u) << "the port has its own settings back";
    }
}

TEST(Password, AnswerEndsAtAControlByteAndMustMatchWhole) {
    const uint8_t typed[] = {'s', 'e', 'c', 'r', 'e', 't', '\r', '\n'};
    // The result is the index of the first control byte, here the '\r' at 6, which is also the
    // length of the answer; -1 means that none has come yet.
    EXPECT_EQ(lAnswerEnd(typed, sizeof typed), 6);
    EXPECT_EQ(lAnswerEnd(typed, 6), -1);
    char pw[16] = {'s', 'e', 'c', 'r', 'e', 't'};
    EXPECT_TRUE(bPasswordMatches(pw, typed, 6));
    EXPECT_FALSE(bPasswordMatches(pw, typed, 5)) << "a prefix is not the password";
    const uint8_t longer[] = {'s', 'e', 'c', 'r', 'e', 't', 's'};
    EXPECT_FALSE(bPasswordMatches(pw, longer, 7));
    char full[16];
    std::memcpy(full, "0123456789abcdef", 16);  // 16 characters, no NUL
    EXPECT_TRUE(bPasswordMatches(full, reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16));
    // This answer differs from the password only behind the 16th character, so the lengths must be
    // compared as well as the bytes.
    EXPECT_FALSE(bPasswordMatches(full, reinterpret_cast<const uint8_t*>("0123456789abcdefg"), 17));
}

TEST(Password, WrongAnswersInARowCostMoreEachTime) {
    struct Case {
        // The pause doubles from 2000 ms and stops at 32000, reached at the fifth wrong answer:
        // 2000 * 16. A run of 1000 shows that the doubling is bounded and does not overflow.
        unsigned run;
        long ms;
    } cases[] = {{1, 2000}, {2, 4000}, {3, 8000}, {5, 32000}, {6, 32000}, {1000, 32000}};
    for (auto c : cases) EXPECT_EQ(lWrongPasswordPause(c.run), c.ms) << c.run;
}
