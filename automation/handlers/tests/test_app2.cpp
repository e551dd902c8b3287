// The AutoPILOT PRO rows: a report per new trigger signature for archive
// and quality, and the events buffer read one event a pass, each event
// reported under the definition its selecting bit names.
#include <cstdio>
#include <cstring>

#include "handlers/app2.hpp"
#include "report/report_defs.hpp"
#include "tsync_fixture.hpp"

using namespace handler_test;
using namespace saltrune::automation;

namespace {

constexpr int32_t kTrgR = 30001;  // bytes left, acknowledged bytes, third value
// The buffer's first event, and also the place the handler copies the event it has just read.
// Later events lie ten registers apart, so copying over the first ten leaves the unread ones
// intact.
constexpr int32_t kData = 31001;
constexpr int32_t kEmpty = 30010;  // TrVal: no events waiting
constexpr int32_t kRead = 30011;   // TWrp: buffer read

class App2 : public WriteFixture {
protected:
    void SetUp() override {
        WriteFixture::SetUp();
        ctx.fnGenerateReport = [this](AutomationContext&, ::AutomationRow& r, RtuEntry&) {
            // Keeps the report number as it stands on the row during the call, so a temporary
            // switch to Rpt+1 shows up here even though the row has its own number back
            // afterwards.
            rpts.push_back(r.lReport);
            return std::string("/tmp/report");
        };
        row.lReport = 100;
        row.lTrigReg = kTrgR;
    }
    std::vector<int32_t> rpts;
};

// An events row with its buffer in the fake database. Tests set the counters and events, then call
// vPass once for each step of the handler's state machine.
class Events : public App2 {
protected:
    void SetUp() override {
        App2::SetUp();
        row.lType = APP2_EVENTS_TYPE;
        row.lData = kData;
        row.lTrigVal = kEmpty;
        row.lTimeWrap = kRead;
        // With lParam1 below, this names the selecting bit: bit 3 of word 2. An event with 0x8 in
        // word 2 goes out under report 101 instead of 100.
        row.lRun = 3;
        row.lParam1 = 2;
        vCounts(0, 0, 77);
    }
    void vCounts(int32_t lLeft, int32_t lAcked, int32_t lThird) {
        regs[kTrgR] = lLeft;
        regs[kTrgR + 1] = lAcked;
        regs[kTrgR + 2] = lThird;
    }
    // Event k of the buffer: its mask and its selecting word 2.
    void vEvent(int k, int32_t lMask, int32_t lWord2) {
        // Gives the words distinct values by event and position, so a mix-up shows: word 1 is 1001
        // in event 0 and 3001 in event 2.
        for (int w = 0; w < 10; ++w) regs[kData + 10 * k + w] = 1000 * (k + 1) + w;
        regs[kData + 10 * k] = lMask;
        regs[kData + 10 * k + 2] = lWord2;
    }
    std::vector<std::string> vPass() { return pass(vApp2_Events); }
    std::vector<Put> pointsAt(int32_t lAddress) const {
        std::vector<Put> out;
        for (const Put& p : points)
            if (p.lAddress == lAddress) out.push_back(p);
        return out;
    }
};

TEST_F(App2, TriggerPairReportsEachNewSignature) {
    struct Step {
        int32_t a, b;
        bool bReport;
    };
    // 0x1234/0x1234 is 0 from the start; (5,1) and (4,0) are both 4; a
    // change back to 0 is remembered, so the next 4 reports again.
    const std::vector<Step> steps = {{0x1234, 0x1234, false}, {5, 1, true}, {4, 0, false}, {4, 0, false},
                                     {7, 7, false},           {4, 0, true}, {-1, 0, true}, {0, -1, false}};
    // Archive and both quality types follow the same trigger rule, so one list of steps serves all
    // three.
    for (int32_t lType : {APP2_ARCHIVE_TYPE, APP2_QUALITY_TYPE, APP2_QUALITY_TYPE_2}) {
        SCOPED_TRACE(lType);
        // A fresh state remembers signature 0; the previous type's run ended with -1 in lTrigger.
        state = RowState{};
        state.OutSlot = SLOT_NONE;
        row.lType = lType;
        for (const Step& s : steps) {
            SCOPED_TRACE(testing::Message() << s.a << "/" << s.b);
            rpts.clear();
            regs[kTrgR] = s.a;
            regs[kTrgR + 1] = s.b;
            const auto lines = pass(lType == APP2_ARCHIVE_TYPE ? vApp2_Archive : vApp2_Quality);
            EXPECT_EQ(rpts.size(), s.bReport ? 1u : 0u);
            // The signature is the XOR of the pair: 5 ^ 1 and 4 ^ 0 both give 4, so the second is
            // not new. Likewise -1/0 and 0/-1 both give -1.
            EXPECT_EQ(state.lTrigger, s.a ^ s.b);
            char want[64];
            // The first value is logged unsigned and the second signed, so the pair -1/0 reads
            // 4294967295/0.
            std::snprintf(want, sizeof want, "Got two Values %u/%d Row=1", static_cast<unsigned>(s.a), s.b);
            EXPECT_TRUE(bHas(lines, want));
        }
        EXPECT_TRUE(points.empty());
        EXPECT_TRUE(device.empty());
    }
}

TEST_F(App2, LabelsAndReadFailures) {
    struct Case {
        int32_t lType;
        void (*fn)(AutomationContext&);
        int32_t lSlot;
        const char* sBusy;
        const char* sNoValues;
    };
    const std::vector<Case> cases = {
        {4, vApp2_Archive, 1, "APP2-Arch MQtt not Ready Row=1", "APP2 Arch Did not get two values at STATE_00"},
        {42, vApp2_Quality, 5, "GasQualit SparkPlug-0 not Ready Row=1",
         "APP2 Quality Did not get two values at STATE_00 Row=1"},
        {43, vApp2_Quality, 7, "GasQualit MQtt-c0 not Ready Row=1",
         "APP2 Quality Did not get two values at STATE_00 Row=1"},
        {32, vApp2_Events, 4, "APP2-Evnt WebPoster not Ready Row=1",
         "Did not get three values at STATE_00 Row=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lType);
        state = RowState{};
        state.OutSlot = c.lSlot;
        row.lType = c.lType;
        // With no registers in the database the trigger read is refused, which leads to the "did
        // not get" message once the slot is free.
        regs.clear();
        ctx.auSlotBusy[iSlotIndex(c.lSlot)] = 1;
        port.sent.clear();
        auto lines = pass(c.fn);
        EXPECT_TRUE(bHas(lines, c.sBusy));
        // A busy output slot stops the pass before it asks the database for anything, so no
        // trigger is consumed while the report could not go out.
        EXPECT_TRUE(port.sent.empty());
        ctx.auSlotBusy[iSlotIndex(c.lSlot)] = 0;
        lines = pass(c.fn);
        EXPECT_TRUE(bHas(lines, c.sNoValues));
        EXPECT_TRUE(rpts.empty());
        EXPECT_EQ(state.lState, 0);
    }
}

// Walks one full cycle: idle finds 60 bytes, three passes read and report one event apiece, then
// the row waits for the acknowledgement and resets the points.
TEST_F(Events, SixtyBytesAreThreeEventsThenTheAcknowledgement) {
    vEvent(0, 0x1, 0);
    vEvent(1, 0x1, 0x8);  // bit 3 of word 2: report Rpt+1
    vEvent(2, 0x10, 0x7);
    vCounts(60, 0, 77);

    auto lines = vPass();
    EXPECT_TRUE(bHas(lines, "Got three Values 60/0/77 Row=1"));
    EXPECT_EQ(state.lState, EVT_READING);
    EXPECT_EQ(state.lTrigger, kData);
    EXPECT_EQ(state.ulDeadline, static_cast<uint32_t>(now + 60));
    // Events are waiting, so the empty flag drops to 0 before the first one is read.
    EXPECT_EQ(pointsAt(kEmpty), (std::vector<Put>{{kEmpty, {0}}}));

    lines = vPass();
    // The values are logged in hex: 1001 is 3e9, 1003 is 3eb and 1004 is 3ec.
    EXPECT_TRUE(bHas(lines, "Got 10 Values 1/3e9/0/3eb/3ec Row=1"));
    EXPECT_TRUE(bHas(lines, "NOT End of EVENTS BUFFER 40 Bytes @-31011 Row=1"));
    // The event's ten values into Data..Data+9, one point at a time.
    for (int w = 0; w < 10; ++w) EXPECT_EQ(pointsAt(kData + w).size(), 1u) << w;
    EXPECT_EQ(regs[kData + 1], 1001);
    vPass();
    // Two of three events are done; the read flag must stay down until the last, or the buffer
    // could be taken as finished too early.
    EXPECT_TRUE(pointsAt(kRead).empty());
    lines = vPass();
    EXPECT_FALSE(bHas(lines, "NOT End of EVENTS BUFFER"));
    // The third event has 0x7 in word 2, which sets bits 0 to 2 but not bit 3, so it falls back to
    // report 100.
    EXPECT_EQ(rpts, (std::vector<int32_t>{100, 101, 100}));
    EXPECT_EQ(row.lReport, 100);
    // The last event's values stand in Data..Data+9.
    EXPECT_EQ(regs[kData], 0x10);
    EXPECT_EQ(regs[kData + 1], 3001);
    EXPECT_EQ(state.lState, EVT_WAIT_ACK);
    EXPECT_EQ(pointsAt(kRead), (std::vector<Put>{{kRead, {1}}}));
    // The acknowledged count is zeroed before the wait, so a value left from an earlier cycle
    // cannot pass for the new acknowledgement.
    EXPECT_EQ(pointsAt(kTrgR + 1), (std::vector<Put>{{kTrgR + 1, {0}}}));
    EXPECT_TRUE(pointsAt(kTrgR).empty());

    // No acknowledgement yet: waiting on.
    regs[kTrgR] = 60;
    lines = vPass();
    EXPECT_TRUE(bHas(lines, "<<< STATE_03 >>> Row=1"));
    EXPECT_EQ(state.lState, EVT_WAIT_ACK);
    regs[kTrgR + 1] = 60;
    // Half of the 60 seconds allowed, so the acknowledgement still arrives in time.
    now += 30;
    points.clear();
    lines = vPass();
    EXPECT_TRUE(bHas(lines, "ACK Reply detected 60 bytes. Reset for next Events Row=1"));
    EXPECT_EQ(state.lState, EVT_IDLE);
    // The order is part of the check: read flag, bytes left, acknowledged bytes, then empty flag.
    EXPECT_EQ(points, (std::vector<Put>{{kRead, {0}}, {kTrgR, {0}}, {kTrgR + 1, {0}}, {kEmpty, {0}}}));
    EXPECT_EQ(rpts.size(), 3u);
    // Idle with nothing left: the empty flag goes to 1.
    points.clear();
    vPass();
    EXPECT_EQ(points, (std::vector<Put>{{kEmpty, {1}}}));
}

// An event takes 20 bytes and is read while more than 16 are left. From 36 bytes one event leaves
// 16 and the buffer ends; from 37 it leaves 17, so a second is read. A negative count gives none.
TEST_F(Events, BytesLeftGiveTheNumberOfEvents) {
    struct Case {
        int32_t lLeft;
        size_t uEvents;
    };
    for (const Case& c : std::vector<Case>{{0, 0}, {16, 0}, {17, 1}, {20, 1}, {36, 1}, {37, 2}, {60, 3}, {-40, 0}}) {
        SCOPED_TRACE(c.lLeft);
        state = RowState{};
        state.OutSlot = SLOT_NONE;
        rpts.clear();
        // Written anew for each case, because the events read in the case before were copied over
        // Data..Data+9. The fourth event shows that reading stops at the count and not at the end
        // of the data.
        for (int k = 0; k < 4; ++k) vEvent(k, 1, 0);
        vCounts(c.lLeft, 0, 0);
        // Three events need four passes, one to find them and three to read them; the limit of six
        // ends the cases that never leave idle.
        for (int k = 0; k < 6 && state.lState != EVT_WAIT_ACK; ++k) vPass();
        EXPECT_EQ(rpts.size(), c.uEvents);
        EXPECT_EQ(state.lState, c.uEvents ? EVT_WAIT_ACK : EVT_IDLE);
    }
}

TEST_F(Events, EmptyMaskEndsTheBuffer) {
    vEvent(0, 1, 0);
    vEvent(1, 0, 0);
    // The count promises three events, but the zero mask of the second ends the buffer early.
    vCounts(60, 0, 0);
    vPass();
    vPass();
    points.clear();
    const auto lines = vPass();
    EXPECT_TRUE(bHas(lines, "?? No bits set in BitMask from 31011 Row=1"));
    EXPECT_EQ(rpts.size(), 1u);
    EXPECT_EQ(state.lState, EVT_WAIT_ACK);
    // Unlike the normal end, this path also zeroes the bytes left, as the count no longer matches
    // what was read.
    EXPECT_EQ(points, (std::vector<Put>{{kTrgR + 1, {0}}, {kTrgR, {0}}, {kRead, {1}}}));
    // The event's values do not reach Data.
    EXPECT_EQ(regs[kData + 1], 1001);
}

TEST_F(Events, AcknowledgementTimeOutAndUnknownStates) {
    vEvent(0, 1, 0);
    vCounts(20, 0, 0);
    vPass();
    vPass();
    ASSERT_EQ(state.lState, EVT_WAIT_ACK);
    // Now equal to the deadline still counts as waiting; the time-out comes one second later.
    now += 60;
    vPass();
    EXPECT_EQ(state.lState, EVT_WAIT_ACK);
    now += 1;
    points.clear();
    auto lines = vPass();
    EXPECT_TRUE(bHas(lines, "STATE_03 Timeout. Back to STATE_00 Row=1"));
    EXPECT_EQ(state.lState, EVT_IDLE);
    EXPECT_TRUE(points.empty());  // the points stay as they were

    // None of these values is a state the handler knows, so a pass only logs the number and
    // returns the row to idle.
    for (int32_t s : {1, 7, -3}) {
        state.lState = s;
        port.sent.clear();
        lines = vPass();
        EXPECT_TRUE(bHas(lines, "App2Evts hit Default " + std::to_string(s) + " state to 00 Row=1"));
        EXPECT_EQ(state.lState, EVT_IDLE);
    }
}

TEST_F(Events, UnreadEventIsReadAgain) {
    vCounts(60, 0, 0);
    vPass();
    ASSERT_EQ(state.lState, EVT_READING);
    // The buffer is not in the database yet.
    auto lines = vPass();
    EXPECT_TRUE(bHas(lines, "Did not get three values at STATE_02 Row=1"));
    EXPECT_EQ(state.lState, EVT_READING);
    // The read address does not move on after a failed read, so the next pass asks for the same
    // event and none is skipped.
    EXPECT_EQ(state.lTrigger, kData);
    vEvent(0, 1, 0);
    vPass();
    EXPECT_EQ(rpts.size(), 1u);
    // A buffer that would run past the last register is not asked for.
    state.lTrigger = 65530;
    // Ten registers from 65530 would end at 65539, beyond 65535.
    port.sent.clear();
    lines = vPass();
    EXPECT_TRUE(bHas(lines, "Did not get three values at STATE_02 Row=1"));
    for (const auto& s : port.sent) EXPECT_NE(s.uCmd, static_cast<uint32_t>(CMD_READ_DATA));
}

TEST_F(Events, RptPlusOneIsLoadedForTheRowsOutput) {
    // Only the row's own report is loaded at start-up.
    const std::string sDir = root.string();
    // Both definitions exist on disk, so 101 can be loaded later when an event first selects it.
    for (uint16_t w : {100, 101}) {
        ReportDefinition d;
        std::snprintf(d.head.acName, sizeof d.head.acName, "ev%u", w);
        std::vector<uint8_t> b(d.uSize());
        saltrune::ByteWriter wr(b.data(), b.size());
        ASSERT_TRUE(d.bWrite(wr));
        std::FILE* fp = std::fopen(sReportFilePath(sDir, w).c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        std::fwrite(b.data(), 1, b.size(), fp);
        std::fclose(fp);
    }
    ReportList list(sDir);
    list.vFindOpenReports(100, 1);
    ReportRecord* own = list.pFind(100);
    ASSERT_NE(own, nullptr);
    // Distinctive values, so the check below can tell that report 101 took its slot and queue from
    // the row's own report.
    own->uOutputSlot = 4;
    own->lOutputQueue = 321;
    state.Report = own;
    ctx.pReports = &list;
    ASSERT_EQ(list.pFind(101), nullptr);

    vEvent(0, 1, 0);
    vEvent(1, 1, 0x8);
    vCounts(40, 0, 0);
    // One pass finds the 40 bytes and two read the events; the second event has the selecting bit
    // set and brings in 101.
    for (int k = 0; k < 3; ++k) vPass();
    EXPECT_EQ(rpts, (std::vector<int32_t>{100, 101}));
    const ReportRecord* plus = list.pFind(101);
    ASSERT_NE(plus, nullptr);
    EXPECT_EQ(plus->uOutputSlot, 4u);
    EXPECT_EQ(plus->lOutputQueue, 321);
    EXPECT_EQ(std::string(plus->head.acName), "ev101");
    // The list is local to this test while ctx belongs to the fixture and outlives it.
    ctx.pReports = nullptr;
}

TEST(EventReport, SelectingBit) {
    // Word 2 has bits 3 and 31 set and word 9 has bit 1, covering the sign bit and the last word.
    const int32_t ev[10] = {1, 0, static_cast<int32_t>(0x80000008u), 0, 0, 0, 0, 0, 0, 0x2};
    struct Case {
        int32_t lBit, lWord, lWant;
    };
    // A bit outside 0 to 31 or a word outside 0 to 9 selects nothing and gives the base report 50,
    // as does a clear bit such as bit 2 of word 2.
    for (const Case& c : std::vector<Case>{{3, 2, 51}, {2, 2, 50}, {31, 2, 51}, {32, 2, 50}, {-1, 2, 50},
                                           {1, 9, 51}, {1, 10, 50}, {3, -1, 50}}) {
        SCOPED_TRACE(testing::Message() << c.lBit << "/" << c.lWord);
        EXPECT_EQ(lEventReport(50, ev, c.lBit, c.lWord), c.lWant);
    }
}

}  // namespace
