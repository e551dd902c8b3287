// The servers family's objects: the HCP services (hcp_pr, hcp_rbe, the
// report-only hcp_srt), the SNET objects (snetcomm, snetconf, snetmst,
// snettcp), nusk, the Modbus Plus and DH+ boards, the serial console, the
// IPsec objects and the client helpers. Each fills the model the same way
// at every print level; the bodies that test the abbreviated report print
// nothing under it.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "channel/decode_channel.hpp"
#include "front/console.hpp"
#include "front/object_fields.hpp"
#include "front/report.hpp"
#include "front/uff_object.hpp"
#include "model/model.hpp"
#include "servers/decode_servers.hpp"
#include "servers/servers_rows.hpp"

namespace uff {

namespace {

// Record sizes in bytes, summed from the packed fields each body reads. HCP_RBE_RECORD, for
// instance, is three 16-bit words and one 32-bit word, 2 + 2 + 2 + 4 = 10. A field added to a body
// must raise its size here, since the size test runs before the fields are read.
constexpr size_t HCP_PR_RECORD = 8;
constexpr size_t HCP_RBE_RECORD = 10;
constexpr size_t HCP_SRT_RECORD = 6;
constexpr size_t SNETCOMM_RECORD = 6;
constexpr size_t SNETCONF_RECORD = 8;
constexpr size_t SNETMST_RECORD = 6;
constexpr size_t SNETTCP_RECORD = 8;
constexpr size_t NUSK_RECORD = 40;
constexpr size_t MODPLUS_RECORD = 2;
constexpr size_t SD5136_RECORD = 5;
constexpr size_t SERIALMMI_RECORD = 8;
constexpr size_t KEYIPSEC_RECORD = 260;
constexpr size_t IPSEC_FIXED = 36;
// A minimum and not a full size: the shut-down text follows these bytes and may be shorter than
// its field, so the test cannot ask for the whole record.
constexpr size_t CLNTHELP_FIXED = 268;  // up to the shut-down script text

// Offsets into the object's name where its number starts: just past the six letters of hcp_pr and
// the seven of hcp_rbe.
constexpr size_t HCP_PR_KEYWORD = 6;
constexpr size_t HCP_RBE_KEYWORD = 7;
constexpr size_t CLNTHELP_NUMBER_AT = 9;  // one character after the 8-letter keyword

// The SNET record over TCP: its host is the terminal server on port 77.
constexpr int32_t SNET_TCP_SERVICE = 521;
constexpr int32_t SNET_TCP_HOST_PORT = 77;

// An unlisted version still yields a text and not null, so the result can go straight into a %s.
const char* sSnetVersion(int16_t v) {
    switch (v) {
        case 530: return "ZHB VSAT";
        case 531: return "ZHB TOKEN PASSING";
        case 532: return "OSTREL VSAT";
        case 533: return "ZHB SNET Live Data Only";
        default: return "UNKNOWN";
    }
}

const char* sSnetProtocol(int16_t p) {
    switch (p) {
        case 522: return "GH Flow";
        case 523: return "Ostrel Modbus";
        case 524: return "Ostrel Reliance";
        default: return "UNKNOWN";
    }
}

// The one SNET record, created zeroed by the first SNET object.
SnetRecord& xSnet() {
    // Each SNET body comes through here, so the objects may arrive in any order: the first one
    // makes the record and the later ones fill in their own fields of the same record.
    if (M.slv.snets.empty()) M.slv.snets.append();
    return *M.slv.snets.head();
}

// The NUSK protocol legend: two entries a line, "\n\r" between lines.
std::string sNuskLegend() {
    struct Entry {
        const char* name;
        int code;
    };
    // The table order is the printed order, which is why code 99 stands between 7 and 8.
    static constexpr Entry kEntries[] = {
        {"PROT_MODBUS", 1},    {"PROT_NUSKV_02", 2},  {"PROT_NUSKV_03", 3},  {"PROT_NUSKV_04", 4},
        {"PROT_NUSKV_05", 5},  {"PROT_NUSKV_06", 6},  {"PROT_NUSKV_07", 7},  {"PROT_NUSKV_99", 99},
        {"PROT_NUSKV_08", 8},  {"PROT_NUSKV_09", 9},  {"PROT_NUSKV_10", 10}, {"PROT_NUSKV_11", 11},
        {"PROT_NUSKV_12", 12},
    };
    std::string s = "\n";
    char entry[40], line[96];
    const size_t n = sizeof kEntries / sizeof kEntries[0];
    // Steps by pairs: the 13 entries give six full lines and a seventh with PROT_NUSKV_12 alone.
    // The separator goes before each line but the first, so the legend ends without a line break.
    for (size_t i = 0; i < n; i += 2) {
        if (i) s += "\n\r";
        std::snprintf(entry, sizeof entry, "%-14s=%d", kEntries[i].name, kEntries[i].code);
        // With an odd number of entries the last one has no partner, and reading kEntries[i + 1]
        // would run past the table. The first entry is padded to 20 characters, so the second
        // column starts at the same place on each line.
        if (i + 1 < n) {
            char second[40];
            std::snprintf(second, sizeof second, "%-14s=%d", kEntries[i + 1].name, kEntries[i + 1].code);
            std::snprintf(line, sizeof line, "%-20s%s", entry, second);
        } else {
            std::snprintf(line, sizeof line, "%s", entry);
        }
        s += line;
    }
    return s;
}

// A name from the object for the report: blots out what a terminal would act on.
std::string sPrintableName(const std::string& s) {
    // The result has one character for each byte of the name, so its length is kept: an escape
    // byte 0x1B becomes a question mark, and a letter stored as two bytes above 0x7F becomes two
    // of them.
    std::string r;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        r += (c >= 0x20 && c < 0x7F) ? ch : '?';
    }
    return r;
}

// The width pads the caption so that the colons line up with the neighbouring lines. The four
// bytes print in stored order, the first byte as the leftmost number.
void vIpLine(const char* caption, int width, const uint8_t* a) {
    cprintf("\n  %-*s: %d.%d.%d.%d", width, caption, a[0], a[1], a[2], a[3]);
}

template <size_t N>
void vReadIp(const UffObject& o, size_t off, std::array<uint8_t, N>& a) {
    // Copies byte by byte in stored order, so the host's byte order plays no part. The count comes
    // from the array's type; the caller tests the object's size first.
    for (size_t i = 0; i < N; ++i) a[i] = u8At(o, off + i);
}

}  // namespace

