// Inbound messages: host state, node commands, device commands and the
// payload pre-check. Device and node command payloads come from node's
// sparkplug-payload (test_inbound_payloads.txt), so the decoder is judged by
// an independent encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "inbound.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune_test/hex.hpp"
#include "test_inbound_io.hpp"

using namespace spbridge;
using spbtest::DBM_QID;
using spbtest::PROT_QID;

namespace {

// Short local names for the shared helpers: this one turns hex text into bytes, the next turns
// bytes back into hex text for comparing.
constexpr auto& abHex = saltrune_test::hex;

constexpr const saltrune_test::HexText& sHex = saltrune_test::packedHex;

// The payloads node's encoder made, by name.
const std::map<std::string, std::vector<uint8_t>>& mNodePayloads() {
    // Built on the first call and kept for the whole run, so the file is read once and the
    // references handed out by abNode stay valid.
    static const std::map<std::string, std::vector<uint8_t>> m = [] {
        std::map<std::string, std::vector<uint8_t>> out;
        std::ifstream in(SPB_INBOUND_PAYLOADS);
        std::string line;
        while (std::getline(in, line)) {
            // Blank lines and lines starting with # hold no payload.
            if (line.empty() || line[0] == '#') continue;
            std::istringstream row(line);
            // Three columns parted by tabs. The second is read only to get past it. If a name
            // occurs twice, the later line wins.
            std::string name, form, hex;
            std::getline(row, name, '\t');
            std::getline(row, form, '\t');
            std::getline(row, hex, '\t');
            out[name] = abHex(hex);
        }
        return out;
    }();
    return m;
}

// A name that is not in the file fails the test but still returns a payload, an empty one, so the
// caller needs no check. The empty vector is static because a reference to it is returned. A file
// that cannot be opened ends here too, since the map is then empty.
const std::vector<uint8_t>& abNode(const std::string& name) {
    const auto& m = mNodePayloads();
    auto it = m.find(name);
    if (it == m.end()) {
        ADD_FAILURE() << "no payload " << name << " in " << SPB_INBOUND_PAYLOADS;
        static const std::vector<uint8_t> none;
        return none;
    }
    return it->second;
}

// Each row is register, tag name, type. The tag 123 looks like a number and Pump_1_ ends in an
// underscore, so both try the rules for names. The types agree with TYPES below for these three
// registers.
constexpr const char* TAGS = "00050,123,4\n40001,Pump_1_,5\n40100,Area.Flow,10\n";

// Point types of the test RTU's database.
const std::map<int32_t, uint32_t> TYPES = {
    {50, 4}, {40001, 5}, {40010, 8}, {40020, 15}, {40030, 11}, {40040, 12}, {40100, 10}};

// One bridge on fake I/O, built anew for each test so that no flags or counters carry over. The
// bridge is declared last because it is built on io and must be destroyed before it.
struct World {
    spbtest::ScratchRoot root;
    spbtest::InboundIo io;
    Bridge b{io};

    explicit World(std::vector<spbtest::RtuSpec> rtus = {{1, 5, "RTU-5", TAGS}}) {
        spbtest::vSetUp(b, io, rtus);
        // What the fake point database answers when asked for a type; a register that is not in
        // the map gets an error answer.
        io.pointTypes = TYPES;
    }
    // Calls the message handler directly, as the MQTT library would on arrival, so everything the
    // message causes has happened when this returns.
    void vDeliver(const std::string& topic, const std::vector<uint8_t>& p) {
        my_message_callback(b, topic.c_str(), p.data(), static_cast<int>(p.size()));
    }
    bool bOut(std::string_view s) const { return io.out.find(s) != std::string::npos; }
};

// The words a text becomes when written: cut or filled with zeros to width bytes, then packed low
// byte first, so "abcd" gives 0x64636261. The width must be a multiple of 4, or the last group
// would read past the buffer.
std::vector<uint32_t> vTextWords(std::string_view s, size_t width) {
    std::vector<uint8_t> b(width, 0);
    std::memcpy(b.data(), s.data(), s.size() < width ? s.size() : width);
    std::vector<uint32_t> w;
    // The top byte is made unsigned before the shift, since a byte of 0x80 or more would otherwise
    // be shifted into the sign bit of an int.
    for (size_t k = 0; k < width; k += 4) w.push_back(b[k] | b[k + 1] << 8 | b[k + 2] << 16 | static_cast<uint32_t>(b[k + 3]) << 24);
    return w;
}

// 40 characters are more than a 32-byte text holds and fewer than a 256-byte one, so one constant
// tries both the cutting and the filling.
const std::string ALPHA40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";

}  // namespace

