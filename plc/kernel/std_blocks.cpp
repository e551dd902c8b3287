#include "std_blocks.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>

#include "binding.hpp"
#include "kernel.hpp"
#include "timers.hpp"

namespace saltrune::plc {

namespace {

// Block routines have the fixed forms every block shares and no kernel
// argument, yet read the kernel's variables and cycle clock: the module runs
// one kernel per process, so the kernel names itself here when made rather
// than every form growing a parameter only these blocks would use.
Kernel* g_pKernel = nullptr;

// The parameters of one call: variable numbers in call order, read from the
// kernel's bounded accessors (a number beyond its kind reads 0).
class Params {
public:
    Params(const Kernel& k, const uint16_t* pNum) : k_(k), pNum_(pNum) {}
    bool b(int i) const { return k_.uBoo(pNum_[i]) != 0; }
    int32_t i(int i) const { return k_.lAna(pNum_[i]); }
    float r(int i) const { return std::bit_cast<float>(static_cast<uint32_t>(k_.lAna(pNum_[i]))); }
    uint32_t t(int i) const { return k_.timers.tmr_read(pNum_[i]); }
    uint32_t uNow() const { return k_.LAST_DATE; }
    // ms since then, across a wrap of the day or of the 32-bit clock.
    uint32_t uSince(uint32_t uThen) const { return (uNow() - uThen + TMR_DAY_MS) % TMR_DAY_MS; }

private:
    const Kernel& k_;
    const uint16_t* pNum_;
};

// Instance data is only 2-byte aligned in the kernel space: each call works
// on an aligned copy of the packed fields.
template <class S, class Step>
void vCall(uint8_t* pData, const void* pArgs, Step step) {
    const Kernel* k = g_pKernel;
    if (!k || !pData || !pArgs) return;
    S s;
    std::memcpy(&s, pData, sizeof s);
    step(s, Params(*k, static_cast<const uint16_t*>(pArgs)));
    std::memcpy(pData, &s, sizeof s);
}

// Out sets v and returns true for an output it has; else the result word
// keeps what the caller put there.
template <class S, class Out>
void vRead(uint8_t* pData, uint16_t uOutput, ArgWord* pResult, Out out) {
    if (!pData || !pResult) return;
    S s;
    std::memcpy(&s, pData, sizeof s);
    uint32_t v = 0;
    if (out(s, uOutput, v)) *pResult = v;
    std::memcpy(pData, &s, sizeof s);
}

FblAction xRegister(char* pName, const char* sName, FblInit* pInit, FblInit init, FblRead* pRead, FblRead read,
                    FblAction action) {
    if (pName) {
        std::strncpy(pName, sName, 11);
        pName[11] = 0;
    }
    if (pInit) *pInit = init;
    if (pRead) *pRead = read;
    return action;
}

uint32_t uReal(float f) { return std::bit_cast<uint32_t>(f); }

// One block: its registrar, init, action and read routines around a step
// and an output function on its state record.
#define STD_BLOCK(lower, NAME, State, SIZE)                                                         \
    static_assert(sizeof(State) <= (SIZE));                                                         \
    uint32_t FBINIT_##lower(uint16_t) { return (SIZE); }                                            \
    void FBACT_##lower(uint16_t, uint8_t* pData, const void* pArgs) {                              \
        vCall<State>(pData, pArgs, vStep_##lower);                                                  \
    }                                                                                               \
    void FBREAD_##lower(uint16_t, uint8_t* pData, uint16_t uOutput, ArgWord* pResult) {            \
        vRead<State>(pData, uOutput, pResult, bOut_##lower);                                        \
    }                                                                                               \
    FblAction fbldef_##lower(char* pName, FblInit* pInit, FblRead* pRead) {                        \
        return xRegister(pName, NAME, pInit, FBINIT_##lower, pRead, FBREAD_##lower, FBACT_##lower); \
    }

// ---- bistables and edges

struct __attribute__((packed)) Bistable {
    uint8_t Q1;
    uint8_t uZero;
};

void vStep_sr(Bistable& s, const Params& p) {
    if (p.b(0)) s.Q1 = 1;
    else if (p.b(1)) s.Q1 = 0;
}
void vStep_rs(Bistable& s, const Params& p) {
    if (p.b(1)) s.Q1 = 0;
    else if (p.b(0)) s.Q1 = 1;
}
bool bOut_sr(Bistable& s, uint16_t, uint32_t& v) {
    v = s.Q1;
    return true;
}
bool bOut_rs(Bistable& s, uint16_t o, uint32_t& v) { return bOut_sr(s, o, v); }
STD_BLOCK(sr, "#SR", Bistable, 2)
STD_BLOCK(rs, "#RS", Bistable, 2)

struct __attribute__((packed)) Edge {
    uint16_t uPrevious;
    uint16_t Q;
};

void vStep_r_trig(Edge& s, const Params& p) {
    const bool clk = p.b(0);
    s.Q = clk && !s.uPrevious;
    s.uPrevious = clk;
}
void vStep_f_trig(Edge& s, const Params& p) {
    const bool clk = p.b(0);
    s.Q = !clk && s.uPrevious;
    s.uPrevious = clk;
}
bool bOut_r_trig(Edge& s, uint16_t, uint32_t& v) {
    v = s.Q != 0;
    return true;
}
bool bOut_f_trig(Edge& s, uint16_t o, uint32_t& v) { return bOut_r_trig(s, o, v); }
STD_BLOCK(r_trig, "#R_TRIG", Edge, 4)
STD_BLOCK(f_trig, "#F_TRIG", Edge, 4)

// ---- counters: signed 32-bit, the count inputs level-sensitive

struct __attribute__((packed)) Counter {
    uint8_t Q;
    uint8_t uZero;
    int32_t CV;
};

void vStep_ctu(Counter& s, const Params& p) {
    const int32_t pv = p.i(2);
    if (p.b(1)) s.CV = 0;
    else if (p.b(0) && s.CV < pv) ++s.CV;
    s.Q = s.CV >= pv;
}
void vStep_ctd(Counter& s, const Params& p) {
    if (p.b(1)) s.CV = p.i(2);
    else if (p.b(0) && s.CV > 0) --s.CV;
    s.Q = s.CV <= 0;
}
bool bOut_ctu(Counter& s, uint16_t o, uint32_t& v) {
    if (o == 0) v = s.Q;
    else if (o == 1) v = static_cast<uint32_t>(s.CV);
    else return false;
    return true;
}
bool bOut_ctd(Counter& s, uint16_t o, uint32_t& v) { return bOut_ctu(s, o, v); }
STD_BLOCK(ctu, "#CTU", Counter, 6)
STD_BLOCK(ctd, "#CTD", Counter, 6)

struct __attribute__((packed)) UpDown {
    uint8_t QU;
    uint8_t uZero;
    uint8_t QD;
    uint8_t uZero2;
    int32_t CV;
};

void vStep_ctud(UpDown& s, const Params& p) {
    const int32_t pv = p.i(4);
    if (p.b(2)) s.CV = 0;
    else if (p.b(3)) s.CV = pv;
    else if (p.b(0) && s.CV < pv) ++s.CV;
    else if (p.b(1) && s.CV > 0) --s.CV;
    s.QU = s.CV >= pv;
    s.QD = s.CV <= 0;
}
bool bOut_ctud(UpDown& s, uint16_t o, uint32_t& v) {
    if (o == 0) v = s.QU;
    else if (o == 1) v = s.QD;
    else if (o == 2) v = static_cast<uint32_t>(s.CV);
    else return false;
    return true;
}
STD_BLOCK(ctud, "#CTUD", UpDown, 8)

// ---- timers: IN, PT; ET accumulates the cycle clock's steps

struct __attribute__((packed)) Timing {
    uint8_t uStarted;
    uint8_t Q;
    uint32_t uLast;
    uint32_t ET;
};

// ET gains the time since the last call; true when it reached PT.
bool bAccumulate(Timing& s, const Params& p, uint32_t pt) {
    s.ET += p.uSince(s.uLast);
    s.uLast = p.uNow();
    if (s.ET < pt) return false;
    s.ET = pt;
    return true;
}

void vStep_ton(Timing& s, const Params& p) {
    const bool in = p.b(0);
    if (in && !s.uStarted) {
        s.uLast = p.uNow();
        s.uStarted = 1;
    }
    if (!in) {
        s.ET = 0;
        s.Q = 0;
        s.uStarted = 0;
        return;
    }
    if (!s.Q && bAccumulate(s, p, p.t(1))) s.Q = 1;
}
void vStep_tof(Timing& s, const Params& p) {
    const bool in = p.b(0);
    if (!in && s.uStarted) {
        s.uLast = p.uNow();
        s.uStarted = 0;
    }
    if (in) {
        s.ET = 0;
        s.Q = 1;
        s.uStarted = 1;
        return;
    }
    if (s.Q && bAccumulate(s, p, p.t(1))) s.Q = 0;
}
// The pulse runs to its end even when IN falls; ET holds PT while IN stays.
void vStep_tp(Timing& s, const Params& p) {
    const bool in = p.b(0);
    if (in && !s.uStarted) {
        s.uLast = p.uNow();
        s.uStarted = 1;
        s.Q = 1;
    }
    if (s.Q && bAccumulate(s, p, p.t(1))) s.Q = 0;
    if (!s.Q && !in) {
        s.ET = 0;
        s.uStarted = 0;
    }
}
bool bOut_ton(Timing& s, uint16_t o, uint32_t& v) {
    if (o == 0) v = s.Q;
    else if (o == 1) v = s.ET;
    else return false;
    return true;
}
bool bOut_tof(Timing& s, uint16_t o, uint32_t& v) { return bOut_ton(s, o, v); }
bool bOut_tp(Timing& s, uint16_t o, uint32_t& v) { return bOut_ton(s, o, v); }
STD_BLOCK(ton, "#TON", Timing, 10)
STD_BLOCK(tof, "#TOF", Timing, 10)
STD_BLOCK(tp, "#TP", Timing, 10)

// ---- semaphore and comparator

struct __attribute__((packed)) Sema {
    uint8_t uSemaphore;
    uint8_t uBusy;
};

void vStep_sema(Sema& s, const Params& p) {
    s.uBusy = s.uSemaphore;
    if (p.b(0)) {
        s.uSemaphore = 1;
    } else if (p.b(1)) {
        s.uBusy = 0;
        s.uSemaphore = 0;
    }
}
bool bOut_sema(Sema& s, uint16_t, uint32_t& v) {
    v = s.uBusy != 0;
    return true;
}
STD_BLOCK(sema, "#SEMA", Sema, 2)

struct __attribute__((packed)) Compare {
    int8_t iResult;  // 1 greater, 0 equal, -1 less
    uint8_t uSpare;
};

void vStep_cmp(Compare& s, const Params& p) {
    const int32_t a = p.i(0), b = p.i(1);
    s.iResult = a > b ? 1 : a < b ? -1 : 0;
}
bool bOut_cmp(Compare& s, uint16_t o, uint32_t& v) {
    if (o == 0) v = s.iResult < 0;
    else if (o == 1) v = s.iResult == 0;
    else if (o == 2) v = s.iResult > 0;
    else return false;
    return true;
}
STD_BLOCK(cmp, "#CMP", Compare, 2)

// ---- integer stack

constexpr int STACK_MAX = 128;

struct __attribute__((packed)) Stack {
    uint8_t uInitialised;
    uint8_t uPrevPush;
    uint8_t uPrevPop;
    uint8_t uEmpty;
    uint8_t uOverflow;
    uint16_t uCapacity;
    int16_t iTop;
    int32_t lTopValue;
    int32_t lStack[STACK_MAX];
};

void vStep_stackint(Stack& s, const Params& p) {
    if (!s.uInitialised) {
        s.uCapacity = STACK_MAX;
        s.iTop = -1;
        s.uEmpty = 1;
        s.uOverflow = 0;
        s.lTopValue = 0;
        s.uInitialised = 1;
    }
    if (p.b(2)) {
        s.uOverflow = 0;
        s.uEmpty = 1;
        s.iTop = -1;
        s.uCapacity = static_cast<uint16_t>(std::clamp<int32_t>(p.i(4), 1, STACK_MAX));
        s.lTopValue = 0;
        return;
    }
    const bool push = p.b(0), pop = p.b(1);
    const bool bPushEdge = push && !s.uPrevPush, bPopEdge = pop && !s.uPrevPop;
    s.uPrevPush = push;
    s.uPrevPop = pop;
    // The record is plain kernel memory: the index stays inside the array
    // whatever it holds.
    const int iCap = std::clamp<int>(s.uCapacity, 1, STACK_MAX);
    if (bPopEdge && !s.uEmpty) {
        s.uOverflow = 0;
        s.iTop = static_cast<int16_t>(std::min<int>(s.iTop, iCap) - 1);
        s.uEmpty = s.iTop < 0;
        s.lTopValue = s.uEmpty ? 0 : s.lStack[s.iTop];
    } else if (bPushEdge && !s.uOverflow) {
        s.uEmpty = 0;
        s.iTop = static_cast<int16_t>(std::clamp<int>(s.iTop + 1, 0, iCap));
        s.uOverflow = s.iTop == iCap;
        if (s.uOverflow) {
            s.lTopValue = 0;
        } else {
            s.lStack[s.iTop] = p.i(3);
            s.lTopValue = s.lStack[s.iTop];
        }
    }
}
bool bOut_stackint(Stack& s, uint16_t o, uint32_t& v) {
    if (o == 0) v = s.uEmpty != 0;
    else if (o == 1) v = s.uOverflow != 0;
    else if (o == 2) v = static_cast<uint32_t>(s.lTopValue);
    else return false;
    return true;
}
STD_BLOCK(stackint, "#STACKINT", Stack, 525)

// ---- blinker and signal generator

struct __attribute__((packed)) Blink {
    uint8_t uRunning;
    uint8_t Q;
    uint32_t uLast;
    uint32_t uAccumulated;
};

// Q toggles every half cycle, so the full period is the cycle time.
void vStep_blink(Blink& s, const Params& p) {
    const bool run = p.b(0);
    if (run && !s.uRunning) {
        s.uLast = p.uNow();
        s.uRunning = 1;
    }
    if (!run) {
        s.uAccumulated = 0;
        s.Q = 0;
        s.uRunning = 0;
        return;
    }
    s.uAccumulated += p.uSince(s.uLast);
    s.uLast = p.uNow();
    if (s.uAccumulated >= (p.t(1) >> 1)) {
        s.uAccumulated = 0;
        s.Q = !s.Q;
    }
}
bool bOut_blink(Blink& s, uint16_t, uint32_t& v) {
    v = s.Q != 0;
    return true;
}
STD_BLOCK(blink, "#BLINK", Blink, 10)

struct __attribute__((packed)) SigGen {
    uint32_t uLast;
    uint32_t uAccumulated;
    uint32_t uCounter;
    uint32_t uMaximum;
    uint8_t uPulse;
    uint8_t uRunning;
};

// Each period the pulse toggles and the counter steps 0 .. maximum.
void vStep_sig_gen(SigGen& s, const Params& p) {
    const bool run = p.b(0);
    const uint32_t uMax = static_cast<uint32_t>(p.i(2));
    if (run && !s.uRunning) {
        s.uLast = p.uNow();
        s.uRunning = 1;
    }
    if (!run) {
        s.uAccumulated = 0;
        s.uCounter = 0;
        s.uMaximum = uMax;
        s.uPulse = 0;
        s.uRunning = 0;
        return;
    }
    s.uAccumulated += p.uSince(s.uLast);
    s.uLast = p.uNow();
    if (s.uAccumulated >= p.t(1)) {
        s.uAccumulated = 0;
        s.uPulse = !s.uPulse;
        const uint32_t uBefore = s.uCounter++;
        if (uBefore >= uMax) s.uCounter = 0;
        s.uMaximum = uMax;
    }
}
bool bOut_sig_gen(SigGen& s, uint16_t o, uint32_t& v) {
    if (o == 0) {
        v = s.uPulse != 0;
    } else if (o == 1) {
        v = s.uCounter;
    } else if (o == 2) {
        v = s.uCounter == 0;
    } else if (o == 3) {
        float fRatio = s.uMaximum == 0 ? 0.0f : static_cast<float>(s.uCounter) / static_cast<float>(s.uMaximum);
        v = s.uMaximum == 0 ? uReal(0.0f) : uReal(static_cast<float>(std::sin(double{fRatio} * 6.283)));
    } else {
        return false;
    }
    return true;
}
STD_BLOCK(sig_gen, "#SIG_GEN", SigGen, 18)

// ---- analog blocks

struct __attribute__((packed)) Derivate {
    uint8_t uInitialised;
    uint8_t uSpare;
    float fPrevious;
    float fBefore;
    float fThird;
    float fOutput;
    uint32_t uLast;
};

// A new derivative once more than the cycle time has passed; it holds
// between updates and while run is FALSE.
void vStep_derivate(Derivate& s, const Params& p) {
    const float fIn = p.r(1);
    if (!s.uInitialised) {
        s.fPrevious = s.fBefore = s.fThird = fIn;
        s.uLast = p.uNow();
        s.uInitialised = 1;
    }
    if (!p.b(0)) return;
    const uint32_t uElapsed = p.uSince(s.uLast);
    if (uElapsed == 0 || uElapsed <= p.t(2)) return;
    s.fOutput = (3.0f * (fIn - s.fThird) + s.fPrevious - s.fBefore) / static_cast<float>(uElapsed);
    s.uLast = p.uNow();
    s.fThird = s.fBefore;
    s.fBefore = s.fPrevious;
    s.fPrevious = fIn;
}
bool bOut_derivate(Derivate& s, uint16_t, uint32_t& v) {
    v = uReal(s.fOutput);
    return true;
}
STD_BLOCK(derivate, "#DERIVATE", Derivate, 22)

// The state rises when a exceeds b + band and falls below b - band.
void _hyster(uint8_t& uState, float a, float b, float band) {
    if (uState == 1) {
        if (b - band > a) uState = 0;
    } else if (uState == 0) {
        if (b + band < a) uState = 1;
    } else {
        uState = 0;  // not a state this routine ever stores
    }
}

struct __attribute__((packed)) Hyster {
    uint8_t Q;
    uint8_t uSpare;
};

void vStep_hyster(Hyster& s, const Params& p) { _hyster(s.Q, p.r(0), p.r(1), p.r(2)); }
bool bOut_hyster(Hyster& s, uint16_t, uint32_t& v) {
    v = s.Q != 0;
    return true;
}
STD_BLOCK(hyster, "#HYSTER", Hyster, 2)

struct __attribute__((packed)) LimAlarm {
    uint8_t uHigh;
    uint8_t uLow;
};

// An alarm rises past its limit and clears a band back inside it.
void vStep_lim_alrm(LimAlarm& s, const Params& p) {
    const float fHigh = p.r(0), fValue = p.r(1), fLow = p.r(2);
    const float h = p.r(3) / 2.0f;
    _hyster(s.uHigh, fValue, fHigh - h, h);
    _hyster(s.uLow, fLow + h, fValue, h);
}
bool bOut_lim_alrm(LimAlarm& s, uint16_t o, uint32_t& v) {
    if (o == 0) v = s.uHigh != 0;
    else if (o == 1) v = s.uHigh != 0 || s.uLow != 0;
    else if (o == 2) v = s.uLow != 0;
    else return false;
    return true;
}
STD_BLOCK(lim_alrm, "#LIM_ALRM", LimAlarm, 2)

constexpr int AVERAGE_MAX = 128;

struct __attribute__((packed)) Average {
    float fSum;
    uint8_t uInitialised;
    uint8_t uCount;
    uint8_t uIndex;
    uint8_t uSpare;
    float fSamples[AVERAGE_MAX];
};

// A running sum over a ring of the last N samples. Until run is TRUE (and
// on the first call) the ring is filled with the input.
void vStep_average(Average& s, const Params& p) {
    const float fIn = p.r(1);
    if (s.uIndex >= AVERAGE_MAX) s.uIndex = 0;
    s.fSum -= s.fSamples[s.uIndex];
    s.fSamples[s.uIndex] = fIn;
    s.fSum += fIn;
    if (p.b(0) && s.uInitialised == 1) {
        const int iBefore = s.uIndex;
        s.uIndex = static_cast<uint8_t>(iBefore + 1);
        if (iBefore >= int{s.uCount} - 1) s.uIndex = 0;
        return;
    }
    const int32_t n = p.i(2);
    if (n >= 1 && n <= AVERAGE_MAX) s.uCount = static_cast<uint8_t>(n);
    // Without a count yet the ring is one slot, as the read counts it: a
    // sum of 0 x input would never match the slot it holds.
    if (s.uCount == 0) s.uCount = 1;
    const int iCount = std::min<int>(s.uCount, AVERAGE_MAX);
    s.fSum = static_cast<float>(iCount) * fIn;
    for (int i = 0; i < iCount; ++i) s.fSamples[i] = fIn;
    s.uInitialised = 1;
    // A ring made shorter must not keep writing a slot beyond its end: the
    // sum would never lose that slot's value again.
    if (s.uIndex >= iCount) s.uIndex = 0;
}
bool bOut_average(Average& s, uint16_t, uint32_t& v) {
    if (s.uCount == 0) s.uCount = 1;
    v = uReal(s.fSum / static_cast<float>(s.uCount));
    return true;
}
STD_BLOCK(average, "#AVERAGE", Average, 524)

struct __attribute__((packed)) Integral {
    uint32_t uLast;
    float fOutput;
    uint8_t uReady;
    uint8_t uSpare;
};

// Integrates input x ms once more than the cycle time has passed.
void vStep_integral(Integral& s, const Params& p) {
    const uint32_t uElapsed = p.uSince(s.uLast);
    if (p.t(4) >= uElapsed) return;
    s.uLast = p.uNow();
    const bool reset = p.b(1);
    s.uReady = !reset;
    if (reset) s.fOutput = p.r(3);
    else if (p.b(0)) s.fOutput += p.r(2) * static_cast<float>(uElapsed);
}
bool bOut_integral(Integral& s, uint16_t o, uint32_t& v) {
    v = o == 0 ? uint32_t{s.uReady != 0} : uReal(s.fOutput);
    return true;
}
STD_BLOCK(integral, "#INTEGRAL", Integral, 10)

#undef STD_BLOCK

}  // namespace

// Registered before FBLDEF: a standard block's name wins.
const FblRegistrar FBLSTD[] = {
    fbldef_sr, fbldef_rs, fbldef_r_trig, fbldef_f_trig, fbldef_ctu,
    fbldef_ctd, fbldef_ctud, fbldef_ton, fbldef_tof, fbldef_tp,
    fbldef_sema, fbldef_cmp, fbldef_stackint, fbldef_blink, fbldef_sig_gen,
    fbldef_derivate, fbldef_hyster, fbldef_lim_alrm, fbldef_average, fbldef_integral,
    nullptr};
static_assert(std::size(FBLSTD) == FBLSTD_COUNT + 1);

void vStdBlocksKernel(Kernel* pKernel) { g_pKernel = pKernel; }
Kernel* pCurrentKernel() { return g_pKernel; }

void vStdBlocksForget(const Kernel* pKernel) {
    if (g_pKernel == pKernel) g_pKernel = nullptr;
}

}  // namespace saltrune::plc