// ------------------------------------------------------------------ HCP

void vSetupHcpPr(const char* name, const uint8_t* object, size_t size, HcpPrNode* node) {
    // The reader moves on with each call, so these reads must keep the record's field order. The
    // size is tested by vBodyHcpPr before the call, not here.
    saltrune::ByteReader r(object, size);
    const int16_t service = r.i16();
    node->uPort = r.u16();
    node->uHealthEcho = r.u16();
    node->uRespTime = r.u16();
    node->lNumber = lNameNumber(name, HCP_PR_KEYWORD);
    // An unknown service is only noted in the debug output: the node is already filled and stays
    // in the model.
    if (service != HCP_PR_SERVICE) vDbg("ERROR: Unknown HCP_PR Service %d\n", service);
}

// Works as vSetupHcpPr does, but the pacing is a 32-bit value at offset 6, after three 16-bit
// words.
void vSetupHcpRbe(const char* name, const uint8_t* object, size_t size, HcpRbeNode* node) {
    saltrune::ByteReader r(object, size);
    const int16_t service = r.i16();
    node->uPort = r.u16();
    node->uTtl = r.u16();
    node->uPacing = r.u32();
    node->lNumber = lNameNumber(name, HCP_RBE_KEYWORD);
    if (service != HCP_RBE_SERVICE) vDbg("ERROR: Unknown HCP_RBE Service %d\n", service);
}

void vBodyHcpPr(UffObject& o) {
    if (!bBodyFits(o, HCP_PR_RECORD)) return;
    ++M.wNumHcpPrs;
    HcpPrNode* n = M.srv.hcpPrs.append();
    vSetupHcpPr(o.name, o.pData, o.uSize, n);
    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    // The service is read from the object again because the setup checks it without storing it in
    // the node.
    cprintf("\n  %-12s: %d", "Service", i16At(o, 0));
    cprintf("\n  %-12s: %u", "IP Serv Port", n->uPort);
    cprintf("\n  %-12s: %u seconds", "Health Echo", n->uHealthEcho);
    cprintf("\n  %-12s: %u seconds", "ResponseTime", n->uRespTime);
}