// ------------------------------------------------------------ device commands

struct DcmdCase {
    const char* payload;
    int32_t iReg;  // -1: nothing written
    // The value in 32-bit words, low word first. The double 1.5 is 0x3FF8000000000000 and so is
    // listed as 0x00000000, 0x3FF80000.
    std::vector<uint32_t> words;
    bool bCast;  // "...Casting long-long to 32-bits..." printed
};

class DeviceCommands : public ::testing::TestWithParam<DcmdCase> {};

// Follows one command from the topic to the block sent to the RTU task: the device is found by
// name, the register by alias or tag, the type by a query, and the value is then turned into words
// of that type.
TEST_P(DeviceCommands, WriteReachesTheRtuTaskAsOneBlock) {
    const DcmdCase& c = GetParam();
    World w;
    w.vDeliver("spBv1.0/G/DCMD/N/RTU-5", abNode(c.payload));
    const auto& writes = w.io.writes;
    if (c.iReg < 0) {
        EXPECT_TRUE(writes.empty());
        return;
    }
    ASSERT_EQ(writes.size(), 1u) << w.io.out;
    EXPECT_EQ(writes[0].iRtu, 5);
    EXPECT_EQ(writes[0].iReg, c.iReg);
    EXPECT_EQ(writes[0].iCount, 1);
    EXPECT_EQ(writes[0].words, c.words);
    EXPECT_EQ(writes[0].iEndAddr, 0);
    EXPECT_EQ(writes[0].iEndCount, 0);
    // The length grows with the value: a one-word value gives 12 + 4 * 6 = 36 bytes, and a
    // 256-byte text with its 64 words gives 12 + 4 * 69 = 288.
    EXPECT_EQ(writes[0].uSendLen, 12 + 4 * (5 + c.words.size()));
    EXPECT_EQ(w.bOut("...Casting long-long to 32-bits..."), c.bCast);
    // The type was asked of the RTU's point database for that register.
    ASSERT_EQ(w.io.typeQueries.size(), 1u);
    // Exactly one query is expected, and it has to name the register that was found, not the alias
    // or text that came in. A wrong register here would give the value the type of another point.
    EXPECT_EQ(w.io.typeQueries[0], (std::vector<int32_t>{5, c.iReg, 1, 24, static_cast<int32_t>(MT_DCMD)}));
}

// The same value is sent by alias and by name, and both must reach register 40001. 0x40200000 is
// 2.5 as a 32-bit float. The payload name becomes part of the test name, so it must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    NodeEncoded, DeviceCommands,
    ::testing::Values(
        DcmdCase{"dcmd_alias_40001", 40001, {321}, false},
        DcmdCase{"dcmd_name_40001", 40001, {321}, false},
        DcmdCase{"dcmd_name_123", 50, {7}, false},  // fewer than five digits: a tag name
        DcmdCase{"dcmd_tag", 40100, {0x40200000}, false},
        DcmdCase{"dcmd_tag_path", 40100, {0x40200000}, false},  // the path the birth published
        DcmdCase{"dcmd_double_real64", 40020, {0x00000000, 0x3FF80000}, false},
        DcmdCase{"dcmd_double_sint32", 40010, {42}, true},
        DcmdCase{"dcmd_int64_sint32", 40010, {5}, true},
        DcmdCase{"dcmd_string_string32", 40030, vTextWords(ALPHA40, 32), false},
        DcmdCase{"dcmd_string_string256", 40040, vTextWords(ALPHA40, 256), false},
        DcmdCase{"dcmd_empty_properties", 40001, {321}, false}),
    [](const ::testing::TestParamInfo<DcmdCase>& i) { return std::string(i.param.payload); });

