// Delays, clock, one-shot event timers and resources of one process.
#pragma once

#include <cstdint>
#include <ctime>
#include <semaphore.h>

// Milliseconds of the monotonic clock, for bounds and intervals a clock set
// must not move.
inline int64_t llMonoMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Sleeps the whole lMs, resuming after a signal that interrupts it.
inline void vSleepWholeMs(long lMs) {
    if (lMs <= 0) return;
    timespec t{lMs / 1000, (lMs % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

inline constexpr int RTOS_TIMERS = 16;
inline constexpr int RTOS_RESOURCES = 16;

struct VxEvent {
    int32_t lSec;   // 0: not armed
    int32_t lUsec;  // may exceed 999999 (no carry when arming)
};

extern VxEvent _Event[RTOS_TIMERS];
extern uint8_t _BusyEvent[RTOS_TIMERS];
extern sem_t _Res[RTOS_RESOURCES];
extern int32_t _lDeltaMsec;

// unit 1: count ticks of 10 ms; unit 2: count seconds; else 500 ms and -1.
int32_t dlytsk(int32_t iTask, int32_t iUnit, uint16_t uCount);
int32_t get_sys_time();

int16_t uVxEvtNext();
void vVxEvtFree(int16_t n);
int32_t oneshot(int16_t n, uint32_t uMs);
int16_t wVxTmrSet(int16_t n, uint32_t uMs);
int32_t chkevt(int16_t n);
void clrevt(int16_t n);
void wVxTmrClr(int16_t n);
int16_t setevt(int16_t n);

int uVxResNext();
void getres(int n, int32_t x);
void relres(int n);
