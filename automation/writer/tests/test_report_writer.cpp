// The report writer: the forms of one field table against golden files,
// JSON that always parses, CSV that keeps its columns, file names that stay
// in the report folder and the limit on stored files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "diag_capture.hpp"
#include "writer_fixture.hpp"

using namespace writer_test;
using saltrune::dbm::PT_REAL32;
using saltrune::dbm::PT_SINT16;
using saltrune::dbm::PT_STRING32;
using saltrune::dbm::PT_UINT16;

namespace {

// One field of every printed format, with the three kinds of math.
class FieldTable : public WriterFixture {
protected:
    void SetUp() override {
        WriterFixture::SetUp();
        point(40001).scalar(PT_UINT16, 1);
        point(40002).scalar(PT_UINT16, 'A');
        point(40003).scalar(PT_UINT16, 500);
        // Scalars are handed over as raw 32-bit words, so a negative value is cast first: -5
        // becomes 0xFFFFFFFB, and the signed point type makes the report print -5 again.
        point(40004).scalar(PT_SINT16, static_cast<uint32_t>(-5));
        point(40005).real32(1.5f);
        // The two trailing blanks are part of the test: the JSON form is expected to give "Pump 1"
        // without them.
        point(40006).text(PT_STRING32, "Pump 1  ");
        point(40007).scalar(PT_UINT16, 0x1F);
        point(40008).scalar(PT_UINT16, 65535);
        point(40009).scalar(PT_SINT16, static_cast<uint32_t>(-2));
        // 2^63 + 5 fits neither a signed 64-bit integer nor a double exactly, so a detour through
        // one of these would show in the printed 9223372036854775813.
        point(40010).wide(saltrune::dbm::PT_ULONG64, 0x8000000000000005ull);
        point(40011).wide(saltrune::dbm::PT_LONG64, static_cast<uint64_t>(-7));
        point(40012).real64(2.5);
        point(40013).scalar(PT_UINT16, 123);
        point(40014).scalar(PT_SINT16, 3);
        // A comma and quotes in one text make the CSV form quote its cell and the JSON form escape
        // the value; the backslash of 40018 does the same for JSON escapes.
        point(40015).text(PT_STRING32, "a,b \"c\"");
        point(40016).scalar(PT_UINT16, 9);
        point(40017).text(PT_STRING32, "Tank 9");
        point(40018).text(PT_STRING32, "x\\y");
        point(40020).scalar(PT_SINT16, 7);  // the operand of "*@40020"
        // Eighteen fields on 40001 to 40018, one point each. The read count in the golden-file
        // test depends on this number, and the golden files and the JSON text depend on the order,
        // so a field added here changes all of them.
        auto& t = rec().table;
        t = {xNamed("b", FMT_BOOL, 40001),          xNamed("c", FMT_CHAR8, 40002),
             xNamed("u", FMT_UINT, 40003, 1, "/10"), xNamed("s", FMT_SINT, 40004),
             xNamed("r", FMT_REAL32, 40005),         xNamed("t", FMT_TEXT, 40006),
             xNamed("h", FMT_HEXINT, 40007),         xNamed("w", FMT_UINT16, 40008),
             xNamed("n", FMT_SINT16, 40009),         xNamed("q", FMT_UINT64, 40010),
             xNamed("g", FMT_SINT64, 40011),         xNamed("d", FMT_REAL64, 40012),
             xNamed("f", FMT_UINT, 40013, 1, "F*0.1"), xNamed("o", FMT_SINT, 40014, 1, "*@40020"),
             xNamed("a", FMT_ALLCHARS, 40015),       xNamed("z", 20, 40016),
             xNamed("t8", FMT_TEXT8, 40017),         xNamed("t16", FMT_TEXT16, 40018)};
    }
    std::string sMode(uint16_t wMode) {
        rec().head.wOutputMode = wMode;
        // sRowText returns a reference into the writer's map, so this empties the stored path
        // template of the row itself. Without it the text left by the previous mode would still be
        // there when the next report runs.
        writer->sRowText(row).clear();
        return sRun();
    }
};

TEST_F(FieldTable, BinaryCsvAndTxtEqualTheirGoldenFiles) {
    struct Case {
        uint16_t wMode;
        const char* sGolden;
    } cases[] = {{0, "table.bin"}, {4, "table.csv"}, {5, "table.txt"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sGolden);
        const std::string sGot = sMode(c.wMode);
        const std::string sWant = sReadFile(std::string(WRITER_GOLDEN) + "/" + c.sGolden);
        // The actual output is saved before the assertion below can end the test, so it is also
        // there to compare when the golden file is empty.
        if (sGot != sWant) std::ofstream(::testing::TempDir() + c.sGolden + ".got", std::ios::binary) << sGot;
        // Two empty strings would compare as equal, so an empty golden text has to fail by itself.
        ASSERT_FALSE(sWant.empty());
        EXPECT_EQ(sGot, sWant) << "written to " << ::testing::TempDir() << c.sGolden << ".got";
    }
    // Every field was read once per report with the private type; the
    // operand once with the typed-read request of the handlers.
    const auto n = std::count_if(reads.begin(), reads.end(), [](const Read& r) { return r.lType == MT_REPORT_READ; });
    // Three modes times 18 fields gives 54. The read of operand 40020 has another message type and
    // is not in this sum.
    EXPECT_EQ(n, 3 * 18);
    for (const auto& m : port.sent) {
        // The operand's requests travel over the same port, and the checks below hold for the
        // field reads alone.
        if (m.lType != MT_REPORT_READ) continue;
        EXPECT_EQ(m.iQid, kDbm);
        EXPECT_EQ(m.uCmd, ::CMD_READ_TYPED);
        EXPECT_EQ(m.iReplyId, rtu_test::kOwnQid);
        EXPECT_EQ(m.uLen, 24u);
    }
}

// The JSON report checked by a real JSON parser.
std::string sPythonCheck(const std::string& sFile, const std::string& sScript) {
    // The script stands between single quotes for the shell, so it must contain none itself. With
    // 2>&1 a Python traceback ends up in the returned text, and the caller's comparison fails with
    // the reason in view.
    const std::string cmd = std::string(WRITER_PYTHON) + " -c '" + sScript + "' " + sFile + " 2>&1";
    std::string out;
    // When the pipe can't be opened the result stays empty, which matches none of the expected
    // texts.
    if (std::FILE* p = popen(cmd.c_str(), "r")) {
        char b[512];
        while (std::fgets(b, sizeof b, p)) out += b;
        pclose(p);
    }
    return out;
}

// Prints the members as name=value in the order the file has them, so the comparison covers order
// as well as content. json.dumps keeps the types apart: the string "1" prints with quotes, the
// number 1 without. A name that occurs twice would show once, with its last value, because the
// parser builds a dict.
constexpr const char* kDumpKeys =
    "import json,sys\nd=json.load(open(sys.argv[1]))\nprint(\"|\".join(\"%s=%s\" % (k, json.dumps(v)) for k,v in d.items()))";

TEST_F(FieldTable, JsonParsesWithOneMemberPerField) {
    rec().head.wOutputMode = 3;
    const std::string sPath = writer->vGenerateReport(ctx, row, entry);
    ASSERT_FALSE(sPath.empty());
    const std::string out = sPythonCheck(sPath, kDumpKeys);
    // The math can be followed from the point values: u is 500/10 = 50, f is 123*0.1 = 12.3
    // printed as the integer 12, and o is 3 times the 7 read from 40020 = 21. Format 20 has no
    // JSON form, yet its member stays, with null as the value.
    EXPECT_EQ(out,
              "gwName=\"GW1\"|devName=\"Meter_A\"|b=true|c=\"A\"|u=50|s=-5|r=1.5|t=\"Pump 1\"|h=\"0x1f\"|w=65535|n=-2|"
              "q=9223372036854775813|g=-7|d=2.5|f=12|o=21|a=\"a,b \\\"c\\\"\"|z=null|t8=\"Tank 9\"|t16=\"x\\\\y\"\n")
        << sReadFile(sPath);
}

// Most cases are about where commas go. With no fields nothing may follow devName, a leading label
// yields no member and must leave no stray comma, and array and nest brackets start and end their
// own lists. Inside the array the elements print without their names, in the nest with them. The
// parser removes the escapes, so the expected name q"x proves that the file held the quote
// escaped.
TEST_F(WriterFixture, JsonStaysValidForOddTablesAndNames) {
    struct Case {
        const char* sWhat;
        std::vector<ReportField> table;
        const char* sRtuName;
        const char* sWant;
    } cases[] = {
        {"no fields", {}, "Meter_A", "gwName=\"GW1\"|devName=\"Meter_A\"\n"},
        {"quote and backslash in the RTU name", {}, "a\"b\\c", "gwName=\"GW1\"|devName=\"a\\\"b\\\\c\"\n"},
        {"a label first", {xNamed("lbl", FMT_LABEL_ONLY, 0), xNamed("a", FMT_UINT, 40001)}, "M",
         "gwName=\"GW1\"|devName=\"M\"|a=1\n"},
        {"an array and a nest",
         {xNamed("a", FMT_UINT, 40001), xNamed("v", FMT_ARRAY_ON, 0), xNamed("e", FMT_UINT, 40001),
          xNamed("e", FMT_UINT, 40002), xNamed("", FMT_ARRAY_OFF, 0), xNamed("n", FMT_NEST_START, 0),
          xNamed("x", FMT_UINT, 40002), xNamed("", FMT_NEST_END, 0), xNamed("b", FMT_UINT, 40002)},
         "M", "gwName=\"GW1\"|devName=\"M\"|a=1|v=[1, 2]|n={\"x\": 2}|b=2\n"},
        {"a quote in a field name", {xNamed("q\"x", FMT_UINT, 40001)}, "M",
         "gwName=\"GW1\"|devName=\"M\"|q\"x=1\n"},
    };
    point(40001).scalar(PT_UINT16, 1);
    point(40002).scalar(PT_UINT16, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        vDefine(3, "j.json");
        rec().table = c.table;
        // A name such as "M" is shorter than the one before it; clearing the whole buffer leaves
        // no rest of the old name behind the terminator.
        std::memset(entry.sRtuName, 0, sizeof entry.sRtuName);
        std::strcpy(entry.sRtuName, c.sRtuName);
        const std::string sPath = writer->vGenerateReport(ctx, row, entry);
        ASSERT_FALSE(sPath.empty());
        EXPECT_EQ(sPythonCheck(sPath, kDumpKeys), c.sWant) << sReadFile(sPath);
    }
}

// JSON has no NaN or infinity, but Python's parser accepts both words. Parsing alone would
// therefore prove nothing here; the comparison with null does.
TEST_F(WriterFixture, JsonRealsThatAreNotNumbersAreNull) {
    point(40001).real32(std::numeric_limits<float>::quiet_NaN());
    point(40002).real64(std::numeric_limits<double>::infinity());
    vDefine(3, "j.json");
    rec().table = {xNamed("r", FMT_REAL32, 40001), xNamed("d", FMT_REAL64, 40002)};
    const std::string sPath = writer->vGenerateReport(ctx, row, entry);
    EXPECT_EQ(sPythonCheck(sPath, kDumpKeys), "gwName=\"GW1\"|devName=\"Meter_A\"|r=null|d=null\n") << sReadFile(sPath);
}

TEST_F(WriterFixture, AFailedReadKeepsTheCsvColumnsAndIsCounted) {
    point(40001).scalar(PT_UINT16, 1);
    point(40003).scalar(PT_UINT16, 3);
    // The two failures differ: 40002 has no point set up, while 40004 gets no answer at all and
    // ends in the time-out that the log checks look for.
    silent.insert(40004);
    vDefine(4, "c.csv");
    rec().table = {xNamed("a", FMT_UINT, 40001), xNamed("nopoint", FMT_UINT, 40002), xNamed("c", FMT_UINT, 40003),
                   xNamed("late", FMT_UINT, 40004), xNamed("e", FMT_UINT, 40001)};
    std::string sGot;
    const auto lines = captureDiag("ReportProc", [&] { sGot = sRun(); });
    // Five names need five cells. The failed fields leave theirs empty, so the 3 stays below "c"
    // and the last 1 below "e".
    EXPECT_EQ(sGot, "a,nopoint,c,late,e\n\r1,,3,,1\n\r");
    // One for 40002 and one for 40004; a failure does not stop the field loop, as the value of "e"
    // shows.
    EXPECT_EQ(ctx.uFailedRequests, 2u);
    auto has = [&](const char* s) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
    };
    EXPECT_TRUE(has("ERROR msgrcv lCommand=0x")) << (lines.empty() ? "" : lines.back());
    EXPECT_TRUE(has("no answer within"));
    // Every wait of the loop was bounded.
    for (int w : port.bounds()) EXPECT_GT(w, 0);
}

