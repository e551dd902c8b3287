/*
 * Converts packed times, bit words, register pairs, REALs and text for PLC programs, and lets a
 * program set its cycle time, log a line or ask for a reset. A user function takes its arguments
 * from the frame by index and, where it has a result, puts it in the slot after them or through a
 * pointer held there. A block has several outputs, so its action stores them in the instance data
 * and its read function fetches one by index.
 */
#include "conversions.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel.hpp"
#include "messaging.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/diag.hpp"
#include "std_blocks.hpp"

namespace saltrune::plc {

namespace {

// Seconds from 1976-03-01, where the day count starts (a March-based year
// puts the leap day last), to 1980-01-01.
constexpr int64_t EPOCH_SHIFT = 121046400;
constexpr int64_t DAY_S = 86400;
// Each count sizes the instance data in FBINIT and bounds the index in FBREAD, so the action must
// fill exactly that many words.
constexpr int UNPKTIME_OUTPUTS = 7, UNPACK_OUTPUTS = 16, WORD_OUTPUTS = 2;
// sys_call 5: a new target cycle time from the end of this cycle.
constexpr uint32_t SYS_SET_TARGET = 5;

// Keeps only the low 32 bits of the slot, so pointer arguments are taken from the frame directly.
int32_t lArg(const ArgWord* pFrame, int i) { return static_cast<int32_t>(static_cast<uint32_t>(pFrame[i])); }
void vSet(ArgWord* pFrame, int i, uint32_t v) { pFrame[i] = v; }

// Instance data is only 2-byte aligned: words go through memcpy.
void vPutWord(uint8_t* pData, int i, uint32_t v) { std::memcpy(pData + 4 * i, &v, 4); }
uint32_t uGetWord(const uint8_t* pData, int i) {
    uint32_t v = 0;
    std::memcpy(&v, pData + 4 * i, 4);
    return v;
}

// An output index past the block's count leaves *pResult as it was.
void vReadWord(const uint8_t* pData, int iOutputs, uint16_t uOutput, ArgWord* pResult) {
    if (!pData || !pResult || uOutput >= iOutputs) return;
    *pResult = uGetWord(pData, uOutput);
}

}  // namespace

// Counts days in years that start in March. 1980-01-01 00:00:00 itself packs to 0, the same value
// a refused date gives.
uint32_t PackTime(int32_t iYear, int32_t iMonth, int32_t iDay, int32_t iHour, int32_t iMinute, int32_t iSecond) {
    if (iYear < 1980 || iYear > 2099 || iMonth < 1 || iMonth > 12 || iDay < 1 || iDay > 31 || iHour < 0 ||
        iHour >= 24 || iMinute < 0 || iMinute >= 60 || iSecond < 0 || iSecond >= 60)
        return 0;
    int64_t m = iMonth - 3;
    int64_t y = iYear - 1976;
    // January and February become months 10 and 11 of the year before.
    if (iMonth < 3) {
        m = iMonth + 9;
        --y;
    }
    // 1461 is four years of days, and (306 * m + 5) / 10 is the days before month m: 0, 31, 61 for
    // March, April, May. For 1980-01-01, y is 3 and m is 10, so 1095 + 306 + 0 = 1401 days, which
    // is EPOCH_SHIFT / DAY_S.
    const int64_t days = 1461 * (y / 4) + 365 * (y % 4) + (306 * m + 5) / 10 + iDay - 1;
    // The end of 2099 is about 3.79e9 seconds: it fits 32 bits unsigned but not signed.
    return static_cast<uint32_t>(days * DAY_S + iHour * 3600 + iMinute * 60 + iSecond - EPOCH_SHIFT);
}

CalendarTime UnpackTime(uint32_t uPacked) {
    // 64 bits: every packed value PackTime gives (to 2099) comes back whole.
    int64_t t = int64_t{uPacked} + EPOCH_SHIFT;
    CalendarTime c;
    c.iSecond = int32_t(t % 60);
    t /= 60;
    c.iMinute = int32_t(t % 60);
    t /= 60;
    c.iHour = int32_t(t % 24);
    int64_t d = t / 24;
    c.iWeekday = int32_t((d + 1) % 7 + 1);  // day 0 was a Monday
    int64_t year = 1976 + 4 * (d / 1461);
    d %= 1461;
    // Year within the four, 0 to 3. Dividing by 3653 rather than 3650 keeps the leap day, d =
    // 1460, in year 3: 14610 / 3653 is 3, while 14610 / 3650 would be 4.
    const int64_t k = (10 * (d + 1)) / 3653;
    year += k;
    d -= 365 * k;
    // Inverts the month formula of PackTime: d = 305 gives 9 (December), d = 306 gives 10
    // (January).
    const int64_t m = (10 * d + 5) / 306;
    c.iDay = int32_t(d - (306 * m + 5) / 10 + 1);
    // Months 10 and 11 belong to the next calendar year, undoing the shift in PackTime.
    if (m > 9) {
        c.iMonth = int32_t(m - 9);
        ++year;
    } else {
        c.iMonth = int32_t(m + 3);
    }
    c.iYear = int32_t(year);
    return c;
}

// ---- user functions ----

void USP_packtime(ArgWord* pFrame) {
    vSet(pFrame, 6,
         PackTime(lArg(pFrame, 0), lArg(pFrame, 1), lArg(pFrame, 2), lArg(pFrame, 3), lArg(pFrame, 4),
                  lArg(pFrame, 5)));
}

void USP_pack(ArgWord* pFrame) {
    uint32_t v = 0;
    // Runs from the last argument down so that argument 0 ends in bit 0: only arguments 0 and 2
    // nonzero gives 5.
    for (int k = 15; k >= 0; --k) v = v << 1 | (lArg(pFrame, k) != 0 ? 1u : 0u);
    vSet(pFrame, 16, v);
}

// Argument 0 is the low word, argument 1 the high. The masks drop sign extension: a low word of -2
// gives 0xFFFE and leaves the high half alone.
void USP_wtolong(ArgWord* pFrame) {
    vSet(pFrame, 2, (uint32_t(pFrame[1]) & 0xFFFF) << 16 | (uint32_t(pFrame[0]) & 0xFFFF));
}

// A REAL travels in the frame as its bit pattern, so joining the words is the whole conversion.
void USP_wtoieee(ArgWord* pFrame) { USP_wtolong(pFrame); }

void USP_real2msg(ArgWord* pFrame) {
    const float r = std::bit_cast<float>(uint32_t(pFrame[0]));
    // The result word points at the kernel's 255-character result text.
    if (char* s = reinterpret_cast<char*>(pFrame[1])) std::snprintf(s, 256, "%g", double(r));
}

void USP_msg2real(ArgWord* pFrame) {
    const char* s = reinterpret_cast<const char*>(pFrame[0]);
    float r = 0.0f;
    if (s) {
        char* pEnd = nullptr;
        // Leading blanks are skipped and text after the number is ignored: "12.5 bar" gives 12.5.
        const float v = std::strtof(s, &pEnd);
        if (pEnd != s) r = v;  // a text without a number gives 0.0
    }
    vSet(pFrame, 1, std::bit_cast<uint32_t>(r));
}

// The result is 0 once the target is handed to the kernel, -1 for a negative time or when no
// kernel is running.
void USP_cycltime(ArgWord* pFrame) {
    const int32_t lMs = lArg(pFrame, 0);
    Kernel* k = pCurrentKernel();
    if (lMs < 0) {
        // As an unsigned target it would pace the cycle for weeks.
        vVxDiagLog(DIAG_ERROR, "CYCLTIME %ld ms refused: negative", long(lMs));
        return vSet(pFrame, 1, uint32_t(-1));
    }
    if (!k) return vSet(pFrame, 1, uint32_t(-1));
    k->memory.sys_call(SYS_SET_TARGET, uint32_t(lMs));
    vSet(pFrame, 1, 0);
}

void USP_kalreset(ArgWord*) {
    // The watchdog pulser takes any other content than "reconfigure" or
    // "stop" as the request to stop all modules and reboot.
    const std::string sCmd = "echo reset > " + sShellQuote(sSysPath(RESET_REQUEST_FILE));
    lRequestSystemCmd(sCmd.c_str());
}

// The text goes through %s, so percent signs in it are printed as they stand; a null text prints
// as empty.
void USP_kaldiag(ArgWord* pFrame) {
    const char* s = reinterpret_cast<const char*>(pFrame[2]);
    const float r = std::bit_cast<float>(uint32_t(pFrame[4]));
    vVxDiagLog(static_cast<uint16_t>(lArg(pFrame, 0) + 2), "%s %ld %f", s ? s : "", long(lArg(pFrame, 3)), double(r));
    vSet(pFrame, 5, 0);
}

// The caller's name buffer must hold the name and its terminating zero, 9 bytes here.
UspRoutine uspdef_packtime(char* pName) {
    std::strcpy(pName, "PACKTIME");
    return &USP_packtime;
}
UspRoutine uspdef_pack(char* pName) {
    std::strcpy(pName, "PACK");
    return &USP_pack;
}
UspRoutine uspdef_wtolong(char* pName) {
    std::strcpy(pName, "WTOLONG");
    return &USP_wtolong;
}
UspRoutine uspdef_wtoieee(char* pName) {
    std::strcpy(pName, "WTOIEEE");
    return &USP_wtoieee;
}
UspRoutine uspdef_real2msg(char* pName) {
    std::strcpy(pName, "REAL2MSG");
    return &USP_real2msg;
}
UspRoutine uspdef_msg2real(char* pName) {
    std::strcpy(pName, "MSG2REAL");
    return &USP_msg2real;
}
UspRoutine uspdef_cycltime(char* pName) {
    std::strcpy(pName, "CYCLTIME");
    return &USP_cycltime;
}

UspRoutine uspdef_kalreset(char* pName) {
    std::strcpy(pName, "KALRESET");
    return &USP_kalreset;
}
UspRoutine uspdef_kaldiag(char* pName) {
    std::strcpy(pName, "KALDIAG");
    return &USP_kaldiag;
}

// ---- blocks ----

uint32_t FBINIT_unpktime(uint16_t) { return 4 * UNPKTIME_OUTPUTS; }
void FBACT_unpktime(uint16_t, uint8_t* pData, const void* pArgs) {
    if (!pData || !pArgs) return;
    const CalendarTime c = UnpackTime(uint32_t(static_cast<const ArgWord*>(pArgs)[0]));
    // This order is the block's output numbering. The weekday sits at 3, so the hour is output 4
    // although it is argument 3 of PACKTIME.
    const int32_t a[UNPKTIME_OUTPUTS] = {c.iYear, c.iMonth, c.iDay, c.iWeekday, c.iHour, c.iMinute, c.iSecond};
    for (int i = 0; i < UNPKTIME_OUTPUTS; ++i) vPutWord(pData, i, uint32_t(a[i]));
}
void FBREAD_unpktime(uint16_t, uint8_t* pData, uint16_t uOutput, ArgWord* pResult) {
    vReadWord(pData, UNPKTIME_OUTPUTS, uOutput, pResult);
}

uint32_t FBINIT_unpack(uint16_t) { return 4 * UNPACK_OUTPUTS; }
void FBACT_unpack(uint16_t, uint8_t* pData, const void* pArgs) {
    if (!pData || !pArgs) return;
    const uint32_t v = uint32_t(static_cast<const ArgWord*>(pArgs)[0]);
    // Output i is bit i, the reverse of PACK; bits 16 and up are dropped.
    for (int i = 0; i < UNPACK_OUTPUTS; ++i) vPutWord(pData, i, v >> i & 1);
}
void FBREAD_unpack(uint16_t, uint8_t* pData, uint16_t uOutput, ArgWord* pResult) {
    vReadWord(pData, UNPACK_OUTPUTS, uOutput, pResult);
}

uint32_t FBINIT_longtow(uint16_t) { return 4 * WORD_OUTPUTS; }
void FBACT_longtow(uint16_t, uint8_t* pData, const void* pArgs) {
    if (!pData || !pArgs) return;
    const int32_t v = int32_t(uint32_t(static_cast<const ArgWord*>(pArgs)[0]));
    // The low word stays unsigned: for -2 it is 65534. WTOLONG masks both words, so it joins them
    // back to -2.
    vPutWord(pData, 0, uint32_t(v) & 0xFFFF);
    vPutWord(pData, 1, uint32_t(v >> 16));  // with sign: -2 has the high word -1
}
void FBREAD_longtow(uint16_t, uint8_t* pData, uint16_t uOutput, ArgWord* pResult) {
    vReadWord(pData, WORD_OUTPUTS, uOutput, pResult);
}

uint32_t FBINIT_ieeetow(uint16_t) { return 4 * WORD_OUTPUTS; }
void FBACT_ieeetow(uint16_t, uint8_t* pData, const void* pArgs) {
    if (!pData || !pArgs) return;
    const uint32_t v = uint32_t(static_cast<const ArgWord*>(pArgs)[0]);
    vPutWord(pData, 0, v & 0xFFFF);
    // Shifted unsigned, unlike LONGTOW, since the top bit belongs to the pattern: -1.0 is
    // 0xBF800000 and gives the words 0 and 49024.
    vPutWord(pData, 1, v >> 16);
}
void FBREAD_ieeetow(uint16_t, uint8_t* pData, uint16_t uOutput, ArgWord* pResult) {
    vReadWord(pData, WORD_OUTPUTS, uOutput, pResult);
}

// The init, action and read functions share one data layout, so they must be handed out as a set.
FblAction fbldef_unpktime(char* pName, FblInit* pInit, FblRead* pRead) {
    std::strcpy(pName, "UNPKTIME");
    *pInit = &FBINIT_unpktime;
    *pRead = &FBREAD_unpktime;
    return &FBACT_unpktime;
}
FblAction fbldef_unpack(char* pName, FblInit* pInit, FblRead* pRead) {
    std::strcpy(pName, "UNPACK");
    *pInit = &FBINIT_unpack;
    *pRead = &FBREAD_unpack;
    return &FBACT_unpack;
}
FblAction fbldef_longtow(char* pName, FblInit* pInit, FblRead* pRead) {
    std::strcpy(pName, "LONGTOW");
    *pInit = &FBINIT_longtow;
    *pRead = &FBREAD_longtow;
    return &FBACT_longtow;
}
FblAction fbldef_ieeetow(char* pName, FblInit* pInit, FblRead* pRead) {
    std::strcpy(pName, "IEEETOW");
    *pInit = &FBINIT_ieeetow;
    *pRead = &FBREAD_ieeetow;
    return &FBACT_ieeetow;
}

}  // namespace saltrune::plc
