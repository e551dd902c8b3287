// The module spine on a test port: the configuration, identity values,
// output slots, row set-up, subscription phase, output checks and the row
// walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "diag_capture.hpp"
#include "report/report_defs.hpp"
#include "report_proc.hpp"
#include "rtu_test_port.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune/wire.hpp"
#include "saltrune_test/fake_mqtt_client.hpp"

using namespace saltrune;
using namespace saltrune::automation;
using rtu_test::Bytes;
using rtu_test::kOwnQid;
namespace fs = std::filesystem;

namespace {

// Matches a part of a line, so a test can name just the text it cares about and leave out what the
// logger puts around it.
bool bHas(const std::vector<std::string>& lines, const std::string& s) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
}

// The test port with a queue depth per queue (none set: the query fails).
class Port : public rtu_test::RtuTestPort {
public:
    Port() { vCountsOnly(); }
    // A delivery as the MQTT client makes it.
    void vSubData(int iQid, const std::string& sTopic, const Bytes& payload) {
        // The built length n counts from uCmd on, so the bytes handed to the port start there too.
        // The message type in front of it goes in as an argument of its own.
        ModuleMessage m{};
        const size_t n = uBuildMqttSubData(m, 99, sTopic, payload);
        const auto* p = reinterpret_cast<const uint8_t*>(&m.uCmd);
        vRaw(MT_MQ_SUBDATA, Bytes(p, p + n), iQid);
    }
};

// Lays out a body in the order vLoadConfig reads it: the settings, the byte count of the row
// table, then the rows. uNumBytes is written as given and not worked out from uRows, so a case can
// claim more or fewer bytes than really follow.
Bytes vConfigBody(uint32_t uPace, uint16_t wSysChan, uint32_t uNumBytes, size_t uRows, uint32_t uExtra = 0) {
    AutomationSettings s;
    s.uPacingMs = uPace;
    std::strcpy(s.acDirectory, "/tmp/saltrune/Reports");
    std::strcpy(s.acGroupId, "GRP");
    s.wSysChan = wSysChan;
    s.wSysRtu = 7;
    // The buffer starts zeroed, so the uExtra bytes behind the last row are zeros, a piece of a
    // row that must not count as one.
    Bytes b(AutomationSettings::SIZE + 4 + uRows * AutomationRow::SIZE + uExtra);
    ByteWriter w(b.data(), b.size());
    s.bWrite(w);
    w.u32(uNumBytes);
    for (size_t i = 0; i < uRows; ++i) {
        AutomationRow r;
        r.lChannel = 1;
        // RTU numbers run from 1, so the RTU of the last row loaded equals the row count. The
        // bounds test uses this to see that the rows were read in step.
        r.lRtu = static_cast<int32_t>(i + 1);
        r.lType = 30;
        r.bWrite(w);
    }
    return b;
}

// Common ground of the tests: a port in place of the real queues, a fresh context and a private
// root directory. The context keeps a pointer to the port, so port is declared first and thereby
// destroyed last. Tests fill names to say which tasks exist under a channel.
struct Fixture : ::testing::Test {
    Port port;
    std::unique_ptr<AutomationContext> ctx;
    ModuleHooks hooks;
    std::map<std::string, int32_t> names;  // "ch/name" under channels
    fs::path root;

    void SetUp() override {
        vOpenCapturedDiagAll("ReportProc");
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/rpprocXXXXXX";
        root = mkdtemp(tmpl);
        // Set before any set-up code runs, so paths the module builds itself, such as the tag
        // files below usr/saltrune/config, land in the temporary directory.
        setenv("SALTRUNE_ROOT", root.c_str(), 1);
        fs::create_directories(root / "tmp/saltrune");
        ctx = std::make_unique<AutomationContext>();
        ctx->xExchange.vSetPort(&port);
        // Looks up keys such as "1/Rtu00005" and gives -1 for a name that a test did not enter,
        // which is how a missing RTU task is played.
        ctx->fnFindChannel = [this](int ch, const char* n) {
            auto it = names.find(std::to_string(ch) + "/" + n);
            return it == names.end() ? -1 : it->second;
        };
    }
    // The environment belongs to the whole process, so the variable is taken back here. Otherwise
    // a later test would work below a directory that is gone.
    void TearDown() override {
        unsetenv("SALTRUNE_ROOT");
        fs::remove_all(root);
    }
    std::vector<std::string> run(const std::function<void()>& f) { return captureDiag("ReportProc", f); }
};

