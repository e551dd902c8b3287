// Modes 1 and 2: the field lines, elements that always parse, the IF THEN
// blocks, hidden fields and the copy of values into other points.
#include <gtest/gtest.h>

#include <sstream>

#include "forms_fixture.hpp"
#include "saltrune/paths.hpp"

using namespace forms_test;
using saltrune::dbm::PT_REAL32;
using saltrune::dbm::PT_SINT16;
using saltrune::dbm::PT_STRING32;
using saltrune::dbm::PT_UINT16;

namespace {

// Fields here carry the full point address, such as 40001, where the protobuf tests use offsets.
// The mode is given with each report, so one test can run the same table through several forms.
class XmlForm : public FormsFixture {
protected:
    // Writes one report and keeps its path, which bXmllint needs afterwards.
    std::string sReport(uint16_t wMode, std::vector<ReportField> t) {
        vMode(wMode, "rep_${TIME}.xml");
        rec().table = std::move(t);
        sPath = writer->vGenerateReport(ctx, row, entry);
        return sPath.empty() ? std::string() : sReadFile(sPath);
    }
    // Splits the text and puts the newline back on each line, so expected lines can be written out
    // whole. A last line that lacked its newline gets one too.
    std::vector<std::string> vLines(const std::string& s) {
        std::vector<std::string> v;
        std::stringstream ss(s);
        for (std::string l; std::getline(ss, l);) v.push_back(l + "\n");
        return v;
    }
    // The field lines between the header and the trailer.
    std::vector<std::string> vBody(const std::string& s) {
        // Two lines of header and one of trailer are cut off. With fewer than three lines the
        // start would pass the end, so that case returns nothing.
        std::vector<std::string> v = vLines(s);
        if (v.size() < 3) return {};
        return std::vector<std::string>(v.begin() + 2, v.end() - 1);
    }
    // Parses the file of the latest sReport call, not a string; any result other than 0 counts as
    // not well formed.
    bool bXmllint() { return saltrune::iRunProgram({"xmllint", "--noout", sPath}) == 0; }
    std::string sPath;
};

// Mode 1 puts the value in an attribute and mode 2 between the tags. Without units the whole
// attribute is left out, but the two spaces before the value's place stay.
TEST_F(XmlForm, FieldLineAtDepthZero) {
    point(40001).scalar(PT_UINT16, 12);
    EXPECT_EQ(vBody(sReport(1, {xField("Flow", FMT_UINT, 40001, "m3")})),
              std::vector<std::string>{"\t<field Name=\"Flow\" Units=\"m3\"  Value=\"12\" />\n"});
    EXPECT_EQ(vBody(sReport(2, {xField("Flow", FMT_UINT, 40001)})),
              std::vector<std::string>{"\t<field Name=\"Flow\"  >12</field>\n"});
}

TEST_F(XmlForm, ValueTextsByFormat) {
    point(40001).scalar(PT_UINT16, 40000);
    point(40002).scalar(PT_UINT16, 26);
    point(40003).scalar(PT_UINT16, 0);
    point(40004).real32(1.5f);
    point(40005).text(PT_STRING32, "a<b&\"c\"");
    // One point is read twice, as unsigned and as signed 16 bits: 40000 - 65536 = -25536. The real
    // is 1.5 * 2 with six decimals.
    const std::string s = sReport(2, {xField("u", FMT_UINT16, 40001), xField("s", FMT_SINT16, 40001),
                                      xField("h", FMT_HEXINT, 40002), xField("b", FMT_BOOL, 40003),
                                      xField("r", FMT_REAL32, 40004, "", "*2"), xField("t", FMT_TEXT, 40005)});
    const auto b = vBody(s);
    ASSERT_EQ(b.size(), 6u);
    EXPECT_EQ(b[0], "\t<field Name=\"u\"  >40000</field>\n");
    EXPECT_EQ(b[1], "\t<field Name=\"s\"  >-25536</field>\n");
    EXPECT_EQ(b[2], "\t<field Name=\"h\"  >0x1a</field>\n");
    EXPECT_EQ(b[3], "\t<field Name=\"b\"  >false</field>\n");
    EXPECT_EQ(b[4], "\t<field Name=\"r\"  >3.000000</field>\n");
    EXPECT_EQ(b[5], "\t<field Name=\"t\"  >a&lt;b&amp;&quot;c&quot;</field>\n");
    EXPECT_TRUE(bXmllint()) << s;
}

// Whatever the names, units, texts and structure hold, the file parses.
TEST_F(XmlForm, ReportsStayWellFormed) {
    // The device's name is given characters that XML reserves as well, since the report must parse
    // whatever the device is called.
    std::strcpy(entry.sRtuName, "Dev<&\"1");
    point(40001).text(PT_STRING32, "<&\"'>");
    point(40002).scalar(PT_UINT16, '<');
    point(40003).scalar(PT_UINT16, 3);
    const std::vector<ReportField> t = {
        xField("n<&\"", FMT_NEST_START, 0), xField("a&\"<", FMT_ARRAY_ON, 0),
        xField("t<", FMT_TEXT, 40001, "m&<\""), xField("c", FMT_CHAR8, 40002),
        xField("+", FMT_NEST_START, 40003),  // named by a tag name of digits
        xField("v", FMT_UINT, 40003), xField("other", FMT_NEST_END, 0), xField("o", FMT_ARRAY_OFF, 0),
        xField("x", FMT_NEST_END, 0), xField("y", FMT_NEST_END, 0),  // one closer too many
        xField("open", FMT_NEST_START, 0), xField("w", FMT_UINT, 40003)};  // left open
    // The closers carry other names than their openers, so an end tag has to take the opener's
    // name. A closer too many must write nothing, and a nest left open must still be ended before
    // the trailer.
    for (uint16_t wMode : {1, 2}) {
        SCOPED_TRACE(wMode);
        const std::string s = sReport(wMode, t);
        EXPECT_TRUE(bXmllint()) << s;
        // An XML name cannot begin with a digit, so the name 40003 gets an underscore in front.
        EXPECT_NE(s.find("<_40003>"), std::string::npos) << s;
    }
}

TEST_F(XmlForm, NestsAndArraysIndentByDepth) {
    point(40001).scalar(PT_UINT16, 1);
    const auto b = vBody(sReport(1, {xField("A", FMT_ARRAY_ON, 0), xField("v", FMT_UINT, 40001),
                                     xField("N", FMT_NEST_START, 0), xField("w", FMT_UINT, 40001),
                                     xField("e", FMT_NEST_END, 0), xField("o", FMT_ARRAY_OFF, 0),
                                     xField("l", FMT_LABEL_ONLY, 40001)}));
    // A field has one tab more than its depth: two inside the array, three in the nest within it.
    // The array's opening line has no tab while its closing line has one, and the label-only field
    // writes no line at all.
    const std::vector<std::string> want = {
        "<array Name=\"A\">\n",
        "\t\t<field Name=\"v\"  Value=\"1\" />\n",
        "\t\t<N>\n",
        "\t\t\t<field Name=\"w\"  Value=\"1\" />\n",
        "\t\t</N>\n",
        "\t</array>\n",
    };
    EXPECT_EQ(b, want);
}

// Which fields an IF THEN block lets through.
TEST_F(XmlForm, IfThenBlocks) {
    point(40001).scalar(PT_UINT16, 100);
    point(40002).scalar(PT_UINT16, 7);
    // The operand point for the "=@40200" case, equal to the tested point.
    point(40200).scalar(PT_UINT16, 100);
    point(40005).real32(2.5f);
    point(40006).text(PT_STRING32, "abc");
    auto ifField = [](const char* sTest, int32_t lAddr = 40001) { return xField(sTest, FMT_IF_THEN, lAddr); };
    // A field behind the END IF shows that skipping stops there and does not run on.
    const ReportField in = xField("in", FMT_UINT, 40002), after = xField("after", FMT_UINT, 40002),
                      endIf = xField("", FMT_END_IF, 0);
    // bIn tells whether the field inside the block appears. Blocks nest: when a false outer block
    // holds a true inner one, the first END IF ends just the inner block, and the second "in" must
    // stay out as well. An operator that is not known counts as false.
    struct Case {
        const char* sWhat;
        std::vector<ReportField> t;
        bool bIn;
    } cases[] = {
        {">=100 on 100", {ifField(">=100"), in, endIf, after}, true},
        {">100 on 100", {ifField(">100"), in, endIf, after}, false},
        {"<= 100", {ifField("<= 100"), in, endIf, after}, true},
        {"<100", {ifField("<100"), in, endIf, after}, false},
        {"!=100", {ifField("!=100"), in, endIf, after}, false},
        {"<(101)", {ifField("<(101)"), in, endIf, after}, true},
        {">(99)", {ifField(">(99)"), in, endIf, after}, true},
        {"=@40200", {ifField("=@40200"), in, endIf, after}, true},
        {"!5 knows no operator", {ifField("!5"), in, endIf, after}, false},
        {"float >2", {ifField(">2", 40005), in, endIf, after}, true},
        {"text =abc", {ifField("=abc", 40006), in, endIf, after}, true},
        {"text >abd", {ifField(">abd", 40006), in, endIf, after}, false},
        {"false outer skips a true inner",
         {ifField(">100"), ifField("=100"), in, endIf, in, endIf, after},
         false},
        {"true outer, false inner",
         {ifField("=100"), ifField(">100"), xField("skipped", FMT_UINT, 40002), endIf, in, endIf, after},
         true},
        {"no END IF skips the rest", {ifField(">100"), in, after}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        const std::string s = sReport(1, c.t);
        // The quotes are part of the search, so it matches the name attribute and no other text
        // holding those two letters.
        EXPECT_EQ(s.find("\"in\"") != std::string::npos, c.bIn) << s;
        EXPECT_EQ(s.find("skipped"), std::string::npos) << s;
        // Without an END IF a false block runs to the end of the table, so "after" is expected
        // just in the tables that have one.
        const bool bEnded = std::any_of(c.t.begin(), c.t.end(), [](const ReportField& f) { return f.wFormat == FMT_END_IF; });
        EXPECT_EQ(s.find("\"after\"") != std::string::npos, bEnded) << s;
        EXPECT_TRUE(bXmllint()) << s;
    }
}

TEST_F(XmlForm, HiddenFieldLeavesOnlyItsValueInTheTarget) {
    point(40001).scalar(PT_UINT16, 21);
    point(300).scalar(PT_UINT16, 0);
    // The target's sign chooses the queue the write goes to, not the point: 300 and -300 both
    // write point 300.
    for (int32_t lTarget : {300, -300}) {
        SCOPED_TRACE(lTarget);
        writes.clear();
        ReportField h = xField("?hidden", FMT_UINT, 40001, "", "*2");
        h.lRtdbAddr = lTarget;
        const auto b = vBody(sReport(1, {h, xField("v", FMT_UINT, 40001)}));
        ASSERT_EQ(b.size(), 2u);
        // The hidden field leaves no field line, but its copy still ends with a newline, which
        // makes the empty line.
        EXPECT_EQ(b[0], "\n");
        // The copy takes 21 * 2 = 42 while the next field on the same point still shows 21, so
        // scaling does not change the value that was read.
        EXPECT_EQ(b[1], "\t<field Name=\"v\"  Value=\"21\" />\n");
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].iAddr, 300);
        EXPECT_EQ(writes[0].iRtu, 12);
        EXPECT_EQ(writes[0].lValue, 42);
        EXPECT_EQ(writes[0].iQid, lTarget > 0 ? kDbm : kTask);
    }
}

