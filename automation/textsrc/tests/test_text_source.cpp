// Text-file reports over the writer fixture: the source and the unique-event
// file under a temporary root, the point database on the test port.
#include "text_source.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "diag_capture.hpp"
#include "saltrune/paths.hpp"
#include "saltrune_test/fake_mqtt_client.hpp"
#include "writer_fixture.hpp"

namespace {

using namespace saltrune::automation;
using writer_test::sReadFile;

struct TestHooks : DeliveryHooks {
    void vTextSource(ReportRun& r) override { vTextFileReport(r, *this); }
};

ReportField xText(const char* sSearch, uint16_t wFormat, int iLine, int iWord, int iWidth = 0, const char* sRepl = "",
                  const char* sMath = "") {
    ReportField f;
    f.wLine = static_cast<uint16_t>(iLine);
    f.wIndex = static_cast<uint16_t>(iWord);
    f.wCount = static_cast<uint16_t>(iWidth);
    f.wFormat = wFormat;
    std::strncpy(f.acName, sSearch, sizeof f.acName - 1);
    std::strncpy(f.acTail, sRepl, 31);
    std::strncpy(f.acTail + 32, sMath, 15);
    return f;
}

bool bContains(const std::vector<std::string>& lines, const std::string& s) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
}

class TextSourceTest : public writer_test::WriterFixture {
protected:
    void SetUp() override {
        WriterFixture::SetUp();
        setenv("SALTRUNE_ROOT", sRoot.c_str(), 1);
        std::filesystem::create_directories(sRoot + "/tmp/saltrune");
        row.lData = 5;
        std::strcpy(ctx.sGateName, "GW1");
        hooks.fnSleepUs = [this](uint64_t u) {
            sleeps.push_back(u);
            if (onSleep) onSleep();
        };
    }
    void TearDown() override {
        unsetenv("SALTRUNE_ROOT");
        WriterFixture::TearDown();
    }
    // Report 7 in text mode wMode with these fields, slot NONE.
    void vTable(uint16_t wMode, std::vector<ReportField> t, const char* sName = "txt_rep") {
        vDefine(wMode, sName);
        rec().table = std::move(t);
        rec().uTableSize = static_cast<uint32_t>(rec().table.size() * ReportField::SIZE);
        rec().uOutputSlot = 6;
        textWriter = std::make_unique<ReportWriter>(*list, writer->identity(), &hooks);
    }
    std::string sSource() const { return sRoot + "/tmp/saltrune/00005_01_00012"; }
    std::string sUnique() const { return sRoot + "/tmp/sdcard1/unique/00005_01_00012.uniq"; }
    void vSource(const std::string& s) {
        std::ofstream(sSource(), std::ios::binary) << s;
    }
    // The report's text, or "<none>" when no report is left.
    std::string sReport(std::vector<std::string>* pLines = nullptr) {
        std::string p;
        auto lines = captureDiag("ReportProc", [&] { p = textWriter->vGenerateReport(ctx, row, entry); });
        if (pLines) *pLines = lines;
        sLastPath = p;
        return p.empty() || !std::filesystem::exists(p) ? std::string("<none>") : sReadFile(p);
    }
    bool bCheck(const std::vector<std::string>& argv) { return saltrune::iRunProgram(argv) == 0; }
    bool bJsonOk() {
        return bCheck({"/usr/bin/python3", "-c", "import json,sys; json.load(open(sys.argv[1]))", sLastPath});
    }
    bool bXmlOk() { return bCheck({"xmllint", "--noout", sLastPath}); }

    TestHooks hooks;
    std::unique_ptr<ReportWriter> textWriter;
    std::vector<uint64_t> sleeps;
    std::function<void()> onSleep;
    std::string sLastPath;
};

const char* kMeter =
    "METER REPORT\n"
    "Flow 123.5 m3\n"
    "Count 65535 units\n"
    "Delta -1\n"
    "Hex ffff\n"
    "Name Station \"North\", A\n"
    "Addr 192.168.1.20\n"
    "Mac 0a:1b:2c:3d:4e:5f\n"
    "V6 fe80::1/64\n";