TEST_F(WriterFixture, ALateAnswerIsNeverTakenForTheNextField) {
    point(40001).scalar(PT_UINT16, 1);
    // The value 99 occurs nowhere else in the table, so a late answer taken by the next field
    // would show as ",99,1" in place of ",1,1".
    point(40004).scalar(PT_UINT16, 99);
    silent.insert(40004);
    bLateArrives = true;
    vDefine(4, "c.csv");
    rec().table = {xNamed("late", FMT_UINT, 40004), xNamed("a", FMT_UINT, 40001), xNamed("b", FMT_UINT, 40001)};
    EXPECT_EQ(sRun(), "late,a,b\n\r,1,1\n\r");
}

// One field, no hooks. Mode 0 writes the value 1 as two bytes, low byte first, and its expected
// string needs an explicit length because a zero byte would end it. Modes 1 and 2 give only the
// frame, since the default XML hook writes nothing, and the modes expecting an empty text still
// create their file. In mode 1000 the default text-source hook leaves the file open, and the
// writer has to close it.
TEST_F(WriterFixture, FramesOfTheOutputModes) {
    point(40001).scalar(PT_UINT16, 1);
    struct Case {
        uint16_t wMode;
        std::string sWant;
    } cases[] = {
        {0, std::string("\x01\0", 2)},
        {1, "<?xml version=\"1.0\" ?>\n<REPORT Name=\"a~b&quot;\">\n</REPORT>\n"},
        {2, "<?xml version=\"1.0\" ?>\n<REPORT Name=\"a~b&quot;\">\n</REPORT>\n"},
        {5, "x=1\n\n"},
        {6, ""}, {7, ""}, {9, ""}, {11, ""}, {12, ""}, {20, ""}, {21, ""}, {32, ""}, {33, ""}, {128, ""}, {999, ""},
        {1000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wMode);
        // The slash would name a subfolder and becomes "~". The quote stays in the file name but
        // has to be written as &quot; inside the XML attribute.
        vDefine(c.wMode, "a/b\"");
        ReportField f = xNamed("x", FMT_UINT, 40001);
        rec().table = {f};
        const std::string sPath = writer->vGenerateReport(ctx, row, entry);
        EXPECT_EQ(sPath, sDir + "/a~b\"");
        EXPECT_EQ(sReadFile(sPath), c.sWant);
        // The replacement is made in the record itself, not just in the path, which is why the XML
        // frame shows the changed name too.
        EXPECT_STREQ(rec().head.acName, "a~b\"");
    }
}

