// The clock rules of GPS and modem-clock rows, as tables and through
// whole table cycles with a faked clock.
#include <gtest/gtest.h>

#include <ctime>

#include "cellular/monitor/value_table.hpp"
#include "clock_rules.hpp"
#include "fake_monitor_io.hpp"

using namespace saltrune::cellmon;
using namespace cellmon_test;

namespace {

// The system clock's second in the rule tables; reference instants are given as S + diff.
constexpr time_t S = 1800000000;

// diff is the reference instant minus the system clock. The expected seconds count from the system
// clock too, not from the reference: the default family at diff 11 expects 9, which is 11 - 2.
struct StepCase {
    Family f;
    long diff;
    long u;
    bool set;
    long secFromS;  // new seconds - s
    long usec;
};

void vCheck(const StepCase& c, const ClockStep& got) {
    EXPECT_EQ(got.bSet, c.set) << int(c.f) << " diff " << c.diff;
    // Without a setting on both sides the times mean nothing, and a mismatch in bSet is already
    // reported.
    if (!c.set || !got.bSet) return;
    EXPECT_EQ(got.lSec - S, c.secFromS) << int(c.f) << " diff " << c.diff;
    EXPECT_EQ(got.lUsec, c.usec) << int(c.f) << " diff " << c.diff;
}

}  // namespace

// The reply wait is 500 ms, so diff 1 expects 750 * 500 = 375000 us. At diff -1 the limit is 1125
// * 500 = 562500 us, tested at the limit and one microsecond above, where 875 * 500 = 437500 us is
// set. The remaining rows sit on both sides of 10, -200 and -120.
TEST(CellValuesClock, GpsStepsByFamily) {
    const Family D = Family::Default, R = Family::Sara, Q = Family::Quectel;
    const StepCase cases[] = {
        {D, 0, 0, false, 0, 0},          {D, 1, 0, true, 1, 375000},      {D, 2, 0, true, 2, 0},
        {D, 10, 0, true, 10, 0},         {D, 11, 0, true, 9, 0},          {R, 11, 0, true, 10, 0},
        {D, -1, 562500, false, 0, 0},    {D, -1, 562501, true, -1, 437500}, {Q, -1, 900000, true, -1, 437500},
        {D, -2, 0, true, -3, 0},         {D, -200, 0, true, -3, 0},       {D, -201, 0, true, -202, 0},
        {D, -250, 0, true, -251, 0},     {R, -120, 0, true, -3, 0},       {R, -121, 0, true, 0, 0},
        {Q, -150, 123, true, 0, 0},
    };
    for (const auto& c : cases) vCheck(c, xGpsStep(c.f, S + c.diff, S, c.u, 500));
}

// Rows stand in pairs around each limit: -100 and -101 for Sara; -10 and -11, -45 and -46, -600
// and -601, -3599 and -3600 for Quectel. The 7 us of the system clock show which steps keep the
// microseconds and which set them to zero.
TEST(CellValuesClock, ModemStepsByFamily) {
    const Family R = Family::Sara, Q = Family::Quectel;
    const StepCase cases[] = {
        {R, 5, 7, true, 5, 0},           {R, 0, 7, false, 0, 0},          {R, -100, 7, false, 0, 0},
        {R, -101, 7, true, -10, 7},      {R, -5000, 7, true, -10, 7},     {Q, 5, 7, true, 6, 0},
        {Q, 0, 7, true, 1, 500000},      {Q, -1, 7, false, 0, 0},         {Q, -2, 7, true, -1, 7},
        {Q, -10, 7, true, -1, 7},        {Q, -11, 7, true, -10, 7},       {Q, -45, 7, true, -10, 7},
        {Q, -46, 7, true, -37, 7},       {Q, -600, 7, true, -37, 7},      {Q, -601, 7, true, -600, 7},
        {Q, -3599, 7, true, -600, 7},    {Q, -3600, 7, true, -3600, 0},
        {Family::Default, 100, 7, false, 0, 0},
    };
    for (const auto& c : cases) vCheck(c, xModemStep(c.f, S + c.diff, S, c.u, 500));
    // StepCase has no column for the pause, the log flags or the repeated microseconds, so these
    // are checked singly.
    EXPECT_TRUE(xModemStep(Q, S, S, 0, 500).bWait50ms);
    EXPECT_TRUE(xModemStep(Q, S - 5, S, 0, 500).bLogUsec);
    EXPECT_EQ(xModemStep(R, S - 500, S, 0, 500).lRepeatUsec, 20000);
}

