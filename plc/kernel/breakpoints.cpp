/*
 * Puts stops on chart steps and transitions by swapping code addresses in the chart tables.
 * Setting one saves the address the chart held and puts in its place the address of a one-word
 * instruction. When that instruction is met, bkp_exec runs the saved code and puts the run mode on
 * hold. Deleting the breakpoint writes the saved address back, so a patch and its saved address
 * must stay together.
 */
#include "breakpoints.hpp"

#include "charts.hpp"
#include "kernel.hpp"

namespace saltrune::plc {

namespace {
// The low 12 bits are the step or transition number, so 0x3005 gives 5.
uint16_t uNumber(uint16_t uId) { return uId & 0x0FFF; }
}  // namespace

// Each record owns one 2-byte word of the spare area: record 3 lies at offset 6.
uint32_t Breakpoints::uCode(int i) const { return CODE_IN_KERNEL | (c_.uSpareRecord() + 2u * uint32_t(i)); }

void Breakpoints::bkp_init() {
    for (Record& r : a_) r = Record{};
}

uint8_t Breakpoints::bkp_set(uint16_t uId, uint8_t uType) {
    if (!k_.bRunning() || bkp_get_typ(uId) != BKP_FREE) return 255;
    uint16_t n = uNumber(uId);
    if (uType == BKP_TRANSITION ? !c_.bTrans(n) : (uType == BKP_STEP_ENTRY || uType == BKP_STEP_EXIT) ? !c_.bStep(n)
                                                                                                     : true)
        return 255;
    // A second identifier for the same place would save the first record's
    // address and put it back after the first is gone.
    for (const Record& r : a_)
        if (r.uType == uType && uNumber(r.uId) == n) return 255;
    for (int i = 0; i < BKP_RECORDS; ++i) {
        Record& r = a_[i];
        if (r.uType != BKP_FREE) continue;
        uint32_t a = uCode(i);
        switch (uType) {
        case BKP_STEP_ENTRY:
            // The saved address is 0 for a step without entry code. The patched address is not, so
            // the step still queues an action and the breakpoint is met.
            r.uSaved = c_.ste_beg(n);
            c_.ste_set_beg(n, a);
            break;
        case BKP_STEP_EXIT:
            r.uSaved = c_.ste_end(n);
            c_.ste_set_end(n, a);
            break;
        default:
            r.uSaved = c_.tra_seq(n);
            c_.tra_set_seq(n, a);
            break;
        }
        auto sp = k_.memory.xSpace();
        uint32_t o = a & ~CODE_IN_KERNEL;
        // The instruction word is stored low byte first: a step exit gives 239 + 2 = 241, then 0.
        sp[o] = uint8_t(BKP_OPCODE_BASE + uType);
        sp[o + 1] = 0;
        r.uType = uType;
        r.uId = uId;
        return 0;
    }
    return 255;
}

void Breakpoints::_clear(Record& r) {
    uint16_t n = uNumber(r.uId);
    switch (r.uType) {
    case BKP_STEP_ENTRY: c_.ste_set_beg(n, r.uSaved); break;
    case BKP_STEP_EXIT: c_.ste_set_end(n, r.uSaved); break;
    case BKP_TRANSITION: c_.tra_set_seq(n, r.uSaved); break;
    default: break;
    }
    r.uType = BKP_FREE;
}

uint8_t Breakpoints::bkp_del(uint16_t uId) {
    if (uId == 0) {
        if (k_.bRunning())
            for (Record& r : a_) _clear(r);
        return 0;
    }
    if (!k_.bRunning()) return 255;
    for (Record& r : a_)
        if (r.uType != BKP_FREE && r.uId == uId) {
            _clear(r);
            return 0;
        }
    return 255;
}

uint8_t Breakpoints::bkp_get_typ(uint16_t uId) const {
    for (const Record& r : a_)
        if (r.uId == uId) return r.uType;
    return BKP_FREE;
}

void Breakpoints::bkp_exec(uint32_t uAddress) {
    if (!k_.bRunning()) return;
    int i = -1;
    for (int j = 0; j < BKP_RECORDS; ++j)
        if (uCode(j) == uAddress) i = j;
    if (i < 0) return;
    const Record& r = a_[i];
    bool bHold = false;
    switch (r.uType) {
    case BKP_STEP_ENTRY:
    case BKP_STEP_EXIT:
        if (r.uSaved != 0) k_.interp.tic_dec(r.uSaved);
        bHold = true;
        break;
    case BKP_TRANSITION:
        // A missing condition counts as true, as in Charts::_evo_franchit; a false one does not
        // hold the cycle.
        bHold = r.uSaved == 0 || (k_.interp.tic_dec(r.uSaved) & 0xFF) != 0;
        break;
    default: break;
    }
    // The saved code may itself have halted the programs, and a hold must not replace that halt.
    if (bHold && k_.SYST->uRunMode != RUN_HALTED) {
        k_.SYST->uRunMode = RUN_HELD;
        k_.SYST->uBreakpoint = 1;
    }
}

}  // namespace saltrune::plc