TEST(DeviceCommandsMore, EveryMetricInOrderWithSignedValues) {
    World w;
    w.vDeliver("spBv1.0/G/DCMD/N/RTU-5", abNode("dcmd_two_metrics"));
    const auto& writes = w.io.writes;
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].iReg, 40001);
    EXPECT_EQ(writes[0].words, std::vector<uint32_t>{9});
    EXPECT_EQ(writes[1].iReg, 40001);  // Pump_1_ is 40001 in the tag file
    // -2 fills the whole 32-bit word with its sign, although the point is a 16-bit type.
    EXPECT_EQ(writes[1].words, std::vector<uint32_t>{0xFFFFFFFEu});
    EXPECT_TRUE(w.bOut("Writing to 5 @ 40001 Value=0xfffffffe"));
    EXPECT_TRUE(w.bOut("Rcv 16 bytes from RTU Master-5"));
}

TEST(DeviceCommandsMore, LongCommandWithPropertySetDecodesWhatThePreCheckLeft) {
    // 300 bytes and more: the bytes after the removed property set are decoded, not the stale tail.
    std::vector<uint8_t> p = abHex("0801120d10cab8021805200350c1024a00");  // 40010 = 321, properties last
    // 280 characters make the text length take two bytes and push the message over 300 bytes,
    // while register 40030 keeps only the first 32.
    const std::string text(280, 'z');
    std::vector<uint8_t> second = {0x10, 0xDE, 0xB8, 0x02, 0x20, 0x0C, 0x7A, 0x98, 0x02};  // 40030, String, 280
    second.insert(second.end(), text.begin(), text.end());
    p.push_back(0x12);
    // The metric has 9 + 280 = 289 bytes, which takes a two-byte varint: the low seven bits with
    // the continue mark give 0xA1, and the rest, 289 >> 7, gives 0x02.
    p.push_back(static_cast<uint8_t>(0x80 | (second.size() & 0x7F)));
    p.push_back(static_cast<uint8_t>(second.size() >> 7));
    p.insert(p.end(), second.begin(), second.end());
    ASSERT_GT(p.size(), 300u);
    World w;
    w.vDeliver("spBv1.0/G/DCMD/N/RTU-5", p);
    // The pre-check takes the two property bytes out and moves the rest down, so two old bytes
    // remain at the end of the buffer. Both writes arrive only if decoding uses the shortened
    // length.
    ASSERT_EQ(w.io.writes.size(), 2u) << w.io.err;
    EXPECT_EQ(w.io.writes[0].iReg, 40010);
    EXPECT_EQ(w.io.writes[0].words, std::vector<uint32_t>{321});
    EXPECT_EQ(w.io.writes[1].iReg, 40030);
    EXPECT_EQ(w.io.writes[1].words, vTextWords(text, 32));
}

TEST(DeviceCommandsMore, UnknownTagWritesNothingAndTheRestGoesOn) {
    // This tag file has no tag 123. The text has fewer than five digits, so it must not be taken
    // for register 123 either.
    World w({{1, 5, "RTU-5", "40001,Pump,5\n"}});
    w.vDeliver("spBv1.0/G/DCMD/N/RTU-5", abNode("dcmd_name_123"));
    EXPECT_TRUE(w.io.writes.empty());
    EXPECT_TRUE(w.bOut("ERROR: no matching DCMD->Tagname[123] located"));
}

TEST(DeviceCommandsMore, TopicsNameTheirDeviceByItsWholeLevel) {
    struct Case {
        const char* topic;
        int iRtu;  // index, -1 none
    } cases[] = {
        {"spBv1.0/G/DCMD/N/RTU-5", 0},
        {"spBv1.0/G/DCMD/N/RTU-50", 1},
        {"spBv1.0/G/DCMD/N/5", 2},
        {"spBv1.0/G/DCMD/N/RTU-5x", -1},  // another RTU's name plus characters
        {"spBv1.0/G/DCMD/N/XRTU-5", -1},
        {"spBv1.0/G/DCMD/N/", -1},
    };
    // The third RTU has the name 5 and the number 7, while the first has the number 5. The topic
    // ending in /5 must find the third, which shows that names are compared and not numbers.
    World w({{1, 5, "RTU-5", ""}, {1, 50, "RTU-50", ""}, {2, 7, "5", ""}});
    for (const auto& c : cases) {
        const auto r = oDcmdRtu(w.b, c.topic);
        EXPECT_EQ(r ? static_cast<int>(*r) : -1, c.iRtu) << c.topic;
    }
    // The same mismatch through the whole handler: it has to stop before the type query, not just
    // before the write.
    w.vDeliver("spBv1.0/G/DCMD/N/RTU-5x", abNode("dcmd_alias_40001"));
    EXPECT_TRUE(w.io.writes.empty());
    EXPECT_TRUE(w.io.typeQueries.empty());
    EXPECT_TRUE(w.bOut("Did not locate matching DCMD Rtu"));
}

