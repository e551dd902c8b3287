// Files of the cellular modem, as the configuration compiler writes them and
// the multiplexers, the modem monitor and the modem utility read them.
//
// cellmodem.conf (0600, it holds the password): one "KEY=value" line per
//   setting, keys below; CM_AT_Init may repeat.
// cmux.conf: the multiplexer's AT script, one command line each
//     COMMAND~~EXPECT                 sent with one CR, EXPECT sought in the reply
//     COMMAND~~EXPECT||TEMPLATE       TEMPLATE run by the shell with the reply in
//                                     place of its one "%s"
//   ended by a line holding "---" (the writer puts "----"); what follows is
//   notes for the reader of the file.
// CellMonitor.conf: the monitor's value table
//     "%d Msec"                       reply wait
//     "%d Rows"                       row count
//     "%s %s %d %d %d %d"             command, type word, channel, RTU,
//                                     first register, register count
//
// Header-only and free of the runtime library: the compiler uses it.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace saltrune {

inline constexpr char CELL_MODEM_FILE_NAME[] = "cellmodem.conf";
inline constexpr char CMUX_FILE_NAME[] = "cmux.conf";
inline constexpr char CELL_MONITOR_FILE_NAME[] = "CellMonitor.conf";
inline constexpr char MUX_START_SCRIPT_NAME[] = "S03muxe";

// cellmodem.conf keys, written as "<key>=<value>".
inline constexpr char CM_INSTANCE[] = "CM_Instance";
inline constexpr char CM_COMM_PORT[] = "CM_CommPort";
inline constexpr char CM_BAUD_RATE[] = "CM_BaudRate";
inline constexpr char CM_PARITY[] = "CM_Parity";
inline constexpr char CM_DATA_BITS[] = "CM_DataBits";
inline constexpr char CM_STOP_BITS[] = "CM_StopBits";
inline constexpr char CM_WARM_UP[] = "CM_WarmUp";
inline constexpr char CM_WARM_DOWN[] = "CM_WarmDown";
inline constexpr char CM_CONN_TTD[] = "CM_ConnTTD";
inline constexpr char CM_DOMAIN[] = "CM_Domain";
inline constexpr char CM_IP_ADDRESS[] = "CM_IpAddress";
inline constexpr char CM_SUBNET[] = "CM_SubNet";
inline constexpr char CM_TYPE[] = "CM_Type";
inline constexpr char CM_AT_INIT[] = "CM_AT_Init";
inline constexpr char CM_NMEA_POLLER[] = "NmeaPoller";
inline constexpr char CM_AT_CONNECT[] = "CM_AT_Connect";
inline constexpr char CM_USE_MUX[] = "CM_UseMUX";
inline constexpr char CM_DEFAULT_GW[] = "CM_Default_GW";
inline constexpr char CM_WATCHDOG[] = "CM_Watchdog";
inline constexpr char CM_APN[] = "CM_APN";
inline constexpr char CM_PEER_DNS[] = "CM_PeerDNS";
inline constexpr char CM_AUTHENTICATE[] = "CM_Authenticate";
inline constexpr char CM_USER_NAME[] = "CM_UserName";
inline constexpr char CM_PASSWORD[] = "CM_Password";

// Modem families as the CM_Type value names them.
inline constexpr char CM_FAMILY_SARA[] = "SARA-R4";
inline constexpr char CM_FAMILY_QUECTEL[] = "QUECTEL";
inline constexpr char CM_FAMILY_HE910[] = "HE910";

// cmux.conf line parts.
inline constexpr char CMUX_EXPECT_SEP[] = "~~";
inline constexpr char CMUX_TEMPLATE_SEP[] = "||";
inline constexpr char CMUX_REPLY_SLOT[] = "%s";
inline constexpr char CMUX_END_MARK[] = "---";
inline constexpr char CMUX_END_LINE[] = "----";

// CellMonitor.conf lines.
inline constexpr char CELL_MONITOR_TIMEOUT_FMT[] = "%d Msec\n";
inline constexpr char CELL_MONITOR_ROWS_FMT[] = "%d Rows\n";
inline constexpr char CELL_MONITOR_ROW_FMT[] = "%s %s %d %d %d %d\n";
inline constexpr int CELL_MONITOR_ROW_FIELDS = 6;

// The value of the first "<key>=" line of a cellmodem.conf text; false when
// there is none.
inline bool bCellConfValue(std::string_view text, const char* key, std::string* value) {
    const size_t klen = std::strlen(key);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > klen && line.compare(0, klen, key) == 0 && line[klen] == '=') {
            if (value) value->assign(line.substr(klen + 1));
            return true;
        }
        pos = end + 1;
    }
    return false;
}

// A cmux.conf command line split at its separators; false for a line
// without "~~" (a note, an empty line).
struct CmuxLine {
    std::string sCommand;
    std::string sExpect;
    std::string sTemplate;  // empty when the line has none
};

inline bool bCmuxLine(std::string_view line, CmuxLine* out) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const size_t sep = line.find(CMUX_EXPECT_SEP);
    if (sep == std::string_view::npos) return false;
    CmuxLine l;
    l.sCommand.assign(line.substr(0, sep));
    std::string_view rest = line.substr(sep + 2);
    const size_t tsep = rest.find(CMUX_TEMPLATE_SEP);
    if (tsep != std::string_view::npos) {
        l.sTemplate.assign(rest.substr(tsep + 2));
        rest = rest.substr(0, tsep);
    }
    l.sExpect.assign(rest);
    if (out) *out = std::move(l);
    return true;
}

inline bool bCmuxEndLine(std::string_view line) { return line.find(CMUX_END_MARK) != std::string_view::npos; }

}  // namespace saltrune