void vBodyHcpRbe(UffObject& o) {
    if (!bBodyFits(o, HCP_RBE_RECORD)) return;
    ++M.wNumHcpRbes;
    HcpRbeNode* n = M.srv.hcpRbes.append();
    vSetupHcpRbe(o.name, o.pData, o.uSize, n);
    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    cprintf("\n  %-12s: %d", "Service", i16At(o, 0));
    cprintf("\n  %-12s: %u", "IP Serv Port", n->uPort);
    cprintf("\n  %-12s: %u seconds", "Time To Live", n->uTtl);
    cprintf("\n  %-12s: %ld msec", "RBE Pacing", static_cast<long>(n->uPacing));
}

void vBodyHcpSrt(UffObject& o) {
    // This object leaves nothing in the model, so the size test and the abbreviated report can
    // share one early return.
    if (!bBodyFits(o, HCP_SRT_RECORD) || S.AbbrOut == 1) return;
    vReportHeader(o);
    cprintf("\n    Secondary HCP Route Auto Testing\n");
    cprintf("\n  %-24s: %u", "Secondary Test IP Port", u16At(o, 0));
    cprintf("\n  %-24s: %u", "Secondary Test Tries", u16At(o, 2));
    cprintf("\n  %-24s: %u", "Secondary Test DayOfWeek", u16At(o, 4));
}

// ------------------------------------------------------------------ SNET

void vBodySnetComm(UffObject& o) {
    if (!bBodyFits(o, SNETCOMM_RECORD)) return;
    // Must run before the port is read: the model and the report both take the port from these
    // bytes as the remapping leaves them.
    vRemapField16(o.name, o.pData + 2, true);
    SnetRecord& s = xSnet();
    s.lHostService = i16At(o, 0);
    s.lHostPort = i16At(o, 2);
    s.lHostSpare = i16At(o, 4);
    // The fourth host word repeats the spare for a serial host, while vBodySnetTcp sets it to
    // zero. Both bodies write the same host fields, so the later object decides the host.
    s.lHostWord4 = s.lHostSpare;
    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    cprintf("\n  %-12s: %d via Serial Port", "Service", i16At(o, 0));
    cprintf("\n  %-12s: %u", "Comm Port", u16At(o, 2));
    cprintf("\n  %-12s: %u", "Spare", u16At(o, 4));
}

void vBodySnetConf(UffObject& o) {
    if (!bBodyFits(o, SNETCONF_RECORD)) return;
    SnetRecord& s = xSnet();
    s.lVersion = i16At(o, 0);
    s.lMcpAddress = i16At(o, 2);
    s.lPlcChannel = i16At(o, 4);
    s.lPlcRtu = i16At(o, 6);
    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    cprintf("\n  %-12s: %d %s", "Version", i16At(o, 0), sSnetVersion(i16At(o, 0)));
    cprintf("\n  %-12s: %u", "MCP Address", u16At(o, 2));
    cprintf("\n  %-12s: %u", "Kalvet Chan", u16At(o, 4));
    cprintf("\n  %-12s: %u", "Kalvet RTU", u16At(o, 6));
}

void vBodySnetMst(UffObject& o) {
    if (!bBodyFits(o, SNETMST_RECORD)) return;
    // The one digit after the keyword picks the master's entry.
    const char k = o.name[7];
    // Done before the digit is tested, so the name field of a refused object is noted too.
    vNoteNameField(o.name, 7, 1);
    if (k < '0' || k > '9') {
        // The error needs its heading in the full report; under the abbreviated one the error line
        // stands alone. Returning here, ahead of xSnet and the remapping, means a refused name
        // neither creates the SNET record nor touches the port or the master count.
        if (S.AbbrOut != 1) vReportHeader(o);
        vReportError("\nERROR: @@%s@@ names no SNET master 0 to 9; not configured\n", o.shown);
        return;
    }
    SnetRecord& s = xSnet();
    vRemapField16(o.name, o.pData + 2, true);
    ++s.lMasterCount;
    // The character's distance from '0' is the index, so a name with '3' in this place fills
    // masters[3], whatever order the objects come in.
    SnetMaster& m = s.masters[static_cast<size_t>(k - '0')];
    m.lProtocol = i16At(o, 0);
    m.lPort = i16At(o, 2);
    m.lSpare = i16At(o, 4);
    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    cprintf("\n  %-12s: %d %s", "Protocol", i16At(o, 0), sSnetProtocol(i16At(o, 0)));
    cprintf("\n  %-12s: %u", "Serial Port", u16At(o, 2));
    cprintf("\n  %-12s: %u", "Spare", u16At(o, 4));
}

