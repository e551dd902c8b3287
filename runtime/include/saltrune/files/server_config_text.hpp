// The configuration lines of the slave-side servers (terminal server, DNP3
// outstation, HCP RBE server) as the console's task statistics and gwtool's
// slave information both print them: one text for one record. Each caller
// reads the record its own way; the lines come from the values read.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <span>
#include <string>

#include "saltrune/files/dnp_outstation_config.hpp"
#include "saltrune/files/hcp_rbe_config.hpp"
#include "saltrune/files/tty_server_config.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

struct FlagName {
    uint32_t uBit;
    const char* sText;
};

// "text\n" for every flag set, in the table's order.
inline std::string sFlagNames(uint32_t uFlags, std::span<const FlagName> names) {
    std::string s;
    for (const FlagName& n : names)
        if (uFlags & n.uBit) s += std::string(n.sText) + "\n";
    return s;
}

inline constexpr FlagName TTY_SERVER_FLAG_NAMES[] = {{TtyServerConfig::FLAG_BROADCAST, "  Broadcast"},
                                                     {TtyServerConfig::FLAG_HALF_DUPLEX, "  Half_Duplex"},
                                                     {TtyServerConfig::FLAG_FULL_DUPLEX, "  Full_Duplex"},
                                                     {TtyServerConfig::FLAG_DEMARK_IP, "  Demark_IP"},
                                                     {TtyServerConfig::FLAG_MODBUS_TO_ASCII, "  OpenModbus_to_ASCII"},
                                                     {TtyServerConfig::FLAG_MODBUS_TO_RTU, "  OpenModbus_to_RTU"},
                                                     {TtyServerConfig::FLAG_NATIVE_TTYS, "  Native_ttyS"},
                                                     {TtyServerConfig::FLAG_ECHO_CANCEL, "  Echo_Cancelation"},
                                                     {TtyServerConfig::FLAG_PRINTER, "  Printer_Mode"},
                                                     {TtyServerConfig::FLAG_DEFRAG_MODBUS, "  Defrag_Open_Modbus"}};

inline constexpr FlagName HCP_RBE_FLAG_NAMES[] = {
    {HcpRbeServerConfig::FLAG_ZERO_ON_RECONNECT, "  Also Send ZERO data on reconnect"},
    {HcpRbeServerConfig::FLAG_SPOOF_ACKS, "  Spoof Command ACKs"},
    {HcpRbeServerConfig::FLAG_NO_RTCLOCK, "  Not setting RTClock"},
    {HcpRbeServerConfig::FLAG_MODBUS32_WRITE, "  Special Modbus 32 Write mode"},
    {HcpRbeServerConfig::FLAG_HWCLOCK, "  Use hwclock --systohc"}};

inline constexpr FlagName DNP_CLOCK_FLAG_NAMES[] = {{DnpOutstationConfig::FLAG_RTC_BY_COMMAND, "  hwclock --systohc"},
                                                    {DnpOutstationConfig::FLAG_NTP, "  NTP Server"}};

// printf onto the end of s; a line is cut at 511 bytes.
inline void vAppendf(std::string& s, const char* sFormat, ...) __attribute__((format(printf, 2, 3)));
inline void vAppendf(std::string& s, const char* sFormat, ...) {
    char b[512];
    va_list a;
    va_start(a, sFormat);
    const int n = std::vsnprintf(b, sizeof b, sFormat, a);
    va_end(a);
    if (n > 0) s.append(b, static_cast<size_t>(n) < sizeof b - 1 ? static_cast<size_t>(n) : sizeof b - 1);
}

