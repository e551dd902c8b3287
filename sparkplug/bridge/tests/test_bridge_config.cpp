// The bridge's configuration text and the payloads of its queues, as the
// bridge and its supervisors build and read them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "saltrune/clients/spb_bridge.hpp"

namespace spb = saltrune::spb;

namespace {

// Checks the text form of the bridge's configuration and the byte layout of the messages exchanged
// with it, without a running bridge or a real queue. The configuration tests parse a text, or
// write one and parse it back, and compare the fields. The queue tests fill a ModuleMessage with a
// builder and hand it to the matching parser along with a length. That length stands for what
// arrived, so passing a smaller one than the builder returned plays a short receive. The tests
// share no state.
TEST(BridgeConfig, DefaultTextIsTheFactoryFile) {
    const std::string t = spb::sDefaultConfigText();
    // Length, first line, last line and line count together pin the text, so changing a default to
    // one of another length also changes 453.
    EXPECT_EQ(t.size(), 453u);
    EXPECT_EQ(t.substr(0, 21), "MQTT_HOSTS=127.0.0.1\n");
    EXPECT_EQ(t.substr(t.size() - 4), "EOF\n");
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 26);
    const auto c = spb::cfgParseBridgeConfig(t);
    EXPECT_EQ(c.sHost, "127.0.0.1");
    EXPECT_EQ(c.iPort, 1883);
    EXPECT_EQ(c.iUseNodeCmds, 1);
    EXPECT_EQ(c.iUseDeviceCmds, 1);
    EXPECT_EQ(c.iUseDeviceFile, 1);
    ASSERT_EQ(c.rtus.size(), 1u);
    EXPECT_EQ(c.rtus[0].iChan, 15);
    EXPECT_EQ(c.rtus[0].iRtu, 5);
    EXPECT_EQ(c.rtus[0].sChanName, "Chan15");
    EXPECT_EQ(c.rtus[0].sRtuName, "RTU-5");
    EXPECT_EQ(c.rtus[0].iDbmMsqid, 1179654);
    EXPECT_EQ(c.rtus[0].iScanMsqid, 1189654);
    EXPECT_EQ(c.rtus[0].iProtMsqid, 1199654);
    EXPECT_EQ(c.sGroup, "KSWT");
    EXPECT_EQ(c.sNode, "MZ100_SP-EZ");
    EXPECT_EQ(c.iRbeMsPace, 1500);
    EXPECT_EQ(c.iRbeIndex, 1);
    EXPECT_EQ(c.sStateTopic, "none");
    EXPECT_EQ(c.sClientId, "c5d6a1e7a8");
    EXPECT_EQ(c.sAccount, SALTRUNE_SPB_DEFAULT_ACCOUNT);
    EXPECT_EQ(c.sPassword, SALTRUNE_SPB_DEFAULT_PASSWORD);
    EXPECT_EQ(c.iConnectDelay, 15);
    EXPECT_EQ(c.iKeepAlive, 60);
    EXPECT_EQ(c.iMsqidParent, 1234);
    // The topic "none" switches host-state tracking off, and the wait then reads -1000 instead of
    // a count.
    EXPECT_FALSE(c.bHostState());
    EXPECT_EQ(c.iHostStateWait(), -1000);
}

