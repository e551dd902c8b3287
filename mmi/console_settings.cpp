/*
 * Holds the console's access codes and shell switch, and loads them from a key=value file.
 * bReadConsoleSettings checks and reads the file, bParseConsoleSettings splits it into lines, and
 * bApply validates each pair against KEYS before storing it. Parsing works on a copy of the
 * current settings, which then replaces g_settings in one assignment. Bad lines are skipped and
 * reported, while the good ones still take effect.
 */
#include "console_settings.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/sys_path.hpp"

namespace {

ConsoleSettings g_settings;

// One row ties a key in the file to the member it sets and its inclusive range. A limit above 9999
// could not be reached, since bApply takes at most four digits.
struct Key {
    const char* sName;
    int ConsoleSettings::* pCode;
    int iLow, iHigh;  // an access code's digits: two to four
};

const Key KEYS[] = {
    {"SERIAL_NUMBER_CODE", &ConsoleSettings::iSerialNumberCode, 100, 999},
    {"TUNNEL_CODE", &ConsoleSettings::iTunnelCode, 100, 999},
    {"SHELL_CODE", &ConsoleSettings::iShellCode, 100, 999},
    {"CHAT_CODE", &ConsoleSettings::iChatCode, 100, 999},
    {"PUBLISHER_CODE", &ConsoleSettings::iPublisherCode, 100, 999},
    {"KEY_TEST_CODE", &ConsoleSettings::iKeyTestCode, 1000, 9999},
    {"BYTE_ENTRY_CODE", &ConsoleSettings::iByteEntryCode, 100, 999},
    {"MONITOR_CODE", &ConsoleSettings::iMonitorCode, 10, 99},
    {"OVERRIDE_CODE", &ConsoleSettings::iOverrideCode, 100, 999},
    {"MODBUS_RTU_CODE", &ConsoleSettings::iModbusRtuCode, 100, 999},
    {"MODBUS_TCP_CODE", &ConsoleSettings::iModbusTcpCode, 100, 999},
};

std::string sTrim(std::string s) {
    // Includes the carriage return, so files with CRLF line ends parse alike. A string of blanks
    // comes back empty.
    const char* ws = " \t\r";
    s.erase(0, s.find_first_not_of(ws));
    const size_t e = s.find_last_not_of(ws);
    s.erase(e == std::string::npos ? 0 : e + 1);
    return s;
}

bool bApply(const std::string& sKey, const std::string& sValue, ConsoleSettings* p) {
    if (sKey == "SHELL_ENABLE") {
        if (sValue != "0" && sValue != "1") return false;
        p->bShellEnabled = sValue == "1";
        return true;
    }
    for (const Key& k : KEYS) {
        if (sKey != k.sName) continue;
        // Digits only, so signs and trailing text are refused, and four of them cannot overflow
        // atoi. Leading zeros count towards the length: "0042" is 42, which MONITOR_CODE accepts
        // and TUNNEL_CODE refuses.
        if (sValue.empty() || sValue.size() > 4 || sValue.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const int v = std::atoi(sValue.c_str());
        if (v < k.iLow || v > k.iHigh) return false;
        p->*k.pCode = v;
        return true;
    }
    return false;
}

}  // namespace

const ConsoleSettings& consoleSettings() { return g_settings; }

// Replaces every setting at once, without the range checks bApply makes.
void vSetConsoleSettings(const ConsoleSettings& s) { g_settings = s; }

std::string sConsoleSettingsPath() { return saltrune::sSysPath("/etc/ConsoleMmi.conf"); }

bool bParseConsoleSettings(const char* pText, size_t uLen, ConsoleSettings* p, std::string* pError) {
    bool bOk = true;
    size_t at = 0;
    int iLine = 0;
    while (at < uLen) {
        const char* pEnd = static_cast<const char*>(std::memchr(pText + at, '\n', uLen - at));
        const size_t uEnd = pEnd ? static_cast<size_t>(pEnd - pText) : uLen;
        std::string s(pText + at, uEnd - at);
        // Without a final newline this steps past uLen, which ends the loop as well.
        at = uEnd + 1;
        ++iLine;
        if (const size_t h = s.find('#'); h != std::string::npos) s.erase(h);
        s = sTrim(s);
        if (s.empty()) continue;
        const size_t eq = s.find('=');
        if (eq != std::string::npos && bApply(sTrim(s.substr(0, eq)), sTrim(s.substr(eq + 1)), p)) continue;
        // Only the first bad line is reported, with its number in the file, as blank and comment
        // lines are counted too.
        if (bOk && pError) *pError = "line " + std::to_string(iLine) + ": " + s.substr(0, 64);
        bOk = false;
    }
    return bOk;
}

bool bReadConsoleSettings() {
    const std::string sPath = sConsoleSettingsPath();
    const int fd = open(sPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is no error: the settings in force stay as they are.
        if (errno == ENOENT) return true;
        vVxDiagLog(DIAG_ERROR, "Console settings %s not read: %s", sPath.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    // Checks the opened descriptor, not the path, so the file examined is the one read. The owner
    // must be root or the effective user, and group and others may not have write permission.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        vVxDiagLog(DIAG_ERROR, "Console settings %s refused: not a regular file of root writable only by it",
                   sPath.c_str());
        close(fd);
        return false;
    }
    std::string text;
    char buf[1024];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    // Starting from the current values means that a key absent from the file keeps its setting.
    ConsoleSettings s = g_settings;
    std::string sError;
    const bool bOk = bParseConsoleSettings(text.data(), text.size(), &s, &sError);
    if (!bOk) vVxDiagLog(DIAG_ERROR, "Console settings %s: skipped %s", sPath.c_str(), sError.c_str());
    // Stored even when bOk is false, so a false return does not mean that nothing changed.
    g_settings = s;
    return bOk;
}
