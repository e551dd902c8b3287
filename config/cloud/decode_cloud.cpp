// The delivery objects: storeforwd, json_pub, json_leg, netmon., monitor.net,
// sparkplugbez and sparkpubl. Each body keeps a typed copy of its object in
// the cloud model; tables whose byte counts run past the object give their
// whole entries that fit and one ERROR line.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/cloud_rows.hpp"
#include "front/console.hpp"
#include "front/object_fields.hpp"
#include "front/report.hpp"
#include "front/uff_object.hpp"
#include "model/model.hpp"
#include "saltrune/wire.hpp"

namespace uff {

namespace {

using saltrune::ByteReader;

// Entry sizes in bytes as they lie in the object. Table byte counts are divided by them to get
// whole entries, so they must match what the bRead of each type consumes.
constexpr size_t PAIR = RbeRtuPair::SIZE;
constexpr size_t TOPIC = JsonTopicEntry::SIZE;
constexpr size_t URL = SparkplugBrokerEntry::SIZE;
constexpr size_t ADDRESS = 128;  // one ping or router address text

// The decimal number that follows the keyword in the name (0 when none).
uint16_t wNumberAfter(const UffObject& o, size_t keyword) {
    // The value is clamped after every digit, so it never passes 655359 in between and a long run
    // of digits cannot overflow 32 bits. With keyword 8, json_pub12 gives 12 and json_pub70000
    // gives 65535.
    uint32_t v = 0;
    vNoteNameField(o.name, keyword);
    // The start is held to the length of the name, so a name shorter than the keyword begins at
    // its NUL and gives 0. The cast is needed because isdigit is undefined for negative char
    // values.
    for (const char* p = o.name + std::min(keyword, std::strlen(o.name)); std::isdigit(static_cast<unsigned char>(*p)); ++p)
        v = std::min<uint32_t>(v * 10 + static_cast<uint32_t>(*p - '0'), UINT16_MAX);
    return static_cast<uint16_t>(v);
}

// A fixed char field up to its NUL, never past the field.
template <size_t N>
std::string sChars(const char (&a)[N]) {
    return std::string(a, strnlen(a, N));
}

// Bytes of the object from off on (0 when off is past its end).
size_t uLeftAt(const UffObject& o, size_t off) { return off < o.uSize ? o.uSize - off : 0; }

// The white list of word count `words` at off: the whole pairs inside the
// object. Returns the pairs; `fits` tells whether all words were inside.
std::vector<RbeRtuPair> vWhiteList(const UffObject& o, size_t off, uint16_t words, bool& fits) {
    // Two words make a pair, and an odd last word makes none. 6 words need 12 bytes; with 9 left,
    // two 4-byte pairs are returned and fits is false.
    const size_t want = words / 2;
    const size_t n = std::min(want, uLeftAt(o, off) / PAIR);
    // Measured in bytes over all words, so an odd last word must lie inside the object too,
    // although no pair is made from it.
    fits = size_t{words} * 2 <= uLeftAt(o, off);
    std::vector<RbeRtuPair> v(n);
    ByteReader r = rObjectAt(o, off);
    for (auto& p : v) p.bRead(r);
    return v;
}

// Channel and address are shown signed: a stored 0xFFFF prints as -1.
void vPrintPairs(const std::vector<RbeRtuPair>& v) {
    for (const auto& p : v)
        cprintf("\n     Chan=%02d / Rtu=%d", static_cast<int16_t>(p.wChannel), static_cast<int16_t>(p.wRtu));
}

// ------------------------------------------------------------ storeforwd

const char* sDeliveryMode(uint16_t m) {
    // A code outside the list gets a text instead of an error; the caller prints the number beside
    // it, so the value is not lost. sDeliveryFormat works the same way.
    switch (m) {
    case SNF_DELIVER_USER: return "User Retrieves";
    case SNF_DELIVER_FILE_TOPIC: return "Publish as file/Topic/#";
    case SNF_DELIVER_REGS: return "Publish consecutive regs independently";
    case SNF_DELIVER_FTP: return "FTP to URL";
    case SNF_DELIVER_SCRIPT: return "Run BASH reconnect script";
    default: return "Unknown";
    }
}

const char* sDeliveryFormat(uint16_t f) {
    switch (f) {
    case SNF_FORMAT_SPARKPLUG_B: return "Sparkplug-B";
    case SNF_FORMAT_BLUEMIX: return "BlueMix JSON";
    case SNF_FORMAT_AZURE: return "Azure-JSON";
    case SNF_FORMAT_SANDC: return "S&C Electric JSON";
    case SNF_FORMAT_RAW: return "Raw Store-And-Forward file";
    case SNF_FORMAT_MAGIC: return "MAGIC";
    case SNF_FORMAT_JSON_RBE_0: return "JSON-RBE-0";
    case SNF_FORMAT_JSON_RBE_1: return "JSON-RBE-1";
    default: return "UNKNOWN";
    }
}

const char* sRegsToStore(uint16_t v) { return v ? "Only w/ TagNames" : "TagNames and not tagged"; }

constexpr size_t SNF_WHITE_SIZE = StoreForwardRecord::SIZE;   // 229: the white-list size
// The 16-bit word count lies right behind the record, at 229, and the pairs start at 231. This is
// also the smallest size of an object that holds both record and count.
constexpr size_t SNF_WHITE_LIST = SNF_WHITE_SIZE + 2;

// ------------------------------------------------------------ json

constexpr size_t JSON_WHITE_SIZE = JsonPublisherOptions::SIZE;  // 10
// The options take 10 bytes and the word count 2, so the pairs start at 12; a shorter object is
// reported by vJsonBody.
constexpr size_t JSON_WHITE_LIST = JSON_WHITE_SIZE + 2;

// The text is built in the caller's buffer and the same pointer is returned, so it lives as long
// as that buffer. snprintf cuts a text that would outgrow n.
const char* sJsonHost(uint16_t code, char* buf, size_t n) {
    const char* name = nullptr;
    switch (code) {
    case JSON_OP_BLUEMIX: name = "IBM BlueMix"; break;
    case JSON_OP_WONDERWARE: name = "WonderWare Services"; break;
    case JSON_OP_AZURE: name = "MicroSoft Azure"; break;
    case JSON_OP_KESTROW: name = "Kestrow"; break;
    case JSON_OP_AWS: name = "Amazon Web Services"; break;
    case JSON_OP_SANDC: name = "S&C Electric"; break;
    default: break;
    }
    if (name)
        std::snprintf(buf, n, "%s %d", name, code);
    else
        std::snprintf(buf, n, "%d UNKNOWN", code);
    return buf;
}

// Shared by both JSON keywords; the caller picks the list and its counter. The options and word
// count are at fixed places, while the topic table is found from the configured word count.
void vJsonBody(UffObject& o, NodeList<JsonPublisherNode>& list, uint16_t& count) {
    vReportHeader(o);
    ++count;
    // The node is appended and counted before any size check, so a short object still leaves an
    // entry. List and count must grow together, as the file writer stops after count nodes.
    JsonPublisherNode* n = list.append();
    // 8 is the length of both json_pub and json_leg; a keyword of another length would need its
    // own value here.
    n->wInstance = wNumberAfter(o, 8);
    if (o.uSize < JSON_WHITE_LIST)
        vReportError("\nERROR: @@%s@@ holds %u of the %zu bytes of a JSON publisher\n", o.shown, o.uSize,
                     JSON_WHITE_LIST);
    bReadPadded(o, 0, n->opts);
    const uint16_t words = u16At(o, JSON_WHITE_SIZE);
    n->wWhiteListSize = words;

    char host[48];
    cprintf("\n\n    JSON RBE Instance %d\n", n->wInstance);
    cprintf("\n  Operation Code            : %s", sJsonHost(n->opts.wOpCode, host, sizeof host));
    cprintf("\n  %-25s : %u", "Pacing (MilliSeconds)", n->opts.uPacingMs);
    cprintf("\n  %-25s : %s", "RBE Regs to Publish", sRegsToStore(n->opts.wRegsToPublish));
    cprintf("\n  %-25s : %u", "RBE Flag used", n->opts.wRbeFlag);
    cprintf("\n  %-25s : %u", "White List Size", words);

    bool fits = true;
    if (words) {
        n->whiteList = vWhiteList(o, JSON_WHITE_LIST, words, fits);
        if (!fits) {
            // The count is brought down to the pairs really held, so that model count and list
            // agree: 6 configured words with one pair inside the object become 2.
            n->wWhiteListSize = static_cast<uint16_t>(n->whiteList.size() * 2);
            vReportError("\nERROR: @@%s@@ white list of %u words, %zu pairs used\n", o.shown, words,
                         n->whiteList.size());
        }
        vPrintPairs(n->whiteList);
    }

    // The topics follow the configured white list; a cut one leaves none.
    const size_t at = JSON_WHITE_LIST + size_t{words} * 2;
    uint32_t bytes = 0;
    // The count is read when all four of its bytes are inside the object. An object too short even
    // for the white-list count was reported above and gets no second line for the missing topics.
    if (fits && uLeftAt(o, at) >= 4) {
        bytes = u32At(o, at);
    } else if (fits && o.uSize >= JSON_WHITE_LIST) {
        vReportError("\nERROR: @@%s@@ ends before its topics byte count\n", o.shown);
    }
    // Takes the smaller of the topics announced and the topics that fit behind the 4-byte count. A
    // byte count that is no multiple of the entry size loses its remainder and is reported.
    const size_t take = std::min<size_t>(bytes / TOPIC, uLeftAt(o, at + 4) / TOPIC);
    if (bytes % TOPIC != 0 || take < bytes / TOPIC)
        vReportError("\nERROR: @@%s@@ topic table of %u bytes, %zu topics used\n", o.shown, bytes, take);
    // The model keeps the bytes of the topics taken; the printout below still shows the configured
    // byte count.
    n->uTopicBytes = static_cast<uint32_t>(take * TOPIC);
    n->topics.resize(take);
    ByteReader r = rObjectAt(o, at + 4);
    for (auto& t : n->topics) t.bRead(r);

    if (n->uTopicBytes) {
        cprintf("\n   PUB/SUB Topics  (Size=%d bytes)\n\r   ------ : ---------------\n", static_cast<int>(bytes));
    } else {
        vDbg("ERROR: JsonPublisher-%d has no Topics", n->wInstance);
    }
    for (const auto& t : n->topics)
        cprintf("   %s-%2d : %s\n", t.bSubscribe() ? "SUB" : "PUB", t.uKind, t.sTopic().c_str());
    cprintf("\n=================\n");
}

// ------------------------------------------------------------ netmon.

// Offsets of the condition record; P is where the ping table ends.
constexpr size_t NM_PING_BYTES = 167;
// The table follows its 4-byte length: 167 + 4 = 171.
constexpr size_t NM_PING_TABLE = 171;
// The last field, Debug, is 4 bytes at P + 493, which makes the tail 497 bytes long.
constexpr size_t NM_TAIL = 497;  // Path .. Debug, from P

// ------------------------------------------------------------ monitor.net

constexpr size_t MN_SHORT = 3;  // this size or less: skipped without a word
constexpr size_t MN_ROUTER_BYTES = 228;
// The router table follows its 4-byte length: 228 + 4 = 232.
constexpr size_t MN_ROUTERS = 232;
// The last field starts at S + 300 and is 16 bytes long, hence 316.
constexpr size_t MN_TAIL = 316;  // Redundant Path Ctrl .. Static Interface-B, from S

void vIp(const char* caption, const uint8_t (&a)[4]) {
    cprintf("\n  %-22s : %d.%d.%d.%d", caption, a[0], a[1], a[2], a[3]);
}

// The bytes keep their stored order, so the one at off is the first number of the dotted address
// that vIp prints.
void vIpAt(const UffObject& o, size_t off, uint8_t (&a)[4]) {
    for (size_t i = 0; i < 4; ++i) a[i] = u8At(o, off + i);
}

const char* sEnabled(int32_t v) { return v ? "Enabled" : "Disabled"; }

const char* sFailAction(int32_t v) {
    switch (v) {
    case 0: return "none";
    case 1: return "restart Ethernet";
    case 2: return "restart cellular";
    default: return "unknown";
    }
}

// ------------------------------------------------------------ sparkplug

const char* sOnlyTagged(uint16_t v) { return v ? "Yes, Regs w/ Tagnames" : "No, All Regs"; }
const char* sSubscribe(uint16_t v) { return v ? "SUBSCRIBE" : "IGNORE"; }

constexpr size_t RBE_WHITE_SIZE = SparkplugRbeRecord::SIZE;  // 660
// Word count at 660, pairs from 662. The URL byte count comes after the pairs, so its place varies
// with the word count.
constexpr size_t RBE_WHITE_LIST = RBE_WHITE_SIZE + 2;

// Reports and changes nothing; need is the size a complete object would have had, which for
// objects with a table depends on the table's length.
void vShortRecord(const UffObject& o, size_t need) {
    vReportError("\nERROR: @@%s@@ holds %u of the %zu bytes of its record; the rest read as zero\n", o.shown, o.uSize,
                 need);
}

}  // namespace

// The model has room for one store-and-forward record: a further object replaces record, list and
// offset, and the count stays 1. The list must be cleared by hand, because a word count of zero
// assigns none.
void vBodyStoreForward(UffObject& o) {
    vReportHeader(o);
    CloudModel& c = M.cloud;
    c.wNumSNF = 1;
    c.xSNF = StoreForwardRecord{};
    // Kept for the log of vWriteStoreForward, which prints it in place of a memory address.
    c.uSnfOffset = o.uOffset;
    c.snfWhiteList.clear();
    // bReadPadded stands first so that the record is filled whatever the size. The second test
    // catches an object of 229 or 230 bytes, whose record is whole but whose word count is not.
    if (!bReadPadded(o, 0, c.xSNF) || o.uSize < SNF_WHITE_LIST) vShortRecord(o, SNF_WHITE_LIST);
    const StoreForwardRecord& s = c.xSNF;
    const uint16_t words = u16At(o, SNF_WHITE_SIZE);
    c.wSnfWhiteWords = words;
    bool fits = true;
    if (words) c.snfWhiteList = vWhiteList(o, SNF_WHITE_LIST, words, fits);

    cprintf("\n\n  Operation Mode            : %s", s.wOperationMode ? "Constantly" : "Link Failed");
    cprintf("\n  %-25s : %u", "RBE Flags used", s.wRbeFlags);
    cprintf("\n  %-25s : %u", "Pacing Seconds", s.uPacingSec);
    cprintf("\n  %-25s : %u", "Days to Retain", s.wDaysToRetain);
    cprintf("\n  Delivery Mode             : (%d) %s", s.wDeliveryMode, sDeliveryMode(s.wDeliveryMode));
    cprintf("\n  %-25s : %s", "Reconnect Script", sChars(s.acReconnectScript).c_str());
    cprintf("\n  %-25s : %s", "Storage Device", sChars(s.acStorage).c_str());
    cprintf("\n  %-25s : %u", "Quality of Service", s.wQos);
    cprintf("\n  %-25s : %s", "Process to Monitor", sChars(s.acProcess).c_str());
    cprintf("\n  %-25s : %u", "Port to Monitor", s.wPort);
    cprintf("\n  %-25s : %s", "Regs to Store", sRegsToStore(s.wRegsToStore));
    cprintf("\n  Format to Deliver         : (%d) %s", s.wFormat, sDeliveryFormat(s.wFormat));
    cprintf("\n  %-25s : %u", "White List Size", words);
    if (!fits) {
        // The line above shows the configured count; the model then gets two words for every pair
        // held, so that vWriteStoreForward works from a count that matches the list.
        c.wSnfWhiteWords = static_cast<uint16_t>(c.snfWhiteList.size() * 2);
        vReportError("\nERROR: @@%s@@ white list of %u words, %zu pairs used\n", o.shown, words,
                     c.snfWhiteList.size());
    }
    vPrintPairs(c.snfWhiteList);
    cprintf("\n=================\n");
}

void vBodyJsonPub(UffObject& o) { vJsonBody(o, M.cloud.pHeadJSON, M.cloud.wNumJSON); }
void vBodyJsonLeg(UffObject& o) { vJsonBody(o, M.cloud.pHeadJSONLEG, M.cloud.wNumJSONLEG); }

// Reads a fixed head, a ping table of variable length, then a tail whose offsets count from the
// table's end. Each object appends its own node, and all fields are stored before they are
// printed.
void vBodyNetMon(UffObject& o) {
    vReportHeader(o);
    NetMonNode* n = M.cloud.netMons.append();
    // Taken from the list's size and held at 65535, so the 16-bit count cannot wrap to a small
    // number.
    M.cloud._uNumNetMons = static_cast<uint16_t>(std::min<size_t>(M.cloud.netMons.size(), UINT16_MAX));
    // 7 is the length of the keyword netmon. with its dot.
    n->lNumber = wNumberAfter(o, 7);
    n->uInterval = u32At(o, 0);
    n->sCondition = sText(o, 4, 15);
    n->sCriteria = sText(o, 19, 8);
    n->uValue = u32At(o, 27);
    n->uChannel = u32At(o, 31);
    n->uRtu = u32At(o, 35);
    n->sIfaceReg = sText(o, 39, 128);
    const uint32_t bytes = u32At(o, NM_PING_BYTES);
    // The table holds whole 128-byte entries: a part entry counts as one.
    const uint64_t entries = (uint64_t{bytes} + ADDRESS - 1) / ADDRESS;
    const size_t fit = uLeftAt(o, NM_PING_TABLE) / ADDRESS;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(entries, fit));
    // A table that fits keeps its configured byte count, even when that is no multiple of 128; a
    // cut one gets the bytes of the entries taken.
    n->uPingBytes = take < entries ? static_cast<uint32_t>(take * ADDRESS) : bytes;
    for (size_t i = 0; i < take; ++i) n->pingAddrs.push_back(sText(o, NM_PING_TABLE + i * ADDRESS, ADDRESS));
    // Counts all entries announced, not those taken. When the table is cut, P lies past the end of
    // the object, so table bytes are not mistaken for tail fields. For 200 bytes P is 171 + 256 =
    // 427.
    const uint64_t P = NM_PING_TABLE + entries * ADDRESS;
    const size_t p = static_cast<size_t>(P);
    n->sPath = sText(o, p, 8);
    n->sAction = sText(o, p + 8, 15);
    n->lPingCount = i32At(o, p + 23);
    n->sActionText = sText(o, p + 27, 256);
    n->lNotifyChan = i32At(o, p + 283);
    n->lNotifyRtu = i32At(o, p + 287);
    n->sMonitorReg = sText(o, p + 291, 101);
    n->sActionReg = sText(o, p + 392, 101);
    n->lDebug = i32At(o, p + 493);

