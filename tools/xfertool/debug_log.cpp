/*
 * Appends diagnostic text to one file through a descriptor and a debug switch that the whole
 * process shares. vVxDiagLog filters by level and formats, then hands the finished text to
 * vCommDbg, which does the writing; until iDebugOpen succeeds both return without output.
 */
#include "debug_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace xfer {

namespace {

// Process-wide, as a log is: the signal handlers write here too.
bool dbgflg = false;
int PipeHandle = -1;
char DebugBuff[512];

}  // namespace

int iDebugOpen(const std::string& sPath, bool bDebug) {
    dbgflg = bDebug;
    vDebugClose();
    // A fixed name in /tmp: never follow a link planted there.
    PipeHandle = ::open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    return PipeHandle;
}

void vDebugClose() {
    if (PipeHandle >= 0) ::close(PipeHandle);
    PipeHandle = -1;
}

int iDebugHandle() { return PipeHandle; }

void vCommDbg(const char* pText, size_t uLen) {
    if (PipeHandle < 0) return;
    // write may take only part of the text, so the loop goes on from where it stopped; an error or
    // a zero result drops the rest.
    while (uLen > 0) {
        const ssize_t w = ::write(PipeHandle, pText, uLen);
        if (w <= 0) return;
        pText += w;
        uLen -= static_cast<size_t>(w);
    }
}

void vVxDiagLog(int iLevel, bool bStamp, const char* pFormat, ...) {
    if (PipeHandle < 0 || (!dbgflg && iLevel == 0)) return;
    va_list ap;
    va_start(ap, pFormat);
    int n = std::vsnprintf(DebugBuff, sizeof DebugBuff, pFormat, ap);
    va_end(ap);
    if (n < 0) return;
    if (!bStamp) {
        vCommDbg(DebugBuff, std::strlen(DebugBuff));
        return;
    }
    const time_t now = std::time(nullptr);
    struct tm tmNow{};
    localtime_r(&now, &tmNow);
    char line[256];
    n = std::snprintf(line, sizeof line, "\nXferTool1.0: %2d/%02d @ %02d:%02d:%02d %s", tmNow.tm_mon + 1,
                      tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec, DebugBuff);
    // n counts the text before truncation and can exceed what line holds, so strlen gives the
    // length.
    if (n > 0) vCommDbg(line, std::strlen(line));
}

}  // namespace xfer
