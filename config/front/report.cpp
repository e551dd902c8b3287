#include "front/report.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "front/console.hpp"
#include "model/model.hpp"

namespace uff {

// Report and debug-log line for a fault found in an object. Shared by the
// walk and the decoders; the text goes through cprintf with its leading and
// trailing line feeds intact, so the carriage returns come out as usual.

void vReportHeader(const UffObject& o) {
    cprintf("\n\n@@%s@@ %7ld bytes @ %ld", o.shown, static_cast<long>(o.uSize), static_cast<long>(o.uOffset));
}

const char* sMask(const char* secret) { return (secret && *secret) ? "********" : ""; }

void vHexDump(const uint8_t* p, size_t n) {
    // Nothing would show; spare the call per byte.
    if (wPrintLevel > 14 || !p) return;
    for (size_t i = 0; i < n; ++i) {
        if (i % 20 == 0) cprintf("\n   ");
        cprintf("%02X ", p[i]);
    }
}

std::string sField(const uint8_t* p, size_t width) {
    if (!p) return {};
    const void* z = std::memchr(p, 0, width);
    const size_t len = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - p) : width;
    return std::string(reinterpret_cast<const char*>(p), len);
}

bool bBodyFits(UffObject& o, size_t need) {
    o.bSkipPause = S.AbbrOut == 1;
    if (o.uSize >= need) return true;
    if (S.AbbrOut != 1) vReportHeader(o);
    vReportError("\nERROR: @@%s@@ has %u bytes, its record needs %zu; not configured\n", o.shown, o.uSize, need);
    return false;
}

void vLogTo(std::FILE* log, const char* fmt, ...) {
    if (!log) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(log, fmt, ap);
    va_end(ap);
}

void vLogBoth(std::FILE* log, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (log) std::fputs(buf, log);
    vConsoleLine(buf);
}

void vConsoleLine(const char* text) {
    std::string_view v(text ? text : "");
    const bool lead = !v.empty() && v.front() == '\n';
    if (lead) v.remove_prefix(1);
    const bool trail = !v.empty() && v.back() == '\n';
    if (trail) v.remove_suffix(1);
    const std::string mid(v);
    if (lead && trail)
        cprintf("\n%s\n", mid.c_str());
    else if (lead)
        cprintf("\n%s", mid.c_str());
    else if (trail)
        cprintf("%s\n", mid.c_str());
    else
        cprintf("%s", mid.c_str());
}

void vReportError(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    vDbg("%s", buf);
    vConsoleLine(buf);
}

}  // namespace uff
