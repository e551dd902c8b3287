// The OMNI 6000 rows: change words of the trigger bits, the report time
// register, the report code each miscellaneous type writes, the command
// register's done bits, the inhibit register and the batch delay.
#include "handlers/omni6.hpp"
#include "omni_fixture.hpp"

using namespace handler_test;
using namespace saltrune::automation;

namespace {

// Drives the miscellaneous and batch handlers pass by pass against a simulated device and checks
// what they write, scan and report. Two copies of the registers matter: `device` holds what the
// device has, and the database copy follows it only when vPoll runs, so the place of a poll in a
// test decides what the handler can see. A transfer starts on a changed trigger, waits for the
// command register to clear and for the marker at kTrVal to change, then reports and returns to
// state 0. Time moves only when a test advances `now`, which makes the deadlines exact to the
// second.
constexpr int32_t kBits = 10001;
constexpr int32_t kRegs = 40001;
constexpr int32_t kTWrp = 40010;
constexpr int32_t kTrVal = 40020;
constexpr int32_t kInhbt = 40040;

class Omni6 : public OmniFixture {
protected:
    void SetUp() override {
        OmniFixture::SetUp();
        row.lTimeWrap = kTWrp;
        row.lTrigVal = kTrVal;
        row.lParam1 = -10003;
        scanOnly = {kTrVal};
        vDevice(kBits, {0, 0, 0, 0, 0});
        vDevice(kRegs, {0, 0, 0, 0, 0});
        vDevice(kTWrp, {0});
        vDevice(kTrVal, {0x4000});
        vDevice(kInhbt, {0});
        vPoll(true);
        // A command: the device clears its command bits (leaving others)
        // and has new data for the next scan.
        onDeviceWrite = [this](int32_t a, int32_t v) {
            // Only a write to the command register counts as a command; with bDeviceTakes off the
            // device ignores it, which is how the time-out tests stall a transfer.
            if (a != kTWrp || !bDeviceTakes) return;
            // 0x1234 has no bit among 19 to 23, so it reads as done although it is not zero; the
            // batch command 1 is cleared to 0.
            device[kTWrp] = v == 1 ? 0 : 0x1234;
            // Moving the marker is what lets the handler leave its wait for new data.
            device[kTrVal] += 0x11;
        };
    }
    void vPass() {
        if (row.lType == OMNI6_BATCH_TYPE)
            vOmni6_Batch(ctx);
        else
            vOmni6_Misc(ctx);
    }
    // Passes a second apart, polled after each, until idle (or a bound).
    void vCycle(int iMax = 700) {
        // The state is tested after the pass, so an idle row with nothing to do returns after one
        // round. The bound of 700 leaves room for the longest batch delay tested, 480 seconds.
        for (int i = 0; i < iMax; ++i) {
            vPass();
            vPoll();
            now += 1;
            if (state.lState == 0) return;
        }
    }
    void vTriggers(int32_t lAddress, std::initializer_list<int32_t> v) {
        vDevice(lAddress, v);
        vPoll();
    }
    bool bDeviceTakes = true;
};

TEST(Omni6Words, ChangeWordAndCodes) {
    // Each nonzero register sets the bit of its index: registers 1 and 4 give 0x02 + 0x10 = 0x12.
    // The size and sign of the value do not matter, as -1 and 7 below show.
    EXPECT_EQ(lChangeWord(std::array<int32_t, 5>{0, 1, 0, 0, 1}), 0x12);
    EXPECT_EQ(lChangeWord(std::array<int32_t, 5>{0, 0, 0, 0, 1}), 0x10);
    EXPECT_EQ(lChangeWord(std::array<int32_t, 5>{-1, 7, 1, 1, 1}), 0x1F);
    // 21 and 27 lie just outside the miscellaneous types 22 to 26 and get no code.
    EXPECT_EQ(lOmni6MiscCode(21), 0);
    EXPECT_EQ(lOmni6MiscCode(27), 0);
}

TEST_F(Omni6, MiscRowsByTypeAndVariant) {
    struct Case {
        int32_t lType;
        int32_t lCode;
        int32_t lTrgR;
    };
    std::vector<Case> cases;
    // Indexed by type minus 22. The codes do not rise with the type: type 23 writes bit 23, type
    // 24 bit 21 and type 26 bit 19.
    const int32_t codes[] = {0x100000, 0x800000, 0x200000, 0x400000, 0x80000};
    for (int32_t t = 22; t <= 26; ++t)
        for (int32_t lTrgR : {kBits, kRegs}) cases.push_back({t, codes[t - 22], lTrgR});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lType) + " at " + std::to_string(c.lTrgR));
        const bool bBits = c.lTrgR == kBits;
        row.lType = c.lType;
        row.lTrigReg = c.lTrgR;
        row.lInhibit = kInhbt;
        state = RowState{};
        state.OutSlot = SLOT_NONE;
        // Both trigger blocks are zeroed, so values left by the case before cannot start a
        // transfer here.
        vTriggers(kBits, {0, 0, 0, 0, 0});
        vTriggers(kRegs, {0, 0, 0, 0, 0});
        vClearLogs();
        reports = 0;
        vCycle();
        EXPECT_TRUE(deviceWrites.empty());  // nothing seen yet
        // A change: the code, the busy marks, one report.
        if (bBits)
            vTriggers(kBits, {0, 1, 0, 0, 1});
        else
            vTriggers(kRegs, {1700000123, 5, 0, 0, 0});
        vPass();
        EXPECT_EQ(deviceWrites, (std::vector<Write>{{kProt, kTWrp, c.lCode}}));
        // The busy mark goes into the database, not to the device, and covers bit 19 as well in
        // the register variant: 0xF80000 against 0xF00000.
        EXPECT_EQ(setsOf(kTWrp), std::vector<int32_t>{bBits ? 0xF00000 : 0xF80000});
        EXPECT_EQ(setsOf(kInhbt), std::vector<int32_t>{1});
        EXPECT_EQ(state.lState, 4);
        EXPECT_EQ(scans, std::vector<int32_t>{3});
        vPass();  // not polled: the database copy still reads busy
        EXPECT_EQ(state.lState, 4);
        vPoll();
        vCycle();
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(setsOf(kInhbt), (std::vector<int32_t>{1, 0}));
        // The trigger still holds the same values, so a further cycle must not report it again.
        vCycle();
        EXPECT_EQ(reports, 1);
        // Bits going off count as a change; the second register alone does not.
        if (bBits) {
            // The change word goes from 0x12 to 0x10, which differs from the one remembered, so it
            // starts a transfer although no bit was newly set.
            vTriggers(kBits, {0, 0, 0, 0, 1});
            vCycle();
            vCycle();
            EXPECT_EQ(reports, 2);
        } else {
            vTriggers(kRegs, {1700000123, 6, 0, 0, 0});
            vCycle();
            EXPECT_EQ(reports, 1);
        }
        // Inhibited: the inhibit register alone is read, nothing said.
        vDevice(kInhbt, {3});
        // These values would start a transfer in both variants, so the silence below comes from
        // the inhibit register.
        vTriggers(c.lTrgR, {9, 9, 9, 9, 9});
        vClearLogs();
        const auto lines = captureDiag("ReportProc", [&] { vPass(); });
        EXPECT_EQ(reads, std::vector<int32_t>{kInhbt});
        EXPECT_TRUE(deviceWrites.empty());
        EXPECT_TRUE(lines.empty());
        // Releases the inhibit register again, since the next case uses the same one.
        vTriggers(kInhbt, {0});
    }
}