TEST(DeviceCommandsMore, WaitsAreBoundedAndEndTheCommand) {
    {
        World w;  // the database is silent: no write is guessed
        w.io.bDbmAnswers = false;
        w.vDeliver("spBv1.0/G/DCMD/N/RTU-5", abNode("dcmd_two_metrics"));
        EXPECT_TRUE(w.io.writes.empty());
        // The command holds two metrics, so a single query shows that the first missing answer
        // ends it. Going on would wait again for each metric left.
        EXPECT_EQ(w.io.typeQueries.size(), 1u);
        EXPECT_TRUE(w.io.bLogged("no answer within 6 s"));
    }
    {
        World w;  // the RTU task is silent: the second metric is not tried
        w.io.bTaskAnswers = false;
        w.vDeliver("spBv1.0/G/DCMD/N/RTU-5", abNode("dcmd_two_metrics"));
        EXPECT_EQ(w.io.writes.size(), 1u);
    }
}

TEST(DeviceCommandsMore, UnknownPointIsWrittenAsSint32) {
    World w;
    SpbMetric m {};
    m.has_alias = true;
    // An error answer differs from silence: silence gives no type and no write, while an answer
    // that the point is unknown gives type 8.
    m.alias = 40555;  // not in the database: an error answer
    m.which_value = SPB_VALUE_DOUBLE;
    m.value.double_value = -3.0;
    const auto t = oPointType(w.b, 0, 40555);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, 8u);
    const ValueWords v = xValueWords(m, *t);
    // -3.0 becomes the 32-bit pattern 0xFFFFFFFD. bNarrowed is set because a 64-bit value was put
    // into a single word.
    EXPECT_EQ(v.words, std::vector<uint32_t>{0xFFFFFFFDu});
    EXPECT_TRUE(v.bNarrowed);
}

TEST(DeviceCommandsMore, ValueWordsByKindAndPointType) {
    // Sets the kind of value and the declared type apart, because the bits in int_value do not
    // tell whether they are signed; only the datatype does. The caller fills in the value itself.
    auto metric = [](pb_size_t which, uint32_t dt) {
        SpbMetric m {};
        m.which_value = which;
        m.has_datatype = true;
        m.datatype = dt;
        return m;
    };
    struct Case {
        const char* what;
        SpbMetric m;
        uint32_t type;
        std::vector<uint32_t> words;
    };
    std::vector<Case> cases;
    {
        // The declared Int16 makes 0xFFFFFFFB a -5. As a float that is 0xC0A00000, and as a 64-bit
        // integer the sign has to fill the second word too.
        SpbMetric m = metric(SPB_VALUE_INT, SPB_INT16);
        m.value.int_value = 0xFFFFFFFB;  // -5
        cases.push_back({"Int16 -5 to SINT16", m, 4, {0xFFFFFFFBu}});
        cases.push_back({"Int16 -5 to REAL32", m, 10, {0xC0A00000u}});
        cases.push_back({"Int16 -5 to LONG-64", m, 16, {0xFFFFFFFBu, 0xFFFFFFFFu}});
    }
    {
        // The counterpart: all bits set in a UInt32 is 4294967295 and not -1. As a double it is
        // 0x41EFFFFFFFE00000, listed low word first.
        SpbMetric m = metric(SPB_VALUE_INT, SPB_UINT32);
        m.value.int_value = 0xFFFFFFFF;
        cases.push_back({"UInt32 max to REAL-64", m, 15, {0xFFE00000u, 0x41EFFFFFu}});
    }
    {
        // 7.75 has an exact form in both float sizes. For an integer point the fraction is
        // dropped, giving 7 and not the rounded 8.
        SpbMetric m = metric(SPB_VALUE_FLOAT, SPB_FLOAT);
        m.value.float_value = 7.75f;
        cases.push_back({"Float to REAL32", m, 10, {0x40F80000u}});
        cases.push_back({"Float to UINT16", m, 5, {7}});
        cases.push_back({"Float to REAL-64", m, 15, {0x00000000u, 0x401F0000u}});
    }
    {
        SpbMetric m = metric(SPB_VALUE_BOOLEAN, SPB_BOOLEAN);
        m.value.boolean_value = true;
        cases.push_back({"Boolean to BOOLEAN", m, 1, {1}});
    }
    {
        // Low word first gives 2, 1. A 32-bit point gets only the low word, so 0x100000002 is
        // written as 2.
        SpbMetric m = metric(SPB_VALUE_LONG, SPB_UINT64);
        m.value.long_value = 0x0000000100000002ull;
        cases.push_back({"UInt64 to ULONG-64", m, 17, {2, 1}});
        cases.push_back({"UInt64 to UINT32", m, 9, {2}});
    }
    {
        // The text pointer is null here. The point still gets all its 32 bytes, as eight zero
        // words, so no old text remains in it.
        SpbMetric m = metric(SPB_VALUE_STRING, SPB_STRING);
        cases.push_back({"no text writes zeros", m, 11, std::vector<uint32_t>(8, 0)});
    }
    // A metric without any value is written as one zero word; which_value 0 means that no member
    // of the union is set.
    cases.push_back({"no value", metric(0, SPB_INT32), 8, {0}});
    for (const auto& c : cases) EXPECT_EQ(xValueWords(c.m, c.type).words, c.words) << c.what;
}