    cprintf("\n  <<NETWORK-MONITOR-%02d>>\n\r  Interval           : %d sec", n->lNumber, static_cast<int>(n->uInterval));
    cprintf("\n  %-18s : %s", "Condition", n->sCondition.c_str());
    cprintf("\n  %-18s : %s", "Criteria", n->sCriteria.c_str());
    cprintf("\n  %-18s : %u", "Value", n->uValue);
    cprintf("\n  %-18s : %u", "Channel", n->uChannel);
    cprintf("\n  %-18s : %u", "RTU", n->uRtu);
    cprintf("\n  %-18s : %s", "IFace or Regist", n->sIfaceReg.c_str());
    cprintf("\n  %-18s : %u", "PingTblSize (bytes)", bytes);
    if (take < entries)
        vReportError("\nERROR: @@%s@@ ping table of %u bytes, %zu addresses used\n", o.shown, bytes, take);
    if (n->pingAddrs.empty()) cprintf("\n   Empty Ping Address Table?");
    for (const auto& a : n->pingAddrs) cprintf("\n  %-18s : %s", "Ping Address", a.c_str());
    cprintf("\n  %-18s : %s", "Redundant Path", n->sPath.c_str());
    cprintf("\n  %-18s : %s", "<<ACTION>> Taken", n->sAction.c_str());
    cprintf("\n  %-18s : %d", "Ping Count", n->lPingCount);
    cprintf("\n  %-18s : %s", "Script Name", n->sActionText.c_str());
    cprintf("\n  %-18s : %d", "<<NOTIFY> Channel", n->lNotifyChan);
    cprintf("\n  %-18s : %d", "RTU", n->lNotifyRtu);
    cprintf("\n  %-18s : %s", "Result Register", n->sMonitorReg.c_str());
    cprintf("\n  %-18s : %s", "Control Register", n->sActionReg.c_str());
    cprintf("\n  %-18s : %d", "Debug Level", n->lDebug);
    // Checked only when the whole table was inside. A cut table always means a missing tail and
    // has already had its ERROR line.
    if (take == entries && p + NM_TAIL > o.uSize) vShortRecord(o, p + NM_TAIL);
    cprintf("\n");
}

