// Gas-flow functions: the enable, the configuration read and its failures,
// and the defaults and limits of the calculations. Their values are
// checked against the published methods by the process test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fn_gasflow.hpp"
#include "fn_row_rig.hpp"

namespace {

using namespace pod_test;
namespace gf = saltrune::pod::gasflow;

constexpr uint8_t NX19 = 78, AGA3 = 79, T23B = 112;
constexpr int32_t BLOCK = 300;

// Unlike run(), ending() hands back how the function ended, which is what tells a finished
// calculation from a failed exchange.
class GasFlowTest : public FnRowTest {
protected:
    // The function's ending and log, the enable and block address as given.
    sp::PodEnd ending(uint8_t code, std::vector<std::string>* pLog = nullptr) {
        uint8_t row[23] = {};
        row[4] = code;
        sp::PodRun r;
        r.pRtu = &rtu;
        r.pMsg = &msg;
        r.pPod = &pod;
        r.row.p = row;
        r.uRow = 7;
        r.bFunctionCode = code;
        // Starts as Store, so the EndRun expected after a failed exchange can only come from the
        // function.
        sp::PodEnd end = sp::PodEnd::Store;
        auto log = captureDiag("PODTEST", [&] { end = sp::_apfnPod[code](r); });
        if (pLog) *pLog = log;
        return end;
    }
    // Fills consecutive registers as REAL32 and changes the type of the first one afterwards,
    // since the loop sets that register as well. The remaining registers stay REAL32.
    void vBlock(const std::vector<float>& v, uint32_t uFirstType = dbm::PT_REAL32) {
        for (size_t k = 0; k < v.size(); ++k) port.vSetReal(BLOCK + static_cast<int32_t>(k), v[k]);
        port.vRetype(BLOCK, uFirstType);
    }
};

const std::vector<float> kNx19Block{60.0f, 500.0f, 0.6f, 0.0f, 0.0f};
// The order must match the gf::AGA_ positions, because aga() replaces entries by index, and there
// must be at least AGA3_REGS of them. The expected values rely on it: 6.065 is the pipe whose half
// replaces a missing orifice.
const std::vector<float> kAga3Block{6.065f, 3.0f, 60.0f, 14.73f, 0.6f, 1.3f, 50.0f, 60.0f, 300.0f, 1.03f};

// The enable is judged before anything is read: 0 gives -99 and a REAL32 enable leaves slot 0
// alone, both without a read. Any other SINT32, also -5, leads to one read. A missing block and a
// SINT32 first register both give -2, while a UINT32 first register is still calculated.
TEST_F(GasFlowTest, EnableAndBlockOutcomes) {
    struct Case {
        const char* name;
        uint8_t code;
        bool bRealEnable;      // slot 0 REAL32 instead of SINT32
        int32_t lEnable;
        uint32_t uFirstType;   // type of the block's first register; 0: no block
        // 1 is a sign for "some positive REAL32", so a SINT32 result of 1 cannot be expected here.
        int32_t lResult;       // SINT32 result; 1: a REAL32 result
        int iReads;
        const char* log;
    };
    const Case cases[] = {
        {"NX-19 enable 0", NX19, false, 0, dbm::PT_REAL32, -99, 0, nullptr},
        {"AGA-3 enable 0", AGA3, false, 0, dbm::PT_REAL32, -99, 0, nullptr},
        {"NX-19 REAL32 enable: nothing", NX19, true, 1, dbm::PT_REAL32, 0, 0, nullptr},
        {"NX-19 SINT32 block", NX19, false, 1, dbm::PT_SINT32, -2, 1, "POD_NX_19(7) CfgRegs not REALs"},
        {"AGA-3 SINT32 block", AGA3, false, 1, dbm::PT_SINT32, -2, 1, "POD_AGA3_82(7) CfgRegs not REALs"},
        {"AGA-3 no block: error answer", AGA3, false, 1, 0, -2, 1, "POD_AGA3_82(7) CfgRegs not REALs"},
        {"NX-19 UINT32 first register", NX19, false, -5, dbm::PT_UINT32, 1, 1, "POD_NX_19(7) T="},
        {"AGA-3 REAL32 block", AGA3, false, 1, dbm::PT_REAL32, 1, 1, "POD_AGA3_82(7) Pipe=6.065, Orif=3 Diff=50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the "no block" case would find the registers of the case before it, and
        // iReads() would count older requests.
        port.db.vClearPoints();
        port.db.vClearRequests();
        if (c.uFirstType) vBlock(c.code == NX19 ? kNx19Block : kAga3Block, c.uFirstType);
        if (c.bRealEnable) vSrcReal(1.0f);
        else vSrcInt(c.lEnable);
        vOperInt(BLOCK);
        std::vector<std::string> log;
        EXPECT_EQ(ending(c.code, &log), sp::PodEnd::Store);
        EXPECT_EQ(port.iReads(), c.iReads);
        if (c.bRealEnable) {
            EXPECT_EQ(sp::uSlotType(0), dbm::PT_REAL32);
            EXPECT_EQ(sp::_xStack.afStack[0], 1.0f);
        } else if (c.lResult == 1) {
            EXPECT_EQ(sp::uSlotType(0), dbm::PT_REAL32);
            // Only the sign is tested, as this test is about which path is taken and not about the
            // figures.
            EXPECT_GT(sp::_xStack.afStack[0], 0.0f);
        } else {
            EXPECT_EQ(sp::uSlotType(0), dbm::PT_SINT32);
            EXPECT_EQ(sp::_xStack.alStack[0], c.lResult);
        }
        if (c.log) {
            EXPECT_TRUE(bLogged(log, c.log)) << c.log;
        }
    }
}

// A request that cannot be sent and an answer that does not come both end the run, each with its
// own log line. This differs from an answer reporting an error, which ends with Store and -2 in
// slot 0.
TEST_F(GasFlowTest, FailedExchangeEndsTheRun) {
    struct Case {
        const char* name;
        uint8_t code;
        bool bFailSend;
        const char* log;
    };
    const Case cases[] = {
        {"NX-19 not sent", NX19, true, "POD_ERR: NX-19 msgsnd(7)"},
        {"AGA-3 not sent", AGA3, true, "POD_ERR: aga-3 msgsnd(7)"},
        {"NX-19 no answer", NX19, false, "POD_ERR_NX19: msgrcv(7)"},
        {"AGA-3 no answer", AGA3, false, "POD_ERR_AGA3: msgrcv(7)"},
    };
    // Bounds the wait for the answers that are held back, which would otherwise slow the test.
    sp::xPodExchange().vSetWaitMs(10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The block is present in each case, so the failure cannot come from missing registers.
        vBlock(c.code == NX19 ? kNx19Block : kAga3Block);
        port.vFailSends(c.bFailSend);
        // The opposite of the line above, so each case has exactly one kind of failure.
        port.vNoAnswers(!c.bFailSend);
        vSrcInt(1);
        vOperInt(BLOCK);
        std::vector<std::string> log;
        EXPECT_EQ(ending(c.code, &log), sp::PodEnd::EndRun);
        EXPECT_TRUE(bLogged(log, c.log)) << c.log;
    }
}

// One AGA-3 block with one entry changed: its rate and the block after it.
struct AgaRun {
    float q;
    float v[gf::AGA3_REGS];
};
// Works on a fresh copy for each call because aga_3() overwrites the array: the rate replaces
// entry 0, and substituted values can be written back to their entries.
AgaRun aga(int iReg, float f) {
    AgaRun r{};
    for (int k = 0; k < gf::AGA3_REGS; ++k) r.v[k] = kAga3Block[k];
    r.v[iReg] = f;
    gf::aga_3(r.v);
    r.q = r.v[0];
    return r;
}

// Each case calculates twice, with the value given and with the value that should take its place,
// and expects the same rate. Exact equality is right here, because both runs then do the same
// arithmetic on the same numbers.
TEST_F(GasFlowTest, Aga3DefaultsAndLimits) {
    // NaN makes every ordered comparison false, so a check for "below 0.55 or above 0.75" would
    // let it pass. It has to be replaced as well.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        int iReg;
        float fGiven;
        float fMeant;        // the value it computes with
        const char* log;     // the substitution line, or null for a silent default
    };
    const Case cases[] = {
        {"pipe 0 is 8 inches", gf::AGA_PIPE, 0.0f, 8.0f, nullptr},
        {"pipe -1 is 8 inches", gf::AGA_PIPE, -1.0f, 8.0f, nullptr},
        {"orifice 0 is half the pipe", gf::AGA_ORIFICE, 0.0f, 6.065f * 0.5f, nullptr},
        {"gravity 0.5 is 0.6", gf::AGA_GRAVITY, 0.5f, 0.6f, "gravity 0.5 outside 0.55 to 0.75, 0.6 used"},
        {"gravity 0.8 is 0.6", gf::AGA_GRAVITY, 0.8f, 0.6f, "gravity 0.8 outside 0.55 to 0.75, 0.6 used"},
        {"gravity NaN is 0.6", gf::AGA_GRAVITY, nan, 0.6f, "gravity nan outside"},
        {"gravity 0.55 kept", gf::AGA_GRAVITY, 0.55f, 0.55f, nullptr},
        {"gravity 0.75 kept", gf::AGA_GRAVITY, 0.75f, 0.75f, nullptr},
        {"k 0.9 is 1.3", gf::AGA_KRATIO, 0.9f, 1.3f, "specific heat ratio 0.9 below 1.0, 1.3 used"},
        {"k 1.0 kept", gf::AGA_KRATIO, 1.0f, 1.0f, nullptr},
        {"static 0 is 7.35", gf::AGA_STATIC, 0.0f, 7.35f, "static pressure 0 psig at or below 7.35, 7.35 used"},
        {"static 7.35 is 7.35", gf::AGA_STATIC, 7.35f, 7.35f, "static pressure 7.35 psig"},
        {"static 7.4 kept", gf::AGA_STATIC, 7.4f, 7.4f, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgaRun given{}, meant{};
        // Only the run with the given value is captured. The comparison run may write a line of
        // its own, as 7.35 does, and must not count.
        auto log = captureDiag("PODTEST", [&] { given = aga(c.iReg, c.fGiven); });
        meant = aga(c.iReg, c.fMeant);
        EXPECT_GT(given.q, 0.0f);
        EXPECT_EQ(given.q, meant.q);
        if (c.iReg == gf::AGA_GRAVITY || c.iReg == gf::AGA_KRATIO) {
            // These two substitutes are also written back into the block, so the caller sees the
            // value that was used.
            EXPECT_EQ(given.v[c.iReg], c.fMeant);
        }
        if (c.log) {
            EXPECT_TRUE(bLogged(log, c.log)) << c.log;
        } else {
            EXPECT_FALSE(bLogged(log, "POD_AGA3_WARN"));
        }
    }
    // A differential of zero, below zero or NaN gives no flow; a square root of the last two would
    // make the rate NaN.
    for (float hw : {0.0f, -3.0f, nan}) {
        SCOPED_TRACE(hw);
        EXPECT_EQ(aga(gf::AGA_HW, hw).q, 0.0f);
    }
}

TEST_F(GasFlowTest, Nx19AndTable23bEdges) {
    // A local array, because nx_19() stores its result over the first entry, as the check below
    // confirms.
    float v[gf::NX19_REGS] = {60.0f, 500.0f, 0.6f, 0.0f, 0.0f};
    const float fpv = gf::nx_19(v);
    EXPECT_EQ(v[0], fpv);
    EXPECT_GT(fpv, 1.0f);
    // Outside the method's range E is 1.
    EXPECT_EQ(gf::param_E(5.5f, 1.0f), 1.0f);
    // Together with the next line this tests both sides of the second argument's range while the
    // first stays at 1.5.
    EXPECT_EQ(gf::param_E(1.5f, 1.45f), 1.0f);
    EXPECT_EQ(gf::param_E(1.5f, 0.83f), 1.0f);
    // At 60 °F the observed density; densities that give no slope end on the guess.
    EXPECT_EQ(gf::tabl_23b(850.0f, 60.0f), 850.0f);
    EXPECT_EQ(gf::tabl_23b(0.0f, 100.0f), 0.0f);
    // Only a finite result is asked for, since no particular density is meant for a negative
    // input.
    EXPECT_TRUE(std::isfinite(gf::tabl_23b(-5.0f, 100.0f)));
}

// SINT32 and REAL32 sources both give a REAL32 density, equal to that of a direct call to
// tabl_23b(), while a text source stays as it is. The function works from the two slots alone, so
// no database read may be counted at the end.
TEST_F(GasFlowTest, Table23bRowTypes) {
    vSrcInt(850);
    vOperInt(60);
    run(T23B);
    EXPECT_EQ(sp::uSlotType(0), dbm::PT_REAL32);
    EXPECT_EQ(sp::_xStack.afStack[0], 850.0f);
    vSrcReal(700.0f);
    sp::vPutReal(sp::SLOT_OPERAND, 90.0f);
    run(T23B);
    EXPECT_EQ(sp::_xStack.afStack[0], gf::tabl_23b(700.0f, 90.0f));
    EXPECT_GT(sp::_xStack.afStack[0], 700.0f);  // denser when cooled to 60 °F
    vSrcText("700");
    run(T23B);
    EXPECT_EQ(sp::uSlotType(0), dbm::PT_STRING256);
    EXPECT_EQ(sText0(), "700");
    EXPECT_EQ(port.iReads(), 0);
}

}  // namespace
