/*
 * Turns a baud rate into a tty speed, or logs the refusal and fails with errno set to EINVAL.
 */
#include "saltrune/serial/line_speed.hpp"

#include <cerrno>

#include "saltrune/diag.hpp"

namespace saltrune {

bool bPortSpeed(uint32_t uBaud, const char* sDevice, speed_t& speed) {
    if (bLineSpeed(uBaud, speed)) return true;
    vVxDiagLog(DIAG_STATUS, "Baud rate %u of %s has no tty speed; port refused", uBaud, sDevice ? sDevice : "?");
    errno = EINVAL;
    return false;
}

}  // namespace saltrune
