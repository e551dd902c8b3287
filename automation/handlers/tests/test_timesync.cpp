// The time-sync rows: the values each layout writes, the hour shift, the
// request register answered and cleared, the daily setting once in its
// minute and the clock gate.
#include <bit>
#include <limits>

#include "handlers/timesync.hpp"
#include "tsync_fixture.hpp"

using namespace handler_test;
using namespace saltrune::automation;

namespace {

constexpr int32_t kReq = 40001;
constexpr int32_t kData = 40100;
constexpr std::time_t kTue1407 = 1709647629;  // 2024-03-05 14:07:09 UTC, a Tuesday
constexpr std::time_t kWed0230 = 1709692200;  // 2024-03-06 02:30:00
constexpr std::time_t kFri0230 = 1709260200;  // 2024-03-01 02:30:00
constexpr std::time_t kJan2021 = 1610712000;  // 2021-01-15 12:00:00

// Keeps the float's bit pattern instead of converting its value, since the type 95 layout puts
// floats into 32-bit integer values.
int32_t lBits(float f) { return std::bit_cast<int32_t>(f); }

// Runs one time-sync row against a recorded device. Tests set the type, the request register and
// the clock, call vPass and then compare what was written: device holds the writes to the device
// and points those to the database.
class TimeSync : public WriteFixture {
protected:
    void SetUp() override {
        // The base set-up has to come first, so that the settings below are what the test starts
        // with. Gate value 2 lets the row act whatever the date, and the zeroed register means no
        // request is pending.
        WriteFixture::SetUp();
        ctx.wTimeSyncFile = 2;
        row.lTrigReg = kReq;
        row.lTrigVal = 5;
        row.lData = kData;
        row.lRun = 99;  // no daily setting unless a test gives one
        regs[kReq] = 0;
        now = kTue1407;
    }
    void vRun() {
        // Type 97 has a handler of its own; the other types share vOmni_TimeSync.
        if (row.lType == TIME_DF1)
            vDF1_TimeSync(ctx);
        else
            vOmni_TimeSync(ctx);
    }
    std::vector<std::string> vPass() {
        return pass([this](AutomationContext&) { vRun(); });
    }
    // The time values of the row's type as written to Data, else empty.
    std::vector<int32_t> timeWritten() const {
        for (const Put& p : device)
            if (p.lAddress == kData) return p.values;
        return {};
    }
};

// The same instant, 2024-03-05 14:07:09, in four layouts. Type 95 packs it into two floats: 3 *
// 10000 + 5 * 100 + 24 = 30524 and 14 * 10000 + 7 * 100 + 9 = 140709. Type 97 is the six values of
// type 98 followed by a 1.
TEST_F(TimeSync, EachLayoutAnswersARequest) {
    struct Case {
        int32_t lType;
        std::vector<int32_t> values;
    };
    const std::vector<Case> cases = {
        {96, {14, 7, 9, 3, 5, 24}},
        {98, {2024, 3, 5, 14, 7, 9}},
        {95, {lBits(30524.0f), lBits(140709.0f)}},
        {97, {2024, 3, 5, 14, 7, 9, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lType);
        device.clear();
        points.clear();
        port.sent.clear();
        row.lType = c.lType;
        // lTrigVal has two meanings. For DF1 it is the register value that counts as a request, so
        // it must match the 1 set below. For the other types it is the acknowledgement written
        // back to the device, here 5.
        row.lTrigVal = c.lType == TIME_DF1 ? 1 : 5;
        regs[kReq] = 1;
        const auto lines = vPass();
        if (c.lType == TIME_DF1) {
            // The request is cleared first, then the clock set and the register cleared.
            EXPECT_EQ(device, (std::vector<Put>{{kData, c.values}, {kReq, {0}}}));
            EXPECT_TRUE(bHas(lines, "Got DF1-Reset Value 1 Row=1"));
            ASSERT_FALSE(port.sent.empty());
            // uFirstDevice starts past the end so that the minimum finds the first message to
            // kProt. uPoint ends as the last database write, and even that one must come before
            // the device is touched.
            size_t uPoint = 0, uFirstDevice = port.sent.size();
            for (size_t k = 0; k < port.sent.size(); ++k) {
                if (port.sent[k].iQid == kProt) uFirstDevice = std::min(uFirstDevice, k);
                if (port.sent[k].lType == MT_SAVE_STATUS) uPoint = k;
            }
            EXPECT_LT(uPoint, uFirstDevice);
        } else {
            // The values, then the acknowledgement, then the database copy.
            EXPECT_EQ(device, (std::vector<Put>{{kData, c.values}, {kReq, {5}}}));
            EXPECT_TRUE(bHas(lines, "Got FC-Reset Value 1/14 Row=1"));
            EXPECT_TRUE(bHas(lines, "Type=" + std::to_string(c.lType) + "/96/98/95"));
            // Now the order is reversed: the last device message is compared with the last
            // database write, which has to follow it.
            size_t uLastDevice = 0, uPoint = 0;
            for (size_t k = 0; k < port.sent.size(); ++k) {
                if (port.sent[k].iQid == kProt) uLastDevice = k;
                if (port.sent[k].lType == MT_SAVE_STATUS) uPoint = k;
            }
            EXPECT_GT(uPoint, uLastDevice);
        }
        EXPECT_EQ(points, (std::vector<Put>{{kReq, {0}}}));
        EXPECT_EQ(regs[kReq], 0);
    }
    // The float patterns themselves, as a device reads them.
    EXPECT_EQ(static_cast<uint32_t>(lBits(30524.0f)), 0x46EE7800u);
    EXPECT_EQ(static_cast<uint32_t>(lBits(140709.0f)), 0x48096940u);
}

// The shift is applied to the whole time, so the date moves along: 14 - 15 hours gives 23 on the
// day before, 14 + 10 gives 0 on the day after. A shift of 24 still counts, whereas 25 and 30 are
// treated as no shift.
TEST_F(TimeSync, HourShift) {
    struct Case {
        int32_t lMod;
        std::vector<int32_t> values;  // type 96: h, m, s, month, day, yy
    };
    const std::vector<Case> cases = {
        {0, {14, 7, 9, 3, 5, 24}},  {-5, {9, 7, 9, 3, 5, 24}},  {24, {14, 7, 9, 3, 6, 24}},
        {25, {14, 7, 9, 3, 5, 24}}, {30, {14, 7, 9, 3, 5, 24}}, {-15, {23, 7, 9, 3, 4, 24}},
        {10, {0, 7, 9, 3, 6, 24}},
    };
    row.lType = TIME_HMS_MDY;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lMod);
        device.clear();
        row.lMode = c.lMod;
        regs[kReq] = 1;
        vPass();
        EXPECT_EQ(timeWritten(), c.values);
    }
}

