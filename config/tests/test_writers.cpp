// Writer helpers, the launch files, the channel files and the watchdog file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "model/model.hpp"
#include "saltrune/launcher.hpp"
#include "build/write_launch.hpp"
#include "build/writers.hpp"

// The runtime library expects every program to own the module's reconfigure
// flag; this test program is no module. Weak, so a definition elsewhere wins.
__attribute__((weak)) uint8_t _fReconfigure = 0;

namespace fs = std::filesystem;
using namespace uff;

namespace {

using Rec = std::tuple<int, std::string, std::string, std::string>;  // Maxinst, CfgName, Module, LogName

// Rewinds first, so it returns the whole stream wherever the last write or read left off; the
// rewind is also what C requires between writing and reading on one update stream. Reading stops
// at the end of the file, so a log read this way can go on being written.
std::string sReadStream(std::FILE* fp) {
    std::string s;
    std::rewind(fp);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
    return s;
}

// A file that can't be opened gives the text "<missing>" and not an empty string, which tells it
// apart from a file that exists but is empty.
std::string sReadFile(const fs::path& p) {
    std::FILE* fp = std::fopen(p.c_str(), "rb");
    if (!fp) return "<missing>";
    std::string s = sReadStream(fp);
    std::fclose(fp);
    return s;
}

// The records as the runtime's launcher reads them; Priority and DiagLevel
// are checked here for every record (always 0 and 4).
std::vector<Rec> vParse(const std::string& text) {
    // The reader takes a stream, so the text goes through a temporary file; without the rewind it
    // would start reading at the end. Reading stops at the first result other than 1, so records
    // after that point would be absent from the returned list.
    std::FILE* fp = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), fp);
    std::rewind(fp);
    std::vector<Rec> out;
    LaunchRecord r;
    while (iReadLaunchRecord(fp, &r) == 1) {
        EXPECT_EQ(r.Priority, 0);
        EXPECT_EQ(r.DiagLevel, 4);
        out.emplace_back(r.Maxinst, r.CfgName, r.Module, r.LogName);
    }
    std::fclose(fp);
    return out;
}

std::string sRootText() {
    std::FILE* fp = std::tmpfile();
    vWriteSystemLaunch(fp);
    std::string s = sReadStream(fp);
    std::fclose(fp);
    return s;
}

// Reads four bytes, lowest first, starting from the top one: 05 00 00 80 becomes 0x80, 0x8000,
// 0x800000 and then 0x80000005. at() throws when the string is too short, so check the size before
// calling.
uint32_t uLe32(const std::string& s, size_t off) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s.at(off + i));
    return v;
}

const Rec kWatchdog{1, "Watchdog.1.cfg", "WatchdogPulser", "WATCHDOG"};

// M, S and g_iWriteFailures are globals that the writers read or change, so each test starts by
// resetting them and gets an empty directory of its own.
class Writers : public ::testing::Test {
protected:
    void SetUp() override {
        vResetModel();
        S = Settings{};
        g_iWriteFailures = 0;
        M._lNuskVariant = 0;
        tmp_ = fs::temp_directory_path() / ("uff_writers_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(tmp_);
        fs::create_directories(tmp_);
    }
    void TearDown() override {
        // Tests that need a log put a tmpfile() in S.pDbg and leave it open; closing it here has
        // to come before the next SetUp() replaces S and with it the pointer.
        if (S.pDbg) std::fclose(S.pDbg);
        S.pDbg = nullptr;
        fs::remove_all(tmp_);
    }
    std::string sDbg() { return S.pDbg ? sReadStream(S.pDbg) : std::string(); }
    fs::path tmp_;
};

// ------------------------------------------------------------ root file

TEST_F(Writers, RootFileWithOnlyChannels) {
    M.chan.masters.append();
    M.chan.masters.append();
    const std::string text = sRootText();
    EXPECT_EQ(vParse(text), (std::vector<Rec>{kWatchdog, {32, "Channel??.1.cfg", "SaltruneChan", "CHANNL%02d"}}));

    // Header block, then each record opens with two newlines; one final newline.
    const size_t first = text.find("\n\n# This is the Saltrune watchdog pulser routine.  Never kill this\n"
                                   "# process once it has been started\n1\n");
    ASSERT_NE(first, std::string::npos);
    // The header block is 1380 characters long: its last five '#' are at 1375 to 1379, and the two
    // newlines of the first record follow at 1380.
    EXPECT_EQ(first, 1380u);
    EXPECT_EQ(text.substr(0, 3), "\n##");
    EXPECT_EQ(text.substr(1375, 5), "#####");
    EXPECT_NE(text.find("\n\n# This is the Saltrune Master Channels.\n32\nChannel??.1.cfg\n"), std::string::npos);
    // size() - 3 is unsigned and would wrap on a shorter text, so stop the test first.
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(text.size() - 3), "\n4\n");

