// The OMNI archive row: the walk of the request register from Reqst to
// Curr, one record per report, the scans it asks for, its time-outs.
#include <fstream>

#include "handlers/omni_archive.hpp"
#include "omni_fixture.hpp"

using namespace handler_test;
using namespace saltrune::automation;

namespace {

// Walks the archive handler through its states against a simulated device. In state 0 it compares
// Curr with Reqst and writes the next record number to Reqst; in state 1 it waits for the database
// to show that number; in state 2 it waits for the nine data registers to change, then reports
// them and goes idle. The handler sees only the database copy, which is refreshed by the scans it
// asks for or by vPoll when a test turns that off. Each failure test holds back one of these
// steps.
constexpr int32_t kTrgR = 40101;  // Max, Curr, Reqst
constexpr int32_t kData = 40201;

// The values tell record and register apart: record 5 holds 500 to 508, so a report of the wrong
// record or a shifted block shows up in the comparison.
std::array<int32_t, 9> record(int32_t n) {
    std::array<int32_t, 9> a{};
    for (int k = 0; k < 9; ++k) a[k] = n * 100 + k;
    return a;
}

class OmniArchive : public OmniFixture {
protected:
    void SetUp() override {
        OmniFixture::SetUp();
        row.lType = OMNI_ARCHIVE_TYPE;
        row.lTrigReg = kTrgR;
        row.lData = kData;
        // The device presents the record asked for in its data block.
        onDeviceWrite = [this](int32_t a, int32_t v) {
            // The third register of the block is Reqst; writes elsewhere leave the data alone.
            if (a != kTrgR + 2 || !bDeviceTakes) return;
            const auto r = record(v);
            for (int k = 0; k < 9; ++k) device[kData + k] = r[k];
        };
    }
    void vDeviceBlock(int32_t lMax, int32_t lCurr, int32_t lReqst) {
        vDevice(kTrgR, {lMax, lCurr, lReqst});
        // Zeros match no record, since record 1 already starts at 100, so the first record fetched
        // counts as a change.
        for (int k = 0; k < 9; ++k) device[kData + k] = 0;
        vPoll();
    }
    void vScanTable() {
        // RTU 7 poll 3 is the fifth scan record.
        Bytes b = words({0x00010001, 0, 5 * 12});
        // Each record is three words, 12 bytes, which gives the 5 * 12 in the header. RTU sits in
        // the low half of the first word and poll in the high half. The other entries match on RTU
        // or poll alone, or on neither.
        for (auto [rtu, poll] : std::vector<std::pair<int, int>>{{7, 1}, {8, 3}, {7, 2}, {3, 7}, {7, 3}})
            b = b + words({rtu | (poll << 16), 0, 0});
        std::ofstream out(root / "usr/saltrune/config/Channel01/SCAN.1.cfg", std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // Passes until the handler is idle with nothing left to fetch.
    void vRunOut(int iMax = 60) {
        for (int i = 0; i < iMax; ++i) {
            vOmni_Archive(ctx);
            // State 0 also occurs between two records, so Curr and Reqst must agree as well. A
            // record takes three passes, so 60 is ample for the three records of the longest case.
            if (state.lState == 0 && regs[kTrgR + 1] == regs[kTrgR + 2]) return;
        }
    }
    bool bDeviceTakes = true;
};

TEST_F(OmniArchive, WalksOneRecordAtATimeToTheNewest) {
    vScanTable();
    struct Case {
        const char* sName;
        int32_t lMax, lCurr, lReqst;
        std::vector<int32_t> records;
    };
    // The next record is Reqst + 1, or 1 once Reqst has reached Max: with Max 10 and Reqst 9 the
    // walk is 10, 1, 2.
    const std::vector<Case> cases = {
        {"behind by three", 10, 7, 4, {5, 6, 7}},
        {"request at Max: record 1 next", 10, 3, 10, {1, 2, 3}},
        {"round past Max", 10, 2, 9, {10, 1, 2}},
        {"nothing new", 10, 5, 5, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        state = RowState{};
        state.OutSlot = SLOT_NONE;
        // Set again for each case because the handler replaces it: poll 3 is looked up in the scan
        // table, found at index 4 and stored as -10004.
        row.lParam1 = -3;
        vClearLogs();
        vDeviceBlock(c.lMax, c.lCurr, c.lReqst);
        vRunOut();
        std::vector<Write> want;
        std::vector<std::array<int32_t, 9>> data;
        for (int32_t n : c.records) {
            want.push_back({kProt, kTrgR + 2, n});
            data.push_back(record(n));
        }
        EXPECT_EQ(deviceWrites, want);
        EXPECT_EQ(reported, data);  // the nine registers the device presented
        // Two scans per record, all of the scan record Parm1 named.
        EXPECT_EQ(scans, std::vector<int32_t>(2 * c.records.size(), 4));
        // With nothing to fetch no scan is asked for, so the lookup does not happen and -3 stays.
        EXPECT_EQ(row.lParam1, c.records.empty() ? -3 : -10004);
        EXPECT_EQ(state.lState, 0);
        EXPECT_TRUE(pointSets.empty());
    }
}

TEST_F(OmniArchive, StateSequenceAndLog) {
    row.lParam1 = -10002;
    vDeviceBlock(10, 5, 4);
    auto lines = captureDiag("ReportProc", [&] { vOmni_Archive(ctx); });
    EXPECT_TRUE(bHas(lines, "Max=10 Curr=5 Reqst=4 Row=1"));
    EXPECT_EQ(state.lState, 1);
    // The number asked for, 4 + 1, is kept so that the next state can compare it with Reqst.
    EXPECT_EQ(state.lTrigger, 5);
    EXPECT_EQ(state.ulDeadline, static_cast<uint32_t>(now + 120));
    lines = captureDiag("ReportProc", [&] { vOmni_Archive(ctx); });
    EXPECT_TRUE(bHas(lines, "Max=10 Curr=5 Reqst=5 Row=1"));
    EXPECT_EQ(state.lState, 2);
    lines = captureDiag("ReportProc", [&] { vOmni_Archive(ctx); });
    // The log prints in hexadecimal: 1f4 is 500, the first value of record 5.
    EXPECT_TRUE(bHas(lines, "Got 8 Values 1f4/1f5/1f6/1f7/1f8 Row=1"));
    EXPECT_TRUE(bHas(lines, "<<< STATE_03 <1> >>> Row=1"));
    EXPECT_EQ(state.lState, 0);
    EXPECT_EQ(reports, 1);
    // Unknown states go back to idle.
    state.lState = 7;
    vOmni_Archive(ctx);
    EXPECT_EQ(state.lState, 0);
}

TEST_F(OmniArchive, DeviceThatNeverEchoesTimesOutAndIsAskedAgain) {
    row.lParam1 = -10000;
    bDeviceTakes = false;
    bPollOnScan = false;  // the database keeps showing the old request
    vDeviceBlock(10, 7, 4);
    vOmni_Archive(ctx);
    ASSERT_EQ(state.lState, 1);
    // One second short of the 120 the request is given.
    now += 119;
    vOmni_Archive(ctx);
    EXPECT_EQ(state.lState, 1);
    now += 1;
    const auto lines = captureDiag("ReportProc", [&] { vOmni_Archive(ctx); });
    EXPECT_TRUE(bHas(lines, "Timed out waiting for Trigger 5 vs 4 Row=1"));
    EXPECT_EQ(state.lState, 0);
    // The database still shows Reqst 4, so the idle state works out record 5 again and repeats the
    // request; a time-out skips no record.
    vOmni_Archive(ctx);
    EXPECT_EQ(state.lState, 1);
    EXPECT_EQ(deviceWrites, (std::vector<Write>{{kProt, kTrgR + 2, 5}, {kProt, kTrgR + 2, 5}}));
    EXPECT_EQ(reports, 0);
}

TEST_F(OmniArchive, UnchangedDataBlockWaitsOutItsDeadline) {
    row.lParam1 = -10000;
    vDeviceBlock(10, 5, 4);
    onDeviceWrite = [](int32_t, int32_t) {};  // takes the request, data block stays
    // The block equals what it held before the request, so the handler cannot tell it from old
    // data and must not report it.
    for (int k = 0; k < 9; ++k) device[kData + k] = 0;
    vOmni_Archive(ctx);
    vOmni_Archive(ctx);
    ASSERT_EQ(state.lState, 2);
    // The echo has arrived, so this deadline is spent in state 2, waiting for the data.
    now += 119;
    vOmni_Archive(ctx);
    EXPECT_EQ(state.lState, 2);
    now += 1;
    vOmni_Archive(ctx);
    EXPECT_EQ(state.lState, 0);
    EXPECT_EQ(reports, 0);
}

TEST_F(OmniArchive, StatusPointMarksTheTransferAndIsReleasedEvenOnTimeOut) {
    // A positive Parm1 is a point address: the handler sets the point where it would otherwise ask
    // for a scan, so the test has to poll by hand.
    row.lParam1 = 40500;
    vDeviceBlock(10, 5, 4);
    bPollOnScan = false;
    vOmni_Archive(ctx);
    EXPECT_TRUE(scans.empty());
    vPoll();
    vOmni_Archive(ctx);
    vPoll();
    vOmni_Archive(ctx);
    EXPECT_EQ(reports, 1);
    // Set once with the request and once more after the echo, then released with the report.
    EXPECT_EQ(setsOf(40500), (std::vector<int32_t>{1, 1, 0}));
    // A record that never comes: the point still goes back to 0.
    pointSets.clear();
    bDeviceTakes = false;
    vDevice(kTrgR, {10, 6, 5});
    vPoll();
    // No poll follows the request, so Reqst stays at 5 in the database and state 1 runs out. The
    // second 1 is therefore missing from the sets below.
    vOmni_Archive(ctx);
    now += 120;
    vOmni_Archive(ctx);
    EXPECT_EQ(state.lState, 0);
    EXPECT_EQ(setsOf(40500), (std::vector<int32_t>{1, 0}));
}

TEST_F(OmniArchive, NothingTouchedWhileTheOutputIsBusyOrReadsFail) {
    vDeviceBlock(10, 7, 4);
    state.OutSlot = 4;
    // The output slot is tested before the first read, so a busy output costs no register traffic
    // and no record is requested that could not be delivered.
    ctx.auSlotBusy[iSlotIndex(4)] = 1;
    auto lines = captureDiag("ReportProc", [&] { vOmni_Archive(ctx); });
    EXPECT_TRUE(bHas(lines, "Omni-Arch WebPoster not Ready Row=1"));
    EXPECT_TRUE(reads.empty());
    EXPECT_TRUE(deviceWrites.empty());
    ctx.auSlotBusy[iSlotIndex(4)] = 0;
    // A refused read and a silent database: the state stays.
    regs.erase(kTrgR + 2);
    lines = captureDiag("ReportProc", [&] { vOmni_Archive(ctx); });
    EXPECT_TRUE(bHas(lines, "Did not get three values at STATE_00 Row=1"));
    EXPECT_EQ(state.lState, 0);
    EXPECT_TRUE(deviceWrites.empty());
    vPoll();
    vOmni_Archive(ctx);
    ASSERT_EQ(state.lState, 1);
    vDbmSilent(true);
    lines = captureDiag("ReportProc", [&] { vOmni_Archive(ctx); });
    EXPECT_TRUE(bHas(lines, "Did not get three values at STATE_01 Row=1"));
    // A failed read in the middle of a transfer is no reason to drop it: the row stays in state 1
    // and can try again on a later pass.
    EXPECT_EQ(state.lState, 1);
    // A register address no device has is refused before anything is sent.
    vDbmSilent(false);
    state = RowState{};
    state.OutSlot = SLOT_NONE;
    row.lTrigReg = 70000;
    reads.clear();
    lines = captureDiag("ReportProc", [&] { vOmni_Archive(ctx); });
    EXPECT_TRUE(bHas(lines, "out of range"));
    EXPECT_TRUE(reads.empty());
}

}  // namespace
