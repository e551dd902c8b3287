// Time functions: the clock they read and the running centisecond count
// they keep for the life of the process (all pods and RTUs share it).
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

namespace saltrune::pod {

// The system clock; tests put a clock of their own.
using PodClock = timespec (*)();
extern PodClock pfnPodClock;

// "Centi-Sec": the current and the previous reading, the centiseconds
// between them and the running count.
extern timeval xNewTimeVal;
extern timeval xOldTimeVal;
extern uint32_t ul_Delta;
extern uint32_t ul_cSecond;

// Gaps longer than an hour (or a clock set back) add nothing.
inline constexpr uint32_t CENTI_GAP_MAX = 360000;

}  // namespace saltrune::pod