// ------------------------------------------------------------ node commands

TEST(NodeCommands, ActOnlyOnTrue) {
    // Each command is tried with true and with false, by name and by alias. Every case gets its
    // own World, because the flags and the reset file would otherwise stay on for the next one.
    struct Case {
        const char* payload;
        bool bBirths, bNextServer, bReset;
    } cases[] = {
        {"ncmd_rebirth_true", true, false, false},
        {"ncmd_rebirth_alias_true", true, false, false},
        {"ncmd_rebirth_false", false, false, false},
        {"ncmd_next_server_true", false, true, false},
        {"ncmd_next_server_alias_true", false, true, false},
        {"ncmd_next_server_alias_false", false, false, false},
        {"ncmd_reboot_true", false, false, true},
        {"ncmd_reboot_alias_true", false, false, true},
        {"ncmd_reboot_false", false, false, false},
        {"ncmd_unknown_name", false, false, false},
    };
    for (const auto& c : cases) {
        World w;
        w.vDeliver("spBv1.0/G/NCMD/N", abNode(c.payload));
        bool bNodeBirth = false;
        // A rebirth may publish more than the node's own birth, so the whole list is searched for
        // that topic.
        for (const auto& p : w.io.published) bNodeBirth = bNodeBirth || p.sTopic == "spBv1.0/G/NBIRTH/N";
        EXPECT_EQ(bNodeBirth, c.bBirths) << c.payload;
        EXPECT_EQ(w.b.bNextServer, c.bNextServer) << c.payload;
        EXPECT_EQ(w.b.bNoPause, c.bNextServer) << c.payload;  // no 3 s pause for Next Server
        struct stat sb {};
        // A reboot is not carried out here but asked for by a file; that the file exists is the
        // whole request.
        EXPECT_EQ(::stat((w.root.sPath() + "/home/saltrune/reset").c_str(), &sb) == 0, c.bReset) << c.payload;
        EXPECT_TRUE(w.bOut("NCMD located"));
        if (!c.bBirths) {
            // Stricter than the check for a node birth: a command without a rebirth must send
            // nothing at all.
            EXPECT_TRUE(w.io.published.empty()) << c.payload;
        }
    }
}

