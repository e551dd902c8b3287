// The subscription rows against a test port: topics, the three decoders,
// their destinations and what a bad message does.
#include <algorithm>

#include <gtest/gtest.h>

#include "json_decoder.hpp"
#include "pbuf_decoder.hpp"
#include "pbuf_nested.hpp"
#include "report/field_format.hpp"
#include "subs_fixture.hpp"
#include "topics.hpp"

using namespace subs_test;
using namespace saltrune::automation;

namespace {

// What the fixture's default template expands to for its gateway and RTU.
constexpr const char* kTopic = "plant/GW1/Rtu-00007/data";

// Looks for s anywhere in a line, so a test can name just the part it cares about.
bool bLogged(const std::vector<std::string>& lines, const std::string& s) {
    for (const auto& l : lines)
        if (l.find(s) != std::string::npos) return true;
    return false;
}

}  // namespace

// ---- topics ----

class Topics : public SubsFixture {};

// The filter puts + where the RTU or channel stands, while the row's topic has the real values:
// one subscription brings the messages of many rows, and each row then picks its own. Each # in a
// name is a digit, so ${RTU##} gives 07. An unknown name or a missing brace makes wBldSubscribe
// return 1, but sRowTopic leaves that text as it is.
TEST_F(Topics, FilterAndRowTopicComeFromOneExpansion) {
    struct Case {
        const char* sTemplate;
        const char* sFilter;  // null: wBldSubscribe fails
        const char* sRowTopic;
    } cases[] = {
        {"plant~${GATE}~${RTU}~data", "plant/GW1/+/data", "plant/GW1/Rtu-00007/data"},
        {"a~${RTU##}~${CHAN#}", "a/+/+", "a/07/1"},
        {"a~${CHAN}~${GATE###}", "a/+/007", "a/Chan1/007"},
        {"g~${GROUP}~${ETH0}~${SERIAL}", "g/grpA/010.000.000.005/SN42", "g/grpA/010.000.000.005/SN42"},
        {"d~${device}~${saltrune}", "d/+/GW1", "d/Rtu-00007/GW1"},
        {"x~${rtu}", nullptr, "x/${rtu}"},
        {"x~$RTU", nullptr, "x/$RTU"},
        {"x~${RTU", nullptr, "x/${RTU"},
    };
    for (const Case& c : cases) {
        // sRowTopic takes the template from the record's head and wBldSubscribe takes it as an
        // argument, so both must be given the same one.
        vTopic(c.sTemplate);
        char sFilter[TOPIC_MAX] = {};
        const int16_t w = wBldSubscribe(ctx, c.sTemplate, sFilter);
        if (c.sFilter) {
            EXPECT_EQ(w, 0) << c.sTemplate;
            EXPECT_STREQ(sFilter, c.sFilter) << c.sTemplate;
        } else {
            EXPECT_EQ(w, 1) << c.sTemplate << " gave " << sFilter;
        }
        RtuEntry* e = pFindAddRtu(ctx, row);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(sRowTopic(ctx, rec, *e), c.sRowTopic) << c.sTemplate;
        // Every subscribed row takes what its subscription brings.
        if (c.sFilter) {
            char f[TOPIC_MAX];
            std::snprintf(f, sizeof f, "%s", c.sFilter);
            EXPECT_GT(wTestTopic(c.sRowTopic, f), 0) << c.sTemplate;
        }
    }
    // When it fails, wBldSubscribe leaves its error text in the buffer where the filter would have
    // been.
    char s[TOPIC_MAX] = {};
    wBldSubscribe(ctx, "x~${device2x}", s);
    EXPECT_STREQ(s, "Search Failed @ device2x");
    // Cleared so that the next check cannot pass or fail on the first message's text.
    std::memset(s, 0, sizeof s);
    wBldSubscribe(ctx, "x$y", s);
    EXPECT_STREQ(s, "ERROR: No '{' after '$'");
}