void vBodySnetTcp(UffObject& o) {
    if (!bBodyFits(o, SNETTCP_RECORD)) return;
    SnetRecord& s = xSnet();
    // The model gets the fixed service and host port, not the object's own words. The object's IP
    // port and time to live go to vSnetTcpCarriers instead, and its packet pace takes the spare's
    // place in the record. The report below shows the object's values, so it differs from the
    // model on purpose of these constants.
    s.lHostService = SNET_TCP_SERVICE;
    s.lHostPort = SNET_TCP_HOST_PORT;
    s.lHostSpare = u16At(o, 6);
    s.lHostWord4 = 0;
    vSnetTcpCarriers(u16At(o, 2), u16At(o, 4));
    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    cprintf("\n  %-12s: %d via TCP", "Service", i16At(o, 0));
    cprintf("\n  %-12s: %u", "IP Port", u16At(o, 2));
    cprintf("\n  %-12s: %u seconds", "Time To Live", u16At(o, 4));
    cprintf("\n  %-12s: %u msec", "Packet Pace", u16At(o, 6));
}

// ------------------------------------------------------------------ NUSK

void vBodyNusk(UffObject& o) {
    if (!bBodyFits(o, NUSK_RECORD)) return;
    // A second object replaces the first.
    NuskRecord& n = M.srv.pNusk;
    // Clears the settings along with the rest, so no value of an earlier object survives.
    n = NuskRecord{};
    n.lVariant = i16At(o, 0);
    n.lComPort = i16At(o, 2);
    // The ports are consecutive 16-bit words from offset 4, and the settings start at 12, which
    // leaves room for four of them. A longer array would read into the local address.
    for (size_t i = 0; i < n.alServerPorts.size(); ++i) n.alServerPorts[i] = u16At(o, 4 + 2 * i);
    saltrune::NuskSettings& t = n.settings;
    t.lLocalAddress = u16At(o, 12);
    t.lRetries = u16At(o, 14);
    t.lRtsControl = i16At(o, 16);
    t.lDtrControl = i16At(o, 18);
    t.lCdTimeout = i32At(o, 20);
    t.lRespTimeout = i32At(o, 24);
    t.lTiming = i32At(o, 28);
    t.lTimeToLive = i32At(o, 32);
    t.lMaxQueue = i32At(o, 36);
    // Set and not incremented, because a later object replaces the record instead of adding one.
    M.wNumNusk = 1;
    M._lNuskVariant = n.lVariant;
    if (S.AbbrOut == 1) return;

    vReportHeader(o);
    cprintf("\n     FENW NUSK: \n");
    cprintf("\n   %-13s: %d", "Protocol", static_cast<int>(n.lVariant));
    vConsoleLine(sNuskLegend().c_str());
    cprintf("\n   %-13s: %d", "CommPort", static_cast<int>(n.lComPort));
    for (size_t i = 0; i < n.alServerPorts.size(); ++i) {
        char cap[16];
        // The caption counts from 1, so alServerPorts[0] is shown as port 1.
        std::snprintf(cap, sizeof cap, "Ntwrk Port %zu", i + 1);
        cprintf("\n   %-13s: %u", cap, static_cast<unsigned>(n.alServerPorts[i]));
    }
    cprintf("\n   %-13s: %u", "Local Address", static_cast<unsigned>(t.lLocalAddress));
    cprintf("\n   %-13s: %u", "Numb Retries", static_cast<unsigned>(t.lRetries));
    cprintf("\n   %-13s: %d", "RTS Control", static_cast<int>(t.lRtsControl));
    cprintf("\n   %-13s: %d", "DTR Control", static_cast<int>(t.lDtrControl));
    // The four values from here on are stored signed but shown unsigned: a stored -1 prints as
    // 4294967295. The timing value goes into the model without a report line.
    cprintf("\n   %-13s: %u", "CD Timeout", static_cast<uint32_t>(t.lCdTimeout));
    cprintf("\n   %-13s: %u", "Resp Timeout", static_cast<uint32_t>(t.lRespTimeout));
    cprintf("\n   %-13s: %u", "Time To Live", static_cast<uint32_t>(t.lTimeToLive));
    cprintf("\n   %-13s: %u", "Max Queue", static_cast<uint32_t>(t.lMaxQueue));
    cprintf("\n    -------------------------------------------\n");
}

