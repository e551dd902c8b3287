// The one table of line speeds: every rate the termios layer has, by its
// baud number. Header-only, so tools that do not link the runtime library
// map rates exactly as the modules do.
#pragma once

#include <cstdint>
#include <termios.h>

namespace saltrune {

struct LineSpeed {
    uint32_t uBaud;
    speed_t speed;
};

inline constexpr LineSpeed kLineSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// False for a rate the table does not have; speed is left alone then.
inline bool bLineSpeed(uint32_t uBaud, speed_t& speed) {
    for (const LineSpeed& b : kLineSpeeds) {
        if (b.uBaud == uBaud) {
            speed = b.speed;
            return true;
        }
    }
    return false;
}

// The same for a line about to be opened: an unknown rate is logged
// ("Baud rate %u of %s has no tty speed; port refused", level 4) and gives
// false with errno EINVAL, so the port is never opened at a rate nobody asked for.
bool bPortSpeed(uint32_t uBaud, const char* sDevice, speed_t& speed);

}  // namespace saltrune
