// The PC/104 I/O window of the pod functions, single-port access, the
// multi-function I/O board's scan and the register blocks the board
// functions exchange with the point database.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "pod_model.hpp"
#include "saltrune/port_bus.hpp"

namespace saltrune::pod {

// The window: port p is the byte at 0x30000000 + p, from VPORT_OFFSET to 0x3FF.
inline constexpr uint32_t PC104_IO_BASE = 0x30000000u;
inline constexpr uint16_t PC104_LAST_PORT = 0x3FF;
enum class WindowState : int16_t { NotTried = 0, Open = 1, Failed = -1 };
extern uint32_t HARL_BASE_PC104;
extern uint32_t VPORT_OFFSET;
extern DevMemHandle* _pLibMemHand;
extern WindowState _wLibMemHand;
// The two bytes of a 16-bit port word, low byte first.
extern uint8_t _abPortBytes[4];
uint16_t uPortWord();
void vSetPortWord(uint16_t w);

// Opens the window once per process; bOption looks the customer option
// TS_ADC_AT_x100 up first (every function but "Pc104IN16"). True when open.
bool bPc104Window(bool bOption);
// Ports outside [VPORT_OFFSET, 0x3FF] and a window not open: reads give
// 0xFF, writes are dropped.
uint8_t Vinportb(uint16_t uPort);
uint8_t Voutportb(uint16_t uPort, uint8_t uValue);
// The word at the port (high byte at port + 1 read first) into _abPortBytes.
uint16_t ts_get_word(uint16_t uPort);
// _abPortBytes' low byte to the port, then its high byte to port + 1.
void ts_set_word(uint16_t uPort);

// ------------------------------------------------ multi-function I/O board
inline constexpr int AI_INPUTS = 16;
extern const uint8_t VirAiSelectTbl[26];
extern std::atomic<uint32_t> uMioBase;
extern std::atomic<int32_t> _alAiRaw[AI_INPUTS];  // filtered input x 8: 4095 reads 32767
extern uint8_t abAiFirst[32];
extern std::atomic<uint16_t> _auPiRaw[4];
extern std::atomic<uint16_t> _auAoRaw[2];
extern uint16_t auAoOld[4];
// How long the scan waits for the ready bit before it gives the
// conversion up (the value kept) and goes on.
inline constexpr int AIO_READY_WAIT_US = 20000;
extern std::atomic<uint32_t> _uAioReadyTimeouts;

void vVirAiInit(uint32_t* puBase);
void vVirAoInit();
void* vVirAioTask(void*);
// One pass of the scan: pulse inputs, the 16 analog inputs, the outputs,
// input 15 selected again.
void vVirAioPass();
// Ends the scan thread (tests only: the process's thread is never stopped).
void vStopAioTask();
// The register value of an analog input: (raw - 16384) >> 2, unsigned.
inline uint32_t uAiRegister(int32_t lRaw) { return static_cast<uint32_t>(lRaw - 16384) >> 2; }

// Back to the state of a process that ran no PC/104 function (tests).
void vResetPc104();

// ---------------------------------- register blocks of the board functions
// CMD_WRITE_DATA of n 4-byte values from the row's ResultAdr, not waited
// for; false when it could not be sent.
bool bSendBoardInputs(PodRun& run, const uint32_t* puValues, int32_t n);
// The n output registers from the row's SrcAddr: 0 read, -102 not sent,
// -103 no answer. An error answer leaves the values as they were.
int32_t lReadBoardOutputs(PodRun& run, int32_t n, int32_t* plValues);

// The analog boards' input filter: (s + 3n) >> 2, a stored 0 taking n.
inline uint16_t uFilterSample(uint16_t s, uint16_t n, bool bFilter) {
    if (!bFilter || s == 0) return n;
    return static_cast<uint16_t>((static_cast<uint32_t>(s) + 3u * n) >> 2);
}

// The TS-ADC16 configuration word.
extern uint16_t _uTS_ADCCFG_MASK;

void vResetAnalogBoards();  // tests

}  // namespace saltrune::pod