// A + stands for exactly one level and # for all that follow. A trailing slash counts as one more,
// empty level, so a/b/c/ matches neither a/b/c nor a/+/c.
TEST_F(Topics, TestTopicLevels) {
    struct Case {
        const char* sRx;
        const char* sFilter;
        bool bMatch;
    } cases[] = {
        {"a/b/c", "a/b/c", true},    {"a/b/c/", "a/b/c", false}, {"a/b", "a/b/c", false},    {"a/x/c", "a/+/c", true},
        {"a/x/y/c", "a/+/c", false}, {"a/b/c/d", "a/#", true},   {"a/bb/c", "a/b/c", false}, {"a/b/c/", "a/+/c", false},
    };
    for (const Case& c : cases) {
        char f[TOPIC_MAX];
        std::snprintf(f, sizeof f, "%s", c.sFilter);
        EXPECT_EQ(wTestTopic(c.sRx, f) > 0, c.bMatch) << c.sRx << " vs " << c.sFilter;
    }
}

// ---- type 203 ----

class Pbuf : public SubsFixture {
protected:
    void SetUp() override {
        SubsFixture::SetUp();
        vField("1", 100, FMT_UINT);
        vField("2", 101, FMT_REAL32);
        vField("3", 102, FMT_TEXT);
        // Without this, points() would take one word of the text and read its other bytes as block
        // heads.
        width[102] = 256;
        row.lMode = 1;
        row.lTrigReg = 300;
        row.lTrigVal = 1;
    }
};

// Each value is a message of its own to the RTU task, in table order. The trigger comes last and
// goes to the point database, so whoever watches point 300 finds the values already sent.
TEST_F(Pbuf, FieldsInTableOrderGoThroughTheRtuTaskThenTheTrigger) {
    vDeliver(kTopic, cat({pbInt(1, 150), pbFloat(2, 1.5f), pbText(3, "AB")}));
    vGooglePBuf(ctx);
    EXPECT_EQ(ctx.lRxPayLength, 0);
    const auto p = points();
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].iQid, kProt);
    EXPECT_EQ(p[0].lAddress, 100);
    EXPECT_EQ(uWord(p[0].value), 150u);
    EXPECT_EQ(p[1].lAddress, 101);
    EXPECT_FLOAT_EQ(fWord(p[1].value), 1.5f);
    EXPECT_EQ(p[2].lAddress, 102);
    EXPECT_EQ(sText(p[2].value), "AB");
    // The values carry a message type set for the RTU task, not the writer's default 2000.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(p[k].lType, 2017);
    EXPECT_EQ(p[3].iQid, kDbm);
    EXPECT_EQ(p[3].lAddress, 300);
    EXPECT_EQ(uWord(p[3].value), 1u);
}

// The search only moves forward through the table. Field 2 matches the second entry, so when field
// 1 arrives no later entry fits it and the decoder stops; field 3 is lost as well, although its
// entry was still ahead.
TEST_F(Pbuf, OutOfOrderFieldEndsTheSearch) {
    vDeliver(kTopic, cat({pbFloat(2, 1.5f), pbInt(1, 150), pbText(3, "AB")}));
    const auto lines = captureDiag("ReportProc", [&] { vGooglePBuf(ctx); });
    EXPECT_TRUE(bLogged(lines, "Ran out of Matching TagsID for ProtoBUff Row=1"));
    const auto w = words(kProt);
    EXPECT_EQ(w.size(), 1u);
    EXPECT_TRUE(w.count(101));
    EXPECT_EQ(words(kDbm).at(300), 1u);  // the trigger follows in every case
}

// A trailing slash or another RTU number makes a different topic. The length must stay nonzero,
// because 0 would tell the rows after this one that the message is taken.
TEST_F(Pbuf, OtherTopicsAreLeftForOtherRows) {
    for (const char* s : {"plant/GW1/Rtu-00007/data/", "plant/GW1/Rtu-00008/data"}) {
        vDeliver(s, pbInt(1, 5));
        vGooglePBuf(ctx);
        EXPECT_NE(ctx.lRxPayLength, 0) << s;
    }
    EXPECT_TRUE(port.sent.empty());
}

// Every payload starts with a good field 1. Its 9 must still be written, and nothing from the
// broken part after it.
TEST_F(Pbuf, BadLengthsNeverReadPastThePayload) {
    // A text claiming more bytes than arrived; a tag cut off; a fixed32 cut off.
    for (const Bytes& b : {cat({pbInt(1, 9), pbTag(3, 2), pbVarint(200), Bytes{'A'}}), cat({pbInt(1, 9), Bytes{0x80}}),
                           cat({pbInt(1, 9), pbTag(2, 5), Bytes{1, 2}})}) {
        port.sent.clear();
        vDeliver(kTopic, b);
        const auto lines = captureDiag("ReportProc", [&] { vGooglePBuf(ctx); });
        EXPECT_TRUE(bLogged(lines, "ERROR")) << b.size();
        const auto w = words(kProt);
        EXPECT_EQ(w.size(), 1u);
        EXPECT_EQ(w.at(100), 9u);
    }
}

