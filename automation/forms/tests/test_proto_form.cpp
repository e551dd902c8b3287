// Mode 10: each field's wire form, nests and arrays as length-delimited
// fields, the element offsets of array reads, and the reports refused
// rather than cut.
#include <gtest/gtest.h>

#include <filesystem>

#include "forms_fixture.hpp"

using namespace forms_test;
using saltrune::dbm::PT_REAL32;
using saltrune::dbm::PT_SINT16;
using saltrune::dbm::PT_STRING256;
using saltrune::dbm::PT_STRING32;
using saltrune::dbm::PT_UINT16;

namespace {

// A structure field reads nothing: its address comes to 0.
constexpr int32_t kNoRead = -40000;

// Field addresses in these tables are offsets from the row's data address, 40000, so 1 names point
// 40001 and kNoRead comes to 0. The text after the address, such as "7", is the field's number in
// the message, not a unit.
class ProtoForm : public FormsFixture {
protected:
    // The fixture's own set-up runs first, and the mode and data address then replace what it left
    // in the row.
    void SetUp() override {
        FormsFixture::SetUp();
        vMode(10, "rep_${TIME}.pb");
        row.lData = 40000;
    }
    // Builds one report from the given table and returns its bytes. The row's text is emptied
    // first, so a second report in the same test does not carry on from the first.
    std::string sReport(std::vector<ReportField> t) {
        rec().table = std::move(t);
        writer->sRowText(row).clear();
        sPath = writer->vGenerateReport(ctx, row, entry);
        // An empty string means either no path or a path with no file behind it. A test that has
        // to tell the two apart looks at sPath, which keeps the name even when the report was
        // refused.
        return sPath.empty() || !std::filesystem::exists(sPath) ? std::string() : sReadFile(sPath);
    }
    // Addresses of the report reads in the order they were sent, so a test can check which point
    // each array element asked for.
    std::vector<int32_t> vReadAddrs() const {
        std::vector<int32_t> a;
        for (const Read& r : reads)
            if (r.lType == MT_REPORT_READ) a.push_back(r.iAddr);
        return a;
    }
    std::string sPath;
};

// Wire types in this test are 0 for a varint, 1 for eight fixed bytes, 2 for a length and its
// bytes, and 5 for four fixed bytes. Point types and field formats differ on purpose in places:
// the format and an F scaling decide the wire form, not the type of the point.
TEST_F(ProtoForm, ScalarsTakeTheWireFormOfTheirFormat) {
    point(40001).scalar(PT_UINT16, 150);
    point(40002).scalar(PT_SINT16, static_cast<uint32_t>(-1));
    point(40003).scalar(PT_UINT16, 123);
    point(40004).scalar(PT_UINT16, 1);
    point(40005).text(PT_STRING32, "Tank<&\"9");
    point(40006).real64(2.5);
    point(40007).wide(saltrune::dbm::PT_LONG64, static_cast<uint64_t>(-7));
    point(40008).scalar(PT_UINT16, 7);
    point(40009).scalar(PT_UINT16, 300);
    point(40010).scalar(PT_UINT16, 21);
    point(40011).scalar(PT_UINT16, 0x41);
    // The number is read from text and kept to 16 bits: 65547 - 65536 = 11, while "x12" starts
    // with no digit and gives 0.
    const std::string s = sReport({
        xField("u", FMT_UINT, 1, "1"),
        xField("s", FMT_SINT, 2, "2"),
        xField("r", FMT_REAL32, 3, "3", "F*0.1"),
        xField("b", FMT_BOOL, 4, "4"),
        xField("t", FMT_TEXT, 5, "5"),
        xField("d", FMT_REAL64, 6, "6", "*10"),   // written unscaled
        xField("g", FMT_SINT64, 7, "7"),
        xField("f", FMT_UINT16, 8, "8", "F*0.5"),  // the integer as a scaled float
        xField("m", FMT_UINT16, 9, "9", "/3"),
        xField("w", FMT_UINT, 10, "65547"),        // low 16 bits: 11
        xField("c", FMT_CHAR8, 11, "x12"),         // no digits: 0
        xField("h", FMT_HEXINT, 10, "13"),         // nothing in this form
    });
    // The first two exactly: 150 in two bytes, -1 in ten.
    ASSERT_GE(s.size(), 14u);
    // The tag byte is the number times 8 plus the wire type, so field 1 as a varint is 0x08. 150
    // is 0x16 with the continuation bit set, then 1: 22 + 1 * 128.
    EXPECT_EQ(s.substr(0, 3), std::string("\x08\x96\x01", 3));
    // A negative value is sign-extended to 64 bits before it is written. Nine bytes carry 63 bits
    // and the tenth the last one, hence nine 0xFF and a 0x01.
    EXPECT_EQ(s.substr(3, 11), std::string("\x10\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11));
    const auto f = vDecodePb(s);
    // Twelve fields go in and eleven come out, as the hex format has no form here. Stopping on a
    // wrong count also keeps the loop below inside want.
    ASSERT_EQ(f.size(), 11u);
    struct Want {
        uint32_t uNum, uWire;
    } want[] = {{1, 0}, {2, 0}, {3, 5}, {4, 0}, {5, 2}, {6, 1}, {7, 0}, {8, 5}, {9, 0}, {11, 0}, {0, 0}};
    for (size_t k = 0; k < f.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(f[k].uNum, want[k].uNum);
        EXPECT_EQ(f[k].uWire, want[k].uWire);
    }
    EXPECT_EQ(f[0].uValue, 150u);
    EXPECT_EQ(static_cast<int64_t>(f[1].uValue), -1);
    // 123 * 0.1, sent as the four bytes of a float.
    EXPECT_FLOAT_EQ(fBits(f[2].uValue), 12.3f);
    EXPECT_EQ(f[3].uValue, 1u);
    EXPECT_EQ(f[4].sBytes, "Tank<&\"9");
    // The eight bytes are copied into a double, since the decoder hands them over as an integer.
    // 2.5 and not 25 shows that the "*10" was left out.
    double d;
    std::memcpy(&d, &f[5].uValue, 8);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(static_cast<int64_t>(f[6].uValue), -7);
    // 7 * 0.5: the F turns an integer field into a float, which is why its wire type above is 5
    // and not 0.
    EXPECT_FLOAT_EQ(fBits(f[7].uValue), 3.5f);
    // 300 / 3 without an F stays an integer and a varint.
    EXPECT_EQ(f[8].uValue, 100u);
    EXPECT_EQ(f[9].uValue, 21u);
    EXPECT_EQ(f[10].uValue, 0x41u);
}

// The last argument of xField is the count. With 1 the character goes out as the number 65; with 4
// the same format becomes a length-delimited string. Only the first four bytes are compared, so
// the test does not fix the string's length.
TEST_F(ProtoForm, CharacterFieldIsAStringFromTwoCharactersOn) {
    point(40001).text(PT_STRING32, "ABCD");
    const auto f = vDecodePb(sReport({xField("c1", FMT_CHAR8, 1, "1"), xField("c4", FMT_CHAR8, 1, "2", "", 4)}));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].uWire, 0u);
    EXPECT_EQ(f[0].uValue, static_cast<uint64_t>('A'));
    EXPECT_EQ(f[1].uWire, 2u);
    EXPECT_EQ(f[1].sBytes.substr(0, 4), "ABCD");
}

// The inner nest has to be closed before the outer length is known. Traced through, the file is 22
// 06 08 05 12 02 18 06 28 07: field 4 with six bytes, holding field 1 = 5 and field 2 with two
// bytes (field 3 = 6), and then field 5 = 7 outside.
TEST_F(ProtoForm, NestIsOneLengthDelimitedField) {
    point(40001).scalar(PT_UINT16, 5);
    point(40002).scalar(PT_UINT16, 6);
    point(40003).scalar(PT_UINT16, 7);
    const auto f = vDecodePb(sReport({xField("n", FMT_NEST_START, kNoRead, "4"), xField("a", FMT_UINT, 1, "1"),
                                      xField("n2", FMT_NEST_START, kNoRead, "2"), xField("b", FMT_UINT, 2, "3"),
                                      xField("e2", FMT_NEST_END, kNoRead), xField("e", FMT_NEST_END, kNoRead),
                                      xField("c", FMT_UINT, 3, "5")}));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].uNum, 4u);
    EXPECT_EQ(f[0].uWire, 2u);
    const auto in = vDecodePb(f[0].sBytes);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].uNum, 1u);
    EXPECT_EQ(in[0].uValue, 5u);
    EXPECT_EQ(in[1].uNum, 2u);
    const auto in2 = vDecodePb(in[1].sBytes);
    ASSERT_EQ(in2.size(), 1u);
    EXPECT_EQ(in2[0].uNum, 3u);
    EXPECT_EQ(in2[0].uValue, 6u);
    EXPECT_EQ(f[1].uNum, 5u);
    EXPECT_EQ(f[1].uValue, 7u);
}