std::vector<ReportField> xMeterTable() {
    return {
        xText("Flow ", FMT_REAL32, 1, 1, 0, "flow"),
        xText("Count ", FMT_UINT16, 1, 1, 0, "count"),
        xText("Delta ", FMT_SINT16, 1, 1, 0, "delta"),
        xText("Hex ", FMT_HEXINT, 1, 1, 0, "hex"),
        xText("Name ", FMT_TEXT, 1, 0, 40, "name"),
        xText("Addr ", FMT_IP_ADDR, 1, 1, 0, "ip"),
        xText("Mac ", FMT_MAC_ADDR, 1, 1, 20, "mac"),
        xText("V6 ", FMT_IPV6_SLASH, 1, 1, 40, "v6"),
        xText("Missing ", FMT_UINT, 1, 1, 0, "gone"),
        xText("Count ", FMT_UINT, 1, 1, 0, "scaled", "*2"),
    };
}

// Every text form of one source: the values follow the conversion table,
// a search text that is not there writes the form's null marker, and the
// documents are whole.
TEST_F(TextSourceTest, FormsFollowTheConversionTable) {
    struct Case {
        uint16_t wMode;
        std::vector<std::string> want;
    } cases[] = {
        {1003,
         {"\"gwName\":\"GW1\"", "\"flow\": 123.5000", "\"count\": \"65535\"", "\"delta\": \"-1\"", "\"hex\": \"0xffff\"",
          "\"name\": \"Station \\\"North\\\", A\"", "\"ip\": \"192.168.1.20\"", "\"mac\": \"0A:1B:2C:3D:4E:5F\"",
          "\"v6\": \"fe80::1/64\"", "\"gone\": null", "\"scaled\": 131070"}},
        {1004,
         {"flow,count,delta,hex,name,ip,mac,v6,gone,scaled\n\r",
          "123.5000,65535,-1,0xffff,\"Station \"\"North\"\", A\",192.168.1.20,0A:1B:2C:3D:4E:5F,fe80::1/64,\"null\",131070"}},
        {1005,
         {"flow=123.5000\n\r", "count=\"65535\"", "hex=\"0xffff\"", "name=\"Station \"\"North\"\", A\"", "gone=null"}},
        {1001,
         {"<?xml version=\"1.0\" ?>", "<field Name=\"count\" Value=\"65535\" />",
          "<field Name=\"name\" Value=\"Station &quot;North&quot;, A\" />", "Name=\"gone\" Value=\"&quot;null&quot;\""}},
        {1002, {"<field Name=\"hex\" >0xffff</field>", "<field Name=\"gone\" >&quot;null&quot;</field>"}},
    };
    vSource(kMeter);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wMode);
        vTable(c.wMode, xMeterTable());
        const std::string s = sReport();
        for (const std::string& w : c.want) EXPECT_NE(s.find(w), std::string::npos) << w << "\n" << s;
        if (c.wMode == 1003) {
            EXPECT_TRUE(bJsonOk()) << s;
        }
        if (c.wMode == 1001 || c.wMode == 1002) {
            EXPECT_TRUE(bXmlOk()) << s;
        }
    }
}

TEST_F(TextSourceTest, BinaryValuesAreLittleEndianAtTheirSize) {
    vSource(kMeter);
    vTable(1000, {xText("Count ", FMT_UINT16, 1, 1), xText("Delta ", FMT_SINT16, 1, 1),
                  xText("Addr ", FMT_IP_ADDR, 1, 1), xText("Count ", FMT_UINT, 1, 1, 0, "", "+1")});
    const std::string s = sReport();
    // The math belongs to the text forms: binary writes the converted value.
    const std::string want = std::string("\xFF\xFF\xFF\xFF\xC0\xA8\x01\x14\xFF\xFF\x00\x00", 12);
    EXPECT_EQ(s, want);
}

TEST_F(TextSourceTest, CopyModeStopsAfterItsLimit) {
    vSource(std::string(200000, 'x'));
    vTable(1008, {xText("x", FMT_UINT, 1, 1)});
    std::vector<std::string> lines;
    const std::string s = sReport(&lines);
    EXPECT_EQ(s.size(), TEXT_COPY_MAX + 1);
    EXPECT_TRUE(bContains(lines, "KILLING File Copy at 131001 bytes"));
    EXPECT_TRUE(bContains(lines, "Copied 131001 bytes output file"));
    // The text is above the settle size: read once two looks agree, then the pause.
    EXPECT_EQ(sleeps, (std::vector<uint64_t>{TEXT_WAIT_US, TEXT_PAUSE_US}));
}

