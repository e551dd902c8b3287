// The monitor's cycle over a scripted modem, a table stand-in and a
// recorded LED: blinks, the PPP state, the alternation of table rows and
// "AT+CSQ", the modem log and the start-up family choice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cellular/monitor/gps_start.hpp"
#include "cellular/monitor/monitor_loop.hpp"
#include "cellular/monitor/tests/fake_io.hpp"

namespace fs = std::filesystem;
using namespace saltrune::cellmon;
using saltrune::cellmon::test::FakeIo;

namespace {

// Stands in for the LED: each accepted write is kept as 255 or 0, so a blink pattern can be
// compared as a list. With bFail set, a write reports failure and leaves no entry.
class RecordedLed : public SignalLed {
public:
    std::vector<int> writes;
    bool bFail = false;
    bool bSet(bool bOn) override {
        if (bFail) return false;
        writes.push_back(bOn ? 255 : 0);
        return true;
    }
};

// Replaces the value table with a counter. bGoOn is what bTableCycle() returns, and false tells
// the loop to end the cycle there.
class CountingTable : public TableHalf {
public:
    uint16_t uRows_ = 3;
    int iCycles = 0;
    bool bGoOn = true;
    uint16_t uMsecTimeout() const override { return 200; }
    uint16_t uRows() const override { return uRows_; }
    bool bTableCycle() override {
        ++iCycles;
        return bGoOn;
    }
};

class Loop : public ::testing::Test {
protected:
    // Gives each test its own directory, a statistics file with the PPP line, an empty modem log
    // and a scripted signal of 17. The log has to exist even when empty, because a missing one
    // sends the loop into its pause branch. mkdtemp fills in the X's in place, so the template
    // must be a writable array.
    void SetUp() override {
        char tmpl[] = "/tmp/cellmon-loop-XXXXXX";
        dir_ = mkdtemp(tmpl);
        vStats(true);
        vLog("");
        io_.vOn("AT+CSQ", "\r\n+CSQ: 17,99\r\n\r\nOK\r\n");
        // Zero rows make every cycle a signal cycle. Tests that want table turns set a row count
        // before they build their loop.
        table_.uRows_ = 0;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Rewrites the whole file on each call. The last line carries the "ppp0:" key that xLoop()
    // hands to the loop, and leaving it out stands for a link that is down.
    void vStats(bool bPpp) {
        std::ofstream(dir_ + "/dev") << "Inter-|   Receive\n    lo: 1 2 3\n" << (bPpp ? "  ppp0: 10 20 30\n" : "");
    }
    void vLog(const std::string& text) { std::ofstream(dir_ + "/modemlog.txt") << text; }

    // The loop gets the address of the fixture's table, so it must not outlive the fixture; tests
    // keep it as a local.
    MonitorLoop xLoop(Family e = Family::Default) {
        const OnDemandFiles f{dir_ + "/ATREQ.txt", dir_ + "/ATREP.txt", dir_ + "/AT_DEBUG.txt",
                              dir_ + "/AT_DBG.txt"};
        return MonitorLoop(e, io_, &table_, led_, LoopFiles{dir_ + "/dev", "ppp0:", dir_ + "/modemlog.txt"}, f);
    }

    std::string dir_;
    FakeIo io_;
    RecordedLed led_;
    CountingTable table_;
};

}  // namespace

// The cases sit on both edges of each band: 1 to 9 gives one blink, 10 to 16 two, 17 to 24 three,
// 25 to 31 four. Index 99, which +CSQ uses for an unknown signal, gives none, as does 0.
TEST(Blinks, ByRssiIndex) {
    const struct {
        int iRssi, iBlinks;
    } cases[] = {{99, 0}, {0, 0}, {1, 1}, {9, 1}, {10, 2}, {16, 2}, {17, 3}, {24, 3}, {25, 4}, {31, 4}};
    for (const auto& c : cases) EXPECT_EQ(iBlinks(c.iRssi), c.iBlinks) << c.iRssi;
}

// The name counts wherever it stands in a line, not just after CM_Type: the CM_APN line decides
// the third case.
TEST(Family, FromCellModemConf) {
    const struct {
        std::string sText;
        Family e;
    } cases[] = {
        {"# modem\nCM_Type=SARA-R410M\n", Family::Sara},
        {"CM_Type=QUECTEL BG96\n", Family::Quectel},
        {"CM_APN=QUECTEL\nCM_Type=SARA-R4\n", Family::Quectel},  // the first line that names one
        {"CM_Type=HE910\n", Family::Default},
        {"", Family::Default},
        {std::string(130, 'x') + "SARA-R4\n", Family::Sara},  // a long line goes on as the next
    };
    for (const auto& c : cases) EXPECT_EQ(eChooseFamily(c.sText), c.e) << c.sText;
}

// Twelve calls cover two periods, which shows that the count starts again after the sixth.
TEST_F(Loop, EverySixthTick) {
    MonitorLoop loop = xLoop();
    std::vector<bool> due;
    for (int k = 0; k < 12; ++k) due.push_back(loop.bCycleDue());
    EXPECT_EQ(due, (std::vector<bool>{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}));
}

// With PPP up, n blinks make 2n+1 writes ending in 255: 17 means three blinks, so seven writes.
// With PPP down the LED starts and ends at 0, so the single blink for 9 reads 0, 255, 0, 0.
TEST_F(Loop, CsqBlinksThenSteady) {
    const struct {
        const char* sReply;
        bool bPpp;
        std::vector<int> writes;
    } cases[] = {
        {"\r\n+CSQ: 17,99\r\n\r\nOK\r\n", true, {255, 0, 255, 0, 255, 0, 255}},
        {"\r\n+CSQ: 99,99\r\n\r\nOK\r\n", true, {255}},
        {"\r\n+CSQ: 9,99\r\n\r\nOK\r\n", false, {0, 255, 0, 0}},
        {"\r\n+CSQ: 31,0\r\n\r\nOK\r\n", true, {255, 0, 255, 0, 255, 0, 255, 0, 255}},
    };
    for (const auto& c : cases) {
        // Drops the rule from SetUp, leaving the case's own reply as the only one for AT+CSQ.
        io_.rules.clear();
        io_.vOn("AT+CSQ", c.sReply);
        vStats(c.bPpp);
        led_.writes.clear();
        MonitorLoop loop = xLoop();
        EXPECT_EQ(loop.iCycle(), 0);
        EXPECT_EQ(led_.writes, c.writes) << c.sReply;
    }
    // "AT+CSQ\r" is 7 characters long, so this holds when the command is the last thing sent.
    EXPECT_EQ(io_.sWritten.rfind("AT+CSQ\r"), io_.sWritten.size() - 7);
}

TEST_F(Loop, TableAndCsqAlternate) {
    table_.uRows_ = 3;
    MonitorLoop loop = xLoop();
    std::vector<int> tableCycles;
    for (int k = 0; k < 6; ++k) {
        io_.sWritten.clear();
        loop.iCycle();
        tableCycles.push_back(table_.iCycles);
        // Even k is a table turn and sends no AT+CSQ; odd k is a signal turn.
        EXPECT_EQ(io_.sWritten.find("AT+CSQ") != std::string::npos, k % 2 == 1) << k;
    }
    EXPECT_EQ(tableCycles, (std::vector<int>{1, 1, 2, 2, 3, 3}));

    // Without rows every cycle asks for the signal.
    table_.uRows_ = 0;
    table_.iCycles = 0;
    MonitorLoop empty = xLoop();
    for (int k = 0; k < 3; ++k) {
        io_.sWritten.clear();
        empty.iCycle();
        EXPECT_NE(io_.sWritten.find("AT+CSQ\r"), std::string::npos);
    }
    EXPECT_EQ(table_.iCycles, 0);
}

// When the table half returns false, the LED and the request file are both left untouched until
// the next cycle.
TEST_F(Loop, IdleTableTurnEndsTheCycle) {
    table_.uRows_ = 1;
    table_.bGoOn = false;
    std::ofstream(dir_ + "/ATREQ.txt") << "AT+CGMR\n";
    MonitorLoop loop = xLoop();
    loop.iCycle();
    EXPECT_TRUE(led_.writes.empty());
    EXPECT_TRUE(fs::exists(dir_ + "/ATREQ.txt"));  // not served in this cycle
    loop.iCycle();                                  // the signal cycle serves it
    EXPECT_FALSE(fs::exists(dir_ + "/ATREQ.txt"));
}

TEST_F(Loop, TableCycleRepeatsTheLastStrength) {
    table_.uRows_ = 1;
    MonitorLoop loop = xLoop();
    loop.iCycle();  // table: nothing known yet
    EXPECT_EQ(led_.writes, (std::vector<int>{255}));
    loop.iCycle();  // signal: 17
    led_.writes.clear();
    // The padding takes the log past the 100 bytes that count as empty. Had it been read, strength
    // 5 would give one blink, not the three remembered from 17.
    vLog(std::string(200, '.') + "+CSQ: 5,99\n");  // not read in a table cycle
    loop.iCycle();
    EXPECT_EQ(led_.writes, (std::vector<int>{255, 0, 255, 0, 255, 0, 255}));
}

// Each step reuses one loop, since what is tested is the strength carried from cycle to cycle. The
// port is closed, so no reply can supply a value.
TEST_F(Loop, ModemLog) {
    io_.bOpen = false;  // the blinks come from the log alone
    MonitorLoop loop = xLoop();
    const std::string pad(150, '.');
    vLog(pad + "+CSQ: 25,99\r\n" + pad + "+CSQ: 12,99\r\n" + "tail");
    loop.iCycle();
    EXPECT_EQ(led_.writes, (std::vector<int>{255, 0, 255, 0, 255}));  // the last CSQ: 12

    led_.writes.clear();
    loop.iCycle();  // unchanged: remembered
    EXPECT_EQ(led_.writes, (std::vector<int>{255, 0, 255, 0, 255}));

    led_.writes.clear();
    vLog(pad + "no signal line here\n");  // changed, no CSQ: forgotten
    loop.iCycle();
    EXPECT_EQ(led_.writes, (std::vector<int>{255}));

    led_.writes.clear();
    // Exactly 100 bytes, the upper edge of "empty". If the line were read, 30 would give four
    // blinks and nine writes.
    std::string hundred = "+CSQ: 30,99\n";
    hundred += std::string(100 - hundred.size(), '.');
    vLog(hundred);  // 100 bytes count as empty
    loop.iCycle();
    EXPECT_EQ(led_.writes, (std::vector<int>{255}));

    led_.writes.clear();
    vLog(std::string(5000, '.') + "+CSQ: 20,99\n");  // a long log: its tail
    loop.iCycle();
    EXPECT_EQ(led_.writes, (std::vector<int>{255, 0, 255, 0, 255, 0, 255}));
    EXPECT_EQ(io_.sWritten, "");
}

// The reply says 17, three blinks, but the changed log says 3, so a single blink is shown. The log
// text has no '+', so the search does not depend on it.
TEST_F(Loop, LogOverridesTheReplyWhenItChanged) {
    MonitorLoop loop = xLoop();
    vLog(std::string(150, '.') + "CSQ: 3,99\n");
    loop.iCycle();
    EXPECT_EQ(led_.writes, (std::vector<int>{255, 0, 255}));
}

// The cycle still returns 0, but it turns the LED off, sleeps three seconds (the value is in
// microseconds) and leaves the request file for later.
TEST_F(Loop, MissingLogPausesTheCycle) {
    fs::remove(dir_ + "/modemlog.txt");
    std::ofstream(dir_ + "/ATREQ.txt") << "AT+CGMR\n";
    MonitorLoop loop = xLoop();
    EXPECT_EQ(loop.iCycle(), 0);
    EXPECT_EQ(led_.writes, (std::vector<int>{0}));
    EXPECT_EQ(io_.sleeps.back(), 3000000);
    EXPECT_TRUE(fs::exists(dir_ + "/ATREQ.txt"));
}

TEST_F(Loop, FailuresThatEndOrNot) {
    // A failed LED write is logged and the cycle goes on to the request.
    led_.bFail = true;
    std::ofstream(dir_ + "/ATREQ.txt") << "AT+CGMR\n";
    MonitorLoop loop = xLoop();
    EXPECT_EQ(loop.iCycle(), 0);
    EXPECT_FALSE(fs::exists(dir_ + "/ATREQ.txt"));
    // Without the statistics file the monitor ends with status 1.
    fs::remove(dir_ + "/dev");
    EXPECT_EQ(loop.iCycle(), 1);
}

// Reading back "0" alone after "255" shows that each write replaces the old content, and that it
// has reached the file by the time bSet() returns.
TEST_F(Loop, LedFileOpenedForEveryWrite) {
    const std::string path = dir_ + "/brightness";
    std::ofstream(path) << "";
    LedFile led(path);
    EXPECT_TRUE(led.bSet(true));
    std::ifstream a(path);
    std::string s;
    a >> s;
    EXPECT_EQ(s, "255");
    EXPECT_TRUE(led.bSet(false));
    std::ifstream b(path);
    b >> s;
    EXPECT_EQ(s, "0");
    // The parent directory does not exist, so the file cannot be opened and bSet() reports false.
    EXPECT_FALSE(LedFile(dir_ + "/none/brightness").bSet(true));
}

// The shell count is taken after each cycle: it rises at k = 0, 9 and 18. The Quectel family runs
// no such command in its first cycle.
TEST_F(Loop, DeviceGroupRefresh) {
    MonitorLoop loop = xLoop();
    std::vector<size_t> seen;
    for (int k = 0; k < 19; ++k) {
        loop.iCycle();
        seen.push_back(io_.shells.size());
    }
    EXPECT_EQ(seen[0], 1u);   // the first cycle
    EXPECT_EQ(seen[8], 1u);
    EXPECT_EQ(seen[9], 2u);   // then every ninth
    EXPECT_EQ(seen[18], 3u);
    EXPECT_NE(io_.shells[0].find("chgrp 500 "), std::string::npos);
    EXPECT_NE(io_.shells[0].find("obncomm'[89]?"), std::string::npos);

    io_.shells.clear();
    MonitorLoop quectel = xLoop(Family::Quectel);
    quectel.iCycle();
    EXPECT_TRUE(io_.shells.empty());
}

// A command that never gets OK is sent a second time, then the sequence moves on to the next one.
// The failure is noted in the GPS_FAIL file, and the shell write to the aux file still takes
// place.
TEST_F(Loop, SaraGpsSwitchOn) {
    io_.vOn("at\r", "\r\nOK\r\n");
    io_.vOn("at+UGPS=1,0,3", "\r\nERROR\r\n");  // never OK: sent twice
    io_.vOn("at+ULOCGNSS", "\r\nOK\r\n");
    io_.vOn("at+UGRMC=1", "\r\nOK\r\n");
    const GpsFiles f{dir_ + "/aux", dir_ + "/GPS_FAIL.txt"};
    vGpsSwitchOn(Family::Sara, io_, 100, f);
    EXPECT_EQ(io_.sWritten,
              "at\rat+UGPS=1,0,3\rat+UGPS=1,0,3\rat+ULOCGNSS=15,0,3,7,0,0,0,0,0,1\rat+UGRMC=1\r");
    std::ifstream in(dir_ + "/GPS_FAIL.txt");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "Failed to enable GPS");
    ASSERT_EQ(io_.shells.size(), 1u);
    EXPECT_EQ(io_.shells[0], "echo 255 > '" + dir_ + "/aux'");
}

// Every command is answered with OK, so each goes out once and no failure file appears.
TEST_F(Loop, QuectelGpsSwitchOn) {
    io_.vOn("at+QGPSCFG=\"gnssconfig\"", "\r\nOK\r\n");
    io_.vOn("at+qgpscfg=\"autogps\"", "\r\nOK\r\n");
    io_.vOn("at+QGPSLOC", "\r\nOK\r\n");
    io_.vOn("at+QGPSGNMEA", "\r\nOK\r\n");
    const GpsFiles f{dir_ + "/aux", dir_ + "/GPS_FAIL.txt"};
    vGpsSwitchOn(Family::Quectel, io_, 100, f);
    EXPECT_EQ(io_.sWritten,
              "at+QGPSCFG=\"gnssconfig\",1\rat+qgpscfg=\"autogps\",1\rat+QGPSLOC=2\rat+QGPSGNMEA=\"RMC\"\r");
    EXPECT_FALSE(fs::exists(dir_ + "/GPS_FAIL.txt"));
    // The default family switches nothing on.
    io_.sWritten.clear();
    vGpsSwitchOn(Family::Default, io_, 100, f);
    EXPECT_EQ(io_.sWritten, "");
}
