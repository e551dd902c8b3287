// Objects and files of the rbe family: the publisher and topic-rule objects
// as the model and the report get them, and the publishers' files read back
// with the record the publishers themselves read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "build/build.hpp"
#include "build/writers.hpp"
#include "front/front.hpp"
#include "model/model.hpp"
#include "model_fixture.hpp"
#include "rbe/rbe_rows.hpp"
#include "rbe/rbe_writers.hpp"
#include "saltrune/files/mqtt_rbe_config.hpp"
#include "saltrune/wire.hpp"
#include "uff_builder.hpp"

namespace fs = std::filesystem;

namespace {

using uff_test::Bytes;
using uff_test::Le;
using namespace uff;
namespace mq = saltrune::mqrbe;

using Pairs = std::vector<std::pair<uint16_t, uint16_t>>;

// A publisher object of 26 bytes (no filter).
Bytes vPublisher(uint16_t service, uint32_t pacing, const char* hcp, uint16_t topic, uint16_t cls) {
    // The fields take 2 + 4 + 16 + 2 + 2 = 26 bytes, with the class word last. The HCP ID field is
    // 16 bytes wide whatever the text, so a name of 16 characters leaves no room for a NUL.
    return Le{}.u16(service).u32(pacing).text(hcp, 16).u16(topic).u16(cls).b;
}
// Adds a filter behind a 26-byte publisher: a length in 16-bit words, then two words per pair. The
// length is passed apart from the pairs, so a test can make the two disagree; they agree when
// words is twice the number of pairs.
Bytes vWithFilter(Bytes b, uint16_t words, const Pairs& pairs) {
    Le l{std::move(b)};
    l.u16(words);
    for (const auto& [ch, rtu] : pairs) l.u16(ch).u16(rtu);
    return l.b;
}
// A topic-rule object: 12 bytes without a host, 93 with one.
Bytes vRule(int16_t sys, int16_t cmd, int16_t file, uint16_t echo, uint16_t restart, uint16_t tags,
            const char* host = nullptr) {
    // The signed rules are cast to unsigned words bit for bit, so a negative rule would go into
    // the object as its two's complement.
    Le l;
    l.u16(static_cast<uint16_t>(sys)).u16(static_cast<uint16_t>(cmd)).u16(static_cast<uint16_t>(file));
    l.u16(echo).u16(restart).u16(tags);
    // The host field brings 80 bytes and the closing 0x5A one more, 12 + 81 = 93. The value is an
    // arbitrary mark that TopicRuleRecordNumbers looks for in bKept, which proves the last byte is
    // read too.
    if (host) l.text(host, 80).u8(0x5A);
    return l.b;
}

// Shared helpers for both halves of the tests: objects go in through a body function or the walk,
// and files come back through the same record type a publisher reads. The model M, the settings S
// and the captured streams are shared state, so tests that loop over cases reset them between
// cases.
class RbeTest : public uff_test::TreeFixture {
protected:
    // Calls the body function directly, without the lookup by object name that sWalk goes through.
    // A test of names or aliases therefore has to use sWalk.
    std::string sBody(void (*body)(UffObject&), const char* name, Bytes b) {
        body(xObject(name, std::move(b)));
        return sConsole();
    }

    // A failed read is reported but does not end the test, so the caller goes on with whatever was
    // read up to the failure. The added name tells which file it was.
    saltrune::MqttRbeConfig xRead(const std::string& name) {
        const Bytes b = vFile(name);
        saltrune::MqttRbeConfig cfg;
        saltrune::ByteReader r(b.data(), b.size());
        EXPECT_TRUE(cfg.bRead(r)) << name << " reads back";
        return cfg;
    }
    bool bExists(const std::string& name) { return fs::exists(dir_ / name); }
    std::string R() const { return dir_.string(); }