    S._alCustFlags[OPT_ALLOW_99_CHANNELS] = 1;
    EXPECT_EQ(std::get<0>(vParse(sRootText()).at(1)), 99);
}

TEST_F(Writers, WatchdogRecordCommentedOutOnlyWhenOff) {
    M.chan.masters.append();
    // -1 means off: the six fields stay in the file, each behind a '#', and the launcher's reader
    // skips them, so the channel record comes first. An interval of 0 below still counts as on.
    S.xWDog[0] = -1;
    const std::string off = sRootText();
    EXPECT_NE(off.find("# process once it has been started\n#1\n#Watchdog.1.cfg\n#WatchdogPulser\n#WATCHDOG\n#0\n#4\n\n#"),
              std::string::npos);
    EXPECT_EQ(vParse(off), (std::vector<Rec>{{32, "Channel??.1.cfg", "SaltruneChan", "CHANNL%02d"}}));

    S.xWDog[0] = 0;
    EXPECT_EQ(vParse(sRootText()).at(0), kWatchdog);
}

// A list of n default nodes, as n decoded objects leave it.
template <class List>
void vNodes(List& list, size_t n) {
    while (list.size() < n) list.append();
}

struct RootCase {
    const char* name;
    std::function<void()> setup;
    std::vector<Rec> records;  // after the watchdog record
};