// A row takes 80 bytes here, so 160 gives two rows and 239 gives two with 79 left over. 255999 is
// 3199 rows and 79 bytes and is still read, while 256000 reads nothing at all. With 400 bytes
// claimed but only three rows and 10 bytes present, the three whole rows are kept.
TEST(Config, RowTableBoundsAndRemainders) {
    vOpenCapturedDiagAll("ReportProc");
    struct Case {
        const char* sWhat;
        uint32_t uNumBytes;
        size_t uRowsInFile;
        uint32_t uExtra;
        size_t uWantRows;
    } cases[] = {
        {"no rows", 0, 0, 0, 0},
        {"two rows", 160, 2, 0, 2},
        {"remainder ignored", 239, 3, 0, 2},
        {"just below the limit", 255999, 3199, 79, 3199},
        {"at the limit", 256000, 3200, 0, 0},
        {"far above", 0xFFFFFFF0u, 2, 0, 0},
        {"file shorter than NumBytes", 400, 3, 10, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        AutomationContext ctx;
        const Bytes b = vConfigBody(250, 3, c.uNumBytes, c.uRowsInFile, c.uExtra);
        vLoadConfig(ctx, b);
        EXPECT_EQ(ctx.aRows.size(), c.uWantRows);
        // The count, the rows and their states must agree in every case, since rows and states are
        // used by the same index.
        EXPECT_EQ(ctx.wRowCount, c.uWantRows);
        EXPECT_EQ(ctx.aRowStates.size(), c.uWantRows);
        EXPECT_EQ(ctx.uPace, 250u);
        EXPECT_STREQ(ctx.sGroup, "GRP");
        EXPECT_EQ(ctx.wSysChan, 3);
        EXPECT_EQ(ctx.wSysRtu, 7);
        // Channel 3 is acceptable, so the value stays 0, meaning not looked up yet. An unusable
        // channel gives -1, as the next test shows.
        EXPECT_EQ(ctx.lSysStatDbm, 0);
        if (c.uWantRows) {
            EXPECT_EQ(ctx.aRows.back().lRtu, static_cast<int32_t>(c.uWantRows));
            // A fresh state has no output queue. 0 would not do as the mark, because a
            // ProcessScript0 publisher has 0 as its queue value.
            EXPECT_EQ(ctx.aRowStates.back().OutQueue, -1);
        }
    }
}

TEST(Config, InvalidSystemChannelAndShortHeader) {
    vOpenCapturedDiagAll("ReportProc");
    AutomationContext ctx;
    // System channel 100 is out of range, and no rows are claimed, so the channel is the only
    // thing that can be complained about.
    const Bytes b = vConfigBody(0, 100, 0, 0);
    const auto lines = captureDiag("ReportProc", [&] { vLoadConfig(ctx, b); });
    EXPECT_EQ(ctx.lSysStatDbm, -1);
    EXPECT_TRUE(bHas(lines, "CommsDbmMSQID Invalid for 100/7"));

    // A cut header: no rows, no crash, a line.
    AutomationContext c2;
    // 20 bytes end inside the settings, before the byte count of the row table is reached, so
    // there is no count to go by and no row may appear.
    const Bytes shortBody(b.begin(), b.begin() + 20);
    const auto l2 = captureDiag("ReportProc", [&] { vLoadConfig(c2, shortBody); });
    EXPECT_TRUE(c2.aRows.empty());
    EXPECT_TRUE(bHas(l2, "too short"));
}

// Registered names give their fixed slot and the queue the look-up returned. A ProcessScript name
// works without the look-up: its number is added to 40 for the slot and is itself the queue value,
// so 12 gives slot 52 and 12. Everything else ends in slot 6 with queue -1, including another
// letter case, a trailing blank, a missing number or a negative one.
TEST(Slots, PublisherNamesToSlotsAndQueues) {
    const std::map<std::string, int32_t> reg = {{"MqttLegacyClient", 11}, {"MqttLegacyClientX0", 12},
                                                {"MqttLegacyClientX1", 13}, {"WebPoster", 14},
                                                {"SparkplugPublisher0", 15}, {"MQttc0", 17}};
    auto find = [&](const char* s) {
        auto it = reg.find(s);
        // Absent names give -5 here and -2 further down, so the -1 expected of xSlotFor has to be
        // its own and not the look-up's value passed on.
        return it == reg.end() ? -5 : it->second;
    };
    struct Case {
        const char* sName;
        int iSlot;
        int32_t lQueue;
    } cases[] = {
        {"MqttLegacyClient", 1, 11}, {"MqttLegacyClientX0", 2, 12}, {"MqttLegacyClientX1", 3, 13},
        {"WebPoster", 4, 14},        {"SparkplugPublisher0", 5, 15}, {"MQttc0", 7, 17},
        {"NONE", 6, -1},             {"mqttlegacyclient", 6, -1},    {"MqttLegacyClient ", 6, -1},
        {"ProcessScript12", 52, 12}, {"ProcessScript0", 40, 0},      {"ProcessScript", 6, -1},
        {"ProcessScriptX", 6, -1},   {"ProcessScript-3", 6, -1},     {"", 6, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        const auto [slot, q] = xSlotFor(c.sName, find);
        EXPECT_EQ(slot, c.iSlot);
        EXPECT_EQ(q, c.lQueue);
    }
    // A known name that is not registered: no output.
    const auto [slot, q] = xSlotFor("WebPoster", [](const char*) { return -2; });
    // The slot falls back to 6 as well. Keeping slot 4 would leave a slot marked for a client
    // without a queue.
    EXPECT_EQ(slot, 6);
    EXPECT_EQ(q, -1);
}

TEST_F(Fixture, IdentityFilesAndTexts) {
    struct HostCase {
        const char* sIn;
        const char* sWant;
    } hosts[] = {{"gate way one", "gate_way_one"}, {"abc\ndef", "abc"}, {"x\ty", "x"}, {"", ""}};
    for (const HostCase& h : hosts) EXPECT_EQ(sCleanHostName(h.sIn), h.sWant) << h.sIn;
    // 300 characters are cut to the limit of 128.
    EXPECT_EQ(sCleanHostName(std::string(300, 'h').c_str()).size(), 128u);

    // The top byte comes first: 0x0A, 0x00, 0x01, 0x05 become 10, 0, 1 and 5, each padded to three
    // digits.
    EXPECT_EQ(sDottedAddress(0x0A000105), "010.000.001.005");
    // The choice goes by interface name and not by place in the list: eth1 wins although ppp0
    // stands before it. The loopback address is not picked even when it is the only one.
    EXPECT_EQ(sPickAddress({{"lo", 0x7F000001}, {"ppp0", 0x0A0A0A0A}, {"eth1", 0xC0A80102}}), "192.168.001.002");
    EXPECT_EQ(sPickAddress({{"lo", 0x7F000001}, {"ppp0", 0x0A0A0A0A}}), "010.010.010.010");
    EXPECT_EQ(sPickAddress({{"eth1", 1}, {"eth0", 0xC0A80001}}), "192.168.000.001");
    EXPECT_EQ(sPickAddress({{"lo", 0x7F000001}}), "");

    // The system name and number from the first file that opens.
    const fs::path a = root / "a.cfg", b = root / "b.cfg";
    // Neither file exists yet, so the built-in name and number 1 are expected.
    vReadSystemName(*ctx, a, b);
    EXPECT_STREQ(ctx->sGateName, "KestrowGateWay");
    EXPECT_EQ(ctx->lGateNumber, 1);
    // The layout is four bytes, a name field of 32 bytes (10 characters and 22 NULs here) and the
    // number with its low byte first, so 2a 00 00 00 reads as 42.
    std::string body = std::string(4, '\0') + "Site North" + std::string(22, '\0') + std::string("\x2a\0\0\0", 4);
    std::ofstream(b, std::ios::binary) << body;
    vReadSystemName(*ctx, a, b);
    EXPECT_STREQ(ctx->sGateName, "Site North");
    EXPECT_EQ(ctx->lGateNumber, 42);
    // A full 32-byte name stays NUL-ended.
    std::ofstream(a, std::ios::binary) << std::string(4, '\0') + std::string(32, 'N') + std::string("\x07\0\0\0", 4);
    // Both files exist now, and the first one wins: 7 and not the 42 of the second. The name fills
    // its field without a NUL, so the reader has to supply the end itself.
    vReadSystemName(*ctx, a, b);
    EXPECT_EQ(std::string(ctx->sGateName), std::string(32, 'N'));
    EXPECT_EQ(ctx->lGateNumber, 7);

    // Leading blanks are skipped and the value ends at the next blank, so the other words and the
    // second line do not get in.
    std::ofstream(root / ".serial") << "  SN-0042 trailing words\nnext\n";
    vReadSerial(*ctx, root / ".serial");
    EXPECT_STREQ(ctx->sSerial, "SN-0042");
    std::ofstream(root / ".serial2") << std::string(50, 'S');
    vReadSerial(*ctx, root / ".serial2");
    // 50 characters are cut to 31, which leaves room for the closing NUL.
    EXPECT_EQ(std::string(ctx->sSerial), std::string(31, 'S'));
}

TEST_F(Fixture, ChannelNamesAndTimeSync) {
    fs::create_directories(root / "cfg");
    // The name is the 16 bytes after the first four, with each blank turned into "_", the padding
    // at the end included. The word "tail" lies behind the field and must not show up.
    std::ofstream(root / "cfg/Channel02.1.cfg", std::ios::binary) << std::string(4, '\1') + "North Line  A   " + "tail";
    // Five bytes are too few to hold a name, so this channel gets the same default, CHAN05, as one
    // with no file at all.
    std::ofstream(root / "cfg/Channel05.1.cfg", std::ios::binary) << "short";
    vReadChannelNames(*ctx, (root / "cfg").string());
    EXPECT_STREQ(ctx->asChanNames[2], "North_Line__A___");
    EXPECT_STREQ(ctx->asChanNames[5], "CHAN05");
    EXPECT_STREQ(ctx->asChanNames[31], "CHAN31");
    // Names are given up to channel 31. Entry 32 exists but stays empty.
    EXPECT_STREQ(ctx->asChanNames[32], "");

    const fs::path f = root / "timesync";
    // The states in turn: no file gives 0, a file with other text gives 1 and "Sync Good" gives 2.
    // Once 2 is reached, a later file that says otherwise does not take it back.
    vReadTimeSync(*ctx, f);
    EXPECT_EQ(ctx->wTimeSyncFile, 0);
    std::ofstream(f) << "waiting\n";
    vReadTimeSync(*ctx, f);
    EXPECT_EQ(ctx->wTimeSyncFile, 1);
    std::ofstream(f) << "Sync Good\n";
    vReadTimeSync(*ctx, f);
    EXPECT_EQ(ctx->wTimeSyncFile, 2);
    std::ofstream(f) << "lost\n";
    vReadTimeSync(*ctx, f);
    EXPECT_EQ(ctx->wTimeSyncFile, 2);
}

// Each row stands for one way a look-up can end. Only channel 1 has a queue, and below it only DBM
// and RTU 5 are known, so the rows on channels 16 and 120 and the one for RTU 6 have to be
// switched off by setting their type to -1.
TEST_F(Fixture, RowSetupSwitchesOffRowsWithoutRtu) {
    ctx->alChanQid[1] = 100;
    names["1/DBM"] = 101;
    names["1/Rtu00005"] = 105;
    auto add = [&](int32_t ch, int32_t rtu, int32_t typ, int32_t rpt) {
        AutomationRow r;
        r.lChannel = ch;
        r.lRtu = rtu;
        r.lType = typ;
        r.lReport = rpt;
        ctx->aRows.push_back(r);
        ctx->aRowStates.emplace_back();
    };
    // The tag file sits where set-up looks for channel 1 and RTU 5. Its text has to reach the row
    // state unchanged, line end included.
    fs::create_directories(root / "usr/saltrune/config/Channel01");
    std::ofstream(root / "usr/saltrune/config/Channel01/Tags00005.1.cfg") << "40001,Flow\n";
    add(1, 5, 30, 0);      // usable
    add(16, 5, 0, 0);      // channel never looked up
    add(1, 6, 17, 1000);   // no RTU task, silent
    add(120, 5, 0, 0);     // channel out of range
    add(1, 5, -1, 0);      // switched off already
    add(1, 5, 31, 0);      // the system-status row
    const auto lines = run([&] { vSetupRows(*ctx, hooks); });
    EXPECT_EQ(ctx->aRows[0].lType, 30);
    ASSERT_NE(ctx->aRowStates[0].TagText, nullptr);
    EXPECT_STREQ(ctx->aRowStates[0].TagText, "40001,Flow\n");
    EXPECT_EQ(ctx->aRows[1].lType, -1);
    // A row switched off is also pointed at the slot without output, so nothing can be sent on its
    // behalf.
    EXPECT_EQ(ctx->aRowStates[1].OutSlot, 6);
    EXPECT_EQ(ctx->aRowStates[1].OutQueue, -1);
    EXPECT_TRUE(bHas(lines, "ERROR: Could not use Chan=16 Rtu=5 Type=0"));
    EXPECT_EQ(ctx->aRows[2].lType, -1);
    EXPECT_FALSE(bHas(lines, "Could not use Chan=1 Rtu=6"));
    EXPECT_TRUE(bHas(lines, "ERROR: Could not use Chan=120 Rtu=5 Type=0"));
    // The row was off before set-up and is passed over: its slot is still the initial 0 and not
    // the 6 that set-up gives to rows it switches off itself.
    EXPECT_EQ(ctx->aRowStates[4].OutSlot, 0);
    EXPECT_TRUE(bHas(lines, "Found SysCtlRtu 1/5") || ctx->lSysStatDbm == 101);
    // 101 is the queue of DBM under channel 1, taken over from the system-status row.
    EXPECT_EQ(ctx->lSysStatDbm, 101);
}

// Slot 1 may hold 16 waiting messages and is busy from 17, while slots 2, 3 and 7 are busy from
// 16. Above 10 there is a warning first: 11 warns, 10 is silent. The depth 0x800 | 5 is 2053,
// whose low 11 bits give 5, so it counts as nearly empty.
TEST_F(Fixture, OutputChecksDecideBusyPerSlot) {
    struct Case {
        int iSlot;
        int iDepth;  // -1: no answer
        bool bBusy;
        const char* sLine;  // expected, or "" for none
    } cases[] = {
        {1, 16, false, "WARN: MqttLegacyClient Que-Buffer at 16"},
        {1, 17, true, "ERROR: Waiting for MqttLegacyClient(50) Que-Buffer to empty from 17"},
        {2, 16, true, "ERROR: Waiting for MqttLegacyClientX0(50) Que-Buffer to empty from 16"},
        {3, 16, true, "ERROR: Waiting for MqttLegacyClientX1(50) Que-Buffer to empty at 16"},
        {7, 16, true, "ERROR: Waiting for MQttc0(50) Que-Buffer to empty from 16"},
        {7, 11, false, "WARN: MQttc0(50) Que-Buffer at 11"},
        {2, 10, false, ""},
        {2, 0x800 | 5, false, ""},  // only the low 11 bits count
        {1, -1, true, "ERROR: MqttLegacyClient did not reply"},
        {3, -1, true, "ERROR: MqttLegacyClientX1(50) did not reply"},
    };
    saltrune_test::FakeMqttClient client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iSlot * 1000 + c.iDepth);
        // A new context for each case, because the failed requests are compared with exact numbers
        // and a line already logged would not come again.
        ctx = std::make_unique<AutomationContext>();
        ctx->xExchange.vSetPort(&port);
        port.sent.clear();
        port.queued.clear();
        port.waits.clear();
        const int k = iSlotIndex(c.iSlot);
        ctx->auSlotUsed[k] = static_cast<uint8_t>(c.iSlot);
        ctx->alSlotQueue[k] = 50;
        // Starts out busy, so a case that expects false proves that the check clears the mark and
        // does not merely leave it alone.
        ctx->auSlotBusy[k] = 1;
        // The slot's client on queue 50, its outgoing queue at the depth.
        client.script.vClear();
        client.queueStat = {static_cast<int16_t>(c.iDepth), 0};
        // With no answer to the request the check has to run into its time limit. That counts as
        // busy, since the depth is unknown.
        if (c.iDepth < 0) client.script.vAll(saltrune_test::Script::Silent);
        client.vServeOn(port, 50);
        const auto lines = run([&] { vOutputChecks(*ctx); });
        EXPECT_EQ(ctx->auSlotBusy[k] != 0, c.bBusy);
        // Exactly one request per check. Its reply queue is the module's own, so the answer does
        // not land in a subscription mailbox.
        ASSERT_EQ(port.sent.size(), 1u);
        EXPECT_EQ(port.sent[0].uCmd, CMD_MQ_QUE_STAT);
        EXPECT_EQ(port.sent[0].lType, MT_QUEUE_STAT);
        EXPECT_EQ(port.sent[0].uLen, 12u);
        EXPECT_EQ(port.sent[0].iReplyId, kOwnQid);
        EXPECT_EQ(port.waits.back().iMs, WAIT_MS);
        EXPECT_EQ(ctx->uFailedRequests, c.iDepth < 0 ? 1u : 0u);
        if (*c.sLine) EXPECT_TRUE(bHas(lines, c.sLine));
        else EXPECT_FALSE(bHas(lines, "Que-Buffer"));
    }

    // A full queue is waited for within the bound, then given up.
    struct Full {
        int iFull;
        // Three refusals still fit into the time allowed and the request goes out. WAIT_MS / 2 + 5
        // refusals outlast it: nothing is sent, the slot is busy and one failed request is
        // counted.
        bool bBusy;
    } fulls[] = {{3, false}, {WAIT_MS / 2 + 5, true}};
    for (const Full& f : fulls) {
        SCOPED_TRACE(f.iFull);
        ctx = std::make_unique<AutomationContext>();
        ctx->xExchange.vSetPort(&port);
        port.sent.clear();
        port.queued.clear();
        ctx->auSlotUsed[1] = 2;
        ctx->alSlotQueue[1] = 50;
        port.iFullSends = f.iFull;
        client.script.vClear();
        client.queueStat = {1, 0};
        run([&] { vOutputChecks(*ctx); });
        EXPECT_EQ(ctx->auSlotBusy[1] != 0, f.bBusy);
        EXPECT_EQ(port.sent.size(), f.bBusy ? 0u : 1u);
        EXPECT_EQ(ctx->uFailedRequests, f.bBusy ? 1u : 0u);
        // The port outlives the context, so a setting left here would spoil the sends that follow.
        port.iFullSends = 0;
    }

    // A failed send: busy and no wait.
    ctx = std::make_unique<AutomationContext>();
    ctx->xExchange.vSetPort(&port);
    port.waits.clear();
    ctx->auSlotUsed[0] = 1;
    ctx->alSlotQueue[0] = 50;
    port.iFailSends = 1;
    const auto lines = run([&] { vOutputChecks(*ctx); });
    EXPECT_TRUE(ctx->auSlotBusy[0]);
    // Waiting for the answer to a request that never left would only cost the full time limit.
    EXPECT_TRUE(port.waits.empty());
    EXPECT_TRUE(bHas(lines, "ERROR: sending to MqttLegacyClient"));
}