void vBodyMonitorNet(UffObject& o) {
    // Such an object leaves the settings of an earlier one in place, since the return comes before
    // the model is touched.
    if (o.uSize <= MN_SHORT) {
        o.bSkipPause = true;
        return;
    }
    vReportHeader(o);
    NetworkMonitorSettings& m = M.cloud.xNetworkMonitor;
    // There is one set of settings, so a later object replaces the former. The reset also empties
    // the router list, which is filled by push_back below and would otherwise grow.
    m = NetworkMonitorSettings{};
    // Holds the object's size, limited to 65535, and not a number of objects. It cannot be zero
    // here, because sizes up to MN_SHORT have returned.
    M.cloud._uNetworkMonitor = static_cast<uint16_t>(std::min<uint32_t>(o.uSize, UINT16_MAX));
    m.sTestName = sText(o, 0, 128);
    m.sIface = sText(o, 128, 64);
    m.lCount = i32At(o, 192);
    m.lDelay = i32At(o, 196);
    m.lChannel = i32At(o, 200);
    m.lRtu = i32At(o, 204);
    m.lRegister = i32At(o, 208);
    m.lLostNodes = i32At(o, 212);
    m.lLostPeriod = i32At(o, 216);
    m.lFailLimit = i32At(o, 220);
    m.lAction = i32At(o, 224);
    const uint32_t bytes = u32At(o, MN_ROUTER_BYTES);
    // Names one per 128 bytes of the table; the last may be shorter.
    const size_t avail = uLeftAt(o, MN_ROUTERS);
    const bool fits = bytes <= avail;
    // A table that fits is covered to its last byte: 200 bytes give one name of 128 and one of 72.
    // A cut one is rounded down to whole names: with 300 bytes available, 256 are covered and two
    // names read.
    const size_t covered = fits ? bytes : avail / ADDRESS * ADDRESS;
    for (size_t i = 0; i * ADDRESS < covered; ++i)
        m.routers.push_back(sText(o, MN_ROUTERS + i * ADDRESS, std::min(ADDRESS, covered - i * ADDRESS)));
    m.uRouterBytes = static_cast<uint32_t>(covered);
    // The tail follows the configured bytes without rounding, unlike in vBodyNetMon: 200 bytes put
    // it at 432. For a table that does not fit, s falls past the end of the object.
    const size_t s = MN_ROUTERS + size_t{bytes};
    m.lRedundant = i32At(o, s);
    m.sAddr1 = sText(o, s + 4, 128);
    m.sAddr2 = sText(o, s + 132, 128);
    vIpAt(o, s + 260, m.netA);
    vIpAt(o, s + 264, m.maskA);
    vIpAt(o, s + 268, m.gwA);
    m.sIfaceA = sText(o, s + 272, 16);
    vIpAt(o, s + 288, m.netB);
    vIpAt(o, s + 292, m.maskB);
    vIpAt(o, s + 296, m.gwB);
    m.sIfaceB = sText(o, s + 300, 16);

    cprintf("\n  %-22s : %s", "Monitor Test Name", m.sTestName.c_str());
    cprintf("\n  %-22s : %s", "Interface or Address", m.sIface.c_str());
    cprintf("\n  %-22s : %d", "Count", m.lCount);
    cprintf("\n  %-22s : %d", "Monitor Delay", m.lDelay);
    cprintf("\n  %-22s : %d", "Channel to Update", m.lChannel);
    cprintf("\n  %-22s : %d", "RTU to Update", m.lRtu);
    cprintf("\n  %-22s : %d", "RTDB Reg to Update", m.lRegister);
    cprintf("\n  %-22s : %s", "Lost Nodes Monitor", sEnabled(m.lLostNodes));
    cprintf("\n  %-22s : %d", "Nodes Test Interval", m.lLostPeriod);
    cprintf("\n  %-22s : %d", "Fail Test Limit", m.lFailLimit);
    cprintf("\n  %-22s : (%d) %s", "Action After Failure", m.lAction, sFailAction(m.lAction));
    cprintf("\n  %-22s : %u", "Route Test #Bytes", bytes);
    if (!fits) vReportError("\nERROR: @@%s@@ router table of %u bytes, %zu names used\n", o.shown, bytes, m.routers.size());
    cprintf("\n     Router Name");
    for (const auto& r : m.routers) cprintf("\n     %9s", r.c_str());
    cprintf("\n  %-22s : %s", "Redundant Path Ctrl", sEnabled(m.lRedundant));
    cprintf("\n  %-22s : %s", "Primary Path Address1", m.sAddr1.c_str());
    cprintf("\n  %-22s : %s", "Primary Path Address2", m.sAddr2.c_str());
    vIp("Static Network-A", m.netA);
    vIp("Static Netmask-A", m.maskA);
    vIp("Static Gateway-A", m.gwA);
    cprintf("\n  %-22s : %s", "Static Interface-A", m.sIfaceA.c_str());
    vIp("Static Network-B", m.netB);
    vIp("Static Netmask-B", m.maskB);
    vIp("Static Gateway-B", m.gwB);
    cprintf("\n  %-22s : %s", "Static Interface-B", m.sIfaceB.c_str());
    // A table that does not fit has been reported already, so a short tail is checked only behind
    // a complete table.
    if (fits && s + MN_TAIL > o.uSize) vShortRecord(o, s + MN_TAIL);
    cprintf("\n....\n");
}