TEST_F(Writers, ConditionalRootRecords) {
    // Some cases sit next to a limit. Nine DNP outstations use a one-digit file pattern and
    // Maxinst 9, ten switch to two digits and 24. A count in wNumKalvet[15] brings a PlcEngine
    // record, while one in wNumKalvet[16] alone brings none.
    const std::vector<RootCase> cases = {
        {"dnp 9", [] { vNodes(M.slv.dnpOutstations, 9); }, {{9, "DnpOutstation?.1.cfg", "DnpOutstation", "DNPOUTS%01d"}}},
        {"dnp 10", [] { vNodes(M.slv.dnpOutstations, 10); }, {{24, "DnpOutstation??.1.cfg", "DnpOutstation", "DNPOUT%02d"}}},
        {"tty plain", [] { vNodes(M.slv.ttyClients, 2); }, {{32, "TtyClient??.1.cfg", "TtyClient", "TTYCLI%02d"}}},
        {"tty all aes",
         [] {
             // As many AES entries as clients: the plain TtyClient record is left out. With one
             // AES entry for three clients, as in the next case, both records are written.
             vNodes(M.slv.ttyClients, 3);
             vNodes(M.slv.aesDorvaxes, 3);
         },
         {{32, "TtyClientAes??.1.cfg", "TtyClientAes", "TTYCLI%02d"}}},
        {"tty mixed",
         [] {
             vNodes(M.slv.ttyClients, 3);
             vNodes(M.slv.aesDorvaxes, 1);
         },
         {{32, "TtyClient??.1.cfg", "TtyClient", "TTYCLI%02d"},
          {32, "TtyClientAes??.1.cfg", "TtyClientAes", "TTYCLI%02d"}}},
        {"tty servers", [] { vNodes(M.slv.ttyServers, 1); }, {{32, "TtyServer??d.*.cfg", "TtyServerd", "TTYSV%02dd"}}},
        {"tty servers only1",
         [] {
             vNodes(M.slv.ttyServers, 1);
             S._alCustFlags[OPT_TSERV_ONLY1] = 1;
         },
         {{32, "Tty1Server??.1.cfg", "Tty1Server", "TTY1SV%02d"}}},
        {"hcp", [] { M.wNumHcpRbes = 1; }, {{3, "HcpRbeServer?.1.cfg", "HcpRbeServer", "HCPRBSV%01d"}}},
        {"hcp legacy",
         [] {
             M.wNumHcpRbes = 1;
             S._alCustFlags[12] = 1;  // KQ_LEGACY_HCP
         },
         {{3, "HcpRbeServer?.1.cfg", "HcpRbeServerAlt", "HCPRBSV%01d"}}},
        {"converters", [] { vNodes(M.slv.mbConvs, 3); },
         {{16, "MbProtocolConverter??.*.cfg", "MbProtocolConverter", "MBCNVT03"}}},
        {"kalvet 15", [] { M.rtu.wNumKalvet[15] = 1; }, {{16, "Kalvet??.1.cfg", "PlcEngine", "KALVET%01x"}}},
        {"kalvet 16 only", [] { M.rtu.wNumKalvet[16] = 1; }, {}},
        {"snet 532",
         [] {
             // lVersion picks the server: 532 gives BoskMcpServer, 530 and 533 give SnetMcpServer,
             // 531 gives RnetMcpServer. 534 gives no record, the same result as having no node.
             M.slv.snets.append()->lVersion = 532;
         },
         {{2, "BoskMcpServer.1.cfg", "BoskMcpServer", "BOSKMCPS"}}},
        {"snet 530",
         [] {
             M.slv.snets.append()->lVersion = 530;
         },
         {{2, "SnetMcpServer.1.cfg", "SnetMcpServer", "SNETMCPS"}}},
        {"snet 533",
         [] {
             M.slv.snets.append()->lVersion = 533;
         },
         {{2, "SnetMcpServer.1.cfg", "SnetMcpServer", "SNETMCPS"}}},
        {"snet 531",
         [] {
             M.slv.snets.append()->lVersion = 531;
         },
         {{2, "RnetMcpServer.1.cfg", "RnetMcpServer", "RNETMCPS"}}},
        {"snet 534",
         [] {
             M.slv.snets.append()->lVersion = 534;
         },
         {}},
        {"no snet object", [] {}, {}},
        {"nusk 1",
         [] {
             M.wNumNusk = 1;
             M._lNuskVariant = 1;
         },
         {{2, "NuskProt.1.cfg", "NuskProt", "NUSKMDBS"},
          {10, "NuskTserv?d.*.cfg", "NuskTservd", "NUSTS%02dd"},
          {10, "NuskUserv?.1.cfg", "NuskUserv", "NUSKUSV%d"}}},
    };
    for (const RootCase& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp() runs once for the whole test, so each case has to clear what the previous one
        // left. Replacing S loses an open S.pDbg, so a case must not open one.
        vResetModel();
        S = Settings{};
        M._lNuskVariant = 0;
        c.setup();
        std::vector<Rec> want{kWatchdog};
        want.insert(want.end(), c.records.begin(), c.records.end());
        EXPECT_EQ(vParse(sRootText()), want);
    }
}

// The object counts 2 and 3 go into the comment lines only; Maxinst stays at 32 and 16.
TEST_F(Writers, CountedCommentsOfRootRecords) {
    vNodes(M.slv.netSlaves, 2);
    vNodes(M.slv.mbConvs, 3);
    const std::string text = sRootText();
    EXPECT_NE(text.find("\n\n# This is the Saltrune 2 Network Modbus Slave Servers.\n32\nMbTcpSlave??d.*.cfg\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n\n# This is the Saltrune's 3 Async Modbus Protocol Converts\n16\n"), std::string::npos);
}