std::vector<ReportField> xEventTable() {
    return {
        xText("", FMT_ARRAY_ON, 0, 0, 0, "events"),
        xText("EVENT LOG", FMT_EVENT_LOOP, 1, 0),
        xText("EVT ", FMT_TEXT, 0, 0, 40),
        xText("END", FMT_JUMP_LOOP, 0, 0),
        xText("", FMT_ARRAY_OFF, 0, 0),
        xText("Total ", FMT_UINT, 0, 1, 0, "total"),
    };
}

// New events once: the first report has all three, the same text again
// is removed, two lines on top give a report of just those two.
TEST_F(TextSourceTest, EventLoopReportsEachEventOnce) {
    const std::string sTail = "EVT 0003 pump off\nEVT 0002 valve open\nEVT 0001 start\nEND\nTotal 3\n";
    vSource("EVENT LOG\n" + sTail);
    vTable(1003, xEventTable());
    std::vector<std::string> lines;
    std::string s = sReport(&lines);
    EXPECT_TRUE(bJsonOk()) << s;
    EXPECT_NE(s.find("\"events\": [\n\t \"0003 pump off\",\n\t \"0002 valve open\",\n\t \"0001 start\"\n\t\t]"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("\"total\": 3"), std::string::npos) << s;
    EXPECT_EQ(sReadFile(sUnique()), "EVT 0003 pump off");
    EXPECT_TRUE(bContains(lines, "STOP Jump @END"));

    s = sReport(&lines);
    EXPECT_EQ(s, "<none>");
    EXPECT_TRUE(bContains(lines, "Found Matching. So now finished"));
    EXPECT_TRUE(bContains(lines, "ERASING!!!! Did not create new EVENT DATA Row=2"));

    vSource("EVENT LOG\nEVT 0005 alarm\nEVT 0004 reset\n" + sTail);
    s = sReport(&lines);
    EXPECT_TRUE(bJsonOk()) << s;
    EXPECT_NE(s.find("[\n\t \"0005 alarm\",\n\t \"0004 reset\"\n\t\t]"), std::string::npos) << s;
    EXPECT_EQ(s.find("0003"), std::string::npos) << s;
    EXPECT_TRUE(bContains(lines, "Duplicate Event Not Jumping"));
    EXPECT_EQ(sReadFile(sUnique()), "EVT 0005 alarm");
}

TEST_F(TextSourceTest, MissingUniqueFileCountsEveryLineAsNew) {
    vSource("EVENT LOG\nEVT zyxwabcd is not here\nEND\n");
    vTable(1005, xEventTable());
    std::vector<std::string> lines;
    const std::string s = sReport(&lines);
    EXPECT_NE(s.find("zyxwabcd is not here"), std::string::npos) << s;
    EXPECT_TRUE(bContains(lines, "Wrote NEW UNIQUE=EVT zyxwabcd is not here"));
}

// Fields that always look at the same line never move the cursor: the
// loop is left instead of going round for ever.
TEST_F(TextSourceTest, LoopThatNeverMovesEnds) {
    vSource("HEAD\nValue 7\nmore\n");
    vTable(1005, {xText("HEAD", FMT_TOP_LOOP, 1, 0), xText("Value ", FMT_UINT, 2, 1, 0, "v"),
                  xText("NEVER", FMT_JUMP_LOOP, 0, 0), xText("", FMT_TEXT, 3, 0, 8, "tail")});
    std::vector<std::string> lines;
    const std::string s = sReport(&lines);
    EXPECT_TRUE(bContains(lines, "does not move in the TEXT")) << s;
    EXPECT_NE(s.find("v=7"), std::string::npos) << s;
    EXPECT_NE(s.find("tail=\"more\""), std::string::npos) << s;
}

TEST_F(TextSourceTest, GrowingSourceIsGivenUp) {
    vSource(std::string(5000, 'a'));
    onSleep = [this] { std::ofstream(sSource(), std::ios::app) << "more"; };
    vTable(1003, {xText("a", FMT_UINT, 1, 1, 0, "a")});
    std::vector<std::string> lines;
    const std::string s = sReport(&lines);
    EXPECT_EQ(s, "");  // the report file stays, empty, undelivered
    EXPECT_EQ(sleeps.size(), static_cast<size_t>(TEXT_SETTLE_TRIES));
    EXPECT_TRUE(bContains(lines, "still growing after 10 looks"));
}

TEST_F(TextSourceTest, EmptyThenFilledSourceIsReadAfterSettling) {
    vSource("");
    onSleep = [this] {
        if (sleeps.size() == 1) vSource("Count 9\n");
    };
    vTable(1005, {xText("Count ", FMT_UINT, 1, 1, 0, "n")});
    std::vector<std::string> lines;
    const std::string s = sReport(&lines);
    EXPECT_EQ(s, "n=9\n");
    EXPECT_TRUE(bContains(lines, "ERROR<0>: Zero-length TEXT"));
    // Empty, then filled: one settling look and the pause.
    EXPECT_EQ(sleeps, (std::vector<uint64_t>{TEXT_WAIT_US, TEXT_WAIT_US, TEXT_PAUSE_US}));
}

TEST_F(TextSourceTest, MissingSourceLeavesAnEmptyUndeliveredReport) {
    vTable(1003, {xText("a", FMT_UINT, 1, 1)});
    std::vector<std::string> lines;
    EXPECT_EQ(sReport(&lines), "");
    EXPECT_TRUE(bContains(lines, "Could not open TEXT  \""));
    EXPECT_TRUE(sleeps.empty());
}

// Mode 1007: the values go to the point database, the report stays empty.
TEST_F(TextSourceTest, DatabaseModeStoresOnly) {
    vSource(kMeter);
    std::vector<ReportField> t = {xText("Count ", FMT_UINT16, 1, 1), xText("Missing ", FMT_SINT, 1, 1),
                                  xText("Delta ", FMT_SINT, 1, 1)};
    t[0].lRtdbAddr = 300;
    t[1].lRtdbAddr = 301;
    t[2].lRtdbAddr = 0x10000 + 302;  // the low 16 bits are the address
    vTable(1007, t);
    EXPECT_EQ(sReport(), "");
    std::vector<std::pair<int32_t, int32_t>> writes;
    for (const auto& m : port.sent) {
        if (m.uCmd != ::CMD_WRITE_DATA) continue;
        saltrune::ByteReader r(m.payload.data(), m.payload.size());
        const int32_t iRtu = r.i32(), iAddr = r.i32(), iCnt = r.i32(), iVal = r.i32();
        EXPECT_EQ(iRtu, 12);
        EXPECT_EQ(iCnt, 1);
        writes.push_back({iAddr, iVal});
    }
    EXPECT_EQ(writes, (std::vector<std::pair<int32_t, int32_t>>{{300, 65535}, {301, 0}, {302, -1}}));
}

// IF blocks: the test text decides, a failed block is skipped whole,
// nested pairs included.
TEST_F(TextSourceTest, IfThenSkipsFailedBlocks) {
    struct Case {
        const char* sTest;
        const char* sLevel;
        bool bIn;
    } cases[] = {
        {"> 5", "6", true},  {"> 5", "5", false}, {">= 5", "5", true}, {"< 5.5", "5", true},
        {"= 5", "5", true},  {"! 5", "5", false}, {"(\"ALARM", "HIGH ALARM", true},
        {")\"ALARM", "HIGH ALARM", false}, {"", "7", true}, {"= \"OK", "OK", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sTest + std::string(" / ") + c.sLevel);
        vSource(std::string("Level ") + c.sLevel + "\nValue 7\n");
        vTable(1005, {xText("Level ", FMT_IF_THEN, 1, 0, 20, c.sTest), xText("", FMT_IF_THEN, 1, 0, 4, "= \"nope"),
                      xText("Value ", FMT_UINT, 1, 1, 0, "inner"), xText("", FMT_END_IF, 0, 0),
                      xText("Value ", FMT_UINT, 1, 1, 0, "in"), xText("", FMT_END_IF, 0, 0),
                      xText("Value ", FMT_UINT, 1, 1, 0, "after")});
        const std::string s = sReport();
        EXPECT_EQ(s.find("inner="), std::string::npos) << s;
        EXPECT_EQ(s.find("in=7") != std::string::npos, c.bIn) << s;
        EXPECT_NE(s.find("after=7"), std::string::npos) << s;
    }
}

// Labels and search texts from string points; the CSV header cell of a
// point that cannot be read is its register number.
TEST_F(TextSourceTest, StringPointsGiveSearchTextsAndLabels) {
    point(5 + 0);  // unused
    point(40).text(saltrune::dbm::PT_STRING32, "Count ");
    point(41).text(saltrune::dbm::PT_STRING32, "meter count");
    vSource(kMeter);
    vTable(1004, {xText("@40", FMT_UINT, 1, 1, 0, "@41"), xText("Flow ", FMT_REAL32, 1, 1, 0, "@49")});
    std::vector<std::string> lines;
    const std::string s = sReport(&lines);
    EXPECT_EQ(s.substr(0, s.find('\n')), "meter count,00049") << s;
    // The second field's label cannot be read: the field is left out.
    EXPECT_NE(s.find("\n\r65535\n\r"), std::string::npos) << s;
    EXPECT_TRUE(bContains(lines, "ERROR msgrcv lCommand=0x"));
}

}  // namespace

