// The object walk: one pass over the UFF directory, the name tests that pick
// each object's body, the dump files of -c and the pause prompt of -p.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "front/console.hpp"
#include "front/front.hpp"
#include "model/model.hpp"
#include "front/report.hpp"
#include "build/tree_files.hpp"
#include "saltrune/files/uff_format.hpp"
#include "front/uff_object.hpp"
#include "channel/channel_rows.hpp"
#include "circuit/circuit_rows.hpp"
#include "database/database_rows.hpp"
#include "rtu/rtu_rows.hpp"
#include "slaves/slaves_rows.hpp"
#include "system/system_rows.hpp"
#include "mqtt/mqtt_rows.hpp"
#include "rbe/rbe_rows.hpp"
#include "broker/broker_rows.hpp"
#include "cloud/cloud_rows.hpp"
#include "automation/automation_rows.hpp"
#include "unit/unit_rows.hpp"
#include "servers/servers_rows.hpp"
#include "hostlinks/hostlinks_rows.hpp"
#include "pods/pods_rows.hpp"
#include "network/network_rows.hpp"
#include "netsvc/netsvc_rows.hpp"

namespace uff {

// 1-based row of the name tests that takes a lower-cased name, 0 for none.

namespace {

using saltrune::UFF_ENTRY_SIZE;
using saltrune::UFF_HEADER_SIZE;
using saltrune::UFF_NAME_SIZE;

enum class NameMatch : uint8_t {
    Prefix,   // the name begins with the keyword
    Segment,  // 's' and a second character of code 0x39 or below (digit, lower, or the end)
};

// The bodies come from the families' rows (joined once, below); a row no
// family takes is not decoded yet and is handled like an unknown object.
struct NameTest {
    const char* keyword;
    NameMatch match;
    bool bAliasOfNext;  // a match takes the body of the next row
};

constexpr NameMatch P = NameMatch::Prefix;

// Order matters: a keyword that begins a later one ("meter", "xsubscribe")
// comes after it, and the s-segment test only sees what no keyword took.
constexpr NameTest kNameTests[] = {
    {"orlo", P, true},                  //   1
    {"system", P, false},               //   2
    {"lxsystem", P, false},             //   3
    {"pciethr", P, false},              //   4
    {"vlan_table", P, false},           //   5
    {"linuxsys", P, false},             //   6
    {"stunnel0", P, false},             //   7
    {"global.txt", P, false},           //   8
    {"openconnect", P, false},          //   9
    {"storeforwd", P, false},           //  10
    {"json_pub", P, false},             //  11
    {"json_leg", P, false},             //  12
    {"wget_authen", P, false},          //  13
    {"quagga", P, false},               //  14
    {"ripd", P, false},                 //  15
    {"firewall", P, false},             //  16
    {"netethr", P, false},              //  17
    {"netseth", P, false},              //  18
    {"proxya", P, false},               //  19
    {"mhomes", P, false},               //  20
    {"syslog.conf", P, false},          //  21
    {"vrouter_dhcp", P, false},         //  22
    {"vrouter_dhcr", P, false},         //  23
    {"vrouter_dhcf", P, false},         //  24
    {"vrouter_ntp", P, false},          //  25
    {"ntpclient", P, false},            //  26
    {"vrouter_dns", P, false},          //  27
    {"vrouter_snmp", P, false},         //  28
    {"netmon.", P, false},              //  29
    {"monitor.net", P, false},          //  30
    {"measpubl", P, false},             //  31
    {"md_system", P, false},            //  32
    {"preport", P, false},              //  33
    {"processes", P, false},            //  34
    {"mosquitto", P, false},            //  35
    {"mqttaclist", P, false},           //  36
    {"reptproc", P, false},             //  37
    {"vrouter.cfg", P, false},          //  38
    {"vnet_qos.cfg", P, false},         //  39
    {"vnet_fw.cfg", P, false},          //  40
    {"vnet_sec.cfg", P, false},         //  41
    {"netslip", P, false},              //  42
    {"netppp", P, false},               //  43
    {"athppp", P, false},               //  44
    {"cellmntr", P, false},             //  45
    {"secrets", P, false},              //  46
    {"netrout", P, false},              //  47
    {"clnthelp", P, false},             //  48
    {"routes", P, false},               //  49
    {"80211net", P, false},             //  50
    {"mastchan", P, false},             //  51
    {"mbconva", P, false},              //  52
    {"bacnetipweb", P, false},          //  53
    {"bacnetslvip", P, false},          //  54
    {"comslave", P, false},             //  55
    {"netslave", P, false},             //  56
    {"mbtcpslv", P, false},             //  57
    {"netdnpslv", P, false},            //  58
    {"dnp3cfg", P, false},              //  59
    {"comdnpslv", P, false},            //  60
    {"modplus", P, false},              //  61
    {"sd5136", P, false},               //  62
    {"dialfallbk", P, false},           //  63
    {"muxmangr", P, false},             //  64
    {"ttyserver", P, false},            //  65
    {"udprout", P, false},              //  66
    {"revtnet", P, false},              //  67
    {"webposter", P, false},            //  68
    {"sntp", P, false},                 //  69
    {"udpgtwy", P, false},              //  70
    {"tsport", P, false},               //  71
    {"aesdrvx", P, false},              //  72
    {"athdrvx", P, false},              //  73
    {"tsmodbus", P, false},             //  74
    {"mcport", P, false},               //  75
    {"serialmmi", P, false},            //  76
    {"hostdb", P, false},               //  77
    {"hcp_pr", P, false},               //  78
    {"hcp_rbe", P, false},              //  79
    {"hcp_srt", P, false},              //  80
    {"snetcomm", P, false},             //  81
    {"watchdog", P, false},             //  82
    {"wdog", P, false},                 //  83
    {"dumprt", P, false},               //  84
    {"snetconf", P, false},             //  85
    {"snetmst", P, false},              //  86
    {"snettcp", P, false},              //  87
    {"mqpubpr", P, false},              //  88
    {"mqttrbepr0", P, true},            //  89
    {"mqxpubpr2", P, false},            //  90
    {"mqxpubpr", P, false},             //  91
    {"mqsubscribe", P, true},           //  92
    {"xsubscribe2", P, false},          //  93
    {"xsubscribe", P, false},           //  94
    {"subscribe", P, false},            //  95
    {"mqpublish", P, false},            //  96
    {"publish", P, false},              //  97
    {"mqclient", P, false},             //  98
    {"mqttclient0", P, true},           //  99
    {"mqxclient2", P, false},           // 100
    {"mqxclient", P, false},            // 101
    {"sparkplugbez", P, false},         // 102
    {"sparkpubl", P, false},            // 103
    {"satt", P, false},                 // 104
    {"bacsatt", P, false},              // 105
    {"dnpsatt", P, false},              // 106
    {"port", P, false},                 // 107
    {"pstn", P, false},                 // 108
    {"keyipsec", P, false},             // 109
    {"ipsec", P, false},                // 110
    {"meters", P, false},               // 111
    {"meter", P, false},                // 112
    {"cmd", P, false},                  // 113
    {"nusk", P, false},                 // 114
    {"css", P, false},                  // 115
    {"bash.", P, false},                // 116
    {"cir", P, false},                  // 117
    {"sos", P, false},                  // 118
    {"pod", P, false},                  // 119
    {"vnpod", P, false},                // 120
    {"spy", P, false},                  // 121
    {"os", P, false},                   // 122
    {"rt", P, false},                   // 123
    {"db", P, false},                   // 124
    {"ts", P, false},                   // 125
    {"init", P, false},                 // 126
    {"vnames", P, false},               // 127
    {"tags", P, false},                 // 128
    {"bt", P, false},                   // 129
    {"ls", P, false},                   // 130
    {"hc", P, false},                   // 131
    {"s", NameMatch::Segment, false},   // 132
};
constexpr int kNumNameTests = static_cast<int>(sizeof kNameTests / sizeof kNameTests[0]);
static_assert(kNumNameTests == 132);
static_assert(!kNameTests[kNumNameTests - 1].bAliasOfNext, "the last row has no next row");

bool bRowMatches(const NameTest& t, const char* name) {
    if (t.match == NameMatch::Segment)
        return name[0] == t.keyword[0] && static_cast<unsigned char>(name[1]) <= 0x39;
    return std::strncmp(name, t.keyword, std::strlen(t.keyword)) == 0;
}

// Every family that decodes objects; its rows name the table's keywords.
constexpr std::span<const ObjectRow> (*kFamilies[])() = {
    systemObjectRows, channelObjectRows, slavesObjectRows, rtuObjectRows, circuitObjectRows, databaseObjectRows,
    mqttObjectRows,   rbeObjectRows,     brokerObjectRows, cloudObjectRows, automationObjectRows, unitObjectRows,
    hostlinksObjectRows, serversObjectRows, podsObjectRows,
    networkObjectRows, netsvcObjectRows,
};

// The body for a lower-cased name; null when no row takes it or the row
// has no body yet.
ObjectBody pSelectBody(const char* name) {
    static const std::vector<ObjectBody> bodies = [] {
        std::vector<ObjectBody> b;
        iJoinObjectRows(objectFamilies(), b);
        return b;
    }();
    const int row = iNameTestRow(name);
    if (row == 0) return nullptr;
    int i = row - 1;
    while (kNameTests[i].bAliasOfNext) ++i;
    return bodies[static_cast<size_t>(i)];
}

// The name for the report of a refused file name: blots out what a
// terminal would act on.
std::string sPrintable(const char* s) {
    std::string r;
    for (; *s; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        r += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return r;
}

// The object's name comes from the file, so it is only used as a plain
// file name in the working directory.
bool bDumpNameOk(const char* name) {
    if (name[0] == '.') return false;
    for (const char* s = name; *s; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (c == '/' || c < 0x20 || c >= 0x7F) return false;
    }
    return true;
}

void vWriteDumpFile(const UffObject& o) {
    if (!bDumpNameOk(o.name)) {
        vReportError("\nERROR: @@%s@@ is no file name for a dump; nothing written\n", sPrintable(o.shown).c_str());
        return;
    }
    // 0644 whatever the umask, unless the tree gives its place a mode; no
    // links followed: a link planted under an object's name is not written through.
    if (!bWriteTreeBytes(o.name, o.pData, o.uSize, 0644, true)) vDbg("Dump file %s not written (errno %d)\n", o.name, errno);
}

// How many entries to skip or back over; empty is 0.
long lAskCount(bool bBack) {
    clrscr();
    gotoxy(1, 2);
    if (bBack)
        cprintf("\n\nEnter number of entries to back over ");
    else
        cprintf("\n\nEnter number of entries to skip ");
    unsigned char edit[8] = {4, 0};  // three digits
    my_cgets(edit, "0123456789", multi_task);
    edit[sizeof edit - 1] = 0;
    return std::atol(reinterpret_cast<const char*>(edit + 2));
}

enum class PauseKey { Next, Quit, Skip, Back };

PauseKey ePause(long lRemain, long& lCount) {
    cprintf("\n  Press Any Key.  Q to quit.  S to skip 'N' Entries.  B to Backup. [%ld remain]", lRemain);
    static constexpr char kSpin[] = ":;<=>?";
    size_t k = 0;
    while (!kbhit()) {
        cprintf("\r%c", kSpin[k]);
        k = (k + 1) % (sizeof kSpin - 1);
        delay(100);
    }
    switch (wait_key()) {
        case 'q':
        case 'Q':
            return PauseKey::Quit;
        case 's':
        case 'S':
            lCount = lAskCount(false);
            return PauseKey::Skip;
        case 'b':
        case 'B':
            lCount = lAskCount(true);
            return PauseKey::Back;
        default:
            return PauseKey::Next;
    }
}

// A number in the name that is not all digits (a letter O for a zero) has
// been read as far as its digits go: the object may have landed on another
// RTU, circuit or slave than the one meant, or on none.
void vWarnMisreadName(const UffObject& o) {
    NameField f;
    if (!bNameFieldMisread(&f)) return;
    // The field as stored when it is a piece of the object's own name.
    std::string field = f.text;
    const std::string_view shown(o.shown);
    if (f.from + f.text.size() <= shown.size()) {
        std::string piece(shown.substr(f.from, f.text.size()));
        std::string lower = piece;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        if (lower == f.text) field = piece;
    }
    vWarningToStderr("UFF object %s has \"%s\" for a number in its name; read as far as its digits go",
                     sPrintable(o.shown).c_str(), sPrintable(field.c_str()).c_str());
}

// The object's own copy, exactly its size, owned by the model for the run.
uint8_t* pObjectCopy(const uint8_t* from, size_t size) {
    auto copy = std::make_unique<uint8_t[]>(size);
    if (size) std::memcpy(copy.get(), from, size);
    uint8_t* p = copy.get();
    M.objectBytes.push_back(std::move(copy));
    return p;
}

}  // namespace

std::vector<std::span<const ObjectRow>> objectFamilies() {
    std::vector<std::span<const ObjectRow>> all;
    for (const auto rows : kFamilies) all.push_back(rows());
    return all;
}

int iJoinObjectRows(std::span<const std::span<const ObjectRow>> families, std::vector<ObjectBody>& bodies,
                    std::vector<std::string>* faults) {
    bodies.assign(kNumNameTests, nullptr);
    int n = 0;
    auto fault = [&](std::string text) {
        ++n;
        if (faults) faults->push_back(std::move(text));
    };
    for (const auto& family : families) {
        for (const ObjectRow& r : family) {
            const std::string key = r.keyword ? r.keyword : "";
            int i = 0;
            while (i < kNumNameTests && key != kNameTests[i].keyword) ++i;
            if (i == kNumNameTests)
                fault("\"" + key + "\" is no entry of the name table");
            else if (!r.body)
                fault("\"" + key + "\" has no body");
            else if (kNameTests[i].bAliasOfNext)
                fault("\"" + key + "\" takes the body of the next row");
            else if (bodies[static_cast<size_t>(i)])
                fault("\"" + key + "\" has two bodies");
            else
                bodies[static_cast<size_t>(i)] = r.body;
        }
    }
    return n;
}

int iNameTestRow(const char* lowerName) {
    if (!lowerName || !lowerName[0]) return 0;
    // Only rows whose keyword begins with the name's first character can
    // match; kept in table order, so the first hit is the table's first hit.
    struct ByFirst {
        std::vector<uint8_t> rows[256];
        ByFirst() {
            for (int i = 0; i < kNumNameTests; ++i)
                rows[static_cast<unsigned char>(kNameTests[i].keyword[0])].push_back(static_cast<uint8_t>(i));
        }
    };
    static const ByFirst index;
    for (const uint8_t i : index.rows[static_cast<unsigned char>(lowerName[0])])
        if (bRowMatches(kNameTests[i], lowerName)) return i + 1;
    return 0;
}

int ParseUff(uint8_t* image, size_t imageSize, uint32_t N, bool bOwnCopies) {
    if (N <= 2 || N > saltrune::UFF_MAX_OBJECTS) {
        cprintf("ERROR-102: Bad Number of Objects %d\n\r", static_cast<int>(N));
        return 102;
    }
    // Entries past the end of the image cannot be read at all.
    long lEntries = static_cast<long>(N);
    const long lFit = imageSize > UFF_HEADER_SIZE ? static_cast<long>((imageSize - UFF_HEADER_SIZE) / UFF_ENTRY_SIZE) : 0;
    if (lFit < lEntries) {
        vReportError("\nERROR: UFF directory of %ld entries runs past the end of the file; %ld entries read\n",
                     lEntries, lFit);
        lEntries = lFit;
    }

    long lRemain = lEntries;
    long lPos = 0;
    while (lRemain-- > 0) {
        uint8_t* e = image + UFF_HEADER_SIZE + static_cast<size_t>(lPos) * UFF_ENTRY_SIZE;
        saltrune::UffEntry entry;
        saltrune::ByteReader er(e, UFF_ENTRY_SIZE);
        entry.bRead(er);  // lies inside the image: the entry count is capped above
        UffObject o;
        std::memcpy(o.shown, entry.acName.data(), UFF_NAME_SIZE);
        o.shown[UFF_NAME_SIZE] = '\0';
        // The directory keeps the lower-cased name: a walk that comes back
        // (the pause prompt) sees it so.
        for (size_t i = 0; i < UFF_NAME_SIZE && entry.acName[i]; ++i) {
            char& c = entry.acName[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
            e[i] = static_cast<uint8_t>(c);
        }
        std::memcpy(o.name, entry.acName.data(), UFF_NAME_SIZE);
        o.name[UFF_NAME_SIZE] = '\0';
        o.uSize = entry.uSize;
        o.uOffset = entry.uOffset;
        o.lRemaining = lRemain + 1;

        if (o.name[0] == '\0' || o.uOffset == 0) {
            cprintf("ERROR-103: UFF-Object NULL name or size=0\n\r");
            return 103;
        }

        if (!saltrune::bUffEntryInside(entry, imageSize)) {
            vReportError("\nERROR: @@%s@@ %u bytes @ %u lies outside the file (%zu bytes); skipped\n",
                         sPrintable(o.shown).c_str(), o.uSize, o.uOffset, imageSize);
        } else {
            o.pData = bOwnCopies ? pObjectCopy(image + o.uOffset, o.uSize) : image + o.uOffset;
            if (S.bCreateDnld) vWriteDumpFile(o);
            ObjectBody body = pSelectBody(o.name);
            // A misspelt name would otherwise leave its part of the unit out
            // without a word at the print levels that hide the dump.
            if (!body && iNameTestRow(o.name) == 0)
                vWarningToStderr("UFF object %s matches no known object name; skipped",
                                 sPrintable(o.shown).c_str());
            if (body) {
                vForgetNameFields();
                body(o);
                vWarnMisreadName(o);
            } else if (S.AbbrOut != 1) {
                vReportHeader(o);
                vHexDump(o.pData, o.uSize);
            } else {
                o.bSkipPause = true;
            }
        }

        long lNext = lPos + 1;
        if (S.bPauseEntry && !o.bSkipPause) {
            long n = 0;
            switch (ePause(lRemain, n)) {
                case PauseKey::Quit:
                    return 0;
                case PauseKey::Skip:
                    lRemain -= n;
                    lNext += n;
                    if (lRemain <= 0) {  // the last entry comes next
                        lNext = lEntries - 1;
                        lRemain = 1;
                    }
                    break;
                case PauseKey::Back:
                    lRemain += n + 1;
                    lNext -= n + 1;
                    if (lRemain >= lEntries) {  // from the top again
                        lNext = 0;
                        lRemain = lEntries;
                    }
                    break;
                case PauseKey::Next:
                    break;
            }
        }
        lPos = lNext;
    }
    return 0;
}

}  // namespace uff
