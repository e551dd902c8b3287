// The MQTT broker object ("mosquitto") and its access list ("mqttaclist").
// These bodies always report (the abbreviated report leaves them alone). The
// first object of each kind is the one the writers use; later ones are
// counted and reported.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "broker/broker_rows.hpp"
#include "front/console.hpp"
#include "front/object_fields.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "saltrune/wire.hpp"

namespace uff {

namespace {

using saltrune::ByteReader;

// 74 bytes: the 70 that bReadFixed takes, then the bridge table's 4-byte size, which is read
// separately.
constexpr size_t BROKER_FIXED = BrokerRecord::BRIDGES_AT;  // up to the bridge table
constexpr size_t ACL_AT = 4;

// Entries of a byte-counted table at off: walked while the count has bytes
// left, but only whole entries inside the object. A table cut short gets one
// "ERROR:" line and *used holds the bytes taken.
size_t uTableEntries(const UffObject& o, size_t off, uint32_t bytes, size_t size, bool bRoundUp, const char* what,
                     uint32_t* used) {
    // Rounding up counts a started record as a whole one: 700 bytes of 670-byte bridges give 2,
    // rounding down gives 1. The cast comes before the addition so that a size near the 32-bit
    // limit does not wrap where size_t is wider.
    const size_t want = bRoundUp ? (static_cast<size_t>(bytes) + size - 1) / size : bytes / size;
    // An offset at or past the end gives 0; without the test the unsigned subtraction would wrap
    // to a huge count.
    const size_t fit = off < o.uSize ? (o.uSize - off) / size : 0;
    *used = bytes;
    // When all records fit, *used keeps the announced size even if it is no multiple of the record
    // size. After a cut it is always smaller than announced, and xReadBroker relies on that
    // difference to detect the cut.
    if (want <= fit) return want;
    *used = static_cast<uint32_t>(fit * size);
    vReportError("\nERROR: @@%s@@ %s of %u bytes, %zu records used\n", o.shown, what, bytes, fit);
    return fit;
}

// The broker record of one object; fields past a short object read as zero.
BrokerRecord xReadBroker(const UffObject& o) {
    BrokerRecord b;
    // The fixed part from a zero-filled copy: a short object reads as zeros.
    uint8_t fixed[BROKER_FIXED] = {};
    // Copies no more than the object holds; the rest of the buffer stays zero, so bReadFixed can
    // always take its full length.
    rObjectAt(o, 0).bBytes(fixed, std::min<size_t>(sizeof fixed, o.uSize));
    ByteReader fr(fixed, sizeof fixed);
    b.bReadFixed(fr);
    // The smallest complete record is 78 bytes: the fixed part, the bridge table's size and, with
    // no bridges, the topic table's size right behind it. A shorter object still returns its fixed
    // fields.
    if (o.uSize < BROKER_FIXED + 4) {
        vReportError("\nERROR: @@%s@@ holds %u of the %zu bytes of a broker record\n", o.shown, o.uSize,
                     BROKER_FIXED + 4);
        return b;  // no complete table size: no tables
    }

    const uint32_t bridgeBytes = u32At(o, BrokerRecord::BRIDGE_COUNT_AT);
    const size_t nBridges = uTableEntries(o, BROKER_FIXED, bridgeBytes, BridgeConnectionRecord::SIZE, true,
                                          "bridge table", &b.uBridgeBytes);
    ByteReader r = rObjectAt(o, BROKER_FIXED);
    b.bridges.resize(nBridges);
    // The results of bRead are not tested, because uTableEntries has already limited the count to
    // whole records inside the object.
    for (BridgeConnectionRecord& c : b.bridges) c.bRead(r);
    if (b.uBridgeBytes != bridgeBytes) return b;  // cut short: no topic table behind it

    // The topic table follows the whole bridge records, not the announced byte count. With 700
    // bytes announced, 2 records are read and the topic size is expected at 74 + 2 * 670 = 1414.
    const size_t topicAt = BROKER_FIXED + nBridges * BridgeConnectionRecord::SIZE;
    if (o.uSize < topicAt + 4) {
        vReportError("\nERROR: @@%s@@ ends before its topic table size\n", o.shown);
        return b;
    }
    const uint32_t topicBytes = u32At(o, topicAt);
    const size_t nTopics =
        uTableEntries(o, topicAt + 4, topicBytes, BridgeTopicRecord::SIZE, true, "topic table", &b.uTopicBytes);
    // A new reader is needed: the old one stands behind the last bridge, in front of the 4-byte
    // topic size.
    r = rObjectAt(o, topicAt + 4);
    b.topics.resize(nTopics);
    for (BridgeTopicRecord& t : b.topics) t.bRead(r);
    return b;
}

const char* sPasswdFileName(uint16_t w) {
    switch (w) {
        case 0: return "none";
        case 1: return "/home/mosquitto/mqtt_passwd";
        case 2: return "/etc/mqtt_passwd";
        default: return "unknown";
    }
}

const char* sNoYes(uint16_t w) { return w ? "Yes" : "NO"; }

void vReportBroker(const BrokerRecord& b) {
    cprintf("\n\n  Mosquitto Broker Config");
    cprintf("\n\n\t%-11s : %s", "Mode", b.wBridging ? "Standalone" : "Bridge");
    // A selector outside 0 to 2 is printed with its number, as in "unknown(7)", so the report
    // shows what the object held.
    if (b.wPasswdFile > 2)
        cprintf("\n\t%-11s : %s(%u)", "PasswordFile", sPasswdFileName(b.wPasswdFile),
                static_cast<unsigned>(b.wPasswdFile));
    else
        cprintf("\n\t%-11s : %s", "PasswordFile", sPasswdFileName(b.wPasswdFile));
    cprintf("\n\t%-11s : %u", "Size Limit", b.uSizeLimit);
    cprintf("\n\t%-11s : %d.%d.%d.%d", "Bind Addr", b.abBind[0], b.abBind[1], b.abBind[2], b.abBind[3]);
    cprintf("\n\t%-11s : %u", "Listen Port", static_cast<unsigned>(b.wPort));
    cprintf("\n\t%-11s : %s", "Logging to", b.sLogDest.c_str());
    cprintf("\n\t%-11s : Local-%d", "Log Facility", static_cast<int>(b.iLogFacility));
    cprintf("\n\t%-11s : %s", "Log Type", b.sLogType.c_str());
    cprintf("\n\t%-11s : %s", "Log Connect?", sNoYes(b.wLogConnect));
    cprintf("\n\t%-11s : %s", "ACL FileName", b.sAclFile.c_str());

    // After a cut this is the size of the records taken, not the announced one.
    cprintf("\n\tBridgeTable : %d bytes", static_cast<int>(b.uBridgeBytes));
    cprintf("\n\t  Link ServerA PortA SrvB PtB SrvC PtC ClnID UsrNm Psswd");
    cprintf("\n\t\t  Proto Unsub RndRobin ClnSsn KpAliv RstrtTimr");
    cprintf("\n\t  ======================================================");
    for (const BridgeConnectionRecord& c : b.bridges) {
        // All three servers are printed as stored, also those whose address marks them as absent.
        // The password goes through sMask instead of being printed directly.
        cprintf("\n\t  %s %7s:%d %2s:%d %2s:%d %4s %s %s", c.sName.c_str(), c.servers[0].sAddress.c_str(),
                c.servers[0].wPort, c.servers[1].sAddress.c_str(), c.servers[1].wPort, c.servers[2].sAddress.c_str(),
                c.servers[2].wPort, c.sClientId.c_str(), c.sUser.c_str(), sMask(c.sPassword));
        cprintf("\n\t\t  %s %3s %5s %5s %7d %5d", c.wProtocol ? "MQtt3.1" : "MQtt3.0", sNoYes(c.wUnsubscribe),
                sNoYes(c.wRoundRobin), sNoYes(c.wCleanSession), c.wKeepAlive, c.wRestart);
    }
    cprintf("\n\tSHARED Topic Table : %d bytes", static_cast<int>(b.uTopicBytes));
    cprintf("\n\t  LinkName Topic   Direction  QOS lcl-prfx rmt-prfx");
    // The prefixes are printed as stored, so one starting with '.' shows here although it stands
    // for an empty prefix.
    for (const BridgeTopicRecord& t : b.topics)
        cprintf("\n\t  %8s %8s %8s %3d %8s %8s", t.sLink.c_str(), t.sPattern.c_str(), t.sDirection.c_str(), t.wQos,
                t.sLocalPrefix.c_str(), t.sRemotePrefix.c_str());
}

}  // namespace

void vBodyMosquitto(UffObject& o) {
    vReportHeader(o);
    BrokerRecord b = xReadBroker(o);
    // Counted even when the object was too short for its tables. The count and pxMos0 are set in
    // the same call, so vStepBroker finding a count also means that there is a record.
    ++M.brk.wNumMosquitto;
    if (!M.brk.pxMos0) M.brk.pxMos0 = std::move(b);
    vReportBroker(*M.brk.pxMos0);
}

void vBodyMqttAclList(UffObject& o) {
    vReportHeader(o);
    uint32_t bytes = 0, used = 0;
    size_t n = 0;
    // Without a size the entry count stays 0, but the body carries on: the heading is printed and
    // the object still counts as an access list.
    if (o.uSize < ACL_AT) {
        vReportError("\nERROR: @@%s@@ holds no table size\n", o.shown);
    } else {
        bytes = u32At(o, 0);
        // Rounded down here, unlike the broker's tables: 300 bytes give 2 entries of 146, and the
        // 8 bytes left over are ignored.
        n = uTableEntries(o, ACL_AT, bytes, MqttAclEntry::SIZE, false, "access list", &used);
    }
    std::vector<MqttAclEntry> entries(n);
    ByteReader r = rObjectAt(o, ACL_AT);
    for (MqttAclEntry& e : entries) e.bRead(r);

    // This is the count the announced size gives; when the list was cut short, fewer lines follow.
    cprintf("\n\n  MQtt ACL Passwd/ACL-List Config %d entries\n", static_cast<int>(bytes / MqttAclEntry::SIZE));
    cprintf("\n  UserName : Type     : Password or Topic(127 chars)");
    for (const MqttAclEntry& e : entries) {
        cprintf("\n %9s : ", e.sUser.c_str());
        switch (e.wKind) {
            case MqttAclEntry::PASSWORD: cprintf("Passwrd  "); break;
            case MqttAclEntry::READ: cprintf("Read     "); break;
            case MqttAclEntry::WRITE: cprintf("Write    "); break;
            case MqttAclEntry::READ_WRITE: cprintf("ReadWrit "); break;
            default: cprintf("None-%02d  ", e.wKind); break;
        }
        // The text is a password only for kind 0 and is masked then; for other kinds, unknown ones
        // included, it is printed as it stands.
        cprintf(": %s", e.wKind == MqttAclEntry::PASSWORD ? sMask(e.sText) : e.sText.c_str());
    }
    cprintf("\n");

    // Each list is counted, but only the first is kept, even if it is empty; a later one does not
    // replace it. The move empties entries, so it has to come after the printing loop.
    if (M.brk.wNumACLlist++ == 0) {
        M.brk.uAclBytes = used;
        M.brk.acl = std::move(entries);
    }
}

}  // namespace uff