// A statistics time stamp (seconds since 1970) in local time, "M/D/YY
// hh:mm:ss".
inline std::string sStatTime(int32_t lSeconds) {
    const time_t t = lSeconds;
    struct tm tm {};
    localtime_r(&t, &tm);
    char b[48];
    std::snprintf(b, sizeof b, "%d/%d/%d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    return b;
}

// Words and texts of a server's statistics reply; what lies past its end
// reads 0.
class StatReply {
public:
    explicit StatReply(std::span<const uint8_t> p) : p_(p) {}
    int32_t i32At(size_t off) const {
        ByteReader r(p_);
        return r.bSeek(off) ? r.i32() : 0;
    }
    uint16_t u16At(size_t off) const {
        ByteReader r(p_);
        return r.bSeek(off) ? r.u16() : 0;
    }
    uint8_t u8At(size_t off) const { return off < p_.size() ? p_[off] : 0; }
    // At most uMax bytes from off, to the first NUL.
    std::string sText(size_t off, size_t uMax) const {
        if (off >= p_.size()) return {};
        ByteReader r(p_.subspan(off));
        return std::string(r.sFixed(uMax < p_.size() - off ? uMax : p_.size() - off));
    }
    std::string sIp(size_t off) const {
        char b[24];
        std::snprintf(b, sizeof b, "%d.%d.%d.%d", u8At(off), u8At(off + 1), u8At(off + 2), u8At(off + 3));
        return b;
    }
    std::span<const uint8_t> span() const { return p_; }

private:
    std::span<const uint8_t> p_;
};

// Network_Port to Serial_Port.
inline std::string sTtyServerLines(uint32_t uPort, uint32_t uTtlSeconds, uint32_t uBufferSize, uint32_t uFlags,
                                   uint32_t uSerialCount, uint32_t uFirstSerial) {
    std::string s;
    vAppendf(s, "Network_Port=%u\n", uPort);
    vAppendf(s, "TTL_Seconds=%u\n", uTtlSeconds);
    vAppendf(s, "Buffer_Size=%u\n", uBufferSize);
    vAppendf(s, "Flags=%x\n", uFlags);
    s += sFlagNames(uFlags, TTY_SERVER_FLAG_NAMES);
    vAppendf(s, "Num_Serial=%u\n", uSerialCount);
    vAppendf(s, "Serial_Port=%u\n", uFirstSerial);
    return s;
}

// The same lines from a terminal server's file as the compiler writes it:
// with the Modbus defragment flag an extra word comes before the password,
// which moves the port count and the ports. False (nothing written) for
// another version of the file.
inline bool bTtyServerFileLines(std::span<const uint8_t> file, std::string* pOut) {
    TtyServerFile c;
    ByteReader r(file);
    uint32_t uSerialCount = 0;
    if (!c.bReadHead(r, uSerialCount)) return false;
    SerialPortClaim first;
    if (uSerialCount > 0) first.bRead(r);
    *pOut = sTtyServerLines(c.uPort, c.uTtlSeconds, c.uBufferSize, c.uFlags, uSerialCount,
                            static_cast<uint32_t>(first.lPort));
    return true;
}

// Master Address to Event Pacing.
inline std::string sDnpOutstationLines(const DnpOutstationConfig& c) {
    std::string s;
    const bool bSerial = c.uLinkKind == DnpOutstationConfig::LINK_SERIAL;
    vAppendf(s, "Master Address=%u\n", c.uMasterAddress);
    vAppendf(s, "Link Layer Timeout %u mSec\n", c.uLinkTimeout);
    vAppendf(s, "Circuit Type=%s\n", bSerial ? "Serial" : "TCP/IP");
    vAppendf(s, bSerial ? "Serial Port=%u\n" : "Network Port=%u\n", c.uPort);
    vAppendf(s, "Unsolicit_Retry=%u mSec\n", c.uRbeRetries);
    vAppendf(s, "Flags=0x%x\n", c.uFlags);
    vAppendf(s, "Instance %u\n", c.uFlags & DnpOutstationConfig::FLAG_RBE_CLASS);
    s += sFlagNames(c.uFlags, DNP_CLOCK_FLAG_NAMES);
    vAppendf(s, "Event Pacing=%u mSec\n", c.uEventPacing);
    return s;
}

// RBE_Port to Number_of_RBE_RTUs; uRtuBytes: the RTU list's announced size.
inline std::string sHcpRbeLines(const HcpRbeServerConfig& c, uint32_t uRtuBytes) {
    std::string s;
    vAppendf(s, "RBE_Port=%u\n", c.uRbePort);
    vAppendf(s, "RBE_Pace=%u\n", c.uRbePace);
    vAppendf(s, "P_R_Port=%u\n", c.uPollPort);
    vAppendf(s, "HealthCk=%u\n", c.uHealthCheck);
    vAppendf(s, "Flags=%x\n", c.uFlags);
    s += sFlagNames(c.uFlags, HCP_RBE_FLAG_NAMES);
    vAppendf(s, "  HCP Instance=%u\n", c.uFlags & HcpRbeServerConfig::FLAG_INSTANCE);
    vAppendf(s, "Number_of_RBE_RTUs=%u\n", uRtuBytes / 4);
    return s;
}

}  // namespace saltrune
