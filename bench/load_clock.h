/* The monotonic clock in seconds, for the C load peers. */
#ifndef SALTRUNE_BENCH_LOAD_CLOCK_H
#define SALTRUNE_BENCH_LOAD_CLOCK_H

#include <time.h>

static inline double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

#endif