TEST_F(Writers, NuskLogNames) {
    // Apart from variant 1, the name is NUSKV_ and the first two characters of the number printed
    // with at least two digits, eight characters in all: 2 gives 02, 123 is cut to 12 and -5 fits
    // as it is.
    const std::vector<std::pair<int32_t, std::string>> cases = {
        {1, "NUSKMDBS"}, {2, "NUSKV_02"}, {12, "NUSKV_12"}, {99, "NUSKV_99"},
        // Outside the known variants: still a name, never an empty line.
        {0, "NUSKV_00"}, {123, "NUSKV_12"}, {-5, "NUSKV_-5"},
    };
    for (const auto& [variant, name] : cases) EXPECT_EQ(sNuskLogName(variant), name) << variant;

    // Variant 40 still gets its record and a name made the same way, but leaves a warning in the
    // log, so the log has to be open before the root file is written.
    S.pDbg = std::tmpfile();
    M.wNumNusk = 1;
    M._lNuskVariant = 40;
    EXPECT_EQ(std::get<3>(vParse(sRootText()).at(1)), "NUSKV_40");
    EXPECT_NE(sDbg().find("WARN: unknown NUSK variant 40"), std::string::npos);
}

// The setup order doesn't matter: the expected list follows the writer's own order, which this
// test pins down. A new root record needs its count set here and its module at the right place
// below.
TEST_F(Writers, EveryRootRecordInOrder) {
    vNodes(M.slv.muxes, 1);
    M.wNumUdp = M.mq.wNumMqPub = M.mq.wNumTarsPub = M.mq.wNumMqXPub = M.mq.wNumSolva = 1;
    vNodes(M.slv.comSlaves, 1);
    M.wNumHcpRbes = M.rbe.wNumMqttPublisher = M.rbe.wNumMqttPublisherX = M.rbe.wNumMQttRbePr = 1;
    M.cloud.wNumJSON = M.cloud.wNumJSONLEG = M.cloud.wNumSNF = M.unit.wNumWebPoster = M.unit.wNumDumps = M.aut.wNumMeasurementPublisher = 1;
    M.aut._uNumRP_Objects = M.slv.wNumDialBkup = 1;
    vNodes(M.slv.dnpOutstations, 1);
    vNodes(M.slv.bacnetSlaves, 1);
    vNodes(M.slv.ttyClients, 2);
    vNodes(M.slv.aesDorvaxes, 1);
    vNodes(M.slv.ttyServers, 1);
    vNodes(M.slv.netSlaves, 1);
    vNodes(M.slv.mbConvs, 1);
    vNodes(M.slv.udpGateways, 1);
    M.wNumNusk = 1;
    M.cloud.wNumSparkB = M.cloud.wNumSparkRBE = 1;
    M.rtu.wNumKalvet[0] = 1;
    M.chan.masters.append();
    M.slv.snets.append()->lVersion = 530;
    M._lNuskVariant = 1;
    const std::string text = sRootText();
    // The launcher splits long record lines, which would shift every later
    // record; only comments may be longer (it skips them whole).
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        if (text[start] != '#') {
            EXPECT_LT(nl - start, LAUNCH_LINE_MAX) << text.substr(start, nl - start);
        }
    EXPECT_NE(text.find("\n\n# Auto Process MeasurementPublisher, TimeSync, HeartBeat, RPN-Logic, "
                        "MQttFileCmds, etc...\n2\nReportProc.1.cfg\n"),
              std::string::npos);
    std::vector<std::string> modules;
    for (const Rec& r : vParse(text)) modules.push_back(std::get<2>(r));
    EXPECT_EQ(modules, (std::vector<std::string>{
                           "WatchdogPulser", "UdpRouter", "MuxManager", "SaltruneChan", "MqttLegacyClient",
                           "MqttLegacyClient", "MqttLegacyClient", "Solvane", "ModbusSlave", "HcpRbeServer",
                           "MqttPublisher", "MqttPublisherX", "MqttPublisher2", "JsonPublisher", "JsonPublisher",
                           "StoreAndForward", "WebPoster", "RbeRefresher", "MeasurementPublisher", "ReportProc",
                           "PlcEngine", "DialFallback", "DnpOutstation", "BacnetServer", "TtyClient", "TtyClientAes",
                           "TtyServerd", "MbTcpSlaved", "MbProtocolConverter", "UdpGateway", "NuskProt", "NuskTservd",
                           "NuskUserv", "SnetMcpServer", "SparkplugEz", "SparkplugPublisher"}));
}

// ------------------------------------------------------- channel files

