// The kernel's link layers on the mail link: whole frames off the board
// port as the mail link's check delivers them, with the newer driver's
// receive figure (bytes waiting) and the older one's (free space).
#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "fake_link.hpp"
#include "link.hpp"
#include "mail_link_port.hpp"
#include "os_layer.hpp"
#include "pty_root.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune_test/hex.hpp"

namespace plc = saltrune::plc;
using saltrune_test::Bytes;
using saltrune_test::hex;
using saltrune_test::spacedHex;
using saltrune_test::withCrc;
using namespace std::chrono_literals;

namespace {

struct Driver {
    const char* sName;
    bool bLinux3_12;
    ObnRxFigure eFigure;
};

void PrintTo(const Driver& d, std::ostream* o) { *o << d.sName; }

Bytes frame(uint8_t slave, char type, uint8_t seq, const Bytes& data) {
    Bytes b{slave, static_cast<uint8_t>(type), seq, 0, static_cast<uint8_t>(data.size())};
    b.insert(b.end(), data.begin(), data.end());
    return withCrc(b);
}

class MailLinkPortOnPty : public ::testing::TestWithParam<Driver> {
protected:
    static constexpr int kPort = 78;
    void SetUp() override {
        ASSERT_TRUE(pty_.bOk());
        vRaw(pty_.iMaster);
        fd_ = iVxOpenCom(kPort);
        ASSERT_GE(fd_, 0);
        vRaw(fd_);
        plc::xOsHooks() = {};
        plc::xMailLink() = plc::MailLink{};
        plc::xMailLink().iFd = fd_;
        plc::xMailLink().uPort = kPort;
        plc::xMailLink().uRtuAddr = 1;
        plc::xOsSettings().bLinux3_12 = GetParam().bLinux3_12;
        vObnSetRxFigure(GetParam().eFigure);
    }
    void TearDown() override {
        vObnSetRxFigure(ObnRxFigure::Waiting);
        plc::xOsSettings() = {};
        plc::xMailLink() = plc::MailLink{};
        if (fd_ >= 0) iVxCloseCom(fd_);
    }
    static void vRaw(int fd) {
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    }
    // Written and on the line before the next poll.
    void vPeerWrite(const Bytes& b) { ASSERT_TRUE(pty_.bPeerWrite(b, fd_)); }
    Bytes xPeerRead(size_t n, std::chrono::milliseconds wait = 2000ms) { return pty_.xPeerRead(n, wait); }

    PtyRoot pty_{kPort, "obncomm"};
    int fd_ = -1;
    plc::MailLinkPort port_;
};

}  // namespace

TEST_P(MailLinkPortOnPty, WholeFramesOnTheSecondQuietPoll) {
    const Bytes f = frame(1, 'A', 1, hex("0A 00 00"));
    vPeerWrite(f);
    EXPECT_EQ(port_.iWaiting(), 0) << "the poll that read the bytes";
    EXPECT_EQ(port_.iWaiting(), static_cast<int>(f.size()));
    uint8_t buf[300] = {};
    ASSERT_EQ(port_.iReceive(buf), static_cast<int>(f.size()));
    EXPECT_EQ(spacedHex(Bytes(buf, buf + f.size())), spacedHex(f));
    EXPECT_EQ(port_.iWaiting(), 0);
    EXPECT_EQ(port_.iReceive(buf), -1);

    // A frame for another address never comes up; the next one does.
    vPeerWrite(frame(2, 'A', 2, hex("0A 00 00")));
    EXPECT_EQ(port_.iWaiting(), 0);
    EXPECT_EQ(port_.iWaiting(), 0);
    const Bytes m = withCrc(hex("01 03 00 00 00 01"));
    vPeerWrite(m);
    EXPECT_EQ(port_.iWaiting(), 0);
    EXPECT_EQ(port_.iWaiting(), 8);
    ASSERT_EQ(port_.iReceive(buf), 8);

    const Bytes out = hex("01 41 01 00 00 AA BB");
    EXPECT_EQ(port_.iSend(out), 0);
    EXPECT_EQ(spacedHex(xPeerRead(out.size())), spacedHex(out));
}

TEST_P(MailLinkPortOnPty, TheLinkLayersAnswerThroughIt) {
    plc_test::FakeSession session;
    session.uKernelState = 1;
    session.sName = "PUMP";
    plc::WorkbenchLink link{session};
    ASSERT_EQ(link.com_init(&port_, "ITSK%x", 1), 0);
    auto poll = [&](int n) {
        uint8_t* pReq = nullptr;
        uint8_t* pAns = nullptr;
        for (int k = 0; k < n; ++k) link.com_read(&pReq, &pAns);
    };
    vPeerWrite(frame(1, 'A', 1, hex("0A 00 00")));
    poll(3);
    const Bytes want = frame(1, 'A', 1, hex("0A 00 00 00 00 2E 58 38 4D 04 50 55 4D 50 00"));
    EXPECT_EQ(spacedHex(xPeerRead(want.size())), spacedHex(want));
    // Modbus on the same port, answered by the session.
    vPeerWrite(withCrc(hex("01 03 00 00 00 01")));
    poll(3);
    const Bytes mb = withCrc(hex("01 03 02 12 34"));
    EXPECT_EQ(spacedHex(xPeerRead(mb.size())), spacedHex(mb));
    EXPECT_EQ(session.iModbusCalls, 1);
}

INSTANTIATE_TEST_SUITE_P(Drivers, MailLinkPortOnPty,
                         ::testing::Values(Driver{"newer_bytes_waiting", true, ObnRxFigure::Waiting},
                                           Driver{"older_free_space", false, ObnRxFigure::FreeSpace}),
                         [](const auto& i) { return std::string(i.param.sName); });

TEST(MailLinkPort, NoLinkSendsNothing) {
    plc::xMailLink() = plc::MailLink{};
    plc::MailLinkPort port;
    const Bytes out = hex("01 41 01 00 00");
    EXPECT_EQ(port.iSend(out), -1);
    EXPECT_EQ(port.iWaiting(), 0);
    uint8_t buf[16];
    EXPECT_EQ(port.iReceive(buf), -1);
}
