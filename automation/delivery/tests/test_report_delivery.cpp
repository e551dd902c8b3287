// Delivery of a closed report: the depth gate and the publish request of
// the MQTT slots, CMD_FILE_READY of WebPoster and SparkplugPublisher0, the
// error answers and the error file's size rules, failed exchanges, the pace
// sleep, and the real converter and process script.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "diag_capture.hpp"
#include "report_delivery.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune_test/fake_mqtt_client.hpp"
#include "saltrune_test/fake_web_poster.hpp"
#include "writer_fixture.hpp"

using namespace writer_test;
using rtu_test::words;
using saltrune::dbm::PT_UINT16;

namespace {

constexpr int kClient = 31;

bool bHas(const std::vector<std::string>& lines, const std::string& s) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
}
int iIndexOf(const std::vector<std::string>& lines, const std::string& s) {
    for (size_t k = 0; k < lines.size(); ++k)
        if (lines[k].find(s) != std::string::npos) return static_cast<int>(k);
    return -1;
}

// The writer with the delivery hooks, the slot's module on the client
// queue (the shared MQTT client and WebPoster), and the unit's root in
// the scratch folder.
class Delivery : public WriterFixture {
protected:
    void SetUp() override {
        WriterFixture::SetUp();
        setenv("SALTRUNE_ROOT", sRoot.c_str(), 1);
        std::filesystem::create_directories(sRoot + "/tmp/saltrune");
        std::filesystem::create_directories(sRoot + "/usr/saltrune/bin");
        hooks.fnSleepUs = [this](uint64_t us) { sleeps.push_back(us); };
        mqtt.queueStat = {0, 32};
        point(40001).scalar(PT_UINT16, 'A' | ('B' << 8)).scalar(PT_UINT16, 'C' | ('D' << 8));
        vSlot(1, "MqttLegacyClient");
    }
    void TearDown() override {
        unsetenv("SALTRUNE_ROOT");
        WriterFixture::TearDown();
    }
    // Report 7 in mode wMode for the slot, with the delivery hooks.
    void vSlot(uint32_t uSlot, const char* sPublisher, uint16_t wMode = 5, const char* sName = "r.txt") {
        vDefine(wMode, sName);
        rec().uOutputSlot = uSlot;
        rec().lOutputQueue = kClient;
        std::memset(rec().head.acPublisher, 0, sizeof rec().head.acPublisher);
        std::strncpy(rec().head.acPublisher, sPublisher, sizeof rec().head.acPublisher - 1);
        rec().table = {xNamed("a", FMT_TEXT16, 40001, 2)};
        writer = std::make_unique<ReportWriter>(*list, writer->identity(), &hooks);
        vServeSlot(uSlot);
    }
    // The slot's module on the client queue: WebPoster for 4, the
    // Sparkplug publisher for 5, the MQTT client for the others.
    void vServeSlot(uint32_t uSlot) {
        if (uSlot == 4) {
            poster.vServeOn(port, kClient);
        } else if (uSlot == 5) {
            // No shared Sparkplug publisher yet: its file-ready answer, a result word.
            port.vOpen(kClient, [this](ModuleMessage& m, size_t) -> std::optional<size_t> {
                if (m.uCmd != ::CMD_FILE_READY || m.uCmd == uSpbSilentCmd) return std::nullopt;
                m.uCmd |= ::MSG_REPLY | (lSpbCode ? ::MSG_ERROR : 0);
                m.iReplyId = kClient;
                m.vSetWord0(lSpbCode);
                return uSendLen(4);
            });
        } else {
            mqtt.vServeOn(port, kClient);
        }
    }
    // Publishes and posts refused with the code (0: answered).
    void vErrorCode(int32_t lCode) {
        const auto e = lCode ? saltrune_test::Script::Refuse : saltrune_test::Script::Answer;
        mqtt.script.vFor(::CMD_MQ_PUBLISH, e, lCode);
        poster.bRefuse = lCode != 0;
        poster.iResult = lCode;
        lSpbCode = lCode;
    }
    // The client's depth answer refused (its code 7) or given.
    void vDepthRefused(bool b) {
        mqtt.script.vFor(::CMD_MQ_QUE_STAT, b ? saltrune_test::Script::Refuse : saltrune_test::Script::Answer,
                         saltrune_test::FakeMqttClient::REFUSED);
    }
    // A request of the command left unanswered (0: none).
    void vSilent(uint32_t uCmd) {
        mqtt.script.vClear();
        poster.script.vClear();
        uSpbSilentCmd = uCmd;
        if (!uCmd) return;
        mqtt.script.vFor(uCmd, saltrune_test::Script::Silent);
        poster.script.vFor(uCmd, saltrune_test::Script::Silent);
    }
    std::vector<std::string> vDeliverOnce() {
        port.sent.clear();
        return captureDiag("ReportProc", [&] { sPath = writer->vGenerateReport(ctx, row, entry); });
    }
    // The hooks alone on a report file of the row, no field reads.
    std::vector<std::string> vDeliverDirect() {
        sPath = sDir + "/direct.txt";
        std::ofstream(sPath) << "x";
        port.sent.clear();
        return captureDiag("ReportProc", [&] {
            ReportRun run{ctx, row, entry, rec(), nullptr, sPath};
            hooks.vDeliver(run);
        });
    }
    std::vector<rtu_test::RtuTestPort::Sent> toClient() const {
        std::vector<rtu_test::RtuTestPort::Sent> v;
        for (const auto& s : port.sent)
            if (s.iQid == kClient) v.push_back(s);
        return v;
    }
    std::string sErrFile() const { return sRoot + "/tmp/saltrune/MeasurementPublisher.err"; }
    void vFillErrFile(size_t n) { std::ofstream(sErrFile()) << std::string(n, 'x'); }