TEST_F(Writers, ChannelFilesOfAChannelWithoutRtus) {
    MasterNode node;
    node.lChannel = 7;
    std::strcpy(node.acName, "North");
    // The directory has to exist before the call, as the failure test at the end shows. The
    // channel's own record goes beside it as Channel07.1.cfg, while Launch.conf and DBM.1.cfg go
    // inside.
    const fs::path dir = tmp_ / "Channel07";
    fs::create_directories(dir);
    vWriteMasters(&node, dir.string(), nullptr);
    EXPECT_EQ(g_iWriteFailures, 0);

    const std::string launch = sReadFile(dir / "Launch.conf");
    EXPECT_EQ(vParse(launch), (std::vector<Rec>{{1, "DBM.1.cfg", "BasicPointDatabase", "CHN07DBM"},
                                                {1, "SCAN.1.cfg", "ScanScheduler", "CHN07SCN"}}));
    EXPECT_EQ(launch.rfind("#####", 0), 0u);
    EXPECT_NE(launch.find("This is the channel 7 configuration file, which also\n"
                          "#               serves as the channel 7 launch instruction file."),
              std::string::npos);
    EXPECT_NE(launch.find("exists in the channel7\n"), std::string::npos);
    EXPECT_NE(launch.find("\n# This is the Database Manager, only one per channel.\n1\nDBM.1.cfg\n"), std::string::npos);

    const std::string chan = sReadFile(tmp_ / "Channel07.1.cfg");
    // The explicit lengths keep the zero bytes, which would otherwise end the literal. Four
    // leading bytes, five letters and 11 zeros make 20 bytes, so the name is padded with zeros to
    // 16.
    EXPECT_EQ(chan, std::string("\x01\x00\x01\x00North", 9) + std::string(11, '\0'));
    EXPECT_EQ(sReadFile(dir / "DBM.1.cfg"), std::string("\x01\x00\x01\x00\x00\x00\x00\x00", 8));
}

TEST_F(Writers, ChannelLaunchVariants) {
    MasterNode node;
    node.lChannel = 7;
    const fs::path dir = tmp_ / "Channel07";
    fs::create_directories(dir);
    // The option and the customer are set together, so the test shows their joint effect and not
    // which one changes which field: against the test above, both modules and the database's log
    // name differ.
    S._alCustFlags[OPT_EXTRA_RBE_FLAGS] = 1;
    S._sCustomer = "dRUMMEL";
    vWriteMasters(&node, dir.string(), nullptr);
    EXPECT_EQ(vParse(sReadFile(dir / "Launch.conf")),
              (std::vector<Rec>{{1, "DBM.1.cfg", "PointDatabase", "CH07XDBM"},
                                {1, "SCAN.1.cfg", "SequenceScheduler", "CHN07SCN"}}));
}

TEST_F(Writers, MasterRecordsOncePerSlotOrBit) {
    // The flags remember across calls what has been written. Slot 12 holds three programs, one per
    // bit, so bits 0, 1 and 2 leave 1 + 2 + 4 = 7 and the repeated bit 0 adds no record. The ten
    // calls give seven records.
    std::vector<uint8_t> flags(MASTER_FLAG_SLOTS, 0);
    std::FILE* fp = std::tmpfile();
    vWriteMasterLaunchRecord(fp, flags.data(), 12, 0, 7, 1);
    vWriteMasterLaunchRecord(fp, flags.data(), 12, 0, 7, 1);
    vWriteMasterLaunchRecord(fp, flags.data(), 12, 1, 7, 1);
    vWriteMasterLaunchRecord(fp, flags.data(), 12, 2, 7, 1);
    vWriteMasterLaunchRecord(fp, flags.data(), 21, 0, 7, 1);
    vWriteMasterLaunchRecord(fp, flags.data(), 21, 1, 7, 1);  // a whole-slot program takes no bits
    // The last argument shows up in the comment line as (88). The call with 89 finds slot 77
    // already used, so neither a second record nor a (89) appears.
    vWriteMasterLaunchRecord(fp, flags.data(), 77, 0, 7, 88);
    vWriteMasterLaunchRecord(fp, flags.data(), 77, 0, 7, 89);
    // The channel number is written in hexadecimal in these log names: 11 becomes b and 26 becomes
    // 1a.
    vWriteMasterLaunchRecord(fp, flags.data(), 205, 0, 11, 205);
    vWriteMasterLaunchRecord(fp, flags.data(), 69, 0, 26, 69);
    const std::string text = sReadStream(fp);
    std::fclose(fp);
    EXPECT_EQ(vParse(text), (std::vector<Rec>{
                                {-999, "ModbusPoller?????.1.cfg", "ModbusPoller", "MBQURY07"},
                                {-999, "SosPoller?????.1.cfg", "SosPoller", "SOSQRY07"},
                                {-999, "PasThru?????.1.cfg", "ModbusPoller", "P-THRU07"},
                                {-999, "ModbusSpy?????.1.cfg", "ModbusSpy", "MBSSPY07"},
                                {-999, "NmeaPoller?????.1.cfg", "NmeaPoller", "NMEA__07"},
                                {-999, "BacnetPoller?????.1.cfg", "BacnetPoller", "BACntIPb"},
                                {-999, "Plc2Poller?????.1.cfg", "Plc2Poller", "PLC2QRY1a"},
                            }));
    EXPECT_EQ(flags[12], 7);
    EXPECT_EQ(flags[21], 1);
    EXPECT_EQ(text.rfind("\n#This is the Saltrune Modbus Master protocol.\n-999\n", 0), 0u);
    EXPECT_NE(text.find("\n#This is the Saltrune NMEA Master protocol(88).\n"), std::string::npos);
    EXPECT_EQ(text.find("(89)"), std::string::npos);
}