// The value each source and target pair writes.
TEST_F(XmlForm, CopyFollowsTheTypesOfFieldAndTarget) {
    point(40001).scalar(PT_UINT16, 7);
    point(40002).real32(2.75f);
    point(40003).text(PT_STRING32, "Pump");
    point(300).scalar(PT_UINT16, 0);
    point(301).real32(0);
    point(302).text(PT_STRING32, "");
    auto copy = [](ReportField f, int32_t lTo) {
        f.lRtdbAddr = lTo;
        return f;
    };
    // Real targets are compared by bits, as a write carries a 32-bit integer: 2.75 is 0x40300000,
    // 7.0 is 0x40E00000 and 3.5 is 0x40600000.
    float f2_75 = 2.75f, f7 = 7.0f, f3_5 = 3.5f;
    uint32_t u2_75, u7, u3_5;
    std::memcpy(&u2_75, &f2_75, 4);
    std::memcpy(&u7, &f7, 4);
    std::memcpy(&u3_5, &f3_5, 4);
    // The conversion goes one way. An integer sent to a real point becomes a float, but a real
    // sent to an integer point is written as its bits, so 2.75 arrives as 0x40300000 and not as 2
    // or 3.
    struct Case {
        const char* sWhat;
        ReportField f;
        uint32_t uWant;
    } cases[] = {
        {"UINT16 scaled to UINT16", copy(xField("a", FMT_UINT16, 40001, "", "*3"), 300), 21},
        {"UINT16 to REAL32 becomes a float", copy(xField("a", FMT_UINT16, 40001), 301), u7},
        {"REAL32 to UINT16 writes the float's bits", copy(xField("r", FMT_REAL32, 40002), 300), u2_75},
        {"F scaled integer writes its float", copy(xField("f", FMT_UINT16, 40001, "", "F*0.5"), 301), u3_5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        writes.clear();
        const std::string s = sReport(2, {c.f});
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(static_cast<uint32_t>(writes[0].lValue), c.uWant);
        // The copy's newline follows the field's line.
        EXPECT_EQ(vBody(s).back(), "\n");
    }
    writes.clear();
    // A text does not fit the single value of a write, so this case looks for the characters in
    // the payload of the last message sent.
    sReport(1, {copy(xField("t", FMT_TEXT, 40003), 302)});
    ASSERT_EQ(port.sent.empty(), false);
    const auto& last = port.sent.back();
    EXPECT_EQ(last.uCmd, ::CMD_WRITE_DATA);
    EXPECT_NE(std::string(last.payload.begin(), last.payload.end()).find("Pump"), std::string::npos);
}

// The copy after the writer's own text forms takes the scaled integer.
TEST_F(XmlForm, CopyAfterOtherFormsTakesTheScaledValue) {
    point(40001).scalar(PT_UINT16, 7);
    point(300).scalar(PT_UINT16, 0);
    ReportField f = xField("a", FMT_UINT16, 40001, "", "*3");
    f.lRtdbAddr = 300;
    // 7 * 3 = 21 in each of these modes, although the field is printed by other code than in modes
    // 1 and 2.
    for (uint16_t wMode : {3, 4, 5}) {
        SCOPED_TRACE(wMode);
        writes.clear();
        sReport(wMode, {f});
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].lValue, 21);
    }
    // The binary form writes the raw value and copies it.
    writes.clear();
    sReport(0, {f});
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].lValue, 7);
}

}  // namespace