// These two slots are judged by the number of messages waiting in their queue and not by asking
// the client. Slot 4 may hold 10 and slot 5 only 2. When the count cannot be read, 99 is assumed,
// which is above both limits and so means busy.
TEST_F(Fixture, OutputChecksCountWaitingMessagesOfPosterAndPublisher) {
    struct Case {
        int iSlot;
        int iPending;  // -1: the query fails (counts as 99)
        bool bBusy;
    } cases[] = {{4, 10, false}, {4, 11, true}, {4, -1, true}, {5, 2, false}, {5, 3, true}, {5, -1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iSlot * 1000 + c.iPending);
        AutomationContext x;
        x.xExchange.vSetPort(&port);
        // Without a count set for queue 60 the query fails, which is just what the cases with -1
        // need.
        port.vClearPending();
        if (c.iPending >= 0) port.vSetPending(60, c.iPending);
        const int k = iSlotIndex(c.iSlot);
        x.auSlotUsed[k] = static_cast<uint8_t>(c.iSlot);
        x.alSlotQueue[k] = 60;
        const auto lines = run([&] { vOutputChecks(x); });
        EXPECT_EQ(x.auSlotBusy[k] != 0, c.bBusy);
        EXPECT_EQ(bHas(lines, "Too many ipc msgs"), c.bBusy);
        if (c.iPending < 0) {
            EXPECT_TRUE(bHas(lines, "Too many ipc msgs 99"));
        }
    }
}