namespace {

// Text reports: an MQTT client with more than ten pending gets none (and
// no pause follows); ten or less is published, with the 50 ms pause.
TEST_F(TextSourceTest, MqttClientTakesTextReportsUpToTenPending) {
    constexpr int kClient = 9;
    saltrune_test::FakeMqttClient client;
    for (int iDepth : {10, 11}) {
        SCOPED_TRACE(iDepth);
        vSource(kMeter);
        vTable(1005, {xText("Count ", FMT_UINT, 1, 1, 0, "n")});
        std::strcpy(rec().head.acPublisher, "MqttLegacyClient");
        rec().uOutputSlot = 1;
        rec().lOutputQueue = kClient;
        ctx.uPace = 5000;  // the module's pace does not apply
        port.sent.clear();
        sleeps.clear();
        client.queueStat = {static_cast<int16_t>(iDepth), 32};
        client.vServeOn(port, kClient);
        std::vector<std::string> lines;
        sReport(&lines);
        const bool bPublished = std::any_of(port.sent.begin(), port.sent.end(),
                                            [](const auto& m) { return m.uCmd == ::CMD_MQ_PUBLISH; });
        EXPECT_EQ(bPublished, iDepth <= TEXT_DEPTH_MAX);
        if (bPublished) {
            EXPECT_EQ(sleeps, std::vector<uint64_t>{TEXT_PAUSE_US});
        } else {
            EXPECT_TRUE(sleeps.empty());
            EXPECT_TRUE(bContains(lines, "ERROR: MqttLegacyClient has too many pending 11 Max=32 Row=2"));
        }
    }
}

TEST_F(TextSourceTest, ProcessScriptGetsSevenArguments) {
    vTable(1005, {});
    row.lTrigVal = 1;
    row.lTimeWrap = 2;
    row.lRun = 3;
    row.lParam1 = 4;
    row.lParam2 = 5;
    ReportRun run{ctx, row, entry, rec(), nullptr, "/r/a b.txt"};
    EXPECT_EQ(vTextScriptArgs("/usr/saltrune/bin/ProcessScript3", run),
              (std::vector<std::string>{"/usr/saltrune/bin/ProcessScript3", "/r/a b.txt", "xml version=\"1.0\"", "1", "2",
                                        "3", "4", "5"}));
}

}  // namespace

