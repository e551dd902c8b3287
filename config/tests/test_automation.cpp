// Objects and files of the automation family: what each object puts into the
// model and its report shows, and the files as their readers read them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "automation/automation_labels.hpp"
#include "automation/automation_steps.hpp"
#include "automation/automation_writers.hpp"
#include "build/writers.hpp"
#include "front/front.hpp"
#include "model/model.hpp"
#include "model_fixture.hpp"
#include "saltrune/files/automation_config.hpp"
#include "uff_builder.hpp"

namespace fs = std::filesystem;

namespace {

using uff_test::Bytes;
using uff_test::Le;
using uff_test::Obj;
using namespace uff;

// Builds byte images of automation objects, sends them through the UFF parser and checks the
// results in three places: the model M, the console report and the files the build steps write. A
// test usually goes from a builder to sRun, then vBuild, then reads the output raw or through
// saltrune::bLoadFile. The model, the settings S and the write-failure counter are globals, so
// tests that parse once per table row call vFresh first, and values set by hand in M or S must
// come after it. Several builders take an announced size apart from the data, so a test can make
// the two disagree.
bool bHas(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// ------------------------------------------------------------ object builders

struct Field {
    uint32_t first;  // register offset, or line | index << 16
    // The report prints the swap word as four hexadecimal digits, so 0x12 appears as 0012.
    uint16_t count, format, swap;
    const char* name;
    const char* units;
    const char* tail;  // math 1 (or the replacement name)
    int32_t addr;
};

// Strings must fit their widths, because Le::text copies strlen bytes into a buffer of exactly
// that width. A field takes 4+2+2+2+32+12+48+4 = 106 bytes. A tableSize of zero or more replaces
// the computed size and leaves the fields as they are.
Bytes vReport(const char* name, uint16_t mode, const std::vector<Field>& fields, long tableSize = -1) {
    Le b;
    b.text(name, 128).u16(mode).text("Publisher", 32).text("Header", 128).u16(3);
    // The size is a u16 at offset 128+2+32+128+2 = 292, with a zero u16 after it at 294. Two
    // fields announce 212.
    b.u16(static_cast<uint16_t>(tableSize < 0 ? static_cast<long>(106 * fields.size()) : tableSize)).u16(0);
    for (const Field& f : fields)
        b.u32(f.first).u16(f.count).u16(f.format).u16(f.swap).text(f.name, 32).text(f.units, 12).text(f.tail, 48).u32(
            static_cast<uint32_t>(f.addr));
    return b.b;
}

// The record is 90 bytes long: 4+64+16+2 = 86 bytes, then the channel at offset 86 and the RTU at
// 88. The processing test relies on these offsets.
Bytes vProcesses(uint16_t chan, uint16_t rtu) {
    return Le{}.u32(5000).text("/var/reports", 64).text("GRP", 16).u16(1).u16(chan).u16(rtu).b;
}

// n rows whose first word is first, first + 1, ...
Bytes vRows(int n, int first, long announced = -1) {
    Le b;
    // A row is 80 bytes: 15 words of 4, a 16-byte text and one last word.
    b.u32(static_cast<uint32_t>(announced < 0 ? 80L * n : announced));
    for (int i = 0; i < n; ++i) {
        // Word w of row i holds first + i + 100 * w, so among these 15 words the value tells the
        // column. With first = 4 the row reads 4, 104 and so on up to 1404, and the word after the
        // text is 904.
        for (int w = 0; w < 15; ++w) b.u32(static_cast<uint32_t>(first + i + 100 * w));
        b.text("TEST", 16).u32(static_cast<uint32_t>(900 + first + i));
    }
    return b.b;
}

Bytes vMdSystem(const char* gateway, int brokers) {
    Le b;
    b.text(gateway, 128).text("10.0.0.1", 64);
    for (int i = 0; i < 6; ++i) b.u32(static_cast<uint32_t>(i + 1));
    // A broker entry is 128+2+2+128+2 = 262 bytes, and the table length counts bytes, not entries.
    b.u32(static_cast<uint32_t>(262 * brokers));
    for (int i = 0; i < brokers; ++i) b.text("broker", 128).u16(1883).u16(8883).text("local", 128).u16(7000);
    return b.b;
}

Bytes vMeasPubl(int rows) {
    Le b;
    // A row is 78 bytes: 12 words of 2, a 32-byte script name, three more words and a 16-byte
    // text.
    b.u16(2).u32(1500).text("MeasPub", 32).u32(static_cast<uint32_t>(78 * rows));
    for (int i = 0; i < rows; ++i) {
        for (int w = 0; w < 12; ++w) b.u16(static_cast<uint16_t>(i * 10 + w));
        b.text("logic.sh", 32).u16(1).u16(2).u16(3).text("42", 16);
    }
    return b.b;
}

struct Line {
    // Selects the prefix of the label in the written file: 0 gives none, 1 gives "*", 2 gives "#"
    // and 5 gives "WM=5?" in the cases below.
    uint8_t mode;
    // A label starting with "+" is replaced by the tag name of the line's channel, RTU and
    // address, or by the five-digit address when no tag matches.
    const char* label;
    const char* fmt;
    uint16_t chan, rtu;
    uint32_t addr;
    const char* end;
};
// A line is 1+20+2+2+2+4+2 = 33 bytes. The title and password take 48 bytes before the u32 length.
Bytes vCss(const char* title, const char* password, const std::vector<Line>& lines, long announced = -1) {
    Le b;
    b.text(title, 32).text(password, 16).u32(static_cast<uint32_t>(announced < 0 ? 33L * lines.size() : announced));
    for (const Line& l : lines)
        b.u8(l.mode).text(l.label, 20).text(l.fmt, 2).u16(l.chan).u16(l.rtu).u32(l.addr).text(l.end, 2);
    return b.b;
}

// Any announced length, negative ones included; by default the lines' bytes.
Bytes vBash(const char* name, const std::vector<std::string>& lines, long announced = LONG_MIN) {
    Le b;
    // LONG_MIN marks "not given" here, where the other builders use -1, because a negative length
    // is itself a test case.
    b.text(name, 32).u32(static_cast<uint32_t>(announced == LONG_MIN ? 81L * static_cast<long>(lines.size()) : announced));
    for (const std::string& l : lines) b.text(l.c_str(), 81);
    return b.b;
}

// The record is 80 bytes, with chan at offset 72. The short-object test cuts it at 40, which keeps
// the three words after the load name and loses the channel.
Bytes vMeter(const char* load, uint16_t chan) {
    return Le{}.text(load, 32).u16(1).u16(2).u16(1).text("1.5", 32).u16(4).u16(chan).u16(7).u16(300).u16(2).b;
}

// ------------------------------------------------------------ fixture

class Automation : public uff_test::ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        char tmpl[] = "/tmp/uff_automation_XXXXXX";
        // mkdtemp writes the final name over the X characters, so tmpl has to be a writable array
        // and not a pointer to a literal.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        // Output goes to R and the installed system is imitated under sys. Both lie below tmp_, so
        // one removal clears them and one directory walk can search them both.
        dir_ = tmp_ / "R";
        sys_ = tmp_ / "sys";
        fs::create_directories(dir_);
        fs::create_directories(sys_ / "usr/saltrune/bin");
        ::setenv("SALTRUNE_ROOT", sys_.c_str(), 1);
        g_iWriteFailures = 0;
    }
    void TearDown() override {
        ::unsetenv("SALTRUNE_ROOT");
        // With an error_code, remove_all reports a failure instead of throwing, so the base
        // TearDown still runs and closes the streams.
        std::error_code ec;
        fs::remove_all(tmp_, ec);
        ModelFixture::TearDown();
    }

