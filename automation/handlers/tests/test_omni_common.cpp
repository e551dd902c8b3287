// What every OMNI row shares: its busy label, nothing touched while its
// output is busy, unknown states back to idle.
#include "handlers/omni6.hpp"
#include "handlers/omni7.hpp"
#include "handlers/omni_archive.hpp"
#include "omni_fixture.hpp"

using namespace handler_test;
using namespace saltrune::automation;

namespace {

class OmniRows : public OmniFixture {};

// A handler is put in state 2 with output slot 3 flagged busy, then must say its own label, send
// nothing and keep its state. One function can serve several types: vOmni7_Alarm takes 19 to 21
// here, vOmni6_Misc 22 and 26.
TEST_F(OmniRows, BusyLabelAndUnknownStateByType) {
    struct Case {
        int32_t lType;
        void (*fn)(AutomationContext&);
        const char* sBusy;
    };
    const std::vector<Case> cases = {
        {0, vOmni_Archive, "Omni-Arch MQtt-X1 not Ready Row=1"},
        {16, vOmni7_Batch, "Omni-7k MQtt-X1 not Ready Row=1"},
        {17, vOmni7_Snap, "Omni-7snap MQtt-X1 not Ready Row=1"},
        {19, vOmni7_Alarm, "Omni-7evnt MQtt-X1 not Ready Row=1"},
        {20, vOmni7_Alarm, "Omni-7evnt MQtt-X1 not Ready Row=1"},
        {21, vOmni7_Alarm, "Omni-7evnt MQtt-X1 not Ready Row=1"},
        {18, vOmni6_Batch, "Omni-6k MQtt-X1 not Ready Row=1"},
        {22, vOmni6_Misc, "Omni-6k MQtt-X1 not Ready Row=1"},
        {26, vOmni6_Misc, "Omni-6k MQtt-X1 not Ready Row=1"},
    };
    // The registers the row names are all readable and polled beforehand, so an empty port.sent
    // comes from the busy flag and not from missing data.
    row.lTrigReg = 40001;
    row.lTrigVal = 40020;
    row.lTimeWrap = 40010;
    row.lInhibit = 40040;
    row.lData = 40101;
    vDevice(40001, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    vDevice(40101, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    vDevice(40010, {0});
    vDevice(40020, {0});
    vDevice(40040, {0});
    vPoll();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lType);
        row.lType = c.lType;
        state = RowState{};
        state.OutSlot = 3;
        state.lState = 2;
        ctx.auSlotBusy[iSlotIndex(3)] = 1;
        vClearLogs();
        const auto lines = captureDiag("ReportProc", [&] { c.fn(ctx); });
        EXPECT_TRUE(bHas(lines, c.sBusy));
        EXPECT_TRUE(port.sent.empty());  // not even the trigger block
        EXPECT_EQ(state.lState, 2);
        // The flag has to drop before the odd states are tried: while it is raised the handler
        // leaves the state alone, as the check of state 2 just showed.
        ctx.auSlotBusy[iSlotIndex(3)] = 0;
        for (int32_t lOdd : {5, -1, 99, 21}) {
            state.lState = lOdd;
            c.fn(ctx);
            EXPECT_EQ(state.lState, 0) << lOdd;
        }
        EXPECT_EQ(reports, 0);
    }
}

// State 1 waits for 40010 to read 0 and then takes the marker in 40020 as its baseline. While the
// marker is unreadable the row stays in state 1 and writes nothing to 40500. Once it reads 0x77,
// the next call keeps that in lTrigger, moves to state 2 and sets 40500 to 1 once.
TEST_F(OmniRows, MarkerUnreadableWhenReadyRetriesTheReadyTest) {
    // A baseline of zeros (a refused read) would take old data for new.
    for (int32_t lType : {16, 17, 20}) {
        SCOPED_TRACE(lType);
        row.lType = lType;
        row.lTrigReg = 40001;
        row.lTimeWrap = 40010;
        row.lTrigVal = 40020;
        row.lParam1 = 40500;
        state = RowState{};
        state.OutSlot = SLOT_NONE;
        state.lState = 1;
        state.lTrigger = 8;
        state.ulDeadline = static_cast<uint32_t>(now + 120);
        regs.clear();
        regs[40001] = 8;
        regs[40010] = 0;  // ready; the marker is not in the database
        vClearLogs();
        auto fn = lType == 16 ? vOmni7_Batch : lType == 17 ? vOmni7_Snap : vOmni7_Alarm;
        const auto lines = captureDiag("ReportProc", [&] { fn(ctx); });
        EXPECT_TRUE(bHas(lines, "Did not get one value at STATE_01 from 40020 Row=1"));
        EXPECT_EQ(state.lState, 1);
        EXPECT_TRUE(setsOf(40500).empty());  // no scan asked for yet
        regs[40020] = 0x77;
        fn(ctx);
        EXPECT_EQ(state.lState, 2);
        EXPECT_EQ(state.lTrigger, 0x77);
        EXPECT_EQ(setsOf(40500), std::vector<int32_t>{1});
    }
}

TEST_F(OmniRows, RefusedCommandRegisterIsNoAcknowledgement) {
    row.lType = 25;
    row.lTrigReg = 40001;
    row.lTimeWrap = 40010;
    row.lTrigVal = 40020;
    state.lState = 4;
    // The deadline lies 120 seconds ahead. The clock is later moved by exactly 120, so reaching
    // the deadline is enough to end the wait and no further second is needed.
    state.ulDeadline = static_cast<uint32_t>(now + 120);
    regs[40020] = 1;  // the command register is not in the database: refused
    vOmni6_Misc(ctx);
    EXPECT_EQ(state.lState, 4);
    vDbmSilent(true);  // nor is an unanswered read; the deadline still ends the wait
    vOmni6_Misc(ctx);
    EXPECT_EQ(state.lState, 4);
    now += 120;
    vOmni6_Misc(ctx);
    EXPECT_EQ(state.lState, 0);
}

TEST_F(OmniRows, MiscWithoutInhibitRegisterReadsNone) {
    row.lType = 22;
    row.lTrigReg = 40001;
    row.lTimeWrap = 40010;
    row.lTrigVal = 40020;
    row.lInhibit = 0;
    vDevice(40001, {5, 0, 0, 0, 0});
    vDevice(40010, {0});
    vDevice(40020, {0});
    vPoll();
    vOmni6_Misc(ctx);
    // A zero in lInhibit means there is no such register, so address 0 must not turn up among the
    // reads. The row still gets to state 4 with a single point set, at 40010.
    EXPECT_EQ(std::count(reads.begin(), reads.end(), 0), 0);
    EXPECT_EQ(state.lState, 4);
    EXPECT_TRUE(pointSets.size() == 1 && pointSets[0].lAddress == 40010);
}

}  // namespace