TEST_F(WriterFixture, UnreadFieldsAndBinaryLengths) {
    struct Case {
        const char* sWhat;
        ReportField f;
        std::string sWant;
    } cases[] = {
        {"address 0 is one SINT16 zero", xNamed("a", FMT_UINT, 0, 1), std::string(2, '\0')},
        {"count 0 packs nothing and writes one byte", xNamed("a", FMT_UINT, 40001, 0), std::string(1, '\0')},
        {"one SINT24 point is one byte", xNamed("a", FMT_SINT, 40003, 1), std::string(1, '\0')},
        {"TEXT-16 over two points", xNamed("a", FMT_TEXT16, 40001, 2), std::string("ABCD") + std::string(12, '\0')},
    };
    // Each 16-bit value holds two characters, the first in the low byte: 'A' | 'B' << 8 is 0x4241.
    // Two points give "ABCD", and the TEXT-16 field fills up to 16 bytes with zeros.
    point(40001).scalar(PT_UINT16, 'A' | ('B' << 8)).scalar(PT_UINT16, 'C' | ('D' << 8));
    point(40003).scalar(saltrune::dbm::PT_SINT24, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        vDefine(0, "b.bin");
        rec().table = {c.f};
        // Cleared for each case, so that the check below sees this report's reads only.
        reads.clear();
        EXPECT_EQ(sRun(), c.sWant);
        // Holds in both directions: address 0 or count 0 must send no read, and the other cases
        // must send one.
        EXPECT_EQ(reads.empty(), c.f.lOffset == 0 || c.f.wCount == 0);
    }
}