    // The objects, then two fillers so that the count is legal; the report.
    std::string sRun(const std::vector<Obj>& objs) {
        std::vector<Obj> all = objs;
        all.push_back({"zz8", {0}});
        all.push_back({"zz9", {0}});
        image_ = uff_test::vBuildUff(all);
        // A damaged object does not fail the parse: the result is still 0, and the damage shows
        // only as ERROR lines in the returned report.
        EXPECT_EQ(ParseUff(image_.data(), image_.size(), static_cast<uint32_t>(all.size())), 0);
        return sConsole();
    }
    // Works on whatever the global model holds, so it follows sRun. The steps log to log_, which
    // sLog reads, while their errors go to the console.
    void vBuild() {
        BuildRun b{};
        b.R = R();
        b.log = log_;
        vStepReports(b);
        vStepAutomation(b);
        vStepMeters(b);
    }

    // A new model, settings, streams and output directory, for table rows.
    void vFresh() {
        vResetModel();
        S = Settings{};
        S.DbgFlg = 1;
        // Has to follow the reset of S, which drops S.pDbg; vClearStreams opens new streams and
        // sets the pointer again. The tree under sys_ is not emptied here.
        vClearStreams();
        std::error_code ec;
        fs::remove_all(dir_, ec);
        fs::create_directories(dir_);
        g_iWriteFailures = 0;
    }