// One record is kept, so the last object wins, while the counter grows with every object;
// vStepSparkplug just tests it for non-zero.
void vBodySparkplugBEz(UffObject& o) {
    CloudModel& c = M.cloud;
    c.xSparkB = SparkplugEzRecord{};
    const bool whole = bReadPadded(o, 0, c.xSparkB);
    ++c.wNumSparkB;
    // Abbreviated output leaves out the header and the fields, but the record is already in the
    // model and a short one is still reported.
    if (S.AbbrOut == 1) {
        o.bSkipPause = true;
        if (!whole) vShortRecord(o, SparkplugEzRecord::SIZE);
        return;
    }
    vReportHeader(o);
    if (!whole) vShortRecord(o, SparkplugEzRecord::SIZE);
    const SparkplugEzRecord& r = c.xSparkB;
    cprintf("\n\n  ==== SPARKPLUG-B EZ ====\n");
    cprintf("\n  Source Channel   : %u", r.wChannel);
    cprintf("\n  Source RTU       : %u", r.wRtu);
    cprintf("\n  RBE Instance     : %u", r.wRbeInstance);
    cprintf("\n  RBE Pace mSec    : %u", r.uPaceMs);
    cprintf("\n  Group Name       : %s", sChars(r.acGroup).c_str());
    cprintf("\n  STATE/HOST Topic : %s", sChars(r.acStateTopic).c_str());
    cprintf("\n  Only Tagged Regs : %s", sOnlyTagged(r.wOnlyTagged));
    cprintf("\n  ACL Account Name : %s", sChars(r.acAccount).c_str());
    // Only the printout goes through sMask; the model keeps the password as read, because the
    // writer copies the record into the configuration.
    cprintf("\n  Account Password : %s", sMask(sChars(r.acPassword)));
    cprintf("\n  MQtt Port Number : %u", r.wPort);
    cprintf("\n  MQtt Keep Alive  : %u", r.wKeepAlive);
    cprintf("\n  MQtt ConnectDely : %u", r.wConnectDelay);
    // One letter for each broker address. BROKERS may not exceed 4, or the loop would run past the
    // letters.
    static constexpr char kUrl[] = "ABCD";
    for (size_t i = 0; i < SparkplugEzRecord::BROKERS; ++i)
        cprintf("\n  MQtt IP/URL-%c    : %s", kUrl[i], sChars(r.acBroker[i]).c_str());
}