// With a single value field inside, the array's number 7 is the only tag written and the element's
// own "1" is not used. The file is 3A 04 01 AC 02 05, where AC 02 is 300 as 44 + 2 * 128.
TEST_F(ProtoForm, SimpleArrayIsOnePackedFieldOfTheFollowingPoints) {
    point(40010).scalar(PT_UINT16, 1);
    point(40011).scalar(PT_UINT16, 300);
    point(40012).scalar(PT_UINT16, 5);
    const auto f = vDecodePb(
        sReport({xField("a", FMT_ARRAY_ON, kNoRead, "7", "", 3), xField("v", FMT_UINT, 10, "1"), xField("o", FMT_ARRAY_OFF, kNoRead)}));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].uNum, 7u);
    EXPECT_EQ(f[0].uWire, 2u);
    EXPECT_EQ(f[0].sBytes, std::string("\x01\xAC\x02\x05", 4));
    EXPECT_EQ(vPacked(f[0].sBytes), (std::vector<uint64_t>{1, 300, 5}));
    // Element k reads the field's address plus k, one request for each element, in order.
    EXPECT_EQ(vReadAddrs(), (std::vector<int32_t>{40010, 40011, 40012}));
}

// With two fields inside, the elements keep their own tags and follow one another with nothing
// around each: 1, 2, 1, 2. The operand's address moves along with the field's, so element 0 gives
// y = 2 + 1000 and element 1 gives y = 3 + 2000. Point 40021 is y of element 0 and x of element 1.
TEST_F(ProtoForm, ComplexArrayElementsReadTheirOwnPointsAndOperands) {
    point(40020).scalar(PT_UINT16, 1);
    point(40021).scalar(PT_UINT16, 2);
    point(40022).scalar(PT_UINT16, 3);
    point(40050).scalar(PT_UINT16, 1000);
    point(40051).scalar(PT_UINT16, 2000);
    const auto f = vDecodePb(sReport({xField("a", FMT_ARRAY_ON, kNoRead, "8", "", 2), xField("x", FMT_UINT, 20, "1"),
                                      xField("y", FMT_UINT, 21, "2", "+@40050"), xField("o", FMT_ARRAY_OFF, kNoRead)}));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].uNum, 8u);
    const auto in = vDecodePb(f[0].sBytes);
    ASSERT_EQ(in.size(), 4u);
    const uint64_t want[][2] = {{1, 1}, {2, 1002}, {1, 2}, {2, 2003}};
    for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(in[k].uNum, want[k][0]);
        EXPECT_EQ(in[k].uValue, want[k][1]);
    }
}