// A client that stays away or backed up, or a queue flooded with what is no
// subscription, over many passes: each line once, the rest only counted.
TEST_F(Fixture, ALastingConditionIsLoggedOncePerKind) {
    struct Case {
        const char* sWhat;
        void (*vSet)(AutomationContext&, Port&);
        void (*vPass)(AutomationContext&, Port&);
        const char* sLine;
    } cases[] = {
        {"client sends fail",
         [](AutomationContext& c, Port& p) {
             c.auSlotUsed[0] = 1, c.alSlotQueue[0] = 50;
             // More failures than the 30 passes could use up, so no send succeeds in between.
             p.iFailSends = 1000;
         },
         [](AutomationContext& c, Port&) { vOutputChecks(c); }, "ERROR: sending to MqttLegacyClient"},
        {"client silent", [](AutomationContext& c, Port&) { c.auSlotUsed[0] = 1, c.alSlotQueue[0] = 50; },
         [](AutomationContext& c, Port&) { vOutputChecks(c); }, "ERROR: MqttLegacyClient did not reply"},
        {"poster backed up",
         [](AutomationContext& c, Port& p) {
             c.auSlotUsed[iSlotIndex(4)] = 4, c.alSlotQueue[iSlotIndex(4)] = 60;
             p.vSetPending(60, 11);
         },
         [](AutomationContext& c, Port&) { vOutputChecks(c); }, "POD_WEBPOSTR Too many ipc msgs 11"},
        {"other commands on the subscription queue",
         [](AutomationContext& c, Port&) {
             c.alSubQids[0] = SUB_QUEUES_FLAG;
             c.alSubQids[1] = 32751;
         },
         [](AutomationContext& c, Port& p) {
             // Puts in a new foreign command before each pass, so the condition really lasts and
             // is not over after the first read.
             p.vAnswer(5, 0x1234, 9, {0, 0, 0, 0}, 32751);
             vSubscriptionPhase(c, ModuleHooks{});
         },
         "2nd MSG-Q command=1234 NOT SUBSCRIBE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        ctx = std::make_unique<AutomationContext>();
        ctx->xExchange.vSetPort(&port);
        port.sent.clear();
        port.queued.clear();
        port.vClearPending();
        c.vSet(*ctx, port);
        const auto lines = run([&] {
            for (int k = 0; k < 30; ++k) c.vPass(*ctx, port);
        });
        // Must be exactly one: none would hide the trouble, and one per pass would flood the log.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(c.sLine) != std::string::npos; }),
                  1);
        port.iFailSends = 0;
    }
}

