// PID loops: eight integer controllers whose state lives for the life of
// the process, timed by one tick counter of tenths of a second that every
// loop shares. The clock is the pods' time of day (pfnPodClock of
// fn_time.hpp), so tests move it themselves.
#pragma once

#include <cstdint>

namespace saltrune::pod {

inline constexpr int PID_LOOPS = 8;
inline constexpr int PID_REGS = 11;
inline constexpr int32_t PID_OUT_MAX = 4095;  // the analog outputs' 12 bits

// The configuration block, one register each.
enum PidReg : int {
    PID_LOOP = 0,     // 0..7, any other value loop 7
    PID_MODE,         // 0 P with bias, 1 PI, 2 PID on the error, 3 PID on the measurement
    PID_GAIN,         // thousandths, 0..10000
    PID_RESET,        // tenths of a second (mode 0: the bias); 0 or less: 10000
    PID_RATE,         // derivative time, tenths of a second
    PID_REVERSE,      // non-zero: 4095 minus the output
    PID_PV,           // measurement
    PID_SP,           // set point
    PID_MANUAL,       // non-zero: the output follows PID_MANUAL_OUT
    PID_MANUAL_OUT,   // 0..4095
    PID_ERR_LIMIT,    // above 0: errors clamped to plus and minus this
};

// One loop's state. The integral and the remainder are kept in 64 bits:
// in 16 bits a full-scale error at a high gain wraps the output's sign,
// and a reset above 3276.7 s drops the remainder's counts.
struct PidLoop {
    uint8_t bRunning = 0;
    uint16_t wLastTick = 0;
    int64_t llPrevError = 0;  // error (mode 2) or measurement (other modes)
    uint16_t wOutput = 0;
    int64_t llIntegral = 0;
    int64_t llPrevProp = 0;
    int64_t llRemainder = 0;  // of the last integral increment, below one unit
};

// The shared clock: the tick count and the instant it stands for. Only
// whole tenths move the instant on, so calls closer than a tenth apart
// still add up.
struct PidClock {
    uint8_t bTick = 0;
    int64_t llSec = 0;
    int32_t lUsec = 0;
};

extern PidLoop axPidLoop[PID_LOOPS];
extern PidClock xPidClock;

// One step of the loop block v names; the output (0..4095) in v[0].
void pid(int32_t (&v)[PID_REGS]);

}  // namespace saltrune::pod
