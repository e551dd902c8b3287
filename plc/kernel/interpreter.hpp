// The PBC interpreter: runs one program's code (little-endian u16 words,
// an opcode and its operands) on the kernel's variables until an end,
// condition or breakpoint instruction, calling itself for sub-programs.
//
// Code addresses are offsets from the image start; an address with
// CODE_IN_KERNEL set is an offset into the kernel space (breakpoint records
// that stand in for an action's code).
#pragma once

#include <cstdint>

#include "binding.hpp"

namespace saltrune::plc {

class Kernel;

inline constexpr uint32_t CODE_IN_KERNEL = 0x80000000u;
inline constexpr int PARAM_SLOTS = 32;
inline constexpr uint8_t PBC_OPCODE_MAX = 244;
// Sub-program calls nest no deeper: a program calling itself would
// otherwise end the process on the stack.
inline constexpr int TIC_DEPTH_MAX = 64;

class Interpreter {
public:
    explicit Interpreter(Kernel& k) : k_(k) {}

    void tic_init() {}
    // 0 at an end, a breakpoint or an error; 0 or 1 at a condition.
    int32_t tic_dec(uint32_t uCode);
    // Converts variable s of kind sKind into d of kind e (1 boolean, 2 int,
    // 3 real, 4 timer, 5 message).
    void tic_cnv(uint16_t s, uint16_t d, uint8_t e, uint8_t sKind);
    // The error exit of an invalid instruction: halts the programs.
    int32_t _errmic(uint32_t uAt, uint16_t uOpcode);

    // Fuzzing: backward jumps and sub-program calls one top-level run may
    // take before the error exit ends it; 0 (the default) for no bound.
    void vSetBudget(uint64_t uSteps) { uBudget_ = uSteps; }

    uint16_t P_NUM[PARAM_SLOTS] = {};
    uint8_t P_TYP[PARAM_SLOTS] = {};
    uint32_t RET_SUB = 0;
    // Instructions run since the start (the bench's count).
    uint64_t uExecuted = 0;

private:
    struct Cells;
    bool bCells(Cells& c) const;
    int32_t lRun(uint32_t uCode);
    int iCall(uint32_t uAt, uint16_t uOpcode, uint16_t uProgram);
    void vTextResult(uint16_t d, ArgWord uResult);
    // A bounded run used up its budget.
    bool bSpent() { return uBudget_ != 0 && uLeft_-- <= 1; }

    Kernel& k_;
    int iDepth_ = 0;
    // The error exit was taken: every level of the nesting ends.
    bool bHalted_ = false;
    uint64_t uBudget_ = 0;
    uint64_t uLeft_ = 0;
};

}  // namespace saltrune::plc