// Every message is offered to the rows that have a decoder, in row order, until one takes it by
// setting lRxPayLength to 0. The 205 row takes the first message, so the 203 row never sees it.
// The second is left by both. The row of type 30 is not asked, having no decoder.
TEST_F(Fixture, SubscriptionPhaseDispatchesToDecoderRows) {
    for (int32_t t : {30, 205, 203}) {
        AutomationRow r;
        r.lType = t;
        ctx->aRows.push_back(r);
        ctx->aRowStates.emplace_back();
    }
    ctx->alSubQids[0] = SUB_QUEUES_FLAG;
    ctx->alSubQids[2] = 32752;
    std::vector<std::string> seen;  // row and what it saw
    hooks.decoders[205] = [&](AutomationContext& c) {
        seen.push_back("205 row " + std::to_string(c.uRowNum) + " " + c.sRxTopic + " " + std::to_string(c.lRxPayLength));
        if (std::string(c.sRxTopic) == "take/me") c.lRxPayLength = 0;
    };
    hooks.decoders[203] = [&](AutomationContext& c) {
        // Index 48 is row number 3 times 16.
        seen.push_back("203 row " + std::to_string(c.uRowNum) + " ndx " + std::to_string(c.uRowNdx));
    };
    port.vSubData(32752, "take/me", {1, 2, 3});
    port.vSubData(32752, "nobody", {});
    const auto lines = run([&] { vSubscriptionPhase(*ctx, hooks); });
    // The first is taken by the 205 row; the second (empty payload: -1) by
    // nobody, reported when the next read starts.
    EXPECT_EQ(seen, (std::vector<std::string>{"205 row 2 take/me 3", "205 row 2 nobody -1", "203 row 3 ndx 48"}));
    EXPECT_TRUE(bHas(lines, "WARN: Unmatched Topic <nobody> w/-1 bytes"));
    EXPECT_TRUE(bHas(lines, "Got Subscribe of"));
    EXPECT_TRUE(bHas(lines, "RxTopic <take/me>, Paylen=3"));
    // Also 0 after a message that nobody took, so it is not reported a second time in the next
    // pass.
    EXPECT_EQ(ctx->lRxPayLength, 0);
    // The bytes are still those of the first message, since the second brought no payload to put
    // over them.
    EXPECT_EQ(std::memcmp(ctx->abRxPayload, "\1\2\3", 3), 0);
}