// One setting per row: the text and what the bridge makes of it.
TEST(BridgeConfig, SettingsAsTheBridgeReadsThem) {
    // The rows for the loop count agree with pace / 100 + 1: 1500 gives 16, while 0, 99 and -5
    // give 1. The host wait is 20 times the keep-alive, 60 giving 1200 and 5 giving 100, and a
    // huge keep-alive stops at 2147483647 instead of wrapping. NUM_RTUS is held between 0 and
    // 1024, and an RTU name is cut to 31 characters. An account of NULL means no login, but an
    // empty one still logs in.
    const struct {
        const char* text;
        // A plain function pointer, which a lambda converts to only while it captures nothing.
        std::string (*get)(const spb::SparkplugBridgeConfig&);
        const char* want;
    } cases[] = {
        {"MQTT_HOSTS=10.0.0.1,10.0.0.2\n", [](const auto& c) { return c.sHost; }, "10.0.0.1"},
        {"MQTT_HOSTS=broker.local\n", [](const auto& c) { return c.sHost; }, "broker.local"},
        {"MQTT_HOSTS=a b\n", [](const auto& c) { return c.sHost; }, "a"},
        {"ACCOUNT=NULL\nPASSWORD=x\n", [](const auto& c) { return std::string(c.bNoLogin() ? "none" : "login"); }, "none"},
        {"ACCOUNT=\nPASSWORD=\n", [](const auto& c) { return std::string(c.bNoLogin() ? "none" : "login:") + c.sAccount; }, "login:"},
        {"ACCOUNT=op\r\n", [](const auto& c) { return c.sAccount; }, "op"},
        {"RBE_MS_PACE=1500\n", [](const auto& c) { return std::to_string(c.iInnerLoops()); }, "16"},
        {"RBE_MS_PACE=0\n", [](const auto& c) { return std::to_string(c.iInnerLoops()); }, "1"},
        {"RBE_MS_PACE=99\n", [](const auto& c) { return std::to_string(c.iInnerLoops()); }, "1"},
        {"RBE_MS_PACE=-5\n", [](const auto& c) { return std::to_string(c.iInnerLoops()); }, "1"},
        {"STATE_TOPIC=zYw/0\nMQTT_KEEP_ALIVE=60\n", [](const auto& c) { return std::to_string(c.iHostStateWait()); }, "-1000"},
        {"STATE_TOPIC=STATE/h\nMQTT_KEEP_ALIVE=60\n", [](const auto& c) { return std::to_string(c.iHostStateWait()); }, "1200"},
        {"STATE_TOPIC=spBv1.0/STATE/h\nMQTT_KEEP_ALIVE=5\n", [](const auto& c) { return std::to_string(c.iHostStateWait()); }, "100"},
        {"STATE_TOPIC=abcdefgh\nMQTT_KEEP_ALIVE=99999999999\n", [](const auto& c) { return std::to_string(c.iHostStateWait()); }, "2147483647"},
        {"MQTT_PORT=18x83\n", [](const auto& c) { return std::to_string(c.iPort); }, "18"},
        {"MQTT_PORT=99999999999999\n", [](const auto& c) { return std::to_string(c.iPort); }, "2147483647"},
        {"NODE_NAME=\n", [](const auto& c) { return "[" + c.sNode + "]"; }, "[]"},
        {"GROUP_NAME=G\n", [](const auto& c) { return "[" + c.sNode + "]"; }, "[]"},  // absent: empty
        {"NUM_RTUS=-3\n", [](const auto& c) { return std::to_string(c.rtus.size()); }, "0"},
        {"NUM_RTUS=5000\n", [](const auto& c) { return std::to_string(c.rtus.size()); }, "1024"},
        // Found in any order; the first line with the key counts.
        {"X=1\nMQTT_PORT=1\nMQTT_PORT=2\n", [](const auto& c) { return std::to_string(c.iPort); }, "1"},
        // A key inside another line's value is part of that value.
        {"GROUP_NAME=gNUM_RTUS=7\nNUM_RTUS=1\n", [](const auto& c) { return std::to_string(c.rtus.size()); }, "1"},
        {"PASSWORD=MQTT_PORT=9\nMQTT_PORT=1883\n", [](const auto& c) { return std::to_string(c.iPort) + c.sPassword; },
         "1883MQTT_PORT=9"},
        {"ACCOUNT=a MQTT_PORT=9\n", [](const auto& c) { return std::to_string(c.iPort); }, "0"},
        {"NUM_RTUS=2\nRTU_NAME[1]=B\nRTU_NAME[0]=A\n",
         [](const auto& c) { return c.rtus[0].sRtuName + c.rtus[1].sRtuName; }, "AB"},
        {"NUM_RTUS=1\nRTU_NAME[0]=0123456789012345678901234567890123456789\n",
         [](const auto& c) { return c.rtus[0].sRtuName; }, "0123456789012345678901234567890"},
    };
    // Each text is parsed on its own, so a key it lacks reads as empty or 0 and not as the factory
    // value.
    for (const auto& c : cases) EXPECT_EQ(c.get(spb::cfgParseBridgeConfig(c.text)), c.want) << c.text;
}

// The writer puts lines out in call order, here not the factory order, and the parser finds keys
// wherever they stand, so the two need not agree on an order.
TEST(BridgeConfig, WriterKeepsTheGivenOrderAndReadsBack) {
    spb::BridgeConfigWriter w;
    w.vLine(spb::KEY_RBE_INDEX, 2);
    w.vLine(spb::KEY_GROUP_NAME, "Grp");
    w.vLine(spb::KEY_MQTT_HOSTS, "10.1.1.1");
    w.vBlank();
    w.vLine(spb::KEY_NUM_RTUS, 2);
    for (int i = 0; i < 2; ++i) {
        // With an index the key is written as KEY[i], so for i = 1 the RTU number line becomes
        // RTU_NUMB[1]=6.
        w.vLine(spb::KEY_CHAN_NUMB, i, 1);
        w.vLine(spb::KEY_RTU_NUMB, i, 5 + i);
        w.vLine(spb::KEY_RTU_NAME, i, "Dev" + std::to_string(i));
    }
    EXPECT_EQ(w.sText(),
              "RBE_INDEX=2\nGROUP_NAME=Grp\nMQTT_HOSTS=10.1.1.1\n\nNUM_RTUS=2\nCHAN_NUMB[0]=1\nRTU_NUMB[0]=5\n"
              "RTU_NAME[0]=Dev0\nCHAN_NUMB[1]=1\nRTU_NUMB[1]=6\nRTU_NAME[1]=Dev1\n");
    const auto c = spb::cfgParseBridgeConfig(w.sText());
    EXPECT_EQ(c.iRbeIndex, 2);
    ASSERT_EQ(c.rtus.size(), 2u);
    EXPECT_EQ(c.rtus[1].iRtu, 6);
    EXPECT_EQ(c.rtus[1].sRtuName, "Dev1");
}