    DeliveryHooks hooks;
    std::vector<uint64_t> sleeps;
    saltrune_test::FakeMqttClient mqtt;
    saltrune_test::FakeWebPoster poster;
    int16_t& wDepth = mqtt.queueStat.wUsed;
    int32_t lSpbCode = 0;
    uint32_t uSpbSilentCmd = 0;
    std::string sPath;
};

// Only the low 11 bits of the depth count; above 15 the report is held,
// logged and written to the error file, and no pace sleep follows.
TEST_F(Delivery, DepthGateOfTheMqttClient) {
    struct Case {
        uint16_t wDepth;
        bool bPublished;
        int iShown;
    } cases[] = {{15, true, 15}, {16, false, 16}, {18 + 2048, false, 18}, {3 + 2048, true, 3}, {0, true, 0}};
    ctx.uPace = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wDepth);
        std::filesystem::remove(sErrFile());
        sleeps.clear();
        wDepth = c.wDepth;
        const auto log = vDeliverOnce();
        const auto sent = toClient();
        ASSERT_GE(sent.size(), 1u);
        EXPECT_EQ(sent[0].uCmd, ::CMD_MQ_QUE_STAT);
        EXPECT_EQ(sent[0].uLen, 12u);
        EXPECT_EQ(sent[0].lType, 2000);
        EXPECT_EQ(sent[0].iReplyId, rtu_test::kOwnQid);
        EXPECT_EQ(sent.size(), c.bPublished ? 2u : 1u);
        const std::string sLine = "ERROR: MqttLegacyClient has too many pending " + std::to_string(c.iShown) + " Max=32";
        if (c.bPublished) {
            EXPECT_EQ(sent[1].uCmd, ::CMD_MQ_PUBLISH);
            EXPECT_FALSE(std::filesystem::exists(sErrFile()));
            EXPECT_EQ(sleeps, std::vector<uint64_t>{1000001});
        } else {
            EXPECT_TRUE(bHas(log, sLine + " Row=2")) << ::testing::PrintToString(log);
            EXPECT_EQ(sReadFile(sErrFile()), sLine + "\n");
            EXPECT_TRUE(sleeps.empty());
            EXPECT_TRUE(std::filesystem::exists(sPath));  // the file stays
        }
    }
}