// The inner array counts from its own start in each outer element. x moves from 40030 to 40031,
// but v reads 40040 and 40041 both times, because the outer element's offset is not added to it.
// The field behind both arrays reads 40060, so no offset is left over after the last closer.
TEST_F(ProtoForm, InnerArrayClosesBackToItsOwnArrayOn) {
    point(40030).scalar(PT_UINT16, 10);
    point(40031).scalar(PT_UINT16, 11);
    point(40040).scalar(PT_UINT16, 40);
    point(40041).scalar(PT_UINT16, 41);
    point(40060).scalar(PT_UINT16, 60);
    const auto f = vDecodePb(sReport({xField("outer", FMT_ARRAY_ON, kNoRead, "9", "", 2), xField("x", FMT_UINT, 30, "1"),
                                      xField("inner", FMT_ARRAY_ON, kNoRead, "2", "", 2), xField("v", FMT_UINT, 40, "0"),
                                      xField("io", FMT_ARRAY_OFF, kNoRead), xField("oo", FMT_ARRAY_OFF, kNoRead),
                                      xField("after", FMT_UINT, 60, "3")}));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].uNum, 9u);
    const auto in = vDecodePb(f[0].sBytes);
    ASSERT_EQ(in.size(), 4u);
    EXPECT_EQ(in[0].uNum, 1u);
    EXPECT_EQ(in[0].uValue, 10u);
    EXPECT_EQ(in[1].uNum, 2u);
    EXPECT_EQ(vPacked(in[1].sBytes), (std::vector<uint64_t>{40, 41}));
    EXPECT_EQ(in[2].uValue, 11u);
    EXPECT_EQ(vPacked(in[3].sBytes), (std::vector<uint64_t>{40, 41}));
    EXPECT_EQ(f[1].uNum, 3u);
    EXPECT_EQ(f[1].uValue, 60u);
}