namespace {

// CR LF lines: the stored line keeps its CR and still matches next time;
// an empty line ends the list and the fields after it go on from there.
TEST_F(TextSourceTest, EmptyLineEndsTheListAndCrLfLinesMatch) {
    const std::string sText = "EVENT LOG\r\nEVT 2 b\r\nEVT 1 a\r\n\r\nTotal 2\r\n";
    vSource(sText);
    vTable(1005, xEventTable());
    std::vector<std::string> lines;
    std::string s = sReport(&lines);
    EXPECT_EQ(s, "# events\n\r\t \"2 b\"\n\r\t \"1 a\"\n\r\t\t\n\rtotal=2\n") << s;
    EXPECT_TRUE(bContains(lines, "[d-a-d-a] Not Jumping to Last COLUMN"));
    EXPECT_EQ(sReadFile(sUnique()), "EVT 2 b\r");
    EXPECT_EQ(sReport(&lines), "<none>");
    EXPECT_TRUE(bContains(lines, "ERASING!!!!"));
}

// A loop end without a head, and one whose end text is empty, leave at once.
TEST_F(TextSourceTest, LoopEndsWithoutHeadOrEndText) {
    vSource("TOP\nA 1\nA 2\nA 3\n");
    struct Case {
        std::vector<ReportField> t;
        const char* sLog;
        const char* sWant;
    } cases[] = {
        {{xText("A ", FMT_UINT, 2, 1, 0, "a"), xText("", FMT_JUMP_LOOP, 0, 0), xText("A ", FMT_UINT, 0, 1, 0, "b")},
         "", "a=1\n\rb=2\n"},
        {{xText("TOP", FMT_TOP_LOOP, 1, 0), xText("A ", FMT_UINT, 0, 1, 0, "a"), xText("", FMT_JUMP_LOOP, 0, 0)},
         "STOP Jump @ / 0", "a=1\n"},
        {{xText("TOP", FMT_TOP_LOOP, 1, 0), xText("A ", FMT_UINT, 0, 1, 0, "a"), xText("Z", FMT_JUMP_LOOP, 0, 0)},
         // The last line's end leaves no cursor: one more round finds nothing.
         "NULL-PTR Not Jumping", "a=1\n\ra=2\n\ra=3\n\ra=null\n"},
    };
    for (const Case& c : cases) {
        vTable(1005, c.t);
        std::vector<std::string> lines;
        const std::string s = sReport(&lines);
        EXPECT_EQ(s, c.sWant);
        if (*c.sLog) {
            EXPECT_TRUE(bContains(lines, c.sLog)) << c.sLog << "\n" << s;
        }
    }
}

}  // namespace

