/*
 * Runs the sequential function charts: init builds step, transition and program records in kernel
 * memory from the image, and each call of cycle advances them once. A transition found true moves
 * from the examined list to the cleared list. Its downstream steps are then activated, its
 * upstream steps deactivated, and the examined list is cut down to transitions whose upstream
 * steps are all active. Steps queue their actions by level, and act_exec runs them last. Starts
 * and forced crossings only append to the cleared list, so they take effect when a cycle reaches
 * activation.
 */
#include "charts.hpp"

#include "kernel.hpp"
#include "kernel_errors.hpp"
#include "timers.hpp"

namespace saltrune::plc {

uint16_t Charts::u16(uint32_t o) const {
    if (o >= sp_.size() || sp_.size() - o < 2) return 0;
    return uint16_t(sp_[o] | sp_[o + 1] << 8);
}

void Charts::set16(uint32_t o, uint16_t v) {
    if (o >= sp_.size() || sp_.size() - o < 2) return;
    sp_[o] = uint8_t(v);
    sp_[o + 1] = uint8_t(v >> 8);
}

uint32_t Charts::u32(uint32_t o) const {
    if (o >= sp_.size() || sp_.size() - o < 4) return 0;
    return uint32_t(sp_[o]) | uint32_t(sp_[o + 1]) << 8 | uint32_t(sp_[o + 2]) << 16 | uint32_t(sp_[o + 3]) << 24;
}

void Charts::set32(uint32_t o, uint32_t v) {
    if (o >= sp_.size() || sp_.size() - o < 4) return;
    for (int i = 0; i < 4; ++i) sp_[o + i] = uint8_t(v >> (8 * i));
}

// The sum is made in 64 bits so that a large list address cannot wrap back into the image. A word
// past the end reads as 0, which is also the end mark, so list walks stop there.
uint16_t Charts::uListAt(uint32_t uList, uint32_t i) const {
    uint64_t o = uint64_t{uList} + 2u * i;
    if (o + 2 > img_.size()) return 0;
    return uint16_t(img_[o] | img_[o + 1] << 8);
}

bool Charts::bStep(uint32_t s) const { return s >= 1 && s <= k_.image.NB_STEP; }
bool Charts::bTrans(uint32_t t) const { return t >= 1 && t <= k_.image.NB_TRANS; }

bool Charts::bChart(uint16_t p) const {
    return p >= 1 && p <= k_.image.NB_PROG && !sp_.empty() && k_.image.apl_sfc_struct(p) != 0;
}

// ---- tables ----

uint8_t Charts::init() {
    const ApplicationImage& img = k_.image;
    sp_ = k_.memory.xSpace();
    img_ = img.xImage();
    const KernelMemory& m = k_.memory;
    uStepArea_ = m.uArea(KER_STEP);
    uTransArea_ = m.uArea(KER_TRANS);
    uProgArea_ = m.uArea(KER_PROGRAM);
    uRepeat_ = m.uArea(KER_TRS_1);
    uNew_ = m.uArea(KER_TRS_2);
    uExamined_ = m.uArea(KER_TRS_3);
    uCleared_ = m.uArea(KER_TRS_4);
    // With one chart uGraf is 3, which gives 9 words for a step list, 13 for a transition list and
    // 13 action records.
    uint32_t uGraf = img.NB_GRAF + 2u;
    uListCap_ = uint16_t(3u * uGraf);
    uTrsCap_ = uint16_t(4u * uGraf + 1u);

    // pmg_init
    uint8_t uMax = 0;
    // Steps and transitions are numbered on from one chart to the next, so these counters live
    // outside the program loop.
    uint32_t uNextStep = 1, uNextTrans = 1;
    for (uint16_t p = 1; p <= img.NB_PROG; ++p) {
        uint32_t uStruct = img.apl_sfc_struct(p);
        if (uStruct == 0) continue;  // its code went to the block table
        uint32_t uCode = img.apl_sfc_code(p);
        uint8_t uLevel = img.apl_sfc_prio(p);
        // The queues have 20 levels; a higher one would index past them.
        if (uLevel >= SFC_LEVELS) {
            sys_err(KER_IMAGE, p);
            return SFC_REFUSED;
        }
        if (uLevel > uMax) uMax = uLevel;
        ChartStructure c;
        ByteReader r(img_);
        r.bSeek(uStruct);
        c.bRead(r);
        uint32_t o = uProg(p);
        set8(o, PRG_INACTIVE);
        set8(o + 1, uint8_t(c.uSteps));
        set16(o + 2, c.uInitial);
        set16(o + 4, c.uFirstStep);
        auto at16 = [&](uint32_t a) { return uListAt(a, 0); };
        for (uint32_t t = 0; t < c.uTransitions; ++t, ++uNextTrans) {
            if (!bTrans(uNextTrans)) break;
            uint32_t uEntry = uStruct + 8u + 4u * (c.uSteps + t);
            uint16_t uUp = at16(uEntry), uDown = at16(uEntry + 2);
            uint16_t uCond = at16(uCode + 12u * c.uSteps + 4u * t);
            uint32_t q = uTrans(uNextTrans);
            set8(q + 1, uint8_t(p));
            // Code words are offsets from the chart's code area. A 0 word stays 0 in the record,
            // and _evo_franchit takes that as a condition that is true.
            set32(q + 2, uCond ? uCode + uCond : 0);
            // An offset of 0 means no list. The address then points at that 0 word itself, which
            // reads as an empty list, so the walks need no special case.
            set32(q + 6, uDown ? uStruct + uDown : uEntry + 2);
            set32(q + 10, uUp ? uStruct + uUp : uEntry);
        }
        for (uint32_t s = 0; s < c.uSteps; ++s, ++uNextStep) {
            if (!bStep(uNextStep)) break;
            uint32_t uEntry = uStruct + 8u + 4u * s;
            uint16_t uDown = at16(uEntry + 2);
            uint32_t uAct = uCode + 12u * s;
            uint16_t uBeg = at16(uAct), uRep = at16(uAct + 4), uEnd = at16(uAct + 8);
            uint32_t q = uStep(uNextStep);
            set8(q + 2, uint8_t(p));
            set8(q + 3, uLevel);
            set32(q + 4, uRep ? uCode + uRep : 0);
            set32(q + 8, uBeg ? uCode + uBeg : 0);
            set32(q + 16, uEnd ? uCode + uEnd : 0);
            set32(q + 20, uDown ? uStruct + uDown : uEntry + 2);
        }
    }

    // act_init: every record of the pool on the free list.
    MAX_LEVEL = uMax;
    for (auto* a : {TACT_FIN, TACT_DEB, TACT_COMP})
        for (uint8_t l = 0; l < SFC_LEVELS; ++l) a[l] = 0;
    uint32_t uPool = m.uArea(KER_ACTION);
    uint32_t uRecords = 4u * uGraf + 1u;
    FREE_ACT = 0;
    for (uint32_t i = uRecords; i-- > 0;) {
        uint32_t a = uPool + KER_ACTION_RECORD * i;
        set32(a, FREE_ACT);
        FREE_ACT = a;
    }

    // evo_init: empty lists, then every main chart started.
    TRS_VA = TRS_EX = TRS_FR = 0;
    uRepeatLen_ = uNewLen_ = 0;
    set16(uExamined_, 0);
    set16(uCleared_, 0);
    set16(uRepeat_, 0);
    set16(uNew_, 0);
    // Main charts are numbered after the begin and end programs: with 2 and 1 of those, the first
    // is program 4. Starting one pushes its initial transition, so TRS_FR must be reset before
    // this and the first cycle activates the chart's first steps.
    uint32_t uFirst = uint32_t{k_.NB_BEGIN} + k_.NB_END + 1u;
    for (uint32_t p = uFirst; p < uFirst + k_.NB_MAIN && p <= img.NB_PROG; ++p) evo_sfc_start(uint16_t(p));
    return 0;
}

uint32_t Charts::uFreeActions() const {
    uint32_t n = 0;
    for (uint32_t a = FREE_ACT; a != 0 && n < 0x10000u; a = u32(a)) ++n;
    return n;
}

uint8_t Charts::prg_get_status(uint16_t p) const { return bChart(p) ? u8(uProg(p)) : PRG_INACTIVE; }

uint8_t Charts::ste_testact(uint16_t s) const { return bStep(s) && !sp_.empty() ? u8(uStep(s) + 1) : 0; }

uint32_t Charts::ste_readtim(uint16_t s) const {
    if (!bStep(s) || sp_.empty()) return 0;
    // For an active step this is the activation date, otherwise the length of its last activity.
    // Dates wrap at TMR_DAY_MS: a step activated 50 ms before the wrap and read at date 30 has
    // been active for 80 ms.
    uint32_t t = u32(uStep(s) + 12);
    if (u8(uStep(s) + 1) == 0) return t;
    return (k_.LAST_DATE - t + TMR_DAY_MS) % TMR_DAY_MS;
}

// ---- work lists and actions ----

bool Charts::bPush(uint32_t uArea, uint16_t& uPos, uint16_t uCap, uint16_t v, uint16_t uErr, uint16_t uArg) {
    // The last word stays for the end mark.
    if (uint32_t{uPos} + 1u >= uCap) {
        sys_err(uErr, uArg);
        return false;
    }
    set16(uArea + 2u * uPos, v);
    ++uPos;
    return true;
}

void Charts::vQueue(uint32_t* aHeads, uint16_t s, uint32_t uCode, uint16_t uErr) {
    if (FREE_ACT == 0) {
        sys_err(uErr, uint16_t(s | ACT_ERROR_MARK));
        return;
    }
    // The record goes to the front of its level's queue, so actions of one level and kind run in
    // the reverse of the order they were queued in.
    uint32_t a = FREE_ACT;
    FREE_ACT = u32(a);
    uint8_t uLevel = u8(uStep(s) + 3);
    if (uLevel >= SFC_LEVELS) uLevel = SFC_LEVELS - 1;
    set32(a, aHeads[uLevel]);
    set32(a + 4, uCode);
    set8(a + 10, u8(uStep(s) + 2));
    aHeads[uLevel] = a;
}

// The queue is taken whole before it runs: what its actions queue on the
// same level (an exit action killing a chart) waits for the next pass.
void Charts::vRunQueue(uint32_t* aHeads, uint8_t uLevel, uint8_t uContext) {
    uint32_t a = aHeads[uLevel];
    aHeads[uLevel] = 0;
    while (a != 0) {
        uint32_t uNext = u32(a), uCode = u32(a + 4);
        uint8_t p = u8(a + 10);
        // The record is freed before its code runs, so that code can queue actions even when the
        // pool is nearly empty. Link, code and program are read first because the record may be
        // reused at once.
        set32(a, FREE_ACT);
        FREE_ACT = a;
        a = uNext;
        // A killed chart is already inactive when its exit actions run, so only frozen charts are
        // passed over. A skipped record has been freed as well, so its action is not made up for
        // later.
        if (uCode != 0 && prg_get_status(p) != PRG_FROZEN && k_.SYST->uRunMode != RUN_HALTED) {
            k_.CONTEXT = uContext;
            k_.interp.tic_dec(uCode);
        }
    }
}

void Charts::act_exec() {
    // The highest level runs first, and within a level exit actions come before entry and repeat
    // actions. The counter is signed so that it can pass 0 and end the loop.
    for (int l = MAX_LEVEL; l >= 0; --l) {
        vRunQueue(TACT_FIN, uint8_t(l), CTX_EXIT_ACTIONS);
        vRunQueue(TACT_DEB, uint8_t(l), CTX_ENTRY_ACTIONS);
        vRunQueue(TACT_COMP, uint8_t(l), CTX_REPEAT_ACTIONS);
    }
}

// ---- evolution ----

void Charts::cycle() {
    if (sp_.empty()) return;
    // Step 2, the marks, is kept by each step below clearing what it set.
    _evo_franchit();
    // Activation must come before deactivation. A step both entered and left by this cycle's
    // crossings is marked by the first and skipped by the second, so if it was active it stays so,
    // keeps its date and runs neither its exit nor its entry action.
    _evo_active();
    _evo_desactive();
    vClearStepMarks();
    _evo_valide();
    _evo_repeat();
    act_exec();
}

void Charts::_evo_franchit() {
    // TRS_FR is not reset here: starts and crossings requested since the last cycle are already in
    // the cleared list.
    TRS_EX = 0;
    for (uint16_t i = 0; i < TRS_VA; ++i) {
        uint16_t t = u16(uExamined_ + 2u * i);
        if (!bTrans(t)) continue;
        uint32_t q = uTrans(t);
        uint8_t uStatus = prg_get_status(u8(q + 1));
        // A transition of an inactive chart leaves the list here, while one of a frozen chart
        // stays on it without its condition being run.
        if (uStatus == PRG_INACTIVE) continue;
        bool bTrue = false;
        if (uStatus == PRG_ACTIVE) {
            uint32_t uCond = u32(q + 2);
            bTrue = uCond == 0 || (k_.interp.tic_dec(uCond) & 0xFF) != 0;
        }
        if (bTrue) {
            bPush(uCleared_, TRS_FR, uTrsCap_, t, KER_ACTION_1, t);
        } else {
            // Written back in place: TRS_EX never passes i.
            set16(uExamined_ + 2u * TRS_EX, t);
            ++TRS_EX;
            // The mark tells _evo_active that the transition is already on the examined list, so
            // it is not added twice.
            set8(q, 1);
        }
    }
    set16(uCleared_ + 2u * TRS_FR, 0);
}

void Charts::_evo_active() {
    uNewLen_ = 0;
    for (uint16_t i = 0; i < TRS_FR; ++i) {
        uint16_t t = u16(uCleared_ + 2u * i);
        if (!bTrans(t)) continue;
        uint32_t uDown = u32(uTrans(t) + 6);
        for (uint32_t j = 0;; ++j) {
            uint16_t s = uListAt(uDown, j);
            if (!bStep(s)) break;
            uint32_t q = uStep(s);
            if (u8(q) != 0) continue;
            set8(q, 1);
            if (u8(q + 1) == 0) {
                set8(q + 1, 1);
                set32(q + 12, k_.LAST_DATE);
                if (u32(q + 8) != 0) act_deb(s);
                if (u32(q + 4) != 0) bPush(uNew_, uNewLen_, uListCap_, s, KER_ACTION_1, uint16_t(s | ACT_ERROR_MARK));
            }
            // This is done even for a step that was already active: a transition just crossed has
            // left the examined list and comes back this way when its step is entered again.
            uint32_t uNext = u32(q + 20);
            for (uint32_t n = 0;; ++n) {
                uint16_t u = uListAt(uNext, n);
                if (!bTrans(u)) break;
                uint32_t r = uTrans(u);
                if (u8(r) != 0) continue;
                if (bPush(uExamined_, TRS_EX, uTrsCap_, u, KER_ACTION_1, u)) set8(r, 1);
            }
        }
    }
    set16(uNew_ + 2u * uNewLen_, 0);
}

void Charts::vDeactivate(uint16_t s) {
    uint32_t q = uStep(s);
    set8(q + 1, 0);
    // The activation date is replaced by the elapsed time. A second call would take that time for
    // a date, so callers test the active byte first.
    set32(q + 12, (k_.LAST_DATE - u32(q + 12) + TMR_DAY_MS) % TMR_DAY_MS);
    if (u32(q + 16) != 0) act_fin(s);
}

void Charts::_evo_desactive() {
    for (uint16_t i = 0; i < TRS_FR; ++i) {
        uint16_t t = u16(uCleared_ + 2u * i);
        if (!bTrans(t)) continue;
        uint32_t uUp = u32(uTrans(t) + 10);
        for (uint32_t j = 0;; ++j) {
            uint16_t s = uListAt(uUp, j);
            if (!bStep(s)) break;
            uint32_t q = uStep(s);
            if (u8(q) != 0) continue;
            set8(q, 1);
            // A forced crossing may name steps that are not active: they
            // have no activation date and no exit to run.
            if (u8(q + 1) != 0) vDeactivate(s);
        }
    }
}

// Walks the lists that activation and deactivation walked, so it must run while TRS_FR still
// counts them. _evo_repeat uses the same marks and would pass over steps left marked.
void Charts::vClearStepMarks() {
    for (uint16_t i = 0; i < TRS_FR; ++i) {
        uint16_t t = u16(uCleared_ + 2u * i);
        if (!bTrans(t)) continue;
        for (uint32_t uList : {u32(uTrans(t) + 6), u32(uTrans(t) + 10)})
            for (uint32_t j = 0;; ++j) {
                uint16_t s = uListAt(uList, j);
                if (!bStep(s)) break;
                set8(uStep(s), 0);
            }
    }
}

void Charts::_evo_valide() {
    uint16_t uEx = TRS_EX;
    TRS_VA = 0;
    for (uint16_t i = 0; i < uEx; ++i) {
        uint16_t t = u16(uExamined_ + 2u * i);
        if (!bTrans(t)) continue;
        uint32_t q = uTrans(t);
        // The mark is cleared for transitions about to be dropped too, so that a later activation
        // can list them again.
        set8(q, 0);
        // All upstream steps must be active: with steps 4 and 5 upstream, step 4 alone is not
        // enough. An empty upstream list leaves the transition valid.
        bool bAll = true;
        uint32_t uUp = u32(q + 10);
        for (uint32_t j = 0; bAll; ++j) {
            uint16_t s = uListAt(uUp, j);
            if (!bStep(s)) break;
            bAll = u8(uStep(s) + 1) != 0;
        }
        if (bAll) {
            set16(uExamined_ + 2u * TRS_VA, t);
            ++TRS_VA;
        }
    }
    set16(uExamined_ + 2u * TRS_VA, 0);
}

void Charts::_evo_repeat() {
    // The step mark keeps a step off the list twice (killed and active
    // again before this step); cleared over the list afterwards.
    uint16_t uLen = 0;
    for (uint16_t i = 0; i < uRepeatLen_; ++i) {
        uint16_t s = u16(uRepeat_ + 2u * i);
        if (!bStep(s) || u8(uStep(s) + 1) == 0 || u8(uStep(s)) != 0) continue;
        set8(uStep(s), 1);
        set16(uRepeat_ + 2u * uLen, s);
        ++uLen;
        act_comp(s);
    }
    // New steps need no test for being active, because no program code runs between _evo_active
    // and this point that could have killed them.
    for (uint16_t i = 0; i < uNewLen_; ++i) {
        uint16_t s = u16(uNew_ + 2u * i);
        if (!bStep(s) || u8(uStep(s)) != 0) continue;
        if (!bPush(uRepeat_, uLen, uListCap_, s, KER_ACTION_1, uint16_t(s | ACT_ERROR_MARK))) continue;
        set8(uStep(s), 1);
        act_comp(s);
    }
    set16(uRepeat_ + 2u * uLen, 0);
    uRepeatLen_ = uLen;
    for (uint16_t i = 0; i < uLen; ++i) set8(uStep(u16(uRepeat_ + 2u * i)), 0);
    uNewLen_ = 0;
    set16(uNew_, 0);
    // The cleared list is emptied before act_exec, so starts and crossings requested by the
    // actions begin a fresh list for the next cycle.
    TRS_FR = 0;
}

// ---- chart control ----

uint8_t Charts::evo_sfc_start(uint16_t p) {
    if (!bChart(p) || u8(uProg(p)) != PRG_INACTIVE) return SFC_REFUSED;
    uint16_t t = u16(uProg(p) + 2);
    // The push comes before the status change, so a full list leaves the chart inactive.
    if (!bTrans(t) || !bPush(uCleared_, TRS_FR, uTrsCap_, t, KER_ACTION_1, t)) return SFC_REFUSED;
    set16(uCleared_ + 2u * TRS_FR, 0);
    set8(uProg(p), PRG_ACTIVE);
    return 0;
}

void Charts::vApply(uint16_t p, uint8_t uOp) {
    if (!bChart(p)) return;
    uint32_t o = uProg(p);
    uint8_t uStatus = u8(o);
    switch (uOp) {
    case SFC_KILL: {
        if (uStatus == PRG_INACTIVE) return;
        set8(o, PRG_INACTIVE);
        // The record keeps the count's low byte only; a chart of more than
        // 255 steps would keep steps past it active, and running.
        uint32_t uFirst = u16(o + 4), uCount = uListAt(k_.image.apl_sfc_struct(p), 3);
        // A chart's steps have consecutive numbers: first step 10 and a count of 3 cover 10 to 12.
        // Their exit actions are only queued here and run in act_exec.
        for (uint32_t s = uFirst; s < uFirst + uCount && bStep(s); ++s)
            if (u8(uStep(s) + 1) != 0) vDeactivate(uint16_t(s));
        return;
    }
    case SFC_FREEZE:
        if (uStatus == PRG_ACTIVE) set8(o, PRG_FROZEN);
        return;
    case SFC_RESTART:
        if (uStatus == PRG_FROZEN) set8(o, PRG_ACTIVE);
        return;
    default: return;
    }
}

uint8_t Charts::uTree(uint16_t p, uint8_t uOp) {
    if (!bChart(p)) return SFC_REFUSED;
    uint8_t uStatus = u8(uProg(p));
    bool bOk = uOp == SFC_KILL ? uStatus != PRG_INACTIVE : uOp == SFC_FREEZE ? uStatus == PRG_ACTIVE
                                                                               : uStatus == PRG_FROZEN;
    if (!bOk) return SFC_REFUSED;
    vApply(p, uOp);
    // The hierarchy, {u16 program, u16 level} pairs in depth-first order.
    uint32_t uAt = k_.image.apl_def_sfc();
    for (uint32_t i = 0;; i += 2) {
        uint16_t q = uListAt(uAt, i);
        if (q == 0) return SFC_REFUSED;
        if (q != p) continue;
        uint8_t uLevel = uint8_t(uListAt(uAt, i + 1));
        // Descendants follow p until an entry of p's level or lower. With levels 1, 2, 3, 2, an
        // operation on the second entry also reaches the third and stops at the fourth.
        for (uint32_t j = i + 2;; j += 2) {
            uint16_t d = uListAt(uAt, j);
            if (d == 0 || uint8_t(uListAt(uAt, j + 1)) <= uLevel) return 0;
            vApply(d, uOp);
        }
    }
}

uint8_t Charts::evo_sfc_kill(uint16_t p) { return uTree(p, SFC_KILL); }
uint8_t Charts::evo_sfc_freeze(uint16_t p) { return uTree(p, SFC_FREEZE); }
uint8_t Charts::evo_sfc_rstart(uint16_t p) { return uTree(p, SFC_RESTART); }

uint8_t Charts::uControl(uint8_t uOp, uint16_t p) {
    switch (uOp) {
    case SFC_START: return evo_sfc_start(p);
    case SFC_FREEZE: return evo_sfc_freeze(p);
    case SFC_KILL: return evo_sfc_kill(p);
    case SFC_RESTART: return evo_sfc_rstart(p);
    default: return SFC_REFUSED;
    }
}

// Takes only a transition on the valid list, whereas evo_trs_ucc takes one whether or not its
// upstream steps are active.
uint8_t Charts::evo_trs_cc(uint16_t t) {
    if (!bTrans(t) || sp_.empty()) return SFC_REFUSED;
    for (uint16_t i = 0; i < TRS_VA; ++i)
        if (u16(uExamined_ + 2u * i) == t)
            return bPush(uCleared_, TRS_FR, uTrsCap_, t, KER_ACTION_1, t) ? 0 : SFC_REFUSED;
    return SFC_REFUSED;
}

uint8_t Charts::evo_trs_ucc(uint16_t t) {
    if (!bTrans(t) || sp_.empty()) return SFC_REFUSED;
    return bPush(uCleared_, TRS_FR, uTrsCap_, t, KER_ACTION_1, t) ? 0 : SFC_REFUSED;
}

}  // namespace saltrune::plc