// The nest keeps its tag although it is the array's only member, so the content is 12 02 18 01 12
// 02 18 02: one nest for each element, with v read from 40001 and then 40002.
TEST_F(ProtoForm, NestInsideAnArrayMovesWithTheElement) {
    point(40001).scalar(PT_UINT16, 1);
    point(40002).scalar(PT_UINT16, 2);
    const auto f = vDecodePb(sReport({xField("a", FMT_ARRAY_ON, kNoRead, "1", "", 2), xField("n", FMT_NEST_START, kNoRead, "2"),
                                      xField("v", FMT_UINT, 1, "3"), xField("e", FMT_NEST_END, kNoRead),
                                      xField("o", FMT_ARRAY_OFF, kNoRead)}));
    ASSERT_EQ(f.size(), 1u);
    const auto in = vDecodePb(f[0].sBytes);
    ASSERT_EQ(in.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(in[k].uNum, 2u);
        const auto v = vDecodePb(in[k].sBytes);
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].uValue, k + 1);
    }
}

// A count of 0 skips everything up to the closer: no tag, no empty field and no request for 40001.
// The field behind it still reads its own point.
TEST_F(ProtoForm, EmptyArrayWritesNothingAndReadsNothing) {
    point(40001).scalar(PT_UINT16, 1);
    point(40002).scalar(PT_UINT16, 2);
    const auto f = vDecodePb(sReport({xField("a", FMT_ARRAY_ON, kNoRead, "1", "", 0), xField("v", FMT_UINT, 1, "2"),
                                      xField("o", FMT_ARRAY_OFF, kNoRead), xField("w", FMT_UINT, 2, "3")}));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].uNum, 3u);
    EXPECT_EQ(f[0].uValue, 2u);
    EXPECT_EQ(vReadAddrs(), (std::vector<int32_t>{40002}));
}

// Five elements of two texts would take 10 * (250 + 3) = 2530 bytes, with one byte of tag and two
// of length for each text.
TEST_F(ProtoForm, MessageThatDoesNotFitIsRefusedNotCut) {
    for (int32_t a = 40001; a <= 40005; ++a) point(a).text(PT_STRING256, std::string(250, 'x'));
    std::vector<std::string> lines;
    std::string s;
    lines = captureDiag("ReportProc", [&] {
        s = sReport({xField("a", FMT_ARRAY_ON, kNoRead, "1", "", 5), xField("t", FMT_TEXT, 1, "2"),
                     xField("t2", FMT_TEXT, 1, "3"), xField("o", FMT_ARRAY_OFF, kNoRead)});
    });
    EXPECT_TRUE(hooks.bProtoFailed());
    // The name is still returned while the file is gone, so both are checked.
    ASSERT_FALSE(sPath.empty());
    EXPECT_FALSE(std::filesystem::exists(sPath)) << "a cut message was left";
    auto has = [&](const char* sText) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(sText) != std::string::npos; });
    };
    EXPECT_TRUE(has("does not fit level 1"));
    EXPECT_TRUE(has("not delivered"));

    // The next report starts clean.
    point(40009).scalar(PT_UINT16, 4);
    const auto f = vDecodePb(sReport({xField("v", FMT_UINT, 9, "1")}));
    // The failure belongs to one report: the flag has to be down again after a good one.
    EXPECT_FALSE(hooks.bProtoFailed());
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].uValue, 4u);
}

