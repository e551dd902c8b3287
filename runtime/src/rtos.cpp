#include "saltrune/rtos.hpp"

#include <climits>
#include <cstdint>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

VxEvent _Event[RTOS_TIMERS];
uint8_t _BusyEvent[RTOS_TIMERS];
sem_t _Res[RTOS_RESOURCES];
int32_t _lDeltaMsec = 0;

namespace {

int32_t _wEvtIdx = 0;
int32_t _wResIdx = 0;

timeval tvNow() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}

bool bTimerOk(int16_t n) { return n >= 1 && n <= RTOS_TIMERS; }
bool bResOk(int n) { return n >= 1 && n <= RTOS_RESOURCES; }

void vSleepUs(long us) {
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace

int32_t dlytsk(int32_t, int32_t iUnit, uint16_t uCount) {
    long us = 0, sec = 0;
    if (iUnit == 1) {
        us = (uCount % 100) * 10000L;
        if (us) us += 1000;  // a tick never sleeps short
        sec = uCount / 100;
    } else if (iUnit == 2) {
        sec = uCount;
    } else {
        vSleepUs(500000);
        return -1;
    }
    if (us) vSleepUs(us);
    if (sec) vSleepUs(sec * 1000000L);
    return 0;
}

int32_t get_sys_time() {
    timeval tv = tvNow();
    return static_cast<int32_t>(static_cast<uint32_t>(tv.tv_sec) * 1000u +
                                static_cast<uint32_t>(tv.tv_usec / 1000));
}

int16_t uVxEvtNext() {
    for (int32_t i = 1; i <= _wEvtIdx; ++i) {
        if (!_BusyEvent[i - 1]) {
            _BusyEvent[i - 1] = 1;
            return static_cast<int16_t>(i);
        }
    }
    if (_wEvtIdx == RTOS_TIMERS) return 0;
    ++_wEvtIdx;
    _BusyEvent[_wEvtIdx - 1] = 1;
    return static_cast<int16_t>(_wEvtIdx);
}

void vVxEvtFree(int16_t n) {
    if (bTimerOk(n)) _BusyEvent[n - 1] = 0;
}

int32_t oneshot(int16_t n, uint32_t uMs) {
    if (!bTimerOk(n)) return -1;
    timeval tv = tvNow();
    _Event[n - 1].lSec = static_cast<int32_t>(tv.tv_sec + uMs / 1000);
    _Event[n - 1].lUsec = static_cast<int32_t>(tv.tv_usec + (uMs % 1000) * 1000);
    return 0;
}

int16_t wVxTmrSet(int16_t n, uint32_t uMs) { return static_cast<int16_t>(oneshot(n, uMs)); }

int32_t chkevt(int16_t n) {
    if (!bTimerOk(n)) return 0;
    VxEvent& e = _Event[n - 1];
    if (e.lSec == 0) return 0;
    timeval tv = tvNow();
    int32_t d = e.lSec - static_cast<int32_t>(tv.tv_sec);
    if (d > 86400) {  // the clock was set back
        d = 0;
        e.lSec = static_cast<int32_t>(tv.tv_sec);
    }
    // 64-bit so that a timer left expired for weeks still reports sanely.
    int64_t delta = int64_t{d} * 1000 + (int64_t{e.lUsec} - tv.tv_usec) / 1000;
    if (delta > 0) return 0;
    _lDeltaMsec = delta < INT32_MIN ? INT32_MIN : static_cast<int32_t>(delta);
    e.lSec = 0;
    e.lUsec = 0;
    return 1;
}

void clrevt(int16_t n) {
    if (!bTimerOk(n)) return;
    _Event[n - 1].lSec = 0;
    _Event[n - 1].lUsec = 0;
}

void wVxTmrClr(int16_t n) { clrevt(n); }

int16_t setevt(int16_t n) {
    if (!bTimerOk(n)) return -1;
    timeval tv = tvNow();
    _Event[n - 1].lSec = static_cast<int32_t>(tv.tv_sec - 1);
    _Event[n - 1].lUsec = static_cast<int32_t>(tv.tv_usec);
    return 0;
}

int uVxResNext() {
    if (_wResIdx == RTOS_RESOURCES) return 0;
    const int n = _wResIdx + 1;
    sem_init(&_Res[n - 1], 0, 1);
    _wResIdx = n;
    return n;
}

void getres(int n, int32_t) {
    if (!bResOk(n) || n > _wResIdx) return;
    while (sem_wait(&_Res[n - 1]) != 0) {
    }
}

void relres(int n) {
    if (bResOk(n) && n <= _wResIdx) sem_post(&_Res[n - 1]);
}