// The message has four elements and the table allows three, so the 4 is dropped. The decoder must
// still step to the end of the packed field, or it would read that element as the tag of what
// follows and miss field 5.
TEST_F(Pbuf, PackedArrayStopsAtItsCount) {
    rec.table.clear();
    vField("4", 0, FMT_ARRAY_ON, 3);
    vField("", 200, FMT_UINT);
    vField("", 0, FMT_ARRAY_OFF);
    vField("5", 210, FMT_UINT);
    vDeliver(kTopic, cat({pbBytes(4, cat({pbVarint(1), pbVarint(2), pbVarint(3), pbVarint(4)})), pbInt(5, 77)}));
    vGooglePBuf(ctx);
    const auto w = words(kProt);
    EXPECT_EQ(w, (std::map<int32_t, uint32_t>{{200, 1}, {201, 2}, {202, 3}, {210, 77}}));
}

// ---- type 204 ----

class Nested : public SubsFixture {
protected:
    void SetUp() override {
        SubsFixture::SetUp();
        // Any mode but 11 sends the values to the point database.
        rec.head.wOutputMode = 12;
    }
};

// Field numbers count within their own level: the 1 inside message 2 goes to 200, not to 100. In
// the array each time round the entries adds one to their addresses, so field 1 lands at 300 and
// then 301, field 2 at 400 and then 401.
TEST_F(Nested, EmbeddedMessageAndArrayOfMessages) {
    vField("1", 100, FMT_UINT);
    vField("2", 0, FMT_NEST_START);
    vField("1", 200, FMT_UINT);
    vField("", 0, FMT_NEST_END);
    vField("3", 0, FMT_ARRAY_ON, 4);
    vField("1", 300, FMT_UINT);
    vField("2", 400, FMT_UINT);
    vField("", 0, FMT_ARRAY_OFF);
    vDeliver(kTopic, cat({pbInt(1, 5), pbBytes(2, pbInt(1, 7)),
                          pbBytes(3, cat({pbInt(1, 10), pbInt(2, 20), pbInt(1, 11), pbInt(2, 21)}))}));
    vGooglePBufV2(ctx);
    EXPECT_EQ(ctx.lRxPayLength, 0);
    EXPECT_EQ(words(kDbm),
              (std::map<int32_t, uint32_t>{{100, 5}, {200, 7}, {300, 10}, {400, 20}, {301, 11}, {401, 21}}));
    EXPECT_TRUE(words(kProt).empty());
}

// For an array of plain values the address comes from the array's own entry, here 500, and the
// inner entry gives just the format. All elements share one block, whose count is the number that
// arrived, at most the 3 of the table.
TEST_F(Nested, SimpleArrayIsOneBlock) {
    vField("4", 500, FMT_ARRAY_ON, 3);
    vField("", 0, FMT_UINT);
    vField("", 0, FMT_ARRAY_OFF);
    for (const Bytes& packed :
         {cat({pbVarint(7), pbVarint(8), pbVarint(9), pbVarint(10)}), cat({pbVarint(7), pbVarint(8)})}) {
        port.sent.clear();
        vDeliver(kTopic, pbBytes(4, packed));
        vGooglePBufV2(ctx);
        ASSERT_EQ(port.sent.size(), 1u);
        saltrune::ByteReader r(port.sent[0].payload.data(), port.sent[0].payload.size());
        EXPECT_EQ(r.i32(), kRtu);
        EXPECT_EQ(r.i32(), 500);
        const int32_t n = r.i32();
        // Each of these varints is one byte, so the packed size is also the number of elements.
        EXPECT_EQ(n, packed.size() == 2 ? 2 : 3);
        for (int32_t k = 0; k < n; ++k) EXPECT_EQ(r.i32(), 7 + k);
    }
}