namespace {

// Nests left open, a NestEnd named otherwise than its NestStrt, labels that
// are no element names and a first field that writes nothing: the JSON and
// XML documents stay whole.
TEST_F(TextSourceTest, OddTablesStillGiveWholeDocuments) {
    vSource(kMeter);
    std::vector<ReportField> t = {
        xText("", FMT_END_IF, 0, 0),
        xText("", FMT_NEST_START, 0, 0, 0, "1 a<b>"),
        xText("Count ", FMT_UINT, 1, 1, 0, "n \"q\""),
        xText("", FMT_ARRAY_ON, 0, 0, 0, "arr"),
        xText("Count ", FMT_UINT, 1, 1),
        xText("", FMT_LABEL_ONLY, 0, 0, 0, "just"),
        xText("", FMT_ARRAY_OFF, 0, 0),
        xText("", FMT_NEST_START, 0, 0, 0, "inner"),
        xText("Flow ", FMT_REAL32, 1, 1, 0, "f"),
        xText("", FMT_NEST_END, 0, 0, 0, "other"),
        xText("", FMT_NEST_START, 0, 0, 0, "open"),
    };
    for (uint16_t wMode : {1001, 1002, 1003}) {
        SCOPED_TRACE(wMode);
        vTable(wMode, t);
        std::vector<std::string> lines;
        const std::string s = sReport(&lines);
        if (wMode == 1003) {
            EXPECT_TRUE(bJsonOk()) << s;
        } else {
            EXPECT_TRUE(bXmlOk()) << s;
            EXPECT_NE(s.find("<_1_a_b_>"), std::string::npos) << s;
            EXPECT_NE(s.find("</inner>"), std::string::npos) << s;
        }
        EXPECT_TRUE(bContains(lines, "Closing 2 open levels")) << s;
    }
}

}  // namespace
