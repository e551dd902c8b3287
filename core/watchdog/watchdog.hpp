// The watchdog pulser's module state and the pieces its files share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "io_port_board.hpp"
#include "port_requests.hpp"
#include "saltrune/message.hpp"

// Module state.
extern uint16_t _uPort;                 // I/O-port base
extern uint8_t _fPortOk;                // 255: port access granted
extern uint8_t _bOutput[IO_PORT_COUNT];  // last byte written per output port
extern uint8_t _bMask[IO_PORT_COUNT];    // bits taken over by CMD_WRITE_DATA
extern int32_t _lHarlCpu;               // 1: the Harl board's XScale CPU
extern int32_t _lNoGPIO;                // 1: Harl LED through the LED file
extern uint8_t _fTessikBoard;           // board flag of the period word
extern uint8_t _fSafeStop;              // 1: halt instead of reboot
extern int _iWdogFd;                    // /dev/watchdog, -1 when not used
extern int _iRunLedFd;                  // /dev/RunLed, -1 when absent
extern uint32_t _uPeriod;               // pulse period in seconds
extern IoPortBoard* _pPortBoard;        // null without port access

inline PortImage xPortImage() { return PortImage{_bOutput, _bMask}; }

// Fixed files of the unit.
inline constexpr const char* WDOG_DEVICE = "/dev/watchdog";
inline constexpr const char* RUN_LED_DEVICE = "/dev/RunLed";
inline constexpr const char* HARL_LED_TESSIK = "/sys/class/leds/led:0/brightness";
inline constexpr const char* HARL_LED_OTHER = "/sys/class/leds/led:yellow:middle/brightness";
inline constexpr const char* RESET_FILE = "/home/saltrune/reset";
inline constexpr const char* RECONFIGURE_FILE = "/home/saltrune/reconfigure";
inline constexpr const char* STOPPING_FILE = "/tmp/saltrune/stopping";
inline constexpr const char* SHUTDOWN_FILE = "/tmp/saltrune/shutdown";
inline constexpr const char* CMUX_CONF = "/etc/cmux.conf";
inline constexpr const char* HALTED_FILE = "/root/halted.txt";

// Send length of the pulser's messages to and from the supervisor.
inline constexpr size_t CORE_TEXT_LEN = 256;
// The hand-shake gives the supervisor 481 waits of 240 ms.
inline constexpr int HANDSHAKE_WAITS = 480;
inline constexpr unsigned HANDSHAKE_STEP_MS = 240;

// pulser_loop.cpp
void vInstallAlarmHandler();
void vDrainSignals();
[[noreturn]] void vMainLoop();
void vPulse();
// Writes one "w" to the device without touching the alarm.
void vFeedDevice();
void vTick();

// run_led.cpp
void vOpenRunLed();
void vWriteHarlLED(int iOn);
// Tick step 1; bHandshake selects the hand-shake's log line on the Harl board.
void vBlink(bool bHandshake);

// pulser_paths.cpp
[[noreturn]] void vStopPath();
void vRebootPath();
[[noreturn]] void vReconfigure();

// pulser_system.cpp
// A fixed path of the unit, mapped under the root and quoted for the shell.
std::string sQ(std::string_view sAbsolute);
// Runs a command line with SIGCHLD held back, so the reaper leaves its shell alone.
int iShell(const std::string& sCommand);
bool bPathExists(std::string_view sAbsolute);
long lFileSize(std::string_view sAbsolute);
void vSleepMs(unsigned uMs);
void vCoreDumpsOff();
// Builds a supervisor message in m: payload word guard, then the text;
// returns the send length (at least 256), or 0 when the text cannot fit.
size_t uBuildCoreText(ModuleMessage* m, uint32_t uCmd, uint32_t uGuard, const std::string& sText);
// Sends, waiting a bounded time for room and feeding the watchdog meanwhile.
int iSendWaiting(int iQid, const ModuleMessage* m, size_t uLen);
[[noreturn]] void vEndPulser(int iStatus);