// ------------------------------------------------------------------ boards

void vBodyModPlus(UffObject& o) {
    if (!bBodyFits(o, MODPLUS_RECORD)) return;
    // There is one Modbus Plus board in the model: a later object overwrites the segment and the
    // count stays 1.
    M.srv.xModbusPlus = u16At(o, 0);
    M.wNumModPlus = 1;
    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    cprintf("\n  %-15s: %u\n", "Memory Segment", M.srv.xModbusPlus);
}

void vBodySd5136(UffObject& o) {
    if (!bBodyFits(o, SD5136_RECORD)) return;
    DataHWPlusRecord& d = M.srv.xDataHWPlus;
    d.wIoAddress = u16At(o, 0);
    d.wMemAddress = u16At(o, 2);
    d.uMemSize = u8At(o, 4);
    M.wNumDHPlus = 1;
    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    cprintf("\n  %-15s: 0x%x\n", "I/O Address", d.wIoAddress);
    cprintf("\n  %-15s: 0x%x\n", "Memory Address", d.wMemAddress);
    // The byte works as a flag and not as a size: zero is reported as 32k, any other value as 16k.
    // The model keeps the raw byte.
    cprintf("\n  %-15s: %sk\n", "Memory Size", d.uMemSize ? "16" : "32");
}

// ------------------------------------------------------------------ console

void vBodySerialMmi(UffObject& o) {
    // The header comes before the size test so that the error appears under its object. This body
    // does not test the abbreviated report, so its lines print at that level too.
    vReportHeader(o);
    if (o.uSize < SERIALMMI_RECORD) {
        vReportError("\nERROR: @@%s@@ has %u bytes, its record needs %zu; not configured\n", o.shown, o.uSize,
                     SERIALMMI_RECORD);
        return;
    }
    // The port is the first word here, so the remapping gets the start of the data, and it must
    // come before the port is read.
    vRemapField16(o.name, o.pData, false);
    const uint16_t port = u16At(o, 0);
    const uint16_t stdErr = u16At(o, 2), inactive = u16At(o, 4), echo = u16At(o, 6);
    cprintf("\n  %-12s: %u", "Comm Port", port);
    cprintf("\n  %-12s: %s", "Standard Err", stdErr ? "Yes" : "No");
    cprintf("\n  %-12s: %u minutes", "InactiveTime", inactive);
    cprintf("\n  %-12s: %s", "Echo MMI key", echo ? "Yes" : "No");
    M.slv.wNumSerialMMI = 1;
    int32_t* mmi = M.slv.SerialMMI;
    // The array is filled by named index, and a second console object overwrites all four entries.
    mmi[MMI_PORT] = port;
    mmi[MMI_STDERR] = stdErr;
    mmi[MMI_INACTIVE] = inactive;
    mmi[MMI_ECHO] = echo;
}

// ------------------------------------------------------------------ IPsec