// 17 messages are waiting, one of them a foreign command. The first pass drops that one and takes
// 15, so a dropped command does not use up one of the 15 and a single message is left for the
// second pass.
TEST_F(Fixture, SubscriptionPhaseReadsFifteenPerPassAndDropsOtherCommands) {
    AutomationRow r;
    r.lType = 204;
    ctx->aRows.push_back(r);
    ctx->aRowStates.emplace_back();
    ctx->alSubQids[0] = SUB_QUEUES_FLAG;
    ctx->alSubQids[1] = 32751;
    ctx->alSubQids[7] = 32757;
    int taken = 0;
    hooks.decoders[204] = [&](AutomationContext& c) {
        ++taken;
        c.lRxPayLength = 0;
    };
    // Another command on the first queue is dropped and the next queue read.
    port.vAnswer(5, 0x1234, 9, {0, 0, 0, 0}, 32751);
    for (int i = 0; i < 16; ++i) port.vSubData(32757, "t/" + std::to_string(i), {static_cast<uint8_t>(i)});
    auto lines = run([&] { vSubscriptionPhase(*ctx, hooks); });
    EXPECT_TRUE(bHas(lines, "2nd MSG-Q command=1234 NOT SUBSCRIBE"));
    EXPECT_EQ(taken, 15);
    EXPECT_EQ(port.queued.size(), 1u);
    run([&] { vSubscriptionPhase(*ctx, hooks); });
    EXPECT_EQ(taken, 16);
    EXPECT_TRUE(port.queued.empty());
    // Every read only looks.
    for (int w : port.bounds()) EXPECT_EQ(w, 0);

    // Without the flag nothing is read.
    ctx->alSubQids[0] = 0;
    port.vSubData(32757, "later", {1});
    run([&] { vSubscriptionPhase(*ctx, hooks); });
    EXPECT_EQ(port.queued.size(), 1u);
}

