// The debug file channel: a second log beside syslog. At most
// DEBUG_CALLS_MAX calls reach the file in the life of the process, so a
// chatty kernel cannot fill the unit's file system.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include "saltrune/module.hpp"
#include "shell.hpp"

namespace saltrune::plc {

int PipeHandle = -1;
bool dbgflg = false;

namespace {

std::atomic<int> g_calls{0};

void vWriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // a debug line is never worth a stall
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

int iOpenDebugFile(const std::string& sPath, bool bNoLink) {
    // Emptied on open: lines of an earlier run must not trail the new ones.
    int fl = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK;
    if (bNoLink) fl |= O_NOFOLLOW;
    const int fd = ::open(sPath.c_str(), fl, 0666);
    if (fd < 0) return -1;
    // Blocking writes for files; a terminal or pipe that stalls is not waited for.
    return fd;
}

void vCloseDebugFile() {
    if (PipeHandle > 0) ::close(PipeHandle);
    PipeHandle = -1;
}

void vResetDebugBudget() { g_calls.store(0); }
int iDebugCalls() { return g_calls.load(); }

void vCommDbg(uint8_t bAlways, uint8_t bStamp, const char* sText) {
    if (PipeHandle <= 0) return;
    // Counted whether or not it writes; pinned at the end, never wrapping.
    int n = g_calls.load();
    do {
        if (n >= DEBUG_CALLS_MAX) return;
    } while (!g_calls.compare_exchange_weak(n, n + 1));
    if (!dbgflg && !bAlways) return;
    const char* s = sText ? sText : "";
    if (!bStamp) {
        vWriteAll(PipeHandle, s, std::strlen(s));
        return;
    }
    const time_t now = std::time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char line[DEBUG_LINE_MAX];
    const int k = std::snprintf(line, sizeof line, "\nRuvirAri: %2d/%02d @ %02d:%02d:%02d %s", t.tm_mon + 1, t.tm_mday,
                                t.tm_hour, t.tm_min, t.tm_sec, s);
    if (k <= 0) return;
    vWriteAll(PipeHandle, line, std::min(static_cast<size_t>(k), sizeof line - 1));
}

void vMyDiagLog(uint8_t bAlways, uint8_t bStamp, const char* sFormat, ...) {
    char text[DEBUG_FORMAT_MAX];
    va_list ap;
    va_start(ap, sFormat);
    std::vsnprintf(text, sizeof text, sFormat, ap);
    va_end(ap);
    vCommDbg(bAlways, bStamp, text);
}

void vMyDiagHex(uint8_t bAlways, uint8_t, const uint8_t* p, int iCount) {
    vCommDbg(bAlways, 1, " ");
    char hex[8];
    for (int k = 0; p && k < iCount; ++k) {
        std::snprintf(hex, sizeof hex, " %02X", p[k]);
        vCommDbg(bAlways, 0, hex);
    }
}

void nap(long lMs) {
    if (lMs <= 0) return;
    timespec ts{lMs / 1000, (lMs % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int msgnum() {
    msqid_ds ds{};
    if (msgctl(xTca().iMyMSQID, IPC_STAT, &ds) != 0) {
        const int e = errno;
        std::perror(" ttyserver ");
        vMyDiagLog(1, 1, "IPC Service down errno=%d", e);
        std::fflush(nullptr);
        _exit(255);
    }
    return static_cast<int>(ds.msg_qnum);
}

}  // namespace saltrune::plc