// A nest without its closer costs only its own content. The two bytes of v, written before it at
// the top level, are still delivered and the open level is logged.
TEST_F(ProtoForm, OpenNestAndTenthLevelAreLogged) {
    point(40001).scalar(PT_UINT16, 1);
    std::string s;
    auto lines = captureDiag("ReportProc", [&] {
        s = sReport({xField("v", FMT_UINT, 1, "1"), xField("n", FMT_NEST_START, kNoRead, "2"), xField("w", FMT_UINT, 1, "3")});
    });
    EXPECT_EQ(s, std::string("\x08\x01", 2));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("1 levels open") != std::string::npos; }));

    // Ten openers with ten closers, so the depth alone is what gets this report refused.
    std::vector<ReportField> deep;
    for (int k = 0; k < 10; ++k) deep.push_back(xField("n", FMT_NEST_START, kNoRead, "1"));
    for (int k = 0; k < 10; ++k) deep.push_back(xField("e", FMT_NEST_END, kNoRead));
    lines = captureDiag("ReportProc", [&] { s = sReport(deep); });
    EXPECT_TRUE(hooks.bProtoFailed());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("more than 9 levels") != std::string::npos; }));
}

// Nested counts multiply: the report stops at a bound instead of running for hours.
TEST_F(ProtoForm, NestedArraysOfEmptyFieldsAreBounded) {
    std::string s;
    const auto lines = captureDiag("ReportProc", [&] {
        // The full run would be 65535 * 65535, more than four thousand million elements. The hex
        // fields write nothing in this form, so the message never grows and the size limit could
        // not end it; the elements themselves have to be counted.
        s = sReport({xField("a", FMT_ARRAY_ON, kNoRead, "1", "", 65535), xField("b", FMT_ARRAY_ON, kNoRead, "2", "", 65535),
                     xField("h", FMT_HEXINT, kNoRead, "3"), xField("h2", FMT_HEXINT, kNoRead, "4"),
                     xField("o", FMT_ARRAY_OFF, kNoRead), xField("o2", FMT_ARRAY_OFF, kNoRead)});
    });
    EXPECT_TRUE(hooks.bProtoFailed());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("more than 65536 array elements") != std::string::npos; }));
}

// The first two closers come with nothing open. The third is an array's closer inside a nest and
// must not close it, or v would land at the top level as field 1 and not inside field 2.
TEST_F(ProtoForm, ClosersWithoutTheirOpenerAreIgnored) {
    point(40001).scalar(PT_UINT16, 1);
    const auto f = vDecodePb(sReport({xField("e", FMT_NEST_END, kNoRead), xField("o", FMT_ARRAY_OFF, kNoRead),
                                      xField("n", FMT_NEST_START, kNoRead, "2"), xField("o2", FMT_ARRAY_OFF, kNoRead),
                                      xField("v", FMT_UINT, 1, "1"), xField("e2", FMT_NEST_END, kNoRead)}));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].uNum, 2u);
    EXPECT_EQ(vDecodePb(f[0].sBytes).size(), 1u);
}

// The targets are absolute point addresses, without the row's 40000. 21 * 2 arrives as the integer
// 42, and 123 * 0.1 as the bits of the float 12.3.
TEST_F(ProtoForm, ValueFieldsAreCopiedAfterTheirScaling) {
    point(40001).scalar(PT_UINT16, 21);
    point(40002).scalar(PT_UINT16, 123);
    point(300).scalar(PT_UINT16, 0);
    point(301).real32(0);
    ReportField a = xField("a", FMT_UINT, 1, "1", "*2");
    a.lRtdbAddr = 300;
    ReportField b = xField("b", FMT_UINT16, 2, "2", "F*0.1");
    b.lRtdbAddr = 301;
    sReport({a, b});
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].iAddr, 300);
    EXPECT_EQ(writes[0].lValue, 42);
    EXPECT_EQ(writes[1].iAddr, 301);
    EXPECT_FLOAT_EQ(fBits(static_cast<uint32_t>(writes[1].lValue)), 12.3f);
}

}  // namespace
