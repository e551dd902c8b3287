// PID_LOOP: closed-loop control in fixed-point integer arithmetic, a
// 12-bit output (0 .. 4095, an analog output card's range), computed only
// when its sample period has passed on the module's 10-ms clock.
//
// Inputs (one 32-bit word each): mode (0 P, 1 PI, 2 PID derivative on the
// error, 3 PID derivative on the process value; others as 1), gain REAL,
// integral time REAL, derivative time REAL, reverse BOOL, process value,
// setpoint, manual BOOL, manual output (int16), error limit, sample period
// REAL in seconds. Output: the control output as int16, for any number.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding.hpp"

namespace saltrune::plc {

// The instance, packed, in this order (27 bytes, only 2-byte aligned).
struct PidState {
    uint16_t uOutput = 0;
    uint16_t uOutputCopy = 0;  // after the last computation
    uint8_t uInitialised = 0;
    uint16_t uIntegral = 0;    // wraps at 16 bits
    int16_t wRemainder = 0;    // of the integral's division
    uint32_t uLastSample = 0;  // tenths of a second
    int16_t wPrevious = 0;     // error or process value, for the derivative
    int32_t lPrevP = 0;
    int32_t lElapsed = 0;      // tenths
    int32_t lPrevD = 0;
};
inline constexpr uint32_t PID_INSTANCE = 27;
inline constexpr int32_t PID_OUT_MAX = 4095;

enum PidInput : int {
    PID_MODE, PID_GAIN, PID_TI, PID_TD, PID_REVERSE, PID_PV, PID_SP, PID_MANUAL, PID_MANUAL_OUT, PID_LIMIT, PID_PERIOD
};

PidState xLoadPid(const uint8_t* pData);
void vStorePid(uint8_t* pData, const PidState& s);
// One call of the block at uNowTenths.
void vPidStep(PidState& s, const ArgWord* pFrame, uint32_t uNowTenths);

uint32_t FBINIT_pid_loop(uint16_t uIndex);
void FBACT_pid_loop(uint16_t uInstance, uint8_t* pData, const void* pArgs);
void FBREAD_pid_loop(uint16_t uInstance, uint8_t* pData, uint16_t uOutput, ArgWord* pResult);
FblAction fbldef_pid_loop(char* pName, FblInit* pInit, FblRead* pRead);

}  // namespace saltrune::plc