// A refused depth request carries a code, not a depth: the publish goes
// out and its answer tells the client's state; a short depth answer or
// none ends the report with the receive line.
TEST_F(Delivery, DepthAnswerRefusedShortOrMissing) {
    vDepthRefused(true);
    vErrorCode(7);
    auto log = vDeliverOnce();
    ASSERT_EQ(toClient().size(), 2u);
    EXPECT_TRUE(bHas(log, "ERROR: MqttLegacyClient returned error 7 Row=2"));
    vDepthRefused(false);
    vErrorCode(0);

    ctx.uPace = 1000;
    auto serve = port.onSend;
    // A depth answer cut to its head, then none.
    vSilent(::CMD_MQ_QUE_STAT);
    port.onSend = [&, serve](const rtu_test::RtuTestPort::Sent& s) {
        if (s.uCmd == ::CMD_MQ_QUE_STAT) port.vRaw(s.lType, words({static_cast<int32_t>(s.uCmd | ::MSG_REPLY), 9}));
        else serve(s);
    };
    const uint32_t uFailed = ctx.uFailedRequests;
    log = vDeliverOnce();
    EXPECT_EQ(toClient().size(), 1u);
    EXPECT_TRUE(bHas(log, "ERROR: Receiving from MqttLegacyClient: ")) << ::testing::PrintToString(log);
    port.onSend = serve;
    log = vDeliverOnce();
    EXPECT_EQ(toClient().size(), 1u);
    EXPECT_TRUE(bHas(log, "ERROR: Receiving from MqttLegacyClient: Connection timed out Row=2"));
    EXPECT_EQ(ctx.uFailedRequests, uFailed + 2);
    EXPECT_TRUE(sleeps.empty());
    vSilent(0);
    // The depth request that does not go out.
    port.onSend = serve;
    port.iFailSends = 0;
    auto fail = [&](const rtu_test::RtuTestPort::Sent& s) {
        serve(s);
        if (s.uCmd == ::CMD_READ_TYPED) port.iFailSends = 1;
    };
    port.onSend = fail;
    log = vDeliverOnce();
    port.onSend = serve;
    EXPECT_TRUE(toClient().empty());
    EXPECT_TRUE(bHas(log, "ERROR: Sending to MqttLegacyClient @31: ")) << ::testing::PrintToString(log);
    EXPECT_TRUE(sleeps.empty());
}

// The publish request names the file: 0xFEF1, QoS 1, priority and retain
// 0, the path with its NUL; send size 16 + 5 + path + 1. Slot 7 is
// delivered like 1 to 3.
TEST_F(Delivery, PublishRequestOfEachMqttSlot) {
    for (auto [uSlot, sName] : {std::pair{1u, "MqttLegacyClient"}, {2u, "MqttLegacyClientX0"},
                                {3u, "MqttLegacyClientX1"}, {7u, "MQttc0"}}) {
        SCOPED_TRACE(uSlot);
        vSlot(uSlot, sName);
        vDeliverOnce();
        const auto sent = toClient();
        ASSERT_EQ(sent.size(), 2u);
        const auto& p = sent[1];
        EXPECT_EQ(p.uCmd, ::CMD_MQ_PUBLISH);
        EXPECT_EQ(p.lType, 2000);
        EXPECT_EQ(p.iReplyId, rtu_test::kOwnQid);
        EXPECT_EQ(p.uLen, 16u + 5 + sPath.size() + 1);
        ASSERT_GE(p.payload.size(), 5 + sPath.size() + 1);
        EXPECT_EQ(p.payload[0] | (p.payload[1] << 8), 0xFEF1);
        EXPECT_EQ(p.payload[2], 1);
        EXPECT_EQ(p.payload[3], 0);
        EXPECT_EQ(p.payload[4], 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.payload.data() + 5)), sPath);
        // What the client's parser reads from it.
        ModuleMessage m{};
        std::memcpy(m.abData, p.payload.data(), p.payload.size());
        saltrune::MqttPublishRequest h;
        saltrune::ByteReader r(m.abData, ModuleMessage::uSent(p.uLen));
        ASSERT_TRUE(h.bRead(r));
        EXPECT_EQ(h.uLength, saltrune::MQ_PUBLISH_FILE);
        EXPECT_EQ(r.sCString(), sPath);
    }
}

// CMD_FILE_READY: the path NUL-terminated at payload 0, send size
// 16 + path + 1 + 12; the success line names the module.
TEST_F(Delivery, FileReadyOfWebPosterAndSparkplug) {
    for (auto [uSlot, sName] : {std::pair{4u, "WebPoster"}, {5u, "SparkplugPublisher0"}}) {
        SCOPED_TRACE(sName);
        vSlot(uSlot, sName);
        const auto log = vDeliverOnce();
        const auto sent = toClient();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].uCmd, ::CMD_FILE_READY);
        EXPECT_EQ(sent[0].lType, 2000);
        EXPECT_EQ(sent[0].iReplyId, rtu_test::kOwnQid);
        EXPECT_EQ(sent[0].uLen, 16u + sPath.size() + 1 + 12);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent[0].payload.data())), sPath);
        EXPECT_TRUE(bHas(log, std::string(sName) + " " + sPath + " Row=2")) << ::testing::PrintToString(log);
        EXPECT_FALSE(std::filesystem::exists(sErrFile()));
    }
}