    // Sets the system number and name that the writers copy into the head of a publisher file.
    // strncpy fills the rest of the field with zeros, so nothing of a longer earlier name stays
    // behind.
    void vSystem(uint32_t number, const char* name) {
        M.sys.SaltruneSys.number = number;
        std::strncpy(M.sys.SaltruneSys.name, name, sizeof M.sys.SaltruneSys.name);
    }
    // Appends an RTU node as the writers look for it. The channel may carry more than the low
    // byte, and rbe 0 leaves the RTU out of the publisher files.
    void vRtu(int32_t channel, int32_t address, uint32_t rbe) {
        RtuConfigNode* r = M.rtu.rtus.append();
        r->lChannel = channel;
        r->lAddress = address;
        r->uRbeEnable = rbe;
    }

};

bool bHas(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// ------------------------------------------------------------ publisher objects

TEST_F(RbeTest, PublisherReportAndHeader) {
    // The object is 26 + 2 + 4 * 2 = 36 bytes, the size the report must show. Length 4 means four
    // words, thus the two pairs listed.
    const std::string s = sBody(vBodyMqPubPr, "MqPubPr",
                                vWithFilter(vPublisher(3, 500, "GRP1", 1, 3), 4, {{1, 5}, {2, 7}}));
    EXPECT_EQ(s,
              "\n\n@@MqPubPr@@      36 bytes @ 128"
              "\n  Service     : 3 via MSQIDs"
              "\n  RBE Pacing  : 500 msec"
              "\n  HCP ID      : GRP1"
              "\n  SubjectTopic: RBE/HcpID/SaltruneName/RtuName"
              "\n  DBM Class   : Secondary RBE for DBM (3)"
              "\n  -- Filter Table[2] --"
              "\n  Enabling Chan/Rtu : 1 / 5"
              "\n  Enabling Chan/Rtu : 2 / 7");
    EXPECT_EQ(M.rbe.wNumMqttPublisher, 64);
    const saltrune::MqttRbeHeader& h = M.rbe.xMqRbe;
    EXPECT_EQ(h.uPacingMs, 500u);
    EXPECT_EQ(h.sHcpId(), "GRP1");
    EXPECT_EQ(h.uTopicType, 1u);
    // Class 3 shows up twice: its low bit is bit 0 of the flags, and the whole value sits in the
    // class field, marked by CLASS_GIVEN.
    EXPECT_EQ(h.uFlags, 0x1u | mq::CLASS_GIVEN | (3u << mq::CLASS_SHIFT));
    // Filter slot 2 belongs to this publisher; slots 0 and 1 are those of the two extra publishers
    // and must stay empty.
    ASSERT_TRUE(M.rbe.puXRtuFilter[2].has_value());
    EXPECT_EQ(M.rbe.puXRtuFilter[2]->wWords, 4);
    ASSERT_EQ(M.rbe.puXRtuFilter[2]->pairs.size(), 2u);
    EXPECT_EQ(M.rbe.puXRtuFilter[2]->pairs[1].wRtu, 7);
    EXPECT_FALSE(M.rbe.puXRtuFilter[0] || M.rbe.puXRtuFilter[1]);
}

// With no length word at all the filter slot stays unset, which differs from a length word of 0:
// that sets the slot with an empty filter, and the writers drop it later.
TEST_F(RbeTest, PublisherOfTwentySixBytesHasNoFilter) {
    const std::string s = sBody(vBodyMqPubPr, "mqpubpr", vPublisher(1, 100, "G", 0, 0));
    EXPECT_FALSE(M.rbe.puXRtuFilter[2].has_value());
    EXPECT_FALSE(bHas(s, "Filter Table"));
    EXPECT_TRUE(bHas(s, "\n  DBM Class   : Primary RBE for DBM (0)"));
    EXPECT_TRUE(bHas(s, "\n  SubjectTopic: RBE/HcpID/SaltruneName/ChanName/RtuName"));
}

// Class words: the flags bits and the caption of each publisher kind.
TEST_F(RbeTest, ClassWords) {
    // Classes 0 and 1 go into bit 0 alone. From 2 up, CLASS_GIVEN is set and the class field
    // filled: the main publisher stores the class itself, the others store it less 2. So class 3
    // gives field 3 for mqpubpr but field 1 for mqxpubpr0, and class 2 is secondary for the first
    // and primary for the second.
    const struct {
        void (*body)(UffObject&);
        const char* name;
        uint16_t cls;
        uint32_t flags;
        const char* caption;
    } cases[] = {
        {vBodyMqPubPr, "mqpubpr", 0, 0, "Primary RBE for DBM (0)"},
        {vBodyMqPubPr, "mqpubpr", 1, 0x1, "Secondary RBE for DBM (1)"},
        {vBodyMqPubPr, "mqpubpr", 2, mq::CLASS_GIVEN | (2u << mq::CLASS_SHIFT), "Secondary RBE for DBM (2)"},
        {vBodyMqPubPr, "mqpubpr", 3, 0x1 | mq::CLASS_GIVEN | (3u << mq::CLASS_SHIFT), "Secondary RBE for DBM (3)"},
        {vBodyMqXPubPr, "mqxpubpr0", 2, mq::CLASS_GIVEN, "Extra-Primary RBE for DBM (2)"},
        {vBodyMqXPubPr, "mqxpubpr0", 3, 0x1 | mq::CLASS_GIVEN | (1u << mq::CLASS_SHIFT),
         "Extra-Secondary RBE for DBM (3)"},
        {vBodyMqXPubPr2, "mqxpubpr2", 1, 0x1, "Extra-Secondary RBE for DBM (1)"},
        {vBodyMqXPubPr2, "mqxpubpr2", 2, mq::CLASS_GIVEN, "Extra-Primary RBE for DBM (2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " class " << c.cls);
        // Extra publishers take records in order of arrival, so without a reset the second
        // mqxpubpr0 would land in record 1 and the check of record 0 would see old flags.
        vResetModel();
        vClearStreams();
        const std::string s = sBody(c.body, c.name, vPublisher(1, 1, "G", 0, c.cls));
        EXPECT_TRUE(bHas(s, std::string("\n  DBM Class   : ") + c.caption)) << s;
        // The body function decides which header was filled, so it also picks the header to
        // compare.
        const uint32_t got = c.body == vBodyMqPubPr    ? M.rbe.xMqRbe.uFlags
                             : c.body == vBodyMqXPubPr ? M.rbe.xMqXRbe[0].uFlags
                                                       : M.rbe.xMQttRbe[0].head.uFlags;
        EXPECT_EQ(got, c.flags);
    }
}

TEST_F(RbeTest, ShortEchoOptionOnEveryPublisher) {
    // The option has to be set before the objects are read, because the body functions put the
    // short-echo bit into the header flags themselves.
    S._alCustFlags[OPT_SHORT_MQ_ECHO] = 1;
    vBodyMqPubPr(xObject("mqpubpr", vPublisher(1, 1, "A", 0, 0)));
    vBodyMqXPubPr(xObject("mqxpubpr0", vPublisher(1, 1, "B", 0, 1)));
    vBodyMqXPubPr(xObject("mqxpubpr1", vPublisher(1, 1, "C", 0, 0)));
    vBodyMqXPubPr2(xObject("mqxpubpr2", vPublisher(1, 1, "D", 0, 0)));
    EXPECT_EQ(M.rbe.xMqRbe.uFlags, mq::SHORT_ECHO);
    // Class 1 keeps its bit 0 beside the echo bit; neither overwrites the other.
    EXPECT_EQ(M.rbe.xMqXRbe[0].uFlags, mq::SHORT_ECHO | 1u);
    EXPECT_EQ(M.rbe.xMqXRbe[1].uFlags, mq::SHORT_ECHO);
    EXPECT_EQ(M.rbe.xMQttRbe[0].head.uFlags, mq::SHORT_ECHO);
    // The class words given here are 0 or 1, so the 0x2 printed comes from the echo option and not
    // from the class.
    EXPECT_TRUE(bHas(sConsole(), " Class=0x2"));
}

TEST_F(RbeTest, ExtraPublishersFillTwoRecordsAndRefuseAThird) {
    const std::string s = sWalk({
        {"mqxpubpr0", vWithFilter(vPublisher(1, 10, "X0", 0, 0), 2, {{1, 1}})},
        {"mqxpubpr1", vWithFilter(vPublisher(1, 20, "X1", 0, 0), 4, {{2, 1}, {2, 2}})},
        {"mqxpubpr9", vPublisher(1, 30, "X9", 0, 0)},
    });
    // The record is chosen by order of arrival and not by the digit in the name: mqxpubpr9 is
    // reported as publisher 3. The count stays at 2 when the third is refused.
    EXPECT_EQ(M.rbe.wNumMqttPublisherX, 2);
    EXPECT_EQ(M.rbe.xMqXRbe[0].uPacingMs, 10u);
    EXPECT_EQ(M.rbe.xMqXRbe[1].sHcpId(), "X1");
    ASSERT_TRUE(M.rbe.puXRtuFilter[1].has_value());
    EXPECT_EQ(M.rbe.puXRtuFilter[1]->pairs.size(), 2u);
    // The extra publishers' caption gives the length in words and then the pairs, 4/2 for X1,
    // whereas the main publisher's caption gives the pairs alone.
    EXPECT_TRUE(bHas(s, "\n  -- Filter Table[4/2] --"));
    EXPECT_EQ(uff_test::uCount(s, "ERROR:"), 1u) << s;
    EXPECT_TRUE(bHas(s, "ERROR: @@mqxpubpr9@@ is extra publisher 3, at most 2 are held; object ignored")) << s;
    EXPECT_FALSE(M.rbe.puXRtuFilter[2].has_value());
}

// "mqttrbepr0" is the alias of "mqxpubpr2": both fill numbered record 0.
TEST_F(RbeTest, NumberedPublisherRecordZero) {
    // Goes through the walk, since the alias is resolved from the object name and a direct call of
    // the body would not test it.
    const std::string s = sWalk({{"mqttrbepr0", vPublisher(2, 250, "NUM0", 3, 0)}});
    EXPECT_EQ(M.rbe.wNumMQttRbePr, 1);
    const NumberedRbe& n = M.rbe.xMQttRbe[0];
    // Reading the object leaves 999999 as the system number. The writer puts the system's own
    // number into the file, as FourNumberedPublishersFourFiles checks with 42.
    EXPECT_EQ(n.head.uSystemNumber, 999999u);
    EXPECT_EQ(n.head.uPacingMs, 250u);
    EXPECT_EQ(n.head.uTopicType, 3u);
    EXPECT_EQ(n.filter.wWords, 0);  // read whatever the size: no filter
    EXPECT_TRUE(bHas(s, "\n  SubjectTopic: RBE/HcpID/SaltruneAddr/RtuAddr"));
    EXPECT_TRUE(bHas(s, "Extra-Primary RBE for DBM (0) Class=0x0\n  -- Filter Table[0] --"));
    EXPECT_EQ(sRbeGroup(RbeHeaderOf::Numbered0), "NUM0");
}

TEST_F(RbeTest, FifthNumberedPublisherIsRefused) {
    std::vector<uff_test::Obj> objs;
    // The pacing numbers the objects 1 to 5, so the value left in record 0 tells which of them was
    // stored last.
    for (int i = 0; i < 5; ++i) objs.push_back({"mqxpubpr2", vPublisher(1, static_cast<uint32_t>(i + 1), "N", 0, 0)});
    const std::string s = sWalk(objs);
    // The count rises with each accepted object although they all go into record 0. The writer
    // goes by this count, so four objects give four files.
    EXPECT_EQ(M.rbe.wNumMQttRbePr, 4);
    EXPECT_EQ(M.rbe.xMQttRbe[0].head.uPacingMs, 4u);  // the later object overwrites record 0
    EXPECT_EQ(uff_test::uCount(s, "ERROR:"), 1u);
    EXPECT_TRUE(bHas(s, "ERROR: @@mqxpubpr2@@ is numbered publisher 5, at most 4 are held; object ignored"));
}

// Filter lengths: the numbered publishers read theirs unsigned; a filter
// running past the object keeps the whole pairs inside it, with one error.
TEST_F(RbeTest, FilterLengths) {
    // The length is limited to the whole pairs the object holds. Length 8 asks for 16 bytes where
    // 8 are present, so 4 words and 2 pairs remain. 0xFFFE is -2 as a signed word and leaves
    // nothing, but is 65534 for a numbered publisher, which keeps the one pair present. Length 3
    // fits and stays 3, with the half pair rounded up to a second one.
    const struct {
        const char* what;
        void (*body)(UffObject&);
        const char* name;
        Bytes obj;
        uint16_t words;
        size_t pairs;
        bool error;
    } cases[] = {
        {"odd length takes the half pair", vBodyMqPubPr, "mqpubpr",
         vWithFilter(vPublisher(1, 1, "", 0, 0), 3, {{1, 1}, {1, 2}}), 3, 2, false},
        {"length past the object", vBodyMqPubPr, "mqpubpr",
         vWithFilter(vPublisher(1, 1, "", 0, 0), 8, {{1, 1}, {1, 2}}), 4, 2, true},
        {"negative length", vBodyMqPubPr, "mqpubpr", vWithFilter(vPublisher(1, 1, "", 0, 0), 0xFFFE, {{1, 1}}), 0,
         0, true},
        {"numbered: unsigned length past the object", vBodyMqXPubPr2, "mqxpubpr2",
         vWithFilter(vPublisher(1, 1, "", 0, 0), 0xFFFE, {{1, 1}}), 2, 1, true},
        {"half a pair at the end is left out", vBodyMqXPubPr, "mqxpubpr",
         [] {
             // One whole pair and two bytes of the next: length 4 wants 8 bytes and only 6 are
             // there, so one pair is kept and the length becomes 2.
             Bytes b = vWithFilter(vPublisher(1, 1, "", 0, 0), 4, {{1, 1}});
             b.push_back(9);
             b.push_back(0);
             return b;
         }(),
         2, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vResetModel();
        vClearStreams();
        const std::string s = sBody(c.body, c.name, c.obj);
        // The numbered record holds its filter directly, the other two in optional slots. Even the
        // negative length has to set its slot, otherwise there would be nothing to dereference
        // here.
        const RtuFilter& f = c.body == vBodyMqXPubPr2 ? M.rbe.xMQttRbe[0].filter
                             : c.body == vBodyMqPubPr ? *M.rbe.puXRtuFilter[2]
                                                      : *M.rbe.puXRtuFilter[0];
        EXPECT_EQ(f.wWords, c.words);
        EXPECT_EQ(f.pairs.size(), c.pairs);
        EXPECT_EQ(uff_test::uCount(s, "ERROR:"), c.error ? 1u : 0u) << s;
    }
}

TEST_F(RbeTest, ShortPublisherReadsZerosAndSaysSo) {
    // 2 + 4 + 3 = 9 bytes, so the object ends inside the HCP ID field. What lies before the end is
    // kept, and the topic and class words count as 0.
    const std::string s = sBody(vBodyMqPubPr, "mqpubpr", Le{}.u16(1).u32(77).text("ABC", 3).b);
    EXPECT_EQ(M.rbe.xMqRbe.uPacingMs, 77u);
    EXPECT_EQ(M.rbe.xMqRbe.sHcpId(), "ABC");
    EXPECT_TRUE(bHas(s, "ERROR: @@mqpubpr@@ has 9 of the 26 bytes of a publisher; the rest read as 0"));
}

TEST_F(RbeTest, AbbreviatedReportPrintsNothingAndFillsTheSame) {
    // Abbreviated output silences the report alone; the checks below show that the model is filled
    // as usual.
    S.AbbrOut = 1;
    // The object is looked at again after t has been made, so xObject must keep earlier objects
    // where they are.
    UffObject& o = xObject("mqpubpr", vWithFilter(vPublisher(3, 500, "GRP1", 1, 1), 2, {{1, 5}}));
    vBodyMqPubPr(o);
    UffObject& t = xObject("subscribe", vRule(1, 1, 1, 0, 1, 1, "host"));
    vBodySubscribe(t);
    EXPECT_EQ(sConsole(), "");
    // Both bodies must set bSkipPause on the object when they have printed nothing.
    EXPECT_TRUE(o.bSkipPause && t.bSkipPause);
    EXPECT_EQ(M.rbe.xMqRbe.uFlags, 1u);
    EXPECT_EQ(M.rbe.puXRtuFilter[2]->pairs.size(), 1u);
    // The legacy object "subscribe" has no number in its name and goes into record 2 of the
    // unnumbered set.
    EXPECT_EQ(M.rbe.wNumRbeSubs[2], 1);
    EXPECT_EQ(M.rbe.xXMQRbeSub[2].sStateHost(), "host");
}

// ------------------------------------------------------------ topic-rule objects

// Which record each name fills, through the walk (aliases included).
TEST_F(RbeTest, TopicRuleRecordNumbers) {
    // A name picks both the set and the record. The number after mqsubscribe is a record of
    // xTarsSub, while xsubscribe2 goes to record 0 of that set and not to record 2 of its own.
    // Upper and lower case are alike, a missing number counts as 0, and 12 is taken as a whole
    // number and refused, not cut to 1.
    const struct {
        const char* name;
        bool numbered;  // xTarsSub, else xXMQRbeSub
        int record;     // -1: refused
    } cases[] = {
        {"mqsubscribe3", true, 3}, {"mqsubscribe", true, 0},  {"xsubscribe2", true, 0},
        {"MQSubscribe1", true, 1}, {"mqsubscribe7", true, -1}, {"xsubscribe", false, 0},
        {"xsubscribe1", false, 1}, {"xsubscribe12", false, -1}, {"subscribe", false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vResetModel();
        vClearStreams();
        const std::string s = sWalk({{c.name, vRule(1, 2, 0, 1, 0, 0, "h")}});
        const RbeModel::SubCounts& counts = c.numbered ? M.rbe.wNumTarsSubs : M.rbe.wNumRbeSubs;
        // The other set is checked as well, because an object put into the wrong set could still
        // have the right index.
        const RbeModel::SubCounts& others = c.numbered ? M.rbe.wNumRbeSubs : M.rbe.wNumTarsSubs;
        const RbeModel::SubRecords& recs = c.numbered ? M.rbe.xTarsSub : M.rbe.xXMQRbeSub;
        for (size_t i = 0; i < 4; ++i) {
            // For a refused name the record is -1, which matches no index, so all four counts are
            // expected to be 0.
            EXPECT_EQ(counts[i], static_cast<int>(i) == c.record ? 1 : 0) << i;
            EXPECT_EQ(others[i], 0);
        }
        if (c.record < 0) {
            EXPECT_EQ(uff_test::uCount(s, "ERROR:"), 1u) << s;
            EXPECT_TRUE(bHas(s, "records are 0 to 3; object ignored")) << s;
            // Nothing was stored, and -1 as an index would turn into a huge size_t below.
            continue;
        }
        const RbeSubscriptionRecord& r = recs[static_cast<size_t>(c.record)];
        EXPECT_EQ(r.lIndex, c.record);
        EXPECT_EQ(r.iSysRule, 1);
        EXPECT_EQ(r.iCmdRule, 2);
        EXPECT_EQ(r.wHealthEcho, 1);
        EXPECT_EQ(r.sStateHost(), "h");
        // This is the last of the 93 bytes, so the record was read to its end behind the 80-byte
        // host field.
        EXPECT_EQ(r.bKept, 0x5A);
    }
}

TEST_F(RbeTest, TopicRuleReport) {
    // Rules 1, 0 and 2 go to the sys, cmd and file lines in that order, followed by health echo 2,
    // restart 1 and tag names 3. The index 1 in the report comes from the digit in the object
    // name.
    const std::string s = sBody(vBodyXSubscribe, "xsubscribe1", vRule(1, 0, 2, 2, 1, 3, "scada1"));
    EXPECT_EQ(s,
              "\n\n@@xsubscribe1@@      93 bytes @ 128"
              "\n\n  Index                : 1/\n"
              "  'sys' Topic Rule[1]  : sys/HCP_ID/Saltrune/#\n"
              "  'cmd' Topic Rule[0]  : cmd/Saltrune/#   (default)\n"
              "  'file' Topic Rule[2] : file/DISABLED\n"
              "  Use Health Echos     : STATE/HOST (2)\n"
              "  RBE Data at Restart  : ALL REGISTERS\n"
              "  Publish TagNames     : YES (3)\n"
              " GZIP compressed"
              "\n  Host Name            : scada1\n");
}

// The object ends before the host field. The record still counts as present, with an empty host
// and no host line in the report. Health echo 5 is printed as NO with its value.
TEST_F(RbeTest, TwelveByteTopicRuleHasNoHost) {
    const std::string s = sBody(vBodyXSubscribe2, "xsubscribe2", vRule(0, 0, 0, 5, 0, 0));
    EXPECT_EQ(M.rbe.xTarsSub[0].sStateHost(), "");
    EXPECT_EQ(M.rbe.wNumTarsSubs[0], 1);
    EXPECT_FALSE(bHas(s, "Host Name"));
    EXPECT_TRUE(bHas(s, "\n\n  Index                : 0\n"));
    EXPECT_TRUE(bHas(s, "  Use Health Echos     : NO (5)\n"));
    EXPECT_TRUE(bHas(s, "  RBE Data at Restart  : Only Non-Zero registers\n  Publish TagNames     : NO (0)\n"));
}

// The legacy subscription object's report of restart data and tag names.
TEST_F(RbeTest, LegacyTopicRuleLines) {
    // The restart word holds separate settings: 8 alone keeps the non-zero registers but adds the
    // part about RTU BIRTH, and 2 reports all registers. Tag-name values without a text of their
    // own, such as 6, are printed as unknown with the number.
    const struct {
        uint16_t restart, tags;
        const char* text;
    } cases[] = {
        {0, 0, "  RBE Data at Restart  : Only Non-Zero registers  \n  Publish TagNames     : NO\n"},
        {2, 1, "  RBE Data at Restart  : ALL REGISTERS  \n  Publish TagNames     : YES\n"},
        {8, 2, "Only Non-Zero registers  before RTU BIRTH\n  Publish TagNames     : GZIP File(s) GZIP compressed\n"},
        {1, 3, "  Publish TagNames     : YES and RBE only Registers w/Tagnames  GZIP compressed\n"},
        {1, 4, "  Publish TagNames     : GZIP File(s) and RBE only Registers w/Tagnames \n"},
        {1, 6, "  Publish TagNames     : ?? Unknown value 6 ?? GZIP compressed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        vResetModel();
        vClearStreams();
        // File rule 9 is out of range on purpose, and the host is the same in all cases, so the
        // index, unknown-rule and host lines are checked along with each text.
        const std::string s = sBody(vBodySubscribe, "subscribe", vRule(0, 1, 9, 0, c.restart, c.tags, "st"));
        EXPECT_TRUE(bHas(s, c.text)) << s;
        EXPECT_TRUE(bHas(s, "\n\n  Legacy MqttPublisher Index : 2\n"));
        EXPECT_TRUE(bHas(s, "  'file' Topic Rule[9] : file/?? Unknown rule ??\n"));
        EXPECT_TRUE(bHas(s, "\n  Host Name            : st\n\n")) << s;
    }
}

// ------------------------------------------------------------ files

TEST_F(RbeTest, PublisherFileBytes) {
    vSystem(7, "UNIT7");
    vBodyMqPubPr(xObject("mqpubpr", vPublisher(1, 500, "GRP1", 1, 1)));
    // The whole channel word goes into the file. The log prints it in decimal, 0x0101 as 257.
    vRtu(0x0101, 5, 1);
    vRtu(2, 9, 0);  // no RBE: never published
    vWriteMqttPublisher(R(), log_);
    // The head takes 2 + 2 + 4 + 32 + 4 + 16 + 4 + 4 = 68 bytes. The next word is the length of
    // the RTU list in bytes, 4 for a single channel and address pair. No topic-rule record was
    // read, so no host name follows.
    const Bytes want = Le{}
                           .u16(1).u16(1)
                           .u32(7).text("UNIT7", 32).u32(500).text("GRP1", 16).u32(1).u32(0x1)
                           .u32(4).u16(0x0101).u16(5)
                           .b;
    EXPECT_EQ(vFile("MqttPublisher.1.cfg"), want);
    // The RTU count in the log is the same length in bytes, so one RTU is logged as 4.
    EXPECT_EQ(sLog(),
              "WriteMqRbe wNumSub[2] is zero\n"
              "Count of RtuRBE=4\n"
              "Saving MqttPublisher 257/5\n");
    EXPECT_EQ(g_iWriteFailures, 0);
}

// With no RTU to publish the list length is still written, as 0, so a reader finds the host name
// at the place it expects.
TEST_F(RbeTest, NoRbeRtuEndsAfterTheHeader) {
    vBodyMqXPubPr(xObject("mqxpubpr0", vPublisher(1, 1, "X", 0, 0)));
    vBodyXSubscribe(xObject("xsubscribe0", vRule(0, 0, 0, 0, 0, 0, "stateA")));
    vRtu(1, 1, 0);
    vWriteMqExtraRbePr(R(), log_);
    const Bytes f = vFile("MqttPublisherX0.1.cfg");
    // 68 bytes of head and 4 of list length make 72; the host name field adds 80.
    ASSERT_EQ(f.size(), 72u + 80u);
    EXPECT_EQ(Bytes(f.begin() + 68, f.begin() + 72), Le{}.u32(0).b);
    EXPECT_EQ(xRead("MqttPublisherX0.1.cfg").sStateHost(), "stateA");
    // One extra publisher was read, so the writer makes one file and none for the second record.
    EXPECT_FALSE(bExists("MqttPublisherX1.1.cfg"));
}

// Filters select among the RBE-enabled RTUs only; signed words for the
// publisher and the extra publishers, unsigned for the numbered ones.
TEST_F(RbeTest, RtuSelection) {
    // Worked through: 1/5 is enabled and matches; 1/6 matches but is not enabled. Address 40000
    // read as a signed word is -25536, so it matches only for the numbered publisher. Filter
    // channel 0x103 is compared as a whole word and does not match channel 3, since the high byte
    // is dropped from the RTU's channel but not from the filter's.
    vRtu(1, 5, 1);
    vRtu(1, 6, 0);
    vRtu(0x0302, 40000, 1);  // channel word 0x302: channel 2
    vRtu(3, 7, 1);
    const Pairs filter = {{1, 5}, {1, 6}, {2, 40000}, {0x103, 7}};
    vBodyMqPubPr(xObject("mqpubpr", vWithFilter(vPublisher(1, 1, "P", 0, 0), 8, filter)));
    vBodyMqXPubPr(xObject("mqxpubpr0", vWithFilter(vPublisher(1, 1, "X", 0, 0), 8, filter)));
    vBodyMqXPubPr2(xObject("mqxpubpr2", vWithFilter(vPublisher(1, 1, "N", 0, 0), 8, filter)));
    vWriteMqttPublisher(R(), log_);
    vWriteMqExtraRbePr(R(), log_);
    vWriteMQttRbePr(R(), log_);
    using Rtus = std::vector<RbeRtuPair>;
    EXPECT_EQ(xRead("MqttPublisher.1.cfg").rtus, (Rtus{{1, 5}}));
    EXPECT_EQ(xRead("MqttPublisherX0.1.cfg").rtus, (Rtus{{1, 5}}));
    // Matching uses the low byte of the channel, but the file keeps the full word 0x0302.
    EXPECT_EQ(xRead("MQttRbePr0.1.cfg").rtus, (Rtus{{1, 5}, {0x0302, 40000}}));
    // 770 is 0x0302 in decimal, and two RTUs of 4 bytes each make the 8.
    EXPECT_TRUE(bHas(sLog(), "MqttPublisher Enable 770/40000\nCount of RtuRBE=8\n"));
}

// A filter of length 0 is no filter: every RBE-enabled RTU; the writers drop it.
TEST_F(RbeTest, FilterOfLengthZeroMeansNoFilter) {
    vRtu(1, 5, 1);
    vRtu(2, 6, 1);
    // A pair stands behind the length 0 on purpose: the length decides, so this pair must not
    // narrow the selection to RTU 1/5.
    vBodyMqPubPr(xObject("mqpubpr", vWithFilter(vPublisher(1, 1, "P", 0, 0), 0, {{1, 5}})));
    vBodyMqXPubPr(xObject("mqxpubpr0", vWithFilter(vPublisher(1, 1, "X", 0, 0), 0, {})));
    vBodyMqXPubPr2(xObject("mqxpubpr2", vWithFilter(vPublisher(1, 1, "N", 0, 0), 0, {{1, 5}})));
    // Reading does set the slots. Without this check, the one after the writers would also pass if
    // no filter had ever been stored.
    ASSERT_TRUE(M.rbe.puXRtuFilter[2] && M.rbe.puXRtuFilter[0]);
    vWriteMqttPublisher(R(), log_);
    vWriteMqExtraRbePr(R(), log_);
    vWriteMQttRbePr(R(), log_);
    for (const char* f : {"MqttPublisher.1.cfg", "MqttPublisherX0.1.cfg", "MQttRbePr0.1.cfg"})
        EXPECT_EQ(xRead(f).rtus.size(), 2u) << f;
    EXPECT_FALSE(M.rbe.puXRtuFilter[2] || M.rbe.puXRtuFilter[0]);
    // The log speaks of Enable when a filter picked the RTU, so the word must be missing when the
    // filter is dropped.
    EXPECT_FALSE(bHas(sLog(), "Enable"));
}

// The topic-rule record merged into the flags, then the option bits.
TEST_F(RbeTest, FlagsMerge) {
    // Rule 7 is cut to two bits and gives 3, so it cannot spill into the neighbouring rule.
    // Restart 9 is 8 + 1 and sets both restart flags, and health echo 2 sets two flags where 1
    // sets one. The short-echo bit set on reading is cleared once a topic-rule record is merged,
    // while the class bits stay.
    const struct {
        const char* what;
        Bytes rule;
        std::vector<int> opts;
        uint32_t flags;  // flags written
    } cases[] = {
        {"rules", vRule(1, 2, 3, 0, 0, 0, ""), {},
         (1u << mq::SYS_RULE_SHIFT) | (2u << mq::CMD_RULE_SHIFT) | (3u << mq::FILE_RULE_SHIFT)},
        {"rules past 3 keep to their field", vRule(7, 0, 0, 0, 0, 0, ""), {}, 3u << mq::SYS_RULE_SHIFT},
        {"health echo 1", vRule(0, 0, 0, 1, 0, 0, "h"), {}, mq::NO_HEALTH_ECHO},
        {"health echo 2", vRule(0, 0, 0, 2, 0, 0, "h"), {}, mq::NO_HEALTH_ECHO | mq::FOLLOW_STATE},
        {"restart data", vRule(0, 0, 0, 0, 9, 0, ""), {}, mq::ALL_DATA | mq::ALL_BEFORE_BIRTH},
        {"tag names", vRule(0, 0, 0, 0, 0, 2, ""), {}, mq::TAG_NAMES | mq::TAG_GZIP},
        {"short echo cleared, class kept", vRule(0, 0, 0, 0, 0, 0, ""), {OPT_SHORT_MQ_ECHO},
         mq::CLASS_GIVEN | (2u << mq::CLASS_SHIFT)},
        {"delayed echo", vRule(0, 0, 0, 0, 0, 0, ""), {OPT_DELAY_HLTHECHO}, mq::DELAY_UNTIL_ECHO},
        {"option bits", vRule(0, 0, 0, 0, 0, 0, ""),
         {OPT_RETAIN_MQ_RBE, OPT_NO_HEALTH_ECHO, OPT_RBE_ALL_DATA, 43, OPT_OPC_RELAX_RBE},
         mq::RETAIN | mq::NO_HEALTH_ECHO | mq::ALL_DATA | mq::SET_RTC | mq::OPC_RELAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vResetModel();
        // The settings go back to their defaults for each case, so the options of one case do not
        // act on the next. They are set before the objects are read, because the short-echo bit is
        // taken over at that point.
        S = Settings{};
        for (int o : c.opts) S._alCustFlags[o] = 1;
        // The class word hangs on the text of the case: one whose text starts with "short echo"
        // gets class 2, all others 0. Rewording that text changes what is tested.
        const uint16_t cls = std::string(c.what).starts_with("short echo") ? 2 : 0;
        vBodyMqPubPr(xObject("mqpubpr", vPublisher(1, 1, "P", 0, cls)));
        vBodySubscribe(xObject("subscribe", c.rule));
        vWriteMqttPublisher(R(), log_);
        EXPECT_EQ(xRead("MqttPublisher.1.cfg").head.uFlags, c.flags);
    }
}

// Without a topic-rule record the flags keep the short echo and only the
// option bits join them; the own-time bit follows each writer's rule.
TEST_F(RbeTest, OptionBitsWithoutRule) {
    S._alCustFlags[OPT_SHORT_MQ_ECHO] = 1;
    S._alCustFlags[OPT_DELAY_HLTHECHO] = 1;  // a topic-rule setting: not applied without one
    vBodyMqPubPr(xObject("mqpubpr", vPublisher(1, 1, "P", 0, 0)));
    vBodyMqXPubPr(xObject("mqxpubpr0", vPublisher(1, 1, "X", 0, 0)));
    vBodyMqXPubPr(xObject("mqxpubpr1", vPublisher(1, 1, "Y", 0, 0)));
    vWriteMqttPublisher(R(), log_);
    vWriteMqExtraRbePr(R(), log_);
    EXPECT_EQ(xRead("MqttPublisher.1.cfg").head.uFlags, mq::SHORT_ECHO | mq::OWN_TIME);  // extra publishers exist
    EXPECT_EQ(xRead("MqttPublisherX0.1.cfg").head.uFlags, mq::SHORT_ECHO);
    EXPECT_EQ(xRead("MqttPublisherX1.1.cfg").head.uFlags, mq::SHORT_ECHO | mq::OWN_TIME);  // always
    // A second write over the same model now gives publisher X0 the own-time bit as well, so this
    // bit is worked out when writing, not when reading.
    M.wNumNtps = 1;
    vWriteMqExtraRbePr(R(), log_);
    EXPECT_EQ(xRead("MqttPublisherX0.1.cfg").head.uFlags, mq::SHORT_ECHO | mq::OWN_TIME);
}

// Each extra publisher merges the record whose index is its RBE class; the
// STATE host name of its own record number is written when that record exists.
TEST_F(RbeTest, ExtraPublishersPickTheirRecordByClass) {
    vBodyMqXPubPr(xObject("mqxpubpr0", vPublisher(1, 1, "X", 0, 1)));  // secondary: record 1
    vBodyMqXPubPr(xObject("mqxpubpr1", vPublisher(1, 1, "Y", 0, 0)));  // primary: record 0
    vBodyXSubscribe(xObject("xsubscribe0", vRule(1, 0, 0, 0, 0, 0, "host0")));
    vBodyXSubscribe(xObject("xsubscribe1", vRule(2, 0, 0, 0, 0, 0, "host1")));
    vWriteMqExtraRbePr(R(), log_);
    const saltrune::MqttRbeConfig x0 = xRead("MqttPublisherX0.1.cfg");
    const saltrune::MqttRbeConfig x1 = xRead("MqttPublisherX1.1.cfg");
    // The rules and the host come from different records. X0 has class 1 and takes sys rule 2 from
    // record 1, yet its host from record 0; X1 has class 0 and does the reverse.
    EXPECT_EQ(mq::uRule(x0.head.uFlags, mq::SYS_RULE_SHIFT), 2u);
    EXPECT_EQ(mq::uRule(x1.head.uFlags, mq::SYS_RULE_SHIFT), 1u);
    EXPECT_EQ(x0.sStateHost(), "host0");
    EXPECT_EQ(x1.sStateHost(), "host1");
    // Both WriteExtra lines stand before the first RTU count, so the topic rules of both
    // publishers are handled before the first RTU list is.
    EXPECT_TRUE(sLog().starts_with("WriteExtra[0]Rbe wNumSub[2] Instnce=0 vs 1\n"
                                   "WriteExtra[1]Rbe wNumSub[2] Instnce=1 vs 1\n"
                                   "Count of RtuRBE=0\n"))
        << sLog();
}

TEST_F(RbeTest, HealthEchoOneStillWritesTheStateHost) {
    vBodyMqPubPr(xObject("mqpubpr", vPublisher(1, 1, "P", 0, 0)));
    vBodySubscribe(xObject("subscribe", vRule(0, 0, 0, 1, 0, 0, "scada/STATE")));
    vWriteMqttPublisher(R(), log_);
    const saltrune::MqttRbeConfig c = xRead("MqttPublisher.1.cfg");
    // Health echo 1 turns the echo off without following the state. The host name is written all
    // the same, because the existence of the record decides that and not the flags.
    EXPECT_TRUE(c.head.uFlags & mq::NO_HEALTH_ECHO);
    EXPECT_FALSE(c.head.uFlags & mq::FOLLOW_STATE);
    EXPECT_EQ(c.sStateHost(), "scada/STATE");
    EXPECT_TRUE(bHas(sLog(), "WriteMqRbe wNumSub[2] Instnce=2 vs 2\n"));
    EXPECT_TRUE(bHas(sLog(), "MQSubscr 2 is writing StateGroup<scada/STATE>\n"));
}

TEST_F(RbeTest, FourNumberedPublishersFourFiles) {
    vSystem(42, "SITE");
    // All four objects fill record 0, but the count reaches 4 and the writer then makes a file for
    // each number below it.
    for (int i = 0; i < 4; ++i) vBodyMqXPubPr2(xObject("mqxpubpr2", vPublisher(1, 100, "N", 0, 0)));
    // The 3 in the name makes this record 3, so of the four files only the last one merges a rule
    // and carries a host name.
    vBodyXSubscribe2(xObject("mqsubscribe3", vRule(1, 1, 1, 0, 0, 0, "st3")));
    vWriteMQttRbePr(R(), log_);
    for (int i = 0; i < 4; ++i) {
        const std::string name = "MQttRbePr" + std::to_string(i) + ".1.cfg";
        const saltrune::MqttRbeConfig c = xRead(name);
        EXPECT_EQ(c.head.uSystemNumber, 42u) << name;
        EXPECT_EQ(c.head.sSystemName(), "SITE") << name;
        EXPECT_EQ(c.bStateHost, i == 3) << name;
    }
    EXPECT_FALSE(bExists("MQttRbePr4.1.cfg"));
    EXPECT_EQ(xRead("MQttRbePr3.1.cfg").sStateHost(), "st3");
    EXPECT_EQ(mq::uRule(xRead("MQttRbePr3.1.cfg").head.uFlags, mq::CMD_RULE_SHIFT), 1u);
    const std::string log = sLog();
    EXPECT_TRUE(bHas(log, "\n\nvWriteMQttRbePr(3/3)\nDbmClass=0x0/0x0 LstCnt=0\nWriteMqttRbe wNumSub[2] Instnce=3 vs 3\n"));
    EXPECT_TRUE(bHas(log, "\n\nvWriteMQttRbePr(1/0)\n"));
}

TEST_F(RbeTest, ExtraWriterTwiceWritesTheSameFiles) {
    S._alCustFlags[OPT_NO_HEALTH_ECHO] = 1;
    S._alCustFlags[OPT_SHORT_MQ_ECHO] = 1;
    S._alCustFlags[OPT_DELAY_HLTHECHO] = 1;
    vRtu(1, 1, 1);
    // The length-0 filter is dropped by the first run, so the second starts without one and still
    // has to give the same file.
    vBodyMqXPubPr(xObject("mqxpubpr0", vWithFilter(vPublisher(1, 1, "X", 0, 0), 0, {})));
    vBodyMqXPubPr(xObject("mqxpubpr1", vPublisher(1, 1, "Y", 0, 1)));
    vBodyXSubscribe(xObject("xsubscribe0", vRule(1, 2, 3, 2, 9, 3, "a")));
    vBodyXSubscribe(xObject("xsubscribe1", vRule(0, 0, 0, 0, 0, 0, "b")));
    vWriteMqExtraRbePr(R(), log_);
    const Bytes x0 = vFile("MqttPublisherX0.1.cfg"), x1 = vFile("MqttPublisherX1.1.cfg");
    // Taken after the first run, when the record has been merged; a second merge must leave the
    // flags as they are.
    const uint32_t f0 = M.rbe.xMqXRbe[0].uFlags;
    vWriteMqExtraRbePr(R(), log_);
    EXPECT_EQ(vFile("MqttPublisherX0.1.cfg"), x0);
    EXPECT_EQ(vFile("MqttPublisherX1.1.cfg"), x1);
    EXPECT_EQ(M.rbe.xMqXRbe[0].uFlags, f0);
}

// Through the build driver, which runs the extra publishers' writer twice:
// the files are those of a single run over the same model.
TEST_F(RbeTest, BuildWritesThePublisherFilesOfASingleRun) {
    // Each kind of publisher is present with a topic rule within its reach, filters in use and of
    // length 0, and classes up to 3, so a second run that handled any of these differently would
    // change a file.
    const std::vector<uff_test::Obj> objs = {
        {"system", Le{}.u16(12).text("PLANT", 14).text("op", 14).text("pw", 9).u8(0).b},
        {"mqpubpr", vWithFilter(vPublisher(1, 1000, "PUB", 2, 1), 2, {{1, 1}})},
        {"mqxpubpr0", vPublisher(1, 2000, "EXTRA0", 0, 0)},
        {"mqxpubpr1", vWithFilter(vPublisher(1, 3000, "EXTRA1", 1, 3), 0, {})},
        {"mqttrbepr0", vWithFilter(vPublisher(1, 4000, "NUMB", 3, 2), 2, {{1, 2}})},
        {"subscribe", vRule(1, 1, 1, 2, 1, 1, "legacy")},
        {"xsubscribe0", vRule(0, 1, 2, 0, 8, 0, "x0")},
        {"xsubscribe1", vRule(2, 2, 2, 1, 0, 2, "x1")},
        {"xsubscribe2", vRule(1, 0, 1, 0, 1, 0, "n0")},
    };
    S._alCustFlags[OPT_RETAIN_MQ_RBE] = 1;
    S._alCustFlags[OPT_DELAY_HLTHECHO] = 1;
    S.AbbrOut = 1;
    S.DbgFlg = 0;  // the closing summary would close the caught log
    const std::vector<std::string> files = {"MqttPublisher.1.cfg", "MqttPublisherX0.1.cfg", "MqttPublisherX1.1.cfg",
                                            "MQttRbePr0.1.cfg"};
    // Builds the model anew from the same objects. The writers change the model, for instance by
    // dropping filters of length 0, so the two outputs can be compared only if both start from a
    // fresh parse. The RTUs are added after the parse, as the reset at the top would remove them.
    // A failed assertion here leaves the lambda, not the test.
    auto parse = [&] {
        vResetModel();
        std::vector<uint8_t> image = uff_test::vBuildUff(objs);
        ASSERT_EQ(ParseUff(image.data(), image.size(), static_cast<uint32_t>(objs.size())), 0);
        // RTUs as the RTU objects would leave them.
        vRtu(1, 1, 1);
        vRtu(1, 2, 1);
        vRtu(2, 1, 0);
    };

    parse();
    const fs::path single = dir_ / "single";
    fs::create_directories(single);
    // A null log is passed here, so the log lines counted further down belong to the build.
    vWriteMqttPublisher(single.string(), nullptr);
    vWriteMqExtraRbePr(single.string(), nullptr);
    vWriteMQttRbePr(single.string(), nullptr);

    parse();
    const fs::path tree = dir_ / "tree";
    fs::create_directories(tree);
    ::setenv("SALTRUNE_ROOT", (dir_ / "sys").c_str(), 1);
    const fs::path old = fs::current_path();
    // The working directory belongs to the whole process, so it is moved into the test's folder
    // for the build and put back afterwards for the tests that follow.
    fs::current_path(dir_);
    S._bNoBootLoad = 1;
    vBuildCfg(tree.string());
    fs::current_path(old);
    ::unsetenv("SALTRUNE_ROOT");

    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        const Bytes want = vFile(f, single);
        // Two empty results would compare equal and prove nothing, so the file of the single run
        // must have content first.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(vFile(f, tree), want);
    }
    const std::string dbg = sDbg();
    EXPECT_EQ(uff_test::uCount(dbg, "WriteExtra[0]Rbe wNumSub[2] Instnce=0 vs 0\n"), 2u) << "the extra writer ran twice";
    EXPECT_TRUE(bHas(dbg, "RbeSub[2].Instc=2 NHE=2 <legacy>\n"));
    EXPECT_TRUE(bHas(dbg, "RbeSub[1].Instc=1 NHE=1 <x1>\n"));

    saltrune::MqttRbeConfig pub;
    const Bytes b = vFile("MqttPublisher.1.cfg", tree);
    // xRead looks in the fixture's own folder, so the file from the build's folder is read by hand
    // here.
    saltrune::ByteReader r(b.data(), b.size());
    ASSERT_TRUE(pub.bRead(r));
    EXPECT_EQ(pub.head.uSystemNumber, 12u);
    EXPECT_EQ(pub.head.sSystemName(), "PLANT");
    EXPECT_EQ(pub.head.sHcpId(), "PUB");
    // Three RTUs were added: 1/2 is left out by the filter and 2/1 because its RBE is off.
    EXPECT_EQ(pub.rtus, (std::vector<RbeRtuPair>{{1, 1}}));
    EXPECT_EQ(pub.sStateHost(), "legacy");
    // Bit 0 comes from class 1, RETAIN and DELAY_UNTIL_ECHO from the two options, OWN_TIME from
    // the presence of extra publishers. The rest is the legacy rule: restart 1 gives ALL_DATA, tag
    // names 1 gives TAG_NAMES, health echo 2 gives NO_HEALTH_ECHO and FOLLOW_STATE, and each of
    // the three rules is 1.
    EXPECT_EQ(pub.head.uFlags, 0x1u | mq::RETAIN | mq::OWN_TIME | mq::ALL_DATA | mq::TAG_NAMES | mq::NO_HEALTH_ECHO |
                                   mq::FOLLOW_STATE | mq::DELAY_UNTIL_ECHO | (1u << mq::SYS_RULE_SHIFT) |
                                   (1u << mq::CMD_RULE_SHIFT) | (1u << mq::FILE_RULE_SHIFT));
    EXPECT_EQ(g_iWriteFailures, 0);
}

TEST_F(RbeTest, GroupOfEachHeader) {
    // A header that no object has filled gives an empty group, not an error.
    EXPECT_EQ(sRbeGroup(RbeHeaderOf::Publisher), "");
    vBodyMqPubPr(xObject("mqpubpr", vPublisher(1, 1, "ABCDEFGHIJKLMNOP", 0, 0)));  // all 16, no NUL
    vBodyMqXPubPr(xObject("mqxpubpr0", vPublisher(1, 1, "E0", 0, 0)));
    // With all 16 bytes used there is no NUL to stop at, so the length of the field has to end the
    // text.
    EXPECT_EQ(sRbeGroup(RbeHeaderOf::Publisher), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(sRbeGroup(RbeHeaderOf::Extra0), "E0");
    EXPECT_EQ(sRbeGroup(RbeHeaderOf::Extra1), "");
    EXPECT_EQ(sRbeGroup(RbeHeaderOf::Numbered0), "");
}

TEST_F(RbeTest, FileThatCannotBeCreatedIsSkipped) {
    vBodyMqPubPr(xObject("mqpubpr", vPublisher(1, 1, "P", 0, 0)));
    // The writer does not create the missing folder. It counts one failure and leaves before it
    // logs anything.
    vWriteMqttPublisher((dir_ / "missing").string(), log_);
    EXPECT_EQ(g_iWriteFailures, 1);
    EXPECT_EQ(sLog(), "");
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// ------------------------------------------------------------ the file record

TEST(MqttRbeConfigFile, ReaderRefusesMalformedFiles) {
    saltrune::MqttRbeConfig c;
    c.head.uSystemNumber = 3;
    c.rtus = {{1, 2}, {3, 4}};
    Bytes good = c.vFile();
    // 68 bytes of head, 4 of list length and two RTUs of 4 bytes each make 80.
    ASSERT_EQ(good.size(), 80u);
    c.bStateHost = true;
    // Four characters are copied without a NUL; the bytes behind them must already be zero for the
    // name to read back as "host" below.
    std::memcpy(c.acStateHost, "host", 4);
    const Bytes withHost = c.vFile();
    ASSERT_EQ(withHost.size(), 160u);

    // Takes a copy, so the altered files below leave the two good ones untouched. A new record is
    // used for each read, so nothing is left over from the one before.
    auto reads = [](Bytes b) {
        saltrune::MqttRbeConfig r;
        saltrune::ByteReader in(b.data(), b.size());
        return r.bRead(in);
    };
    EXPECT_TRUE(reads(good));
    EXPECT_TRUE(reads(withHost));
    Bytes odd = good;
    // Byte 68 is the low byte of the list length. Six bytes would be one and a half RTUs.
    odd[68] = 6;  // not a multiple of 4
    EXPECT_FALSE(reads(odd));
    Bytes past = good;
    past[68] = 12;  // three RTUs announced, two held
    EXPECT_FALSE(reads(past));
    Bytes tail = withHost;
    // The host name is either missing altogether or complete: 0 or 80 bytes may follow the list,
    // and 79 are refused.
    tail.pop_back();  // half a host name
    EXPECT_FALSE(reads(tail));
    // Cut at 70 bytes, the file ends in the middle of the 4-byte list length.
    EXPECT_FALSE(reads(Bytes(good.begin(), good.begin() + 70)));

    saltrune::MqttRbeConfig back;
    saltrune::ByteReader in(withHost.data(), withHost.size());
    ASSERT_TRUE(back.bRead(in));
    EXPECT_EQ(back.rtus, c.rtus);
    EXPECT_EQ(back.sStateHost(), "host");
    // Writing the record again must give the same bytes, so reading keeps all that the file holds.
    EXPECT_EQ(back.vFile(), withHost);
}

TEST(MqttRbeConfigFile, RbeClassOfTheFlags) {
    // Without CLASS_GIVEN the class is bit 0 of the flags. With it the class field counts alone,
    // so in the last case a field of 0 gives class 0 although bit 0 is set.
    EXPECT_EQ(mq::uRbeClass(0x1), 1u);
    EXPECT_EQ(mq::uRbeClass(mq::CLASS_GIVEN | (3u << mq::CLASS_SHIFT) | 1u), 3u);
    EXPECT_EQ(mq::uRbeClass(mq::CLASS_GIVEN | 1u), 0u);
}

}  // namespace
