// The library's conversions between the forms field devices and the point
// database use: calendar time packed into seconds since 1980, sixteen BOOLs
// in a word, 32-bit values split into two register words, REAL and text;
// and the program's own cycle time.
//
//   PackedTime  seconds since 1980-01-01 00:00:00 local time, every fourth
//               year a leap year (exact 1980 .. 2099); 0 also means invalid
//   weekday     1 Sunday .. 7 Saturday
#pragma once

#include <cstdint>

#include "binding.hpp"

namespace saltrune::plc {

struct CalendarTime {
    int32_t iYear = 0, iMonth = 0, iDay = 0, iWeekday = 0, iHour = 0, iMinute = 0, iSecond = 0;
};

// 0 for a date outside 1980 .. 2099 or a field out of range; the day is not
// checked against the month's length (31 February is 3 March).
uint32_t PackTime(int32_t iYear, int32_t iMonth, int32_t iDay, int32_t iHour, int32_t iMinute, int32_t iSecond);
// Every 32-bit packed value, weekday included.
CalendarTime UnpackTime(uint32_t uPacked);

// The reset request the watchdog pulser reads.
inline constexpr char RESET_REQUEST_FILE[] = "/home/saltrune/reset";

// User functions.
void USP_packtime(ArgWord* pFrame);
void USP_pack(ArgWord* pFrame);
void USP_wtolong(ArgWord* pFrame);
void USP_wtoieee(ArgWord* pFrame);
void USP_real2msg(ArgWord* pFrame);
void USP_msg2real(ArgWord* pFrame);
void USP_cycltime(ArgWord* pFrame);
// The root writes the reset request; a diagnostic line at level + 2.
void USP_kalreset(ArgWord* pFrame);
void USP_kaldiag(ArgWord* pFrame);
UspRoutine uspdef_kalreset(char* pName);
UspRoutine uspdef_kaldiag(char* pName);
UspRoutine uspdef_packtime(char* pName);
UspRoutine uspdef_pack(char* pName);
UspRoutine uspdef_wtolong(char* pName);
UspRoutine uspdef_wtoieee(char* pName);
UspRoutine uspdef_real2msg(char* pName);
UspRoutine uspdef_msg2real(char* pName);
UspRoutine uspdef_cycltime(char* pName);

// Blocks: outputs kept as 32-bit words of the instance.
uint32_t FBINIT_unpktime(uint16_t uIndex);
void FBACT_unpktime(uint16_t uInstance, uint8_t* pData, const void* pArgs);
void FBREAD_unpktime(uint16_t uInstance, uint8_t* pData, uint16_t uOutput, ArgWord* pResult);
FblAction fbldef_unpktime(char* pName, FblInit* pInit, FblRead* pRead);
uint32_t FBINIT_unpack(uint16_t uIndex);
void FBACT_unpack(uint16_t uInstance, uint8_t* pData, const void* pArgs);
void FBREAD_unpack(uint16_t uInstance, uint8_t* pData, uint16_t uOutput, ArgWord* pResult);
FblAction fbldef_unpack(char* pName, FblInit* pInit, FblRead* pRead);
uint32_t FBINIT_longtow(uint16_t uIndex);
void FBACT_longtow(uint16_t uInstance, uint8_t* pData, const void* pArgs);
void FBREAD_longtow(uint16_t uInstance, uint8_t* pData, uint16_t uOutput, ArgWord* pResult);
FblAction fbldef_longtow(char* pName, FblInit* pInit, FblRead* pRead);
uint32_t FBINIT_ieeetow(uint16_t uIndex);
void FBACT_ieeetow(uint16_t uInstance, uint8_t* pData, const void* pArgs);
void FBREAD_ieeetow(uint16_t uInstance, uint8_t* pData, uint16_t uOutput, ArgWord* pResult);
FblAction fbldef_ieeetow(char* pName, FblInit* pInit, FblRead* pRead);

}  // namespace saltrune::plc
