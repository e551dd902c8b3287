// Breakpoints and forced crossing through the debugger services (codes 23,
// 35, 36, 40, 34 and the step and transition reads of 80) on
// chart_sequence: steps S1 1 (entry A, repeat R, exit X), S2 2, S3 3 (no
// actions); transitions T0 1, T1 2 [B], T2 3 [C], T3 4 [D].
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "charts.hpp"
#include "kernel_fixture.hpp"
#include "link.hpp"
#include "services.hpp"

namespace saltrune::plc::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t STEP_ID(uint16_t n) { return uint16_t(0x7000 | n); }
constexpr uint16_t TRANS_ID(uint16_t n) { return uint16_t(0x8000 | n); }

class BreakpointTest : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        ASSERT_EQ(uStart("chart_sequence.img"), 0);
    }
    Bytes serve(const Bytes& request) {
        std::array<uint8_t, LINK_BUFFER> a{};
        size_t n = srv_dsp(*k, request, a);
        return Bytes(a.begin(), a.begin() + n);
    }
    // The status byte of a service without data.
    uint8_t status(const Bytes& request) {
        Bytes a = serve(request);
        EXPECT_EQ(a.size(), 3u);
        return a.size() >= 3 ? a[2] : 0;
    }
    uint8_t set(uint16_t uId, uint8_t uType) { return status({SRV_BKP_SET, uint8_t(uId >> 8), uint8_t(uId), uType}); }
    uint8_t del(uint16_t uId, bool bAll = false) {
        return status({SRV_BKP_DEL, uint8_t(bAll ? 0 : 1), uint8_t(uId >> 8), uint8_t(uId)});
    }
    Bytes read(uint16_t uId) { return serve({SRV_READ, 1, uint8_t(uId >> 8), uint8_t(uId), 0}); }
    void cycles(int n = 1) {
        for (int i = 0; i < n; ++i) k->kal_exec();
    }
    // Every entry, exit and condition address of the chart tables.
    std::vector<uint32_t> patchable() {
        std::vector<uint32_t> v;
        for (uint16_t s = 1; s <= 3; ++s) {
            v.push_back(k->charts.ste_beg(s));
            v.push_back(k->charts.ste_end(s));
        }
        for (uint16_t t = 1; t <= 4; ++t) v.push_back(k->charts.tra_seq(t));
        return v;
    }
};

TEST_F(BreakpointTest, TransitionBreakpointHoldsUntilTheWorkbenchCrossesIt) {
    cycles();  // S1 active, T1 valid
    k->vSetBoo(1, 1);
    ASSERT_EQ(set(TRANS_ID(2), 3), 0);
    EXPECT_EQ(read(TRANS_ID(2)), (Bytes{SRV_READ, 0, 0, 0xAB, 0xCD, 1, 8, 0x80}));
    cycles();
    EXPECT_EQ(k->SYST->uRunMode, RUN_HELD);
    EXPECT_TRUE(k->bAtBreakpoint());
    EXPECT_TRUE(k->charts.ste_testact(1));  // not crossed by its own condition
    cycles(3);  // held: the programs do not run
    EXPECT_TRUE(k->charts.ste_testact(1));
    EXPECT_EQ(k->lAna(3), 2);
    EXPECT_EQ(serve({SRV_TRS_CC, 0, 0x80, 2}), (Bytes{SRV_TRS_CC, 0, 0, 0, 0x80, 2}));
    EXPECT_EQ(status({SRV_ONE_CYCLE}), 0);
    EXPECT_FALSE(k->bAtBreakpoint());
    cycles();
    EXPECT_FALSE(k->charts.ste_testact(1));
    EXPECT_TRUE(k->charts.ste_testact(2));
    EXPECT_EQ(k->SYST->uRunMode, RUN_HELD);
    EXPECT_EQ(k->lAna(4), 1);  // S1's exit ran
    EXPECT_EQ(read(STEP_ID(2)), (Bytes{SRV_READ, 0, 0, 0xAB, 0xCD, 1, 7, 1}));
    EXPECT_EQ(read(STEP_ID(1)), (Bytes{SRV_READ, 0, 0, 0xAB, 0xCD, 1, 7, 0}));
}

TEST_F(BreakpointTest, ForcedCrossingOfATransitionThatIsNotValid) {
    cycles();
    // T2 leaves S2, which is not active: 36 says "not valid", 35 crosses it.
    EXPECT_EQ(serve({SRV_TRS_CC, 0, 0x80, 3}), (Bytes{SRV_TRS_CC, 0, 0, 1, 0x80, 3}));
    cycles();
    EXPECT_TRUE(k->charts.ste_testact(1));
    EXPECT_EQ(status({SRV_TRS_UCC, 0, 0x80, 3}), 0);
    cycles();
    EXPECT_TRUE(k->charts.ste_testact(1));  // already active: no second entry
    EXPECT_EQ(k->lAna(2), 1);
    for (uint16_t uId : {uint16_t(0x8000), uint16_t(0x8005), uint16_t(0x8FFF)}) {
        EXPECT_EQ(status({SRV_TRS_UCC, 0, uint8_t(uId >> 8), uint8_t(uId)}), SFC_REFUSED) << uId;
        EXPECT_EQ(status({SRV_TRS_CC, 0, uint8_t(uId >> 8), uint8_t(uId)}), SFC_REFUSED) << uId;
    }
    EXPECT_EQ(status({SRV_TRS_CC, 0, 0x80}), SRV_REFUSED);  // cut short
}