// More elements than one write message carries: every one still lands, in
// blocks that each fit a message.
TEST_F(Nested, LongArrayGoesInSeveralMessages) {
    constexpr int kN = 1300;
    vField("2", 500, FMT_ARRAY_ON, kN);
    vField("", 0, FMT_UINT);
    vField("", 0, FMT_ARRAY_OFF);
    Bytes packed;
    for (int k = 0; k < kN; ++k) packed = cat({packed, pbVarint(20000 + k)});
    vDeliver(kTopic, pbBytes(2, packed));
    vGooglePBufV2(ctx);
    EXPECT_GT(port.sent.size(), 1u);
    const auto got = words(kDbm);
    // Exactly kN addresses means that the blocks join without a gap or an overlap.
    ASSERT_EQ(got.size(), static_cast<size_t>(kN));
    for (int k = 0; k < kN; ++k) EXPECT_EQ(got.at(500 + k), static_cast<uint32_t>(20000 + k)) << k;
}

// A z or Z after the field number marks a field that is set to zero when the message lacks it.
// Finding field 2 passes entries 5z and 6, so 105 is zeroed and 106 is left alone; 8Z is still
// waiting at the end of the payload and is zeroed then.
TEST_F(Nested, ZeroMarksAndEmptyPayload) {
    row.lData = 1000;
    vField("1", 100, FMT_UINT);
    vField("5z", 105, FMT_UINT);
    vField("6", 106, FMT_UINT);  // unmarked: keeps its value
    vField("2", 102, FMT_UINT);
    vField("8Z", 108, FMT_REAL32);
    vDeliver(kTopic, cat({pbInt(1, 1), pbInt(2, 2)}));
    vGooglePBufV2(ctx);
    EXPECT_EQ(words(kDbm), (std::map<int32_t, uint32_t>{{100, 1}, {105, 0}, {102, 2}, {108, 0}}));
    port.sent.clear();
    // With no payload just the marked fields are written, and here the row's data offset is added:
    // 105 + 1000 = 1105. The message before it did not use that offset.
    vDeliver(kTopic, Bytes());
    vGooglePBufV2(ctx);
    EXPECT_EQ(ctx.lRxPayLength, 0);
    EXPECT_EQ(words(kDbm), (std::map<int32_t, uint32_t>{{1105, 0}, {1108, 0}}));
}

TEST_F(Nested, TrailingSlashAndModeEleven) {
    vField("1", 100, FMT_UINT);
    vField("2", 101, FMT_UINT);
    // The slash makes it another topic, so the message stays for other rows and nothing is sent.
    vDeliver(std::string(kTopic) + "/", pbInt(1, 3));
    vGooglePBufV2(ctx);
    EXPECT_NE(ctx.lRxPayLength, 0);
    EXPECT_TRUE(port.sent.empty());
    rec.head.wOutputMode = 11;
    row.lMode = 1;
    row.lTrigReg = 900;
    row.lTrigVal = 4;
    vDeliver(kTopic, cat({pbInt(1, 3), pbInt(2, 4)}));
    vGooglePBufV2(ctx);
    // Mode 11 sends one message for each of the two values, and the trigger makes the third.
    ASSERT_EQ(port.sent.size(), 3u);
    EXPECT_EQ(port.sent[0].iQid, kProt);
    EXPECT_EQ(port.sent[1].iQid, kProt);
    EXPECT_EQ(words(kDbm), (std::map<int32_t, uint32_t>{{900, 4}}));
}

// The first payload announces a sub-message of 50 bytes with only two behind it. In the second a
// text claims nine bytes where its sub-message has one left; the bytes of field 3 lie beyond that
// level and must not be used to fill it up. Field 1 comes before the damage and keeps its 5.
TEST_F(Nested, BadLengthsDropTheRest) {
    vField("1", 100, FMT_UINT);
    vField("2", 0, FMT_NEST_START);
    vField("1", 200, FMT_UINT);
    vField("", 0, FMT_NEST_END);
    vField("3", 300, FMT_TEXT);
    width[300] = 256;
    // A sub-message longer than the payload; a text longer than its level.
    for (const Bytes& b :
         {cat({pbInt(1, 5), pbTag(2, 2), pbVarint(50), pbInt(1, 7)}),
          cat({pbInt(1, 5), pbBytes(2, cat({pbTag(1, 2), pbVarint(9), Bytes{'x'}})), pbText(3, "ok")})}) {
        port.sent.clear();
        vDeliver(kTopic, b);
        const auto lines = captureDiag("ReportProc", [&] { vGooglePBufV2(ctx); });
        EXPECT_TRUE(bLogged(lines, "ERROR")) << b.size();
        EXPECT_EQ(words(kDbm).at(100), 5u);
        EXPECT_FALSE(words(kDbm).count(200));
    }
}