TEST(NodeCommands, RebirthStartsTheSequenceAtZero) {
    World w;
    // The sequence number is a global that outlives a World. It is set to a value other than 0 so
    // that the restart can be seen.
    seq = 200;
    w.vDeliver("spBv1.0/G/NCMD/N", abNode("ncmd_rebirth_true"));
    // The rest of the test reads the first message, so it must stop here if nothing was published.
    ASSERT_FALSE(w.io.published.empty());
    SpbPayload p {};
    ASSERT_TRUE(decode_payload(&p, w.io.published[0].bytes.data(), w.io.published[0].bytes.size()));
    EXPECT_TRUE(p.has_seq);
    EXPECT_EQ(p.seq, 0u);
    free_payload(&p);
}

TEST(NodeCommands, RebootKeepsAPendingRequest) {
    World w;
    // A request is already waiting. The reboot command must neither empty nor replace the file, or
    // that earlier request would be lost.
    w.root.vWrite("/home/saltrune/reset", "reconfigure");
    w.vDeliver("spBv1.0/G/NCMD/N", abNode("ncmd_reboot_true"));
    std::ifstream in(w.root.sPath() + "/home/saltrune/reset");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(s, "reconfigure");
}

TEST(NodeCommands, EmptyAndUndecodablePayloadsAreDropped) {
    World w;
    w.vDeliver("spBv1.0/G/NCMD/N", {});
    EXPECT_TRUE(w.io.bLogged("Cannot decode zero byte payload"));
    EXPECT_TRUE(w.bOut("spBv1.0/G/NCMD/N (null)"));
    // Tag 0x12 opens a length-delimited field 2, and its length 0x7F promises 127 bytes where only
    // one follows.
    w.vDeliver("spBv1.0/G/NCMD/N", {0x12, 0x7F, 0x01});  // a metric longer than the payload
    EXPECT_TRUE(w.io.bLogged("Failed decoding payload bytes"));
    EXPECT_NE(w.io.err.find("Failed to decode the payload"), std::string::npos);
    EXPECT_TRUE(w.io.published.empty());
    EXPECT_EQ(w.b.stats.ulRecvPubs, 2u);
    // Messages that are dropped still count. The topic has 16 bytes, so two topics and three
    // payload bytes make 35.
    EXPECT_EQ(w.b.stats.ulTotalRecv, 2 * std::strlen("spBv1.0/G/NCMD/N") + 3);
    EXPECT_EQ(w.b.stats.sLastRxTopic, "spBv1.0/G/NCMD/N");
}

// ------------------------------------------------------------ host state

TEST(HostState, OfflineAndOnlineInTextAndJsonForms) {
    // A wait of 1 is the mark for offline, about to run out, and -1000 the mark for online, no
    // longer waiting. The JSON cases vary blanks, a tab and the order of the keys. An empty
    // payload counts as online.
    struct Case {
        const char* payload;
        int iWaitBefore;
        int iWaitAfter;
        bool bClosingLog;
    } cases[] = {
        {"OFFLINE", 1200, 1, false},
        {"ONLINE", 1200, -1000, false},
        {"{\"online\": false, \"timestamp\": 1}", 1200, 1, false},
        {"{\"online\":true,\"timestamp\":1}", 1200, -1000, false},
        {"{ \"timestamp\": 5, \"online\" :\tfalse }", 1200, 1, false},
        {"OFFLINE", -1000, 1, true},  // not waiting: still closing, and said so
        {"xxOFF", 1200, 1, false},    // from the third byte
        {"x OFFLINE", 1200, 1, false},
        {"", 1200, -1000, false},
    };
    for (const auto& c : cases) {
        World w;
        w.b.cfg.sStateTopic = "STATE/primary";
        w.b.iHostWait = c.iWaitBefore;
        const std::string s = c.payload;
        // The topic arrives with the spBv1.0/ prefix although the configured one lacks it. The
        // test of the countdown further down sends it without the prefix, and both must be
        // recognised.
        w.vDeliver("spBv1.0/STATE/primary", std::vector<uint8_t>(s.begin(), s.end()));
        EXPECT_EQ(w.b.iHostWait, c.iWaitAfter) << c.payload;
        // The closing line is expected only where the bridge was no longer waiting for its host;
        // during the wait, offline is nothing unusual.
        EXPECT_EQ(w.io.bLogged("OFFLINE Payload.  Closing"), c.bClosingLog) << c.payload;
        EXPECT_TRUE(w.io.bLogged(c.iWaitBefore >= 0 ? "SUCCESS reading STATE/HostID topic" : "Unexpected STATE/HostID topic"));
        // A host state message must end here and not go on to be handled as a command.
        EXPECT_TRUE(w.io.typeQueries.empty());
        EXPECT_TRUE(w.io.published.empty());
    }
}

