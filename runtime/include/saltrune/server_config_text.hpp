// The configuration lines of the slave-side servers (terminal server, DNP3
// outstation, HCP RBE server) as the console's task statistics and gwtool's
// slave information both print them: one text for one record. Each caller
// reads the record its own way; the lines come from the values read.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "saltrune/dnp_outstation_config.hpp"
#include "saltrune/hcp_rbe_config.hpp"
#include "saltrune/tty_server_config.hpp"

namespace saltrune {

// Turns server settings into the text lines printed for them. Each of the three line builders
// starts an empty string, appends formatted lines through vAdd in a fixed order, and returns the
// result. The flag word is printed in hex first, then sFlagNames expands it through that server's
// table, so a set bit with no table entry still shows in the hex figure. The terminal server
// builder takes plain values, while the other two read a config record. Nothing is kept between
// calls.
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

// The order here is the order of the printed lines. Each text carries its own two-space indent,
// and sFlagNames adds the newline.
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

// The FLAG_RBE_CLASS bits are not named here because sDnpOutstationLines prints them as a number
// on the Instance line.
inline constexpr FlagName DNP_CLOCK_FLAG_NAMES[] = {{DnpOutstationConfig::FLAG_RTC_BY_COMMAND, "  hwclock --systohc"},
                                                    {DnpOutstationConfig::FLAG_NTP, "  NTP Server"}};

namespace server_text {
// Lets the compiler check each call's arguments against its format: parameter 2 is the format and
// the values start at 3.
inline void vAdd(std::string& s, const char* sFormat, ...) __attribute__((format(printf, 2, 3)));
inline void vAdd(std::string& s, const char* sFormat, ...) {
    // Room for 255 characters and the terminator. vsnprintf cuts anything longer, which would also
    // drop the closing newline and run the next line onto this one.
    char b[256];
    va_list a;
    va_start(a, sFormat);
    std::vsnprintf(b, sizeof b, sFormat, a);
    va_end(a);
    s += b;
}
}  // namespace server_text

// Network_Port to Serial_Port.
inline std::string sTtyServerLines(uint32_t uPort, uint32_t uTtlSeconds, uint32_t uBufferSize, uint32_t uFlags,
                                   uint32_t uSerialCount, uint32_t uFirstSerial) {
    using server_text::vAdd;
    std::string s;
    vAdd(s, "Network_Port=%u\n", uPort);
    vAdd(s, "TTL_Seconds=%u\n", uTtlSeconds);
    vAdd(s, "Buffer_Size=%u\n", uBufferSize);
    vAdd(s, "Flags=%x\n", uFlags);
    // Appended directly, not through vAdd, so the joined names are not subject to its
    // 255-character limit.
    s += sFlagNames(uFlags, TTY_SERVER_FLAG_NAMES);
    vAdd(s, "Num_Serial=%u\n", uSerialCount);
    vAdd(s, "Serial_Port=%u\n", uFirstSerial);
    return s;
}

// Master Address to Event Pacing.
inline std::string sDnpOutstationLines(const DnpOutstationConfig& c) {
    using server_text::vAdd;
    std::string s;
    // Any link kind other than LINK_SERIAL is printed as TCP/IP with a network port.
    const bool bSerial = c.uLinkKind == DnpOutstationConfig::LINK_SERIAL;
    vAdd(s, "Master Address=%u\n", c.uMasterAddress);
    vAdd(s, "Link Layer Timeout %u mSec\n", c.uLinkTimeout);
    vAdd(s, "Circuit Type=%s\n", bSerial ? "Serial" : "TCP/IP");
    // Both formats take exactly one %u, so the same argument fits whichever is chosen; keep them
    // matched when editing either.
    vAdd(s, bSerial ? "Serial Port=%u\n" : "Network Port=%u\n", c.uPort);
    vAdd(s, "Unsolicit_Retry=%u mSec\n", c.uRbeRetries);
    vAdd(s, "Flags=0x%x\n", c.uFlags);
    // The masked bits are printed in place, without a shift.
    vAdd(s, "Instance %u\n", c.uFlags & DnpOutstationConfig::FLAG_RBE_CLASS);
    s += sFlagNames(c.uFlags, DNP_CLOCK_FLAG_NAMES);
    vAdd(s, "Event Pacing=%u mSec\n", c.uEventPacing);
    return s;
}

// RBE_Port to Number_of_RBE_RTUs; uRtuBytes: the RTU list's announced size.
inline std::string sHcpRbeLines(const HcpRbeServerConfig& c, uint32_t uRtuBytes) {
    using server_text::vAdd;
    std::string s;
    vAdd(s, "RBE_Port=%u\n", c.uRbePort);
    vAdd(s, "RBE_Pace=%u\n", c.uRbePace);
    vAdd(s, "P_R_Port=%u\n", c.uPollPort);
    vAdd(s, "HealthCk=%u\n", c.uHealthCheck);
    vAdd(s, "Flags=%x\n", c.uFlags);
    s += sFlagNames(c.uFlags, HCP_RBE_FLAG_NAMES);
    vAdd(s, "  HCP Instance=%u\n", c.uFlags & HcpRbeServerConfig::FLAG_INSTANCE);
    // The size is in bytes at four per RTU, so 12 gives 3; the division drops a remainder, so 10
    // gives 2.
    vAdd(s, "Number_of_RBE_RTUs=%u\n", uRtuBytes / 4);
    return s;
}

}  // namespace saltrune