// Values wider than four bytes print from the 8-byte buffer in each form.
TEST_F(WriterFixture, WideValuesInTheTextForms) {
    // 0x1F is 31, and the forms differ for it: JSON prints a HEXINT field on a 64-bit point as the
    // decimal text "31", CSV and TXT as 0x0000001F. The HEXINT64 value 0xAB has its 0x prefix in
    // JSON and TXT but not in CSV. The expected texts pin these differences, so sharing one
    // formatter between the forms would change reports.
    point(40001).wide(saltrune::dbm::PT_ULONG64, 0x1F);
    point(40002).wide(saltrune::dbm::PT_ULONG64, 0xAB);
    // 2^63 + 1 is above the signed range; printed as signed it would come out negative.
    point(40003).wide(saltrune::dbm::PT_ULONG64, 0x8000000000000001ull);
    struct Case {
        uint16_t wMode;
        const char* sWant;
    } cases[] = {
        {3, "{\n\"gwName\":\"GW1\",\n\"devName\":\"Meter_A\",\n\"h\": \"31\",\n\"x\": \"0xAB\",\n"
            "\"u\": 9223372036854775809\n}\n"},
        {4, "h,x,u\n\r0x0000001F,AB,9223372036854775809\n\r"},
        {5, "h=\"0x0000001F\"\nx=\"0xAB\"\nu=9223372036854775809\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wMode);
        vDefine(c.wMode, "w.out");
        rec().table = {xNamed("h", FMT_HEXINT, 40001), xNamed("x", FMT_HEXINT64, 40002), xNamed("u", FMT_UINT, 40003)};
        EXPECT_EQ(sRun(), c.sWant);
    }
}

// -------------------------------------------------------------- file names

TEST_F(WriterFixture, TemplateTokensAndTheSlotSuffix) {
    // Three different numbers, so that row tokens mixed up with each other show in the name.
    row.lRun = 4;
    row.lParam1 = 5;
    row.lParam2 = 6;
    vDefine(5, "${GATE}_${RTU}_${CHAN}_${CHAN#}_${RTU#00}_${SERIAL}_${GROUP}_${RUN#}_${PARM1#}_${PARM2#}_${GATE#}.txt");
    // A non-zero slot adds its suffix after the extension, so the name no longer ends in ".txt".
    // The RTU number 12 appears twice, as 012 from ${RTU#00} and as 00012 in the suffix.
    rec().uOutputSlot = 5;
    EXPECT_EQ(writer->vGenerateReport(ctx, row, entry), sDir + "/GW1_Meter_A_Chan1_1_012_SN42_grp_4_5_6_1.txt_MDR01_00012_");
}

TEST_F(WriterFixture, TheTimeTokenStaysInTheRowText) {
    vDefine(5, "${GATE}_${RTU}_${TIME}.csv");
    std::time_t t = 1700000000;
    // Captures t by reference, so the later "t += 61" moves the writer's clock without setting the
    // function again.
    writer->fnNow = [&] { return t; };
    const std::string p1 = writer->vGenerateReport(ctx, row, entry);
    t += 61;
    const std::string p2 = writer->vGenerateReport(ctx, row, entry);
    // The name uses local time. Building the expected text with sReportTimeText keeps the test
    // independent of the machine's time zone.
    EXPECT_EQ(p1, sDir + "/GW1_Meter_A_" + sReportTimeText(1700000000) + ".csv");
    EXPECT_EQ(p2, sDir + "/GW1_Meter_A_" + sReportTimeText(1700000061) + ".csv");
    // The other tokens are already replaced in the stored text, the time token is not. Were the
    // first time stored in its place, the second report would get the first one's path and
    // overwrite it.
    EXPECT_EQ(writer->sRowText(row), sDir + "/GW1_Meter_A_${TIME}.csv");
    // Ties the two sides together: a name the writer makes must be one that the limit on stored
    // files recognises. The +1 skips the slash after the folder.
    EXPECT_TRUE(bIsArchiveName(p1.substr(sDir.size() + 1), "GW1_Meter_A_", ".csv"));
}

TEST_F(WriterFixture, NamesFromTokenValuesStayInTheReportFolder) {
    const std::string sMarker = sRoot + "/marker";
    struct Case {
        const char* sRtuName;
        const char* sTemplate;
    } cases[] = {
        {"a/../b;touch MARK", "${RTU}.txt"},
        {"..", "${RTU}"},
        {"../..", "${device}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sRtuName);
        std::string sName = c.sRtuName;
        // Puts the marker's full path into the name, so the file would appear if the name were
        // ever run as a shell command.
        if (auto k = sName.find("MARK"); k != std::string::npos) sName.replace(k, 4, sMarker);
        std::memset(entry.sRtuName, 0, sizeof entry.sRtuName);
        // Copies at most size - 1 characters; the last zero of the memset stays as the terminator
        // when the name is too long.
        std::strncpy(entry.sRtuName, sName.c_str(), sizeof entry.sRtuName - 1);
        vDefine(5, c.sTemplate);
        const std::string p = writer->vGenerateReport(ctx, row, entry);
        // Writing no report is an accepted result for such names; a report that is written must
        // lie directly in the folder.
        if (!p.empty()) {
            // The last slash must be the one right after the folder, which leaves none in the file
            // name.
            EXPECT_EQ(p.rfind('/'), sDir.size());
            EXPECT_EQ(std::filesystem::path(p).parent_path(), sDir);
        }
        EXPECT_FALSE(std::filesystem::exists(sMarker));
    }
    // Nothing landed beside the report folder.
    for (const auto& e : std::filesystem::directory_iterator(sRoot))
        EXPECT_TRUE(e.path() == sDir || e.path().filename() == "preport007") << e.path();
}

TEST_F(WriterFixture, StoredFilesAreLimitedPerReportTemplate) {
    vDefine(5, "GW_${RTU}_${TIME}.csv", 3);
    auto touch = [&](const std::string& n) { std::ofstream(sDir + "/" + n) << "x"; };
    const std::vector<std::string> mine = {"GW_Meter_A_20240101T000000.Z000.csv", "GW_Meter_A_20240102T000000.Z000.csv",
                                           "GW_Meter_A_20240103T000000.Z000.csv", "GW_Meter_A_20240104T000000.Z000.csv",
                                           "GW_Meter_A_20240105T000000.Z000.csv"};
    // Near misses that must survive: another RTU's file, a name outside the template, a text that
    // is no time where the time belongs, and a full match with extra characters in front.
    const std::vector<std::string> others = {"GW_Other_20240101T000000.Z000.csv", "aaa.csv",
                                             "GW_Meter_A_notatime.Z000.csv", "x_GW_Meter_A_20240101T000000.Z000.csv"};
    for (const auto& n : mine) touch(n);
    for (const auto& n : others) touch(n);
    auto countMine = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(sDir))
            n += bIsArchiveName(e.path().filename(), "GW_Meter_A_", ".csv");
        return n;
    };
    // Later than the 2024 names, so new files sort behind them and the lowest names are the oldest
    // reports.
    std::time_t t = 1800000000;
    // A new second at each call; with a fixed time the reports would share one name and the count
    // would not grow.
    writer->fnNow = [&] { return t++; };
    for (int k = 0; k < 4; ++k) {
        writer->vGenerateReport(ctx, row, entry);
        const int n = countMine();
        // The limit is 3 and two files go at a time, before the new one is written. From 5 files
        // the count after each report runs 4, 3, 4, 3: 5 drops to 3 and one is added, 4 drops to 2
        // and one is added, and 3 is not above the limit.
        EXPECT_TRUE(n == 3 || n == 4) << n;
    }
    EXPECT_FALSE(std::filesystem::exists(sDir + "/" + mine[0]));
    for (const auto& n : others) EXPECT_TRUE(std::filesystem::exists(sDir + "/" + n)) << n;
}