namespace {

// A test loads a table, scripts the reply, places the clock and runs a cycle, then looks at the
// settings and files. The clock has to be placed right before the cycle, because every sleep moves
// it.
struct ClockCycle : ::testing::Test {
    ScratchRoot root;
    FakeIo io;
    // 20 Dec 2026 12:00:00 UTC, the GPS instant of the replies below.
    time_t gps = 0;

    void SetUp() override {
        // Makes local time equal UTC on any machine that runs the tests; tzset makes the C library
        // take up the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
        tm g{};
        // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026.
        g.tm_year = 126;
        g.tm_mon = 11;
        g.tm_mday = 20;
        g.tm_hour = 12;
        gps = timegm(&g);
    }
    // The clock read at the reply is s with 905000 us: no alignment sleep,
    // then the 500 ms reply wait.
    void vClockAtReply(time_t s) { io.clock = {s, 405000}; }

    std::unique_ptr<ValueTable> load(Family f, const std::string& row) {
        auto t = std::make_unique<ValueTable>(f, io);
        EXPECT_TRUE(t->bLoad(root.write("/etc/CellMonitor.conf", "500 Msec\n1 Rows\n" + row),
                             root.path("/tmp/MultiAts.txt")));
        return t;
    }
    // The sixth token, 3, is the validity and the tenth, 201226, the date, where xGpsFix looks for
    // them in the default family. Only the time varies between calls.
    void vGpsacp(int hhmmss) {
        io.vReply("AT$GPSACP", "\r\n$GPSACP: " + std::to_string(hhmmss) +
                                   ".000,4807.0380N,01131.0000E,1.0,545.4,3,0.0,0.0,0.0,201226,05\r\n\r\nOK\r\n");
    }
};

}  // namespace

// 250 s is past the default family's limit of 200, so the clock goes straight to one second before
// the GPS instant.
TEST_F(ClockCycle, DefaultFamilyGpsBehindTheClock) {
    auto t = load(Family::Default, "AT$X GCLOCK 1 3 30001 2\n");
    vGpsacp(120000);
    vClockAtReply(gps + 250);
    t->bTableCycle();
    ASSERT_EQ(io.sets.size(), 1u);
    EXPECT_EQ(io.sets[0].tv_sec, gps - 1);
    EXPECT_EQ(io.sets[0].tv_usec, 0);
    EXPECT_EQ(root.read("/tmp/saltrune/TIME.GPS"), "Update time by -250 secs @ 12:00:00.000000 (-905000)\n");
    EXPECT_EQ(io.shells, std::vector<std::string>{"hwclock --systohc 2>/dev/null"});
    // The same GPS second again: no second check.
    t->bTableCycle();
    EXPECT_EQ(io.sets.size(), 1u);
}

TEST_F(ClockCycle, DefaultFamilyThirtySecondsBehindStepsBackThreeAtATime) {
    auto t = load(Family::Default, "AT$X GBOTH 1 3 30001 2\n");
    vGpsacp(120000);
    vClockAtReply(gps + 30);
    t->bTableCycle();
    // A new GPS second is needed, because the same one is not checked twice. The clock stands at
    // gps + 27 by now and gives up three more seconds.
    vGpsacp(120001);
    t->bTableCycle();
    ASSERT_EQ(io.sets.size(), 2u);
    EXPECT_EQ(io.sets[0].tv_sec, gps + 27);
    EXPECT_EQ(io.sets[1].tv_sec, gps + 24);
}

// The clock is one second behind GPS, so diff is 1 and the rule adds 750 us for each millisecond
// of the reply wait.
TEST_F(ClockCycle, OneSecondAheadTakesTheReplyWaitIntoTheMicroseconds) {
    auto t = load(Family::Default, "AT$X GCLOCK 1 3 30001 2\n");
    vGpsacp(120000);
    vClockAtReply(gps - 1);
    t->bTableCycle();
    ASSERT_EQ(io.sets.size(), 1u);
    EXPECT_EQ(io.sets[0].tv_sec, gps);
    EXPECT_EQ(io.sets[0].tv_usec, 750 * 500);
}

