// The mail link: the frame check over every function code the link port
// carries, the quiet-poll rule on a pty, and both drivers' receive figure.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "diag_capture.hpp"
#include "os_layer.hpp"
#include "pty_root.hpp"
#include "saltrune/module.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune_test/hex.hpp"

namespace plc = saltrune::plc;
using saltrune_test::Bytes;
using saltrune_test::hexTokens;
using namespace std::chrono_literals;

namespace {

void vResetOs() {
    plc::xOsHooks() = {};
    plc::xOsSettings() = {};
    plc::xMailLink() = plc::MailLink{};
    plc::vOsTimeReset();
}

void vHold(const Bytes& b) {
    plc::MailLink& l = plc::xMailLink();
    ASSERT_LE(b.size(), plc::MAIL_BUFFER);
    std::memcpy(l.abBuf, b.data(), b.size());
    l.wCount = static_cast<int16_t>(b.size());
}

// A workbench frame of n bytes in all whose length byte says uLen.
Bytes xWorkbench(uint8_t uAddr, uint8_t uType, uint8_t uLen, size_t n) {
    Bytes b(n, 0x55);
    b[0] = uAddr;
    if (n > 1) b[1] = uType;
    if (n > 4) b[4] = uLen;
    return b;
}

struct CheckCase {
    std::string sName;
    uint32_t uRtu;
    Bytes frame;
    uint8_t uAllowanceBefore;
    int16_t wCountAfter;  // 0: emptied
    uint8_t uAllowanceAfter;
};

void PrintTo(const CheckCase& c, std::ostream* o) { *o << c.sName; }

class MailCheck : public ::testing::TestWithParam<CheckCase> {
protected:
    void SetUp() override { vResetOs(); }
};

TEST_P(MailCheck, KeepsCutsOrEmptiesTheBuffer) {
    const CheckCase& c = GetParam();
    plc::xMailLink().uRtuAddr = c.uRtu;
    plc::xMailLink().uAllowance = c.uAllowanceBefore;
    vHold(c.frame);
    plc::vValidateMail();
    EXPECT_EQ(plc::xMailLink().wCount, c.wCountAfter);
    EXPECT_EQ(plc::xMailLink().uAllowance, c.uAllowanceAfter);
}

std::vector<CheckCase> xCheckCases() {
    std::vector<CheckCase> v;
    // Reads and single writes: 8 bytes exactly.
    for (uint8_t f = 1; f <= 6; ++f) {
        const std::string s = std::to_string(f);
        Bytes b = hexTokens("01 00 00 10 00 02 +");
        b[1] = f;
        v.push_back({("fc" + s + "_complete"), 1, b, 0, 8, 0});
        v.push_back({("fc" + s + "_incomplete"), 1, Bytes(b.begin(), b.end() - 1), 0, 0, 0});
        Bytes over = b;
        over.push_back(0x00);
        v.push_back({("fc" + s + "_overlength"), 1, over, 2, 0, 2});
    }
    // Write coils by its quantity: 10 coils in 2 bytes, 11 in all.
    const Bytes coils = hexTokens("01 0F 00 13 00 0A 02 CD 01 +");
    v.push_back({"fc15_complete", 1, coils, 0, 11, 0});
    v.push_back({"fc15_incomplete", 1, Bytes(coils.begin(), coils.end() - 1), 0, 0, 0});
    v.push_back({"fc15_no_quantity_yet", 1, hexTokens("01 0F 00 13"), 0, 0, 0});
    Bytes coilsOver = coils;
    coilsOver.push_back(0);
    v.push_back({"fc15_overlength", 1, coilsOver, 0, 0, 0});
    // Write registers, N = 2: 13 bytes.
    const Bytes regs = hexTokens("01 10 00 01 00 02 04 00 0A 01 02 +");
    v.push_back({"fc16_complete", 1, regs, 0, 13, 0});
    v.push_back({"fc16_incomplete", 1, Bytes(regs.begin(), regs.end() - 1), 0, 0, 0});
    Bytes regsOver = regs;
    regsOver.push_back(0);
    v.push_back({"fc16_overlength", 1, regsOver, 0, 0, 0});
    // Workbench frames 'A' to 'H': length byte + 7.
    for (uint8_t f = 65; f <= 72; ++f) {
        const std::string s = std::string(1, static_cast<char>(f));
        v.push_back({("wb" + s + "_complete"), 1, xWorkbench(1, f, 20, 27), 0, 27, 0});
        v.push_back({("wb" + s + "_incomplete_stays"), 1, xWorkbench(1, f, 20, 20), 0, 20, 0});
        v.push_back({("wb" + s + "_overlength_no_allowance"), 1, xWorkbench(1, f, 20, 30), 0, 0, 0});
    }
    v.push_back({"wb_before_length_byte_stays", 1, hexTokens("01 41 01"), 0, 3, 0});
    v.push_back({"wb_complete_uses_allowance", 1, xWorkbench(1, 'C', 20, 27), 2, 27, 1});
    v.push_back({"wb_overlength_cut_by_allowance", 1, xWorkbench(1, 'C', 20, 30), 2, 27, 1});
    v.push_back({"wb_full_block_cut_and_allowance_3", 1, xWorkbench(1, 'F', 200, 261), 0, 207, 3});
    // Everything else is unknown.
    for (uint8_t f : {0, 7, 8, 17, 23, 43, 64, 73, 0x83, 0xC1}) {
        Bytes b = hexTokens("01 00 00 00 00 01 +");
        b[1] = f;
        v.push_back({("unknown_fc" + std::to_string(f)), 1, b, 0, 0, 0});
    }
    v.push_back({"address_only_stays", 1, hexTokens("01"), 0, 1, 0});
    v.push_back({"other_address", 1, hexTokens("02 03 00 00 00 01 +"), 0, 0, 0});
    v.push_back({"rtu_300_matches_nothing", 300, hexTokens("2C 03 00 00 00 01 +"), 0, 0, 0});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Frames, MailCheck, ::testing::ValuesIn(xCheckCases()),
                         [](const ::testing::TestParamInfo<CheckCase>& i) { return i.param.sName; });

TEST(MailCheckRun, OverLongFramesAreCutThreeTimesAfterAFullBlock) {
    vResetOs();
    vHold(xWorkbench(1, 'F', 200, 261));
    plc::vValidateMail();
    ASSERT_EQ(plc::xMailLink().wCount, 207);
    for (int k = 0; k < 3; ++k) {
        vHold(xWorkbench(1, 'F', 200, 230));
        plc::vValidateMail();
        EXPECT_EQ(plc::xMailLink().wCount, 207) << "over-long frame " << k + 2;
    }
    vHold(xWorkbench(1, 'F', 200, 230));
    plc::vValidateMail();
    EXPECT_EQ(plc::xMailLink().wCount, 0) << "the fifth is discarded";
}

TEST(MailCheckRun, DiscardsAreLoggedWithTheirTexts) {
    vResetOs();
    vOpenCapturedDiagAll("plcos");
    auto lines = captureStderrLines([] {
        vHold(hexTokens("02 03 00 00 00 01 +"));
        plc::vValidateMail();
        vHold(hexTokens("01 07 00 00 00 01 +"));
        plc::vValidateMail();
        plc::xMailLink().uRtuAddr = 101;
        vHold(hexTokens("02 03 00 00 00 01 +"));
        plc::vValidateMail();
        vHold(xWorkbench(101, 'C', 20, 30));
        plc::vValidateMail();
    });
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    EXPECT_NE(all.find("Wrong Address 2 vs 1"), std::string::npos) << all;
    EXPECT_NE(all.find("Unknown CMD 7 "), std::string::npos) << all;
    EXPECT_NE(all.find("Wrong Adr 2 vs 101"), std::string::npos) << all;
    EXPECT_NE(all.find("Incorrect Len 30 vs 27"), std::string::npos) << all;
}

// A peer that keeps sending bad frames: each kind of discard is logged
// once, the rest only counted, whatever the frames' numbers.
TEST(MailCheckRun, AFloodOfBadFramesLogsEachKindOnce) {
    struct Case {
        const char* sWhat;
        uint8_t uRtu;
        Bytes frame;
        const char* sLine;
    } cases[] = {
        {"wrong address", 1, hexTokens("02 03 00 00 00 01 +"), "Wrong Address "},
        {"unknown command", 1, hexTokens("01 07 00 00 00 01 +"), "Unknown CMD 7 "},
        {"wrong length", 101, xWorkbench(101, 'C', 20, 30), "Incorrect Len 30 vs 27"},
    };
    vOpenCapturedDiagAll("plcos");
    for (const Case& c : cases) {
        vResetOs();
        plc::xMailLink().uRtuAddr = c.uRtu;
        const auto lines = captureStderrLines([&] {
            for (int k = 0; k < 200; ++k) {
                Bytes b = c.frame;
                if (c.frame[0] != c.uRtu) b[0] = static_cast<uint8_t>(2 + k % 50);
                vHold(b);
                plc::vValidateMail();
            }
        });
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(c.sLine) != std::string::npos; }),
                  1)
            << c.sWhat;
    }
}

