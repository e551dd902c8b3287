// Setting the clocks of field devices from the gateway's clock: OMNI flow
// computers and devices of the same register conventions (types 95, 96,
// 98) and Allen-Bradley PLCs over DF1 (type 97). A device is set when it
// asks through its request register, or once a day at the row's hour and
// minute. No reports, so no busy test.
#pragma once

#include <cstdint>
#include <ctime>

#include "rtu/rtu_directory.hpp"

namespace saltrune::automation {

inline constexpr int32_t TIME_FLOAT_MMDDYY = 95;
inline constexpr int32_t TIME_HMS_MDY = 96;
inline constexpr int32_t TIME_DF1 = 97;
inline constexpr int32_t TIME_YMD_HMS = 98;
inline constexpr int TIME_VALUES_MAX = 7;

// The values a row type writes for the broken-down time into alOut; how
// many (0 for a type that sets no clock).
int iTimeValues(int32_t lType, const std::tm& t, int32_t (&alOut)[10]);

// The time the OMNI handler works with: now shifted by lMod hours when
// lMod is not 0 and at most 24.
std::time_t lShiftedTime(std::time_t lNow, int32_t lMod);

// Whether the gate lets a device be set at local time t: "Good" seen, or
// no gate file and a date from the year and month (1-based) given on.
bool bClockTrusted(uint16_t uGate, const std::tm& t, int iFromYear, int iFromMonth);

void vOmni_TimeSync(AutomationContext& ctx);
void vDF1_TimeSync(AutomationContext& ctx);

}  // namespace saltrune::automation