// At diff -150 Sara is past its limit of 120 s: the second stays and only the 905000 us are
// dropped.
TEST_F(ClockCycle, SaraGpsFarBehindKeepsTheCurrentSecond) {
    auto t = load(Family::Sara, "AT+UGRMC? GBOTH 1 3 30001 13\n");
    // x and y fill tokens 2 and 3, so that the A is token 4. GBOTH takes N and E along with the
    // coordinates, which leaves 201226 as token 7, the date.
    io.vReply("AT+UGRMC?", "\r\n+UGRMC: 1,$GNRMC,120000.00,x,y,A,4717.5,N,00833.5,E,201226\r\n\r\nOK\r\n");
    vClockAtReply(gps + 150);
    t->bTableCycle();
    ASSERT_EQ(io.sets.size(), 1u);
    EXPECT_EQ(io.sets[0].tv_sec, gps + 150);
    EXPECT_EQ(io.sets[0].tv_usec, 0);
}

// The first reply has validity 0. The second is valid, but its date 10115 is just the default
// family's floor and not above it.
TEST_F(ClockCycle, InvalidFixAndOldDatesLeaveTheClock) {
    auto t = load(Family::Default, "AT$X GCLOCK 1 3 30001 2\n");
    io.vReply("AT$GPSACP", "\r\n$GPSACP: 120000.000,4807.0380N,01131.0000E,1.0,545.4,0,0.0,0.0,0.0,201226,05\r\n\r\nOK\r\n");
    vClockAtReply(gps + 100);
    t->bTableCycle();
    io.vReply("AT$GPSACP", "\r\n$GPSACP: 120001.000,4807.0380N,01131.0000E,1.0,545.4,3,0.0,0.0,0.0,10115,05\r\n\r\nOK\r\n");
    t->bTableCycle();
    // Dates and times that are none: a day 45, an hour 25, a number too
    // large for any clock.
    for (const char* bad : {"120002.000,1,2,3,4,3,0,0,0,451226,05", "250003.000,1,2,3,4,3,0,0,0,201226,05",
                            "1e30,1,2,3,4,3,0,0,0,1e300,05"}) {
        io.vReply("AT$GPSACP", std::string("\r\n$GPSACP: ") + bad + "\r\n\r\nOK\r\n");
        // The message proves that the reply got as far as the instant check; an unchanged clock
        // alone could have another cause.
        testing::internal::CaptureStdout();
        t->bTableCycle();
        EXPECT_NE(testing::internal::GetCapturedStdout().find("is no instant: clock kept"), std::string::npos) << bad;
    }
    EXPECT_TRUE(io.sets.empty());
    EXPECT_FALSE(root.exists("/tmp/saltrune/TIME.GPS"));
}

TEST_F(ClockCycle, OnlyTheFirstSixChecksAreLogged) {
    auto t = load(Family::Default, "AT$X GCLOCK 1 3 30001 2\n");
    for (int k = 0; k < 8; ++k) {
        vGpsacp(120000 + k);
        // Even rounds put the clock five seconds ahead, which calls for a step; odd rounds match
        // GPS exactly and call for none.
        vClockAtReply(gps + k + (k % 2 ? 0 : 5));
        t->bTableCycle();
    }
    const std::string log = root.read("/tmp/saltrune/TIME.GPS");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;
    EXPECT_NE(log.find("Noupdate @ 905000 microseconds (2)\n"), std::string::npos) << log;
    // Rounds 0, 2, 4 and 6 call for a step, yet only three hwclock runs are expected: round 6 is
    // the seventh check, past the six that are logged.
    EXPECT_EQ(io.shells.size(), 3u);
}