// Type -1 is a row switched off and 51 has no handler here, so both are passed over. Type 0 is an
// ordinary type with its own handler. Row numbers start at 1 and the index is 16 times the number,
// so row 4 has 64.
TEST_F(Fixture, RowPhaseDispatchesOnTypeAndPassesOthers) {
    for (int32_t t : {30, -1, 51, 30, 0}) {
        AutomationRow r;
        r.lType = t;
        ctx->aRows.push_back(r);
        ctx->aRowStates.emplace_back();
    }
    std::vector<std::string> calls;
    hooks.handlers[30] = [&](AutomationContext& c) {
        EXPECT_EQ(c.pRow, &c.aRows[c.uRowNum - 1u]);
        EXPECT_EQ(c.pState, &c.aRowStates[c.uRowNum - 1u]);
        calls.push_back("30@" + std::to_string(c.uRowNum) + "/" + std::to_string(c.uRowNdx));
        // A row's lines carry its number as their category.
        EXPECT_EQ(c.uRowCode(DIAG_DISPLAY), uDiagCode(c.uRowNum, DIAG_DISPLAY));
    };
    hooks.handlers[0] = [&](AutomationContext& c) { calls.push_back("0@" + std::to_string(c.uRowNum)); };
    vRowPhase(*ctx, hooks);
    EXPECT_EQ(calls, (std::vector<std::string>{"30@1/16", "30@4/64", "0@5"}));
}