// Offsets near the top of the address range: an element whose address would
// pass it is dropped with one line, the others still land; a scaled value too
// big for a signed point is zero.
TEST_F(Nested, AddressesPastTheRangeAndOversizedScaling) {
    vField("1", 100, FMT_SINT16);
    std::memcpy(vField("2", 101, FMT_SINT).acTail, "F*1e9", 5);
    vField("3", 0, FMT_ARRAY_ON, 4);
    vField("1", INT32_MAX - 1, FMT_UINT);
    vField("2", 400, FMT_UINT);
    vField("", 0, FMT_ARRAY_OFF);
    Bytes elements;
    for (int k = 0; k < 3; ++k) elements = cat({elements, pbInt(1, 10 + k), pbInt(2, 20 + k)});
    vDeliver(kTopic, cat({pbInt(1, 1), pbTag(2, 5), rtu_test::words({3}), pbBytes(3, elements)}));
    const auto lines = captureDiag("ReportProc", [&] { vGooglePBufV2(ctx); });
    EXPECT_EQ(ctx.lRxPayLength, 0);
    EXPECT_EQ(words(kDbm), (std::map<int32_t, uint32_t>{
                              {100, 1}, {101, 0}, {400, 20}, {401, 21}, {402, 22}, {INT32_MAX - 1, 10}, {INT32_MAX, 11}}));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("past the address range") != std::string::npos; }),
              1);
}

// An empty payload zeroes the marked fields at the row's data offset: one past
// the range is dropped, not wrapped to a low point.
TEST_F(Nested, EmptyPayloadPastTheRange) {
    // The offset takes the second field to INT32_MAX + 5, which is out of range, and the first to
    // 110.
    row.lData = 10;
    vField("1z", 100, FMT_UINT);
    vField("2z", INT32_MAX - 5, FMT_UINT);
    vDeliver(kTopic, Bytes());
    vGooglePBufV2(ctx);
    EXPECT_EQ(words(kDbm), (std::map<int32_t, uint32_t>{{110, 0}}));
}

// ---- type 205 ----

class Json : public SubsFixture {
protected:
    void SetUp() override {
        SubsFixture::SetUp();
        // Mode 21 sends the values to the point database.
        rec.head.wOutputMode = 21;
    }
};

// Keys must come in table order. Finding b passes a, which is zeroed by its flag; the later "a": 2
// then matches nothing, so its value is lost. c is zeroed as well, and d, without a flag, is not
// written.
TEST_F(Json, StrictTableOrderAndZeroFlags) {
    vField("", 10, FMT_UINT, 0, "a", true);
    vField("", 11, FMT_UINT, 0, "b", true);
    vField("", 12, FMT_UINT, 0, "c", true);
    vField("", 13, FMT_UINT, 0, "d");  // no zero flag: kept
    vDeliver(kTopic, std::string(R"({"b": 1, "a": 2})"));
    vJSON_SubScr(ctx);
    EXPECT_EQ(ctx.lRxPayLength, 0);
    EXPECT_EQ(words(kDbm), (std::map<int32_t, uint32_t>{{10, 0}, {11, 1}, {12, 0}}));
}

// The 8 is one more than the table's count of 3 and is dropped, and the next key is still found.
// In the array of objects every object moves the addresses on by one, so x goes to 300 and then
// 301.
TEST_F(Json, SimpleArrayAndArrayOfObjects) {
    vField("", 100, FMT_ARRAY_ON, 3, "v");
    vField("", 0, FMT_UINT);
    vField("", 0, FMT_ARRAY_OFF);
    vField("", 0, FMT_ARRAY_ON, 4, "rows");
    vField("", 300, FMT_UINT, 0, "x");
    vField("", 400, FMT_UINT, 0, "y");
    vField("", 0, FMT_ARRAY_OFF);
    vDeliver(kTopic, std::string(R"({"v": [5,6,7,8], "rows": [{"x": 10, "y": 20}, {"x": 11, "y": 21}]})"));
    vJSON_SubScr(ctx);
    EXPECT_EQ(words(kDbm),
              (std::map<int32_t, uint32_t>{{100, 5}, {101, 6}, {102, 7}, {300, 10}, {400, 20}, {301, 11}, {401, 21}}));
}