TEST_F(ClockCycle, QuectelModemClock) {
    // Gives channel 1 a database queue, without which the modem clock is not used.
    io.dbms[1] = 777;
    auto t = load(Family::Quectel, "AT+CCLK? TEXT32 1 3 30001 1\n");
    io.vReply("AT+CCLK?", "\r\n+CCLK: \"80/12/20,12:00:00+04\"\r\n\r\nOK\r\n");
    // The clock is far off, so that a date wrongly accepted would show up as a setting. The two
    // replies carry a year 80 and a month 13.
    vClockAtReply(gps + 1000);
    t->bTableCycle();
    io.vReply("AT+CCLK?", "\r\n+CCLK: \"26/13/20,12:00:00+04\"\r\n\r\nOK\r\n");
    t->bTableCycle();
    EXPECT_TRUE(io.sets.empty());
    // The values still go to the database although their dates are refused for the clock.
    EXPECT_EQ(io.sent.size(), 2u);
    // Same second: after 50 ms the next second with the reply wait.
    io.vReply("AT+CCLK?", "\r\n+CCLK: \"26/12/20,12:00:00+04\"\r\n\r\nOK\r\n");
    vClockAtReply(gps);
    t->bTableCycle();
    ASSERT_EQ(io.sets.size(), 1u);
    // Diff 0 sets the next second with 1000 * 500 us. The "+04" in the reply does not shift the
    // instant.
    EXPECT_EQ(io.sets[0].tv_sec, gps + 1);
    EXPECT_EQ(io.sets[0].tv_usec, 500000);
    // The pause is the last sleep of the cycle, after the reply wait.
    EXPECT_EQ(io.sleeps.back(), 50000);
    // Five seconds behind: one second back, the microseconds kept, logged.
    vClockAtReply(gps + 5);
    t->bTableCycle();
    ASSERT_EQ(io.sets.size(), 2u);
    EXPECT_EQ(io.sets[1].tv_sec, gps + 4);
    EXPECT_EQ(io.sets[1].tv_usec, 905000);
    // The line gives the new second, then the modem's own; usec appears because this range sets
    // bLogUsec.
    EXPECT_EQ(root.read("/tmp/saltrune/UGPS.txt"),
              "Epoc_Sec=" + std::to_string(gps + 4) + "/" + std::to_string(gps) + " tz=0 usec=905000\n");
}

// The second row's command begins with 'C', so it takes its value from the reply to the first.
// That value is a clock text five seconds behind, which in a row of its own would step a Quectel
// clock back. Both values are sent and the clock stays.
TEST_F(ClockCycle, ContinuationRowsNeverSetTheModemClock) {
    io.dbms[1] = 777;
    auto t = std::make_unique<ValueTable>(Family::Quectel, io);
    t->bLoad(root.write("/etc/CellMonitor.conf", "500 Msec\n2 Rows\nAT+QLTS SINT16 1 3 30001 1\n"
                                                 "CCLK TEXT32 1 3 30002 1\n"),
             root.path("/tmp/MultiAts.txt"));
    io.vReply("AT+QLTS", "\r\n+QLTS: 5,\"26/12/20,12:00:00+04\"\r\n\r\nOK\r\n");
    vClockAtReply(gps + 5);
    t->bTableCycle();
    EXPECT_EQ(io.sent.size(), 2u);
    EXPECT_TRUE(io.sets.empty());
}

// Diff -200 is beyond -101, so Sara goes back ten seconds and keeps the 905000 us. The log line
// has no usec part, since this rule leaves bLogUsec false.
TEST_F(ClockCycle, SaraModemClockFarAheadStepsBackTen) {
    io.dbms[1] = 777;
    auto t = load(Family::Sara, "AT+CCLK? TEXT32 1 3 30001 1\n");
    io.vReply("AT+CCLK?", "\r\n+CCLK: \"26/12/20,12:00:00+04\"\r\n\r\nOK\r\n");
    vClockAtReply(gps + 200);
    t->bTableCycle();
    ASSERT_EQ(io.sets.size(), 1u);
    EXPECT_EQ(io.sets[0].tv_sec, gps + 190);
    EXPECT_EQ(io.sets[0].tv_usec, 905000);
    EXPECT_EQ(root.read("/tmp/saltrune/UGPS.txt"),
              "Epoc_Sec=" + std::to_string(gps + 190) + "/" + std::to_string(gps) + " tz=0\n");
    // Without the channel's database the modem clock is not used.
    io.dbms.clear();
    vClockAtReply(gps + 200);
    t->bTableCycle();
    EXPECT_EQ(io.sets.size(), 1u);
}

// The rule returns second gps with 1500000 us, and the cycle has to carry this to gps + 1 and
// 500000 us before it sets the clock. The table is written out here because the fixture's helpers
// assume a 500 ms wait.
TEST_F(ClockCycle, LongReplyWaitsCarryIntoTheSeconds) {
    auto t = std::make_unique<ValueTable>(Family::Default, io);
    t->bLoad(root.write("/etc/CellMonitor.conf", "2000 Msec\n1 Rows\nAT$X GCLOCK 1 3 30001 2\n"),
             root.path("/tmp/MultiAts.txt"));
    vGpsacp(120000);
    io.clock = {gps - 3, 0};  // -1 s at the reply, after the 2 s wait
    t->bTableCycle();
    ASSERT_EQ(io.sets.size(), 1u);
    // 750 x 2000 us is more than a second: a valid clock value, not a refused one.
    EXPECT_EQ(io.sets[0].tv_sec, gps + 1);
    EXPECT_EQ(io.sets[0].tv_usec, 500000);
}
