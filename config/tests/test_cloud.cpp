// Objects and files of the cloud family: what each object puts into the
// model and shows in its report, and the bytes of the JSON, Sparkplug and
// store-and-forward files, read back with the records their modules read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "build/writers.hpp"
#include "cloud/cloud_rows.hpp"
#include "cloud/cloud_writers.hpp"
#include "front/front.hpp"
#include "model/model.hpp"
#include "model_fixture.hpp"
#include "saltrune/files/json_publisher_config.hpp"
#include "saltrune/files/sparkplug_config.hpp"
#include "saltrune/files/store_forward_config.hpp"
#include "uff_builder.hpp"

namespace fs = std::filesystem;

namespace {

using uff_test::Bytes;
using uff_test::Le;
using namespace uff;

bool bHas(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }
// Advances by one character after each hit, so overlapping matches count separately: "aa" occurs
// twice in "aaa". Tests use it where one ERROR line is wanted, since a plain search would also
// accept two.
size_t uCount(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// Signed so that a test can write -1; vPairs casts it to the 16-bit pattern 0xFFFF that goes into
// the object. One pair is two words or four bytes, which is why the word counts below are
// pairs.size() * 2.
struct Pair {
    int16_t ch, rtu;
};

// Hands back the same builder it was given, so a caller can go on chaining fields after the pairs
// or take the bytes with .b.
Le& vPairs(Le& b, const std::vector<Pair>& pairs) {
    for (const Pair& p : pairs) b.u16(static_cast<uint16_t>(p.ch)).u16(static_cast<uint16_t>(p.rtu));
    return b;
}

// ------------------------------------------------------------ objects

struct SnfFields {
    // These defaults are the values StoreForwardReportAndModel looks for in the report. Changing
    // one here means changing the expected line there too.
    uint16_t mode = 1;
    const char* process = "mosquitto";
    uint16_t port = 1883;
    uint16_t rbe = 2;
    uint32_t pacing = 30;
    uint16_t regs = 0;
    const char* storage = "/media/sd";
    uint16_t days = 7;
    uint16_t delivery = 1;
    const char* script = "/usr/bin/reconnect.sh";
    uint16_t qos = 1;
    uint16_t format = 6;
};

// Exactly 229 bytes: 100 for the fields around the two long texts' neighbours aside, the sum is
// 2+16+2+2+4+2+64+2+2+129+2+2. The object and the written file both contain this run, so the file
// tests reuse it as their expected bytes. With the two-byte word count that follows it, it makes
// the 231 bytes named in the reports.
Bytes vSnfRecord(const SnfFields& f) {
    Le b;
    b.u16(f.mode).text(f.process, 16).u16(f.port).u16(f.rbe).u32(f.pacing).u16(f.regs).text(f.storage, 64);
    b.u16(f.days).u16(f.delivery).text(f.script, 129).u16(f.qos).u16(f.format);
    return b.b;
}

// A negative words value announces the true count, two per pair. Passing a number instead lets the
// announced count disagree with the pairs present, which is how the tests build tables that run
// past the object.
Bytes vSnfObject(const SnfFields& f, const std::vector<Pair>& pairs, int words = -1) {
    Le b;
    b.raw(vSnfRecord(f)).u16(static_cast<uint16_t>(words < 0 ? pairs.size() * 2 : words));
    return vPairs(b, pairs).b;
}

// One entry takes 130 bytes in the object: the kind byte and 129 bytes of text. The reports below
// show kind 0 as PUB and kind 3 as SUB.
struct Topic {
    uint8_t kind;
    const char* text;
};

// The fixed part is 12 bytes (2+4+2+2 and the word count), then four bytes per pair, then the
// 32-bit topic byte count. That count therefore moves with the white list: offset 12 without
// pairs, 16 with one, 20 with two. words and topicBytes override the announced sizes without
// changing what is stored.
Bytes vJsonObject(uint16_t op, const std::vector<Pair>& pairs, const std::vector<Topic>& topics, int words = -1,
                  long topicBytes = -1) {
    Le b;
    b.u16(op).u32(250).u16(1).u16(3).u16(static_cast<uint16_t>(words < 0 ? pairs.size() * 2 : words));
    vPairs(b, pairs);
    b.u32(static_cast<uint32_t>(topicBytes < 0 ? static_cast<long>(topics.size() * 130) : topicBytes));
    for (const Topic& t : topics) b.u8(t.kind).text(t.text, 129);
    return b.b;
}

// 594 bytes in all, with four broker slots of 80 bytes each, the last two left empty.
// SparkplugEzFileIsTheRecordAndSecret expects these bytes unchanged in the file, so a field added
// here must also exist in the record.
Bytes vEzObject(uint16_t ch, uint16_t rtu, const char* password) {
    Le b;
    b.u16(ch).u16(rtu).u16(2).u32(1000).text("Plant", 64).text("STATE/scada", 64).u16(1);
    b.text("edge", 64).text(password, 64).u16(1883).u16(60).u16(5);
    b.text("10.0.0.1", 80).text("broker.example", 80).text("", 80).text("", 80);
    return b.b;
}

// The 660 bytes ahead of the RTU word count, kept apart because the written file repeats them
// after its four-byte head. In an object the word count thus sits at 660 and the RTU table starts
// at 662.
Bytes vRbeFixed(const char* password) {
    Le b;
    b.u16(1).u32(500).u16(1).u16(0).u16(1).text("Plant", 64).text("STATE/scada", 64).u16(0);
    b.text("edge", 256).text(password, 256).u16(8883).u16(30).u16(2);
    return b.b;
}

// The RTU table comes first and the URL table after it, each led by its own size: words (16 bits)
// for the RTUs, bytes (32 bits) for the URLs at 128 per entry. Negative arguments announce the
// true sizes.
Bytes vRbeObject(const std::vector<Pair>& pairs, const std::vector<const char*>& urls, int words = -1,
                 long urlBytes = -1) {
    Le b;
    b.raw(vRbeFixed("s3cret")).u16(static_cast<uint16_t>(words < 0 ? pairs.size() * 2 : words));
    vPairs(b, pairs);
    b.u32(static_cast<uint32_t>(urlBytes < 0 ? static_cast<long>(urls.size() * 128) : urlBytes));
    for (const char* u : urls) b.text(u, 128);
    return b.b;
}

// The ping byte count ends at offset 171 (4+15+8+12+128+4), where the table begins. Everything
// from "PRIMARY" on lies behind the table, so its position depends on the announced ping size and
// not on a fixed offset.
Bytes vNetMonObject(const std::vector<const char*>& pings, long pingBytes = -1) {
    Le b;
    b.u32(60).text("PING", 15).text(">", 8).u32(3).u32(1).u32(5).text("eth0", 128);
    b.u32(static_cast<uint32_t>(pingBytes < 0 ? static_cast<long>(pings.size() * 128) : pingBytes));
    for (const char* p : pings) b.text(p, 128);
    b.text("PRIMARY", 8).text("RESTART", 15).u32(4).text("/usr/bin/fix.sh", 256).u32(2).u32(9);
    b.text("40001", 101).text("40002", 101).u32(1);
    return b.b;
}

// The router byte count is at offset 228 (128+64 and nine 32-bit values) and the names start at
// 232. MonitorNetRouterTablePastTheObject patches and cuts the object at these offsets, so a field
// inserted before them breaks that test.
Bytes vMonitorNetObject(const std::vector<const char*>& routers, long routerBytes = -1) {
    Le b;
    b.text("STATIC.sh", 128).text("ppp0", 64);
    for (uint32_t v : {3u, 10u, 1u, 7u, 40001u, 1u, 60u, 5u, 2u}) b.u32(v);
    b.u32(static_cast<uint32_t>(routerBytes < 0 ? static_cast<long>(routers.size() * 128) : routerBytes));
    for (const char* r : routers) b.text(r, 128);
    b.u32(1).text("8.8.8.8", 128).text("", 128);
    b.raw({10, 1, 0, 0}).raw({255, 255, 0, 0}).raw({10, 1, 0, 1}).text("eth1", 16);
    b.raw({0, 0, 0, 0}).raw({0, 0, 0, 0}).raw({0, 0, 0, 0}).text("", 16);
    return b.b;
}

class CloudObjects : public uff_test::ModelFixture {};

// ------------------------------------------------------------ storeforwd

TEST_F(CloudObjects, StoreForwardNamesItsCodes) {
    const struct {
        uint16_t mode, delivery, format;
        const char* wantMode;
        const char* wantDelivery;
        const char* wantFormat;
    } cases[] = {
        {0, 0, 0, "Link Failed", "(0) User Retrieves", "(0) Sparkplug-B"},
        {1, 4, 7, "Constantly", "(4) Run BASH reconnect script", "(7) JSON-RBE-1"},
        {2, 5, 8, "Constantly", "(5) Unknown", "(8) UNKNOWN"},
        {1, 9, 4, "Constantly", "(9) Unknown", "(4) Raw Store-And-Forward file"},
    };
    // Besides known codes, the cases use values beyond the tables: any nonzero mode tried here
    // reads "Constantly", and an unknown delivery or format prints its number with a fallback
    // name. The model keeps the raw delivery code in either case.
    for (const auto& c : cases) {
        // The object counter accumulates in the model, so without the reset the second round would
        // find wNumSNF at 2.
        vResetModel();
        vClearStreams();
        SnfFields f;
        f.mode = c.mode;
        f.delivery = c.delivery;
        f.format = c.format;
        vBodyStoreForward(xObject("storeforwd", vSnfObject(f, {})));
        const std::string out = sConsole();
        SCOPED_TRACE(c.wantDelivery);
        EXPECT_TRUE(bHas(out, std::string("\n  Operation Mode            : ") + c.wantMode)) << out;
        EXPECT_TRUE(bHas(out, std::string("\n  Delivery Mode             : ") + c.wantDelivery)) << out;
        EXPECT_TRUE(bHas(out, std::string("\n  Format to Deliver         : ") + c.wantFormat)) << out;
        EXPECT_EQ(M.cloud.wNumSNF, 1);
        EXPECT_EQ(M.cloud.xSNF.wDeliveryMode, c.delivery);
    }
}

TEST_F(CloudObjects, StoreForwardReportAndModel) {
    // The RTU of -1 checks both views of one value: the report prints it signed as "Rtu=-1", while
    // the model holds it unsigned as 0xFFFF.
    vBodyStoreForward(xObject("storeforwd", vSnfObject(SnfFields{}, {{1, 5}, {2, -1}})));
    const std::string out = sConsole();
    const char* lines[] = {
        "\n  RBE Flags used            : 2",
        "\n  Pacing Seconds            : 30",
        "\n  Days to Retain            : 7",
        "\n  Reconnect Script          : /usr/bin/reconnect.sh",
        "\n  Storage Device            : /media/sd",
        "\n  Quality of Service        : 1",
        "\n  Process to Monitor        : mosquitto",
        "\n  Port to Monitor           : 1883",
        "\n  Regs to Store             : TagNames and not tagged",
        "\n  White List Size           : 4",
        "\n     Chan=01 / Rtu=5",
        "\n     Chan=02 / Rtu=-1",
        "\n=================\n",
    };
    for (const char* l : lines) EXPECT_TRUE(bHas(out, l)) << l << "\n" << out;
    EXPECT_EQ(M.cloud.wSnfWhiteWords, 4);
    ASSERT_EQ(M.cloud.snfWhiteList.size(), 2u);
    EXPECT_EQ(M.cloud.snfWhiteList[1].wRtu, 0xFFFF);
    EXPECT_STREQ(M.cloud.xSNF.acProcess, "mosquitto");
    EXPECT_EQ(uCount(out, "ERROR"), 0u);
}

TEST_F(CloudObjects, StoreForwardWhiteListPastTheObject) {
    // Six words announced, two pairs and one half pair present.
    Bytes obj = vSnfObject(SnfFields{}, {{1, 5}, {1, 6}}, 6);
    // Six words need 12 bytes, but after this push the object has 9 behind its count. Two whole
    // pairs fit, the odd byte is dropped, and the model's word count becomes the 4 words used
    // instead of the 6 announced.
    obj.push_back(3);
    vBodyStoreForward(xObject("storeforwd", obj));
    EXPECT_EQ(M.cloud.snfWhiteList.size(), 2u);
    EXPECT_EQ(M.cloud.wSnfWhiteWords, 4);
    const std::string out = sConsole();
    EXPECT_EQ(uCount(out, "ERROR: @@storeforwd@@ white list of 6 words, 2 pairs used"), 1u) << out;
    EXPECT_EQ(uCount(out, "Chan="), 2u);
}

TEST_F(CloudObjects, StoreForwardShortObjectReadsZeros) {
    // Four bytes cover the mode and the first two characters of the process name. The rest of the
    // 231-byte fixed part must read as zeros, which also terminates "ab", and the object still
    // counts as present.
    vBodyStoreForward(xObject("storeforwd", Bytes{1, 0, 'a', 'b'}));
    EXPECT_EQ(M.cloud.wNumSNF, 1);
    EXPECT_EQ(M.cloud.xSNF.wOperationMode, 1);
    EXPECT_STREQ(M.cloud.xSNF.acProcess, "ab");
    EXPECT_EQ(M.cloud.xSNF.wFormat, 0);
    EXPECT_EQ(uCount(sConsole(), "ERROR: @@storeforwd@@ holds 4 of the 231 bytes"), 1u) << sConsole();
}

// ------------------------------------------------------------ json

TEST_F(CloudObjects, JsonPublisherWithWhiteListAndTopics) {
    // The instance number 3 comes from the end of the object name. The ${GATEWAY} key stays as
    // written in the model and report at this stage; it is replaced when the file is written.
    vBodyJsonPub(xObject("json_pub3", vJsonObject(354, {{1, 5}, {2, 7}}, {{0, "gw/${GATEWAY}/data"}, {3, "gw/cmd"}})));
    ASSERT_EQ(M.cloud.pHeadJSON.size(), 1u);
    const JsonPublisherNode& n = *M.cloud.pHeadJSON.head();
    EXPECT_EQ(M.cloud.wNumJSON, 1);
    EXPECT_EQ(n.wInstance, 3);
    EXPECT_EQ(n.opts.wOpCode, 354);
    EXPECT_EQ(n.opts.uPacingMs, 250u);
    EXPECT_EQ(n.opts.wRegsToPublish, 1);
    EXPECT_EQ(n.opts.wRbeFlag, 3);
    EXPECT_EQ(n.wWhiteListSize, 4);
    EXPECT_EQ(n.whiteList.size(), 2u);
    // White-list size 4: the topics count is read at offset 20.
    EXPECT_EQ(n.uTopicBytes, 260u);
    ASSERT_EQ(n.topics.size(), 2u);
    EXPECT_EQ(n.topics[1].sTopic(), "gw/cmd");
    const std::string out = sConsole();
    const char* lines[] = {
        "\n\n    JSON RBE Instance 3\n",
        "\n  Operation Code            : MicroSoft Azure 354",
        "\n  Pacing (MilliSeconds)     : 250",
        "\n  RBE Regs to Publish       : Only w/ TagNames",
        "\n  RBE Flag used             : 3",
        "\n  White List Size           : 4",
        "\n     Chan=01 / Rtu=5\n     Chan=02 / Rtu=7",
        "\n   PUB/SUB Topics  (Size=260 bytes)\n   ------ : ---------------\n",
        "   PUB- 0 : gw/${GATEWAY}/data\n",
        "   SUB- 3 : gw/cmd\n",
        "\n=================\n",
    };
    for (const char* l : lines) EXPECT_TRUE(bHas(out, l)) << l << "\n" << out;
    EXPECT_FALSE(bHas(sDbg(), "has no Topics"));
}

TEST_F(CloudObjects, JsonOperationCodeNames) {
    const struct {
        uint16_t code;
        const char* want;
    } cases[] = {{183, "IBM BlueMix 183"}, {307, "WonderWare Services 307"}, {373, "Kestrow 373"},
                 {435, "Amazon Web Services 435"}, {566, "S&C Electric 566"}, {9, "9 UNKNOWN"}};
    // The model is not reset between rounds, so publishers pile up in the list. That does no harm
    // because only the freshly cleared console text is checked.
    for (const auto& c : cases) {
        vClearStreams();
        vBodyJsonPub(xObject("json_pub0", vJsonObject(c.code, {}, {{0, "t"}})));
        EXPECT_TRUE(bHas(sConsole(), std::string("Operation Code            : ") + c.want)) << sConsole();
    }
}

// A publisher without topics stays in the legacy list, and the complaint goes to the debug stream
// while the console report shows neither an error nor a topic heading.
TEST_F(CloudObjects, JsonWithoutTopicsIsKeptAndLogged) {
    vBodyJsonLeg(xObject("json_leg2", vJsonObject(183, {}, {})));
    ASSERT_EQ(M.cloud.pHeadJSONLEG.size(), 1u);
    EXPECT_TRUE(M.cloud.pHeadJSON.empty());
    EXPECT_EQ(M.cloud.wNumJSONLEG, 1);
    EXPECT_TRUE(M.cloud.pHeadJSONLEG.head()->topics.empty());
    EXPECT_EQ(M.cloud.pHeadJSONLEG.head()->uTopicBytes, 0u);
    EXPECT_TRUE(bHas(sDbg(), "ERROR: JsonPublisher-2 has no Topics")) << sDbg();
    EXPECT_FALSE(bHas(sConsole(), "PUB/SUB Topics"));
    EXPECT_FALSE(bHas(sConsole(), "ERROR"));
}

// Tables past the object or not whole: the entries that fit, one ERROR line.
TEST_F(CloudObjects, JsonTablesThatRunPastTheObject) {
    // Twelve fixed bytes plus one pair make 16, so this cut removes exactly the four-byte topic
    // count and leaves the white list whole.
    Bytes cutJson = vJsonObject(183, {{1, 1}}, {});
    cutJson.resize(16);
    const struct {
        const char* what;
        Bytes obj;
        size_t pairs, topics;
        uint16_t words;
        const char* error;  // null: none
    } cases[] = {
        {"topics count not whole entries", vJsonObject(183, {}, {{0, "a"}, {1, "b"}}, -1, 300), 0, 2, 0,
         "topic table of 300 bytes, 2 topics used"},
        {"topics count past the object", vJsonObject(183, {{1, 1}}, {{0, "a"}}, -1, 390), 1, 1, 2,
         "topic table of 390 bytes, 1 topics used"},
        {"white list past the object", vJsonObject(183, {{1, 1}}, {}, 40, 0), 2, 0, 4,
         "white list of 40 words, 2 pairs used"},
        {"no topics count", cutJson, 1, 0, 2, "ends before its topics byte count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vResetModel();
        vClearStreams();
        vBodyJsonPub(xObject("json_pub1", c.obj));
        const JsonPublisherNode& n = *M.cloud.pHeadJSON.head();
        EXPECT_EQ(n.whiteList.size(), c.pairs);
        EXPECT_EQ(n.wWhiteListSize, c.words);
        EXPECT_EQ(n.topics.size(), c.topics);
        // The node holds the size of the topics kept, not the announced size, so it can be used
        // for the list as it stands.
        EXPECT_EQ(n.uTopicBytes, c.topics * 130);
        EXPECT_EQ(uCount(sConsole(), "ERROR:"), 1u) << sConsole();
        EXPECT_TRUE(bHas(sConsole(), c.error)) << sConsole();
    }
}

// ------------------------------------------------------------ monitors

TEST_F(CloudObjects, MonitorNetOfThreeBytesIsSilent) {
    // An object this small is passed over: no report, no settings marked as present, and the pause
    // after it is skipped.
    UffObject& o = xObject("monitor.net", Bytes{1, 2, 3});
    vBodyMonitorNet(o);
    EXPECT_TRUE(o.bSkipPause);
    EXPECT_EQ(sConsole(), "");
    EXPECT_EQ(M.cloud._uNetworkMonitor, 0);
}

TEST_F(CloudObjects, MonitorNetSettings) {
    vBodyMonitorNet(xObject("monitor.net", vMonitorNetObject({"10.0.0.9", "10.0.0.10"})));
    const NetworkMonitorSettings& m = M.cloud.xNetworkMonitor;
    EXPECT_GT(M.cloud._uNetworkMonitor, 0);
    EXPECT_EQ(m.sTestName, "STATIC.sh");
    EXPECT_EQ(m.lRegister, 40001);
    EXPECT_EQ(m.lAction, 2);
    ASSERT_EQ(m.routers.size(), 2u);
    EXPECT_EQ(m.routers[1], "10.0.0.10");
    EXPECT_EQ(m.lRedundant, 1);
    EXPECT_EQ(m.sAddr1, "8.8.8.8");
    EXPECT_EQ(m.gwA[3], 1);
    EXPECT_EQ(m.sIfaceA, "eth1");
    const std::string out = sConsole();
    // The two router names are right-aligned to the same column, so the shorter address has one
    // more blank before it. The 256 route test bytes are two names of 128.
    for (const char* l : {"\n  Lost Nodes Monitor     : Enabled", "\n     Router Name\n      10.0.0.9\n     10.0.0.10",
                          "\n  Static Gateway-A       : 10.1.0.1", "\n  Route Test #Bytes      : 256", "\n....\n"})
        EXPECT_TRUE(bHas(out, l)) << l << "\n" << out;
    EXPECT_FALSE(bHas(out, "ERROR"));
}

TEST_F(CloudObjects, MonitorNetRouterTablePastTheObject) {
    // The 128 passed here equals the true size; the announced size is overwritten below after the
    // cut.
    Bytes obj = vMonitorNetObject({"r1"}, 128);
    // The 72 bytes left of the tail include a whole redundant flag with the value 1. The test
    // wants 0, because once the router table is announced past the end, the tail has no known
    // position and must not be read.
    obj.resize(232 + 200);  // one whole name and part of the tail
    std::memcpy(&obj[228], "\x00\x04\x00\x00", 4);  // 1024 bytes announced
    vBodyMonitorNet(xObject("monitor.net", obj));
    EXPECT_EQ(M.cloud.xNetworkMonitor.routers.size(), 1u);
    EXPECT_EQ(M.cloud.xNetworkMonitor.uRouterBytes, 128u);
    EXPECT_EQ(M.cloud.xNetworkMonitor.lRedundant, 0);
    EXPECT_EQ(uCount(sConsole(), "ERROR:"), 1u) << sConsole();
    EXPECT_TRUE(bHas(sConsole(), "router table of 1024 bytes, 1 names used"));
}

TEST_F(CloudObjects, NetMonCondition) {
    // The condition number comes from the name, "07" giving 7. Here a ping size that is not a
    // multiple of 128 is rounded up: 200 bytes make two entries without an error, and the tail is
    // found after both. The JSON topics and Sparkplug URLs round down instead, so the table
    // readers can't be swapped for one another.
    vBodyNetMon(xObject("netmon.07", vNetMonObject({"1.1.1.1", "2.2.2.2"}, 200)));
    ASSERT_EQ(M.cloud.netMons.size(), 1u);
    EXPECT_EQ(M.cloud._uNumNetMons, 1);
    const NetMonNode& n = *M.cloud.netMons.head();
    EXPECT_EQ(n.lNumber, 7);
    ASSERT_EQ(n.pingAddrs.size(), 2u);  // 200 bytes: a second, partial entry
    EXPECT_EQ(n.pingAddrs[1], "2.2.2.2");
    EXPECT_EQ(n.sPath, "PRIMARY");  // at 171 + 256 = 427
    EXPECT_EQ(n.lPingCount, 4);
    EXPECT_EQ(n.sActionText, "/usr/bin/fix.sh");
    EXPECT_EQ(n.lNotifyRtu, 9);
    EXPECT_EQ(n.sActionReg, "40002");
    EXPECT_EQ(n.lDebug, 1);
    const std::string out = sConsole();
    EXPECT_TRUE(bHas(out, "\n  <<NETWORK-MONITOR-07>>\n  Interval           : 60 sec")) << out;
    EXPECT_TRUE(bHas(out, "\n  Ping Address       : 2.2.2.2"));
    EXPECT_FALSE(bHas(out, "ERROR"));

    vClearStreams();
    // A second object is appended behind the first, so it is reached through pNext, and an empty
    // table gets a line of its own in the report.
    vBodyNetMon(xObject("netmon.08", vNetMonObject({})));
    EXPECT_EQ(M.cloud._uNumNetMons, 2);
    EXPECT_EQ(M.cloud.netMons.head()->pNext->lNumber, 8);
    EXPECT_TRUE(bHas(sConsole(), "\n   Empty Ping Address Table?"));
}

TEST_F(CloudObjects, NetMonPingTablePastTheObject) {
    Bytes obj = vNetMonObject({"1.1.1.1"}, 128 * 40);
    // Keeps one address and ten bytes of the tail, enough for the complete text "PRIMARY". The
    // path must stay empty all the same, since with 5120 bytes announced those ten belong to the
    // table.
    obj.resize(171 + 128 + 10);
    vBodyNetMon(xObject("netmon.01", obj));
    EXPECT_EQ(M.cloud.netMons.head()->pingAddrs.size(), 1u);
    EXPECT_EQ(M.cloud.netMons.head()->sPath, "");
    EXPECT_EQ(uCount(sConsole(), "ERROR:"), 1u) << sConsole();
    EXPECT_TRUE(bHas(sConsole(), "ping table of 5120 bytes, 1 addresses used"));
}

// ------------------------------------------------------------ sparkplug

TEST_F(CloudObjects, SparkplugEzReportMasksThePassword) {
    const struct {
        const char* password;
        const char* line;
    } cases[] = {{"hunter2", "\n  Account Password : ********\n"}, {"", "\n  Account Password : \n"}};
    for (const auto& c : cases) {
        vResetModel();
        vClearStreams();
        vBodySparkplugBEz(xObject("sparkplugbez", vEzObject(1, 2, c.password)));
        const std::string out = sConsole();
        EXPECT_TRUE(bHas(out, c.line)) << out;
        EXPECT_FALSE(bHas(out, "hunter2"));
        for (const char* l : {"\n\n  ==== SPARKPLUG-B EZ ====\n", "\n  Source Channel   : 1", "\n  Source RTU       : 2",
                              "\n  RBE Pace mSec    : 1000", "\n  Only Tagged Regs : Yes, Regs w/ Tagnames",
                              "\n  ACL Account Name : edge", "\n  MQtt IP/URL-B    : broker.example",
                              "\n  MQtt IP/URL-D    : "})
            EXPECT_TRUE(bHas(out, l)) << l << "\n" << out;
    }
}

// The model has one EZ record, so the later object overwrites the earlier, while the counter goes
// on to 2. The counter is therefore no measure of how many records can be written.
TEST_F(CloudObjects, SecondSparkplugEzReplacesTheFirst) {
    vBodySparkplugBEz(xObject("sparkplugbez", vEzObject(1, 2, "a")));
    vBodySparkplugBEz(xObject("sparkplugbez", vEzObject(3, 4, "b")));
    EXPECT_EQ(M.cloud.wNumSparkB, 2);
    EXPECT_EQ(M.cloud.xSparkB.wChannel, 3);
    EXPECT_EQ(M.cloud.xSparkB.wRtu, 4);
}

TEST_F(CloudObjects, AbbreviatedReportCountsSparkplugSilently) {
    S.AbbrOut = 1;
    // Both objects are referred to after the second is created, so the fixture has to keep the
    // first one in place. In the abbreviated report the bodies print nothing but must still fill
    // the model, as the counts and the RTU list show.
    UffObject& ez = xObject("sparkplugbez", vEzObject(1, 2, "a"));
    UffObject& rbe = xObject("sparkpubl", vRbeObject({{1, 2}}, {"b1"}));
    vBodySparkplugBEz(ez);
    vBodySparkPubl(rbe);
    EXPECT_TRUE(ez.bSkipPause);
    EXPECT_TRUE(rbe.bSkipPause);
    EXPECT_EQ(sConsole(), "");
    EXPECT_EQ(M.cloud.wNumSparkB, 1);
    EXPECT_EQ(M.cloud.wNumSparkRBE, 1);
    EXPECT_EQ(M.cloud.sparkRbeRtus.size(), 1u);
}

TEST_F(CloudObjects, SparkplugRbeTwoRtusTwoUrls) {
    // Words and RTUs are counted differently: the model keeps 4 words, while the report divides
    // that to 2 RTUs.
    vBodySparkPubl(xObject("sparkpubl", vRbeObject({{1, 5}, {2, 6}}, {"mqtt://a", "10.0.0.2"})));
    const CloudModel& c = M.cloud;
    EXPECT_EQ(c.wNumSparkRBE, 1);
    EXPECT_EQ(c.wSparkRbeWords, 4);
    EXPECT_EQ(c.sparkRbeRtus.size(), 2u);
    EXPECT_EQ(c.lSparkRbeUrlBytes, 256);
    ASSERT_EQ(c.sparkRbeUrls.size(), 2u);
    EXPECT_EQ(c.sparkRbeUrls[1].sName(), "10.0.0.2");
    EXPECT_EQ(c.xSparkRBE.wPort, 8883);
    const std::string out = sConsole();
    for (const char* l : {"\n\n  ==== SPARKPLUG-RBE ====\n", "\n  Allow NODE Cmds  : SUBSCRIBE",
                          "\n  Allow DEVICE Cmds: IGNORE", "\n  Allow DEVICE File: SUBSCRIBE",
                          "\n  Only Tagged Regs : No, All Regs", "\n  Account Password : ********",
                          "\n  Numb RBE RTUs    : 2\n    Channel : RTU Addr\n        1 :     5\n        2 :     6",
                          "\n  URL Bytes       : 256\n  URL => mqtt://a\n  URL => 10.0.0.2", "\n==============\n"})
        EXPECT_TRUE(bHas(out, l)) << l << "\n" << out;
    EXPECT_FALSE(bHas(out, "s3cret"));
    EXPECT_FALSE(bHas(out, "ERROR"));
}

TEST_F(CloudObjects, SparkplugRbeTablesThatRunPastTheObject) {
    Bytes cut = vRbeObject({{1, 5}}, {}, 10, 0);
    // Leaves one whole pair and three stray bytes behind the word count at 660, against twenty
    // bytes announced. Nothing is left for the URL byte count, and the test still wants a single
    // ERROR line, for the RTU table.
    cut.resize(662 + 4 + 3);
    const struct {
        const char* what;
        Bytes obj;
        size_t rtus, urls;
        const char* error;
    } cases[] = {
        {"URL bytes not whole entries", vRbeObject({{1, 5}}, {"a", "b"}, -1, 200), 1, 1, "URL table of 200 bytes, 1 URLs used"},
        {"URL bytes past the object", vRbeObject({}, {"a"}, -1, 1280), 0, 1, "URL table of 1280 bytes, 1 URLs used"},
        {"RTU table past the object", cut, 1, 0, "RTU table of 10 words, 1 RTUs used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vResetModel();
        vClearStreams();
        vBodySparkPubl(xObject("sparkpubl", c.obj));
        EXPECT_EQ(M.cloud.sparkRbeRtus.size(), c.rtus);
        EXPECT_EQ(M.cloud.sparkRbeUrls.size(), c.urls);
        EXPECT_EQ(M.cloud.lSparkRbeUrlBytes, static_cast<int32_t>(c.urls * 128));
        EXPECT_EQ(uCount(sConsole(), "ERROR:"), 1u) << sConsole();
        EXPECT_TRUE(bHas(sConsole(), c.error)) << sConsole();
    }
}

// Every keyword reaches its body through the walk; capitals as stored.
TEST_F(CloudObjects, TheWalkDispatchesEveryObject) {
    // The other tests call the bodies directly; here the name alone decides which body runs. The
    // mixed capitals must match their keywords, the instance number must still be found in
    // "JSON_LEG2", and the report must show the name as stored.
    std::vector<uff_test::Obj> objs = {
        {"StoreForwd", vSnfObject(SnfFields{}, {})},
        {"json_pub1", vJsonObject(183, {}, {{0, "a"}})},
        {"JSON_LEG2", vJsonObject(183, {}, {{0, "b"}})},
        {"netmon.03", vNetMonObject({})},
        {"monitor.net", vMonitorNetObject({})},
        {"sparkplugbez", vEzObject(1, 2, "x")},
        {"SparkPubl", vRbeObject({}, {"u"})},
    };
    const Bytes file = uff_test::vBuildUff(objs);
    Bytes image = file;
    EXPECT_EQ(ParseUff(image.data(), file.size(), static_cast<uint32_t>(objs.size())), 0);
    const CloudModel& c = M.cloud;
    EXPECT_EQ(c.wNumSNF, 1);
    EXPECT_EQ(c.wNumJSON, 1);
    EXPECT_EQ(c.wNumJSONLEG, 1);
    EXPECT_EQ(c.pHeadJSONLEG.head()->wInstance, 2);
    EXPECT_EQ(c._uNumNetMons, 1);
    EXPECT_GT(c._uNetworkMonitor, 0);
    EXPECT_EQ(c.wNumSparkB, 1);
    EXPECT_EQ(c.wNumSparkRBE, 1);
    EXPECT_TRUE(bHas(sConsole(), "@@StoreForwd@@"));
    EXPECT_FALSE(bHas(sConsole(), "\n   00 "));  // nothing dumped as unknown
}

// ------------------------------------------------------------ files

class CloudFiles : public uff_test::ModelFixture {
protected:
    // The root variable points into the temporary directory, so a serial number file on the
    // machine running the tests can't influence the results. Its "sys" directory is not created
    // here; only vSerialFile does that. The old value is saved first because the environment
    // belongs to the whole process and later tests would see the change.
    void SetUp() override {
        ModelFixture::SetUp();
        char tmpl[] = "/tmp/uff_cloud_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "R");
        g_iWriteFailures = 0;
        const char* old = std::getenv("SALTRUNE_ROOT");
        hadRoot_ = old != nullptr;
        if (old) oldRoot_ = old;
        ::setenv("SALTRUNE_ROOT", (dir_ / "sys").c_str(), 1);
        std::memcpy(M.sys.SaltruneSys.name, "WELL_7", 6);
    }
    void TearDown() override {
        // hadRoot_ tells an unset variable from one set to an empty string, so each is put back as
        // it was.
        if (hadRoot_)
            ::setenv("SALTRUNE_ROOT", oldRoot_.c_str(), 1);
        else
            ::unsetenv("SALTRUNE_ROOT");
        std::error_code ec;
        fs::remove_all(dir_, ec);
        ModelFixture::TearDown();
    }
    std::string R() const { return (dir_ / "R").string(); }
    // A file that can't be opened gives no bytes, the same as an empty file. Where absence is the
    // point, the tests ask fs::exists instead.
    Bytes vFile(const std::string& name) {
        std::ifstream in(dir_ / "R" / name, std::ios::binary);
        if (!in) return {};
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Returns 0 when the file can't be examined, which no test expects as a mode, so an absent
    // file fails the comparison.
    unsigned uMode(const std::string& name) {
        struct stat st {};
        if (::stat((dir_ / "R" / name).c_str(), &st) != 0) return 0;
        return st.st_mode & 0777;
    }
    // The path has to agree with the one the writers build under SALTRUNE_ROOT. The unnamed stream
    // closes at the end of its statement, so the text is on disk before a writer reads it.
    void vSerialFile(const std::string& text) {
        fs::create_directories(dir_ / "sys/usr/saltrune/bin");
        std::ofstream(dir_ / "sys/usr/saltrune/bin/.serial") << text;
    }
    // Any nonzero rbe marks an RTU that reports by exception; the tests use 1, 2 and 4 to show
    // that the value itself doesn't matter. Append order is also the order expected in files
    // written from an empty white list.
    void vRtu(int32_t channel, int32_t address, uint32_t rbe) {
        RtuConfigNode* r = M.rtu.rtus.append();
        r->lChannel = channel;
        r->lAddress = address;
        r->uRbeEnable = rbe;
    }
    // Returns the node just added, because the JSON writers change it: they expand its topics and
    // replace its white-list size, and tests look at it after the write.
    JsonPublisherNode* pJson(const Bytes& obj, const char* name = "json_pub1") {
        vBodyJsonPub(xObject(name, obj));
        return M.cloud.pHeadJSON.last();
    }

    fs::path dir_;
    bool hadRoot_ = false;
    std::string oldRoot_;
};

// Builds the expected file independently of the config classes. The options repeat the constants
// of vJsonObject and operation code 183, so it suits objects made with that code. The RTU word
// count lands at offset 46 and the pairs at 48.
Bytes vJsonFile(const char* name, const std::vector<Pair>& rtus, const std::vector<Topic>& topics) {
    Le b;
    b.u16(1).u16(1).text(name, 32).u16(183).u32(250).u16(1).u16(3).u16(static_cast<uint16_t>(rtus.size() * 2));
    vPairs(b, rtus).u32(static_cast<uint32_t>(topics.size() * 130));
    for (const Topic& t : topics) b.u8(t.kind).text(t.text, 129);
    return b.b;
}

// The RTU list of the JSON files: pairs naming RTUs that report by exception.
TEST_F(CloudFiles, JsonRtuList) {
    const struct {
        const char* what;
        std::vector<Pair> white;
        std::vector<Pair> want;
    } cases[] = {
        {"only RTUs without report by exception", {{1, 2}, {2, 1}}, {}},
        {"the same RTU twice", {{1, 1}, {1, 1}}, {{1, 1}, {1, 1}}},
        {"a pair without its RTU is dropped", {{9, 9}, {2, 2}}, {{2, 2}}},
        {"empty white list: every reporting RTU", {}, {{1, 1}, {2, 2}, {0x12, 0x3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vResetModel();
        // The reset also clears the system name that SetUp stored, and the expected file starts
        // with it. The copy has no terminator and relies on the zeros already there.
        std::memcpy(M.sys.SaltruneSys.name, "WELL_7", 6);
        vRtu(1, 1, 1);
        vRtu(1, 2, 0);
        vRtu(2, 1, 0);
        vRtu(2, 2, 4);
        vRtu(0x10012, 0x70003, 1);  // low 16 bits only
        JsonPublisherNode* n = pJson(vJsonObject(183, c.white, {{0, "t"}}));
        vWriteJsonPublisher(R(), log_);
        EXPECT_EQ(vFile("JsonPublisher1.1.cfg"), vJsonFile("WELL_7", c.want, {{0, "t"}}));
        // The writer stores the filtered size back in the node. For {9,9} and {2,2} it falls from
        // 4 words to 2; for the empty list it grows from 0 to 6.
        EXPECT_EQ(n->wWhiteListSize, c.want.size() * 2) << "the node holds the words written";
    }
}

TEST_F(CloudFiles, JsonWithoutReportingRtusOrTopics) {
    vRtu(1, 1, 0);
    pJson(vJsonObject(183, {}, {}));
    vWriteJsonPublisher(R(), log_);
    // Options, a zero RTU length, and straight away a zero topic length.
    EXPECT_EQ(vFile("JsonPublisher1.1.cfg"), vJsonFile("WELL_7", {}, {}));
    // Four head bytes, 32 for the name, 12 for the options with the RTU word count, and 4 for the
    // topic length.
    EXPECT_EQ(vFile("JsonPublisher1.1.cfg").size(), 52u);
}

TEST_F(CloudFiles, JsonLegacyFilesOfTheirOwnList) {
    vRtu(3, 4, 1);
    vBodyJsonLeg(xObject("json_leg2", vJsonObject(183, {{3, 4}}, {{1, "in"}})));
    vBodyJsonPub(xObject("json_pub5", vJsonObject(183, {}, {{0, "out"}})));
    // Each writer goes through its own list, so this call must leave instance 5 alone under either
    // file name until vWriteJsonPublisher runs.
    vWriteJsonLeg(R(), log_);
    EXPECT_EQ(vFile("JSON_Leg2.1.cfg"), vJsonFile("WELL_7", {{3, 4}}, {{1, "in"}}));
    EXPECT_FALSE(fs::exists(dir_ / "R/JSON_Leg5.1.cfg"));
    EXPECT_FALSE(fs::exists(dir_ / "R/JsonPublisher5.1.cfg"));
    vWriteJsonPublisher(R(), log_);
    EXPECT_EQ(vFile("JsonPublisher5.1.cfg"), vJsonFile("WELL_7", {{3, 4}}, {{0, "out"}}));
}

TEST_F(CloudFiles, JsonTopicKeys) {
    const std::string longName(100, 'N');
    const struct {
        const char* what;
        const char* serialFile;  // null: none
        std::string longSystem;
        const char* topic;
        std::string want;
        bool error;
    } cases[] = {
        {"first GATEWAY only", "SN42\n", "", "a/${GATEWAY}/${GATEWAY}", "a/WELL_7/${GATEWAY}", false},
        {"long name first", "SN42\n", "North Field", "${GATEWAY}", "North Field", false},
        {"serial cut at a blank", "SN42 rev b\n", "", "x/${SERIAL}/y", "x/SN42/y", false},
        {"serial cut at 15 characters", "1234567890ABCDEFGH\n", "", "${SERIAL}", "1234567890ABCDE", false},
        {"no serial file", nullptr, "", "${SERIAL}", "FALLBACK9", false},
        {"both keys", "S1", "", "${SERIAL}:${GATEWAY}", "S1:WELL_7", false},
        {"too long after expansion", "S1", longName, "0123456789012345678901234567890/${GATEWAY}",
         "0123456789012345678901234567890/${GATEWAY}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vResetModel();
        vClearStreams();
        std::error_code ec;
        // Removes the serial file of the previous round; otherwise the case without one would read
        // the old number instead of falling back to M.sSerialNumber.
        fs::remove_all(dir_ / "sys", ec);
        if (c.serialFile) vSerialFile(c.serialFile);
        std::memcpy(M.sys.SaltruneSys.name, "WELL_7", 6);
        M.sys._pLongSaltruneName = c.longSystem;
        M.sSerialNumber = "FALLBACK9";
        JsonPublisherNode* n = pJson(vJsonObject(183, {}, {{0, c.topic}, {1, "next/${GATEWAY}"}}));
        vWriteJsonPublisher(R(), log_);
        EXPECT_EQ(n->topics[0].sTopic(), c.want);
        JsonPublisherConfig cfg;
        const Bytes file = vFile("JsonPublisher1.1.cfg");
        saltrune::ByteReader r(file.data(), file.size());
        ASSERT_TRUE(cfg.bRead(r));
        ASSERT_EQ(cfg.topics.size(), 2u);
        EXPECT_EQ(cfg.topics[0].sTopic(), c.want);
        const JsonTopicEntry& t = cfg.topics[0];
        for (size_t i = c.want.size(); i < JsonTopicEntry::TEXT; ++i)
            ASSERT_EQ(t.acTopic[i], 0) << "NUL-padded after the text, byte " << i;
        // The next entry is expanded on its own, never overrun.
        EXPECT_EQ(cfg.topics[1].sTopic(), "next/" + (c.longSystem.empty() ? std::string("WELL_7") : c.longSystem));
        EXPECT_EQ(bHas(sDbg(), "ERROR: JsonPublisher-1 topic 0: ${GATEWAY} would outgrow"), c.error) << sDbg();
    }
}

TEST_F(CloudFiles, JsonFileThatCannotBeCreatedIsSkipped) {
    JsonPublisherNode* n = pJson(vJsonObject(183, {{1, 1}}, {{0, "${GATEWAY}"}}));
    vWriteJsonPublisher((dir_ / "missing").string(), log_);
    EXPECT_EQ(g_iWriteFailures, 1);
    // The node must be untouched after a failed open. No RTU was added, so filtering would have
    // brought the white-list size from 2 down to 0; finding 2 shows that neither it nor the topic
    // expansion took place.
    EXPECT_EQ(n->topics[0].sTopic(), "${GATEWAY}");
    EXPECT_EQ(n->wWhiteListSize, 2);
}

TEST_F(CloudFiles, SparkplugEzFileIsTheRecordAndSecret) {
    const Bytes obj = vEzObject(4, 17, "pw-of-broker");
    vBodySparkplugBEz(xObject("sparkplugbez", obj));
    vWriteSparkB(R(), log_);
    // The file is a four-byte head followed by the object's 594 bytes as they are, 598 in all.
    Bytes want = {1, 0, 1, 0};
    want.insert(want.end(), obj.begin(), obj.end());
    EXPECT_EQ(vFile("SparkplugBEz.1.cfg"), want);
    EXPECT_EQ(want.size(), SparkplugEzConfig::SIZE);
    // The broker password is in this file in plain text, so only the owner may read it. The same
    // password must not turn up in the log, console or debug output.
    EXPECT_EQ(uMode("SparkplugBEz.1.cfg"), 0600u);
    EXPECT_TRUE(bHas(sLog(), "\nSparkplug-B_EZ with Chan=4, Rtu=17\n")) << sLog();
    EXPECT_FALSE(bHas(sLog() + sConsole() + sDbg(), "pw-of-broker"));
}

TEST_F(CloudFiles, SparkplugFilesThatCannotBeCreated) {
    vBodySparkplugBEz(xObject("sparkplugbez", vEzObject(4, 17, "p")));
    vBodySparkPubl(xObject("sparkpubl", vRbeObject({{1, 1}, {1, 2}}, {"u"})));
    vWriteSparkB((dir_ / "missing").string(), log_);
    vWriteSparkRBE((dir_ / "missing").string(), log_);
    // The system's error text is part of the message, so the writer has to take errno before
    // another call can change it.
    EXPECT_TRUE(bHas(sLog(), "\nERROR: Sparkplug-B_EZ with Chan=4, Rtu=17: No such file or directory\n")) << sLog();
    EXPECT_TRUE(bHas(sLog(), "\nERROR: SparkplugRBE with 2 Num RTUs: No such file or directory\n")) << sLog();
    EXPECT_FALSE(bHas(sLog(), "SparkplugRBE with 2 RTUs"));
}

TEST_F(CloudFiles, SparkplugRbeFile) {
    vRtu(1, 5, 0);  // no report by exception: still listed
    vRtu(2, 6, 1);
    vBodySparkPubl(xObject("sparkpubl", vRbeObject({{1, 5}, {7, 7}, {2, 6}}, {"mqtt://a", "b"})));
    vWriteSparkRBE(R(), log_);
    Le want;
    // The pair {7,7} names no RTU and is dropped, leaving 4 words. A listed RTU needs to exist but
    // not to report by exception, unlike in the JSON and store-and-forward files.
    want.u16(1).u16(1).raw(vRbeFixed("s3cret")).u16(4).u16(1).u16(5).u16(2).u16(6).u32(256).text("mqtt://a", 128).text("b", 128);
    EXPECT_EQ(vFile("SparkplugPublisher0.1.cfg"), want.b);
    EXPECT_EQ(uMode("SparkplugPublisher0.1.cfg"), 0600u);
    // The log gives the three RTUs listed in the object, not the two that reached the file.
    EXPECT_TRUE(bHas(sLog(), "\nSparkplugRBE with 3 RTUs\n")) << sLog();
    EXPECT_FALSE(bHas(sLog(), "NO URLS"));

    SparkplugRbeConfig cfg;
    const Bytes file = vFile("SparkplugPublisher0.1.cfg");
    saltrune::ByteReader r(file.data(), file.size());
    ASSERT_TRUE(cfg.bRead(r));
    EXPECT_EQ(cfg.rtus.size(), 2u);
    EXPECT_EQ(cfg.brokers.size(), 2u);
    EXPECT_STREQ(cfg.rec.acPassword, "s3cret");
}

TEST_F(CloudFiles, SparkplugRbeWithoutBrokersOrWhiteList) {
    vRtu(1, 5, 0);
    vRtu(2, 6, 1);
    vBodySparkPubl(xObject("sparkpubl", vRbeObject({}, {})));
    vWriteSparkRBE(R(), log_);
    Le want;
    // With an empty white list the reporting RTUs are taken, so {1,5} is left out here although a
    // list naming it would include it. No zero length follows the list, unlike the topic length in
    // the JSON files; the reader refuses a broker length of 0 but accepts its absence.
    want.u16(1).u16(1).raw(vRbeFixed("s3cret")).u16(2).u16(2).u16(6);
    EXPECT_EQ(vFile("SparkplugPublisher0.1.cfg"), want.b) << "ends right after the RTU list";
    EXPECT_TRUE(bHas(sLog(), "\nERROR: NO URLS found for SparkplugRBE\n")) << sLog();
}

TEST_F(CloudFiles, StoreForwardFile) {
    const struct {
        const char* what;
        std::vector<Pair> white;
        std::vector<Pair> want;
        bool all;
    } cases[] = {
        {"white list: reporting RTUs only", {{1, 5}, {2, 6}, {3, 3}}, {{2, 6}}, false},
        {"empty white list: every reporting RTU", {}, {{2, 6}, {4, 1}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vResetModel();
        vClearStreams();
        vRtu(1, 5, 0);
        vRtu(2, 6, 1);
        vRtu(4, 1, 2);
        vBodyStoreForward(xObject("storeforwd", vSnfObject(SnfFields{}, c.white)));
        vWriteStoreForward(R(), log_);
        Le want;
        want.u16(1).u16(1).raw(vSnfRecord(SnfFields{})).u16(static_cast<uint16_t>(c.want.size() * 2));
        vPairs(want, c.want);
        EXPECT_EQ(vFile("StoreAndForward0.1.cfg"), want.b);
        // Both sizes are the 229-byte record plus its two-byte word count, without the file's head
        // or the RTU list.
        EXPECT_TRUE(bHas(sLog(), "pSNF=0x80 k=231\nStoreNForward size=231 bytes\n")) << sLog();
        EXPECT_EQ(bHas(sLog(), "SNF ALL RTUS with RBE FLAG\n"), c.all);
        StoreForwardConfig cfg;
        const Bytes file = vFile("StoreAndForward0.1.cfg");
        saltrune::ByteReader r(file.data(), file.size());
        ASSERT_TRUE(cfg.bRead(r));
        EXPECT_EQ(cfg.rtus.size(), c.want.size());
        EXPECT_STREQ(cfg.rec.acStorage, "/media/sd");
    }
}

TEST_F(CloudFiles, StoreForwardWithoutReportingRtus) {
    vRtu(1, 5, 0);
    vBodyStoreForward(xObject("storeforwd", vSnfObject(SnfFields{}, {})));
    vWriteStoreForward(R(), log_);
    const Bytes file = vFile("StoreAndForward0.1.cfg");
    // Four head bytes, the 229-byte record and the word count, which is written as zero at offsets
    // 233 and 234 even when no RTU follows.
    ASSERT_EQ(file.size(), 235u);
    EXPECT_EQ(file[233], 0);
    EXPECT_EQ(file[234], 0);
}

// ------------------------------------------------------------ readers

// The modules' whole-file readers refuse what the compiler never writes.
TEST(CloudRecords, ReadersRefuseBrokenFiles) {
    JsonPublisherConfig j;
    j.rtus = {{1, 2}};
    j.topics.resize(2);
    const Bytes jf = j.vFile();
    SparkplugRbeConfig s;
    s.rtus = {{1, 2}};
    s.brokers.resize(1);
    const Bytes sf = s.vFile();
    StoreForwardConfig f;
    f.rtus = {{1, 2}};
    const Bytes ff = f.vFile();

    auto json = [](Bytes b) {
        JsonPublisherConfig c;
        saltrune::ByteReader r(b.data(), b.size());
        return c.bRead(r);
    };
    auto spark = [](Bytes b) {
        SparkplugRbeConfig c;
        saltrune::ByteReader r(b.data(), b.size());
        return c.bRead(r);
    };
    auto snf = [](Bytes b) {
        StoreForwardConfig c;
        saltrune::ByteReader r(b.data(), b.size());
        return c.bRead(r);
    };
    // Takes the file by value, so the good bytes stay usable for the next check. It patches in
    // place without a bounds check, so off plus the patch must lie within the file.
    auto with = [](Bytes b, size_t off, std::vector<uint8_t> v) {
        std::memcpy(&b[off], v.data(), v.size());
        return b;
    };
    auto cut = [](Bytes b, size_t n) {
        b.resize(b.size() - n);
        return b;
    };
    EXPECT_TRUE(json(jf));
    EXPECT_TRUE(spark(sf));
    EXPECT_TRUE(snf(ff));
    EXPECT_FALSE(json(cut(jf, 1))) << "last topic short";
    EXPECT_FALSE(json(with(jf, 46, {3, 0}))) << "odd RTU words";
    // With one RTU the topic length sits at 52. The patch makes it 257 instead of 260, which is no
    // multiple of 130.
    EXPECT_FALSE(json(with(jf, 52, {1, 1, 0, 0}))) << "topic length not whole entries";
    EXPECT_FALSE(spark(with(sf, 670, {0, 0, 0, 0}))) << "broker length 0";
    // The length becomes 256 bytes where one broker entry of 128 is present. Offset 670 is the
    // head of 4, the fixed 660, the word count and one RTU.
    EXPECT_FALSE(spark(with(sf, 670, {0, 1, 0, 0}))) << "broker length past the file";
    EXPECT_FALSE(spark(with(sf, 670, {100, 0, 0, 0}))) << "broker length not whole entries";
    // Removes the four-byte length together with its one 128-byte entry, so the file ends right
    // after the RTU list, the form the writer produces when there are no URLs.
    EXPECT_TRUE(spark(cut(sf, 132))) << "no broker table";
    EXPECT_FALSE(snf(cut(ff, 1))) << "RTU list short";
    // Four words announce two RTUs where the file holds one.
    EXPECT_FALSE(snf(with(ff, 233, {4, 0}))) << "more RTUs announced than present";
}

}  // namespace