// For a bool, true and TRUE count as set but True does not. A fraction is cut off for an integer
// point, so 12.7 gives 12 and not 13. A text of 300 characters is cut to 252, which leaves zero
// bytes at the end of its 256-byte point.
TEST_F(Json, ValueForms) {
    vField("", 1, FMT_BOOL, 0, "t1");
    vField("", 2, FMT_BOOL, 0, "t2");
    vField("", 3, FMT_BOOL, 0, "t3");
    vField("", 4, FMT_UINT, 0, "i");
    vField("", 5, FMT_REAL32, 0, "f");
    vField("", 6, FMT_TEXT, 0, "s");
    width[6] = 256;
    const std::string sLong(300, 'q');
    vDeliver(kTopic, R"({"t1": true, "t2": TRUE, "t3": True, "i": 12.7, "f": -2.5, "s": ")" + sLong + R"("})");
    vJSON_SubScr(ctx);
    const auto w = words(kDbm);
    EXPECT_EQ(w.at(1), 1u);
    EXPECT_EQ(w.at(2), 1u);
    EXPECT_EQ(w.at(3), 0u);
    EXPECT_EQ(w.at(4), 12u);
    float f;
    std::memcpy(&f, &w.at(5), 4);
    EXPECT_FLOAT_EQ(f, -2.5f);
    for (const Point& p : points())
        if (p.lAddress == 6) {
            EXPECT_EQ(sText(p.value), std::string(252, 'q'));
        }
}

// Mode 20 sends each value in its own message to the RTU task; mode 21 collects both into one for
// the point database. The same two values therefore make two sends and then one.
TEST_F(Json, ModeTwentyGoesThroughTheRtuTask) {
    rec.head.wOutputMode = 20;
    vField("", 10, FMT_UINT, 0, "a");
    vField("", 11, FMT_UINT, 0, "b");
    vDeliver(kTopic, std::string(R"({"a": 1, "b": 2})"));
    vJSON_SubScr(ctx);
    ASSERT_EQ(port.sent.size(), 2u);
    EXPECT_EQ(words(kProt), (std::map<int32_t, uint32_t>{{10, 1}, {11, 2}}));
    rec.head.wOutputMode = 21;
    port.sent.clear();
    vDeliver(kTopic, std::string(R"({"a": 1, "b": 2})"));
    vJSON_SubScr(ctx);
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(words(kDbm), (std::map<int32_t, uint32_t>{{10, 1}, {11, 2}}));
}

TEST_F(Json, BrokenTextNeverHangsOrWrites) {
    vField("", 10, FMT_UINT, 0, "a");
    vField("", 0, FMT_NEST_START, 0, "o");
    vField("", 20, FMT_UINT, 0, "a");
    vField("", 0, FMT_NEST_END);
    for (const std::string s : {"}{", "no braces", R"({"a": )", R"({"o": {"a": "1)", R"({a:1})", R"({"o": 5, "a": 1})",
                                R"({"x": [[[[[[[[1]]]]]]]], "a": 3})"}) {
        // Emptied for every string, so the check after the loop sees just what the last one sent.
        port.sent.clear();
        vDeliver(kTopic, s);
        vJSON_SubScr(ctx);
        // A zero length shows that the decoder came back and took the message, however broken the
        // text was.
        EXPECT_EQ(ctx.lRxPayLength, 0) << s;
    }
    // A key that is not in the table passes every field.
    EXPECT_TRUE(words(kDbm).empty());
    port.sent.clear();
    // The outer a is passed without a zero flag, so point 10 is not written, and the inner a goes
    // to 20. The unknown z ends the search but does not undo that value.
    vDeliver(kTopic, std::string(R"({"o": {"a": 4}, "z": 1})"));
    vJSON_SubScr(ctx);
    EXPECT_EQ(words(kDbm), (std::map<int32_t, uint32_t>{{20, 4}}));
}

// ---- value forms and triggers ----

