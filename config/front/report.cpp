#include "front/report.hpp"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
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

namespace {

// The report lines' one formatting step: printf text into a line buffer.
struct Line {
    char buf[512];
    explicit Line(const char* fmt, va_list ap) { std::vsnprintf(buf, sizeof buf, fmt, ap); }
};

void vRefuseShortRecord(const UffObject& o, size_t need) {
    vReportError("\nERROR: @@%s@@ has %u bytes, its record needs %zu; not configured\n", o.shown, o.uSize, need);
}

}  // namespace

bool bBodyFits(UffObject& o, size_t need) { return bBodyFits(o, need, vRefuseShortRecord); }

bool bBodyFits(UffObject& o, size_t need, BodyRefusal refuse) {
    o.bSkipPause = S.AbbrOut == 1;
    if (o.uSize >= need) return true;
    if (S.AbbrOut != 1) vReportHeader(o);
    refuse(o, need);
    return false;
}

bool bHeaderThenBodyFits(UffObject& o, size_t need, BodyRefusal refuse) {
    o.bSkipPause = S.AbbrOut == 1;
    if (S.AbbrOut != 1) vReportHeader(o);
    if (o.uSize >= need && (need == 0 || o.pData)) return true;
    refuse(o, need);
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

void vLogPlain(std::FILE* log, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (log) std::fputs(buf, log);
    cprintf("%s", buf);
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

namespace {
int g_iErrorLines = 0;
int g_iWarningLines = 0;
bool g_bStderrShown = true;
// Whether standard error is a terminal: looked at once per run, not per line
// (-1: not yet this run).
int g_iStderrTerminal = -1;

void vLineToStderr(const char* tag, const char* text) {
    if (!g_bStderrShown) return;
    std::fflush(nullptr);
    // Never glued to the end of a report line on a shared screen.
    vConsoleEndLine();
    if (g_iStderrTerminal < 0) g_iStderrTerminal = ::isatty(STDERR_FILENO) ? 1 : 0;
    // A terminal in raw mode needs its own carriage return.
    std::fprintf(stderr, "%s: %s%s", tag, text, g_iStderrTerminal ? "\r\n" : "\n");
    std::fflush(stderr);
}
}  // namespace

void vCountErrorLines(const char* text, size_t n) {
    static constexpr std::string_view TAG = "ERROR:";
    const std::string_view v(text ? text : "", text ? n : 0);
    size_t i = 0;
    while (i < v.size()) {
        // A field value that happens to hold the word is no error line.
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        if (v.substr(i, TAG.size()) == TAG) ++g_iErrorLines;
        const size_t eol = v.find_first_of("\r\n", i);
        if (eol == std::string_view::npos) break;
        i = v.find_first_not_of("\r\n", eol);
        if (i == std::string_view::npos) break;
    }
}

int iErrorLines() { return g_iErrorLines; }

void vResetErrorLines() {
    g_iErrorLines = 0;
    g_iWarningLines = 0;
    g_iStderrTerminal = -1;
}

int iWarningLines() { return g_iWarningLines; }

void vStderrLinesShown(bool shown) { g_bStderrShown = shown; }

namespace {
bool g_bNameMisread = false;
NameField g_xMisread;
}  // namespace

void vNoteNameField(const char* name, size_t from, size_t width) {
    if (!name || g_bNameMisread) return;
    const size_t len = strnlen(name, 12);
    if (from >= len) return;
    const std::string_view field(name + from, std::min(width, len - from));
    if (field.find_first_not_of("0123456789") == std::string_view::npos) return;
    g_bNameMisread = true;
    g_xMisread = NameField{from, std::string(field)};
}

void vForgetNameFields() {
    g_bNameMisread = false;
    g_xMisread = NameField{};
}

bool bNameFieldMisread(NameField* field) {
    if (g_bNameMisread && field) *field = g_xMisread;
    return g_bNameMisread;
}

void vErrorToStderr(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const Line l(fmt, ap);
    va_end(ap);
    vLineToStderr("ERROR", l.buf);
    ++g_iErrorLines;
}

void vWarningToStderr(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const Line l(fmt, ap);
    va_end(ap);
    vDbg("\nWARNING: %s\n", l.buf);
    vLineToStderr("WARNING", l.buf);
    ++g_iWarningLines;
}

void vReportError(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const Line l(fmt, ap);
    va_end(ap);
    vDbg("%s", l.buf);
    vConsoleLine(l.buf);
}

}  // namespace uff
