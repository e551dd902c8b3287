// The chart engine: programs, steps and transitions of the sequential
// function charts in kernel memory, their evolution once a cycle and the
// queued step actions.
//
//   PROG   6-byte records   u8 status (0 inactive, 1 active, 2 frozen),
//                           u8 step count (low byte), u16 initial
//                           transition, u16 first step
//   STEP   28-byte records  u8 mark, u8 active, u8 program, u8 level,
//                           u32 repeat code, u32 entry code, u32 time,
//                           u32 exit code, u32 downstream transitions,
//                           u32 reserved
//   TRANS  14-byte records  u8 mark, u8 program, u32 condition code,
//                           u32 downstream steps, u32 upstream steps
//   action 12-byte records  u32 next, u32 code, 2 spare, u8 program, spare
//
// Code and list addresses are offsets from the image start (kernel space
// offsets with CODE_IN_KERNEL); object lists are u16 numbers ended by 0 in
// the image. The work lists, u16 numbers ended by 0, lie in the four chart
// list areas: repeat, new steps, examined (its front up to TRS_VA the valid
// list) and cleared transitions.
//
// Marks are cleared where the evolution set them, so a cycle costs what its
// lists hold, not what the application holds.
#pragma once

#include <cstdint>
#include <span>

namespace saltrune::plc {

class Kernel;

inline constexpr uint8_t CTX_EXIT_ACTIONS = 4;
inline constexpr uint8_t CTX_ENTRY_ACTIONS = 5;
inline constexpr uint8_t CTX_REPEAT_ACTIONS = 6;

inline constexpr uint8_t PRG_INACTIVE = 0;
inline constexpr uint8_t PRG_ACTIVE = 1;
inline constexpr uint8_t PRG_FROZEN = 2;

inline constexpr uint8_t SFC_LEVELS = 20;
inline constexpr uint16_t ACT_ERROR_MARK = 0x1B58;
inline constexpr uint8_t SFC_REFUSED = 255;

// chartControl's operations.
enum SfcOp : uint8_t { SFC_START, SFC_FREEZE, SFC_KILL, SFC_RESTART };

class Charts {
public:
    explicit Charts(Kernel& k) : k_(k) {}

    // pmg_init, act_init and the start of every main chart on the kernel
    // space just laid out: 0, or 255 for a chart level above 19.
    uint8_t init();
    // The kernel space is going away (reset).
    void vForget() { sp_ = {}; }
    // Steps 2 to 8 of the evolution: marks, crossing, activation,
    // deactivation, validation, repetition, actions.
    void cycle();

    uint8_t evo_sfc_start(uint16_t p);
    uint8_t evo_sfc_kill(uint16_t p);
    uint8_t evo_sfc_freeze(uint16_t p);
    uint8_t evo_sfc_rstart(uint16_t p);
    uint8_t uControl(uint8_t uOp, uint16_t p);
    // Forced crossing: 0, or 255 (not valid, no such transition, list full).
    uint8_t evo_trs_cc(uint16_t t);
    uint8_t evo_trs_ucc(uint16_t t);

    uint8_t prg_get_status(uint16_t p) const;
    uint8_t ste_testact(uint16_t s) const;
    uint32_t ste_readtim(uint16_t s) const;

    // What breakpoints patch: a step's entry or exit code, a condition.
    bool bStep(uint32_t s) const;
    bool bTrans(uint32_t t) const;
    uint32_t ste_beg(uint16_t s) const { return u32(uStep(s) + 8); }
    uint32_t ste_end(uint16_t s) const { return u32(uStep(s) + 16); }
    uint32_t tra_seq(uint16_t t) const { return u32(uTrans(t) + 2); }
    void ste_set_beg(uint16_t s, uint32_t a) { set32(uStep(s) + 8, a); }
    void ste_set_end(uint16_t s, uint32_t a) { set32(uStep(s) + 16, a); }
    void tra_set_seq(uint16_t t, uint32_t a) { set32(uTrans(t) + 2, a); }
    // Step record 0, which no step uses: the breakpoint records' code.
    uint32_t uSpareRecord() const { return uStepArea_; }
    uint8_t MAX_LEVEL = 0;

    // Tests: the valid list and the number of free action records.
    uint16_t uValidCount() const { return TRS_VA; }
    uint16_t uValidAt(uint16_t i) const { return u16(uExamined_ + 2u * i); }
    uint32_t uFreeActions() const;

private:
    uint32_t uStep(uint32_t s) const { return uStepArea_ + 28u * s; }
    uint32_t uTrans(uint32_t t) const { return uTransArea_ + 14u * t; }
    uint32_t uProg(uint32_t p) const { return uProgArea_ + 6u * p; }
    bool bChart(uint16_t p) const;

    uint8_t u8(uint32_t o) const { return o < sp_.size() ? sp_[o] : 0; }
    void set8(uint32_t o, uint8_t v) {
        if (o < sp_.size()) sp_[o] = v;
    }
    uint16_t u16(uint32_t o) const;
    void set16(uint32_t o, uint16_t v);
    uint32_t u32(uint32_t o) const;
    void set32(uint32_t o, uint32_t v);
    // Word i of an object list in the image, 0 past its end.
    uint16_t uListAt(uint32_t uList, uint32_t i) const;

    // Appends to a work list of uCap words (its end mark included).
    bool bPush(uint32_t uArea, uint16_t& uPos, uint16_t uCap, uint16_t v, uint16_t uErr, uint16_t uArg);

    void vQueue(uint32_t* aHeads, uint16_t s, uint32_t uCode, uint16_t uErr);
    void act_comp(uint16_t s) { vQueue(TACT_COMP, s, u32(uStep(s) + 4), 10); }
    void act_deb(uint16_t s) { vQueue(TACT_DEB, s, u32(uStep(s) + 8), 11); }
    void act_fin(uint16_t s) { vQueue(TACT_FIN, s, u32(uStep(s) + 16), 12); }
    void vRunQueue(uint32_t* aHeads, uint8_t uLevel, uint8_t uContext);
    void act_exec();

    void vDeactivate(uint16_t s);
    void _evo_franchit();
    void _evo_active();
    void _evo_desactive();
    void _evo_valide();
    void _evo_repeat();
    void vClearStepMarks();
    // One of kill, freeze, restart on p and its descendants.
    uint8_t uTree(uint16_t p, uint8_t uOp);
    void vApply(uint16_t p, uint8_t uOp);

    Kernel& k_;
    std::span<uint8_t> sp_;
    std::span<const uint8_t> img_;
    uint32_t uStepArea_ = 0, uTransArea_ = 0, uProgArea_ = 0;
    uint32_t uRepeat_ = 0, uNew_ = 0, uExamined_ = 0, uCleared_ = 0;
    uint16_t uListCap_ = 0, uTrsCap_ = 0;  // words of the list areas
    uint16_t TRS_VA = 0, TRS_EX = 0, TRS_FR = 0;
    uint16_t uRepeatLen_ = 0, uNewLen_ = 0;
    uint32_t FREE_ACT = 0;
    uint32_t TACT_FIN[SFC_LEVELS] = {}, TACT_DEB[SFC_LEVELS] = {}, TACT_COMP[SFC_LEVELS] = {};
};

}  // namespace saltrune::plc