    std::string R() const { return dir_.string(); }
    Bytes vFile(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        // A missing file and an empty one both give an empty vector, so tests for absence use
        // fs::exists instead.
        if (!in) return {};
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    std::string sFile(const std::string& name) {
        const Bytes b = vFile(name);
        return std::string(b.begin(), b.end());
    }
    unsigned uMode(const fs::path& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return 0;
        // The mask drops the file type and keeps the permission bits along with setuid, setgid and
        // sticky. The 0 above stands for a file that cannot be examined.
        return st.st_mode & 07777;
    }

    Bytes image_;
    fs::path tmp_, dir_, sys_;
};

// ------------------------------------------------------------ report definitions

TEST_F(Automation, ReportDefinitionReport) {
    const Field nest{0x00020001, 8, 48, 0x12, "Search", "psi", "Replace", 40001};
    // Format 72 has no name and is printed as ?-72-?. The first word 12 is shown as offset 00012
    // in mode 7.
    const Field odd{12, 2, 72, 0, "Flow", "m3", "x*2", 5};
    const Field unnamed{0, 1, 20, 0, "N", "", "", 1};
    struct Case {
        const char* what;
        uint16_t mode;
        std::vector<Field> fields;
        std::vector<const char*> lines;
        const char* absent;
    } const cases[] = {
        {"text mode", 1003, {nest, odd},
         {"\n  Output Mode   : 1003 (Reading ASCII TEXT FILE)", "\n Line Ndx MxStr Format Swap SearchText",
          "\n    1   2  8 NestStrt 0012 Search       psi      Replace  ", " 40001", " 2 ?-72-? 0000",
          "\n  Table Size    : 212"},
         "Offset Cnt"},
        {"mode 7", 7, {odd}, {"\n  Output Mode   : 7\n", "\n Offset Cnt Format Swap Name", "\n 00012  2 ?-72-? 0000"},
         "Line Ndx"},
        {"named mode", 3, {unnamed}, {"\n  Output Mode   : 3 (RTDB -> JSON)", " 1 ?? 20 ?? 0000"}, "Line Ndx"},
        {"no fields", 128, {}, {" (RTDB -> Compressed Binary, Base64 encoded to SparkPlugB)", "\n  Table Size    : 0\n Offset"},
         "ERROR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vFresh();
        const std::string s = sRun({{"preport007", vReport("Daily", c.mode, c.fields)}});
        for (const char* l : c.lines) EXPECT_TRUE(bHas(s, l)) << l << "\n" << s;
        // The line and index columns belong to the text mode and the offset column to the other
        // modes, so the heading of the other form must not appear.
        EXPECT_FALSE(bHas(s, c.absent)) << s;
        ASSERT_EQ(M.aut.reports.size(), 1u);
        // The number comes from the digits at the end of the object name: preport007 gives 7.
        EXPECT_EQ(M.aut.reports[0].wNumber, 7);
        EXPECT_EQ(M.aut.reports[0].def.fields.size(), c.fields.size());
    }
}

TEST_F(Automation, ReportFileCarriesTheDefinitionInItsForm) {
    const Field f{0x00050003, 16, 6, 1, "Tank", "ft", "ReplacementName", 30001};
    const Bytes obj = vReport("Levels", 1001, {f, f});
    sRun({{"preport012", obj}});
    vBuild();
    const Bytes file = vFile("preport012");
    Bytes want = obj;
    // In the file the size fills all four bytes from offset 292. Two fields make 212, which fits
    // the low half, so the upper two bytes must be zero and the rest equals the object.
    want[294] = want[295] = 0;  // the table size as u32
    EXPECT_EQ(file, want);

    ReportDefinition d;
    ASSERT_TRUE(saltrune::bLoadFile((dir_ / "preport012").string(), d));
    ASSERT_EQ(d.fields.size(), 2u);
    EXPECT_EQ(d.fields[1].wLine, 3);
    EXPECT_EQ(d.fields[1].wIndex, 5);
    EXPECT_EQ(d.fields[1].sReplacement(), "ReplacementName");
    EXPECT_EQ(d.fields[1].lRtdbAddr, 30001);
}

TEST_F(Automation, FieldTablePastItsObjectTakesWholeRecords) {
    const Field f{1, 1, 3, 0, "A", "", "", 1};
    Bytes obj = vReport("Short", 0, {f, f, f});
    // The announced size stays 3 * 106 = 318 while 268 bytes remain. That holds two whole records,
    // and the 56 bytes left over are dropped.
    obj.resize(obj.size() - 50);  // the third record is cut
    const std::string s = sRun({{"preport001", obj}});
    EXPECT_TRUE(bHas(s, "ERROR: @@preport001@@ field table of 3 entries, 2 inside the object used")) << s;
    vBuild();
    ReportDefinition d;
    ASSERT_TRUE(saltrune::bLoadFile((dir_ / "preport001").string(), d));
    EXPECT_EQ(d.fields.size(), 2u);
}

// ------------------------------------------------------------ the automation processor

TEST_F(Automation, ProcessingFileWithSystemStatusRtuAndTwoBlocks) {
    struct Case {
        uint16_t sysChan, sysRtu;
        // The system status pair replaces the pair of the processes object as soon as either half
        // is nonzero: 0 and 5 is written as it stands, and only 0 and 0 falls back to 11 and 12.
        uint16_t wantChan, wantRtu;
    } const cases[] = {{3, 7, 3, 7}, {0, 0, 11, 12}, {0, 5, 0, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sysRtu);
        vFresh();
        const Bytes proc = vProcesses(11, 12);
        sRun({{"processes", proc}, {"reptproc001", vRows(2, 1)}, {"reptproc011", vRows(1, 50)}});
        // Set between parsing and building, since vFresh resets the model and the pair is needed
        // when the file is written.
        M.rtu.uSystemChan = c.sysChan;
        M.rtu.uSystemRtu = c.sysRtu;
        vBuild();
        // Three rows of 80 bytes, summed over both row objects.
        EXPECT_EQ(M.aut._lRP_ByteCount, 240u);
        const Bytes f = vFile("ReportProc.1.cfg");
        ASSERT_EQ(f.size(), 4u + 90 + 4 + 240);
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), Le{}.u16(1).u16(1).b);
        EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 90), Bytes(proc.begin(), proc.begin() + 86));
        // The file puts two u16 ones before the record, so the channel moves from offset 86 to 90
        // and the RTU from 88 to 92. The row byte count follows at 94.
        EXPECT_EQ(f[90] | f[91] << 8, c.wantChan);
        EXPECT_EQ(f[92] | f[93] << 8, c.wantRtu);
        EXPECT_EQ(Bytes(f.begin() + 94, f.begin() + 98), Le{}.u32(240).b);

        AutomationConfig cfg;
        ASSERT_TRUE(saltrune::bLoadFile((dir_ / "ReportProc.1.cfg").string(), cfg));
        ASSERT_EQ(cfg.rows.size(), 3u);
        EXPECT_EQ(cfg.rows[0].lChannel, 1);
        EXPECT_EQ(cfg.rows[1].lChannel, 2);
        EXPECT_EQ(cfg.rows[2].lChannel, 50);
        // The last word of a row is 900 + first + i, here 900 + 50 + 0. The rows keep the order of
        // their objects.
        EXPECT_EQ(cfg.rows[2].lRpnIndex, 950);
        EXPECT_EQ(saltrune::sCharField(cfg.rows[2].acTest), "TEST");
    }
}