TEST(HostState, NoStateTopicTakesNothingForHostState) {
    World w;
    // Any value other than the two marks 1 and -1000 would do: it must still be there after a node
    // command.
    w.b.iHostWait = 50;
    w.vDeliver("spBv1.0/G/NCMD/N", abNode("ncmd_rebirth_false"));
    EXPECT_EQ(w.b.iHostWait, 50);
}

TEST(HostState, OfflineStopsTheBridgeWithinTwoCountdowns) {
    World w;
    w.b.cfg.sStateTopic = "STATE/primary";
    w.b.iHostWait = 1200;
    const std::string s = "OFFLINE";
    // Offline sets the wait to 1 instead of stopping at once. The first countdown uses that up and
    // the bridge still runs; the second one stops it.
    w.vDeliver("STATE/primary", std::vector<uint8_t>(s.begin(), s.end()));
    vHostStateCountdown(w.b);
    EXPECT_NE(w.b.iPass, PASS_STOP);
    vHostStateCountdown(w.b);
    EXPECT_EQ(w.b.iPass, PASS_STOP);
}

// ------------------------------------------------------------ pre-check

TEST(PreCheck, EmptyPropertySetOfTheFirstMetricIsRemoved) {
    // The first case loses the bytes 4a 00, and the metric length goes from 0d to 0b to match, 13
    // to 11. All the others must come back unchanged, with broken or cut payloads left for the
    // decoder to refuse.
    struct Case {
        const char* what;
        std::string in;
        std::string out;  // after the pre-check
    } cases[] = {
        // alias, time stamp, data type, value, then the empty property set
        {"after the value", "0801120d10c1b8021805200350c1024a00", "0801120b10c1b8021805200350c102"},
        {"node's order (properties before the value)", "0801120d10c1b802180520034a0050c102",
         "0801120d10c1b802180520034a0050c102"},
        {"no metric after the first field", "08011801", "08011801"},
        {"a metric of length 0", "08011200", "08011200"},
        {"a metric longer than the payload", "0801127f10c1b8021805200350c1024a00", "0801127f10c1b8021805200350c1024a00"},
        {"nothing", "", ""},
        {"a lone tag", "08", "08"},
        {"a field of wire type 3", "0b01120d10c1b8021805200350c1024a00", "0b01120d10c1b8021805200350c1024a00"},
    };
    World w;
    for (const auto& c : cases) {
        std::vector<uint8_t> b = abHex(c.in);
        // Gives the empty case a real buffer too, since a vector without storage may hand out a
        // null pointer.
        b.reserve(b.size() + 1);
        // The check works in place and returns the new length. Bytes after n are left over from
        // the old content, so only the first n are compared.
        const long n = lPrevalidatePellar(w.b, b.data(), static_cast<long>(b.size()));
        EXPECT_EQ(sHex(b.data(), static_cast<size_t>(n)), c.out) << c.what;
    }
}

