// The layer's settings and hooks, port I/O in the PC/104 window, file
// sizes, raw serial output and the stubs of the older target interface.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_layer.hpp"
#include "saltrune/port_bus.hpp"
#include "saltrune/serial/serial.hpp"

namespace saltrune::plc {

namespace {

OsSettings g_settings;
OsHooks g_hooks;
DevMemHandle* g_pWindow = nullptr;  // null: the window is not usable

constexpr int CONNECT_WAIT_MS = 60;

}  // namespace

OsSettings& xOsSettings() { return g_settings; }
OsHooks& xOsHooks() { return g_hooks; }

void vOsTrace(const char* sFormat, ...) {
    if (!g_hooks.vDebug) return;
    char text[512];
    va_list ap;
    va_start(ap, sFormat);
    std::vsnprintf(text, sizeof text, sFormat, ap);
    va_end(ap);
    g_hooks.vDebug(0, 1, text);
}

// ---- port I/O ---------------------------------------------------------------

bool bOpenPortWindow(uint32_t uLength) {
    g_pWindow = libdevmem_open(PORT_WINDOW_PHYSICAL, uLength);
    return g_pWindow != nullptr;
}

void vSetPortWindow(DevMemHandle* p) { g_pWindow = p; }

uint8_t outportb(uint16_t uPort, uint8_t uValue) {
    if (!g_settings.bNotHarlHardware && g_pWindow)
        libdevmem_write_uint8(g_pWindow, static_cast<int32_t>(uPort) - PORT_WINDOW_FIRST, uValue);
    return uValue;
}

uint8_t inportb(uint16_t uPort) {
    if (g_settings.bNotHarlHardware) return 0;
    if (!g_pWindow) return 0xFF;
    return libdevmem_read_uint8(g_pWindow, static_cast<int32_t>(uPort) - PORT_WINDOW_FIRST);
}

// ---- files and serial lines ---------------------------------------------------

int32_t vx_fgetsize(const char* sPath) {
    vOsTrace("CALL fgetsize %s", sPath ? sPath : "");
    struct stat st{};
    if (!sPath || ::stat(sPath, &st) != 0) return 0;
    vOsTrace("%s is %d bytes", sPath, static_cast<int>(st.st_size));
    return static_cast<int32_t>(st.st_size);
}

int16_t wVxBlkTx(uint16_t uFd, const uint8_t* p, uint16_t uLen) {
    if (p && uLen) {
        const ssize_t r = ::write(uFd, p, uLen);
        (void)r;  // the caller is told the length it asked for
    }
    return static_cast<int16_t>(uLen);
}

int16_t wVxGetc(uint16_t uFd) {
    if (uFd == 0) return -9;
    const int c = iVxGetc(uFd);
    return c < 0 ? -9 : static_cast<int16_t>(c);
}

int32_t handle_connect(int32_t iFd, uint8_t* p, int32_t lLen) {
    pollfd pf{iFd, POLLIN, 0};
    const int r = ::poll(&pf, 1, CONNECT_WAIT_MS);
    if (r < 0 || (r > 0 && (pf.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(pf.revents & POLLIN))) return -1;
    if (r == 0) return 0;
    const ssize_t n = lVxRead(iFd, p, lLen > 0 ? static_cast<size_t>(lLen) : 0);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t wVxRxFlush(int32_t iFd) { return iFd; }
int32_t wVxPeekRx(int32_t, uint8_t*, int32_t) { return 0; }

int32_t strlwr(char* s) {
    for (; s && *s; ++s)
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
    return 0;
}

// ---- stubs ---------------------------------------------------------------------

void KalMstr() { vOsTrace("CALL KalMstr"); }
int16_t wCirInitVirt() { return vOsTrace("CALL CirInit"), 0; }
int16_t wCirActVirt() { return vOsTrace("CALL CirAct"), 0; }
int16_t wCirSetVirt() { return vOsTrace("CALL SetVirt"), 0; }
void vCirIdVirt() { vOsTrace("CALL CirIdVirt"); }
int16_t wModRecvCom(int32_t, int32_t, int32_t, int32_t d) { return vOsTrace("CALL ModRecvCom"), static_cast<int16_t>(d); }
int16_t wModSendCom(int32_t, int32_t, int32_t c) { return vOsTrace("CALL ModSendCom"), static_cast<int16_t>(c); }
int16_t wModRecvVirt() { return vOsTrace("CALL ModRecvVirt"), 0; }
int16_t wModSendVirt(int32_t, int32_t, int32_t c) { return vOsTrace("CALL ModSendVirt"), static_cast<int16_t>(c); }
int16_t runtsk() { return vOsTrace("CALL runtsk"), 1; }
int16_t klltsk() { return vOsTrace("CALL klltsk"), 0; }
void MTqproc() { vOsTrace("CALL MTqproc"); }
int16_t wteset_dec() { return vOsTrace("CALL wteset_dec"), 0; }

}  // namespace saltrune::plc
