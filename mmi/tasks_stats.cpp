/*
 * Turns a task's configuration file and its status reply into the text of a statistics page.
 * eStatKind picks the kind from the task name, vStatFiles gives the paths that belong to it, and
 * sTaskStatsText formats the bytes it is handed, without opening files or asking the task itself.
 * The formatters append to one string, configuration first and live figures after it when the task
 * answered. Fixed fields come from zero-padded copies, while lists are read from the real bytes so
 * that padding never shows up as entries. Nothing is kept between calls.
 */
#include "tasks_stats.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "saltrune/files/automation_config.hpp"
#include "saltrune/files/config_header.hpp"
#include "saltrune/files/dnp_outstation_config.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/files/hcp_rbe_config.hpp"
#include "saltrune/files/mqtt_client_config.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune/files/rbe_rtu_pairs.hpp"
#include "saltrune/files/slave_config.hpp"
#include "saltrune/files/slave_tcp_config.hpp"
#include "saltrune/files/server_config_text.hpp"
#include "saltrune/files/tty_server_config.hpp"

namespace {

constexpr char CONFIG_DIR[] = "/usr/saltrune/config/";
// Zero-filled room behind what was read, so every fixed head reads whole;
// lists are read only from the bytes that are really there.
constexpr size_t PAD_ROOM = 8192;
// The serial slave's table: from this byte length on it counts as 64 entries.
constexpr uint32_t SERIAL_ATTACH_CAP_BYTES = 520;
constexpr size_t SERIAL_ATTACH_CAP = 64;
constexpr size_t STAT_TEXT = 128;

using saltrune::vAppendf;

// A match anywhere in the name counts, and case matters: "MQttCLN" and "MQTTCLN" differ.
bool bHas(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The bytes with zeroes behind them.
std::vector<uint8_t> vPadded(std::span<const uint8_t> b) {
    // Returns a copy of its own; spans made over it are good only as long as that vector lives.
    std::vector<uint8_t> v(b.size() + PAD_ROOM, 0);
    std::copy(b.begin(), b.end(), v.begin());
    return v;
}

using Reply = saltrune::StatReply;

using FlagLine = saltrune::FlagName;
void vFlags(std::string& s, uint32_t uFlags, std::span<const FlagLine> lines) { s += saltrune::sFlagNames(uFlags, lines); }

// Bits of uFlags, shared by the network and the serial slave.
constexpr FlagLine kSlaveFlags[] = {
    {0x01, "  Exception Reporting"},        {0x02, "  32 Bit Data Mode"},
    {0x04, "  ASCII Modbus"},               {0x08, "  Reflect RTU Health Status"},
    {0x10, "  OPEN Modbus-TCP"},            {0x20, "  Strict DBM Range Checks"},
    {0x40, "  NO Repies Reflect RTU Health"}, {0x80, "  BIG ENDIAN Words"}};

// The heading is printed even when the list is empty.
void vAttachList(std::string& s, const std::vector<SlaveAttachRecord>& atts) {
    s += "Slave   Source\n ID    Chan/RTU\n----   ----/---\n";
    for (const SlaveAttachRecord& a : atts) {
        vAppendf(s, "%3d    ", a.lSlaveAddr);
        vAppendf(s, "%3d / %d\n", a.wChannel, a.wRtu);
    }
}

// Up to n attachments from r, as many as the bytes hold.
std::vector<SlaveAttachRecord> vAttachments(saltrune::ByteReader& r, size_t n) {
    std::vector<SlaveAttachRecord> v;
    for (size_t k = 0; k < n; ++k) {
        SlaveAttachRecord a;
        // Stopping at the first record that does not read lets callers pass a count straight from
        // a file or reply, however large.
        if (!a.bRead(r)) break;
        v.push_back(a);
    }
    return v;
}

// Reads the counters at bytes 8, 12 and 16 of the reply, the places the DNP reply uses as well.
void vCounters(std::string& s, const Reply& r) {
    vAppendf(s, "\nPoll Requests=%d\n", r.i32At(8));
    vAppendf(s, "Poll Replies=%d\n", r.i32At(12));
    vAppendf(s, "Last Time=%s\n", sTaskStatTime(r.i32At(16)).c_str());
}

// Digits of a name from position at (atoi's reading; 0 without any).
int iNumberAt(const std::string& sName, size_t at) {
    // Reads digits up to the first other character, so it suits names where the number comes last,
    // such as "MBCSLV07", which gives 7.
    return at < sName.size() ? std::atoi(sName.c_str() + at) : 0;
}
// The two digits at position at, as the name holds them.
int iTwoDigitsAt(const std::string& sName, size_t at) {
    // Takes two characters and no more, because another may follow: "MBNSL031" gives 3 here, where
    // iNumberAt would give 31.
    return at < sName.size() ? std::atoi(sName.substr(at, 2).c_str()) : 0;
}
// A daemon's listener keeps the 'd' at position at; its children a digit.
bool bListener(const std::string& sName, size_t at) { return at < sName.size() && sName[at] == 'd'; }

// The result is cut at 63 characters, which the file names and labels built here stay under. The
// format attribute lets the compiler check the arguments.
[[gnu::format(printf, 1, 2)]] std::string sNum(const char* fmt, ...) {
    char b[64];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    return b;
}

// The file holds the module header and then the client's fields, so both are read in that order
// from one reader. The reply is decoded as a whole into MqttClientStatus.
void vMqtt(std::string& s, std::span<const uint8_t> file, const Reply& reply, bool bAnswered) {
    saltrune::ByteReader r(file);
    ModuleConfigHeader h;
    h.bRead(r);
    MqttClientConfig c;
    c.bRead(r);
    vAppendf(s, "\nVer/Rev=%d/%d\n", h.uVersion, h.uRevision);
    vAppendf(s, "Login Name=%s\n", saltrune::sCharField(c.acLogin).c_str());
    if (!bAnswered) return;
    saltrune::MqttClientStatus st;
    saltrune::ByteReader rr(reply.span());
    st.bRead(rr);
    static const char* const states[] = {"Waiting", "Connecting", "Connected"};
    const std::string sOther = "Unknown(" + std::to_string(st.lState) + ")";
    // The range test has to come before the index, as the state is a number from the reply; 7
    // prints as "Unknown(7)".
    vAppendf(s, "ConnStat=%s\n", st.lState >= 0 && st.lState <= 2 ? states[st.lState] : sOther.c_str());
    vAppendf(s, "IP_Address=%d.%d.%d.%d\n", st.abAddress[0], st.abAddress[1], st.abAddress[2], st.abAddress[3]);
    vAppendf(s, "IP_Port=%d\n", st.lPort);
    vAppendf(s, "Numb_Connects=%d\n", st.lSessions);
    vAppendf(s, "Bytes Recv=%d\n", static_cast<int32_t>(st.ulRecvBytes));
    vAppendf(s, "Bytes Sent=%d\n", static_cast<int32_t>(st.ulSentBytes));
    vAppendf(s, "Messages Recv=%d\n", static_cast<int32_t>(st.ulRecvPackets));
    vAppendf(s, "Messages Sent=%d\n", static_cast<int32_t>(st.ulSentPackets));
    vAppendf(s, "QOS-0 Sent=%d\n", static_cast<int32_t>(st.ulPubQos0));
    vAppendf(s, "QOS-1 Sent=%d\n", static_cast<int32_t>(st.ulPubQos1));
    vAppendf(s, "QOS-2 Sent=%d\n", static_cast<int32_t>(st.ulPubQos2));
    vAppendf(s, "Last Send=%s\n", sTaskStatTime(static_cast<int32_t>(st.ulLastSend)).c_str());
    vAppendf(s, "Last Recv=%s\n", sTaskStatTime(static_cast<int32_t>(st.ulLastRecv)).c_str());
    vAppendf(s, "Last Recv Topic=%s\n", saltrune::sCharField(st.acLastRecvTopic).c_str());
    vAppendf(s, "Last Sent Topic=%s\n", saltrune::sCharField(st.acLastPubTopic).c_str());
}

// Takes the file twice: real as it was read, for the attachment list, and file with zeroes behind
// it, for the fixed fields.
void vNetSlave(std::string& s, const std::string& sName, std::span<const uint8_t> real, std::span<const uint8_t> file,
               const Reply& reply, bool bAnswered) {
    saltrune::ByteReader r(file);
    ModuleConfigHeader h;
    h.bRead(r);
    saltrune::ModbusTcpSlaveConfig c;
    c.bRead(r);  // the head stays even when the table is cut
    // The table's length in bytes stands at 16 and the table itself starts at 20. The length is
    // fetched by position, so it does not depend on how far c.bRead got.
    const uint32_t uBytes = saltrune::ByteReader(file.subspan(16)).u32();
    saltrune::ByteReader lr(real);
    lr.bSeek(20);
    // Dividing drops a trailing part of a record, and vAttachments stops sooner if the file is
    // cut.
    const std::vector<SlaveAttachRecord> atts = vAttachments(lr, uBytes / SlaveAttachRecord::SIZE);
    vAppendf(s, "\nVer/Rev=%d/%d\n", h.uVersion, h.uRevision);
    vAppendf(s, "Network Port=%d\n", static_cast<int32_t>(c.uPort));
    vAppendf(s, "Time To Live=%d\n", static_cast<int32_t>(c.uIdleSeconds));
    vAppendf(s, "Flags=%d\n", static_cast<int32_t>(c.uFlags));
    vFlags(s, c.uFlags, kSlaveFlags);
    vAttachList(s, atts);
    if (!bAnswered) return;
    const size_t at = sName.find("MBNSL");
    // In "MBNSL03d" the character seven places on from the marker is the 'd' of the listener,
    // which gets no poll counters. A child such as "MBNSL031" does. The circuit lines below are
    // printed for both.
    if (!bListener(sName, at + 7)) vCounters(s, reply);
    // The circuit follows the reply's attachments, as many as the file has.
    const size_t c0 = 24 + 8 * static_cast<size_t>(uBytes / SlaveAttachRecord::SIZE);
    // Type 3 is a TCP circuit, whose two values are addresses; with another type the same places
    // are read as port number and baud rate.
    if (reply.i32At(c0) == 3)
        vAppendf(s, "\nTCP/IP Info:  LocalIP=%s  RemoteIP=%s", reply.sIp(c0 + 4).c_str(), reply.sIp(c0 + 8).c_str());
    else
        vAppendf(s, "\n  Serial Port COM%d @ %d baud", reply.i32At(c0 + 4), reply.i32At(c0 + 8));
    s += "\n";
}

// Follows vNetSlave, but with the list at byte 52, a cap on its length and no listener to tell
// apart.
void vSerialSlave(std::string& s, std::span<const uint8_t> real, std::span<const uint8_t> file, const Reply& reply,
                  bool bAnswered) {
    saltrune::ByteReader r(file);
    ModuleConfigHeader h;
    h.bRead(r);
    ModbusSlaveConfig c;
    saltrune::bReadFields(r, c, ModbusSlaveConfig::BODY_FIELDS);
    // The table's length follows the body fields directly, so this read must come right after
    // them.
    const uint32_t uBytes = r.u32();
    const size_t n = uBytes >= SERIAL_ATTACH_CAP_BYTES ? SERIAL_ATTACH_CAP : uBytes / SlaveAttachRecord::SIZE;
    saltrune::ByteReader lr(real);
    // The list is taken from the real bytes; from the padded copy a cut file would show
    // attachments of all zeroes.
    lr.bSeek(52);
    const std::vector<SlaveAttachRecord> atts = vAttachments(lr, n);
    vAppendf(s, "\nVer/Rev=%d/%d\n", h.uVersion, h.uRevision);
    vAppendf(s, "Serial Port=%d\n", static_cast<int32_t>(c.uComPort));
    vAppendf(s, "Baud Rate=%d\n", static_cast<int32_t>(c.settings.baud));
    vAppendf(s, "Flags=%d\n", static_cast<int32_t>(c.uFlags));
    vFlags(s, c.uFlags, kSlaveFlags);
    vAttachList(s, atts);
    if (bAnswered) vCounters(s, reply);
}

// Prints the settings for both name forms, TTYSV and TTY1SV, and the traffic figures for those
// that carry a connection of their own.
void vTtyServer(std::string& s, const std::string& sName, std::span<const uint8_t> file, const Reply& reply,
                bool bAnswered) {
    using C = saltrune::TtyServerConfig;
    C c;
    saltrune::ByteReader r(file);
    c.bRead(r);
    vAppendf(s, "\nVer/Rev=%d/%d\n", c.header.uVersion, c.header.uRevision);
    // The compiler's file by its own layout; another version by the fixed head.
    std::string sLines;
    if (!saltrune::bTtyServerFileLines(file, &sLines))
        sLines = saltrune::sTtyServerLines(c.uPort, c.uTtlSeconds, c.uBufferSize, c.uFlags, c.uSerialCount,
                                           c.uFirstSerial);
    s += sLines;
    // A TTY1SV name does not contain "TTYSV", as the 1 stands in between. The flag keeps the
    // listener test below from working with a marker that was not found.
    const bool bSingle = !bHas(sName, "TTYSV");
    // "TTYSV02d" is the listener and ends here with its settings, while "TTYSV021" goes on to the
    // traffic figures.
    if (!bSingle && bListener(sName, sName.find("TTYSV") + 7)) return;
    if (!bAnswered) return;
    vAppendf(s, "Bytes_In=%d\n", reply.i32At(4));
    vAppendf(s, "Bytes_Out=%d\n", reply.i32At(8));
    vAppendf(s, "Msgs_In=%d\n", reply.i32At(12));
    vAppendf(s, "Msgs_Out=%d\n", reply.i32At(16));
    vAppendf(s, "Peer_IP=%s\n", reply.sIp(24).c_str());
    vAppendf(s, "Last_In_Time=%s\n", sTaskStatTime(reply.i32At(28)).c_str());
    vAppendf(s, "Last_Out_Time=%s\n", sTaskStatTime(reply.i32At(32)).c_str());
}

// Unlike the slaves, this kind lists its attachments from the reply, so they appear only when the
// task answered. That is why the reply comes in both forms, padded for the fixed fields and real
// for the list.
void vDnp(std::string& s, std::span<const uint8_t> file, const Reply& reply, std::span<const uint8_t> realReply,
          bool bAnswered) {
    using C = saltrune::DnpOutstationConfig;
    C c;
    saltrune::ByteReader r(file);
    ModuleConfigHeader h;
    h.bRead(r);
    saltrune::bReadFields(r, c, C::HEAD_FIELDS);
    vAppendf(s, "\nVer/Rev=%d/%d\n", h.uVersion, h.uRevision);
    s += saltrune::sDnpOutstationLines(c);
    if (!bAnswered) return;
    vAppendf(s, "Port_Status=%s\n", reply.i32At(0) != 0 ? "CONNECTED" : "LISTENING");
    vAppendf(s, "Poll Requests=%d\n", reply.i32At(8));
    vAppendf(s, "Poll Replies=%d\n", reply.i32At(12));
    vAppendf(s, "Last Time=%s\n", sTaskStatTime(reply.i32At(16)).c_str());
    // Only the attachments the reply really holds.
    saltrune::ByteReader ar(realReply);
    ar.bSeek(24);
    // A negative count turns into a very large one, -1 into 4294967295, and the list then ends
    // where the reply's bytes do.
    const uint32_t n = static_cast<uint32_t>(reply.i32At(20));
    for (const SlaveAttachRecord& a : vAttachments(ar, n))
        vAppendf(s, "Slave ID=%d : Source Chan=%d : RTU=%d\n", a.lSlaveAddr, a.wChannel, a.wRtu);
}

// The fixed head and the list length come from the padded file, and the Chan/Rtu pairs from byte
// 28 of the real one.
void vHcp(std::string& s, std::span<const uint8_t> real, std::span<const uint8_t> file, const Reply& reply,
          bool bAnswered) {
    using C = saltrune::HcpRbeServerConfig;
    C c;
    saltrune::ByteReader r(file);
    saltrune::bReadFields(r, c, C::HEAD_FIELDS);
    // Read straight after the head fields, since the length is the next value in the file.
    const uint32_t uBytes = r.u32();
    vAppendf(s, "\nVer/Rev=%d/%d\n", c.header.uVersion, c.header.uRevision);
    s += saltrune::sHcpRbeLines(c, uBytes);
    saltrune::ByteReader lr(real);
    lr.bSeek(28);
    for (uint32_t k = 0; k < uBytes / RbeRtuPair::SIZE; ++k) {
        RbeRtuPair p;
        // A declared length beyond the end of the file shows the pairs that are there and no more.
        if (!p.bRead(lr)) break;
        vAppendf(s, "  Chan-%02d / Rtu-%d\n", p.wChannel, p.wRtu);
    }
    if (!bAnswered) return;
    vAppendf(s, "\nNumb Health Msgs=%d\n", reply.i32At(4));
    vAppendf(s, "Numb RBE Msgs=%d\n", reply.i32At(8));
    vAppendf(s, "SPARE1=%d\n", reply.i32At(12));
    vAppendf(s, "Numb Commands=%d\n", reply.i32At(16));
    vAppendf(s, "Numb Health Fails=%d\n", reply.i32At(20));
    vAppendf(s, "Total Xmit Bytes=%d\n", reply.i32At(24));
    vAppendf(s, "Total Recv Bytes=%d\n", reply.i32At(28));
    // The two texts lie back to back, 128 bytes each: 40 + 128 = 168 for the second, and 168 + 128
    // = 296 for the socket state.
    vAppendf(s, "Last Tx Message=%s\n", reply.sText(40, STAT_TEXT).c_str());
    vAppendf(s, "Last Rx Message=%s\n", reply.sText(168, STAT_TEXT).c_str());
    vAppendf(s, "Last_TX_Time=%s\n", sTaskStatTime(reply.i32At(32)).c_str());
    vAppendf(s, "Last_RX_Time=%s\n", sTaskStatTime(reply.i32At(36)).c_str());
    // Zero and negative values both count as disconnected.
    vAppendf(s, "Socket_State=%s\n", reply.i32At(296) < 1 ? "Disconnected" : "Connected");
}

}  // namespace

// The first match decides, and a name that matches nothing is a Node. "MQ2tCLN0" ends there,
// although eStatKind sorts it under Mqtt.
LevelKind eLevelKind(const std::string& n) {
    if (bHas(n, "NETMCPS") || bHas(n, "BOSKMCPS")) return LevelKind::Emulation;
    // Parts of names, so a short one covers longer ones: "MBNS" also takes in the MBNSL slaves.
    static const char* const levelOnly[] = {"TTYSV",    "TTY1SV",  "MBNS",     "MBCSL",  "CHANNL", "MQttCLN",
                                            "TTYCLI",   "DIALFB",  "WEBPOSTR", "MQPUB_PR", "MQPUBLX", "UDPRTR",
                                            "MUXMGR",   "KALVET",  "SOLVAPUB", "UDPGTWY"};
    for (const char* p : levelOnly)
        if (bHas(n, p)) return LevelKind::LevelOnly;
    if (bHas(n, "HCP")) return LevelKind::Hcp;
    return LevelKind::Node;
}

// Tests run from top to bottom and the first match wins. vStatFiles and the formatters look for
// these same markers to find the number in a name, so a marker changed here has to change there
// too.
StatKind eStatKind(const std::string& n) {
    if (bHas(n, "KALVET")) return StatKind::Plc;
    if (bHas(n, "REPTPROC")) return StatKind::Automation;
    if (bHas(n, "MQ2tCLN") || bHas(n, "MQttCLN")) return StatKind::Mqtt;
    if (bHas(n, "MBNSL")) return StatKind::NetSlave;
    if (bHas(n, "MBCSLV")) return StatKind::SerialSlave;
    if (bHas(n, "TTYSV") || bHas(n, "TTY1SV")) return StatKind::TtyServer;
    if (bHas(n, "DNPOUTS")) return StatKind::Dnp;
    if (bHas(n, "HCPRBSV")) return StatKind::Hcp;
    return StatKind::Other;
}

// Needs the kind that eStatKind gave for this same name, as the number is found by its distance
// from the marker. Where a configuration may have two file versions, the .5 path comes before the
// .7 path. Plc and Other have no file and give an empty list.
std::vector<std::string> vStatFiles(StatKind k, const std::string& n) {
    const std::string d = CONFIG_DIR;
    switch (k) {
    case StatKind::Automation: return {d + saltrune::AUTOMATION_FILE_NAME};
    case StatKind::Mqtt: {
        size_t at = n.find("MQ2tCLN");
        if (at != std::string::npos) {
            // The launch records start four such clients at most; a name
            // with another digit reads its own file (and names it when absent).
            const char c = at + 7 < n.size() ? n[at + 7] : '0';
            // "MQ2tCLN2" gives MQttc2.1.cfg; a name with no digit after the marker reads number 0.
            const int i = (c >= '0' && c <= '9') ? c - '0' : 0;
            return {d + sNum("MQttc%d.1.cfg", i)};
        }
        // The 'T' and '0' forms are tested by their full names, and whatever else matched MQttCLN
        // falls to the X1 file.
        if (bHas(n, "MQttCLNT")) return {d + "MqttLegacyClient.1.cfg"};
        if (bHas(n, "MQttCLN0")) return {d + "MqttLegacyClientX0.1.cfg"};
        return {d + "MqttLegacyClientX1.1.cfg"};
    }
    case StatKind::NetSlave: {
        // The listener "MBNSL03d" and its child "MBNSL031" both give 3, so they share
        // MbTcpSlave03d.5.cfg and MbTcpSlave03d.7.cfg.
        const int i = iTwoDigitsAt(n, n.find("MBNSL") + 5);
        return {d + sNum("MbTcpSlave%02dd.5.cfg", i), d + sNum("MbTcpSlave%02dd.7.cfg", i)};
    }
    case StatKind::SerialSlave: return {d + sNum("ModbusSlave%02d.1.cfg", iNumberAt(n, n.find("MBCSLV") + 6))};
    case StatKind::TtyServer: {
        // This kind covers two name forms, each with its own files; "TTY1SV4" goes on to
        // Tty1Server04.1.cfg.
        if (bHas(n, "TTYSV")) {
            const int i = iTwoDigitsAt(n, n.find("TTYSV") + 5);
            return {d + sNum("TtyServer%02dd.5.cfg", i), d + sNum("TtyServer%02dd.7.cfg", i)};
        }
        return {d + sNum("Tty1Server%02d.1.cfg", iNumberAt(n, n.find("TTY1SV") + 6))};
    }
    // No leading zero in this name: "DNPOUTS2" gives DnpOutstation2.1.cfg.
    case StatKind::Dnp: return {d + sNum("DnpOutstation%1d.1.cfg", iNumberAt(n, n.find("DNPOUTS") + 7))};
    case StatKind::Hcp: return {d + sNum("HcpRbeServer%1d.1.cfg", iNumberAt(n, n.find("HCPRBSV") + 7))};
    default: return {};
    }
}

std::string sRowTypeLabel(int32_t t) {
    static const std::pair<int32_t, const char*> labels[] = {
        {-2, "PlaceHoldr"},  {-1, "Ignored -1"}, {0, "OmniMArchv"},  {4, "APPro-Arch"},  {5, "CMS-Archve"},
        {12, "APPro-Stat"},  {13, "CMS-Static"}, {16, "Om7kBatPrv"}, {17, "Om7kSnpSht"}, {18, "Om6kAllRpt"},
        {19, "Om7kAlarms"},  {20, "Om7kAuditM"}, {21, "Om7kSysAud"}, {22, "Om6kAlarm "}, {23, "Om6kAudit "},
        {24, "Om6kProdct"},  {25, "Om7kStatus"}, {26, "Om6kSnpSht"}, {30, "HeartBeatM"}, {32, "APProEvent"},
        {33, "CMS-Event "},  {41, "APilotQual"}, {42, "APProGasQu"}, {43, "CMS-GasQua"}, {51, "GenericBlk"},
        {64, "SprtWebCur"},  {65, "SprtWebGap"}, {95, "APPTmSynch"}, {96, "OmniTmSync"}, {97, "DF1TmSynch"},
        {98, "CMSTmSynch"},  {99, "CustomProc"}, {201, "MQttFileCm"}, {202, "PeriodMins"}, {203, "RdGooglPBf"},
        {204, "RdGooglPBfV2"}};
    for (const auto& [type, label] : labels)
        if (type == t) return label;
    // Comes out ten characters wide, like "HeartBeatM", so that an unknown type of up to six
    // digits keeps the table's columns in line.
    return sNum("? %6d ?", t);
}

// Works on the real bytes of the file. The text is empty when the length cannot be read, when it
// reaches AUTO_ROWS_TOO_LONG, or when not one whole row is there.
std::string sAutomationRows(std::span<const uint8_t> file) {
    saltrune::ByteReader r(file);
    if (!r.bSeek(AUTO_ROWS_LENGTH_AT)) return {};
    const uint32_t uBytes = r.u32();
    // The reader's state is tested as well, because the value alone does not show whether the four
    // bytes were there.
    if (!r.bOk() || uBytes >= AUTO_ROWS_TOO_LONG) return {};
    std::string s;
    const size_t n = uBytes / AutomationRow::SIZE;
    for (size_t k = 0; k < n; ++k) {
        AutomationRow row;
        if (!row.bRead(r)) break;  // a cut file shows the rows it holds
        // Added with the first row that reads, so the heading never stands without rows.
        if (s.empty()) s = "\n\nROW:ChnRTU   Type   Comm Rpt DatRg TMod TReg TVal Adj Wrp Run P1 P2 Inhb:Tst RPN\n";
        vAppendf(s, "%2d:%2d %4d ", static_cast<int>(k + 1), row.lChannel, row.lRtu);
        s += sRowTypeLabel(row.lType);
        vAppendf(s, " %4d %2d %5d %3d %5d %4d %3d %3d %2d %2d %2d %2d:%s %d\n", row.lComms, row.lReport, row.lData,
             row.lMode, row.lTrigReg, row.lTrigVal, row.lAdjust, row.lTimeWrap, row.lRun, row.lParam1, row.lParam2,
             row.lInhibit, saltrune::sCharField(row.acTest).c_str(), row.lRpnIndex);
    }
    return s;
}

// Pads both inputs and hands them to the formatter for the kind, along with the real bytes where a
// list has to be read. For a kind other than Automation, the closing line says when the task gave
// no answer.
std::string sTaskStatsText(StatKind k, const std::string& sName, std::span<const uint8_t> file,
                           std::span<const uint8_t> reply, bool bAnswered) {
    // These two vectors own the bytes that f and rp merely view, so they have to live until the
    // end of the function.
    const std::vector<uint8_t> padFile = vPadded(file), padReply = vPadded(reply);
    const std::span<const uint8_t> f(padFile);
    const Reply rp{std::span<const uint8_t>(padReply)};
    std::string s;
    switch (k) {
    // The line number is the two bytes at 4, and the function name runs from 6 to the end of the
    // real reply: 20 bytes leave 14 for the name.
    case StatKind::Plc:
        // An answer of the library's own (16 bytes) carries no line.
        if (bAnswered && reply.size() > 4)
            vAppendf(s, "\n\rFunction=%s @ Line_Number=%d\n\r", rp.sText(6, reply.size() > 6 ? reply.size() - 6 : 0).c_str(),
                 rp.u16At(4));
        break;
    // Returns at once: the rows come from the file alone, so neither the reply nor the "no answer"
    // line plays a part.
    case StatKind::Automation: return sAutomationRows(file);
    case StatKind::Mqtt: vMqtt(s, f, rp, bAnswered); break;
    case StatKind::NetSlave: vNetSlave(s, sName, file, f, rp, bAnswered); break;
    case StatKind::SerialSlave: vSerialSlave(s, file, f, rp, bAnswered); break;
    case StatKind::TtyServer: vTtyServer(s, sName, f, rp, bAnswered); break;
    case StatKind::Dnp: vDnp(s, f, rp, reply, bAnswered); break;
    case StatKind::Hcp: vHcp(s, file, f, rp, bAnswered); break;
    case StatKind::Other: break;
    }
    // A failed request leaves nothing to show but that.
    if (!bAnswered) s += "\nno answer\n";
    return s;
}

// The formatters above send their times through here, which gives those lines one common form.
std::string sTaskStatTime(int32_t lSeconds) { return saltrune::sStatTime(lSeconds); }
