// The run LED: the Harl board's LED (I/O expander or LED file), the port
// board's bit 0, or the /dev/RunLed device.
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/paths.hpp"
#include "watchdog.hpp"

using namespace saltrune;

void vOpenRunLed() { _iRunLedFd = open(sSysPath(RUN_LED_DEVICE).c_str(), O_RDWR | O_CLOEXEC); }

void vWriteHarlLED(int iOn) {
    const std::string path = sSysPath(_fTessikBoard ? HARL_LED_TESSIK : HARL_LED_OTHER);
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return;
    std::fputs(iOn ? "255" : "0", f);
    std::fclose(f);
}

namespace {

// A LED that takes no write fails at every blink.
saltrune::DiagRate g_xLed("wdog.led");

// Reads the device's byte and writes back its inverse. A device that cannot
// seek ignores the seeks; a plain file under a test root needs them.
void vInvertRunLed() {
    uint8_t b = 0;
    lseek(_iRunLedFd, 0, SEEK_SET);
    if (read(_iRunLedFd, &b, 1) != 1) b = 0;
    const uint8_t inv = b == 0 ? 1 : 0;
    lseek(_iRunLedFd, 0, SEEK_SET);
    if (write(_iRunLedFd, &inv, 1) != 1) saltrune::vDiagLogRated(g_xLed, DIAG_ERROR, "Run LED write failed: %m");
}

void vBlinkHarl(bool bHandshake) {
    _bOutput[0] ^= OUT_HARL_LED;
    if (_lNoGPIO) {
        vWriteHarlLED(_bOutput[0] & OUT_HARL_LED);
    } else {
        char cmd[48];
        std::snprintf(cmd, sizeof cmd, "i2c-regs 0x21 2 0x%x > /dev/null", _bOutput[0]);
        iShell(cmd);
    }
    if (bHandshake)
        vVxDiagLog(DIAG_DISPLAY, "LED=%x PortOk=%d GPIO=%d", _bOutput[0], _fPortOk, _lNoGPIO);
    else
        vVxDiagLog(DIAG_DISPLAY, "LED=%x/%d/%d", _bOutput[0], _fTessikBoard, _lNoGPIO);
}

}  // namespace

void vBlink(bool bHandshake) {
    if (_lHarlCpu) {
        vBlinkHarl(bHandshake);
        return;
    }
    if (bBlinkPort(xPortImage(), _pPortBoard)) return;
    if (_iRunLedFd >= 0) vInvertRunLed();
}
