// The chart engine on assembled charts (saltrune_test/plc_images/charts_images.py): the
// evolution cycle by cycle, chart control over the hierarchy, the action
// queues by level and the bounded work lists and action pool.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "charts.hpp"
#include "kernel_fixture.hpp"
#include "timers.hpp"

namespace saltrune::plc::test {
namespace {

class ChartTest : public KernelFixture {
protected:
    void start(const std::string& sImage) { ASSERT_EQ(uStart(sImage), 0); }
    void cycles(int n = 1) {
        for (int i = 0; i < n; ++i) k->kal_exec();
    }
    int32_t ana(uint16_t n) { return k->lAna(n); }
    bool active(uint16_t s) { return k->charts.ste_testact(s) != 0; }
    std::vector<uint16_t> activeSteps() {
        std::vector<uint16_t> v;
        for (uint16_t s = 1; s <= k->image.NB_STEP; ++s)
            if (active(s)) v.push_back(s);
        return v;
    }
    uint8_t status(uint16_t p) { return k->charts.prg_get_status(p); }
};

// chart_sequence: steps S1 1, S2 2, S3 3; transitions T0 1, T1 2, T2 3,
// T3 4; booleans B 1, C 2, D 3; analogs A 2, R 3, X 4, E2 5, X2 6.
enum : uint16_t { S1 = 1, S2, S3 };
enum : uint16_t { T0 = 1, T1, T2, T3 };
enum : uint16_t { A = 2, R, X, E2, X2 };

TEST_F(ChartTest, InitialStepRunsEntryAndRepeatInItsFirstCycle) {
    start("chart_sequence.img");
    EXPECT_EQ(status(1), PRG_ACTIVE);
    EXPECT_TRUE(activeSteps().empty());  // the initial transition crosses in the first cycle
    k->vSetBoo(1, 1);                   // T1 true from the start
    cycles();
    EXPECT_EQ(activeSteps(), std::vector<uint16_t>{S1});
    EXPECT_EQ(ana(A), 1);
    EXPECT_EQ(ana(R), 1);
    // T1 became examinable only now: crossed in the second cycle, where S1
    // runs its exit and no longer its repeat action.
    cycles();
    EXPECT_EQ(activeSteps(), std::vector<uint16_t>{S2});
    EXPECT_EQ(ana(R), 1);
    EXPECT_EQ(ana(X), 1);
    EXPECT_EQ(ana(E2), 1);
    EXPECT_EQ(ana(A), 1);
    k->vSetBoo(2, 1);
    k->vSetBoo(1, 0);
    cycles();
    EXPECT_EQ(activeSteps(), std::vector<uint16_t>{S1});
    EXPECT_EQ(ana(A), 2);
    EXPECT_EQ(ana(R), 2);
    EXPECT_EQ(ana(X2), 1);
    k->vSetBoo(2, 0);
    cycles(3);
    EXPECT_EQ(ana(R), 5);
    EXPECT_EQ(ana(A), 2);
    EXPECT_EQ(k->charts.uFreeActions(), 4u * (1 + 2) + 1);
}

TEST_F(ChartTest, StepTimeCountsFromActivationModuloOneDay) {
    start("chart_sequence.img");
    auto at = [&](uint32_t uDate) {
        k->LAST_DATE = uDate;
        k->evo_cycle();
    };
    at(TMR_DAY_MS - 1000);  // S1 active from here
    k->LAST_DATE = TMR_DAY_MS - 1000;
    EXPECT_EQ(k->charts.ste_readtim(S1), 0u);
    k->LAST_DATE = 500;  // past midnight
    EXPECT_EQ(k->charts.ste_readtim(S1), 1500u);
    k->LAST_DATE = TMR_DAY_MS - 1000;  // exactly one day
    EXPECT_EQ(k->charts.ste_readtim(S1), 0u);
    k->vSetBoo(1, 1);
    at(4000);  // S1 left after 5 s: its duration stays
    EXPECT_FALSE(active(S1));
    k->LAST_DATE = 90000;
    EXPECT_EQ(k->charts.ste_readtim(S1), 5000u);
    EXPECT_EQ(k->charts.ste_readtim(S2), 86000u);
    EXPECT_EQ(k->charts.ste_readtim(S3), 0u);  // never active
    EXPECT_EQ(k->charts.ste_readtim(0), 0u);
    EXPECT_EQ(k->charts.ste_readtim(uint16_t(k->image.NB_STEP + 1)), 0u);
}

// chart_branches: S1..S5 1..5; T0..T5 1..6; B 1; analogs E2 2, E3 3,
// E4 4, X4 5, E5 6.
TEST_F(ChartTest, ParallelBranchesJoinAndASelfLoopKeepsItsStep) {
    start("chart_branches.img");
    k->vSetBoo(1, 1);
    cycles();
    EXPECT_EQ(activeSteps(), std::vector<uint16_t>{1});
    cycles();  // T1 and T2 both leave S1: both branches
    EXPECT_EQ(activeSteps(), (std::vector<uint16_t>{2, 3}));
    EXPECT_EQ(ana(2), 1);
    EXPECT_EQ(ana(3), 1);
    cycles();  // T3 waits for both, then crosses the cycle after
    EXPECT_EQ(activeSteps(), std::vector<uint16_t>{4});
    EXPECT_EQ(ana(4), 1);
    cycles();  // T4 and T5: S4 is upstream of both and downstream of T5
    EXPECT_EQ(activeSteps(), (std::vector<uint16_t>{4, 5}));
    EXPECT_EQ(ana(5), 0);  // no exit
    EXPECT_EQ(ana(4), 1);  // no second entry
    cycles(2);
    EXPECT_EQ(activeSteps(), (std::vector<uint16_t>{4, 5}));
    EXPECT_EQ(ana(5), 0);
    EXPECT_EQ(ana(6), 1);
}

TEST_F(ChartTest, JoinWaitsForItsLastUpstreamStep) {
    start("chart_branches.img");
    cycles(2);  // S2, S3 active; B false
    k->vSetBoo(1, 1);
    k->charts.evo_sfc_freeze(1);
    cycles(3);  // frozen: the join is not evaluated, the steps stay
    EXPECT_EQ(activeSteps(), (std::vector<uint16_t>{2, 3}));
    k->charts.evo_sfc_rstart(1);
    cycles();
    EXPECT_EQ(activeSteps(), std::vector<uint16_t>{4});
}

TEST_F(ChartTest, ForcedCrossing) {
    start("chart_sequence.img");
    cycles();  // S1 active, T1 valid, B false
    EXPECT_EQ(k->charts.uValidCount(), 1);
    EXPECT_EQ(k->charts.evo_trs_cc(T2), SFC_REFUSED);  // S2 is not active: not valid
    EXPECT_EQ(k->charts.uValidCount(), 1);
    cycles();
    EXPECT_EQ(activeSteps(), std::vector<uint16_t>{S1});
    EXPECT_EQ(k->charts.evo_trs_cc(T1), 0);  // its condition is false
    cycles();
    EXPECT_EQ(activeSteps(), std::vector<uint16_t>{S2});
    // Without any test: T1 again, whose upstream S1 is no longer active.
    // S1 was not active: it has no exit to run.
    EXPECT_EQ(k->charts.evo_trs_ucc(T1), 0);
    cycles();
    EXPECT_EQ(activeSteps(), std::vector<uint16_t>{S2});
    EXPECT_EQ(ana(X), 1);
    EXPECT_EQ(ana(E2), 1);  // S2 was active already
    for (uint16_t t : {uint16_t(0), uint16_t(k->image.NB_TRANS + 1), uint16_t(0xFFFF)}) {
        EXPECT_EQ(k->charts.evo_trs_cc(t), SFC_REFUSED) << t;
        EXPECT_EQ(k->charts.evo_trs_ucc(t), SFC_REFUSED) << t;
    }
}

// chart_tree: CTL 1 (begin; flags K 1 kill TOP, S 2 start TOP, F 3 freeze
// TOP, G 4 restart TOP, L 5 start LEAF); TOP 2 > MID 3 > LEAF 4, OTHER 5
// beside; per chart a count 2..5 of repeats, X 6 of exits.
TEST_F(ChartTest, ControlOfAParentReachesItsDescendantsOnly) {
    start("chart_tree.img");
    EXPECT_EQ(status(2), PRG_ACTIVE);  // main charts start with the application
    for (uint16_t p : {3, 4, 5}) EXPECT_EQ(status(p), PRG_INACTIVE) << p;
    k->vSetBoo(5, 1);  // LEAF started by the start instruction
    cycles();
    EXPECT_EQ(status(4), PRG_ACTIVE);
    EXPECT_EQ(k->charts.evo_sfc_start(3), 0);
    EXPECT_EQ(k->charts.evo_sfc_start(5), 0);
    EXPECT_EQ(k->charts.evo_sfc_start(5), SFC_REFUSED);
    cycles(2);
    EXPECT_EQ(activeSteps(), (std::vector<uint16_t>{1, 2, 3, 4}));
    int32_t aBefore[6] = {};
    for (uint16_t n = 2; n <= 5; ++n) aBefore[n] = ana(n);

    k->vSetBoo(3, 1);  // freeze TOP: MID and LEAF with it, OTHER not
    cycles(2);
    for (uint16_t p : {2, 3, 4}) EXPECT_EQ(status(p), PRG_FROZEN) << p;
    EXPECT_EQ(status(5), PRG_ACTIVE);
    // The freeze came from the begin program: the repeat actions of that
    // cycle were not run already.
    for (uint16_t n : {2, 3, 4}) EXPECT_EQ(ana(n), aBefore[n]) << n;
    EXPECT_EQ(ana(5), aBefore[5] + 2);
    EXPECT_EQ(k->charts.evo_sfc_freeze(2), SFC_REFUSED);
    EXPECT_EQ(activeSteps(), (std::vector<uint16_t>{1, 2, 3, 4}));

    k->vSetBoo(4, 1);  // restart
    cycles();
    for (uint16_t p : {2, 3, 4, 5}) EXPECT_EQ(status(p), PRG_ACTIVE) << p;
    for (uint16_t n : {2, 3, 4}) EXPECT_EQ(ana(n), aBefore[n] + 1) << n;

    // Killed from the debugger: the exits run in the next cycle although
    // the charts are inactive then.
    EXPECT_EQ(k->charts.uControl(SFC_KILL, 2), 0);
    for (uint16_t p : {2, 3, 4}) EXPECT_EQ(status(p), PRG_INACTIVE) << p;
    EXPECT_EQ(activeSteps(), std::vector<uint16_t>{4});
    EXPECT_EQ(ana(6), 0);
    cycles();
    EXPECT_EQ(ana(6), 3);
    EXPECT_EQ(k->charts.uControl(SFC_KILL, 2), SFC_REFUSED);
    EXPECT_EQ(k->charts.uControl(SFC_RESTART, 2), SFC_REFUSED);

    // Killed from the begin program: the exit runs in the same cycle.
    k->vSetBoo(2, 1);
    cycles();
    EXPECT_EQ(activeSteps(), (std::vector<uint16_t>{1, 4}));
    k->vSetBoo(1, 1);
    cycles();
    EXPECT_EQ(ana(6), 4);
    EXPECT_EQ(status(2), PRG_INACTIVE);
    EXPECT_EQ(status(5), PRG_ACTIVE);
}

TEST_F(ChartTest, NumbersWithoutAChartAreRefusedUntouched) {
    start("chart_tree.img");
    std::vector<uint8_t> before(k->memory.xSpace().begin(), k->memory.xSpace().end());
    for (uint8_t op : {uint8_t(SFC_START), uint8_t(SFC_FREEZE), uint8_t(SFC_KILL), uint8_t(SFC_RESTART), uint8_t(4)})
        for (uint16_t p : {uint16_t(0), uint16_t(1), uint16_t(6), uint16_t(255), uint16_t(0xFFFF)})
            EXPECT_EQ(k->charts.uControl(op, p), SFC_REFUSED) << int(op) << " " << p;
    std::vector<uint8_t> after(k->memory.xSpace().begin(), k->memory.xSpace().end());
    EXPECT_EQ(before, after);
    EXPECT_EQ(k->charts.prg_get_status(1), 0);
    EXPECT_EQ(k->charts.ste_testact(0), 0);
    EXPECT_EQ(k->charts.ste_testact(0xFFFF), 0);
}

// chart_levels: KILLER 1 and VICTIM 2 at level 3, HIGH 3 at 7, LOW 4 at
// 0; analogs VX 2 (VICTIM's exits), ORD 3 (order of entries).
TEST_F(ChartTest, HigherLevelsRunFirstAndAKillFromAnExitOfTheSameLevelWaitsAPass) {
    start("chart_levels.img");
    cycles();
    EXPECT_EQ(ana(3), 12);  // HIGH's entry before LOW's
    EXPECT_EQ(k->charts.uControl(SFC_KILL, 1), 0);
    cycles();  // KILLER's exit kills VICTIM: its exit queued on the running level
    EXPECT_EQ(status(2), PRG_INACTIVE);
    EXPECT_EQ(ana(2), 0);
    cycles();
    EXPECT_EQ(ana(2), 1);
    cycles(2);
    EXPECT_EQ(ana(2), 1);
    EXPECT_EQ(k->charts.uFreeActions(), 4u * (4 + 2) + 1);  // every record back
}

// chart_wide: one chart whose initial transition activates 15 steps, each
// with entry and repeat actions and a transition of its own: more than the
// pool (13 records), the repeat lists (8 entries) and the transition
// lists (12) of one chart hold.
TEST_F(ChartTest, OverfullListsAndPoolReportAndStayInTheirAreas) {
    start("chart_wide.img");
    auto space = k->memory.xSpace();
    const uint32_t uLists = k->memory.uArea(KER_TRS_1), uPoolEnd = k->memory.uArea(KER_TMR_FLAGS);
    const uint32_t uTables = k->memory.uArea(KER_PROGRAM);
    std::vector<uint8_t> before(space.begin(), space.end());
    cycles();
    auto errors = xTakeErrors();
    int n10 = 0, n11 = 0;
    for (auto [c, a] : errors) {
        if (c == KER_ACTION_1) ++n10;
        if (c == KER_ACTION_2) {
            ++n11;
            EXPECT_EQ(a & ACT_ERROR_MARK, ACT_ERROR_MARK);
        }
    }
    EXPECT_EQ(n11, 2);  // 15 entries, 13 records
    EXPECT_EQ(n10, 7 + 3 + 8);  // new-step list, examined list, repeats without a record
    EXPECT_EQ(activeSteps().size(), 15u);
    EXPECT_EQ(ana(2), 13);
    EXPECT_EQ(ana(3), 0);  // the entries took the whole pool
    // Nothing written outside the lists, the pool and the chart tables.
    for (uint32_t i = 0; i < space.size(); ++i) {
        bool bChartArea = (i >= uLists && i < uPoolEnd) || i >= uTables;
        bool bVars = i >= k->memory.uArea(KER_ANA) && i < k->memory.uArea(KER_TMR);
        if (!bChartArea && !bVars) {
            ASSERT_EQ(space[i], before[i]) << i;
        }
    }
    for (int i = 0; i < 3; ++i) {
        cycles();
        EXPECT_EQ(k->charts.uFreeActions(), 13u);
    }
    EXPECT_EQ(ana(3), 8 * 3);
    k->vSetBoo(1, 1);  // the 12 transitions that fit cross to END
    cycles();
    EXPECT_TRUE(active(16));
    xTakeErrors();
}

// chart_long: 300 steps, the first and the last active; R 2 counts
// repeats, X 3 exits.
TEST_F(ChartTest, KillReachesEveryStepOfALongChart) {
    start("chart_long.img");
    cycles();
    EXPECT_EQ(activeSteps(), (std::vector<uint16_t>{1, 300}));
    EXPECT_EQ(ana(2), 2);
    EXPECT_EQ(k->charts.evo_sfc_kill(1), 0);
    EXPECT_TRUE(activeSteps().empty());
    cycles(2);
    EXPECT_EQ(ana(3), 2);
    EXPECT_EQ(ana(2), 2);  // no repeat of a killed chart's step
}

TEST_F(ChartTest, ChartLevelAboveNineteenIsRefusedAtStart) {
    EXPECT_EQ(uStart("chart_level20.img"), 255);
    EXPECT_FALSE(k->bRunning());
}

}  // namespace
}  // namespace saltrune::plc::test