TEST(PreCheck, TwoByteMetricLengthIsReEncoded) {
    // A metric of 129 bytes: alias, time stamp, data type, value, the empty
    // property set, then a name of 117 characters; 127 bytes after the check.
    const std::string name(117, 'q');
    // 12 bytes before the name and 117 in it make 129, written as the varint 0x81 0x01. 127 is the
    // largest length that fits in one byte, so removing the property set also shortens the length
    // field.
    std::vector<uint8_t> metric = {0x10, 0x01, 0x18, 0x05, 0x20, 0x03, 0x50, 0x07, 0x4A, 0x00, 0x0A, 117};
    metric.insert(metric.end(), name.begin(), name.end());
    ASSERT_EQ(metric.size(), 129u);
    std::vector<uint8_t> b = {0x08, 0x01, 0x12, 0x81, 0x01};
    b.insert(b.end(), metric.begin(), metric.end());
    World w;
    const long n = lPrevalidatePellar(w.b, b.data(), static_cast<long>(b.size()));
    // All that follows the length field has to move by one byte more than the removed set accounts
    // for: 134 bytes become 131.
    ASSERT_EQ(n, static_cast<long>(b.size()) - 3);  // two bytes of properties, one of length
    EXPECT_EQ(b[3], 127);
    SpbPayload p {};
    // Decoding proves more than the length does: if the name had been moved by one byte too few or
    // too many, it would not compare equal.
    ASSERT_TRUE(decode_payload(&p, b.data(), static_cast<size_t>(n)));
    ASSERT_EQ(p.metrics_count, 1u);
    EXPECT_EQ(p.metrics[0].alias, 1u);
    EXPECT_EQ(p.metrics[0].value.int_value, 7u);
    ASSERT_TRUE(p.metrics[0].name);
    EXPECT_EQ(std::string(p.metrics[0].name), name);
    free_payload(&p);
    // Still two length bytes after the check: the length is re-encoded in place.
    std::vector<uint8_t> c = {0x08, 0x01, 0x12, 0x82, 0x01};
    // One more character makes the metric 130 bytes, 0x82 0x01. Without the property set it is
    // 128, which still needs two bytes, 0x80 0x01, so only the two property bytes disappear.
    metric[11] = 118;
    metric.push_back('q');
    c.insert(c.end(), metric.begin(), metric.end());
    const long m = lPrevalidatePellar(w.b, c.data(), static_cast<long>(c.size()));
    ASSERT_EQ(m, static_cast<long>(c.size()) - 2);
    EXPECT_EQ(c[3], 0x80);
    EXPECT_EQ(c[4], 0x01);
    ASSERT_TRUE(decode_payload(&p, c.data(), static_cast<size_t>(m)));
    EXPECT_EQ(std::string(p.metrics[0].name), name + "q");
    free_payload(&p);
}

TEST(PreCheck, NeverReadsPastThePayload) {
    // Every cut of a payload with the property set, in a buffer of exactly its size.
    const std::vector<uint8_t> full = abHex("0801120d10c1b8021805200350c1024a00");
    World w;
    // Cuts of 0 to 17 bytes end once at each place in the payload: inside a tag, a length, a
    // varint and the property set itself.
    for (size_t k = 0; k <= full.size(); ++k) {
        // A heap block of exactly k bytes lets a memory checker catch a read of even one byte too
        // many. For k = 0 one byte is allocated, but the length passed on stays 0.
        std::unique_ptr<uint8_t[]> b(new uint8_t[k ? k : 1]);
        std::memcpy(b.get(), full.data(), k);
        const long n = lPrevalidatePellar(w.b, b.get(), static_cast<long>(k));
        EXPECT_LE(n, static_cast<long>(k));
        EXPECT_GE(n, 0);
        // Runs on the buffer as the pre-check left it. The step over one field may reach the end
        // but never go past it, even when the field is cut short.
        EXPECT_LE(pMyUnwindInts(w.b, b.get(), b.get() + k), b.get() + k);
    }
}

TEST(PreCheck, UnwindStepsOverOneFieldByWireType) {
    struct Case {
        // The low three bits of the tag give the wire type: 0x69 is type 1 and skips 8 bytes, 0x65
        // is type 5 and skips 4. Several rows carry an extra ff that must not be touched.
        const char* bytes;
        // Bytes from the start to the returned pointer. For a length-delimited field that is only
        // tag and length, so the caller can look at the fields inside a metric or step over them
        // itself.
        size_t uAfter;
    } cases[] = {
        {"08ac02ff", 3},      // varint
        {"1205abcdef", 2},    // length-delimited: into the content
        {"690102030405060708ff", 9},  // 64-bit
        {"6501020304ff", 5},  // 32-bit
        {"8a0103", 3},        // a two-byte tag (field 17, length-delimited)
        {"0b0102", 1},        // wire type 3: the tag only
        {"08ffffff", 4},      // a varint running off the end: the end
        {"6901", 2},          // 64-bit cut short: the end
    };
    World w;
    for (const auto& c : cases) {
        const std::vector<uint8_t> b = abHex(c.bytes);
        EXPECT_EQ(static_cast<size_t>(pMyUnwindInts(w.b, b.data(), b.data() + b.size()) - b.data()), c.uAfter) << c.bytes;
    }
}