TEST_F(Pbuf, WireFormsAsTheyArrive) {
    rec.table.clear();
    vField("16", 116, FMT_UINT);
    vField("17", 117, FMT_SINT);
    vField("18", 118, FMT_SINT);
    vField("19", 119, FMT_UINT16);
    vDeliver(kTopic, cat({pbInt(16, 42), pbInt(17, 0xFFFFFFFFFFFFFFFFull), pbInt(18, 1) /* sint32 -1 */, pbTag(19, 5),
                          rtu_test::words({70000})}));
    vGooglePBuf(ctx);
    EXPECT_EQ(words(kProt), (std::map<int32_t, uint32_t>{{116, 42}, {117, 0xFFFFFFFFu}, {118, 1}, {119, 4464}}));
}

// In mode 2 the trigger value is the number of a point to read, not the value to write. The 1234
// read from point 55 ends up in point 300.
TEST_F(Pbuf, ModeTwoCopiesThePointIntoTheTrigger) {
    row.lMode = 2;
    row.lTrigReg = 300;
    row.lTrigVal = 55;
    // The answer is queued while the read request is being sent, so it is there when the decoder
    // starts to wait for it. It repeats the RTU, address and count before the value.
    port.onSend = [this](const rtu_test::RtuTestPort::Sent& s) {
        if (s.iQid != kDbm || s.uCmd != CMD_READ_DATA) return;
        saltrune::ByteReader r(s.payload.data(), s.payload.size());
        const int32_t lRtu = r.i32(), lAddr = r.i32(), lCount = r.i32();
        EXPECT_EQ(lAddr, 55);
        port.vAnswer(s.lType, s.uCmd | MSG_REPLY, 99, rtu_test::words({lRtu, lAddr, lCount, 1234}));
    };
    vDeliver(kTopic, pbInt(1, 5));
    vGooglePBuf(ctx);
    EXPECT_EQ(words(kDbm), (std::map<int32_t, uint32_t>{{300, 1234}}));
}

TEST_F(Nested, CharactersMathAndShortInts) {
    vField("1", 1000, FMT_CHAR8);
    auto& f = vField("2", 20, FMT_UINT);
    std::memcpy(f.acTail, "F*0.1", 5);
    vField("3", 30, FMT_UINT16);
    vField("4", 40, FMT_SINT16);
    vDeliver(kTopic, cat({pbText(1, std::string(1000, 'c')), pbInt(2, 123), pbTag(3, 5), rtu_test::words({-5}),
                          pbTag(4, 5), rtu_test::words({-5})}));
    vGooglePBufV2(ctx);
    const auto w = words(kDbm);
    EXPECT_EQ(w.at(20), 12u);
    EXPECT_EQ(w.at(30), 0xFFFBu);
    EXPECT_EQ(w.at(40), 0xFFFFFFFBu);
    EXPECT_EQ(w.at(1000), uint32_t{'c'});
    EXPECT_EQ(w.at(1999), uint32_t{'c'});
    EXPECT_FALSE(w.count(2000));
    // Two chunks: 800 characters, then 200 from the address plus 800.
    std::vector<std::pair<int32_t, int32_t>> blocks;
    for (const auto& s : port.sent) {
        saltrune::ByteReader r(s.payload.data(), s.payload.size());
        r.i32();
        const int32_t a = r.i32(), n = r.i32();
        // The other fields lie below 1000, which leaves just the blocks of the text.
        if (a >= 1000) blocks.push_back({a, n});
    }
    EXPECT_EQ(blocks, (std::vector<std::pair<int32_t, int32_t>>{{1000, 800}, {1800, 200}}));
}

// Collected values and a mode 1 trigger go to the same task, so the trigger is added to the open
// request before it is sent. Within that message it has to stand behind the values.
TEST_F(Json, ModeOneTriggerClosesTheValues) {
    row.lMode = 1;
    row.lTrigReg = 77;
    row.lTrigVal = 9;
    vField("", 10, FMT_UINT, 0, "flow");
    vDeliver(kTopic, std::string(R"({"flow": 3})"));
    vJSON_SubScr(ctx);
    ASSERT_EQ(port.sent.size(), 1u);  // the trigger is the values' last block
    const auto p = points();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].lAddress, 10);
    EXPECT_EQ(p[1].lAddress, 77);
    EXPECT_EQ(uWord(p[1].value), 9u);
}