// "@" in a Sparkplug report's path: the register is logged before the request.
TEST_F(Delivery, SparkplugRegisterInThePathLoggedFirst) {
    vSlot(5, "SparkplugPublisher0", 5, "tag@1234_r.txt");
    const auto log = vDeliverOnce();
    const int iReg = iIndexOf(log, "SparkplugBridge Associated Report TagName REG=1234 Row=2");
    const int iDone = iIndexOf(log, "SparkplugPublisher0 " + sPath + " Row=2");
    ASSERT_GE(iReg, 0) << ::testing::PrintToString(log);
    EXPECT_GT(iDone, iReg);
    vSlot(4, "WebPoster", 5, "tag@1234_r.txt");
    EXPECT_FALSE(bHas(vDeliverOnce(), "REG="));
}

// An error answer is logged with its code and written to the error file;
// the file goes once a line takes it past 10000 bytes (30000 for pending).
TEST_F(Delivery, ErrorAnswersAndTheErrorFileSizes) {
    struct Case {
        uint32_t uSlot;
        const char* sPublisher;
        const char* sWho;
    } cases[] = {{1, "MqttLegacyClient", "MqttLegacyClient"},
                 {3, "MqttLegacyClientX1", "MqttLegacyClient"},
                 {4, "WebPoster", "WebPoster"},
                 {5, "SparkplugPublisher0", "SparkplugPublisher0"}};
    vErrorCode(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sPublisher);
        vSlot(c.uSlot, c.sPublisher);
        const std::string sLine = std::string("ERROR: ") + c.sWho + " returned error 7";
        std::filesystem::remove(sErrFile());
        auto log = vDeliverOnce();
        EXPECT_TRUE(bHas(log, sLine + " Row=2")) << ::testing::PrintToString(log);
        EXPECT_FALSE(bHas(log, c.sWho + std::string(" ") + sPath));
        EXPECT_EQ(sReadFile(sErrFile()), sLine + "\n");
        EXPECT_TRUE(std::filesystem::exists(sPath));
        // Up to 10000 bytes after the line the file stays; one more and it goes.
        vFillErrFile(10000 - sLine.size() - 1);
        vDeliverOnce();
        EXPECT_EQ(std::filesystem::file_size(sErrFile()), 10000u);
        vDeliverOnce();
        EXPECT_FALSE(std::filesystem::exists(sErrFile()));
    }
    // Too many pending keeps the file up to 30000 bytes.
    vErrorCode(0);
    wDepth = 40;
    vSlot(1, "MqttLegacyClient");
    vFillErrFile(20000);
    vDeliverOnce();
    EXPECT_GT(std::filesystem::file_size(sErrFile()), 20000u);
    vFillErrFile(30000 - 1);
    vDeliverOnce();
    EXPECT_FALSE(std::filesystem::exists(sErrFile()));
}

// A publish or file-ready request that does not go out (-2) or gets no
// answer (-3) is a failed delivery, with the result as its number; a
// missing answer also logs the zombie line and counts as a failed request.
TEST_F(Delivery, FailedExchangesCountAsFailedDeliveries) {
    struct Case {
        uint32_t uSlot;
        const char* sPublisher;
        const char* sWho;
        bool bNoAnswer;
        int iResult;
    } cases[] = {{4, "WebPoster", "WebPoster", false, -2},
                 {4, "WebPoster", "WebPoster", true, -3},
                 {5, "SparkplugPublisher0", "SparkplugPublisher0", true, -3},
                 {1, "MqttLegacyClient", "MqttLegacyClient", false, -2},
                 {2, "MqttLegacyClientX0", "MqttLegacyClient", true, -3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sPublisher) + " " + std::to_string(c.iResult));
        vSlot(c.uSlot, c.sPublisher);
        std::filesystem::remove(sErrFile());
        vSilent(c.bNoAnswer ? (c.uSlot == 4 || c.uSlot == 5 ? ::CMD_FILE_READY : ::CMD_MQ_PUBLISH) : 0);
        const uint32_t uFailed = ctx.uFailedRequests;
        // The request after the depth answer (or the only one) fails to go out.
        auto serve = port.onSend;
        if (!c.bNoAnswer) {
            if (c.uSlot == 4) port.iFailSends = 1;
            port.onSend = [&, serve](const rtu_test::RtuTestPort::Sent& s) {
                serve(s);
                if (s.uCmd == ::CMD_MQ_QUE_STAT) port.iFailSends = 1;
            };
        }
        const auto log = vDeliverDirect();
        port.onSend = serve;
        port.iFailSends = 0;
        const std::string sLine = std::string("ERROR: ") + c.sWho + " returned error " + std::to_string(c.iResult);
        EXPECT_TRUE(bHas(log, sLine + " Row=2")) << ::testing::PrintToString(log);
        EXPECT_EQ(sReadFile(sErrFile()), sLine + "\n");
        EXPECT_EQ(bHas(log, "Zombie=0? 1f Row=2"), c.bNoAnswer);
        EXPECT_EQ(ctx.uFailedRequests, uFailed + 1);
    }
}