TEST_F(Fixture, SubscriptionsGoOnlyThroughAnMqttClient) {
    fs::create_directories(root / "cfg");
    // Writes a report file with just the name, output mode and publisher filled in. The buffer has
    // the full header length, so what is not written stays zero.
    auto def = [&](int n, const char* sName, uint16_t wMode, const char* sPub) {
        ReportDefinitionHead h;
        std::strcpy(h.acName, sName);
        h.wOutputMode = wMode;
        std::strcpy(h.acPublisher, sPub);
        Bytes b(REPORT_TOP_HEADER);
        ByteWriter w(b.data(), b.size());
        h.bWrite(w);
        w.u32(0);
        std::ofstream(sReportFilePath((root / "cfg").string(), static_cast<uint16_t>(n)), std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    def(1, "Plain", 0, "MqttLegacyClient");
    def(2, "Inbound", 20, "MqttLegacyClientX0");
    def(3, "ToPoster", 12, "WebPoster");
    ReportList list((root / "cfg").string());
    ctx->pReports = &list;
    ctx->alChanQid[1] = 100;
    names["1/DBM"] = 101;
    names["1/Rtu00005"] = 105;
    // Report 2 is used by two rows, to show that they share one record and lead to a single
    // subscription.
    for (int rpt : {1, 2, 3, 2}) {
        AutomationRow r;
        r.lChannel = 1;
        r.lRtu = 5;
        r.lType = rpt == 2 ? 205 : 0;
        r.lReport = rpt;
        ctx->aRows.push_back(r);
        ctx->aRowStates.emplace_back();
    }
    const std::map<std::string, int32_t> reg = {{"MqttLegacyClient", 11}, {"MqttLegacyClientX0", 12}, {"WebPoster", 14}};
    hooks.findRoot = [&](const char* n) {
        auto it = reg.find(n);
        return it == reg.end() ? -1 : it->second;
    };
    std::vector<int32_t> keys;
    hooks.openPrivateQueue = [&](int32_t key) {
        keys.push_back(key);
        // Makes the queue id differ from the key, so a mix-up of the two would show in the checks
        // below.
        return key + 1000;
    };
    hooks.buildSubscribe = [](AutomationContext&, ReportRecord& rec, std::string& f) {
        f = std::string("in/") + rec.head.acName;
        return true;
    };
    auto lines = run([&] { vSetupRows(*ctx, hooks); });
    EXPECT_EQ(ctx->aRowStates[0].OutSlot, 1);
    EXPECT_EQ(ctx->aRowStates[1].OutSlot, 2);
    EXPECT_EQ(ctx->aRowStates[1].OutQueue, 12);
    EXPECT_EQ(ctx->aRowStates[2].OutSlot, 4);
    // Compares the pointers: both rows must hold the same record, or a new queue entered in one
    // would be missed by the other.
    EXPECT_EQ(ctx->aRowStates[3].Report, ctx->aRowStates[1].Report);
    EXPECT_EQ(ctx->auSlotUsed[iSlotIndex(2)], 2);
    EXPECT_EQ(ctx->alSlotQueue[iSlotIndex(4)], 14);
    EXPECT_TRUE(bHas(lines, "REPORT_SUBSCR_JSONRTU being set"));
    EXPECT_TRUE(bHas(lines, "REPORT_NANOPBrx2DB being set"));
    EXPECT_TRUE(bHas(lines, "USING FLAG=4"));

    // Put there beforehand because set-up waits on the mailbox within the same call, leaving the
    // test no chance to answer in between.
    port.vRaw(5, Bytes(12, 0), 32752 + 1000);  // the client's answer on the mailbox
    lines = run([&] { vSetupSubscriptions(*ctx, hooks); });
    // Report 2 goes to the first client in use (slot 1) with the mailbox of its own slot 2.
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(port.sent[0].iQid, 11);
    EXPECT_EQ(port.sent[0].uCmd, CMD_MQ_SUBSCRIBE);
    EXPECT_EQ(port.sent[0].lType, 2046);
    // The mailbox is the reply queue, so the client's answer does not get mixed with what arrives
    // on the module's own queue.
    EXPECT_EQ(port.sent[0].iReplyId, 32752 + 1000);
    // 10 characters of filter and 13 more bytes, 23 in all.
    EXPECT_EQ(port.sent[0].uLen, std::string("in/Inbound").size() + 13);
    // The key is the base 32750 plus slot 2. It appears once although two rows use the report.
    EXPECT_EQ(keys, std::vector<int32_t>{32752});
    EXPECT_EQ(ctx->alSubQids[0], SUB_QUEUES_FLAG);
    EXPECT_EQ(ctx->alSubQids[2], 32752 + 1000);
    // The answer has been taken off the mailbox. Left there, the next subscription phase would
    // read it as a delivery.
    EXPECT_TRUE(port.queued.empty());
    EXPECT_EQ(port.waits.back().iMs, WAIT_MS);
    EXPECT_TRUE(bHas(lines, "Report 0 not subscribed"));
    EXPECT_TRUE(bHas(lines, "Not subscribing to Output=4"));
    // The mark on the record tells that the report has been subscribed, and it is what a second
    // set-up can go by.
    EXPECT_EQ(list.pFind(2)->uInbound, 10u);
    EXPECT_EQ(ctx->uFailedRequests, 0u);

    // Made once: a second set-up sends nothing more.
    run([&] { vSetupSubscriptions(*ctx, hooks); });
    EXPECT_EQ(port.sent.size(), 1u);
}

TEST_F(Fixture, AClientGoneIsFoundAgainAndTheSubscriptionsMadeAgain) {
    fs::create_directories(root / "cfg");
    ReportDefinitionHead h;
    std::strcpy(h.acName, "Inbound");
    h.wOutputMode = 20;
    std::strcpy(h.acPublisher, "MqttLegacyClient");
    Bytes b(REPORT_TOP_HEADER);
    ByteWriter w(b.data(), b.size());
    h.bWrite(w);
    w.u32(0);
    std::ofstream(sReportFilePath((root / "cfg").string(), 1), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    ReportList list((root / "cfg").string());
    ctx->pReports = &list;
    ctx->alChanQid[1] = 100;
    names["1/DBM"] = 101;
    names["1/Rtu00005"] = 105;
    AutomationRow r;
    r.lChannel = 1;
    r.lRtu = 5;
    r.lType = 205;
    r.lReport = 1;
    ctx->aRows.push_back(r);
    ctx->aRowStates.emplace_back();
    // The look-up below holds this by reference, so changing the number plays the client's end and
    // its return with a new queue.
    int32_t client = 11;  // the client's queue at the root; -1 while it is away
    hooks.findRoot = [&](const char* n) { return std::string(n) == "MqttLegacyClient" ? client : -1; };
    hooks.openPrivateQueue = [](int32_t key) { return key + 1000; };
    hooks.buildSubscribe = [](AutomationContext&, ReportRecord&, std::string& f) {
        f = "in/x";
        return true;
    };
    run([&] { vSetupRows(*ctx, hooks); });
    run([&] { vSetupSubscriptions(*ctx, hooks); });
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(port.sent[0].iQid, 11);

    // The client ends: the failed check is logged once, and nothing more is
    // sent to the old queue while no new one is registered.
    client = -1;
    // One failure only. Any further send would succeed and show up in port.sent, which is how the
    // passes below prove that nothing is tried.
    port.iFailSends = 1;
    auto lines = run([&] { vOutputChecks(*ctx); });
    EXPECT_TRUE(bHas(lines, "ERROR: sending to MqttLegacyClient"));
    // 0 marks the slot as having no queue. The checks then leave it alone, and vFollowClients
    // knows that it has to look the client up again.
    EXPECT_EQ(ctx->alSlotQueue[0], 0);
    port.sent.clear();
    for (int pass = 0; pass < 3; ++pass) {
        lines = run([&] {
            vOutputChecks(*ctx);
            vFollowClients(*ctx, hooks);
        });
        // The message is put together only when the check fails, and then there is a line, so
        // front() is not called on an empty list.
        EXPECT_TRUE(lines.empty()) << lines.front();
    }
    EXPECT_TRUE(port.sent.empty());

    // Started again: the report goes to the new queue and the new client,
    // which knows no subscription, is asked for it again.
    client = 21;
    lines = run([&] { vFollowClients(*ctx, hooks); });
    EXPECT_TRUE(bHas(lines, "MqttLegacyClient found again @21"));
    // The new queue has to arrive in the slot table, the report record and the row state alike. A
    // place left at 11 would go on sending to the queue that is gone.
    EXPECT_EQ(ctx->alSlotQueue[0], 21);
    EXPECT_EQ(list.pFind(1)->lOutputQueue, 21);
    EXPECT_EQ(ctx->aRowStates[0].OutQueue, 21);
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(port.sent[0].iQid, 21);
    EXPECT_EQ(port.sent[0].uCmd, CMD_MQ_SUBSCRIBE);
    // Set again after the new subscription, so the report is not asked for once more in the next
    // pass.
    EXPECT_EQ(list.pFind(1)->uInbound, 10u);
    // Found: no further look-up or subscription.
    run([&] { vFollowClients(*ctx, hooks); });
    EXPECT_EQ(port.sent.size(), 1u);
}

}  // namespace
