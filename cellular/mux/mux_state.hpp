// The daemon's state: the handle table, the V.24 octets per DLCI, the
// restart counter and the tick count the pump and the bring-up share.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "cmux_frame.hpp"

namespace saltrune::mux {

// Slots of _alHandles.
enum Slot : int { SLOT_MODEM = 0, SLOT_PPP = 1, SLOT_AT = 2, SLOT_EXTRA = 3, SLOT_NMEA = 4, SLOT_POLLER = 5 };
inline constexpr int SLOT_COUNT = 6;
// Virtual ports of slots 2 to 5; the users' peers are one above.
inline constexpr int VIRT_PORTS[4] = {84, 86, 88, 90};

extern int32_t _alHandles[8];
extern uint8_t _abV24sDCE[cmux::DLCI_COUNT];
extern uint8_t _abV24sDTE[cmux::DLCI_COUNT];
extern uint8_t _abHdlcActive[cmux::DLCI_COUNT];
extern uint8_t _fRestart;
extern std::atomic<uint32_t> _l100Msec;
extern int32_t _lDebug;
extern bool _fUseRtsHandShaking;
extern bool _bQuectel;

extern std::string sTtlName;   // the modem line's device
extern std::string sPtsName;   // the PPP pseudo-terminal's slave
extern std::string sCmdName;   // the AT users' device
extern int _lRate;             // the rate argument as used

// The pump's log /tmp/MuxU.txt: opened, written and closed per entry.
void vMuxLog(const char* sFormat, ...) __attribute__((format(printf, 1, 2)));
// Starts the log anew with this entry.
void vMuxLogFresh(const char* sFormat, ...) __attribute__((format(printf, 1, 2)));
std::string sMuxLogPath();

// Sleeps that the bring-up and the pump take.
void vSleepMs(int ms);
void vSleepUs(long us);

}  // namespace saltrune::mux