TEST_F(WriterFixture, MissingRecordAndUnopenableFileAreLogged) {
    struct Case {
        const char* sWhat;
        int32_t lReport;
        std::string sDirectory;
        const char* sLog;
    } cases[] = {
        {"no record", 8, "", "ERROR: Could not find Report-8 Row=2"},
        {"no folder", 7, "/nonexistent/dir", "ERROR opening /nonexistent/dir/x.txt : "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        vDefine(5, "x.txt");
        // A copy, so the changed folder does not reach the fixture's own writer.
        ReportIdentity id = writer->identity();
        if (!c.sDirectory.empty()) id.sDirectory = c.sDirectory;
        ReportWriter w(*list, id);
        row.lReport = c.lReport;
        // Starts non-empty, so an empty result can only come from the call.
        std::string p = "unset";
        const auto lines = captureDiag("ReportProc", [&] { p = w.vGenerateReport(ctx, row, entry); });
        EXPECT_TRUE(p.empty());
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(c.sLog) != std::string::npos; }))
            << (lines.empty() ? "" : lines.back());
        row.lReport = 7;
    }
}

// The copy hook: after the values the text forms copy, never the others.
TEST_F(WriterFixture, CopyIntoThePointDatabaseFollowsTheForm) {
    // Declared outside the loop because a writer keeps just a pointer to its hooks: the object has
    // to outlive the writers built below.
    struct Hooks : ReportHooks {
        std::vector<std::string> copied;
        void vCopyToRtdb(ReportRun&, const ReportField& f, PackedValue&) override { copied.push_back(f.acName); }
    } hooks;
    point(40001).scalar(PT_UINT16, 0x1F);
    point(40002).text(PT_STRING32, "abc");
    struct Case {
        uint16_t wMode;
        std::vector<std::string> want;
        const char* sFile;
    } cases[] = {{0, {"h", "t"}, nullptr}, {3, {"h", "t"}, nullptr}, {4, {"h"}, nullptr}, {5, {"h"}, "h=\"0x1f\"\nt=\"abc\"\n\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wMode);
        vDefine(c.wMode, "k.out");
        ReportField h = xNamed("h", FMT_HEXINT, 40001), t = xNamed("t", FMT_TEXT8, 40002);
        // Both fields get a copy address, so what decides is the form: binary and JSON copy the
        // number and the text, CSV and TXT the number alone.
        h.lRtdbAddr = t.lRtdbAddr = 30001;
        rec().table = {h, t};
        ReportWriter w(*list, writer->identity(), &hooks);
        hooks.copied.clear();
        const std::string p = w.vGenerateReport(ctx, row, entry);
        EXPECT_EQ(hooks.copied, c.want);
        // Checked for the TXT form only: the text field that is not copied must still be printed.
        if (c.sFile) {
            EXPECT_EQ(sReadFile(p), c.sFile);
        }
    }
}

}  // namespace