TEST_F(Automation, RowsWithoutProcessesObjectWriteNoFile) {
    sRun({{"reptproc001", vRows(1, 1)}});
    vBuild();
    EXPECT_FALSE(fs::exists(dir_ / "ReportProc.1.cfg"));
    // The error is raised by the build and not by the parse, so the console is read again here
    // instead of using the result of sRun.
    EXPECT_TRUE(bHas(sConsole(), "ERROR: 1 processing row objects but no processes object: ReportProc.1.cfg not written"));
}

TEST_F(Automation, RowBlockReport) {
    struct Case {
        const char* name;
        const char* announce;
    } const cases[] = {
        {"reptproc011", "\n  ReportProc Index: 11   <=== \"RPN-Logic\" ===>"},
        {"reptproc055", "\n  ReportProc Index: 55   <=== \"Read JSON-Payloads\" ===>"},
        {"reptproc020", "\n  ReportProc Index: 20   <??? ReportProcIndex=20 ??" "?>"},
    };
    for (const Case& c : cases) {
        vFresh();
        const std::string s = sRun({{c.name, vRows(1, 4)}});
        EXPECT_TRUE(bHas(s, c.announce)) << s;
        EXPECT_TRUE(bHas(s, "\n  4 104 204  304 404  504 604  704  804 904 1004 1104 1204 1304 1404 TEST 904")) << s;
    }
}

