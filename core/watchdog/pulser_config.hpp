// Watchdog.1.cfg after its header, and the operator's reset request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "saltrune/files/module_files.hpp"

using saltrune::WDOG_BOARD_FLAG;
inline constexpr uint32_t WDOG_PERIOD_MAX = 100;  // seconds

struct PulserConfig {
    uint32_t uWord = 0;     // the period word as stored
    uint32_t uPeriod = 0;   // seconds, 0: hardware watchdog not used
    bool bBoardFlag = false;
    uint16_t uPort = 0x378;  // I/O-port base
    bool bPortGiven = false;
};

// Parses the bytes that follow the header. The port word is optional; a
// file without the period word is refused (-1), anything else gives 0.
int iParsePulserConfig(const uint8_t* p, size_t n, PulserConfig& c);

// Periods above 100 s count as 100 s.
uint32_t uClampPeriod(uint32_t uPeriod);

enum class ResetRequest { Reconfigure, Stop, Reboot };

// What the bytes read from /home/saltrune/reset ask for: "reconfigure"
// anywhere, else "stop" anywhere, else (an empty file too) a reboot.
ResetRequest eClassifyReset(std::string_view sBytes);
