// GENRPT and its two report styles against a point database and a root on
// real private queues: the binary record report with its name, bytes and
// move by the root, the topic's references into system.xml, and the XML
// report with its stamps, scales and escapes, checked by outside readers
// (xmllint and expat).
#include "library_peers.hpp"

#include <bit>
#include <ctime>
#include <sys/stat.h>

#include "binding.hpp"
#include "kernel_fixture.hpp"
#include "report_gen.hpp"
#include "report_pyke.hpp"
#include "report_vornholt.hpp"
#include "saltrune/paths.hpp"
#include "xml_parser.hpp"

using namespace saltrune;
using namespace saltrune::plc;
using namespace saltrune::plc::test;
using namespace saltrune::dbm;

namespace {

constexpr int CHANNEL = 3, RTU = 4;

std::string sBytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

uint32_t uFloat(float f) { return std::bit_cast<uint32_t>(f); }

// Two characters a register, low byte first.
uint32_t uChars(const char* s) { return static_cast<uint8_t>(s[0]) | (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8); }

class Reports : public LibQueues {
protected:
    void SetUp() override {
        LibQueues::SetUp();
        root = std::make_unique<Root>();
        lRootMSQID() = root->q();
        vDbm(CHANNEL, db.q());
        std::filesystem::create_directories(sDir + "/tpl");
        std::filesystem::create_directories(sDir + "/rep");
    }
    void TearDown() override {
        root.reset();
        LibQueues::TearDown();
    }
    void tpl(const std::string& sName, const std::string& sText) { vWriteFile("tpl/" + sName + ".xml", sText); }
    int32_t genrpt(const std::string& sName, const std::string& sDev = "dev", const std::string& sRepDir = "/rep/",
                   int32_t lChannel = CHANNEL, const std::string& sTplDir = "/tpl/") {
        ArgWord frame[GENRPT_ARGS + 1] = {reinterpret_cast<ArgWord>(sTplDir.c_str()),
                                          reinterpret_cast<ArgWord>(sRepDir.c_str()),
                                          reinterpret_cast<ArgWord>(sName.c_str()), static_cast<ArgWord>(lChannel),
                                          static_cast<ArgWord>(RTU), reinterpret_cast<ArgWord>(sDev.c_str()), 99};
        lines = captureDiag(LIB_LOG, [&] { USP_genreport(frame); });
        return static_cast<int32_t>(frame[GENRPT_ARGS]);
    }
    // The files of a directory under the root, by name.
    std::vector<std::string> files(const std::string& sIn = "rep") {
        std::vector<std::string> v;
        if (!std::filesystem::exists(sPath(sIn))) return v;
        for (const auto& e : std::filesystem::directory_iterator(sPath(sIn))) v.push_back(e.path().filename());
        std::sort(v.begin(), v.end());
        return v;
    }
    // The one report of the directory; its bytes through sBytesOut.
    std::string only(std::string* pBytes = nullptr, const std::string& sIn = "rep") {
        const auto v = files(sIn);
        EXPECT_EQ(v.size(), 1u) << ::testing::PrintToString(v);
        if (v.size() != 1) return "";
        if (pBytes) *pBytes = sReadFile(sIn + "/" + v[0]);
        return v[0];
    }
    void vClearReports() {
        for (const auto& f : files()) std::filesystem::remove(sPath("rep/" + f));
    }
    bool bLog(const std::string& s) const { return bLogHas(lines, s); }