TEST(BridgeConfig, FileIsWrittenOwnerOnly) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/spbcfgXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/SparkplugBridge.txt";
    {
        // The file exists beforehand and is readable by others. A mode given at creation has no
        // effect on an existing file, so this shows that the writer tightens the mode in that case
        // too. The temporary stream is closed at the end of this statement.
        std::ofstream(path) << "old";
        chmod(path.c_str(), 0644);
    }
    ASSERT_EQ(spb::iWriteConfigFile(path, spb::sDefaultConfigText()), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::stringstream ss;
    ss << std::ifstream(path).rdbuf();
    EXPECT_EQ(ss.str(), spb::sDefaultConfigText());
    // rmdir removes only an empty directory, so the file has to go first.
    unlink(path.c_str());
    rmdir(dir);
}

TEST(BridgeQueue, StatisticsRecordAndStatusReply) {
    spb::PUBSTATS st;
    st.ulQoS0Msgs = 7;
    st.ulTotalRecv = 9;
    // Longer than its field: 127 characters and a NUL remain.
    st.sLastTxTopic = std::string(200, 't');
    st.sLastRxTopic = "Subscribe-ACK Mid=1 qos=0";
    ModuleMessage m{};
    spb::uBuildStatusRequest(m, 42);
    EXPECT_EQ(m.uCmd, CMD_SPB_STATUS);
    // The reply is built in the message that held the request, so its command and reply id must
    // replace those of the request.
    const size_t len = spb::uBuildStatusReply(m, 77, st);
    EXPECT_EQ(len, 308u);
    EXPECT_EQ(m.uCmd, CMD_SPB_STATUS | MSG_REPLY);
    EXPECT_EQ(m.iReplyId, 77);
    spb::PUBSTATS back;
    ASSERT_TRUE(spb::bParseStatusReply(m, len, back));
    EXPECT_EQ(back.ulQoS0Msgs, 7u);
    EXPECT_EQ(back.ulTotalRecv, 9u);
    EXPECT_EQ(back.sLastTxTopic, std::string(127, 't'));
    EXPECT_EQ(back.sLastRxTopic, st.sLastRxTopic);
    // Fields at their offsets: the first word counts, the topics follow the nine words.
    EXPECT_EQ(m.abData[0], 7);
    // Nine words of four bytes put the first topic at 36. Its field is 128 bytes, so its NUL is at
    // 163 and the second topic starts at 164.
    EXPECT_EQ(m.abData[36], 't');
    EXPECT_EQ(m.abData[36 + 127], 0);
    EXPECT_EQ(m.abData[164], 'S');
    // A short or error reply is refused.
    EXPECT_FALSE(spb::bParseStatusReply(m, uSendLen(100), back));
    // The length is the full one again here, so the error bit alone must cause the refusal.
    m.uCmd |= MSG_ERROR;
    EXPECT_FALSE(spb::bParseStatusReply(m, len, back));
}