// wHandleMsgQ itself: no queue sends nothing; the answer is the message of
// the request's type that names its command and comes from the queue asked
// (a late answer of another request is passed over); a queue that stays
// full ends within the bound with the error flag set.
TEST_F(Delivery, HandleMsgQ) {
    ModuleMessage& m = ctx.msg();
    m.lType = 2000;
    EXPECT_EQ(wHandleMsgQ(ctx, -1, ::CMD_FILE_READY, 4), -1);
    EXPECT_TRUE(port.sent.empty());

    port.onSend = nullptr;
    port.vOpen(kClient);  // answered by the messages queued here alone
    port.vAnswer(4000, ::CMD_MOD_STAT, 9, words({5}));
    port.vAnswer(2000, ::CMD_MQ_PUBLISH | ::MSG_REPLY | ::MSG_ERROR, kClient, words({1}));
    port.vAnswer(2000, ::CMD_FILE_READY | ::MSG_REPLY | ::MSG_ERROR, 9, words({1}));
    port.vAnswer(2000, ::CMD_FILE_READY | ::MSG_REPLY, kClient, words({0, 2, 3}));
    m.lType = 2000;
    EXPECT_EQ(wHandleMsgQ(ctx, kClient, ::CMD_FILE_READY, 4), 8 + 12 + 4);
    EXPECT_EQ(m.uCmd, ::CMD_FILE_READY | ::MSG_REPLY);
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(port.sent[0].uLen, 20u);
    EXPECT_EQ(port.sent[0].uCmd, ::CMD_FILE_READY);
    EXPECT_EQ(port.sent[0].iReplyId, rtu_test::kOwnQid);
    EXPECT_EQ(port.waits.back().iMs, WAIT_MS);
    EXPECT_EQ(port.queued.size(), 1u);  // the control message stays

    ctx.xExchange.vSetWaitMs(30);
    port.iFullSends = 1 << 30;
    m.lType = 2000;
    EXPECT_EQ(wHandleMsgQ(ctx, kClient, ::CMD_FILE_READY, 4), -2);
    EXPECT_EQ(m.uCmd, ::CMD_FILE_READY | ::MSG_ERROR);
    port.iFullSends = 0;
}

// Slots without a module (NONE, 6 to 39): nothing sent, the pace follows.
// The pace sleep comes only above 999 ms, as Pace * 1000 + 1 us, wide.
TEST_F(Delivery, NoneSlotAndThePace) {
    struct Case {
        uint32_t uSlot;
        uint32_t uPace;
        std::vector<uint64_t> want;
    } cases[] = {{6, 1000, {1000001}},
                 {6, 500, {}},
                 {6, 999, {}},
                 {20, 2500, {2500001}},
                 {0, 1000, {1000001}},
                 {4, 1000, {1000001}},
                 {6, 5000000, {5000000001ull}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.uSlot) + " " + std::to_string(c.uPace));
        vSlot(c.uSlot, c.uSlot == 4 ? "WebPoster" : "NONE");
        ctx.uPace = c.uPace;
        sleeps.clear();
        vDeliverOnce();
        EXPECT_EQ(sleeps, c.want);
        EXPECT_EQ(toClient().size(), c.uSlot == 4 ? 1u : 0u);
        EXPECT_TRUE(std::filesystem::exists(sPath));
    }
}

