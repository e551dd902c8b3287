/*
 * Defines the state the daemon's parts share, with its log and its sleeps. Both log calls pass
 * through vLogTo, and the mode they hand it decides whether the entry is appended or replaces the
 * file.
 */
#include "mux_state.hpp"

#include <cstdarg>
#include <ctime>

#include "saltrune/sys_path.hpp"

namespace saltrune::mux {

int32_t _alHandles[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
uint8_t _abV24sDCE[cmux::DLCI_COUNT] = {};
uint8_t _abV24sDTE[cmux::DLCI_COUNT] = {};
uint8_t _abHdlcActive[cmux::DLCI_COUNT] = {};
uint8_t _fRestart = 0;
std::atomic<uint32_t> _l100Msec{0};
int32_t _lDebug = 0;
bool _fUseRtsHandShaking = false;
bool _bQuectel = false;
std::string sTtlName;
std::string sPtsName;
std::string sCmdName;
int _lRate = 115201;

std::string sMuxLogPath() { return sSysPath("/tmp/MuxU.txt"); }

namespace {
// Beyond this the log starts anew, so it stays bounded whatever the modem sends.
constexpr long LOG_BOUND = 1256000;

void vLogTo(const char* sMode, const char* sFormat, va_list ap) {
    FILE* f = std::fopen(sMuxLogPath().c_str(), sMode);
    if (!f) return;
    // The size is checked before the entry is written, so the file can pass the bound by one
    // entry; the next append then truncates it.
    if (sMode[0] == 'a' && std::fseek(f, 0, SEEK_END) == 0 && std::ftell(f) > LOG_BOUND) {
        std::fclose(f);
        f = std::fopen(sMuxLogPath().c_str(), "w");
        if (!f) return;
        std::fprintf(f, "Log restarted\n");
    }
    std::vfprintf(f, sFormat, ap);
    std::fclose(f);
}
}  // namespace

void vMuxLog(const char* sFormat, ...) {
    va_list ap;
    va_start(ap, sFormat);
    vLogTo("a", sFormat, ap);
    va_end(ap);
}

void vMuxLogFresh(const char* sFormat, ...) {
    va_list ap;
    va_start(ap, sFormat);
    vLogTo("w", sFormat, ap);
    va_end(ap);
}

void vSleepUs(long us) {
    if (us <= 0) return;
    timespec t{us / 1000000, (us % 1000000) * 1000};
    // A signal can end the sleep early; nanosleep then leaves the remaining time in t, so the loop
    // sleeps only the rest. 1500000 us starts as 1 s and 500000000 ns.
    while (nanosleep(&t, &t) != 0) {
    }
}

void vSleepMs(int ms) { vSleepUs(static_cast<long>(ms) * 1000); }

}  // namespace saltrune::mux
