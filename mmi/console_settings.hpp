// The console's own settings: the codes of the selections its menus do not
// show, and whether the shell-command selection is offered at all. Read
// once at start from /etc/ConsoleMmi.conf (under the root's path helper):
// KEY=VALUE lines, '#' starts a comment, a missing file or key keeps the
// default. The file holds access codes, so it must belong to root (or to
// the console's own user) and be writable by nobody else; any other file
// is refused with a log line and the defaults stay.
#pragma once

#include <cstddef>
#include <string>

struct ConsoleSettings {
    // System services.
    int iSerialNumberCode = 417;
    int iTunnelCode = 418;
    int iShellCode = 419;
    bool bShellEnabled = false;
    int iChatCode = 420;
    int iPublisherCode = 421;
    int iKeyTestCode = 4242;
    // Directory services.
    int iByteEntryCode = 321;
    // Diagnostic services.
    int iMonitorCode = 98;
    int iOverrideCode = 518;
    int iModbusRtuCode = 511;
    int iModbusTcpCode = 512;
};

// The settings in force (defaults until vReadConsoleSettings has run).
const ConsoleSettings& consoleSettings();

// Reads the file at the root's path; false (defaults kept, line logged)
// when it exists but is refused or holds a bad line.
bool bReadConsoleSettings();

// The text form, for tests and the fuzz target: lines applied in order onto
// *p; a line that is not a known KEY=VALUE with a value in its range is
// skipped and named in *pError (the first such), false then.
bool bParseConsoleSettings(const char* pText, size_t uLen, ConsoleSettings* p, std::string* pError);

// Tests set the settings outright.
void vSetConsoleSettings(const ConsoleSettings& s);

// Where the file lives (under SALTRUNE_ROOT when set).
std::string sConsoleSettingsPath();
