// WatchdogPulser: keeps the hardware watchdog fed, blinks the run LED,
// drives the I/O-port board and carries out operators' stop, reboot and
// reconfiguration requests. This file is its start-up.
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "pulser_config.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/paths.hpp"
#include "watchdog.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.25 $";

uint16_t _uPort = IO_PORT_DEFAULT_BASE;
uint8_t _fPortOk = 0;
uint8_t _bOutput[IO_PORT_COUNT] = {OUT_STATUS, 0, 0};
uint8_t _bMask[IO_PORT_COUNT] = {0, 0, 0};
int32_t _lHarlCpu = 0;
int32_t _lNoGPIO = 0;
uint8_t _fTessikBoard = 0;
uint8_t _fSafeStop = 0;
int _iWdogFd = -1;
int _iRunLedFd = -1;
uint32_t _uPeriod = 0;
IoPortBoard* _pPortBoard = nullptr;

using namespace saltrune;

namespace {

uint8_t _abDiagMask[DIAG_MASK_BYTES];
constexpr size_t kConfigBodyMax = 8;  // period word, port word

void vReadConfig(FILE* fp) {
    uint8_t body[kConfigBodyMax];
    const size_t n = std::fread(body, 1, sizeof body, fp);
    std::fclose(fp);
    PulserConfig c;
    if (iParsePulserConfig(body, n, c) != 0) {
        vVxDiagLog(DIAG_ERROR, "Config file has no period word, hardware watchdog not used");
        return;
    }
    vVxDiagLog(DIAG_DISPLAY, "Read %d from the config file\n", static_cast<int>(c.uWord & 0xFFFF));
    _fTessikBoard = c.bBoardFlag ? 1 : 0;
    _uPeriod = c.uPeriod;
    _uPort = c.uPort;
}

// The control thread serves type 4000 only; the alarm and ended children
// must interrupt the main thread's receive, so they are kept from it.
int iStartControlThread() {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    sigaddset(&block, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    const int rc = iStartThread(CheckMessages);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

// The Harl board is told by its XScale processor. Under a scratch root the
// cpuinfo file is the root's too, so a test can fake the board; a missing
// file means another board.
void vProbeBoard() {
    iShell("grep XScale " + sQ("/proc/cpuinfo") + " > " + sQ("/tmp/saltrune/cpu.info"));
    _lHarlCpu = lFileSize("/tmp/saltrune/cpu.info") > 1 ? 1 : 0;
    iShell("grep GPIO_NOT_READY=1 " + sQ("/usr/saltrune/bin/customer") + " > " + sQ("/tmp/saltrune/gpio.info") +
           " 2>/dev/null");
    _lNoGPIO = lFileSize("/tmp/saltrune/gpio.info") > 1 ? 1 : 0;
}

void vAwaitStopEnd() {
    while (bPathExists(STOPPING_FILE)) {
        vVxDiagLog(DIAG_DISPLAY, "Wait on removal of 'stopping' file %d/%d", _lHarlCpu, _lNoGPIO);
        vSleepMs(1010);
    }
}

void vSetUpLeds() {
    if (_lHarlCpu) {
        if (_lNoGPIO) {
            vVxDiagLog(DIAG_STATUS, "Skipping i2c-regs");
        } else {
            iShell("i2c-regs 0x21 6 0xc0 > " + sQ("/tmp/saltrune/gpio_c0"));
            vSleepMs(10);
            iShell("i2c-regs 0x21 7 0x7a > " + sQ("/tmp/saltrune/gpio_7a"));
            vSleepMs(10);
            iShell("i2c-regs 0x21 3 0x85");
            _bOutput[0] = 0x35;
        }
        return;
    }
    vOpenRunLed();
    if (_iRunLedFd >= 0) return;
    static std::unique_ptr<IoPortBoard> board = pOpenPortDevice(_uPort);
    _pPortBoard = board.get();
    if (_pPortBoard) _fPortOk = 255;
}

void vOpenWatchdog() {
    _uPeriod = uClampPeriod(_uPeriod);
    if (_uPeriod != 0) {
        _iWdogFd = open(sSysPath(WDOG_DEVICE).c_str(), O_WRONLY | O_CLOEXEC);
        if (_iWdogFd < 0) {
            vVxDiagLog(DIAG_ERROR, "Failed openning hd wdog drvr: %m");
        } else {
            vVxDiagLog(DIAG_DISPLAY, "%d second Watchdog", static_cast<int>(_uPeriod));
            alarm(_uPeriod);
        }
    }
    vVxDiagLog(DIAG_STATUS, "Watchdog started");
}

}  // namespace

int main(int argc, char** argv) {
    _pDiagMask = _abDiagMask;
    FILE* fp = nullptr;
    Module_Starter(argc, argv, &fp);
    vInstallAlarmHandler();
    vReadConfig(fp);
    if (iStartControlThread() != 0) {
        vVxDiagLog(DIAG_FATAL, "Failed to start background thread.");
        iQueueRemove(_iMyMSQID);
        vEndPulser(1);
    }
    vProbeBoard();
    vAwaitStopEnd();
    vSetUpLeds();
    vOpenWatchdog();
    vMainLoop();
}