// Decodes record, RTU pairs and URL table into the model before anything is printed, so both
// output modes leave the same model behind. A further object replaces the earlier record and
// lists.
void vBodySparkPubl(UffObject& o) {
    CloudModel& c = M.cloud;
    c.xSparkRBE = SparkplugRbeRecord{};
    c.sparkRbeRtus.clear();
    c.sparkRbeUrls.clear();
    ++c.wNumSparkRBE;
    // The read stands first so that the record is filled even from a short object. To count as
    // whole, the object must hold the word count behind the record as well.
    const bool whole = bReadPadded(o, 0, c.xSparkRBE) && o.uSize >= RBE_WHITE_LIST;

    const uint16_t words = u16At(o, RBE_WHITE_SIZE);
    bool fits = true;
    if (words) c.sparkRbeRtus = vWhiteList(o, RBE_WHITE_LIST, words, fits);
    // When pairs are missing, the count shrinks to two words for each pair held; the local words
    // keeps the configured value for the offsets and messages below.
    c.wSparkRbeWords = fits ? words : static_cast<uint16_t>(c.sparkRbeRtus.size() * 2);
    // The URL table follows the configured RTU table; a cut one leaves none.
    const size_t at = RBE_WHITE_LIST + size_t{words} * 2;
    const bool bHasCount = whole && fits && uLeftAt(o, at) >= 4;
    const int32_t urlBytes = bHasCount ? i32At(o, at) : 0;
    // The sign is tested before the cast, since a negative count turned into size_t would be huge.
    // Zero and negative counts both give no URLs.
    const size_t want = urlBytes > 0 ? static_cast<size_t>(urlBytes) / URL : 0;
    const size_t take = std::min(want, uLeftAt(o, at + 4) / URL);
    c.sparkRbeUrls.resize(take);
    ByteReader r = rObjectAt(o, at + 4);
    for (auto& u : c.sparkRbeUrls) u.bRead(r);
    // Bytes of the whole entries taken, not the configured count; vWriteSparkRBE copies the URLs
    // when this is at least 1.
    c.lSparkRbeUrlBytes = static_cast<int32_t>(take * URL);
    // No announced URLs count as whole. Otherwise the byte count must be a multiple of the entry
    // size and all of its entries must fit.
    const bool urlsWhole = urlBytes <= 0 || (static_cast<size_t>(urlBytes) % URL == 0 && take == want);

    // Both output modes call this, so abbreviated output still shows the errors. A missing URL
    // byte count is reported only if record and RTU table were complete, as it would merely follow
    // from their being cut.
    auto vErrors = [&] {
        if (!whole) vShortRecord(o, RBE_WHITE_LIST);
        if (!fits)
            vReportError("\nERROR: @@%s@@ RTU table of %u words, %zu RTUs used\n", o.shown, words, c.sparkRbeRtus.size());
        else if (whole && !bHasCount)
            vReportError("\nERROR: @@%s@@ ends before its URL byte count\n", o.shown);
        if (!urlsWhole)
            vReportError("\nERROR: @@%s@@ URL table of %d bytes, %zu URLs used\n", o.shown, urlBytes, take);
    };
    // The return must come after the decoding above, as the build steps rely on the model whatever
    // the output mode.
    if (S.AbbrOut == 1) {
        o.bSkipPause = true;
        vErrors();
        return;
    }
    vReportHeader(o);
    const SparkplugRbeRecord& s = c.xSparkRBE;
    cprintf("\n\n  ==== SPARKPLUG-RBE ====\n");
    cprintf("\n  RBE Instance     : %u", s.wRbeInstance);
    cprintf("\n  RBE Pace mSec    : %u", s.uPaceMs);
    cprintf("\n  Allow NODE Cmds  : %s", sSubscribe(s.wNodeCmds));
    cprintf("\n  Allow DEVICE Cmds: %s", sSubscribe(s.wDeviceCmds));
    cprintf("\n  Allow DEVICE File: %s", sSubscribe(s.wDeviceFiles));
    cprintf("\n  Group Name       : %s", sChars(s.acGroup).c_str());
    cprintf("\n  STATE/HOST Topic : %s", sChars(s.acStateTopic).c_str());
    cprintf("\n  Only Tagged Regs : %s", sOnlyTagged(s.wOnlyTagged));
    cprintf("\n  ACL Account Name : %s", sChars(s.acAccount).c_str());
    cprintf("\n  Account Password : %s", sMask(sChars(s.acPassword)));
    cprintf("\n  MQtt Port Number : %u", s.wPort);
    cprintf("\n  MQtt Keep Alive  : %u", s.wKeepAlive);
    cprintf("\n  MQtt ConnectDely : %u", s.wConnectDelay);
    vErrors();
    // Shows the configured number of pairs; the rows below are the pairs held, which are fewer
    // when the table was cut.
    cprintf("\n  Numb RBE RTUs    : %u\n\r    Channel : RTU Addr", static_cast<unsigned>(words / 2));
    for (const auto& p : c.sparkRbeRtus) cprintf("\n    %5d : %5d", p.wChannel, p.wRtu);
    cprintf("\n  URL Bytes       : %d", urlBytes);
    for (const auto& u : c.sparkRbeUrls) cprintf("\n  URL => %s", u.sName().c_str());
    cprintf("\n==============\n");
}

}  // namespace uff