TEST_F(Omni6, MiscCommandDoneOnlyWhenBits19To23Clear) {
    row.lType = 24;
    row.lTrigReg = kRegs;
    bDeviceTakes = false;
    vTriggers(kRegs, {100, 0, 0, 0, 0});
    vPass();
    ASSERT_EQ(writesTo(kTWrp), (std::vector<Write>{{kProt, kTWrp, 0x200000}}));
    // Each value keeps at least one bit of the mask 0xF80000: bit 21, bit 19, all five, then bit
    // 23 with low bits set beside it.
    for (int32_t lAck : {0x200000, 0x80000, 0xF80000, 0x800000 | 0xFF}) {
        device[kTWrp] = lAck;
        vPoll();
        vPass();
        EXPECT_EQ(state.lState, 4) << std::hex << lAck;
    }
    device[kTWrp] = 0x7FFFF | 0x1000000;  // every bit but 19..23
    vPoll();
    const auto lines = captureDiag("ReportProc", [&] { vPass(); });
    EXPECT_TRUE(bHas(lines, "Jump to STATE_01!!! Row=1"));
    EXPECT_EQ(state.lState, 1);
}

TEST_F(Omni6, MiscTimeOutsReleaseTheInhibitRegister) {
    row.lType = 22;
    row.lTrigReg = kRegs;
    row.lInhibit = kInhbt;
    // A positive Parm1 names a status point that is set to 1 for the transfer and back to 0 at its
    // end, in place of a scan number.
    row.lParam1 = 40500;
    bDeviceTakes = false;
    vTriggers(kRegs, {100, 0, 0, 0, 0});
    vPass();
    // The deadline is 120 seconds after the command: at 119 the row still waits, one second later
    // it gives up.
    now += 119;
    vPass();
    EXPECT_EQ(state.lState, 4);
    now += 1;
    auto lines = captureDiag("ReportProc", [&] { vPass(); });
    EXPECT_TRUE(bHas(lines, "Timed out waiting for TrigACK f00000 vs 0x00 Row=1") ||
                bHas(lines, "Timed out waiting for TrigACK f80000 vs 0x00 Row=1"));
    EXPECT_EQ(state.lState, 0);
    EXPECT_EQ(setsOf(kInhbt), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(setsOf(40500), (std::vector<int32_t>{1, 0}));
    // The same report time is not asked for again.
    vClearLogs();
    // The report time 100 was remembered when the command went out, so a timed-out request is not
    // repeated until the time changes.
    vPass();
    EXPECT_TRUE(deviceWrites.empty());

    // Command taken, data never changes: one deadline for both waits.
    bDeviceTakes = true;
    onDeviceWrite = [this](int32_t a, int32_t) {
        if (a == kTWrp) device[kTWrp] = 0;
    };
    vTriggers(kRegs, {200, 0, 0, 0, 0});
    vPass();
    vPoll();
    // Taking the command after 60 seconds does not restart the clock. 60 + 59 = 119 still waits
    // and 120 ends it; a fresh deadline in state 1 would have run to 180.
    now += 60;
    vPass();
    EXPECT_EQ(state.lState, 1);
    now += 59;
    vPass();
    EXPECT_EQ(state.lState, 1);
    now += 1;
    lines = captureDiag("ReportProc", [&] { vPass(); });
    EXPECT_TRUE(bHas(lines, "Timed out waiting for Trigger 4000 vs 4000 Row=1"));
    EXPECT_EQ(state.lState, 0);
    EXPECT_EQ(reports, 0);
}

TEST_F(Omni6, MiscMarkerThatCannotBeReadPostponesTheRequest) {
    row.lType = 23;
    row.lTrigReg = kRegs;
    // Gone from both copies, so a poll cannot bring the marker back before the test restores it.
    regs.erase(kTrVal);
    device.erase(kTrVal);
    vTriggers(kRegs, {100, 0, 0, 0, 0});
    const auto lines = captureDiag("ReportProc", [&] { vPass(); });
    EXPECT_TRUE(bHas(lines, "Did not get one value at STATE_00 from 40020 Row=1"));
    EXPECT_TRUE(deviceWrites.empty());
    EXPECT_EQ(state.lState, 0);
    vDevice(kTrVal, {0x10});
    vPoll(true);
    // The trigger is still 100. It starts the command now, which shows that the failed pass did
    // not mark it as handled.
    vPass();
    EXPECT_EQ(writesTo(kTWrp), (std::vector<Write>{{kProt, kTWrp, 0x800000}}));
}

TEST_F(Omni6, BatchBitsAndRegisterVariants) {
    row.lType = OMNI6_BATCH_TYPE;
    // For a batch row this is a delay in seconds, not a register address as in the miscellaneous
    // rows.
    row.lInhibit = 10;
    // Bits: each change word starts a transfer after the inhibit delay.
    row.lTrigReg = kBits;
    vTriggers(kBits, {0, 1, 0, 0, 1});
    auto lines = captureDiag("ReportProc", [&] { vPass(); });
    EXPECT_TRUE(bHas(lines, "BatchChangeBits=0x12 Prev=0x0 Row=1"));
    EXPECT_EQ(state.lState, 20);
    EXPECT_EQ(scans, std::vector<int32_t>{3});
    device[kTrVal] = 0x4444;  // the batch's data
    vPoll(true);
    const std::time_t t0 = now;
    vCycle();
    EXPECT_EQ(reports, 1);
    EXPECT_GE(now - t0, 10);
    EXPECT_TRUE(deviceWrites.empty());  // the bits variant writes no command
    vTriggers(kBits, {0, 0, 0, 0, 1});
    device[kTrVal] = 0x5555;
    vCycle();
    vCycle();
    EXPECT_EQ(reports, 2);

    // Registers: only the first decides; TWrp is written 1.
    state = RowState{};
    state.OutSlot = SLOT_NONE;
    reports = 0;
    row.lTrigReg = kRegs;
    vTriggers(kRegs, {1700000000, 1, 0, 0, 0});
    vCycle();
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(writesTo(kTWrp), (std::vector<Write>{{kProt, kTWrp, 1}}));
    // Only the second register moves, from 1 to 2, so neither a report nor a second command may
    // follow.
    vTriggers(kRegs, {1700000000, 2, 0, 0, 0});
    vCycle();
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(writesTo(kTWrp).size(), 1u);
}

TEST_F(Omni6, BatchInhibitDefaultAndCap) {
    row.lType = OMNI6_BATCH_TYPE;
    row.lTrigReg = kRegs;
    row.lTimeWrap = 0;  // no command register
    struct Case {
        int32_t lInhbt, lRowAfter, lMin, lMax;
    };
    int32_t lTime = 100;
    // Zero is replaced by 20 in the row itself. 600 stays in the row, but the wait is cut to 480.
    // The four seconds of slack cover the passes around the delay.
    for (const Case c : {Case{0, 20, 20, 24}, Case{600, 600, 480, 484}}) {
        SCOPED_TRACE(c.lInhbt);
        row.lInhibit = c.lInhbt;
        state = RowState{};
        state.OutSlot = SLOT_NONE;
        reports = 0;
        // A new time for each case, so the trigger differs from the one used before.
        vTriggers(kRegs, {lTime++, 0, 0, 0, 0});
        device[kTrVal] += 1;
        vPoll(true);
        const std::time_t t0 = now;
        vCycle();
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(row.lInhibit, c.lRowAfter);
        EXPECT_GE(now - t0, c.lMin);
        EXPECT_LE(now - t0, c.lMax);
        EXPECT_TRUE(deviceWrites.empty());
    }
}

}  // namespace
