// The OMNI 7000 rows: the command each row type writes, the busy marks it
// puts into the database, one report per change of the change marker,
// the inhibit register and the batch walk with its inhibit delay.
#include "handlers/omni7.hpp"
#include "omni_fixture.hpp"

using namespace handler_test;
using namespace saltrune::automation;

namespace {

constexpr int32_t kTrgR = 40001;
constexpr int32_t kTWrp = 40010;
constexpr int32_t kTrVal = 40020;
constexpr int32_t kRun = 40030;
constexpr int32_t kInhbt = 40040;

class Omni7 : public OmniFixture {
protected:
    void SetUp() override {
        OmniFixture::SetUp();
        row.lTrigReg = kTrgR;
        row.lTimeWrap = kTWrp;
        row.lTrigVal = kTrVal;
        row.lRun = kRun;
        row.lParam2 = 77;
        row.lParam1 = -10001;
        scanOnly = {kTrVal};
        // The device takes a command at once and makes new data.
        onDeviceWrite = [this](int32_t a, int32_t v) {
            if (a == kTWrp && v != 0 && bDeviceTakes) {
                device[kTWrp] = 0;
                device[kTrVal] += 0x101;
            }
        };
    }
    void vPass() {
        if (row.lType == OMNI7_SNAP_TYPE)
            vOmni7_Snap(ctx);
        else
            vOmni7_Alarm(ctx);
    }
    // Passes with a poll after each until idle again (or a bound).
    void vCycle(int iMax = 20) {
        for (int i = 0; i < iMax; ++i) {
            vPass();
            vPoll();
            now += 1;
            if (state.lState == 0) return;
        }
    }
    bool bDeviceTakes = true;
};

TEST_F(Omni7, EventRowsByType) {
    struct Case {
        int32_t lType;
        int32_t lCommand;
        const char* sInhibited;
    };
    const std::vector<Case> cases = {
        {17, 2, "Omni7k-snap Inhibitted@40040 Row=1"},
        {19, 4, "Omni7k-evnt Inhibitted@40040 Row=1"},
        {20, 64, "Omni7k-evnt Inhibitted@40040 Row=1"},
        {21, 32, "Omni7k-evnt Inhibitted@40040 Row=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lType);
        row.lType = c.lType;
        row.lInhibit = kInhbt;
        state = RowState{};
        state.OutSlot = SLOT_NONE;
        device.clear();
        vDevice(kTrgR, {1000, 250});
        vDevice(kTWrp, {0});
        vDevice(kTrVal, {0x5000});
        vDevice(kRun, {0});
        vDevice(kInhbt, {0});
        vPoll(true);
        vClearLogs();
        if (c.lType == OMNI7_SNAP_TYPE) {
            // The snapshot there at start-up is not reported.
            vCycle();
            EXPECT_TRUE(deviceWrites.empty());
            vDevice(kTrgR, {1010, 0});
            vPoll();
        }
        // One transfer: the command, the busy marks, one report.
        vPass();
        std::vector<Write> want;
        if (c.lType != OMNI7_SNAP_TYPE) want.push_back({kProt, kRun, 77});
        want.push_back({kProt, kTWrp, c.lCommand});
        EXPECT_EQ(deviceWrites, want);
        const std::vector<int32_t> marks(c.lType == OMNI7_SNAP_TYPE ? 1 : 2, OMNI7_BUSY_MARK);
        EXPECT_EQ(setsOf(kTWrp), marks);
        EXPECT_EQ(setsOf(kInhbt), std::vector<int32_t>{99});
        EXPECT_EQ(regs[kTWrp], 999);  // until the next poll
        EXPECT_EQ(state.lState, 1);
        vPass();  // no poll yet: the database still says busy
        EXPECT_EQ(state.lState, 1);
        vPoll();
        vCycle();
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(setsOf(kInhbt), (std::vector<int32_t>{99, 0}));
        EXPECT_EQ(scans, std::vector<int32_t>{1});
        // Same seconds, new milliseconds: nothing.
        vDevice(kTrgR, {c.lType == OMNI7_SNAP_TYPE ? 1010 : 1000, 999});
        vPoll();
        vCycle();
        vCycle();
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(deviceWrites.size(), want.size());
        // A new time stamp: the next report.
        vDevice(kTrgR, {2000, 0});
        vPoll();
        vCycle();
        vCycle();
        EXPECT_EQ(reports, 2);
        // Inhibited: only the inhibit register is read, nothing written.
        vDevice(kTrgR, {3000, 0});
        vDevice(kInhbt, {1});
        vPoll(true);
        vClearLogs();
        const auto lines = captureDiag("ReportProc", [&] { vPass(); });
        EXPECT_TRUE(bHas(lines, c.sInhibited));
        EXPECT_EQ(reads, std::vector<int32_t>{kInhbt});
        EXPECT_TRUE(deviceWrites.empty());
        EXPECT_TRUE(pointSets.empty());
        reports = 0;
    }
}

TEST_F(Omni7, AlarmStartsOnTheFirstTimeStampAfterStartUp) {
    row.lType = 19;
    vDevice(kTrgR, {0, 0});
    vDevice(kTWrp, {0});
    vDevice(kTrVal, {1});
    vPoll(true);
    vPass();
    EXPECT_TRUE(deviceWrites.empty());  // 0 is no event
    vDevice(kTrgR, {500, 1});
    vPoll();
    const auto lines = captureDiag("ReportProc", [&] { vPass(); });
    EXPECT_TRUE(bHas(lines, "TimStmp=500/Prev=0 Inhib=0 Row=1"));
    EXPECT_EQ(writesTo(kTWrp), (std::vector<Write>{{kProt, kTWrp, 4}}));
    EXPECT_TRUE(setsOf(kInhbt).empty());  // no inhibit register: no inhibit point
}

TEST_F(Omni7, SnapshotAfterStartUpWithNoneThereReportsTheFirstOne) {
    row.lType = OMNI7_SNAP_TYPE;
    vDevice(kTrgR, {0, 0});
    vDevice(kTWrp, {0});
    vDevice(kTrVal, {1});
    vPoll(true);
    vCycle();
    EXPECT_TRUE(deviceWrites.empty());
    vDevice(kTrgR, {700, 5});
    vPoll();
    vCycle();
    EXPECT_EQ(writesTo(kTWrp), (std::vector<Write>{{kProt, kTWrp, 2}}));
    EXPECT_EQ(reports, 1);
}

TEST_F(Omni7, EventTimeOutsReleaseStatusAndInhibit) {
    struct Case {
        const char* sName;
        bool bTakes;          // the device clears the command register
        bool bMarkerChanges;  // and makes new data
        const char* sLine;
    };
    const std::vector<Case> cases = {
        {"command never taken", false, false, "Timed out waiting for Trigger 0 vs 999 Row=1"},
        {"marker never changes", true, false, "Timed out waiting for Trigger 5000 vs 5000 Row=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        row.lType = 20;
        row.lInhibit = kInhbt;
        row.lParam1 = 40500;
        state = RowState{};
        state.OutSlot = SLOT_NONE;
        device.clear();
        vDevice(kTrgR, {1000, 0});
        vDevice(kTWrp, {0});
        vDevice(kTrVal, {0x5000});
        vDevice(kInhbt, {0});
        vPoll(true);
        vClearLogs();
        bDeviceTakes = false;
        onDeviceWrite = [&](int32_t a, int32_t v) {
            if (a == kTWrp && v != 0 && c.bTakes) device[kTWrp] = 0;
        };
        vPass();
        // The database copy stays busy until the device's value is polled.
        if (!c.bTakes) device[kTWrp] = 64;
        vPoll();
        vPass();
        EXPECT_EQ(state.lState, c.bTakes ? 2 : 1);
        now += 120;
        std::vector<std::string> lines;
        for (int i = 0; i < 3 && state.lState != 0; ++i) {
            const auto l = captureDiag("ReportProc", [&] { vPass(); });
            lines.insert(lines.end(), l.begin(), l.end());
        }
        EXPECT_EQ(state.lState, 0);
        EXPECT_TRUE(bHas(lines, c.bTakes ? c.sLine : "Timed out waiting for Trigger 0 vs 64 Row=1"));
        EXPECT_EQ(reports, 0);
        EXPECT_EQ(setsOf(kInhbt), (std::vector<int32_t>{99, 0}));
        EXPECT_EQ(setsOf(40500).back(), 0);
    }
}

TEST_F(Omni7, InhibitRegisterThatCannotBeReadEndsThePass) {
    row.lType = OMNI7_SNAP_TYPE;
    row.lInhibit = kInhbt;  // not in the database: refused
    vDevice(kTrgR, {1000, 0});
    vPoll();
    const auto lines = captureDiag("ReportProc", [&] { vPass(); });
    EXPECT_TRUE(bHas(lines, "ERROR: Omni7k-snap aborting bad read InibReg@40040 Row=1"));
    EXPECT_EQ(reads, std::vector<int32_t>{kInhbt});
}

// ---------------------------------------------------------------- batch

class Omni7Batch : public OmniFixture {
protected:
    void SetUp() override {
        OmniFixture::SetUp();
        row.lType = OMNI7_BATCH_TYPE;
        row.lTrigReg = kTrgR;
        row.lTimeWrap = kTWrp;
        row.lTrigVal = kTrVal;
        row.lInhibit = 30;
        row.lParam1 = -10002;
        scanOnly = {kTrVal};
        // Reqst, six words, Max, Curr; the ready register; the marker.
        vDevice(kTrgR, {7, 0, 0, 0, 0, 0, 0, 100, 9});
        vDevice(kTWrp, {0});
        vDevice(kTrVal, {0x700});
        vPoll(true);
        // A request makes the device busy; it has the batch at the next poll.
        onDeviceWrite = [this](int32_t a, int32_t v) {
            if (a != kTrgR) return;
            device[kTrVal] += 0x100 + v;
        };
    }
    // Passes a second apart, polled after each, until iReports reports.
    int iRunTo(int iReports, int iMax = 400) {
        int i = 0;
        for (; i < iMax && reports < iReports; ++i) {
            vOmni7_Batch(ctx);
            vPoll();
            now += 1;
        }
        return i;
    }
};

TEST_F(Omni7Batch, OlderBatchAtOnceNewestAfterTheInhibitDelay) {
    const std::time_t t0 = now;
    iRunTo(1);
    EXPECT_LT(now - t0, 10);  // batch 8: no inhibit delay
    const std::time_t t1 = now;
    const auto lines = captureDiag("ReportProc", [&] { iRunTo(2); });
    EXPECT_GE(now - t1, 30);
    EXPECT_LT(now - t1, 40);
    EXPECT_TRUE(bHas(lines, "Omni-7kBatch Inhibit Delay="));
    EXPECT_EQ(deviceWrites, (std::vector<Write>{{kProt, kTrgR, 8}, {kProt, kTrgR, 9}}));
    EXPECT_EQ(setsOf(kTWrp), (std::vector<int32_t>{999, 999}));
    EXPECT_EQ(scans, (std::vector<int32_t>{2, 2}));
    for (int i = 0; i < 20; ++i) {
        vOmni7_Batch(ctx);
        now += 1;
    }
    EXPECT_EQ(reports, 2);
    EXPECT_EQ(state.lState, 0);
}

TEST_F(Omni7Batch, InhibitZeroBecomesTwentyAndLongDelaysAreCapped) {
    struct Case {
        int32_t lInhbt;
        int32_t lRowAfter;
        int32_t lWaitMin, lWaitMax;
    };
    for (const Case c : {Case{0, 20, 20, 25}, Case{600, 600, 480, 485}}) {
        SCOPED_TRACE(c.lInhbt);
        state = RowState{};
        state.OutSlot = SLOT_NONE;
        row.lInhibit = c.lInhbt;
        vDevice(kTrgR, {8, 0, 0, 0, 0, 0, 0, 100, 9});
        vPoll();
        reports = 0;
        const std::time_t t0 = now;
        iRunTo(1, 1000);
        EXPECT_EQ(row.lInhibit, c.lRowAfter);
        EXPECT_GE(now - t0, c.lWaitMin);
        EXPECT_LE(now - t0, c.lWaitMax);
    }
}

TEST_F(Omni7Batch, TimeOutsAndFailedReads) {
    // The device never becomes ready: 120 s in state 1.
    onDeviceWrite = [this](int32_t a, int32_t) {
        if (a == kTrgR) device[kTWrp] = 5;
    };
    vDevice(kTrgR, {7, 0, 0, 0, 0, 0, 0, 100, 8});
    vPoll();
    vOmni7_Batch(ctx);  // request 8, newest: inhibit delay
    now += 30;
    vPoll();
    vOmni7_Batch(ctx);
    ASSERT_EQ(state.lState, 1);
    now += 120;
    auto lines = captureDiag("ReportProc", [&] { vOmni7_Batch(ctx); });
    EXPECT_TRUE(bHas(lines, "Timed out waiting for Trigger 0 vs 5 Row=1"));
    EXPECT_EQ(state.lState, 0);

    // The request register cannot be read: the ready test goes on.
    state.lState = 1;
    state.lTrigger = 8;
    state.ulDeadline = static_cast<uint32_t>(now + 120);
    device[kTWrp] = 0;
    vPoll();
    regs.erase(kTrgR);
    vOmni7_Batch(ctx);
    EXPECT_EQ(state.lState, 2);
    EXPECT_EQ(state.lTrigger, regs[kTrVal]);

    // The marker never changes: 120 s, back to idle, status released, no report.
    row.lParam1 = 40500;
    pointSets.clear();
    now += 120;
    lines = captureDiag("ReportProc", [&] { vOmni7_Batch(ctx); });
    EXPECT_TRUE(bHas(lines, "Timed out waiting for Trigger"));
    EXPECT_EQ(state.lState, 0);
    EXPECT_EQ(setsOf(40500), std::vector<int32_t>{0});
    EXPECT_EQ(reports, 0);

    // Request feedback that never comes.
    regs[kTrgR] = 3;
    state.lState = 1;
    state.lTrigger = 8;
    state.ulDeadline = static_cast<uint32_t>(now + 120);
    vOmni7_Batch(ctx);
    EXPECT_EQ(state.lState, 1);
    now += 120;
    lines = captureDiag("ReportProc", [&] { vOmni7_Batch(ctx); });
    EXPECT_TRUE(bHas(lines, "Timed out Request feedback 3 vs 8 Row=1"));
    EXPECT_EQ(state.lState, 0);
}

TEST(Omni7BatchNumbers, NextBatch) {
    struct Case {
        int32_t lReqst, lCurr, lNext;
    };
    const std::vector<Case> cases = {
        {7, 9, 8}, {8, 9, 9},
        // A request past the newest (the device started its count again): the newest.
        {50, 2, 2}, {0x7FFFFFFF, 3, 3}, {0x7FFFFFFE, 0x7FFFFFFF, 0x7FFFFFFF}, {-5, 0, -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lReqst) + "/" + std::to_string(c.lCurr));
        EXPECT_EQ(lNextOmni7Batch(c.lReqst, c.lCurr), c.lNext);
    }
    EXPECT_EQ(lOmni7AlarmCommand(19), 4);
    EXPECT_EQ(lOmni7AlarmCommand(20), 64);
    EXPECT_EQ(lOmni7AlarmCommand(21), 32);
}

}  // namespace