// Announcing 240 bytes with 80 present keeps one row. Announcing 100 with 160 present also keeps
// one, because the 20 bytes beyond it are no whole row. Two bytes cannot hold the u32 length, yet
// the block is still added, with no rows.
TEST_F(Automation, RowTablesPastTheirObjectsAreCut) {
    struct Case {
        const char* what;
        Bytes obj;
        size_t rows;
        const char* error;
    } const cases[] = {
        {"announced past the end", vRows(1, 1, 240), 1, "row table of 3 entries, 1 inside the object used"},
        {"not whole rows", vRows(2, 1, 100), 1, "row table of 100 bytes is not whole 80-byte records"},
        {"no count", Bytes{1, 2}, 0, "holds no table size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vFresh();
        const std::string s = sRun({{"reptproc001", c.obj}});
        ASSERT_EQ(M.aut.rowBlocks.size(), 1u);
        EXPECT_EQ(M.aut.rowBlocks[0].rows.size(), c.rows);
        // uBytes counts the rows kept, not the announced size, so it agrees with the data that
        // gets written.
        EXPECT_EQ(M.aut.rowBlocks[0].uBytes, 80 * c.rows);
        EXPECT_TRUE(bHas(s, c.error)) << s;
    }
}

// ------------------------------------------------------------ measurement publisher and system

TEST_F(Automation, MeasurementFilesAndGatewayName) {
    // An empty gateway name is filled from the system name with blanks turned into underscores. A
    // name given in the object keeps its blanks.
    struct Case {
        const char* gateway;
        const char* want;
    } const cases[] = {{"", "North_Pump_3"}, {"Gate Way", "Gate Way"}};
    for (const Case& c : cases) {
        vFresh();
        std::strcpy(M.sys.SaltruneSys.name, "North Pump 3");
        const Bytes pub = vMeasPubl(2), md = vMdSystem(c.gateway, 1);
        sRun({{"measpubl", pub}, {"md_system", md}, {"processes", vProcesses(0, 0)}, {"reptproc001", vRows(1, 1)}});
        BuildRun b{};
        b.R = R();
        b.log = log_;
        vWriteMeasurementPublisher(R(), log_);
        // Read before vStepAutomation writes the same file again, so that the bytes of both
        // writers can be compared.
        const Bytes first = vFile("MD_System.1.cfg");
        vStepAutomation(b);

        // The file is the object unchanged behind two u16 ones, four bytes in all.
        Bytes wantPub = Le{}.u16(1).u16(1).b;
        wantPub.insert(wantPub.end(), pub.begin(), pub.end());
        EXPECT_EQ(vFile("MeasurementPublisher.1.cfg"), wantPub);
        MdSystemFile f;
        ASSERT_TRUE(saltrune::bLoadFile((dir_ / "MD_System.1.cfg").string(), f));
        EXPECT_EQ(saltrune::sCharField(f.settings.acGateway), c.want);
        ASSERT_EQ(f.brokers.size(), 1u);
        EXPECT_EQ(f.brokers[0].wGatewayPort, 8883);
        EXPECT_EQ(vFile("MD_System.1.cfg"), first) << "both writers write the same bytes";
        EXPECT_EQ(first.size(), 4u + md.size());
    }
}

TEST_F(Automation, MeasurementReport) {
    const std::string s = sRun({{"measpubl", vMeasPubl(1)}, {"md_system", vMdSystem("GW", 1)}});
    EXPECT_TRUE(bHas(s, "\n  Publisher           : MeasPub")) << s;
    EXPECT_TRUE(bHas(s, "\n  Locate Table Size   : 78"));
    EXPECT_TRUE(bHas(s, "\n  0   1  2    3  4    5    6  7    8  9   10 11 logic.sh    1 2\n\t\t\t    3 42")) << s;
    EXPECT_TRUE(bHas(s, "\n    broker    1883   8883        local 7000"));
    EXPECT_EQ(M.aut.wNumMeasurementPublisher, 1);
}

// ------------------------------------------------------------ custom reports

TEST_F(Automation, CustomReportLabels) {
    TagNode* t = M.db.tags.append();
    t->lChannel = 2;
    t->lRtuAddress = 9;
    // The low 19 bits hold the address, here 100000 plus the number used in the report line, so
    // line address 123 matches 100123. The records must stay in ascending address order for the
    // halving search.
    for (uint32_t a : {100u, 123u, 200u}) t->records.push_back({(3u << 26) | (100000u + a), "Tag " + std::to_string(a)});
    t->records[1].sName = "Tank Level";
    M.db.uTagNameLength = 16;

    // The first line names RTU 8, which has no tags, and the third names address 150, which has no
    // record; both fall back to the address. The fourth has a label of its own, and "+Named" shows
    // that text after the plus does not stop the lookup.
    const std::string s = sRun({{"css.004", vCss("My Report", "se cret",
                                                 {{0, "+", "F1", 2, 8, 123, "\\n"},
                                                  {5, "+", "F2", 2, 9, 123, ""},
                                                  {1, "+", "I ", 2, 9, 150, "XX"},
                                                  {2, "Flow=rate*#", "R ", 2, 9, 200, ""},
                                                  {0, "+Named", "F1", 2, 9, 200, ""}})}});
    EXPECT_TRUE(bHas(s, "Wouldn't you like to know?"));
    EXPECT_FALSE(bHas(s, "se cret"));
    vBuild();
    // Blanks become underscores. In a literal label "=", "*" and "#" become "-", "@" and "$", so
    // Flow=rate*# is written as Flow-rate@$ behind its "#" prefix.
    EXPECT_EQ(sFile("css.004"),
              "Title=My_Report\nPassword=se_cret"
              "\n{000}=00123=F1 2:8:123 \\n"
              "\n{001}=WM=5?Tank_Level=F2 2:9:123 "
              "\n{002}=*00150=I  2:9:150 XX"
              "\n{003}=#Flow-rate@$=R  2:9:200 "
              "\n{004}=Tag_200=F1 2:9:200 "
              "\n");
    // The file carries the password in plain text, so only its owner may read or write it.
    EXPECT_EQ(uMode(dir_ / "css.004"), 0600u);
}

// A line takes 33 bytes. 70 gives two lines and ignores the 4 bytes left over without an error,
// and 99 asks for a third line that is not there. Only the low 16 bits of the length count, so
// 65536 + 33 gives one line.
TEST_F(Automation, CustomReportLinesFromTheTable) {
    struct Case {
        long announced;
        size_t lines;
        bool error;
    } const cases[] = {{66, 2, false}, {70, 2, false}, {99, 2, true}, {65536 + 33, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        vFresh();
        const std::string s = sRun({{"css.001", vCss("T", "p", {{0, "A", "F", 1, 1, 1, ""}, {0, "B", "F", 1, 1, 2, ""}},
                                                     c.announced)}});
        ASSERT_EQ(M.aut.customReports.size(), 1u);
        EXPECT_EQ(M.aut.customReports[0].lines.size(), c.lines);
        EXPECT_EQ(bHas(s, "ERROR: @@css.001@@ line table"), c.error) << s;
    }
}

TEST(AutomationTags, HalvingSearchFindsEveryAddressAndNoOther) {
    // Covers the empty list and both odd and even lengths, where a halving search can miss an end.
    for (size_t n = 0; n <= 9; ++n) {
        std::vector<TagRecord> recs;
        // Records sit at 10, 20 and so on up to 10 * n. Bit 26 lies above the 19 address bits, so
        // the search has to mask the word before comparing.
        for (size_t i = 0; i < n; ++i) recs.push_back({static_cast<uint32_t>(10 * (i + 1)) | (1u << 26), "t"});
        // Runs from below the first record to 10 past the last, including the gaps between
        // records.
        for (uint32_t a = 0; a <= 10 * (n + 1); ++a) {
            const TagRecord* r = pFindTagByAddress(recs, a);
            const bool want = a % 10 == 0 && a >= 10 && a <= 10 * n;
            ASSERT_EQ(r != nullptr, want) << n << " " << a;
            if (r) {
                EXPECT_EQ(r->uWord & 0x7FFFF, a);
            }
        }
    }
}

// ------------------------------------------------------------ scripts

TEST_F(Automation, TildeTranslation) {
    // The text is read from left to right and "~~" is consumed as a pair: "~~~p" is "~" followed
    // by "~p", which gives "~| ". A tilde before other letters, or at the end of the line, becomes
    // a backslash.
    struct Case {
        const char* in;
        const char* out;
    } const cases[] = {
        {"ps~pgrep x", "ps| grep x"}, {"a~~b", "a~b"},          {"echo ~n", "echo \\n"},
        {"~~~p", "~| "},                {"x~", "x\\"},            {"plain", "plain"},
        {"~p~~~t", "| ~\\t"},
    };
    for (const Case& c : cases) {
        S._alCustFlags[OPT_BASH_USES_TILDE] = 0;
        EXPECT_EQ(sTranslateScriptLine(c.in), c.out) << c.in;
        // With the option set, tildes belong to the script and the line passes through unchanged.
        S._alCustFlags[OPT_BASH_USES_TILDE] = 1;
        EXPECT_EQ(sTranslateScriptLine(c.in), c.in) << c.in;
    }
}

TEST_F(Automation, ScriptFileModeAndLink) {
    const fs::path bin = sys_ / "usr/saltrune/bin";
    { std::ofstream(bin / "old.blnk") << "x"; }
    // "../evil" would lead out of the bin directory if it were used as a link name. The object
    // itself is valid, so its script file is still written.
    const std::string s = sRun({{"bash.007", vBash("my script", {"echo ~p", "ls"})}, {"bash.008", vBash("../evil", {"rm"})}});
    vBuild();
    EXPECT_EQ(sFile("bash.007"), "#!/bin/sh\n# Script Name=my_script\necho | \nls\n\n");
    EXPECT_EQ(uMode(dir_ / "bash.007"), 0755u);
    EXPECT_EQ(uMode(dir_ / "bash.008"), 0755u);
    // The build removes .blnk entries that were there before, so links of scripts no longer
    // configured do not remain.
    EXPECT_FALSE(fs::exists(bin / "old.blnk"));
    ASSERT_TRUE(fs::is_symlink(bin / "my_script.blnk"));
    // The link points to the installed config directory under SALTRUNE_ROOT, not to the output
    // directory R. read_symlink returns the stored path, so the target need not exist.
    EXPECT_EQ(fs::read_symlink(bin / "my_script.blnk"), sys_ / "usr/saltrune/config/bash.007");
    // Starts at tmp_ and not at bin, because a link made from "../evil" would land one level above
    // bin.
    for (const auto& e : fs::recursive_directory_iterator(tmp_))
        EXPECT_EQ(e.path().filename().string().find("evil"), std::string::npos) << e.path();
    EXPECT_EQ(uff_test::uCount(sConsole(), "ERROR: script 008 is named \"../evil\", which is no plain file name"), 1u);
    EXPECT_TRUE(bHas(sLog(), "\nBASH==> chmod 0755 " + R() + "/bash.007 2>/dev/null\n"));
    EXPECT_TRUE(bHas(sLog(), "\nWriting 2 BASH Scripts"));
    (void)s;
}

// Unlike the row and report tables, a script length is rounded up: 100 bytes are one line of 81
// and part of another, so two lines. 405 bytes ask for five lines where three exist, which is an
// error, while a negative length gives no lines and no error.
TEST_F(Automation, ScriptLinesFromTheLength) {
    struct Case {
        const char* what;
        long announced;
        size_t lines;
        bool error;
    } const cases[] = {
        {"100 bytes", 100, 2, false},
        {"one line", 81, 1, false},
        {"zero", 0, 0, false},
        {"past the object", 81 * 5, 3, true},
        {"negative", -5, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vFresh();
        const std::string s = sRun({{"bash.001", vBash("s", {"one", "two", "three"}, c.announced)}});
        ASSERT_EQ(M.aut.scripts.size(), 1u);
        EXPECT_EQ(M.aut.scripts[0].lines.size(), c.lines);
        EXPECT_EQ(bHas(s, "ERROR: @@bash.001@@ script of"), c.error) << s;
        if (c.lines >= 2) {
            EXPECT_TRUE(bHas(s, "\n    Script Name   : s\none\ntwo")) << s;
        }
    }
}

// ------------------------------------------------------------ meters and HART templates

TEST_F(Automation, MeterFilesNumberByPosition) {
    // From 100 meters on, the file numbers have three digits, so 100 meters end at meter099 and 99
    // meters at meter98. The absent name is the first file in the other width.
    struct Case {
        int meters;
        const char* first;
        const char* last;
        const char* absent;
    } const cases[] = {{100, "meter000", "meter099", "meter00"}, {99, "meter00", "meter98", "meter000"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meters);
        vFresh();
        std::vector<Obj> objs{{"meters", Le{}.text("Cust", 32).text("Campus", 32).u16(7).u16(1).u16(0).b}};
        for (int i = 0; i < c.meters; ++i)
            objs.push_back({"meter" + std::to_string(500 + i), vMeter("Load", static_cast<uint16_t>(i))});
        sRun(objs);
        EXPECT_EQ(M.aut.wNumMeters, c.meters);
        vBuild();
        EXPECT_EQ(vFile("meters").size(), 70u);
        EXPECT_EQ(vFile(c.first), vMeter("Load", 0));
        MeterFile m;
        ASSERT_TRUE(saltrune::bLoadFile((dir_ / c.last).string(), m));
        // Each meter's channel was set to its position, so this shows that the last file holds the
        // last object although the objects are numbered from 500.
        EXPECT_EQ(m.wChannel, c.meters - 1);
        EXPECT_FALSE(fs::exists(dir_ / c.absent));
    }
}

TEST_F(Automation, MeterReportsAndGroup) {
    const std::string s = sRun({{"meters01", Le{}.text("Cust", 32).text("Campus", 32).u16(2).u16(1).u16(0).b},
                                {"meter5", vMeter("Pump", 1)}, {"meter9", vMeter("Fan", 2)}});
    EXPECT_EQ(M.aut.wNumMtrGrp, 1);
    EXPECT_EQ(M.aut.meters.size(), 2u);  // the group never reaches the meter body
    // The model keeps the number from the object name, while the files below are meter00 and
    // meter01 by position.
    EXPECT_EQ(M.aut.meters[0].lNumber, 5);
    EXPECT_TRUE(bHas(s, "\n  Using MQtt? : Enabled\n  WebPostering: Nope")) << s;
    EXPECT_TRUE(bHas(s, "\n  Load Type   : 1 (0=demand 1=accum 2=Consumpt)"));
    EXPECT_TRUE(bHas(s, "\n  Connection  : Serial"));
    vBuild();
    MeterFile a, b;
    ASSERT_TRUE(saltrune::bLoadFile((dir_ / "meter00").string(), a));
    ASSERT_TRUE(saltrune::bLoadFile((dir_ / "meter01").string(), b));
    EXPECT_EQ(saltrune::sCharField(a.acLoad), "Pump");
    EXPECT_EQ(saltrune::sCharField(b.acLoad), "Fan");
}

TEST_F(Automation, ShortMeterObjectReadsZerosAndSaysSo) {
    Bytes m = vMeter("Pump", 3);
    m.resize(40);
    const std::string s = sRun({{"meter1", m}});
    EXPECT_TRUE(bHas(s, "ERROR: @@meter1@@ holds 40 of the 80 bytes of its record")) << s;
    EXPECT_EQ(M.aut.meters[0].rec.wChannel, 0);
    // The load type lies within the first 40 bytes and keeps its value; fields past the cut read
    // as zero.
    EXPECT_EQ(M.aut.meters[0].rec.wLoadType, 1);
}

TEST_F(Automation, HartTemplate) {
    // After the command byte and a u32 length of 13 come two 6-byte entries: two code bytes, a
    // count and an address. The 13th byte is no whole entry and is dropped.
    const Bytes obj = Le{}.u8(48).u32(13).u8(7).u8(0).u16(2).u16(40001).u8(9).u8(4).u16(1).u16(7).u8(0).b;
    const std::string s = sRun({{"cmd3", obj}});
    ASSERT_EQ(M.aut.hartCmds.size(), 1u);
    const HartCmdNode& n = M.aut.hartCmds[0];
    EXPECT_EQ(n.lIndex, 3);
    EXPECT_EQ(n.uCommand, 48);
    ASSERT_EQ(n.entries.size(), 2u);
    EXPECT_EQ(n.entries[0].wRtdbAddr, 40001);
    EXPECT_TRUE(bHas(s, "\n  HART Command: 48 (Index=3)")) << s;
    EXPECT_TRUE(bHas(s, "\n    IEEE Float  Read+Store      2     40001")) << s;
    // Codes without a name are printed as numbers with question marks, and the entry is kept.
    EXPECT_TRUE(bHas(s, "\n    (9)?????   (4)?????       1         7")) << s;

    vFresh();
    // Set after vFresh, which would reset it. The option silences the reports of these objects,
    // but the checks below show that the model is filled all the same.
    S.AbbrOut = 1;
    const std::string quiet = sRun({{"cmd3", obj}, {"css.001", vCss("T", "p", {})}, {"bash.001", vBash("s", {"x"})}});
    EXPECT_FALSE(bHas(quiet, "@@cmd3@@"));
    EXPECT_FALSE(bHas(quiet, "@@css.001@@"));
    EXPECT_FALSE(bHas(quiet, "@@bash.001@@"));
    EXPECT_EQ(M.aut.hartCmds[0].entries.size(), 2u);
    EXPECT_EQ(M.aut.scripts[0].lines.size(), 1u);
    EXPECT_EQ(M.aut.wNumRpts, 1);
}

}  // namespace