// The link port as the module opens it: /dev/obncomm<N> through the
// runtime's serial open, the test holding the pty's other side.
class MailPty : public ::testing::Test {
protected:
    static constexpr int kPort = 78;

    void SetUp() override {
        vResetOs();
        ASSERT_TRUE(pty_.bOk());
        vRaw(pty_.iMaster);
        fd_ = iVxOpenCom(kPort);
        ASSERT_GE(fd_, 0);
        vRaw(fd_);
        plc::xMailLink().iFd = fd_;
        plc::xMailLink().uPort = kPort;
        plc::xOsSettings().bLinux3_12 = true;
    }
    void TearDown() override {
        vObnSetRxFigure(ObnRxFigure::Waiting);
        if (fd_ >= 0) iVxCloseCom(fd_);
        plc::xMailLink() = plc::MailLink{};
    }
    static void vRaw(int fd) {
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    }
    void vPeerWrite(const Bytes& b) { ASSERT_TRUE(pty_.bPeerWrite(b, fd_)); }
    Bytes xPeerRead(size_t n) { return pty_.xPeerRead(n); }

    PtyRoot pty_{kPort, "obncomm"};
    int fd_ = -1;
};

// One frame in one burst: nothing on the poll that reads it, the frame on
// the next quiet one, and the receive hands it over and empties the buffer.
void vExpectSecondQuietPoll(const Bytes& req) {
    int16_t len = -1;
    EXPECT_EQ(plc::wMailStat(0, &len), 0) << "the poll that read the bytes";
    EXPECT_EQ(len, 0);
    EXPECT_EQ(plc::wMailStat(0, &len), static_cast<int16_t>(req.size())) << "the quiet poll after";
    EXPECT_EQ(len, static_cast<int16_t>(req.size()));
    uint8_t buf[300] = {};
    int16_t code = 0;
    ASSERT_EQ(plc::wMailRecv(0, 0, 0, &code, buf, sizeof buf), static_cast<int16_t>(req.size()));
    EXPECT_EQ(Bytes(buf, buf + req.size()), req);
    EXPECT_EQ(code, plc::MAIL_CODE);
    EXPECT_EQ(plc::xMailLink().wCount, 0);
    EXPECT_EQ(plc::wMailStat(0, &len), 0);
    EXPECT_EQ(plc::wMailRecv(0, 0, 0, &code, buf, sizeof buf), -1);
}

