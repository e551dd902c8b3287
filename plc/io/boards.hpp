// The boards of the unit's own family (kind 98): the open that recognises
// each board type and installs its board and channel routines, the
// routines, the analog scaling, the retained-memory file and the close.
//
// Board parameters (IoBoardDef from byte 12, u16 little-endian): 0 board
// type, 2 Modbus reference of the first channel, 4 value width in bits,
// 6 port base (retained memory: slot; clock: setting switch), 8 range or
// number.
//
// Driver words: boolean channels 1 << channel; boolean output boards keep
// their image in board word 2, the serial DAC pair its 24-bit image in
// board word 1; retained and clock channels the last value handed on.
#pragma once

#include <cstdint>
#include <string>

#include "binding.hpp"
#include "io_tables.hpp"

namespace saltrune::plc {

inline constexpr uint32_t BRD_TYPE = 0;
inline constexpr uint32_t BRD_MODBUS_FIRST = 2;
inline constexpr uint32_t BRD_MODBUS_WIDTH = 4;
inline constexpr uint32_t BRD_BASE = 6;
inline constexpr uint32_t BRD_RANGE = 8;

// Board types served here.
inline constexpr uint16_t BT_BOO_IN32 = 0, BT_BOO_OUT32 = 1, BT_ADC = 2, BT_DAC16 = 5, BT_BOO_OUT8 = 32,
                          BT_BOO_IN8_HI = 33, BT_BOO_IN16 = 34, BT_BOO_IN8 = 36, BT_OXA_AI16 = 37,
                          BT_BOO_OUT16 = 38, BT_OXA_AO2 = 39, BT_OXA_AI8 = 40, BT_UPP_FREQ = 41,
                          BT_UPP_ACCUM = 42, BT_UPP_STAT = 43, BT_DAC_SERIAL = 44, BT_MOTION = 47,
                          BT_WATCHDOG = 50, BT_RETAINED = 133, BT_RTC = 136;

inline constexpr uint32_t RETAINED_SLOT = 64;  // bytes of one slot: 16 words
inline constexpr uint32_t RETAINED_WORDS = 16;

// What the drivers reach outside the kernel; unset members take the
// module's own (the watchdog module's queue through the gateway).
struct BoardHooks {
    void (*vFindWatchdog)() = nullptr;
    int32_t (*lWatchdogCmd)(const uint16_t* pOutput) = nullptr;
};
BoardHooks& xBoardHooks();

// The window back to "not yet opened" and no watchdog bits sent (a test's
// fresh process).
void vBoardsReset();

int VxNullFunc(IoTables& io, uint32_t uRecord, uint32_t* pResult, uint32_t uArg1, uint32_t uArg2);
int VxBooIn(IoTables& io, uint32_t uBoard, uint32_t*, uint32_t, uint32_t);
int VxBooOut(IoTables& io, uint32_t uVar, uint32_t*, uint32_t, uint32_t);
int Vx8414AnaIn(IoTables& io, uint32_t uBoard, uint32_t*, uint32_t, uint32_t);
int VxOxaAnaIn(IoTables& io, uint32_t uBoard, uint32_t*, uint32_t, uint32_t);
int VxAnaOut(IoTables& io, uint32_t uVar, uint32_t*, uint32_t, uint32_t);
int VxUppAccumIn(IoTables& io, uint32_t uBoard, uint32_t*, uint32_t, uint32_t);
int VxUppAccumOut(IoTables& io, uint32_t uVar, uint32_t*, uint32_t, uint32_t);
int VxUppFreqIn(IoTables& io, uint32_t uBoard, uint32_t*, uint32_t, uint32_t);
int VxUppStatIn(IoTables& io, uint32_t uBoard, uint32_t*, uint32_t, uint32_t);
int VxRtcBrdGet(IoTables& io, uint32_t uBoard, uint32_t*, uint32_t, uint32_t);
int VxRtcBrdSet(IoTables& io, uint32_t uVar, uint32_t*, uint32_t, uint32_t);
int VxStore1(IoTables& io, uint32_t uVar, uint32_t*, uint32_t, uint32_t);
int VxStore16(IoTables& io, uint32_t uBoard, uint32_t*, uint32_t, uint32_t);
// 0, or 255 when nothing was restored.
int VxRestore16(IoTables& io, uint32_t uBoard);
void VxOutHbiAO(IoTables& io, uint16_t uBase, uint32_t uBoard);
int32_t AnaScale(int32_t lRaw, uint16_t uRange);

// ---- the pulse board: registers behind an address and data port pair ----
inline constexpr int UPP_READ_POLLS = 10;
inline constexpr uint16_t UPP_COUNT = 20;
void vVxOutUppByte(uint16_t uBase, uint8_t uRegister, uint8_t uByte);
void vVxOutUppWord(uint16_t uBase, uint8_t uRegister, uint16_t uWord);
// 0, or -1 with 0xFF (0xFFFF) when the board never signals the data.
int16_t wVxInUppByte(uint16_t uBase, uint8_t uRegister, uint8_t* pByte);
int16_t wVxInUppWord(uint16_t uBase, uint8_t uRegister, uint16_t* pWord);
// The set-up rows: the entry for register 34, then registers 35 to 41;
// ended by a row starting with 0xFF.
extern const uint8_t _pUpp[17][8];
// 0, or -1 when no board answers (nothing but the probe written).
int16_t wUppInit(uint16_t uBase, const uint8_t (*pTable)[8], uint16_t uCount);

// ---- the analog I/O module and its thread ----
// Polls of a ready bit before the module counts as not answering this pass.
inline constexpr int OXA_READY_POLLS = 2000;
extern const uint8_t OxaAiSelectTbl[26];
void vOxaAiInit(IoTables& io, uint32_t uBoard);
void vOxaAoInit(IoTables& io, uint32_t uBoard);
void vOxaAioClose(IoTables& io, uint32_t uBoard);
// Stops the module thread and drops the motion board look-up when they
// use these tables (their kernel is going).
void vBoardsForget(IoTables& io);
// Whether the module thread runs (tests).
bool bOxaAioRunning();
// The retained-memory file's name in the working directory.
std::string sRetainedFile();

// ---- the motion board ----
// Polls of the busy bit before the controller counts as not answering.
inline constexpr int MOT_BUSY_POLLS = 2000;
inline constexpr uint16_t MOT_NUMBER = 8;  // parameter byte of the board number
int vMotionBrd(IoTables& io, uint32_t uBoard, uint32_t*, uint32_t, uint32_t);
// The board record of motion board n of the tables that opened boards last; 0 none.
uint32_t GetMotionBrd(uint16_t uNumber);
// Library functions: (board number) / (board number, position) / (board
// number, profile value, two unused); the result word after them.
void USP_mot_init(ArgWord* pFrame);
void USP_mot_posi(ArgWord* pFrame);
void USP_mot_trap(ArgWord* pFrame);
UspRoutine uspdef_mot_init(char* pName);
UspRoutine uspdef_mot_posi(char* pName);
UspRoutine uspdef_mot_trap(char* pName);

// 0, or 255 with error 46 counted as a fatal fault.
int oem_open_62(IoTables& io, uint32_t uBoard);
void oem_close_62(IoTables& io, uint32_t uBoard);

}  // namespace saltrune::plc
