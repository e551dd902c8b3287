// Slave service objects: decoders and bodies.
#include "slaves/decode_slaves.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "front/console.hpp"
#include "channel/decode_channel.hpp"
#include "front/report.hpp"
#include "saltrune/wire.hpp"
#include "front/uff_object.hpp"
#include "slaves/slaves_rows.hpp"

namespace uff {

namespace {

using saltrune::ByteReader;

struct ModeRow {
    uint32_t service;
    uint32_t mode;
};

// Codes are compared one by one and 0 stands for not found, so a table must not give a known code
// mode 0.
template <size_t N>
uint32_t uLookup(const ModeRow (&rows)[N], uint32_t service) {
    for (const auto& r : rows)
        if (r.service == service) return r.mode;
    return 0;
}

// A service outside the table configures a slave without any mode bit.
void vUnknownService(const char* what, uint32_t number, uint32_t service) {
    vDbg("ERROR: %s%02u has unknown Service %u; mode 0\n", what, number, service);
}

// The zero from uLookup means unknown here; it is logged and passed on, and the slave keeps its
// node with mode 0.
uint32_t uModeOf(uint32_t (*table)(uint32_t), const char* what, uint32_t number, uint16_t service) {
    const uint32_t mode = table(service);
    if (!mode) vUnknownService(what, number, service);
    return mode;
}

const char* sYesNo(unsigned v) { return v ? "Yes" : "No"; }

// The service's COM number (the word at 2), renumbered to the board's
// device number; the object keeps the number it came with.
uint16_t wServicePort(const UffObject& o, bool bSigned) {
    ByteReader r(o.pData, o.uSize);
    r.bSeek(2);
    // The decoders read the object's own word, so a body has to store this result after its
    // decoder has run, or it is overwritten.
    return wRemapField16(o.shown, r.u16(), bSigned);
}

// A text field of width bytes at off.
std::string sTextAt(const UffObject& o, size_t off, size_t width) {
    ByteReader r(o.pData, o.uSize);
    r.bSeek(off);
    return std::string(r.sFixed(width));
}

// ------------------------------------------------------------ reports

void vReportNetSlave(const UffObject& o, bool tcp) {
    ByteReader r(o.pData, o.uSize);
    const unsigned service = r.u16();
    const unsigned port = r.u16();
    const unsigned ttl = r.u16();
    if (tcp)
        cprintf("\n  2020=32bit-LE, 2021=16bit-LE, 2022=16bit-BE, 2023=32bit-BE");
    else
        cprintf("\n1020=32Bit_LE : 1021=16Bit_LE : 1022=16Bit_BE : 1023=32Bit_BE");
    cprintf(tcp ? "\n  %-12s: %u (Modbus-TCP Network Slave)" : "\n  %-12s: %u (Modbus Network Slave)", "Service",
            service);
    cprintf("\n  %-12s: %u", "IP Port", port);
    cprintf("\n  %-12s: %u seconds", "Time To Live", ttl);
}

void vReportDnpSlave(const UffObject& o, bool serial, unsigned port) {
    ByteReader r(o.pData, o.uSize);
    const int service = r.i16();
    // The port word is stepped over because the caller passes the number to print: renumbered for
    // a serial slave, as stored for a network one.
    r.u16();
    const unsigned master = r.u16();
    const unsigned linkTo = r.u32();
    const unsigned linkRetries = r.u32();
    const unsigned applTo = r.u32();
    const unsigned pacing = r.u32();
    // Three words and five 32-bit fields, 6 + 20 = 26 bytes, use up DNPSLV_RECORD exactly.
    const unsigned rbeRetries = r.u32();
    cprintf(serial ? "\n  %-12s: %d (DNP3 Serial Slave)" : "\n  %-12s: %d (DNP3 Network Slave)", "Service", service);
    cprintf("\n  %-12s: %u", serial ? "Comm Port" : "IP Port", port);
    cprintf("\n  %-12s: %u", "Master Adddr", master);
    cprintf("\n  %-12s: %u mSec", "Link Timeout", linkTo);
    cprintf("\n  %-12s: %u", "Link Retries", linkRetries);
    cprintf("\n  %-12s: %u mSec", "Appl Timeout", applTo);
    cprintf("\n  %-12s: %u mSec", "Event Pacing", pacing);
    cprintf("\n  %-12s: %u", "Rbe Retries", rbeRetries);
}

void vReportDnpDialUp(const UffObject& o, unsigned port) {
    ByteReader r(o.pData, o.uSize);
    const unsigned service = r.u16();
    r.u16();
    const unsigned master = r.u16();
    const unsigned events = r.u16();
    const unsigned direct = r.u16();
    const unsigned interval = r.u16();
    // Bytes 12 and 13, and further down 16 and 17, are stepped over, so the seeks must stay;
    // reading straight on would shift the later fields by a word.
    r.bSeek(14);
    const unsigned online = r.u16();
    r.bSeek(18);
    const unsigned health = r.u16();
    const unsigned retries = r.u16();
    cprintf("\n Service   : %u", service);
    cprintf("\n Port      : %u", port);
    cprintf("\n MastAdr   : %u", master);
    cprintf("\n EvtBfrSiz : %u", events);
    cprintf("\n ConnType  : %s", direct ? "DirectConn" : "MastDialup");
    cprintf("\n DialIntrvl: %u minutes", interval);
    cprintf("\n OnLinTime : %u minutes", online);
    cprintf("\n HlthDialIn: %u minutes", health);
    cprintf("\n DialRtryCnt: %u", retries);
    // Three texts of 32 bytes each follow the numbers, at 22, 54 and 86, ending at 118, the size
    // vBodyComDnpSlv checks for the dial-up form.
    cprintf("\n Init String: %s", sTextAt(o, 22, 32).c_str());
    cprintf("\n Dial String: %s", sTextAt(o, 54, 32).c_str());
    cprintf("\n HangUp Strn: %s", sTextAt(o, 86, 32).c_str());
}

void vReportMbConv(const UffObject& o, const MbConvNode& n) {
    ByteReader r(o.pData, o.uSize);
    const unsigned service = r.u16();
    cprintf("\n  %-12s: %u (Modbus Convert Async)", "Service", service);
    // Taken from the node, where the body has stored the renumbered port; the object still has the
    // old one.
    cprintf("\n  %-12s: %u\n", "Comm Port", n.uPort);
    cprintf("\n  Slav Cmd OffSet Count Bits Byte Word Chn Rtu RTDBa Type Sp1 Sp2 Sp3");
    ByteReader w(n.table.data(), n.table.size());
    // Rows come from the node's copy of the table. The division drops a partial row: 60 bytes
    // print 2 rows of 28 and leave 4 bytes out, which keeps the 14 reads below inside the table.
    for (size_t i = 0; i < n.table.size() / MBCONVA_ROW; ++i) {
        unsigned v[14];
        for (auto& x : v) x = w.u16();
        // Words 5 and 6 are shown as yes for any non-zero value; the other words print as numbers.
        cprintf("\n %5u %3u %6u %5u %4u %4s", v[0], v[1], v[2], v[3], v[4], v[5] ? "Yes" : "  No");
        cprintf(" %4s", v[6] ? "Yes" : "No");
        cprintf(" %3u %3u %5u %4u %3u %3u %u", v[7], v[8], v[9], v[10], v[11], v[12], v[13]);
    }
}

}  // namespace

uint32_t uComSlaveMode(uint32_t service) {
    // Code 25 also appears in uMbConvMode with a different mode, 0x81 here and 1 there, so each
    // kind of object needs its own table.
    static constexpr ModeRow rows[] = {{21, 0x03}, {22, 0x01}, {23, 0x05}, {24, 0x83}, {25, 0x81}};
    return uLookup(rows, service);
}

uint32_t uNetSlaveMode(uint32_t service) {
    // Read with the captions of vReportNetSlave, bit 0x02 goes with 32-bit, 0x80 with big-endian
    // and 0x10 with the 2020 codes for Modbus-TCP: 2023 gives 0x80 + 0x10 + 0x02 + 0x01 = 0x93.
    static constexpr ModeRow rows[] = {{1020, 0x03}, {1021, 0x01}, {1022, 0x81}, {1023, 0x83},
                                       {2020, 0x13}, {2021, 0x11}, {2022, 0x91}, {2023, 0x93}};
    return uLookup(rows, service);
}

uint32_t uMbConvMode(uint32_t service) {
    static constexpr ModeRow rows[] = {{25, 1}, {26, 5}, {27, 3}, {28, 7}};
    return uLookup(rows, service);
}

void vSetupComSlave(char* name, const uint8_t* object, size_t objectSize, ComSlaveNode* node) {
    ByteReader r(object, objectSize);
    node->uNumber = static_cast<uint32_t>(lNameNumber(name, 8));
    node->uFlags = uModeOf(uComSlaveMode, "ComSlave", node->uNumber, r.u16());
    // Read as signed so that 0xFFFF becomes -1, which pClaim takes as no port.
    node->lPort = r.i16();
}

void vSetupNetSlave(char* name, const uint8_t* object, size_t objectSize, NetSlaveNode* node) {
    ByteReader r(object, objectSize);
    // The keyword is 8 characters, so "mbtcpslv05" gives number 5.
    node->uNumber = static_cast<uint32_t>(lNameNumber(name, 8));
    node->uFlags = uModeOf(uNetSlaveMode, "NetSlave", node->uNumber, r.u16());
    node->uIpPort = r.u16();
    node->uTtl = r.u16();
}

void vSetupDnpOutstation(char* name, const uint8_t* object, size_t objectSize, DnpOutstationNode* node) {
    ByteReader r(object, objectSize);
    node->uNumber = static_cast<uint32_t>(lNameNumber(name, 9));
    const int16_t service = r.i16();
    // 141 and 142 tell network from serial; with any other code uKind keeps the value it had.
    // vMatchDnpOutToPort later uses the kind to decide whether lPort is a COM number.
    if (service == 141)
        node->uKind = DNP_KIND_NETWORK;
    else if (service == 142)
        node->uKind = DNP_KIND_SERIAL;
    else
        vUnknownService("DnpOutstation", node->uNumber, static_cast<uint16_t>(service));
    node->lPort = r.u16();
    node->uMasterAddress = r.u16();
    node->uLinkTimeout = r.u32();
    node->uLinkRetries = r.u32();
    node->uApplTimeout = r.u32();
    node->uEventPacing = r.u32();
    node->uRbeRetries = r.u32();
    // The class is the low bits of the instance number: outstation 6 gets 6 & 3 = 2 with the
    // extra-flags option and 6 & 1 = 0 without it.
    node->uRbeClass = node->uNumber & (S.bOpt(OPT_EXTRA_RBE_FLAGS) ? 3u : 1u);
}

void vSetupBacNetSlave(char* name, const uint8_t* object, size_t objectSize, BacnetSlaveNode* node) {
    ByteReader r(object, objectSize);
    node->uNumber = static_cast<uint32_t>(lNameNumber(name, 11));
    node->uService = r.u16();
    // Any other service stops here with kind 1; port, time to live and pacing keep what the node
    // had.
    if (node->uService != BACNET_SERVICE_IP) {
        node->uKind = 1;
        return;
    }
    node->uKind = 3;
    node->uUdpPort = r.u32();
    node->uTtl = r.u32();
    node->uScanPacing = r.u32();
}

void vSetupMbConvA(char* name, const uint8_t* object, size_t objectSize, MbConvNode* node) {
    ByteReader r(object, objectSize);
    node->uNumber = static_cast<uint32_t>(lNameNumber(name, 7));
    node->uMode = uModeOf(uMbConvMode, "MbConvert", node->uNumber, r.u16());
    node->uPort = r.u16();
    const uint32_t bytes = r.u32();
    // The test keeps the unsigned subtraction from wrapping on a short object. With 100 bytes, 92
    // are left for the table, so a count of 112 is cut to 92 and reported.
    const size_t fit = objectSize > MBCONVA_FIXED ? objectSize - MBCONVA_FIXED : 0;
    node->uTableBytes = static_cast<uint32_t>(std::min<size_t>(bytes, fit));
    if (bytes > fit)
        vReportError("\nERROR: %s table of %u bytes runs past the object of %zu bytes; %u bytes kept\n", name, bytes,
                     objectSize, node->uTableBytes);
    node->table.resize(node->uTableBytes);
    // The reader stands at byte 8 after the three fields above, which is where the table begins.
    r.bBytes(node->table.data(), node->table.size());
}

// ------------------------------------------------------------------ bodies

void vBodyComSlave(UffObject& o) {
    // An object that is too short returns before append, so it adds no node.
    if (!bBodyFits(o, COMSLAVE_RECORD)) return;
    // The cast back to signed keeps "no port" as -1; the 16-bit result 0xFFFF would otherwise be
    // 65535 in the wider lPort.
    const auto port = static_cast<int16_t>(wServicePort(o, true));
    ComSlaveNode* node = M.slv.comSlaves.append();
    vSetupComSlave(o.name, o.pData, o.uSize, node);
    node->lPort = port;
    if (S.AbbrOut == 1) return;
    ByteReader r(o.pData, o.uSize);
    const unsigned service = r.u16();
    vReportHeader(o);
    cprintf("\n  %-12s: %u (Modbus Serial Slave)", "Service", service);
    cprintf("\n  %-12s: %d", "Comm Port", port);
}

void vBodyNetSlave(UffObject& o) {
    if (!bBodyFits(o, NETSLAVE_RECORD)) return;
    NetSlaveNode* node = M.slv.netSlaves.append();
    vSetupNetSlave(o.name, o.pData, o.uSize, node);
    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    vReportNetSlave(o, o.name[0] == 'm');  // "mbtcpslv": Modbus/TCP framing
}

void vBodyNetDnpSlv(UffObject& o) {
    if (!bBodyFits(o, DNPSLV_RECORD)) return;
    DnpOutstationNode* node = M.slv.dnpOutstations.append();
    vSetupDnpOutstation(o.name, o.pData, o.uSize, node);
    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    // A network slave's port is an IP port, so it is not passed through wServicePort and prints as
    // stored.
    vReportDnpSlave(o, false, static_cast<unsigned>(node->lPort));
}

void vBodyComDnpSlv(UffObject& o) {
    // The old-style objects option: the dial-up form, reported and not configured.
    const bool dialUp = S.bOpt(OPT_QH5_DNP_OBJECTS);
    if (!bBodyFits(o, dialUp ? DNPSLV_DIAL_RECORD : DNPSLV_RECORD)) return;
    const uint16_t port = wServicePort(o, false);
    // The dial-up form adds no outstation, so port matching and attachment counting do not see it;
    // the port is still renumbered above for the report.
    if (!dialUp) {
        DnpOutstationNode* node = M.slv.dnpOutstations.append();
        vSetupDnpOutstation(o.name, o.pData, o.uSize, node);
        node->lPort = port;
    }
    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    if (dialUp)
        vReportDnpDialUp(o, port);
    else
        vReportDnpSlave(o, true, port);
}

void vBodyDnp3Cfg(UffObject& o) {
    if (!bBodyFits(o, DNP3CFG_RECORD)) return;
    // This object has no node: without the listing there is nothing to do.
    if (S.AbbrOut == 1) return;
    ByteReader r(o.pData, o.uSize);
    // Ten words, 20 bytes, which is DNP3CFG_RECORD; the indexes below follow the object's order.
    unsigned w[10];
    for (auto& x : w) x = r.u16();
    static constexpr const char* FORMATS = " (3=SI16,4=UI16,5=SI32,6=UI32 )";
    vReportHeader(o);
    cprintf("\n  %-24s: %s", "Link Layer Confirm Mode", sYesNo(w[0]));
    cprintf("\n  %-24s: %u mSec", "Link Layer Confirm Time", w[1]);
    cprintf("\n  %-24s: %u", "Link Layer Confirm Retry", w[2]);
    cprintf("\n  %-24s: %u mSec", "App Layer Confirm Time", w[3]);
    cprintf("\n  %-24s: %s", "Permit Unsolicited Msgs", sYesNo(w[4]));
    cprintf("\n  %-24s: %u mSec", "Unsolicit Msg RetryDelay", w[5]);
    cprintf("\n  %-24s: %u%s", "Analog Input Format", w[6], FORMATS);
    cprintf("\n  %-24s: %u%s", "Analog Output Format", w[7], FORMATS);
    cprintf("\n  %-24s: %u%s", "Counter Format", w[8], FORMATS);
    cprintf("\n  %-24s: %s", "Scan For Event Data", sYesNo(w[9]));
}

void vBodyBacnetSlvIp(UffObject& o) {
    if (!bBodyFits(o, BACNETSLV_RECORD)) return;
    BacnetSlaveNode* node = M.slv.bacnetSlaves.append();
    vSetupBacNetSlave(o.name, o.pData, o.uSize, node);
    if (S.AbbrOut == 1) return;
    // Read again from the object because the decoder leaves port, time to live and pacing out of
    // the node when the service is not BACNET_SERVICE_IP; the listing shows them for any service.
    ByteReader r(o.pData, o.uSize);
    const unsigned service = r.u16();
    const unsigned port = r.u32();
    const unsigned ttl = r.u32();
    const unsigned pacing = r.u32();
    vReportHeader(o);
    cprintf("\n  %-12s: %u (BACnet Slave)", "Service", service);
    cprintf("\n  %-12s: %u", "Network Port", port);
    cprintf("\n  %-12s: %u secs", "Time To Live", ttl);
    cprintf("\n  %-12s: %u msec", "Scan Pacing", pacing);
}

void vBodyBacnetIpWeb(UffObject& o) {
    if (!bBodyFits(o, BACNETWEB_RECORD)) return;
    // One tool per unit: the last object decoded is the one written.
    BacnetIpTool& t = M.slv.bacnetIpTool;
    ByteReader r(o.pData, o.uSize);
    t.bRead(r);
    // Counts every object decoded, although the single tool record holds the values of the last.
    ++M.slv._wNumBACnetTool;
    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    cprintf("\n  %-19s: %s", "Physical Interface", t.sInterface.c_str());
    cprintf("\n  %-19s: %u", "BACnet Network Port", t.uPort);
    cprintf("\n  %-19s: %u", "Master Address", t.uMaster);
    cprintf("\n  %-19s: %u", "HTTP Server Port", t.uHttp);
}

void vBodyMbConvA(UffObject& o) {
    if (!bBodyFits(o, MBCONVA_FIXED)) return;
    const uint16_t port = wServicePort(o, false);
    MbConvNode* node = M.slv.mbConvs.append();
    vSetupMbConvA(o.name, o.pData, o.uSize, node);
    // Set before vReportMbConv, which prints the port from the node.
    node->uPort = port;
    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    vReportMbConv(o, *node);
}

}  // namespace uff