TEST(BridgeQueue, LogLinesAndHexDumps) {
    ModuleMessage m{};
    int32_t level = 0;
    std::string text;
    size_t len = spb::uBuildLog(m, 4, spb::sLogText("TIMEOUT for STATE/HostID", 60, 255));
    EXPECT_EQ(m.lType, MT_SPB_PARENT);
    EXPECT_EQ(m.iReplyId, -1);
    ASSERT_TRUE(spb::bParseLog(m, len, level, text));
    EXPECT_EQ(level, 4);
    // The first number is printed in decimal and the second in hex.
    EXPECT_EQ(text, "\"TIMEOUT for STATE/HostID\" [ 60 : 0xff ]");
    EXPECT_EQ(len, text.size() + 18);

    // Over 1000 characters: cut to 999.
    const std::string big = spb::sLogText(std::string(1500, 'x'), 1, 2);
    EXPECT_EQ(big, "\"" + std::string(999, 'x') + "\" [ 1 : 0x2 ]");
    // Exactly 1000 characters are kept whole; the cut to 999 starts at 1001. The 2 is for the
    // quotes and the 12 for the bracketed numbers with the space before them.
    EXPECT_EQ(spb::sLogText(std::string(1000, 'y'), 0, 0).size(), 1000u + 2 + 12);

    // A text without its NUL (a short receive) still reads up to the end.
    len = spb::uBuildLog(m, 3, "abcdef");
    // Four bytes of level and three of text arrived, so "abc" is all there is to read.
    ASSERT_TRUE(spb::bParseLog(m, uSendLen(4 + 3), level, text));
    EXPECT_EQ(text, "abc");

    const struct {
        int count;
        size_t sent;
    } dumps[] = {{0, 1}, {-4, 1}, {1, 1}, {255, 255}, {256, 255}, {1000, 255}};
    // A dump carries between 1 and 255 bytes, as its count is a single byte. A count of 0 or less
    // still sends one byte, and 256 or 1000 is cut to 255.
    std::vector<uint8_t> src(1000);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
    for (const auto& d : dumps) {
        // A negative count cast straight to size_t would become a huge length, so it is turned
        // into an empty range first.
        const size_t n = d.count < 0 ? 0 : static_cast<size_t>(d.count);
        len = spb::uBuildHexDump(m, 6, {src.data(), n});
        EXPECT_EQ(len, d.sent + 18) << d.count;
        std::vector<uint8_t> got;
        ASSERT_TRUE(spb::bParseHexDump(m, len, level, got)) << d.count;
        EXPECT_EQ(got.size(), d.sent);
        // The count byte follows the four-byte level.
        EXPECT_EQ(m.abData[4], d.sent);
    }
    // A count larger than what arrived is refused.
    spb::uBuildHexDump(m, 6, {src.data(), 100});
    // The message claims 100 bytes, but only 50 arrived behind the level and the count byte.
    std::vector<uint8_t> got;
    EXPECT_FALSE(spb::bParseHexDump(m, uSendLen(4 + 1 + 50), level, got));
}

TEST(BridgeQueue, HelloHistoricalAndPaths) {
    ModuleMessage m{};
    size_t len = spb::uBuildHello(m, 555);
    EXPECT_EQ(len, 16u);
    int32_t q = 0, v = 0;
    ASSERT_TRUE(spb::bParseHello(m, len, q, v));
    EXPECT_EQ(q, 555);
    // The caller gives only the queue id; the builder adds this number itself.
    EXPECT_EQ(v, 201703);

    len = spb::uBuildHistorical(m, {1, 5, 10, 3});
    EXPECT_EQ(len, 20u);
    spb::SpbHistorical h;
    ASSERT_TRUE(spb::bParseHistorical(m, len, h));
    EXPECT_EQ(h.wChan, 1);
    EXPECT_EQ(h.wRtu, 5);
    EXPECT_EQ(h.wDays, 10);
    EXPECT_FALSE(spb::bParseHistorical(m, uSendLen(6), h));

    std::string path;
    len = spb::uBuildPath(m, CMD_SPB_HISTORIC, "/tmp/sdcard1/SNF01_00005/a.csv");
    ASSERT_TRUE(spb::bParsePath(m, len, path, spb::SPB_PATH_MAX));
    EXPECT_EQ(path, "/tmp/sdcard1/SNF01_00005/a.csv");
    // Without its NUL, only what arrived.
    ASSERT_TRUE(spb::bParsePath(m, uSendLen(8), path, spb::SPB_PATH_MAX));
    EXPECT_EQ(path, "/tmp/sdc");
    // No bytes at all is refused instead of being read as an empty path.
    EXPECT_FALSE(spb::bParsePath(m, uSendLen(0), path, spb::SPB_PATH_MAX));
    const std::string longPath(300, 'p');
    len = spb::uBuildPath(m, CMD_SPB_HISTORIC, longPath);
    // The limit is the caller's: the same 300 characters are too long for SPB_PATH_MAX but fit
    // SPB_FILE_PATH_MAX.
    EXPECT_FALSE(spb::bParsePath(m, len, path, spb::SPB_PATH_MAX));
    EXPECT_TRUE(spb::bParsePath(m, len, path, spb::SPB_FILE_PATH_MAX));
    // A path too long for the message gives length 0, so a sender must check for 0 before it
    // queues anything.
    EXPECT_EQ(spb::uBuildPath(m, CMD_FILE_READY, std::string(5000, 'q')), 0u);
}

}  // namespace