TEST_F(MailPty, NewerDriverFrameOnTheSecondQuietPoll) {
    const Bytes req = hexTokens("01 03 00 00 00 0A +");
    vPeerWrite(req);
    vExpectSecondQuietPoll(req);
}

TEST_F(MailPty, OlderDriverFrameOnTheSecondQuietPoll) {
    vObnSetRxFigure(ObnRxFigure::FreeSpace);
    plc::xOsSettings().bLinux3_12 = false;
    const Bytes req = hexTokens("01 10 00 01 00 02 04 00 0A 01 02 +");
    vPeerWrite(req);
    vExpectSecondQuietPoll(req);
}

// The free space taken for a count asks for more than is there; the read
// still takes only the bytes that came.
TEST_F(MailPty, OlderDriverFigureTakenAsACountReadsOnlyWhatCame) {
    vObnSetRxFigure(ObnRxFigure::FreeSpace);
    const Bytes req = hexTokens("01 03 00 00 00 0A +");
    vPeerWrite(req);
    int16_t len = 0;
    EXPECT_EQ(plc::wMailStat(0, &len), 0);
    EXPECT_EQ(plc::wMailStat(0, &len), 8);
}

TEST_F(MailPty, StandAloneTerminalLineReadsInSixteenByteSteps) {
    plc::xMailLink().uPort = 0;
    const Bytes frame = xWorkbench(1, 'C', 30, 37);
    vPeerWrite(frame);
    vExpectSecondQuietPoll(frame);
}