    PointDb db;
    std::unique_ptr<Root> root;
    std::vector<std::string> lines;
};

// ---- the style ----

TEST_F(Reports, TheReportElementPicksTheStyle) {
    struct Case {
        const char* sWhat;
        std::string sText;
        uint16_t uStyle;
    } cases[] = {
        {"Vornholt", "<report style=\"Vornholt\" topic=\"t\"></report>", RPT_STYLE_VORNHOLT},
        {"no style", "<report name=\"r\"></report>", RPT_STYLE_PYKE},
        {"another style", "<report style=\"vornholt\"></report>", RPT_STYLE_PYKE},
        {"the style on an element inside", "<report><x style=\"Vornholt\"/></report>", RPT_STYLE_VORNHOLT},
        {"the style outside the report", "<top style=\"Vornholt\"><report/></top>", RPT_STYLE_PYKE},
        {"no report element", "<template style=\"Vornholt\"></template>", 0},
        {"an error before the choice", "<report <", 0},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        tpl("t", c.sText);
        EXPECT_EQ(uReportStyle("/tpl/t.xml"), c.uStyle) << c.sWhat;
    }
    EXPECT_EQ(uReportStyle("/tpl/none.xml"), RPT_STYLE_NO_FILE);

    tpl("t", "<template/>");
    EXPECT_EQ(genrpt("t"), RPT_FAILED);
    EXPECT_TRUE(bLog("GENRPT: Unknown report template style: t"));
    EXPECT_EQ(genrpt("none"), RPT_FAILED);
    EXPECT_TRUE(bLog("GENRPT: cannot read file: /tpl/none.xml"));
    EXPECT_FALSE(bLog("Unknown report template style"));
    EXPECT_TRUE(files().empty());
}

// ---- style Vornholt ----

constexpr char FLOW[] =
    "<report style=\"Vornholt\" name=\"Flow\" topic=\"${device}/flow\" version=\"1.0\">\n"
    "  <field name=\"K\" dst=\"uint16\" addr=\"3\" src=\"constant\">\n  </field>\n"
    "  <field name=\"F\" dst=\"uint16\" addr=\"40\" src=\"uint16\">\n"
    "      <mult val=\"2\"/>\n      <add val=\"1\"/>\n  </field>\n"
    "</report>\n";

TEST_F(Reports, VornholtWritesTheFieldsAndTheRootMovesTheReportToNew) {
    db.vSet(40, PT_UINT16, 1000);
    tpl("flow", FLOW);
    const time_t tBefore = std::time(nullptr);
    ASSERT_EQ(genrpt("flow"), RPT_OK) << ::testing::PrintToString(lines);
    std::string b;
    const std::string sName = only(&b);
    EXPECT_EQ(b, sBytes({3, 0, 0xD1, 0x07})) << "3, then 2 x 1000 + 1";
    // dev~flow~~-<ch>-<rtu>-<Y>-<M>-<D>-<hhmmss>.<tenths>.new
    std::tm t{};
    localtime_r(&tBefore, &t);
    char sDay[32];
    std::snprintf(sDay, sizeof sDay, "%04d-%02d-%02d-", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    EXPECT_EQ(sName.rfind("dev~flow~~-3-4-" + std::string(sDay), 0), 0u) << sName;
    ASSERT_EQ(sName.size(), std::string("dev~flow~~-3-4-2024-01-31-235959.7.new").size()) << sName;
    EXPECT_EQ(sName.substr(sName.size() - 4), ".new");
    EXPECT_EQ(sName[sName.size() - 6], '.');
    EXPECT_TRUE(bLog("VNHLT Style"));
    // The root did the move, each path one quoted word.
    const auto cmds = root->commands();
    ASSERT_EQ(cmds.size(), 1u);
    const std::string sRep = sPath("rep/");
    EXPECT_EQ(cmds[0], "mv -- '" + sRep + sName.substr(0, sName.size() - 4) + ".tmp' '" + sRep + sName + "'");
    EXPECT_EQ(db.requests().size(), 1u) << "one read for the register field";

    // Without a field: no file, no move, success.
    vClearReports();
    tpl("empty", "<report style=\"Vornholt\" topic=\"x\"></report>");
    EXPECT_EQ(genrpt("empty"), RPT_OK);
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(root->commands().size(), 1u);
}

struct FieldCase {
    const char* sWhat;
    std::string sField;
    std::vector<std::pair<uint32_t, uint32_t>> points;  // from address 10
    std::string sBytes;
    bool bBad;
    size_t uReads;
};

TEST_F(Reports, VornholtFieldWidthsRegisterCountsAndFailures) {
    auto field = [](const std::string& sAttrs, const std::string& sInside = "") {
        return "<field name=\"f\" " + sAttrs + ">" + sInside + "</field>";
    };
    const FieldCase cases[] = {
        {"char-8 of uint16: four registers", field("dst=\"char-8\" addr=\"10\" src=\"uint16\""),
         {{PT_UINT16, uChars("ab")}, {PT_UINT16, uChars("cd")}, {PT_UINT16, uChars("ef")}, {PT_UINT16, uChars("gh")}},
         "abcdefgh", false, 4},
        {"char-8 of uint32: two registers", field("dst=\"char-8\" addr=\"10\" src=\"uint32\""),
         {{PT_UINT32, 0x64636261}, {PT_UINT32, 0x68676665}}, "abcdefgh", false, 2},
        {"char-1: no register", field("dst=\"char-1\" addr=\"10\" src=\"uint16\""), {{PT_UINT16, 1}}, "", true, 0},
        {"char-8 of real: no register", field("dst=\"char-8\" addr=\"10\" src=\"real\""), {{PT_UINT16, 1}}, "", true, 0},
        {"uint16 as real: two 16-bit values", field("dst=\"real\" addr=\"10\" src=\"uint16\""),
         {{PT_UINT16, 0x1234}, {PT_UINT16, 0xABCD}}, sBytes({0x34, 0x12, 0xCD, 0xAB}), false, 2},
        {"uint16 as uint32: two 16-bit values", field("dst=\"uint32\" addr=\"10\" src=\"uint16\""),
         {{PT_UINT16, 7}, {PT_UINT16, 8}}, sBytes({7, 0, 8, 0}), false, 2},
        {"all bits of a UINT32 as uint32", field("dst=\"uint32\" addr=\"10\" src=\"uint32\""),
         {{PT_UINT32, 0xFFFFFFFF}}, sBytes({0xFF, 0xFF, 0xFF, 0xFF}), false, 1},
        {"all bits of a UINT32 as real", field("dst=\"real\" addr=\"10\" src=\"uint32\""), {{PT_UINT32, 0xFFFFFFFF}},
         sBytes({0, 0, 0x80, 0xBF}), false, 1},
        {"timestamp is uint32", field("dst=\"timestamp\" addr=\"10\" src=\"sint32\""), {{PT_SINT32, 0x01020304}},
         sBytes({4, 3, 2, 1}), false, 1},
        {"boolean: one byte", field("dst=\"boolean\" addr=\"10\" src=\"bool\""), {{PT_BOOLEAN, 5}}, sBytes({1}), false, 1},
        {"SINT16 as uint16: the low 16 bits", field("dst=\"uint16\" addr=\"10\" src=\"sint16\""),
         {{PT_SINT16, 0xFFFF8001}}, sBytes({1, 0x80}), false, 1},
        {"negative as uint16: 0", field("dst=\"uint16\" addr=\"10\" src=\"sint32\"", "<sub val=\"9\"/>"),
         {{PT_SINT32, 5}}, sBytes({0, 0}), false, 1},
        {"REAL32 scaled as real", field("dst=\"real\" addr=\"10\" src=\"real\"", "<div val=\"4\"/><sub val=\"0.5\"/>"),
         {{PT_REAL32, uFloat(10.0f)}}, sBytes({0, 0, 0x00, 0x40}), false, 1},
        {"division by 0 leaves the value", field("dst=\"uint16\" addr=\"10\" src=\"uint16\"", "<div val=\"0\"/>"),
         {{PT_UINT16, 77}}, sBytes({77, 0}), false, 1},
        {"UINT24 through single precision", field("dst=\"uint32\" addr=\"10\" src=\"uint32\""),
         {{PT_UINT24, 16777217}}, sBytes({0, 0, 0, 1}), false, 1},
        {"unknown dst", field("dst=\"sint64\" addr=\"10\" src=\"sint32\""), {{PT_SINT32, 1}}, "", true, 1},
        {"a text point", field("dst=\"uint16\" addr=\"10\" src=\"uint16\""), {{PT_STRING32, 0}}, "", true, 1},
        {"no point at the address", field("dst=\"uint16\" addr=\"11\" src=\"uint16\""), {{PT_UINT16, 1}}, "", true, 1},
        {"no point at an operation", field("dst=\"uint16\" addr=\"11\" src=\"uint16\"", "<mult val=\"2\"/>"),
         {{PT_UINT16, 1}}, "", true, 1},
        {"EvtDate 9999", "<field name=\"EvtDate1\" dst=\"real\" addr=\"10\" src=\"uint32\"/>", {{PT_UINT32, 9999}},
         sBytes({0, 0x3C, 0x1C, 0x46}), true, 1},
        {"EvtDate 10000", "<field name=\"EvtDate1\" dst=\"real\" addr=\"10\" src=\"uint32\"/>", {{PT_UINT32, 10000}},
         sBytes({0, 0x40, 0x1C, 0x46}), false, 1},
        {"EvtDate 123199", "<field name=\"EvtDate1\" dst=\"real\" addr=\"10\" src=\"uint32\"/>", {{PT_UINT32, 123199}},
         std::string(reinterpret_cast<const char*>(std::array<uint32_t, 1>{uFloat(123199.0f)}.data()), 4), false, 1},
        {"EvtDate 123200", "<field name=\"EvtDate1\" dst=\"real\" addr=\"10\" src=\"uint32\"/>", {{PT_UINT32, 123200}},
         std::string(reinterpret_cast<const char*>(std::array<uint32_t, 1>{uFloat(123200.0f)}.data()), 4), true, 1},
        {"EvtDate not real", "<field name=\"EvtDate1\" dst=\"uint32\" addr=\"10\" src=\"uint32\"/>", {{PT_UINT32, 1}},
         sBytes({1, 0, 0, 0}), false, 1},
    };
    for (const FieldCase& c : cases) {
        vClearReports();
        db.vClearRequests();
        for (int32_t a = 10; a < 20; ++a) db.vSet(a, PT_NULL, 0);
        int32_t a = 10;
        for (auto [t, v] : c.points) db.vSet(a++, t, v);
        if (c.sWhat == std::string("no point at the address") || c.sWhat == std::string("no point at an operation"))
            db.vFailReads(2);
        tpl("f", "<report style=\"Vornholt\" topic=\"t\">" + c.sField + "</report>");
        const int32_t lRes = genrpt("f");
        db.vFailReads(0);
        EXPECT_EQ(lRes, c.bBad ? RPT_FAILED : RPT_OK) << c.sWhat;
        std::string b;
        const std::string sName = only(&b);
        EXPECT_EQ(sName.substr(sName.size() > 4 ? sName.size() - 4 : 0), c.bBad ? ".bad" : ".new") << c.sWhat;
        EXPECT_EQ(b, c.sBytes) << c.sWhat;
        EXPECT_EQ(db.requests().size(), c.uReads) << c.sWhat;
        if (c.bBad) EXPECT_TRUE(bLog("GENRPT: XML Parser: ")) << c.sWhat;
    }
}

TEST_F(Reports, VornholtAttributesCarryOverAndFailuresEndTheParse) {
    db.vSet(10, PT_UINT16, 0x0102);
    db.vSet(11, PT_UINT16, 0x0304);
    // The second field takes dst and src of the first; the uint32 the
    // first is written as (16-bit registers) is not carried over.
    tpl("carry", "<report style=\"Vornholt\" topic=\"t\">"
                 "<field name=\"a\" dst=\"uint32\" addr=\"10\" src=\"uint16\"/>"
                 "<field name=\"b\" addr=\"10\"/>"
                 "<field name=\"c\" dst=\"uint16\"  addr=\"9\" src=\"constant\"/></report>");
    ASSERT_EQ(genrpt("carry"), RPT_OK);
    std::string b;
    only(&b);
    EXPECT_EQ(b, sBytes({2, 1, 4, 3, 2, 1, 4, 3, 9, 0}));

    // A failure keeps what was written and reads nothing more.
    struct Case {
        const char* sWhat;
        std::string sText;
        std::string sBytes;
        const char* sLog;
    } cases[] = {
        {"a field outside the report",
         "<report style=\"Vornholt\" topic=\"t\"><field name=\"a\" dst=\"uint16\" addr=\"1\" src=\"constant\"/>"
         "</report><field name=\"b\"/>",
         sBytes({1, 0}), "GENRPT: XML Parser: improper element nesting: /rep/t~~-3-4-"},
        {"an XML error", "<report style=\"Vornholt\" topic=\"t\"><field name=\"a\" dst=\"uint16\" addr=\"1\" src=\"constant\"/><<",
         sBytes({1, 0}), "GENRPT: XML Parser: Unexpected end of file: /rep/t~~-3-4-"},
        {"a read that fails", "<report style=\"Vornholt\" topic=\"t\"><field name=\"a\" dst=\"uint16\" addr=\"1\" src=\"constant\"/>"
         "<field name=\"b\" addr=\"77\" src=\"uint16\"/><field name=\"c\" addr=\"10\"/></report>",
         sBytes({1, 0}), "GENRPT: XML Parser: error writing report: /rep/t~~-3-4-"},
    };
    for (const Case& c : cases) {
        vClearReports();
        db.vClearRequests();
        tpl("f", c.sText);
        EXPECT_EQ(genrpt("f"), RPT_FAILED) << c.sWhat;
        std::string got;
        EXPECT_EQ(only(&got).substr(0, 7), "t~~-3-4") << c.sWhat;
        EXPECT_EQ(got, c.sBytes) << c.sWhat;
        EXPECT_TRUE(bLog(c.sLog)) << c.sWhat << ::testing::PrintToString(lines);
        EXPECT_LE(db.requests().size(), 1u) << c.sWhat;
    }
    // No database for the channel: a failed read, logged.
    vClearReports();
    tpl("f", "<report style=\"Vornholt\" topic=\"t\"><field name=\"b\" dst=\"uint16\" addr=\"10\" src=\"uint16\"/></report>");
    EXPECT_EQ(genrpt("f", "dev", "/rep/", 7), RPT_FAILED);
    EXPECT_TRUE(bLog("pykeQueryDatabase: VAZ Invalid DBM Channel-7"));
    EXPECT_TRUE(bLog("pykeQueryDatabase: wReadFromRtdb error = -7"));
    EXPECT_EQ(only().substr(only().size() - 4), ".bad");
}

TEST_F(Reports, TheTopicsReferencesComeFromTheDeviceAndSystemXml) {
    const std::string sSystem =
        "<system>\n  <param name=\"saltrune\" val=\"GW7\"/>\n  <param name=\"ip\" val=\"10.0.0.7\"/>\n"
        "  <param name=\"noval\"/>\n  <comms clear=\"1\" unit=\"mins\"/>\n  <param name=\"numbrokers\" val=\"1\"/>\n"
        "  <param name=\"" + std::string(40, 'n') + "\" val=\"" + std::string(40, 'v') + "\"/>\n</system>\n";
    struct Case {
        const char* sTopic;
        std::string sWith, sWithout;
    } cases[] = {
        {"${device}/flow", "dev/flow", "dev/flow"},
        {"${saltrune}/${ip}/x", "GW7/10.0.0.7/x", "UNKNOWN/UNKNOWN/x"},
        {"${nosuch}-${device}", "nosuch-dev", "UNKNOWN-dev"},
        {"${noval}", "10.0.0.7", "UNKNOWN"},  // a param without val takes the one before
        {"a$b$", "a$b$", "a$b$"},
        {"x${ip", "x${ip", "x${ip"},
        {"${}", "", "UNKNOWN"},
        {"${numbrokers}${device}", "1dev", "UNKNOWNdev"},
        {"${nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn}", std::string(31, 'v'), "UNKNOWN"},
    };
    char sOut[RPT_TOPIC_CHARS + 1];
    for (bool bFile : {true, false}) {
        if (bFile)
            vWriteFile("tpl/system.xml", sSystem);
        else
            std::filesystem::remove(sPath("tpl/system.xml"));
        for (const Case& c : cases) {
            qvReplaceFileName(c.sTopic, sOut, "dev", "/tpl/system.xml");
            EXPECT_EQ(std::string(sOut), bFile ? c.sWith : c.sWithout) << c.sTopic << " file " << bFile;
        }
    }
    // Expanded past 255 characters: cut there, nothing written beyond.
    std::memset(sOut, 'Z', sizeof sOut);
    const std::string sLong = std::string(200, 'a') + "${device}";
    qvReplaceFileName(sLong.c_str(), sOut, std::string(100, 'd').c_str(), "/tpl/system.xml");
    EXPECT_EQ(std::string(sOut), std::string(200, 'a') + std::string(55, 'd'));
    // A device name holding path and shell characters stays one file name.
    db.vSet(10, PT_UINT16, 1);
    tpl("t", "<report style=\"Vornholt\" topic=\"${device}/a\"><field name=\"b\" dst=\"uint16\" addr=\"10\" src=\"uint16\"/></report>");
    ASSERT_EQ(genrpt("t", "x'$(touch p)`"), RPT_OK);
    EXPECT_EQ(only().rfind("x'$(touch p)`~a~~-3-4-", 0), 0u) << only();
    EXPECT_FALSE(bExists("p"));
}

TEST_F(Reports, TheMoveTakesAnyReportDirectory) {
    db.vSet(10, PT_UINT16, 5);
    tpl("t", "<report style=\"Vornholt\" topic=\"top\"><field name=\"b\" dst=\"uint16\" addr=\"10\" src=\"uint16\"/></report>");
    const std::string sCanary = sPath("canary");
    struct Case {
        const char* sWhat;
        std::string sDir;  // under the root
    } cases[] = {
        {"a blank and a single quote", "/it's a dir/"},
        {"shell text", "/$(touch " + sCanary + ")`x`;/"},
        {"a tilde and .tmp in the directory", "/a~b.tmp/"},
        {"a path too long for one system command", "/" + std::string(150, 'l') + "/" + std::string(100, 'm') + "/"},
        {"a prefix, no directory", "/rep/pre-"},
    };
    for (const Case& c : cases) {
        const std::string sAt = c.sDir.substr(0, c.sDir.rfind('/') + 1);
        std::filesystem::create_directories(sDir + sAt);
        ASSERT_EQ(genrpt("t", "dev", c.sDir), RPT_OK) << c.sWhat << ::testing::PrintToString(lines);
        std::vector<std::string> got;
        for (const auto& e : std::filesystem::directory_iterator(sDir + sAt)) got.push_back(e.path().filename());
        ASSERT_EQ(got.size(), 1u) << c.sWhat;
        const std::string sLeaf = c.sDir.substr(sAt.size());
        EXPECT_EQ(got[0].rfind(sLeaf + "top~~-3-4-", 0), 0u) << c.sWhat << ": " << got[0];
        EXPECT_EQ(got[0].substr(got[0].size() - 4), ".new") << c.sWhat;
        EXPECT_EQ(sReadFile(sAt.substr(1) + got[0]), sBytes({5, 0})) << c.sWhat;
        std::filesystem::remove(sDir + sAt + got[0]);
        EXPECT_FALSE(std::filesystem::exists(sCanary)) << c.sWhat;
    }
    for (const auto& s : root->commands()) EXPECT_LE(s.size(), SYS_CMD_TEXT_MAX) << s;
    // No script is left behind.
    for (const auto& e : std::filesystem::directory_iterator(sPath("tmp/saltrune")))
        EXPECT_EQ(e.path().filename().string().rfind("genrpt.sh.", 0), std::string::npos) << e.path();

    // Without a root the module renames the report itself.
    root.reset();
    lRootMSQID() = -1;
    vClearReports();
    ASSERT_EQ(genrpt("t"), RPT_OK);
    EXPECT_EQ(only().substr(only().size() - 4), ".new");
}

TEST_F(Reports, OverlongTextsAreCutAndOverlongPathsFail) {
    db.vSet(10, PT_UINT16, 5);
    // Expanded past 255 characters the topic is cut; a file name that long
    // is more than the file system takes: a failure, no file.
    tpl("t", "<report style=\"Vornholt\" topic=\"${device}" + std::string(240, 't') +
                 "\"><field name=\"f\" dst=\"uint16\" addr=\"10\" src=\"uint16\"/></report>");
    EXPECT_EQ(genrpt("t", std::string(30, 'd')), RPT_FAILED);
    EXPECT_TRUE(bLog("GENRPT: topic cut to 255 characters"));
    EXPECT_TRUE(bLog("GENRPT: cannot create /rep/" + std::string(30, 'd') + std::string(225, 't') + "~~-3-4-"));
    EXPECT_TRUE(files().empty());
    // A name cut to 31 characters loses its "EvtDate": no date check.
    const std::string sLongName = std::string(40, 'N') + "EvtDate";
    tpl("t", "<report style=\"Vornholt\" topic=\"t\"><field name=\"" + sLongName +
                 "\" dst=\"real\" addr=\"10\" src=\"uint32\"/></report>");
    ASSERT_EQ(genrpt("t"), RPT_OK) << ::testing::PrintToString(lines);
    EXPECT_EQ(only().rfind("t~~-3-4-", 0), 0u);
    EXPECT_TRUE(bLog("GENRPT: field name cut to 31 characters: " + std::string(31, 'N')));

    // Paths past 511 characters fail before anything is written.
    vClearReports();
    // 451 characters take the "~~" and the suffix, not a topic of 100 more.
    const std::string sDeep = "/" + std::string(220, 'p') + "/" + std::string(228, 'q') + "/";
    std::filesystem::create_directories(sDir + sDeep);
    tpl("t", "<report style=\"Vornholt\" topic=\"" + std::string(100, 't') +
                 "\"><field name=\"f\" dst=\"uint16\" addr=\"10\" src=\"uint16\"/></report>");
    EXPECT_EQ(genrpt("t", "dev", sDeep), RPT_FAILED);
    EXPECT_TRUE(bLog("GENRPT: report path longer than 511 characters"));
    EXPECT_TRUE(std::filesystem::is_empty(sDir + sDeep));
    EXPECT_EQ(genrpt("t", "dev", sDeep + std::string(60, 'r')), RPT_FAILED);
    EXPECT_TRUE(bLog("GENRPT: path longer than 511 characters"));
}

// ---- style Pyke ----

std::string sPyke(const std::string& sFields, const std::string& sSchema = "urn:flow flow.xsd") {
    return "<report style=\"Pyke\" name=\"Flow\" schemalocation=\"" + sSchema + "\" topic=\"t\" version=\"1.0\">\n" +
           sFields + "</report>\n";
}

std::string sField(const std::string& sName, const std::string& sAttrs, const std::string& sInside = "") {
    return "  <field name=\"" + sName + "\" " + sAttrs + ">\n" + sInside + "  </field>\n";
}

// What an outside reader makes of the report: "" when well-formed.
std::string sXmllint(const std::string& sFile) {
    const std::string sCmd = "xmllint --noout " + sShellQuote(sFile) + " 2>&1";
    std::string out;
    if (std::FILE* p = popen(sCmd.c_str(), "r")) {
        char b[512];
        while (std::fgets(b, sizeof b, p)) out += b;
        if (pclose(p) != 0 && out.empty()) out = "xmllint failed";
    }
    return out;
}

class PykeReports : public Reports {
protected:
    void SetUp() override {
        Reports::SetUp();
        const char* s = std::getenv("TZ");
        sOldTz = s ? s : "";
        bHadTz = s != nullptr;
        setenv("TZ", "CST6", 1);  // six hours west of UTC, no daylight saving
        tzset();
    }
    void TearDown() override {
        if (bHadTz)
            setenv("TZ", sOldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        Reports::TearDown();
    }
    // The report's lines after the four of its start.
    std::vector<std::string> fieldLines(const std::string& sText) {
        std::vector<std::string> v;
        size_t pos = 0;
        for (size_t nl; (nl = sText.find('\n', pos)) != std::string::npos; pos = nl + 1) v.push_back(sText.substr(pos, nl - pos));
        if (v.size() >= 4) v.erase(v.begin(), v.begin() + 4);
        return v;
    }
    std::string sOldTz;
    bool bHadTz = false;
};

TEST_F(PykeReports, TheReportIsWellFormedWithOneLinePerField) {
    db.vSet(10, PT_UINT16, 1234);
    tpl("flow", sPyke(sField("Rate", "dst=\"uint16\" addr=\"1.50\" src=\"constant\"") +
                      sField("Total", "dst=\"uint16\" addr=\"10\" src=\"uint16\"", "      <scale mult=\"10\"/>\n")));
    const time_t tBefore = std::time(nullptr);
    ASSERT_EQ(genrpt("flow"), RPT_OK) << ::testing::PrintToString(lines);
    std::string b;
    const std::string sName = only(&b);
    std::tm t{};
    localtime_r(&tBefore, &t);
    char sDay[40];
    std::snprintf(sDay, sizeof sDay, "flow-3-4-%04d-%02d-%02d-", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    EXPECT_EQ(sName.rfind(sDay, 0), 0u) << sName;
    EXPECT_EQ(sName.size(), std::string(sDay).size() + 4 + 4) << sName;
    EXPECT_EQ(b,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<tns:Flow xmlns:tns=\"urn:flow\"\n"
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
              "xsi:schemaLocation=\"urn:flow flow.xsd\">\n"
              "\t<tns:Rate>1.50</tns:Rate>\n"
              "\t<tns:Total>12340</tns:Total>\n"
              "</tns:Flow>\n");
    EXPECT_EQ(sXmllint(sPath("rep/" + sName)), "");
    EXPECT_TRUE(root->commands().empty()) << "written under its final name";
    EXPECT_TRUE(bLog("Pyke GENRPT: Parsing file: flow"));

    // A report without a field: no file, success.
    vClearReports();
    tpl("none", sPyke(""));
    EXPECT_EQ(genrpt("none"), RPT_OK);
    EXPECT_TRUE(files().empty());
}

TEST_F(PykeReports, ScalesOfIntegersAndReals) {
    struct Case {
        const char* sWhat;
        uint32_t uType, uValue;
        std::string sScale;
        const char* sText;
    } cases[] = {
        {"mult", PT_UINT16, 1234, "<scale mult=\"10\"/>", "12340"},
        {"div truncates", PT_UINT16, 1234, "<scale div=\"7\"/>", "176"},
        {"div toward zero", PT_SINT32, static_cast<uint32_t>(-1234), "<scale div=\"7\"/>", "-176"},
        {"div by 0 leaves the value", PT_UINT16, 1234, "<scale div=\"0\"/>", "1234"},
        {"add to a real", PT_REAL32, uFloat(2.5f), "<scale add=\"1\"/>", "3.5"},
        {"div of a real by 0", PT_REAL32, uFloat(2.5f), "<scale div=\"0\"/>", "2.5"},
        {"sub", PT_SINT16, 0xFFFF, "<scale sub=\"5\"/>", "65530"},
        {"the last attribute counts", PT_UINT16, 100, "<scale mult=\"3\" add=\"1\"/>", "101"},
        {"an unknown attribute cancels", PT_UINT16, 100, "<scale mult=\"3\" pow=\"2\"/>", "100"},
        {"no overflow of a product", PT_SINT32, 0x7FFFFFFF, "<scale mult=\"4\"/>", "8589934588"},
        {"boolean", PT_BOOLEAN, 9, "", "1"},
        {"UINT8", PT_UINT8, 0x1FF, "", "255"},
        {"a point without a value", PT_NULL, 0, "", "???"},
    };
    for (const Case& c : cases) {
        vClearReports();
        db.vSet(10, c.uType, c.uValue);
        tpl("s", sPyke(sField("V", "dst=\"uint16\" addr=\"10\" src=\"uint16\"", c.sScale)));
        EXPECT_EQ(genrpt("s"), RPT_OK) << c.sWhat;
        std::string b;
        only(&b);
        ASSERT_GE(fieldLines(b).size(), 1u) << c.sWhat;
        EXPECT_EQ(fieldLines(b)[0], "\t<tns:V>" + std::string(c.sText) + "</tns:V>") << c.sWhat;
        if (std::string(c.sWhat).find("by 0") != std::string::npos)
            EXPECT_TRUE(bLog("pykeQueryDatabase: scale div by 0, value left unscaled")) << c.sWhat;
    }
}

// Registers from address 10 of the stamp of 31 January 2024.
struct StampCase {
    const char* sDst;
    std::vector<uint32_t> regs;
    const char* sText;
};

std::vector<uint32_t> xOmni(const char* s) {
    std::vector<uint32_t> v;
    for (int i = 0; i < 8; ++i) v.push_back(uChars(s + 2 * i));
    return v;
}

TEST_F(PykeReports, StampsOfEachConvention) {
    // The gateway's stamp counts local seconds from 1980.
    std::tm tm{};
    tm.tm_year = 2024 - 1900, tm.tm_mon = 0, tm.tm_mday = 31, tm.tm_hour = 23, tm.tm_min = 59;
    const int64_t T = static_cast<int64_t>(timegm(&tm)) - 315532800;
    const StampCase cases[] = {
        {"daniels_datestamp", {1312024, 2359}, "2024-01-31T23:59:00"},
        {"daniels_datestamp_utc", {1312024, 2359}, "2024-01-31T23:59:00-06:00"},
        {"dfm_datestamp", {13124, 235958}, "2024-01-31T23:59:58"},
        {"dfm_datestamp_utc", {13124, 235958}, "2024-01-31T23:59:58-06:00"},
        {"omni_datestamp", xOmni("01/31/2423:59:58"), "2024-01-31T23:59:58"},
        {"omni_datestamp_utc", xOmni("01/31/2423:59:58"), "2024-01-31T23:59:58-06:00"},
        {"saltrune_datestamp", {static_cast<uint32_t>(T & 0xFFFF), static_cast<uint32_t>(T >> 16)}, "2024-01-31T23:59:00"},
        {"saltrune_datestamp_utc", {static_cast<uint32_t>(T & 0xFFFF), static_cast<uint32_t>(T >> 16)},
         "2024-01-31T23:59:00-06:00"},
    };
    for (const StampCase& c : cases) {
        vClearReports();
        db.vClearRequests();
        for (size_t i = 0; i < c.regs.size(); ++i) db.vSet(10 + static_cast<int32_t>(i), PT_UINT32, c.regs[i]);
        tpl("st", sPyke(sField("When", "dst=\"" + std::string(c.sDst) + "\" addr=\"10\" src=\"uint16\"")));
        ASSERT_EQ(genrpt("st"), RPT_OK) << c.sDst;
        std::string b;
        only(&b);
        ASSERT_GE(fieldLines(b).size(), 1u) << c.sDst;
        EXPECT_EQ(fieldLines(b)[0], "\t<tns:When>" + std::string(c.sText) + "</tns:When>") << c.sDst;
        EXPECT_EQ(db.requests().size(), 1u) << c.sDst << ": one read for the field";
    }
    EXPECT_EQ(uPykeStampKind("omni_datestamp_utc"), PYKE_OMNI_UTC);
    EXPECT_EQ(uPykeStampKind("Daniels_datestamp"), PYKE_PLAIN);
}

TEST_F(PykeReports, TextsAreEscapedAndTheReportStaysWellFormed) {
    // Packed: blanks at both ends dropped, the markup of a register text escaped.
    db.vSet(10, PT_UINT16, uChars("  "));
    db.vSet(11, PT_UINT16, uChars("<&"));
    db.vSet(12, PT_UINT16, uChars(" \""));
    db.vSet(13, PT_UINT16, uChars("> "));
    db.vSet(20, PT_UINT16, uChars("\xE9\x01"));
    db.vSet(21, PT_UINT16, 0);
    db.vSet(22, PT_UINT16, 0);
    db.vSet(23, PT_UINT16, 0);
    tpl("esc", sPyke(sField("Tag", "dst=\"uint16\" addr=\"10\" src=\"char8\"") +
                         sField("Odd", "addr=\"20\" src=\"char8\"") +
                         sField("K", "dst=\"uint16\" addr=\"a&lt;b&amp;&quot;c&gt;\" src=\"constant\""),
                     "urn:x&amp;y a&quot;.xsd"));
    ASSERT_EQ(genrpt("esc"), RPT_OK) << ::testing::PrintToString(lines);
    std::string b;
    const std::string sName = only(&b);
    const auto v = fieldLines(b);
    ASSERT_EQ(v.size(), 4u) << b;
    EXPECT_EQ(v[0], "\t<tns:Tag>&lt;&amp; &quot;&gt;</tns:Tag>");
    EXPECT_EQ(v[1], "\t<tns:Odd>&#xE9;?</tns:Odd>");
    EXPECT_EQ(v[2], "\t<tns:K>a&lt;b&amp;&quot;c&gt;</tns:K>");
    EXPECT_NE(b.find("xmlns:tns=\"urn:x&amp;y\""), std::string::npos) << b;
    EXPECT_NE(b.find("xsi:schemaLocation=\"urn:x&amp;y a&quot;.xsd\">"), std::string::npos) << b;
    EXPECT_EQ(sXmllint(sPath("rep/" + sName)), "");

    // Names that cannot name an element fail the report: never a tag
    // an outside reader rejects.
    vClearReports();
    tpl("bad", sPyke(sField("Good", "dst=\"uint16\" addr=\"1\" src=\"constant\"") +
                     sField("a b", "addr=\"2\"") + sField("Later", "addr=\"3\"")));
    EXPECT_EQ(genrpt("bad"), RPT_FAILED);
    only(&b);
    EXPECT_EQ(fieldLines(b), std::vector<std::string>{"\t<tns:Good>1</tns:Good>"}) << "no end tag, nothing after";
    EXPECT_TRUE(bLog("GENRPT: field name \"a b\" cannot name an element"));
}

TEST_F(PykeReports, FailuresLeaveTheReportAsFarAsItGot) {
    db.vSet(10, PT_UINT16, 1);
    db.vSet(30, PT_STRING32, 0);
    struct Case {
        const char* sWhat;
        std::string sText;
        size_t uFieldLines;
        bool bFile;
        const char* sLog;
    } cases[] = {
        {"a text point", sPyke(sField("A", "dst=\"uint16\" addr=\"10\" src=\"uint16\"") + sField("B", "addr=\"30\"")), 1,
         true, " pykeQueryDatabase: Data type not supported: DTYPE_SHORT_STR"},
        {"a failed read", sPyke(sField("A", "dst=\"uint16\" addr=\"10\" src=\"uint16\"") + sField("B", "addr=\"99\"")), 1,
         true, "GENRPT: XML Parser: error writing report: /rep/x-3-4-"},
        {"a scale outside a field", sPyke("<scale mult=\"2\"/>"), 0, false, "improper element nesting"},
        {"a field outside the report", "<report name=\"R\"></report><field name=\"A\"/>", 0, false,
         "improper element nesting"},
        {"no report name", "<report schemalocation=\"u\">" + sField("A", "addr=\"1\" src=\"constant\"") + "</report>", 0,
         false, "cannot name an element"},
    };
    for (const Case& c : cases) {
        vClearReports();
        tpl("x", c.sText);
        EXPECT_EQ(genrpt("x"), RPT_FAILED) << c.sWhat;
        EXPECT_TRUE(bLog(c.sLog)) << c.sWhat << ::testing::PrintToString(lines);
        if (!c.bFile) {
            EXPECT_TRUE(files().empty()) << c.sWhat;
            continue;
        }
        std::string b;
        EXPECT_EQ(only(&b).substr(only().size() - 4), ".new") << c.sWhat;
        EXPECT_EQ(fieldLines(b).size(), c.uFieldLines) << c.sWhat << b;
        EXPECT_EQ(b.find("</tns:Flow>"), std::string::npos) << c.sWhat;
    }
    // An XML error inside the report leaves the style unknown; one after
    // its end fails the call, the report complete.
    vClearReports();
    tpl("x", sPyke(sField("A", "dst=\"uint16\" addr=\"10\" src=\"uint16\"") + "<<"));
    EXPECT_EQ(genrpt("x"), RPT_FAILED);
    EXPECT_TRUE(bLog("GENRPT: Unknown report template style: x"));
    EXPECT_TRUE(files().empty());
    tpl("x", sPyke(sField("A", "dst=\"uint16\" addr=\"10\" src=\"uint16\"")) + "<<");
    EXPECT_EQ(genrpt("x"), RPT_FAILED);
    EXPECT_TRUE(bLog("GENRPT: XML Parser: Unexpected end of file: /rep/x-3-4-"));
    EXPECT_EQ(sXmllint(sPath("rep/" + only())), "");

    // A second report element writes nothing into the closed report.
    vClearReports();
    tpl("two", sPyke(sField("A", "addr=\"1\" src=\"constant\"")) + sPyke(sField("B", "addr=\"2\" src=\"constant\"")));
    EXPECT_EQ(genrpt("two"), RPT_OK);
    std::string b;
    only(&b);
    EXPECT_EQ(fieldLines(b), (std::vector<std::string>{"\t<tns:A>1</tns:A>", "</tns:Flow>"}));
    EXPECT_EQ(sXmllint(sPath("rep/" + only())), "");
}

TEST_F(PykeReports, OverlongTextsAreCut) {
    // 256 characters, all the reader takes.
    const std::string sSchema = "urn:" + std::string(252, 's');
    tpl("long", "<report name=\"" + std::string(40, 'R') + "\" schemalocation=\"" + sSchema + "\">" +
                    sField(std::string(50, 'F'), "addr=\"" + std::string(40, '7') + "\" src=\"constant\"") + "</report>");
    ASSERT_EQ(genrpt("long"), RPT_OK) << ::testing::PrintToString(lines);
    std::string b;
    only(&b);
    EXPECT_NE(b.find("<tns:" + std::string(31, 'R') + " xmlns:tns=\"" + sSchema.substr(0, 255) + "\""), std::string::npos);
    EXPECT_NE(b.find("\t<tns:" + std::string(31, 'F') + ">" + std::string(31, '7') + "</tns:"), std::string::npos);
    EXPECT_EQ(sXmllint(sPath("rep/" + only())), "");
    // An output path past 255 characters fails before any file.
    vClearReports();
    EXPECT_EQ(genrpt("long", "dev", "/rep/" + std::string(240, 'p')), RPT_FAILED);
    EXPECT_TRUE(files().empty());
}

// ---- through a program ----

// reports.img: messages TDIR 1, RDIR 2, TNAME 3, DEV 4; analogs CHAN 1,
// RTU 2, RES 3, RUNS 4; booleans F0 1, G_RPT 2.
class ReportProgram : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        ASSERT_EQ(uStart("reports.img"), 0);
        xTakeErrors();
        char tmpl[] = "/tmp/plcrptXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        sDir = tmpl;
        setenv("SALTRUNE_ROOT", sDir.c_str(), 1);
        std::filesystem::create_directories(sDir + "/tpl");
        std::filesystem::create_directories(sDir + "/rep");
        lRootMSQID() = -1;
    }
    void TearDown() override {
        unsetenv("SALTRUNE_ROOT");
        std::filesystem::remove_all(sDir);
        KernelFixture::TearDown();
    }
    void run() {
        k->vSetBoo(2, 1);
        k->interp.tic_dec(k->blocks.blk_seq(1));
        EXPECT_EQ(k->uBoo(2), 0) << "GENRPT did not run";
    }
    std::string sDir;
};

TEST_F(ReportProgram, GenrptThroughTheBinding) {
    std::ofstream(sDir + "/tpl/k.xml") << sPyke(sField("K", "addr=\"7\" src=\"constant\""));
    k->messages.msg_write(1, "/tpl/");
    k->messages.msg_write(2, "/rep/");
    k->messages.msg_write(3, "k");
    k->messages.msg_write(4, "dev");
    k->vSetAna(1, 0x10003);  // the low 16 bits: channel 3
    k->vSetAna(2, 4);
    k->vSetAna(3, 99);
    run();
    EXPECT_EQ(k->lAna(3), 0);
    std::vector<std::string> got;
    for (const auto& e : std::filesystem::directory_iterator(sDir + "/rep")) got.push_back(e.path().filename());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind("k-3-4-", 0), 0u) << got[0];
    k->messages.msg_write(3, "none");
    run();
    EXPECT_EQ(k->lAna(3), 1);
    EXPECT_TRUE(xTakeErrors().empty()) << "a failed report is a result, never a kernel error";
}

}  // namespace