// The real converter: a binary Sparkplug report is replaced by hex2bin's
// output before the request names it; another slot's binary report, or a
// text report, stays as written. A converter that fails leaves the report.
TEST_F(Delivery, BinarySparkplugReportConverted) {
    const std::string sBin = sRoot + "/usr/saltrune/bin/hex2bin";
    std::filesystem::copy_file(std::string(DELIVERY_STANDINS) + "/hex2bin", sBin);
    const std::string sRaw = std::string("ABCD") + std::string(12, '\0');
    const std::string sHex = "41424344" + std::string(24, '0') + "\n";
    struct Case {
        uint32_t uSlot;
        uint16_t wMode;
        const char* sPublisher;
        bool bConverted;
    } cases[] = {{5, 0, "SparkplugPublisher0", true}, {4, 0, "WebPoster", false}, {1, 0, "MqttLegacyClient", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sPublisher);
        vSlot(c.uSlot, c.sPublisher, c.wMode, "b.bin");
        std::string sAtRequest;
        auto serve = port.onSend;
        port.onSend = [&, serve](const rtu_test::RtuTestPort::Sent& s) {
            // The file the request names, as it stands when the request goes.
            if (s.uCmd == ::CMD_FILE_READY || s.uCmd == ::CMD_MQ_PUBLISH)
                sAtRequest = sReadFile(reinterpret_cast<const char*>(s.payload.data() + (s.uCmd == ::CMD_FILE_READY ? 0 : 5)));
            serve(s);
        };
        vDeliverOnce();
        port.onSend = serve;
        EXPECT_EQ(sAtRequest, c.bConverted ? sHex : sRaw);
        EXPECT_FALSE(std::filesystem::exists(sRoot + "/tmp/saltrune/Rpt.bin"));
    }
    // A path that a shell would read as syntax reaches the program as a file.
    vSlot(5, "SparkplugPublisher0", 0, "b $(touch pwned);.bin");
    vDeliverOnce();
    EXPECT_EQ(sReadFile(sPath), sHex);
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    // A failing converter: the report goes as written.
    std::ofstream(sBin) << "#!/bin/sh\nexit 3\n";
    vSlot(5, "SparkplugPublisher0", 0, "b.bin");
    const auto log = vDeliverOnce();
    EXPECT_EQ(sReadFile(sPath), sRaw);
    EXPECT_TRUE(bHas(log, "ERROR: hex2bin failed (3)")) << ::testing::PrintToString(log);
    EXPECT_EQ(toClient().size(), 1u);
    std::filesystem::remove(sBin);
    vSlot(5, "SparkplugPublisher0", 0, "b.bin");
    vDeliverOnce();
    EXPECT_EQ(sReadFile(sPath), sRaw);
}

// The real process script: eight arguments in order, a header with
// blanks and shell syntax as one argument, and the command line logged.
TEST_F(Delivery, ProcessScriptArguments) {
    std::filesystem::copy_file(std::string(DELIVERY_STANDINS) + "/ProcessScript3",
                               sRoot + "/usr/saltrune/bin/ProcessScript3");
    vSlot(43, "ProcessScript3");
    const char* sHeader = "Flow report; $(touch pwned) | `id` 'x\" *";
    std::strcpy(rec().head.acHeader, sHeader);
    row.lTrigVal = -4;
    row.lTimeWrap = 60;
    row.lRun = 3;
    row.lParam1 = 123456;
    ctx.uPace = 1000;
    const auto log = vDeliverOnce();
    const std::string sWant = "8\n'" + sPath + "'\n" + "'Flow report; $(touch pwned) | `id` \\'x\" *'\n" +
                              "'1'\n'12'\n'-4'\n'60'\n'3'\n'123456'\n";
    EXPECT_EQ(sReadFile(sRoot + "/tmp/saltrune/ProcessScript3.args"), sWant);
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    const std::string sCmd = "ScriptCmd-> " + sRoot + "/usr/saltrune/bin/ProcessScript3 " + sPath + " " + sHeader +
                             " 1 12 -4 60 3 123456 Row=2";
    EXPECT_TRUE(bHas(log, sCmd)) << ::testing::PrintToString(log);
    EXPECT_TRUE(toClient().empty());
    EXPECT_EQ(sleeps, std::vector<uint64_t>{1000001});
    // A script that is missing changes nothing in delivery.
    vSlot(44, "ProcessScript4");
    sleeps.clear();
    vDeliverOnce();
    EXPECT_EQ(sleeps, std::vector<uint64_t>{1000001});
}

}  // namespace