TEST_F(BreakpointTest, StepBreakpointsRunTheActionAndHold) {
    ASSERT_EQ(set(STEP_ID(1), 2), 0);  // exit of S1
    ASSERT_EQ(set(STEP_ID(3), 1), 0);  // entry of S3, which has none
    EXPECT_EQ(read(STEP_ID(1)), (Bytes{SRV_READ, 0, 0, 0xAB, 0xCD, 1, 7, 0x40}));
    cycles();
    EXPECT_EQ(read(STEP_ID(1)), (Bytes{SRV_READ, 0, 0, 0xAB, 0xCD, 1, 7, 0x41}));
    EXPECT_FALSE(k->bAtBreakpoint());
    k->vSetBoo(1, 1);
    cycles();  // T1: S1's exit, the breakpoint's saved action, runs and holds
    EXPECT_EQ(k->lAna(4), 1);
    EXPECT_TRUE(k->bAtBreakpoint());
    EXPECT_EQ(k->SYST->uRunMode, RUN_HELD);
    EXPECT_EQ(status({SRV_RESUME}), 0);
    k->vSetBoo(3, 1);
    cycles();  // T3 to S3: its entry breakpoint holds although it has no action
    EXPECT_TRUE(k->charts.ste_testact(3));
    EXPECT_TRUE(k->bAtBreakpoint());
    EXPECT_EQ(k->lAna(2), 1);
}

TEST_F(BreakpointTest, TableOfEightAndItsRefusals) {
    const std::vector<uint32_t> original = patchable();
    struct Row {
        uint16_t uId;
        uint8_t uType, uStatus;
    };
    const Row rows[] = {
        {STEP_ID(1), 1, 0},          {STEP_ID(1), 2, 255},  // same identifier twice
        {STEP_ID(2), 1, 0},          {STEP_ID(2), 4, 255},  // no such type
        {STEP_ID(2), 0, 255},        {STEP_ID(4), 1, 255},  // beyond NB_STEP
        {STEP_ID(0), 1, 255},        {TRANS_ID(5), 3, 255},
        {0x1001, 1, 255},            // S1's entry again under another identifier
        {0x1001, 2, 0},              // its exit is another place
        {STEP_ID(3), 1, 0},          {STEP_ID(3) | 0x0100, 1, 255},
        {TRANS_ID(1), 3, 0},         {TRANS_ID(2), 3, 0},
        {TRANS_ID(3), 3, 0},
        {0x2002, 2, 0},              // the eighth
        {0x2003, 2, 255},            // a ninth
    };
    for (const Row& r : rows) EXPECT_EQ(set(r.uId, r.uType), r.uStatus) << std::hex << r.uId << " " << int(r.uType);
    EXPECT_NE(patchable(), original);
    EXPECT_EQ(del(TRANS_ID(3)), 0);
    EXPECT_EQ(del(TRANS_ID(3)), 255);  // gone already
    EXPECT_EQ(k->charts.tra_seq(3), original[6 + 2]);
    EXPECT_EQ(set(0x2003, 2), 0);  // its record is free again
    EXPECT_EQ(del(0x0777), 255);
    // All: every patched place gets its own address back.
    EXPECT_EQ(del(0x0777, true), 0);
    EXPECT_EQ(patchable(), original);
    EXPECT_EQ(read(STEP_ID(1)), (Bytes{SRV_READ, 0, 0, 0xAB, 0xCD, 1, 7, 0}));
    EXPECT_EQ(read(TRANS_ID(2)), (Bytes{SRV_READ, 0, 0, 0xAB, 0xCD, 1, 8, 0}));
    // The chart runs as before.
    cycles();
    EXPECT_EQ(k->lAna(2), 1);
    EXPECT_FALSE(k->bAtBreakpoint());
    EXPECT_EQ(status({SRV_BKP_SET, 0x70}), SRV_REFUSED);  // cut short
}

TEST_F(BreakpointTest, NothingIsSetOrCrossedWithoutAnApplication) {
    k->kal_reset(1);
    EXPECT_EQ(set(STEP_ID(1), 1), SRV_REFUSED);
    EXPECT_EQ(del(0, true), SRV_REFUSED);
    EXPECT_EQ(status({SRV_TRS_UCC, 0, 0x80, 2}), SRV_REFUSED);
    EXPECT_EQ(k->breakpoints.bkp_set(STEP_ID(1), 1), 255);
    EXPECT_EQ(k->charts.evo_trs_ucc(2), 255);
    k->breakpoints.bkp_exec(CODE_IN_KERNEL);  // a stray address: nothing
}

}  // namespace
}  // namespace saltrune::plc::test