void vBodyKeyIpSec(UffObject& o) {
    vReportHeader(o);
    cprintf("\n    IP_SEC Keying Ojbect\n");
    if (o.uSize < KEYIPSEC_RECORD) {
        vReportError("\nERROR: @@%s@@ has %u bytes, its record needs %zu; not configured\n", o.shown, o.uSize,
                     KEYIPSEC_RECORD);
        return;
    }
    // Built as a local and moved into the model at the very end, so each early return leaves the
    // model as it was.
    IpSecKeyNode k;
    k.sMethod = sText(o, 0, 16);
    // Only a method text containing "setkey" describes manual keys. Any other object ends here
    // with its heading printed, without an error and without an entry.
    if (k.sMethod.find("setkey") == std::string::npos) return;
    // The fields lie back to back, each offset being the previous one plus its length, up to 211 +
    // 49 = 260, the record size tested above. A changed length shifts every offset after it.
    k.sLocalAhSpi = sText(o, 16, 12);
    k.sRemoteAhSpi = sText(o, 28, 12);
    k.sAhAlgorithm = sText(o, 40, 16);
    k.sLocalAhKey = sText(o, 56, 33);
    k.sRemoteAhKey = sText(o, 89, 33);
    k.sLocalEspSpi = sText(o, 122, 12);
    k.sRemoteEspSpi = sText(o, 134, 12);
    k.sEspAlgorithm = sText(o, 146, 16);
    k.sLocalEspKey = sText(o, 162, 49);
    k.sRemoteEspKey = sText(o, 211, 49);
    cprintf("\n    Manual IP_SEC Keying Object\n");
    cprintf("\n  %-18s: %s", "Local AH SPI", k.sLocalAhSpi.c_str());
    cprintf("\n  %-18s: %s", "Remote AH SPI", k.sRemoteAhSpi.c_str());
    cprintf("\n  %-18s: %s", "AH Algorithm", k.sAhAlgorithm.c_str());
    // Keys go to the report through sMask only, while the node keeps them as read for the model. A
    // new key line needs the same masking.
    cprintf("\n  %-18s: %s", "Local AH 128 Key", sMask(k.sLocalAhKey));
    cprintf("\n  %-18s: %s", "Remote AH 128 Key", sMask(k.sRemoteAhKey));
    cprintf("\n  %-19s: %s", "Local ESP SPI", k.sLocalEspSpi.c_str());
    cprintf("\n  %-19s: %s", "Remote ESP SPI", k.sRemoteEspSpi.c_str());
    cprintf("\n  %-19s: %s", "ESP Algorithm", k.sEspAlgorithm.c_str());
    cprintf("\n  %-19s: %s", "Local ESP 192 Key", sMask(k.sLocalEspKey));
    cprintf("\n  %-19s: %s", "Remote ESP 192 Key", sMask(k.sRemoteEspKey));
    // The writers' arrays hold eight keys.
    if (M.srv.apxManIpSec.size() >= IPSEC_MAX) {
        vReportError("\nERROR: @@%s@@ is manual IPsec key %zu, only %zu are kept; not configured\n", o.shown,
                     M.srv.apxManIpSec.size() + 1, IPSEC_MAX);
        return;
    }
    M.srv.apxManIpSec.push_back(std::move(k));
    // Taken from the list's size after the append, so count and list agree.
    M.srv.wNumManIpSec = static_cast<uint16_t>(M.srv.apxManIpSec.size());
}

void vBodyIpSec(UffObject& o) {
    vReportHeader(o);
    if (o.uSize < IPSEC_FIXED) {
        vReportError("\nERROR: @@%s@@ has %u bytes, its record needs %zu; not configured\n", o.shown, o.uSize,
                     IPSEC_FIXED);
        return;
    }
    IpSecNode n;
    vReadIp(o, 0, n.abLocal);
    vReadIp(o, 4, n.abRemote);
    n.sMode = sText(o, 8, 16);
    vReadIp(o, 24, n.abLocalNet);
    n.wLocalPrefix = u16At(o, 28);
    vReadIp(o, 30, n.abRemoteNet);
    n.wRemotePrefix = u16At(o, 34);
    // The site name is whatever follows the fixed 36 bytes. The size test above keeps this
    // unsigned subtraction from wrapping; an object of exactly 36 bytes asks for a text of length
    // zero.
    n.sSite = sText(o, IPSEC_FIXED, o.uSize - IPSEC_FIXED);
    cprintf("\n    IP_SEC Main Ojbect\n");
    vIpLine("Local Unsecure IP", 20, n.abLocal.data());
    vIpLine("Remote Unsecure IP", 20, n.abRemote.data());
    cprintf("\n  %-20s: %s", "Connect Mode", n.sMode.c_str());
    cprintf("\n  %-20s: %d.%d.%d.%d/%d", "Local Network IP", n.abLocalNet[0], n.abLocalNet[1], n.abLocalNet[2],
            n.abLocalNet[3], n.wLocalPrefix);
    cprintf("\n  %-20s: %d.%d.%d.%d/%d", "Remote Network IP", n.abRemoteNet[0], n.abRemoteNet[1], n.abRemoteNet[2],
            n.abRemoteNet[3], n.wRemotePrefix);
    cprintf("\n  Configuration for   : Site-%s\n", n.sSite.c_str());
    // As with the manual keys, the limit is tested last: the connection is reported in full and
    // then refused.
    if (M.srv.apxIpSec.size() >= IPSEC_MAX) {
        vReportError("\nERROR: @@%s@@ is IPsec connection %zu, only %zu are kept; not configured\n", o.shown,
                     M.srv.apxIpSec.size() + 1, IPSEC_MAX);
        return;
    }
    // The node is moved from here, so nothing may read it afterwards.
    M.srv.apxIpSec.push_back(std::move(n));
    M.wNumIpSec = static_cast<uint16_t>(M.srv.apxIpSec.size());
}

