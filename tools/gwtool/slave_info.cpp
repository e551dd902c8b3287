/*
 * Works out which configuration files and which queue belong to a slave program and its instance
 * number, and prints the program's settings and statistics as text lines. Programs are recognised
 * by parts of their names, so the order of the tests matters. The kind found by eSlaveKind decides
 * in which layout the file is read, and the caller passes a kind for the statistics in the same
 * way. A short configuration file is padded with zeros and not rejected. Nothing is kept between
 * calls.
 */
#include "slave_info.hpp"

#include <algorithm>
#include <ctime>
#include <utility>

#include "saltrune/files/dnp_outstation_config.hpp"
#include "saltrune/files/hcp_rbe_config.hpp"
#include "saltrune/files/mqtt_client_config.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune/files/slave_config.hpp"
#include "saltrune/files/slave_tcp_config.hpp"
#include "saltrune/files/sparkplug_config.hpp"
#include "saltrune/files/server_config_text.hpp"
#include "saltrune/files/tty_server_config.hpp"

namespace gwtool {

namespace {

constexpr char CONFIG_DIR[] = "/usr/saltrune/config/";
// The part of a configuration file the module's work record keeps.
constexpr size_t FILE_WINDOW = 512;
// Zero-filled room behind the window, so every kind's fixed head reads.
constexpr size_t FILE_ROOM = 4096;
constexpr size_t STAT_TEXT = 128;

bool bHas(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The instance number as "%d", "%01d" or "%02d" would print it.
std::string sNum(int n, int iWidth) {
    // For n = 3, width 2 gives 03 while widths 0 and 1 both give 3. The width is a minimum, so 12
    // stays 12 at width 1.
    char b[24];
    std::snprintf(b, sizeof b, "%0*d", iWidth, n);
    return b;
}

using FlagLine = saltrune::FlagName;

void vFlagLines(std::FILE* out, uint32_t uFlags, std::span<const FlagLine> lines) {
    std::fputs(saltrune::sFlagNames(uFlags, lines).c_str(), out);
}

// The first attachment's address and source, zero without one.
void vFirstAttach(std::FILE* out, const std::vector<SlaveAttachRecord>& atts) {
    const SlaveAttachRecord a = atts.empty() ? SlaveAttachRecord{} : atts.front();
    std::fprintf(out, "Slave ID=%d\n", a.lSlaveAddr);
    std::fprintf(out, "Source Channel / Rtu=%d / %d\n", a.wChannel, a.wRtu);
}

// Words and texts of a statistics reply; what lies past its end reads 0.
class StatWords : public saltrune::StatReply {
public:
    using StatReply::StatReply;
    using StatReply::sText;
    // Here n counts 32-bit words, while the offset of sText counts bytes: w(2) and sText(8) start
    // at the same place.
    int32_t w(size_t n) const { return i32At(4 * n); }
    std::string sText(size_t off) const { return sText(off, STAT_TEXT); }
    std::string sTime(size_t n) const { return sStatTime(w(n)); }
    size_t uSize() const { return span().size(); }
};

// The mode bits both Modbus slaves know.
constexpr FlagLine kSlaveFlags[] = {
    {1, "  Exception Reporting"}, {2, "  32 Bit Data Mode"}, {4, "  ASCII Modbus"}, {8, "  Reflect RTU Health Status"}};

// The whole flag word is printed first, then the names of the shared bits, then those in more. A
// bit listed in both tables would be named twice, so more holds only bits missing from
// kSlaveFlags.
void vSlaveModes(std::FILE* out, uint32_t uFlags, std::span<const FlagLine> more,
                 const std::vector<SlaveAttachRecord>& atts) {
    std::fprintf(out, "Flags=%u\n", uFlags);
    vFlagLines(out, uFlags, kSlaveFlags);
    vFlagLines(out, uFlags, more);
    vFirstAttach(out, atts);
}

// The reader comes by value and already stands behind the module header, which vPrintSlaveConfig
// has read. Moving it here does not affect the caller.
void vModbusSlave(std::FILE* out, saltrune::ByteReader r) {
    ModbusSlaveConfig c;
    c.bReadBody(r);  // what could not be read stays zero
    std::fprintf(out, "SerialPort=%u\n", c.uComPort);
    std::fprintf(out, "Baudrate=%u\n", c.settings.baud);
    static constexpr FlagLine more[] = {{0x20, "  Strict DBM Range Checks"}};
    vSlaveModes(out, c.uFlags, more, c.atts);
}

void vMbTcpSlave(std::FILE* out, saltrune::ByteReader r) {
    saltrune::ModbusTcpSlaveConfig c;
    c.bRead(r);
    std::fprintf(out, "Network Port=%u\n", c.uPort);
    std::fprintf(out, "Time To Live=%u\n", c.uIdleSeconds);
    static constexpr FlagLine more[] = {{0x10, "  OPEN Modbus-TCP"},
                                        {0x20, "  Strict DBM Range Checks"},
                                        {0x40, "  NO Repies Reflect RTU Health"},
                                        {0x80, "  BIG ENDIAN Words"}};
    vSlaveModes(out, c.uFlags, more, c.atts);
}

void vDnpOutstation(std::FILE* out, saltrune::ByteReader r) {
    using C = saltrune::DnpOutstationConfig;
    C c;
    // Only the head fields are read; the other members of c keep their initial values.
    saltrune::bReadFields(r, c, C::HEAD_FIELDS);
    std::fputs(saltrune::sDnpOutstationLines(c).c_str(), out);
}

void vTtyServer(std::FILE* out, std::span<const uint8_t> file) {
    std::string s;
    // A file that cannot be taken apart still prints the usual lines, with zeros as values.
    if (!saltrune::bTtyServerFileLines(file, &s)) s = saltrune::sTtyServerLines(0, 0, 0, 0, 0, 0);
    std::fputs(s.c_str(), out);
}

// file: the work record's window; the RTU list ends with it.
void vHcpRbe(std::FILE* out, std::span<const uint8_t> file) {
    using C = saltrune::HcpRbeServerConfig;
    C c;
    // This reader starts at the first byte of the file, so HEAD_FIELDS covers the module header
    // too.
    saltrune::ByteReader r(file);
    saltrune::bReadFields(r, c, C::HEAD_FIELDS);
    const uint32_t uBytes = r.u32();
    std::fputs(saltrune::sHcpRbeLines(c, uBytes).c_str(), out);
    // uBytes comes from the file and may claim more than the window holds; the failed read then
    // ends the list. A rest smaller than a pair is ignored: if a pair took 4 bytes, 10 bytes would
    // give two pairs.
    for (uint32_t k = 0; k + RbeRtuPair::SIZE <= uBytes; k += RbeRtuPair::SIZE) {
        RbeRtuPair p;
        if (!p.bRead(r)) break;
        std::fprintf(out, "  Chan-%02d / Rtu-%d\n", p.wChannel, p.wRtu);
    }
}

}  // namespace

// Builds the names only; whether the files exist is not checked. out is reset first, so it is
// empty when false is returned. The tests look for parts of the name and the first match wins, so
// a longer name has to be tested before a shorter one that it contains.
bool bGetSlaveInfo(std::string_view p, int n, SlaveInfo& out) {
    out = SlaveInfo{};
    // A slash would let the name lead out of CONFIG_DIR.
    if (bHas(p, "/")) return false;
    const std::string dir = CONFIG_DIR, P(p);
    auto one = [&](const std::string& file, const std::string& queue) {
        out.paths.push_back(dir + file);
        out.sQueue = queue;
    };
    if (bHas(p, "TtyServer") || bHas(p, "MbTcpSlave")) {
        // The daemon's file; the queue is its n-th connection child.
        one(P + "d.7.cfg", P + sNum(n, 0));
        // The only case with two paths, the .7 file before the .5 file. For MbTcpSlave and n = 3
        // they are MbTcpSlaved.7.cfg and MbTcpSlaved.5.cfg, with the queue MbTcpSlave3.
        out.paths.push_back(dir + P + "d.5.cfg");
    } else if (bHas(p, "SparkplugPublisher") || bHas(p, "MqttLegacyClientX")) {
        // MqttLegacyClientX contains MqttLegacyClient, so it has to be tested first; otherwise its
        // instance number would be lost.
        one(P + sNum(n, 0) + ".1.cfg", P + sNum(n, 1));
    } else if (bHas(p, "MqttLegacyClient")) {
        // This program has no number in its names, so n is ignored.
        one(P + ".1.cfg", P);
    } else if (bHas(p, "MQttc")) {
        one(P + sNum(n, 0) + ".1.cfg", P + sNum(n, 1));
    } else if (!p.empty() && p.back() == 'd') {
        // The name keeps its own d and gets another behind the number: Abcd with n = 1 gives
        // Abcd01d.8.cfg and the queue Abcd01d. The test for an empty name must come first, since
        // back() is undefined on an empty view.
        one(P + sNum(n, 2) + "d.8.cfg", P + sNum(n, 2) + "d");
    } else if (bHas(p, "DnpOutstation") || bHas(p, "HcpRbeServer")) {
        one(P + sNum(n, 1) + ".1.cfg", P + sNum(n, 1));
    } else {
        // Names not matched above get two digits: ModbusSlave with n = 1 gives ModbusSlave01.1.cfg
        // and the queue ModbusSlave01.
        one(P + sNum(n, 2) + ".1.cfg", P + sNum(n, 2));
    }
    return true;
}

// Looks for each table name anywhere in q, so a queue name needs no trimming: ModbusSlave01 gives
// ModbusSlave. Upper and lower case must match. A new name that contains an older one belongs
// before it in the table, because the first hit is returned.
SlaveKind eSlaveKind(std::string_view q) {
    static const std::pair<const char*, SlaveKind> kinds[] = {
        {"ModbusSlave", SlaveKind::ModbusSlave},      {"MbTcpSlave", SlaveKind::MbTcpSlave},
        {"DnpOutstation", SlaveKind::DnpOutstation},  {"MqttLegacyClient", SlaveKind::MqttClient},
        {"MQttc", SlaveKind::MqttClient},             {"SparkplugPublisher", SlaveKind::Sparkplug},
        {"BacnetServer", SlaveKind::Bacnet},          {"TtyServer", SlaveKind::TtyServer},
        {"Tty1Server", SlaveKind::TtyServer},         {"HcpRbeServer", SlaveKind::HcpRbe},
    };
    for (const auto& [name, kind] : kinds)
        if (bHas(q, name)) return kind;
    return SlaveKind::Other;
}

// Prints the raw start of the file and the version first, then the lines of the kind found from
// the queue name. Kinds without a case end after the version line.
void vPrintSlaveConfig(std::FILE* out, std::string_view sQueue, std::span<const uint8_t> file) {
    // Grows with a file larger than FILE_ROOM, so nothing is cut off here; words, all and the
    // readers are views into this buffer.
    std::vector<uint8_t> b(std::max(file.size(), FILE_ROOM), 0);
    std::copy(file.begin(), file.end(), b.begin());
    const std::span<const uint8_t> all(b);
    StatWords words(all);
    std::fprintf(out, "Protocol is %.*s : FileBuffer 0x%x/0x%x/0x%x\n", static_cast<int>(sQueue.size()),
                 sQueue.data(), static_cast<unsigned>(words.w(0)), static_cast<unsigned>(words.w(1)),
                 static_cast<unsigned>(words.w(2)));
    const SlaveKind k = eSlaveKind(sQueue);
    // For this kind the line with the raw words is the whole output; not even the version follows.
    if (k == SlaveKind::Bacnet) return;
    saltrune::ByteReader r(all);
    ModuleConfigHeader h;
    h.bRead(r);
    std::fprintf(out, "\nVer/Rev=%d/%d\n", h.uVersion, h.uRevision);
    switch (k) {
        case SlaveKind::ModbusSlave: vModbusSlave(out, r); break;
        case SlaveKind::MbTcpSlave: vMbTcpSlave(out, r); break;
        case SlaveKind::DnpOutstation: vDnpOutstation(out, r); break;
        case SlaveKind::MqttClient: {
            MqttClientConfig c;
            c.bRead(r);
            std::fprintf(out, "Login Name=%s\n", saltrune::sCharField(c.acLogin).c_str());
            break;
        }
        case SlaveKind::Sparkplug: {
            SparkplugRbeRecord c;
            c.bRead(r);
            std::fprintf(out, "Group Name=%s\n", saltrune::sCharField(c.acGroup).c_str());
            break;
        }
        // This case and the next pass the bytes from the start of the file, not the reader that
        // stands behind the header.
        case SlaveKind::TtyServer: vTtyServer(out, all); break;
        // first() needs at least FILE_WINDOW bytes, which the padding to FILE_ROOM guarantees even
        // for an empty file.
        case SlaveKind::HcpRbe: vHcpRbe(out, all.first(FILE_WINDOW)); break;
        default: break;
    }
}

// Several labels are fixed text without regard to the instance: the queue DnpOutstation3 is still
// labelled DnpOutstation0. Only MbTcpSlave and the kinds without a case give back the queue name.
std::string sSendLabel(SlaveKind k, std::string_view sQueue) {
    switch (k) {
        case SlaveKind::ModbusSlave: return "ModbusSlave";
        case SlaveKind::MbTcpSlave: return std::string(sQueue);
        case SlaveKind::DnpOutstation: return "DnpOutstation0";
        case SlaveKind::MqttClient:
        case SlaveKind::Sparkplug: return "MqttLegacyClient";
        case SlaveKind::TtyServer: return "TtyServer001";
        case SlaveKind::HcpRbe: return "HcpRbeServer";
        default: return std::string(sQueue);
    }
}

std::string sStatTime(int32_t lSeconds) { return saltrune::sStatTime(lSeconds); }

// The payload carries no mark of its layout that is checked here, so k must be the kind of the
// program that sent it. Kinds without a case print nothing.
void vPrintSlaveStats(std::FILE* out, SlaveKind k, std::span<const uint8_t> payload) {
    const StatWords s(payload);
    // Words 2 to 4 have the same meaning for both Modbus kinds and for DnpOutstation, which prints
    // its port status before them.
    auto counters = [&] {
        std::fprintf(out, "Poll Requests=%d\n", s.w(2));
        std::fprintf(out, "Poll Replies=%d\n", s.w(3));
        std::fprintf(out, "Last Time=%s\n", s.sTime(4).c_str());
    };
    switch (k) {
        case SlaveKind::ModbusSlave:
        case SlaveKind::MbTcpSlave: counters(); break;
        case SlaveKind::DnpOutstation: {
            std::fprintf(out, "Port_Status=%s\n", s.w(0) != 0 ? "CONNECTED" : "LISTENING");
            counters();
            // Only the entries the reply holds.
            saltrune::ByteReader r(payload);
            // The entries begin at byte 24, behind six words, the last of which (word 5) is their
            // count.
            if (!r.bSeek(24)) break;
            // Ends at the stated count or at the first entry that cannot be read, so a count too
            // large for the reply adds no lines of zeros.
            for (int32_t n = 0; n < s.w(5); ++n) {
                SlaveAttachRecord a;
                if (!a.bRead(r)) break;
                std::fprintf(out, "Slave ID=%d : Source Chan=%d : RTU=%d\n", a.lSlaveAddr, a.wChannel, a.wRtu);
            }
            break;
        }
        case SlaveKind::MqttClient:
        case SlaveKind::Sparkplug: {
            saltrune::MqttClientStatus c;
            saltrune::ByteReader r(payload);
            c.bRead(r);
            static const char* const states[] = {"Waiting", "Connecting", "Connected"};
            char other[24];
            std::snprintf(other, sizeof other, "Unknown(%d)", c.lState);
            // The range test keeps the index inside the table: state 2 prints Connected, state 7
            // prints Unknown(7).
            std::fprintf(out, "ConnStat=%s\n", c.lState >= 0 && c.lState <= 2 ? states[c.lState] : other);
            std::fprintf(out, "IP_Address=%d.%d.%d.%d\n", c.abAddress[0], c.abAddress[1], c.abAddress[2],
                         c.abAddress[3]);
            std::fprintf(out, "IP_Port=%d\n", c.lPort);
            std::fprintf(out, "Numb_Connects=%d\n", c.lSessions);
            std::fprintf(out, "Bytes Recv=%d\n", static_cast<int32_t>(c.ulRecvBytes));
            std::fprintf(out, "Bytes Sent=%d\n", static_cast<int32_t>(c.ulSentBytes));
            std::fprintf(out, "Messages Recv=%d\n", static_cast<int32_t>(c.ulRecvPackets));
            std::fprintf(out, "Messages Sent=%d\n", static_cast<int32_t>(c.ulSentPackets));
            std::fprintf(out, "QOS-0 Sent=%d\n", static_cast<int32_t>(c.ulPubQos0));
            std::fprintf(out, "QOS-1 Sent=%d\n", static_cast<int32_t>(c.ulPubQos1));
            std::fprintf(out, "QOS-2 Sent=%d\n", static_cast<int32_t>(c.ulPubQos2));
            std::fprintf(out, "Last Send=%s\n", sStatTime(static_cast<int32_t>(c.ulLastSend)).c_str());
            std::fprintf(out, "Last Recv=%s\n", sStatTime(static_cast<int32_t>(c.ulLastRecv)).c_str());
            std::fprintf(out, "Last Recv Topic=%s\n", saltrune::sCharField(c.acLastRecvTopic).c_str());
            std::fprintf(out, "Last Sent Topic=%s\n", saltrune::sCharField(c.acLastPubTopic).c_str());
            break;
        }
        case SlaveKind::TtyServer:
            std::fprintf(out, "Bytes_In=%d\n", s.w(1));
            std::fprintf(out, "Bytes_Out=%d\n", s.w(2));
            std::fprintf(out, "Msgs_In=%d\n", s.w(3));
            std::fprintf(out, "Msgs_Out=%d\n", s.w(4));
            // Byte 24 is word 6, between the message counters and the time in word 7.
            std::fprintf(out, "Peer_IP=%s\n", s.sIp(24).c_str());
            std::fprintf(out, "Last_In_Time=%s\n", s.sTime(7).c_str());
            std::fprintf(out, "Last_Out_Time=%s\n", s.sTime(8).c_str());
            break;
        case SlaveKind::HcpRbe:
            std::fprintf(out, "\nNumb Health Msgs=%d\n", s.w(1));
            std::fprintf(out, "Numb RBE Msgs=%d\n", s.w(2));
            std::fprintf(out, "Listen Port=%d\n", s.w(3));
            std::fprintf(out, "Numb Commands=%d\n", s.w(4));
            std::fprintf(out, "Numb Health Fails=%d\n", s.w(5));
            std::fprintf(out, "Total Xmit Bytes=%d\n", s.w(6));
            std::fprintf(out, "Total Recv Bytes=%d\n", s.w(7));
            // Each text has STAT_TEXT bytes: 40 + 128 is 168, where the second begins, and 168 +
            // 128 is 296, which is word 74, the socket state below.
            std::fprintf(out, "Last Tx Message=%s\n", s.sText(40).c_str());
            std::fprintf(out, "Last Rx Message=%s\n", s.sText(168).c_str());
            std::fprintf(out, "Last_TX_Time=%s\n", s.sTime(8).c_str());
            std::fprintf(out, "Last_RX_Time=%s\n", s.sTime(9).c_str());
            // Zero and negative values both count as disconnected, and so does a reply that ends
            // before this word.
            std::fprintf(out, "Socket_State=%s\n", s.w(74) < 1 ? "Disconnected" : "Connected");
            break;
        default: break;
    }
}

}  // namespace gwtool
