// Pod functions: quality and RBE control. Bad quality passed on to another
// register, RBE pending bits cleared or set by any channel's point
// database, and the served RTU's ignore-quality flag.
#include <algorithm>

#include "fn_rtu_control.hpp"
#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/clients/dbm_requests.hpp"

namespace saltrune::pod {

using namespace dbm;

namespace {

// Without a served RTU the address falls back to 0.
int32_t lServedRtu(const PodRun& run) { return run.pRtu ? run.pRtu->lAddress : 0; }

// The operand slot gives the register address and run.bQuality decides: bad quality sends a
// quality write for that address on the served RTU and answers -1, good quality sends nothing and
// answers 0. The answer is a real when the operand was one, otherwise an integer.
PodEnd eSetQualty(PodRun& run) {
    PodStack& s = _xStack;
    const bool bReal = s.fLastType == PT_REAL32;
    int32_t lAddr;
    if (bReal) {
        lAddr = lTrunc32(s.afStack[SLOT_OPERAND]);
    } else {
        lAddr = s.fLastType == PT_SINT32 ? s.alStack[SLOT_OPERAND] : lSlotInt(SLOT_OPERAND);
        s.fLastType = PT_SINT32;
    }
    const bool bGood = run.bQuality != 0;
    if (!bGood) {
        ModuleMessage& m = *run.pMsg;
        const size_t n = uQualityRequest(m, MT_POD_DBM, -1, QualityWrite{lServedRtu(run), lAddr, 1, 0});
        // The send's own result is not looked at, so -1 tells of bad quality, not of a write that
        // arrived.
        xPodExchange().iTell(m, _iDbmMSQID, n, false);
    }
    if (bReal)
        vPutReal(0, bGood ? 0.0f : -1.0f);
    else
        vPutInt(0, bGood ? 0 : -1);
    return PodEnd::Store;
}

PodEnd eCtrlRBEs(PodRun& run) {
    PodStack& s = _xStack;
    if (s.fLastType != PT_SINT32) {
        vPutInt(0, -5);
        return PodEnd::Store;
    }
    if (s.alStack[0] == 0) return PodEnd::Store;
    int32_t cfg[4] = {};
    const int32_t r = rtu_ctl::lTypedConfig(run, s.alStack[SLOT_OPERAND], cfg, 4);
    if (r != 0) {
        vPutInt(0, r);
        return PodEnd::Store;
    }
    // A channel past the table is refused, never folded onto another one.
    const int32_t lChan = std::max(cfg[0], 0);
    // cfg[1] goes on as read; the other two are forced into range, so 7 and -1 become 3 and 0.
    const RbeCtrlRequest q{cfg[1], std::clamp(cfg[2], 0, 3), std::clamp(cfg[3], 0, 2)};
    const int32_t iDbm = iChannelDbm(lChan);
    if (iDbm < 0) {
        vPutInt(0, -3);
        return PodEnd::Store;
    }
    ModuleMessage& m = *run.pMsg;
    const size_t n = uCtrlRbeRequest(m, MT_POD_DBM, -1, q);
    vPutInt(0, xPodExchange().iTellWithin(m, iDbm, n) == 0 ? 0 : -5);
    return PodEnd::Store;
}

PodEnd eIgnrQualt(PodRun& run) {
    // Without a non-zero integer enable and a served RTU the stack stays as it was. The flag is
    // changed through the RTU's pointer, so it outlasts this call.
    if (_xStack.fLastType != PT_SINT32 || _xStack.alStack[0] == 0 || !run.pRtu) return PodEnd::Store;
    uint32_t& uFlags = run.pRtu->params.uFlags;
    if (_xStack.alStack[SLOT_OPERAND] != 0)
        uFlags |= RTUF_IGNORE_QUALITY;
    else
        uFlags &= ~RTUF_IGNORE_QUALITY;
    vPutInt(0, 0);
    return PodEnd::Store;
}

}  // namespace

void vAddQualityFunctions(PodFunction* t) {
    // The table must hold at least 131 entries.
    t[128] = eSetQualty;
    t[129] = eCtrlRBEs;
    t[130] = eIgnrQualt;
}

}  // namespace saltrune::pod