TEST_F(Writers, UnknownMasterSlotWritesNothing) {
    S.pDbg = std::tmpfile();
    std::vector<uint8_t> flags(MASTER_FLAG_SLOTS, 0);
    std::FILE* fp = std::tmpfile();
    vWriteMasterLaunchRecord(fp, flags.data(), 13, 0, 3, 13);
    vWriteMasterLaunchRecord(fp, flags.data(), 15, 2, 3, 15);  // the Ludsen slot has two programs only
    vWriteMasterLaunchRecord(fp, flags.data(), 5000, 0, 3, 1);
    EXPECT_EQ(sReadStream(fp), "");
    std::fclose(fp);
    EXPECT_EQ(flags[13], 0);
    EXPECT_EQ(flags[15], 0);
    EXPECT_NE(sDbg().find("ERROR: CHAN=3, no master launch record for slot 13 bit 0"), std::string::npos);
}

// ------------------------------------------------------- watchdog file

TEST_F(Writers, WatchdogFile) {
    // size is 8 without a port and 12 with one, the port being the third word. word is the period
    // as stored; in the last row its top bit is set as well, so 5 becomes 0x80000005. A period of
    // -1 has every bit set already and would look the same with the mark.
    struct Case {
        int32_t period, port;
        bool tessik;
        size_t size;
        uint32_t word;
    };
    const Case cases[] = {
        {2, 0, false, 8, 2},
        {2, 0x378, false, 12, 2},
        {-1, 0, false, 8, 0xFFFFFFFFu},
        {-1, 0, true, 8, 0xFFFFFFFFu},
        {5, 0x2F8, true, 12, 0x80000005u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        // Needed for each case, because vWriteWatchdog() writes the marked period back into
        // S.xWDog[0].
        S = Settings{};
        S.xWDog[0] = c.period;
        S.xWDog[1] = c.port;
        S._alCustFlags[OPT_TESSIK_PROJECT] = c.tessik ? 1 : 0;
        vWriteWatchdog(tmp_.string(), nullptr);
        const std::string f = sReadFile(tmp_ / "Watchdog.1.cfg");
        ASSERT_EQ(f.size(), c.size);
        EXPECT_EQ(uLe32(f, 0), 0x00010001u);
        EXPECT_EQ(uLe32(f, 4), c.word);
        if (c.size == 12) {
            EXPECT_EQ(uLe32(f, 8), static_cast<uint32_t>(c.port));
        }
        EXPECT_EQ(static_cast<uint32_t>(S.xWDog[0]), c.word);  // the mark stays in the model
    }
}

// ------------------------------------------------------------- helpers

TEST_F(Writers, NameFilters) {
    // The filters change the text in place, so they need arrays and not literals. They return the
    // length, not the number of replacements: 5 for "a b c", where two spaces are replaced.
    char a[] = "a b c";
    EXPECT_EQ(vSpaceToUScore(a), 5);
    EXPECT_STREQ(a, "a_b_c");
    char b[] = "x=1*2#3";
    EXPECT_EQ(vNoBadChars(b), 7);
    EXPECT_STREQ(b, "x-1@2$3");
    char e[] = "";
    EXPECT_EQ(vSpaceToUScore(e), 0);
}

TEST_F(Writers, MatchGlobal) {
    struct Case {
        const char* text;
        const char* global;
        const char* key;  // null: no match
        const char* value;
    };
    // key is the reference with its braces, value the text up to a tab or newline with spaces
    // turned into underscores. In "${A}x${B}" the first reference in the text wins, although B is
    // defined first. Text without a complete ${...}, an undefined name or a null global gives no
    // match.
    const Case cases[] = {
        {"topic/${SITE}/data", "A=1\nSITE=North field\n", "${SITE}", "North_field"},
        {"topic/${SITE/data", "SITE=North\n", nullptr, nullptr},
        {"topic/SITE}/data", "SITE=North\n", nullptr, nullptr},
        {"${ID}", "SID=7\nID=8\n", "${ID}", "8"},  // a name matches only at a line start
        {"${NONE}", "SITE=North\n", nullptr, nullptr},
        {"${A}x${B}", "B=2\nA=1\tz\n", "${A}", "1"},
        {"${A}", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const char* value = nullptr;
        const char* key = pMatchGlobal(c.text, &value, c.global, nullptr);
        if (!c.key) {
            EXPECT_EQ(key, nullptr);
            continue;
        }
        ASSERT_NE(key, nullptr);
        EXPECT_STREQ(key, c.key);
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value, c.value);
    }
}

TEST_F(Writers, MatchGlobalLogsNoValuesAndCutsLongOnes) {
    std::FILE* log = std::tmpfile();
    const char* value = nullptr;
    const std::string global = "USER=admin\nPASS=secret99\nLONG=" + std::string(300, 'v') + "\n";
    const char* key = pMatchGlobal("pw=${PASS}", &value, global.c_str(), log);
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(value, "secret99");
    const std::string text = sReadStream(log);
    std::fclose(log);
    EXPECT_NE(text.find("\nInside MatchGlobal\n"), std::string::npos);
    EXPECT_NE(text.find("\nGot Close Brace\n"), std::string::npos);
    // The log may trace the steps of the search but must hold neither the value found nor the one
    // on the line before it.
    EXPECT_EQ(text.find("secret99"), std::string::npos);
    EXPECT_EQ(text.find("admin"), std::string::npos);

    ASSERT_NE(pMatchGlobal("${LONG}", &value, global.c_str(), nullptr), nullptr);
    EXPECT_EQ(std::strlen(value), 127u);
    EXPECT_EQ(pMatchGlobal(("${" + std::string(70, 'K') + "}").c_str(), &value, global.c_str(), nullptr), nullptr);
}

TEST_F(Writers, FailedFilesAreCountedAndSkipped) {
    S.pDbg = std::tmpfile();
    // The test doesn't create these directories, so the opens below fail. The count goes up by one
    // per file: 1 for pOpenOut(), 1 for the watchdog file and 4 for the channel, 6 in total. The
    // channel writer goes on after its first failure.
    const std::string missing = (tmp_ / "no" / "such").string();
    EXPECT_EQ(pOpenOut(missing + "/x.cfg", "w"), nullptr);
    EXPECT_EQ(g_iWriteFailures, 1);
    EXPECT_NE(sDbg().find("ERROR: Could not create " + missing + "/x.cfg: No such file or directory\n"),
              std::string::npos);

    vWriteWatchdog(missing, nullptr);
    EXPECT_EQ(g_iWriteFailures, 2);
    MasterNode node;
    node.lChannel = 3;
    vWriteMasters(&node, missing + "/Channel03", nullptr);  // channel record, DBM.1.cfg, Launch.conf, SCAN.1.cfg
    EXPECT_EQ(g_iWriteFailures, 6);
}

}  // namespace
