#include "seg_port.hpp"

#include <vector>

#include "saltrune/diag.hpp"
#include "saltrune/serial.hpp"
#include "messaging.hpp"
#include "saltrune/dbm_exchange.hpp"
#include "shell.hpp"

namespace saltrune::plc {

namespace {

// The module's pause, through its message port (a test's own when set).
void vPause(int iMs) { (xMsgSettings().pPort ? *xMsgSettings().pPort : xSystemPort()).vSleepMs(iMs); }

constexpr uint16_t COM_OFFSET_FROM = 3;
constexpr uint16_t COM_OFFSET = 12;
constexpr int LINES_SETTLE_MS = 250;

// Per entry of the port list: 0 not opened yet, -1 the open failed, else
// the descriptor.
std::vector<int> _aSegFd;

}  // namespace

int16_t wSegOpenCom(uint16_t uPort) {
    const uint32_t uWanted = uPort > COM_OFFSET_FROM ? uint32_t(uPort) + COM_OFFSET : uPort;
    const int32_t n = _pKalCfg ? _lNumKalPorts : 0;
    if (_aSegFd.size() < static_cast<size_t>(n > 0 ? n : 0)) _aSegFd.resize(static_cast<size_t>(n), 0);
    int32_t k = 0;
    while (k < n && _pKalCfg[k].uPort != uWanted) ++k;
    if (k == n) {
        vVxDiagLog(DIAG_DISPLAY, "!INVALID_PORT COM%d", static_cast<int>(uWanted));
        return 0;
    }
    int& fd = _aSegFd[static_cast<size_t>(k)];
    if (fd == 0) {
        fd = iVxOpenCom(static_cast<int>(uWanted));
        if (fd < 0) {
            fd = -1;
            vVxDiagLog(DIAG_DISPLAY, "ERROR: could not open ObnPort %d", static_cast<int>(uWanted));
        } else {
            iVxObnConfig(fd, &_pKalCfg[k].settings);
            if (_pKalCfg[k].settings.mode == 0) {
                iVxRts(fd, 1);
                iVxDtr(fd, 1);
                vPause(LINES_SETTLE_MS);
            }
        }
    }
    // A descriptor past the 16-bit result would read as another one.
    return fd > 0x7FFF ? -1 : static_cast<int16_t>(fd);
}

void vSegPortsClose() {
    for (int& fd : _aSegFd)
        if (fd > 0) iVxCloseCom(fd);
    _aSegFd.clear();
}

}  // namespace saltrune::plc