namespace {

// An IF THEN block that skips, a hidden field and a tag-named field: the
// CSV value line keeps one cell per column, the other forms leave them out.
TEST_F(WriterFixture, SkippedAndHiddenFieldsInEachForm) {
    struct Hooks : ReportHooks {
        std::vector<std::string> hidden;
        // With every condition skipping, the block from "if" to its matching "end" drops out,
        // including the nested pair if2/end2.
        bool bIfThenSkips(ReportRun&, const ReportField&, PackedValue&) override { return true; }
        void vHiddenField(ReportRun&, const ReportField& f, PackedValue&) override { hidden.push_back(f.acName); }
    } hooks;
    point(40001).scalar(PT_UINT16, 1);
    // The leading "?" makes the field hidden. It is handed to vHiddenField and not printed, though
    // CSV still names its column and leaves the cell empty.
    ReportField hid = xNamed("?h", FMT_UINT, 40001);
    hid.lRtdbAddr = 30001;
    const std::vector<ReportField> table = {
        xNamed("a", FMT_UINT, 40001),  xNamed("if", FMT_IF_THEN, 40001), xNamed("b", FMT_UINT, 40001),
        xNamed("if2", FMT_IF_THEN, 0), xNamed("c", FMT_UINT, 40001),     xNamed("end2", FMT_END_IF, 0),
        xNamed("end", FMT_END_IF, 0),  hid,                              xNamed("+", FMT_UINT, 40001),
        xNamed("lbl", FMT_LABEL_ONLY, 0)};
    struct Case {
        uint16_t wMode;
        const char* sWant;
    } cases[] = {
        {4, "a,if,b,if2,c,end2,end,?h,40001,lbl\n\r1,,,,,,,,1,\n\r"},
        {5, "a=1\n40001=1\nlbl\n\n"},
        {3, "{\n\"gwName\":\"GW1\",\n\"devName\":\"Meter_A\",\n\"a\": 1,\n\"40001\": 1\n}\n"},
    };
    // The CSV line has ten cells for ten names: 1, seven empty ones from "if" to "?h", 1, and an
    // empty one for the label. The field named "+" appears under its address, 40001. The label
    // prints as a line of its own in TXT and gives no member in JSON.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wMode);
        vDefine(c.wMode, "s.out");
        rec().table = table;
        ReportWriter w(*list, writer->identity(), &hooks);
        hooks.hidden.clear();
        EXPECT_EQ(sReadFile(w.vGenerateReport(ctx, row, entry)), c.sWant);
        // Exactly one call per report: hidden fields are still processed in the forms that print
        // nothing for them.
        EXPECT_EQ(hooks.hidden, std::vector<std::string>{"?h"});
    }
}

}  // namespace