// The index counts stored connections in the order they were accepted; refused objects take no
// number. An index out of range gives false, the same answer as a mode without "Transport". The
// match is case-sensitive and finds the word anywhere in the text.
bool bIpSecTransport(int i) {
    // The negative test must come first, since the cast would turn -1 into a huge index.
    if (i < 0 || static_cast<size_t>(i) >= M.srv.apxIpSec.size()) return false;
    return M.srv.apxIpSec[static_cast<size_t>(i)].sMode.find("Transport") != std::string::npos;
}

// ------------------------------------------------------------------ client helpers

void vBodyClntHelp(UffObject& o) {
    vReportHeader(o);
    if (o.uSize < CLNTHELP_FIXED) {
        vReportError("\nERROR: @@%s@@ has %u bytes, its record needs %zu; not configured\n", o.shown, o.uSize,
                     CLNTHELP_FIXED);
        return;
    }
    ClientHelperNode n;
    n.lNumber = lNameNumber(o.name, CLNTHELP_NUMBER_AT);
    // The shut-down text runs to the object's end, at most its field.
    bReadPadded(o, 0, n.rec);
    // A text that fills its whole field has no terminator of its own, so the last byte is given up
    // for one. This must precede the printing and the script test, which read both texts.
    n.rec.acShutdown[sizeof n.rec.acShutdown - 1] = '\0';
    n.rec.acStartup[sizeof n.rec.acStartup - 1] = '\0';
    const saltrune::ClientHelperRecord& r = n.rec;
    cprintf("\n\nIndex         = %d", static_cast<int>(n.lNumber));
    cprintf("\nListen IP Addr= %d.%d.%d.%d", r.abListenIp[0], r.abListenIp[1], r.abListenIp[2], r.abListenIp[3]);
    cprintf("\nListen IP Port= %d", r.wListenPort);
    cprintf("\nStartup Script= %s", r.sStartup().c_str());
    cprintf("\nServer IP Addr= %d.%d.%d.%d", r.abServerIp[0], r.abServerIp[1], r.abServerIp[2], r.abServerIp[3]);
    cprintf("\nServer IP Port= %d", r.wServerPort);
    cprintf("\nShutdownScript= %s\n", r.sShutdown().c_str());
    // The helper runs its scripts from its own directory: a name that leads
    // elsewhere is refused, and so is the helper.
    for (const std::string& script : {r.sStartup(), r.sShutdown()}) {
        // Both names must pass before the node is appended, so one bad script leaves out the whole
        // helper and the count unchanged.
        if (!saltrune::bPlainScriptName(script)) {
            // The refused name may hold control bytes, so it is made printable before it enters
            // the error line.
            vReportError("\nERROR: @@%s@@ script name \"%s\" is not a plain file name; helper not configured\n",
                         o.shown, sPrintableName(script).c_str());
            return;
        }
    }
    *M.srv.helpers.append() = n;
    M.wNumHelpers = static_cast<uint16_t>(M.srv.helpers.size());
}

}  // namespace uff