TEST_F(MailPty, WorkbenchFrameInTwoPartsIsReportedWaitingThenWhole) {
    const Bytes frame = xWorkbench(1, 'C', 20, 27);
    vPeerWrite(Bytes(frame.begin(), frame.begin() + 20));
    int16_t len = 0;
    EXPECT_EQ(plc::wMailStat(0, &len), 0);
    EXPECT_EQ(plc::wMailStat(0, &len), 20) << "a short workbench frame stays and is reported waiting";
    vPeerWrite(Bytes(frame.begin() + 20, frame.end()));
    EXPECT_EQ(plc::wMailStat(0, &len), 0);
    EXPECT_EQ(plc::wMailStat(0, &len), 27);
}

TEST_F(MailPty, ShortModbusRequestIsDroppedAfterAQuietPoll) {
    const Bytes regs = hexTokens("01 10 00 01 00 02 04 00 0A 01 02 +");
    vPeerWrite(Bytes(regs.begin(), regs.end() - 1));
    int16_t len = 0;
    EXPECT_EQ(plc::wMailStat(0, &len), 0);
    EXPECT_EQ(plc::wMailStat(0, &len), 0);
    EXPECT_EQ(plc::xMailLink().wCount, 0);
}

TEST_F(MailPty, ReceiveCutsToTheCallersMaximum) {
    const Bytes frame = xWorkbench(1, 'C', 20, 27);
    vPeerWrite(frame);
    uint8_t buf[10] = {};
    int16_t code = 0;
    EXPECT_EQ(plc::wMailRecv(0, 0, 0, &code, buf, sizeof buf), 10);
    EXPECT_EQ(Bytes(buf, buf + 10), Bytes(frame.begin(), frame.begin() + 10));
    EXPECT_EQ(plc::xMailLink().wCount, 0) << "the rest is dropped";
}

TEST_F(MailPty, SendWritesTheFrameToTheLine) {
    const Bytes frame = hexTokens("01 43 00 01 02 00 00 +");
    EXPECT_EQ(plc::wMailSend(0, 0, 0, 0, frame.data(), static_cast<uint16_t>(frame.size())), 0);
    EXPECT_EQ(xPeerRead(frame.size()), frame);
}

TEST_F(MailPty, PollTakesOneQueueMessageAndParksWhileStopping) {
    static int polls = 0;
    static int naps = 0;
    polls = naps = 0;
    plc::xOsHooks().vPollQueue = [] { ++polls; };
    plc::xOsHooks().vSleepMs = [](long) {
        if (++naps == 3) _fReconfigure = 0;
    };
    int16_t len = 0;
    plc::wMailStat(0, &len);
    EXPECT_EQ(polls, 1);
    EXPECT_EQ(naps, 0);
    _fReconfigure = 1;
    plc::wMailStat(0, &len);
    EXPECT_EQ(naps, 3) << "parked until the flag went down";
    EXPECT_EQ(polls, 2);
}

TEST(MailOpen, WritesItsCallLine) {
    vResetOs();
    static std::vector<std::string> lines;
    lines.clear();
    plc::xOsHooks().vDebug = [](uint8_t bAlways, uint8_t bStamp, const char* s) {
        EXPECT_EQ(bAlways, 0);
        EXPECT_EQ(bStamp, 1);
        lines.emplace_back(s);
    };
    EXPECT_EQ(plc::wMailOpen(1, "LINK", 4), 0);
    EXPECT_EQ(plc::wMailOpen(1, std::string(128, 'x').c_str(), 4), 0);
    EXPECT_EQ(plc::wMailClos(1), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"CALL MailOpen LINK", "CALL MailOpen TOOLONGNAME 4"}));
    plc::xOsHooks() = {};
}

}  // namespace