// An answered request makes two device writes, the time and the acknowledgement, so the size of
// device counts answers: 2 after the first, still 2 after an idle pass, then 4 and 6.
TEST_F(TimeSync, ARequestIsAnsweredWhileTheDatabaseShowsIt) {
    row.lType = TIME_YMD_HMS;
    regs[kReq] = 1;
    vPass();
    EXPECT_EQ(device.size(), 2u);
    // Cleared in the database: the next pass sees no request.
    vPass();
    EXPECT_EQ(device.size(), 2u);
    // The next poll brings a new request.
    regs[kReq] = 3;
    now += 1;
    vPass();
    ASSERT_EQ(device.size(), 4u);
    EXPECT_EQ(device[2].values, (std::vector<int32_t>{2024, 3, 5, 14, 7, 10}));
    // A device that refuses the write is not asked again: the request is gone.
    vDeviceRefuses();
    // The refused writes are still recorded by the fixture, which is why the size reaches 6. The
    // second pass adds nothing, since the request was cleared in the database despite the refusal.
    regs[kReq] = 1;
    vPass();
    vPass();
    EXPECT_EQ(device.size(), 6u);
    EXPECT_EQ(regs[kReq], 0);
}

// lRun and lParam1 give the hour and minute, 02:30 here, and lAdjust the day: 4 is Wednesday, 8
// the first of the month, and 0, 9 and -1 every day. DF1 rows do not look at the day, so a 4 still
// sets the clock on a Friday.
TEST_F(TimeSync, DailySettingOnItsDayOnceInItsMinute) {
    struct Case {
        const char* sWhat;
        int32_t lType;
        int32_t lAdj;
        std::time_t tAt;
        bool bSet;
    };
    const std::vector<Case> cases = {
        {"Wednesday row on a Wednesday", 96, 4, kWed0230, true},
        {"Wednesday row on a Friday", 96, 4, kFri0230, false},
        {"first of the month", 96, 8, kFri0230, true},
        {"first of the month on the sixth", 96, 8, kWed0230, false},
        {"every day (0)", 96, 0, kWed0230, true},
        {"every day (9)", 98, 9, kFri0230, true},
        {"every day (-1)", 95, -1, kWed0230, true},
        {"other minute", 96, 0, kWed0230 + 60, false},
        {"other hour", 96, 0, kWed0230 + 3600, false},
        {"DF1 ignores the day", 97, 4, kFri0230, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        device.clear();
        points.clear();
        // A fresh state drops the mark that the minute was already served; otherwise a case could
        // be skipped because of the one before it.
        state = RowState{};
        state.OutSlot = SLOT_NONE;
        row.lType = c.lType;
        row.lTrigVal = 5;
        row.lAdjust = c.lAdj;
        row.lRun = 2;
        row.lParam1 = 30;
        // Three passes in the minute set the device once; no acknowledgement.
        for (int s : {0, 20, 59}) {
            now = c.tAt + s;
            vPass();
        }
        EXPECT_EQ(device.size(), c.bSet ? 1u : 0u);
        if (c.bSet) {
            EXPECT_EQ(device[0].lAddress, kData);
        }
        EXPECT_TRUE(points.empty());
    }
}

// The row remembers that it has set the clock in this minute. The pass at 02:31:01 lets it forget,
// so the next day's 02:30 sets it again. Five passes over two days therefore give two writes.
TEST_F(TimeSync, DailyFlagClearsOutsideTheMinute) {
    for (int32_t lType : {96, 97}) {
        SCOPED_TRACE(lType);
        device.clear();
        state = RowState{};
        state.OutSlot = SLOT_NONE;
        row.lType = lType;
        row.lRun = 2;
        row.lParam1 = 30;
        const std::time_t at[] = {kWed0230, kWed0230 + 30, kWed0230 + 61, kWed0230 + 86400, kWed0230 + 86430};
        for (std::time_t t : at) {
            now = t;
            vPass();
        }
        EXPECT_EQ(device.size(), 2u);
        // A request inside the minute clears the flag: the daily setting follows again.
        device.clear();
        // Starts at 02:29:59 so that the flag is clear when the minute begins.
        now = kWed0230 + 2 * 86400 - 1;
        vPass();
        now += 1;
        vPass();
        regs[kReq] = lType == TIME_DF1 ? row.lTrigVal : 1;
        now += 1;
        vPass();
        regs[kReq] = 0;
        now += 1;
        vPass();
        // One daily write at 02:30:00, two for the request a second later, and one more daily
        // write at 02:30:02 because the request cleared the flag: 1 + 2 + 1 = 4.
        EXPECT_EQ(device.size(), 4u);
    }
}

// Gate 1 stops a row even in 2024 and gate 2 lets it act even in 2020. With gate 0 the date
// decides: in January 2021 a DF1 row acts and an OMNI row does not, while in February 2021 the
// OMNI row does.
TEST_F(TimeSync, ClockGate) {
    struct Case {
        const char* sWhat;
        int32_t lType;
        uint16_t uGate;
        std::time_t tAt;
        int32_t lMod;
        bool bActs;
    };
    // Two hours into February: a shift of -5 gives 21:00 on 31 January, which proves that the gate
    // looks at the shifted time and not at the clock.
    const std::time_t kFeb2021 = 1612137600 + 2 * 3600;  // 2021-02-01 02:00
    // 366 days because 2020 was a leap year; the result is 15 January 2020.
    const std::time_t kJan2020 = kJan2021 - 366 * 86400;
    const std::vector<Case> cases = {
        {"file without Good", 96, 1, kTue1407, 0, false},
        {"file without Good, DF1", 97, 1, kTue1407, 0, false},
        {"Good", 96, 2, kJan2020, 0, true},
        {"no file, January 2021, OMNI", 98, 0, kJan2021, 0, false},
        {"no file, January 2021, DF1", 97, 0, kJan2021, 0, true},
        {"no file, January 2020, DF1", 97, 0, kJan2020, 0, false},
        {"no file, February 2021, OMNI", 95, 0, kFeb2021, 0, true},
        {"no file, shifted back into January", 96, 0, kFeb2021, -5, false},
        {"no file, 2024", 96, 0, kTue1407, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        port.sent.clear();
        device.clear();
        ctx.wTimeSyncFile = c.uGate;
        row.lType = c.lType;
        // A 1 in both places is a request for DF1 rows, which compare the two, as well as for the
        // others.
        row.lTrigVal = 1;
        row.lMode = c.lMod;
        regs[kReq] = 1;
        now = c.tAt;
        vPass();
        EXPECT_EQ(!device.empty(), c.bActs);
        // A closed gate asks nothing at all.
        if (!c.bActs) {
            EXPECT_TRUE(port.sent.empty());
        }
    }
}

TEST_F(TimeSync, RowsWithoutARequestRegister) {
    // DF1 TrgR 0: nothing read, only the daily setting. An OMNI row with
    // register 0, and a DF1 row whose request value is the cleared
    // register's 0, are treated alike instead of asking on every pass.
    struct Case {
        const char* sWhat;
        int32_t lType;
        int32_t lTrgR;
        int32_t lTrVal;
    };
    const std::vector<Case> cases = {
        {"DF1 register 0", 97, 0, 1},
        {"OMNI register 0", 96, 0, 5},
        {"DF1 request value 0", 97, kReq, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        device.clear();
        points.clear();
        state = RowState{};
        state.OutSlot = SLOT_NONE;
        row.lType = c.lType;
        row.lTrigReg = c.lTrgR;
        row.lTrigVal = c.lTrVal;
        row.lRun = 14;
        row.lParam1 = 7;
        regs[kReq] = 0;
        // One minute early, at 14:06:09, two passes must do nothing. Two more at 14:07:09 must
        // give a single write: the daily setting, without an acknowledgement or a point write.
        now = kTue1407 - 60;
        vPass();
        vPass();
        EXPECT_TRUE(device.empty());
        now = kTue1407;
        vPass();
        vPass();
        ASSERT_EQ(device.size(), 1u);
        EXPECT_EQ(device[0].lAddress, kData);
        EXPECT_TRUE(points.empty());
    }
}

TEST_F(TimeSync, UnreadRequestRegisterStopsThePass) {
    for (int32_t lType : {96, 97}) {
        SCOPED_TRACE(lType);
        device.clear();
        row.lType = lType;
        row.lTrigVal = 1;
        // The daily setting is due right now, at 14:07. An empty device thus shows that the failed
        // read ended the pass before the daily test, not that nothing was due.
        row.lRun = 14;
        row.lParam1 = 7;
        regs.erase(kReq);
        const auto lines = vPass();
        EXPECT_TRUE(bHas(lines, "Did not get one value at STATE_00 Row=1"));
        EXPECT_TRUE(device.empty());
        regs[kReq] = 0;
    }
}

TEST_F(TimeSync, TimeRegistersOutOfRange) {
    // Seven values from 65530 would run past the last register.
    row.lType = TIME_DF1;
    row.lTrigVal = 1;
    regs[kReq] = 1;
    // The seventh value would land on 65530 + 6 = 65536, one past the highest 16-bit address. The
    // time is not written, yet the request register is still cleared.
    row.lData = 65530;
    const auto lines = vPass();
    EXPECT_TRUE(bHas(lines, "ERROR: TimeSync no time registers at 65530 Row=1"));
    EXPECT_EQ(device, (std::vector<Put>{{kReq, {0}}}));
}

// A type without a clock layout yields a count of 0. The second check takes the most negative
// shift: its product with 3600 does not fit 32 bits, so the multiplication has to be done in the
// wider time type.
TEST(TimeValues, OtherTypesSetNoClock) {
    std::tm t{};
    int32_t al[10] = {};
    EXPECT_EQ(iTimeValues(51, t, al), 0);
    EXPECT_EQ(iTimeValues(99, t, al), 0);
    EXPECT_EQ(lShiftedTime(1000, std::numeric_limits<int32_t>::min()),
              1000 + static_cast<std::time_t>(std::numeric_limits<int32_t>::min()) * 3600);
}

}  // namespace
