// The XML templates on a scratch folder: their text, their well-formedness
// (checked by xmllint), the template rows switched off, the measurement
// system file and the hand-over between the markers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "diag_capture.hpp"
#include "report_defs.hpp"
#include "saltrune/files/automation_config.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/wire.hpp"
#include "xml_export.hpp"

using namespace saltrune;
using namespace saltrune::automation;
namespace fs = std::filesystem;

namespace {

// Looks for s inside each line, not for a whole line, so a test names just the telling part of a
// message and a false result speaks for all captured lines.
bool bHas(const std::vector<std::string>& lines, const std::string& s) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
}

// A file that cannot be opened reads as an empty text, so a comparison with the expected template
// fails with a readable difference instead of an exception. Binary mode keeps the bytes as
// written.
std::string sRead(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates or truncates f; with an empty text it makes a bare marker file.
void vWrite(const fs::path& f, const std::string& s) {
    std::ofstream out(f, std::ios::binary);
    out << s;
}

// The search goes on one character after the last hit, so overlapping hits count as well: "aa"
// occurs twice in "aaa".
size_t uCount(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

::ReportField xField(const char* sName, int32_t lOffset, uint16_t wFormat, uint16_t wCnt,
                     std::vector<std::string> math = {}) {
    ::ReportField f;
    f.lOffset = lOffset;
    f.wFormat = wFormat;
    f.wCount = wCnt;
    // Cuts a name that is too long for acName and still ends it with a null byte.
    std::snprintf(f.acName, sizeof f.acName, "%s", sName);
    // Each math text gets a slot of 16 bytes in acTail, at offsets 0, 16 and 32; a fourth text is
    // dropped. At most 15 bytes are copied and no terminator is written, so the rest of a slot
    // keeps what the new ReportField holds there.
    for (size_t i = 0; i < math.size() && i < 3; ++i)
        std::memcpy(f.acTail + 16 * i, math[i].data(), std::min<size_t>(math[i].size(), 15));
    return f;
}

// A measurement system file through its own writer.
std::vector<uint8_t> vMdSystem(const std::string& sName, const std::string& sAddr, size_t uBrokers,
                               int32_t lUnits = 2) {
    // An empty sAddr leaves the file without an address of its own, which makes the export fall
    // back on the context's sEth0.
    MdSystemFile f;
    vSetCharField(f.settings.acGateway, sName);
    vSetCharField(f.settings.acIpAddress, sAddr);
    f.settings.lNetDelay = 0x10005;  // only the low 16 bits count
    f.settings.lDataDelay = 6;
    f.settings.lKeepAlive = 60;
    f.settings.lRetry = 3;
    f.settings.lClearTime = 15;
    f.settings.lClearUnits = lUnits;
    // Brokers count from 1 in names and addresses and their ports rise with them: the second is
    // "broker&2.example" on 1884 with 10.0.0.2. The '&' makes an unescaped broker name show up as
    // broken XML.
    for (size_t i = 0; i < uBrokers; ++i) {
        MdBroker b;
        vSetCharField(b.acName, "broker&" + std::to_string(i + 1) + ".example");
        b.wPort = static_cast<uint16_t>(1883 + i);
        b.wGatewayPort = 502;
        vSetCharField(b.acLocalAddr, "10.0.0." + std::to_string(i + 1));
        b.wLocalPort = 8000;
        f.brokers.push_back(b);
    }
    return vRecordFile(f, f.uSize());
}

// Gives each test its own scratch folder and an empty configuration. A test fills ctx through
// addRtu, addReport and addRow, calls run(), then reads the result in p.sHandOverDir and the row
// types in ctx->aRows. An export changes both the folders and the rows, so a second run() in one
// test starts from what the first one left.
struct Export : ::testing::Test {
    fs::path root;
    XmlExportPaths p;
    std::unique_ptr<AutomationContext> ctx;
    std::unique_ptr<ReportList> reports;
    // Last entry of the RTU list in ctx. A test that replaces ctx must set it back to nullptr, or
    // addRtu would link the new entry behind one of the old context and leave the new list without
    // a head.
    RtuEntry* pTail = nullptr;

    void SetUp() override {
        vOpenCapturedDiagAll("ReportProc");
        // mkdtemp writes the chosen name over the six X, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/xmlexpXXXXXX";
        root = mkdtemp(tmpl);
        p.sInitDir = (root / "init.vexil").string();
        p.sSystemFile = (root / "MD_System.1.cfg").string();
        p.sTemplateDir = (root / "xml/template").string();
        // Only named here and not created: the export makes the folder itself, and
        // NoInitFolderKeepsRowsOn takes its absence as proof that nothing was handed over.
        p.sHandOverDir = (root / "home/tunnel/config").string();
        fs::create_directories(p.sInitDir);
        fs::create_directories(p.sTemplateDir);
        fs::create_directories(root / "cfg");
        ctx = std::make_unique<AutomationContext>();
        std::strcpy(ctx->sEth0, "010.001.002.030");
        reports = std::make_unique<ReportList>((root / "cfg").string());
        // A plain pointer beside the owning unique_ptr, so it has to be set again whenever a test
        // replaces ctx or reports.
        ctx->pReports = reports.get();
    }
    // Runs after a failed assertion too, but clears only what lies below root; a folder made
    // elsewhere is the test's own to remove.
    void TearDown() override { fs::remove_all(root); }

    // Appends at the tail, so the list keeps the order of the calls; the first entry becomes the
    // head. wRtuCount is raised with each entry to match the list.
    RtuEntry* addRtu(uint16_t wChan, uint16_t wRtu, const std::string& sName) {
        RtuEntry* e = ctx->pNewEntry();
        e->wChan = wChan;
        e->wRtu = wRtu;
        vSetCharField(e->sRtuName, sName);
        (pTail ? pTail->pNext : ctx->pRtuHead) = e;
        pTail = e;
        ++ctx->wRtuCount;
        return e;
    }
    // The defaults describe a row that exports without special cases: mode 16 gives the unit
    // "mins" and inhibit 0 gives "false". The fixed values return in the expected master text,
    // lComms as comstatus="-1" and lTrigReg as val="40100".
    AutomationRow& addRow(int32_t ch, int32_t rtu, int32_t typ, int32_t rpt, int32_t mod = 16, int32_t inhbt = 0,
                          const char* sTest = "") {
        AutomationRow r;
        r.lChannel = ch;
        r.lRtu = rtu;
        r.lType = typ;
        r.lReport = rpt;
        r.lComms = -1;
        r.lMode = mod;
        r.lTrigReg = 40100;
        r.lInhibit = inhbt;
        std::snprintf(r.acTest, sizeof r.acTest, "%s", sTest);
        ctx->aRows.push_back(r);
        // Rows and row states are parallel lists under one index, so both grow here and wRowCount
        // is taken from the new size.
        ctx->aRowStates.emplace_back();
        ctx->wRowCount = static_cast<uint16_t>(ctx->aRows.size());
        return ctx->aRows.back();
    }
    // Writes the definition file and loads it, as the row set-up does.
    void addReport(uint16_t wNum, const std::string& sName, uint16_t wMode, const std::string& sHeader = "",
                   std::vector<::ReportField> fields = {}, uint16_t wArchives = 5) {
        ReportDefinition d;
        vSetCharField(d.head.acName, sName);
        d.head.wOutputMode = wMode;
        vSetCharField(d.head.acPublisher, "MqttLegacyClient");
        vSetCharField(d.head.acHeader, sHeader);
        d.head.wArchives = wArchives;
        // Layout of the file: the fixed head, four bytes for the length of the table, then the
        // fields one after the other.
        std::vector<uint8_t> b(ReportDefinitionHead::SIZE + 4 + fields.size() * ::ReportField::SIZE);
        ByteWriter w(b.data(), b.size());
        // A failed assertion leaves only this helper; the test goes on, but is already marked as
        // failed.
        ASSERT_TRUE(d.head.bWrite(w));
        // The length counts bytes and not fields: two fields are stored as 2 * ReportField::SIZE.
        w.u32(static_cast<uint32_t>(fields.size() * ::ReportField::SIZE));
        for (const auto& f : fields) f.bWrite(w);
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before vFindOpenReports opens it.
        std::ofstream(sReportFilePath((root / "cfg").string(), wNum), std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        reports->vFindOpenReports(wNum, 1);
    }
    // Replaces an earlier file. An empty vector still leaves a file of 0 bytes, which the export
    // reports differently from a missing one.
    void writeSystem(const std::vector<uint8_t>& b) {
        std::ofstream(p.sSystemFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // Stands for one program start on the present ctx and returns the lines logged meanwhile.
    // After a successful export the template rows have lType -1, so a test that runs again on the
    // same rows first restores the types with vSetTypes.
    std::vector<std::string> run(const std::function<void(const std::string&)>& onMoved = {}) {
        return captureDiag("ReportProc", [&] { vExportXmlTemplates(*ctx, p, onMoved); });
    }
    // xmllint checks the syntax alone, not a schema, and tells the result by its exit code;
    // --noout keeps it from printing the document.
    bool bWellFormed(const fs::path& f) { return iRunProgram({"xmllint", "--noout", f.string()}) == 0; }
    // What the installer does with handed-over templates.
    void installHandedOver() {
        for (const auto& e : fs::directory_iterator(p.sHandOverDir)) {
            // The ending ".xml.new" alone has 8 characters, so the size check asks for a real name
            // before it. The markers do not match and stay out. The target is cut at the first
            // dot: "master.xml.new" is installed as "master". Files are copied, so the hand-over
            // folder stays as it was.
            const std::string n = e.path().filename().string();
            if (n.size() > 8 && n.ends_with(".xml.new"))
                fs::copy_file(e.path(), fs::path(p.sTemplateDir) / n.substr(0, n.find('.')),
                              fs::copy_options::overwrite_existing);
        }
    }
    // Keeps the write times beside the names, so a file replaced by one of equal content can still
    // be told from an untouched one.
    std::map<std::string, fs::file_time_type> snapshot(const fs::path& d) {
        std::map<std::string, fs::file_time_type> m;
        for (const auto& e : fs::directory_iterator(d)) m[e.path().filename().string()] = fs::last_write_time(e.path());
        return m;
    }
    std::vector<int32_t> vTypes() const {
        std::vector<int32_t> v;
        for (const auto& r : ctx->aRows) v.push_back(r.lType);
        return v;
    }
    // Puts back the types saved by vTypes(). The list must not be longer than aRows, since the
    // index is not checked.
    void vSetTypes(const std::vector<int32_t>& v) {
        for (size_t i = 0; i < v.size(); ++i) ctx->aRows[i].lType = v[i];
    }
    // The standard configuration: two template rows on one RTU, one on an
    // RTU whose name needs escapes, a row served by its handler.
    void standardConfig(const std::string& sOddName = "A&B \"x\" <y>") {
        // Rows 0 and 1 belong to this RTU, row 3 to the next one; row 2 has type 0 and is the one
        // that is no template row. The tests rely on these positions when they check indices 0, 1
        // and 3.
        addRtu(1, 5, "North_1");
        addRtu(2, 9, sOddName);
        // The full name stays in the report element, while file, topic and master use the part
        // behind the last '/' and "~~", here "Flow&Gas". The '&' there has to survive in a file
        // name and be escaped in the XML.
        addReport(1, "/tmp/saltrune/Reports/${TIME}~~Flow&Gas", 32, "<?xml version=\"1.0\"?>",
                  {xField("Temp \"in\"", 10, 5, 2, {"*0.1", "+3", "F/2"}), xField("Count<", 12, 4, 2)});
        addReport(2, "Batch", 33, "style&1", {xField("Bits", 0, 1, 1, {"-4", "/10", "^9"})});
        // Output mode 1 has no XML template, which brings the warning for Output=1 and no
        // Plain.xml.new.
        addReport(3, "Plain", 1);
        addRow(1, 5, 4, 1, 16, 0, "<5&");
        addRow(1, 5, 32, 2, 19, 7, ">=1");
        addRow(1, 5, 0, 3);
        addRow(2, 9, 42, 1, 99);
        // No address is given, so the expected ip comes from ctx->sEth0.
        writeSystem(vMdSystem("Site & \"Main\"", "", 2));
    }
};

// The rule behind the cases: valid UTF-8 passes, a byte that belongs to no valid character becomes
// a reference to its own value, a control character other than tab becomes '?', and the text ends
// at the first null byte. The last case passes its length, 8, because a plain literal would
// already end at that null.
TEST(XmlText, MakesEveryTextWellFormed) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"A&B \"x\" 'y' <z>", "A&amp;B &quot;x&quot; &apos;y&apos; &lt;z&gt;"},
        {"tab\tctl\x01\x1f.", "tab\tctl??."},
        {"caf\xc3\xa9", "caf\xc3\xa9"},             // UTF-8 kept
        {"Lat\xe9n", "Lat&#xE9;n"},                 // Latin-1 byte as a reference
        {"\xed\xa0\x80", "&#xED;&#xA0;&#x80;"},     // a surrogate is no character
        {"\xef\xbf\xbe|", "&#xEF;&#xBF;&#xBE;|"},   // nor is U+FFFE
        {"\xc0\xaf", "&#xC0;&#xAF;"},               // overlong
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},   // four bytes
        {"cut\xe2\x82", "cut&#xE2;&#x82;"},         // sequence cut at the end
        {std::string("nul\0tail", 8), "nul"},
    };
    for (const Case& c : cases) EXPECT_EQ(sXmlSafe(c.in), c.out) << c.in;
}

TEST(XmlText, NamesAndTypes) {
    // Both a folder and a "~~" prefix are cut off, in whichever order they come. A name with
    // nothing behind them gives an empty text, for which no template file can be made.
    EXPECT_EQ(sReportBaseName("/tmp/a/${TIME}~~Flow"), "Flow");
    EXPECT_EQ(sReportBaseName("Flow"), "Flow");
    EXPECT_EQ(sReportBaseName("x/${TIME}~~"), "");
    EXPECT_EQ(sReportBaseName("${TIME}~~a/b"), "b");
    // Only the modes with a unit of their own are told apart; the others tried here, a negative
    // one included, fall to "addr2".
    struct Unit {
        int32_t mod;
        const char* unit;
    } units[] = {{9, "addr"}, {19, "addr"}, {10, "not_used"}, {16, "mins"}, {17, "hours"},
                 {18, "days"}, {8, "addr2"}, {20, "addr2"}, {-5, "addr2"}};
    for (const Unit& u : units) EXPECT_STREQ(sIntervalUnit(u.mod), u.unit) << u.mod;
    // Source and target differ where a value spans several registers: format 3 with count 2 is
    // read as uint16 and delivered as uint32. Format 2 holds two characters per count, so count 3
    // gives "char-6", whereas format 6 gives "char-8" for count 2 as well as 4. Formats 0 and 43
    // end at "uint16".
    struct Type {
        uint16_t fmt;
        int16_t cnt;
        const char *dst, *src;
    } types[] = {
        {1, 1, "bool", "bool"},        {2, 1, "char", "char"},        {2, 3, "char-6", "uint16"},
        {3, 1, "uint16", "uint16"},    {3, 2, "uint32", "uint16"},    {4, 1, "sint16", "sint16"},
        {4, 2, "sint32", "uint16"},    {5, 1, "real", "real"},        {5, 2, "real", "uint16"},
        {6, 4, "char-8", "uint16"},    {6, 2, "char-8", "uint32"},    {7, 1, "sint32", "sint32"},
        {7, 2, "sint32", "uint16"},    {8, 4, "uint64", "uint64"},    {9, 4, "sint64", "sint64"},
        {10, 4, "real64", "real64"},   {11, 4, "sint64", "sint64"},   {32, 4, "char-8", "char-8"},
        {33, 8, "char-16", "char-16"}, {43, 1, "uint16", "uint16"},   {0, 0, "uint16", "uint16"},
    };
    for (const Type& t : types) {
        EXPECT_EQ(sFieldDst(t.fmt, t.cnt), t.dst) << t.fmt << "/" << t.cnt;
        EXPECT_EQ(sFieldSrc(t.fmt, t.cnt), t.src) << t.fmt << "/" << t.cnt;
    }
    // The first and last index with a name, then the first one beyond, which must give a text and
    // not read past the table.
    EXPECT_STREQ(sClearUnitName(0), "mSecs");
    EXPECT_STREQ(sClearUnitName(6), "years");
    EXPECT_STREQ(sClearUnitName(7), "unknown");
}

TEST_F(Export, TemplatesAreWellFormedAndHandedOver) {
    standardConfig();
    const auto lines = run();
    EXPECT_TRUE(bHas(lines, "Producing XML Master Templates 0"));
    EXPECT_TRUE(bHas(lines, "WARNING:... No XML Template for Output=1"));
    const fs::path out = p.sHandOverDir;
    for (const char* f : {"master.xml.new", "Flow&Gas.xml.new", "Batch.xml.new", "system.xml.new"}) {
        ASSERT_TRUE(fs::exists(out / f)) << f;
        EXPECT_TRUE(bWellFormed(out / f)) << f << "\n" << sRead(out / f);
    }
    EXPECT_FALSE(fs::exists(out / "Plain.xml.new"));
    EXPECT_TRUE(fs::exists(out / "completed"));
    EXPECT_FALSE(fs::exists(out / "running"));
    // The init folder must be empty of templates, as the hand-over moves them and does not copy.
    EXPECT_TRUE(vNewTemplates(p).empty());

    // The template rows are switched off, the handler's row is not.
    EXPECT_EQ(ctx->aRows[0].lType, -1);
    EXPECT_EQ(ctx->aRows[1].lType, -1);
    EXPECT_EQ(ctx->aRows[2].lType, 0);
    EXPECT_EQ(ctx->aRows[3].lType, -1);

    // One device element spans neighbouring rows of the same RTU, so North_1 holds two reports.
    // Its closing tag is indented by one space when another device follows and by two at the end
    // of the list; the comparison is exact to that space. Row 1 shows mode 19 as "addr" and
    // inhibit 7 as its number, row 3 shows mode 99 as "addr2".
    EXPECT_EQ(sRead(out / "master.xml.new"),
              "<master>\n"
              " <!-- device \"North_1\" master configuration -->\n"
              "  <device chan=\"1\" rtu=\"5\" name=\"North_1\" comstatus=\"-1\">\n"
              "    <report name=\"Flow&amp;Gas\" file=\"Flow&amp;Gas.xml\" archive=\"5\">\n"
              "     <trigger>\n"
              "       <interval unit=\"mins\" val=\"40100\" inhibit=\"false\" inhibit_value=\"&lt;5&amp;\"/>\n"
              "     </trigger>\n"
              "    </report>\n"
              "    <report name=\"Batch\" file=\"Batch.xml\" archive=\"5\">\n"
              "     <trigger>\n"
              "       <interval unit=\"addr\" val=\"40100\" inhibit=\"7\" inhibit_value=\"&gt;=1\"/>\n"
              "     </trigger>\n"
              "    </report>\n"
              " </device>\n"
              " <!-- device \"A&amp;B &quot;x&quot; &lt;y&gt;\" master configuration -->\n"
              "  <device chan=\"2\" rtu=\"9\" name=\"A&amp;B &quot;x&quot; &lt;y&gt;\" comstatus=\"-1\">\n"
              "    <report name=\"Flow&amp;Gas\" file=\"Flow&amp;Gas.xml\" archive=\"5\">\n"
              "     <trigger>\n"
              "       <interval unit=\"addr2\" val=\"40100\" inhibit=\"false\" inhibit_value=\"\"/>\n"
              "     </trigger>\n"
              "    </report>\n"
              "  </device>\n"
              "</master>\n");
    // Of the three math texts "*0.1" becomes mult and "+3" becomes add, while "F/2" leaves no
    // scale element. Count 2 makes the source of both fields uint16.
    EXPECT_EQ(sRead(out / "Flow&Gas.xml.new"),
              "<report style=\"&lt;?xml version=&quot;1.0&quot;?&gt;\" name=\"${TIME}~~Flow&amp;Gas\" "
              "topic=\"Flow&amp;Gas\" version=\"1.0\">\n"
              "  <field name=\"Temp &quot;in&quot;\" dst=\"real\" addr=\"10\" src=\"uint16\">\n"
              "      <scale mult=\"0.1\"/>\n"
              "      <scale add=\"3\"/>\n"
              "  </field>\n"
              "  <field name=\"Count&lt;\" dst=\"sint32\" addr=\"12\" src=\"uint16\">\n"
              "  </field>\n"
              "</report>\n");
    // Here "-4" becomes sub and "/10" becomes div; "^9" is left out.
    EXPECT_EQ(sRead(out / "Batch.xml.new"),
              "<report style=\"style&amp;1\" name=\"Batch\" topic=\"Batch\" version=\"1.0\">\n"
              "  <field name=\"Bits\" dst=\"bool\" addr=\"0\" src=\"bool\">\n"
              "      <scale sub=\"4\"/>\n"
              "      <scale div=\"10\"/>\n"
              "  </field>\n"
              "</report>\n");
    // The stored net delay 0x10005 shows as 5, as its upper 16 bits are dropped, and unit index 2
    // reads "minutes". Each broker adds five params with its number from 1 on.
    EXPECT_EQ(sRead(out / "system.xml.new"),
              "<system>\n"
              "  <param name=\"saltrune\" val=\"Site &amp; &quot;Main&quot;\"/>\n"
              "  <param name=\"ip\" val=\"10.1.2.30\"/>\n"
              "  <param name=\"netdelay\" val=\"5\"/>\n"
              "  <param name=\"datadelay\" val=\"6\"/>\n"
              "  <param name=\"keepAlive\" val=\"60\"/>\n"
              "  <param name=\"retry\" val=\"3\"/>\n"
              "  <comms clear=\"15\" unit=\"minutes\"/>\n"
              "  <param name=\"numbrokers\" val=\"2\"/>\n"
              "   <param name=\"brokerip1\" val=\"broker&amp;1.example\"/>\n"
              "   <param name=\"brokerport1\" val=\"1883\"/>\n"
              "   <param name=\"gateport1\" val=\"502\"/>\n"
              "   <param name=\"localip1\" val=\"10.0.0.1\"/>\n"
              "   <param name=\"localport1\" val=\"8000\"/>\n"
              "   <param name=\"brokerip2\" val=\"broker&amp;2.example\"/>\n"
              "   <param name=\"brokerport2\" val=\"1884\"/>\n"
              "   <param name=\"gateport2\" val=\"502\"/>\n"
              "   <param name=\"localip2\" val=\"10.0.0.2\"/>\n"
              "   <param name=\"localport2\" val=\"8000\"/>\n"
              "</system>\n");
}

// Names no escape of the five specials alone keeps well-formed.
TEST_F(Export, OddRtuNamesStayWellFormed) {
    // The name also goes into an XML comment, where "--" is forbidden and escapes do not help. The
    // byte 0x02 is not allowed in XML 1.0 even as a reference, and a lone 0xE9 is not valid UTF-8.
    for (const std::string name : {"a--b", "ctl\x02x", "Lat\xe9n", "-", "--->"}) {
        // A fresh context for each name, since RTUs and rows would otherwise pile up and an
        // earlier name could spoil the document.
        ctx = std::make_unique<AutomationContext>();
        ctx->pReports = reports.get();
        pTail = nullptr;
        addRtu(3, 1, name);
        // No report has been added, so the document holds just the device element and its comment,
        // the two places where the name appears.
        addRow(3, 1, 5, 0);
        // Nothing is installed between the rounds, so the templates count as changed each time and
        // the new master replaces the one from the last name.
        run();
        const fs::path f = fs::path(p.sHandOverDir) / "master.xml.new";
        ASSERT_TRUE(fs::exists(f)) << name;
        EXPECT_TRUE(bWellFormed(f)) << name << "\n" << sRead(f);
    }
}

// Device elements close only when one is open; a row of an unknown RTU
// stands outside every device element.
TEST_F(Export, DeviceElementsBalance) {
    struct Case {
        const char* what;
        std::vector<std::array<int32_t, 3>> rows;  // ch, rtu, typ
        const char* master;
    } cases[] = {
        {"no template rows", {{1, 5, 0}, {1, 5, 27}}, "<master>\n</master>\n"},
        {"after a type 27 row", {{1, 5, 27}, {1, 5, 3}},
         "<master>\n <!-- device \"R5\" master configuration -->\n"
         "  <device chan=\"1\" rtu=\"5\" name=\"R5\" comstatus=\"-1\">\n  </device>\n</master>\n"},
        {"unknown RTU after a device", {{1, 5, 3}, {4, 4, 3}},
         "<master>\n <!-- device \"R5\" master configuration -->\n"
         "  <device chan=\"1\" rtu=\"5\" name=\"R5\" comstatus=\"-1\">\n </device>\n</master>\n"},
        {"unknown RTU first", {{4, 4, 11}, {1, 5, 12}},
         "<master>\n <!-- device \"R5\" master configuration -->\n"
         "  <device chan=\"1\" rtu=\"5\" name=\"R5\" comstatus=\"-1\">\n  </device>\n</master>\n"},
    };
    for (const Case& c : cases) {
        // This context gets no report list, and no Report999 exists either, so each template row
        // fails its report look-up and only the device elements remain in the master.
        ctx = std::make_unique<AutomationContext>();
        pTail = nullptr;
        addRtu(1, 5, "R5");
        for (const auto& r : c.rows) addRow(r[0], r[1], r[2], 999);
        const auto lines = run();
        const fs::path f = fs::path(p.sHandOverDir) / "master.xml.new";
        EXPECT_EQ(sRead(f), c.master) << c.what;
        EXPECT_TRUE(bWellFormed(f)) << c.what;
        // The error is expected exactly when a template row is present; types 0 and 27 are none,
        // so the first case must stay silent.
        const bool bAnyTemplateRow =
            std::any_of(c.rows.begin(), c.rows.end(), [](const auto& r) { return bIsTemplateRow(r[2]); });
        EXPECT_EQ(bHas(lines, "ERROR: Could not find Report999 for Chan/Rtu="), bAnyTemplateRow) << c.what;
        // A template row is switched off even if its RTU or its report was not found; the other
        // rows keep their type.
        for (size_t i = 0; i < c.rows.size(); ++i)
            EXPECT_EQ(ctx->aRows[i].lType == -1, bIsTemplateRow(c.rows[i][2])) << c.what << " row " << i;
    }
}

TEST_F(Export, UnknownRtuReportStandsAlone) {
    addRtu(1, 5, "R5");
    addReport(1, "Flow", 32);
    addReport(2, "Other", 6);
    addRow(1, 5, 3, 1);
    addRow(4, 4, 13, 1);
    addRow(1, 5, 41, 2);  // a report of another output mode does not count
    const auto lines = run();
    EXPECT_TRUE(bHas(lines, "ERROR: VNHLT XML could not find Chan=4 Rtu=4"));
    EXPECT_TRUE(bHas(lines, "ERROR: Could not find Report2 for Chan/Rtu=1/5"));
    const std::string m = sRead(fs::path(p.sHandOverDir) / "master.xml.new");
    // The blank after the name keeps closing tags and the "<!-- device" comments out of the count.
    // One RTU gives two elements here, because the unknown RTU between its rows closes the first.
    EXPECT_EQ(uCount(m, "<device "), 2u);
    EXPECT_EQ(uCount(m, "<report "), 2u);
    // The second report element sits between the two device elements.
    const size_t first = m.find(" </device>"), second = m.find("<device ", first);
    const size_t report2 = m.find("<report ", m.find("<report ") + 1);
    EXPECT_TRUE(first < report2 && report2 < second) << m;
    EXPECT_TRUE(bWellFormed(fs::path(p.sHandOverDir) / "master.xml.new"));
    // Errors for single rows do not keep them on; what counts is that the master was written.
    for (const auto& r : ctx->aRows) EXPECT_EQ(r.lType, -1);
}

TEST_F(Export, NoInitFolderKeepsRowsOn) {
    standardConfig();
    // Without this folder the master cannot be written, and rows switched off then would be served
    // by neither a template nor their handler.
    fs::remove_all(p.sInitDir);
    const auto lines = run();
    EXPECT_TRUE(bHas(lines, "master.xml.new"));
    for (size_t i : {0u, 1u, 3u}) EXPECT_NE(ctx->aRows[i].lType, -1) << i;
    EXPECT_FALSE(fs::exists(p.sHandOverDir));
}

TEST_F(Export, UnchangedTemplatesAreLeftWhereTheyAre) {
    standardConfig();
    // Saved before the first run sets the template rows to -1; with those values the second master
    // would have no devices and could not compare as unchanged.
    const std::vector<int32_t> types = vTypes();
    run();
    installHandedOver();
    // Taken after the install step, so any difference later comes from the second run.
    const auto before = snapshot(p.sHandOverDir);
    // The next start: the same configuration, rows as configured.
    vSetTypes(types);
    const auto lines = run();
    EXPECT_TRUE(bHas(lines, "XML templates unchanged"));
    EXPECT_EQ(snapshot(p.sHandOverDir), before);
    // The second run still writes its four templates, master, system, Flow&Gas and Batch, but
    // leaves them in the init folder.
    EXPECT_EQ(vNewTemplates(p).size(), 4u);
}

TEST_F(Export, ChangedReportMovesAllBetweenMarkers) {
    standardConfig();
    const std::vector<int32_t> types = vTypes();
    run();
    installHandedOver();
    // Another archive count on the next start.
    reports = std::make_unique<ReportList>((root / "cfg").string());
    ctx->pReports = reports.get();
    addReport(1, "/tmp/saltrune/Reports/${TIME}~~Flow&Gas", 32, "<?xml version=\"1.0\"?>", {}, 9);
    // Written exactly as in standardConfig, so Batch is one of the unchanged templates that still
    // have to move.
    addReport(2, "Batch", 33, "style&1", {xField("Bits", 0, 1, 1, {"-4", "/10", "^9"})});
    vSetTypes(types);
    // Filled in the order of the moves, so the comparison below checks the order too: by byte
    // value, capitals before small letters.
    std::vector<std::string> moved;
    const fs::path out = p.sHandOverDir;
    const auto lines = run([&](const std::string& f) {
        moved.push_back(fs::path(f).filename().string());
        // The first run left "completed" behind, so it has to be gone, and "running" in place,
        // before the first file moves; a reader could otherwise take a mixed set for a finished
        // one.
        EXPECT_TRUE(fs::exists(out / "running")) << f;
        EXPECT_FALSE(fs::exists(out / "completed")) << f;
    });
    EXPECT_TRUE(bHas(lines, "XML templates handed over to"));
    // Every template goes, the unchanged ones too.
    EXPECT_EQ(moved, (std::vector<std::string>{"Batch.xml.new", "Flow&Gas.xml.new", "master.xml.new", "system.xml.new"}));
    EXPECT_TRUE(fs::exists(out / "completed"));
    EXPECT_FALSE(fs::exists(out / "running"));
    EXPECT_NE(sRead(out / "master.xml.new").find("archive=\"9\""), std::string::npos);
    EXPECT_TRUE(vNewTemplates(p).empty());
}

TEST_F(Export, FailedMoveLeavesNoCompletedMarker) {
    standardConfig();
    fs::create_directories(fs::path(p.sHandOverDir) / "master.xml.new");  // no file goes over a folder
    // Stands for an earlier hand-over that went well; it must not outlive a failed one.
    vWrite(fs::path(p.sHandOverDir) / "completed", "");
    const auto lines = run();
    EXPECT_TRUE(bHas(lines, "ERROR: XML hand-over could not move master.xml.new"));
    EXPECT_FALSE(fs::exists(fs::path(p.sHandOverDir) / "completed"));
    EXPECT_FALSE(fs::exists(fs::path(p.sHandOverDir) / "running"));
    // The template that could not be moved stays in the init folder instead of being lost.
    EXPECT_TRUE(fs::exists(fs::path(p.sInitDir) / "master.xml.new"));
}

// A master that cannot be written whole leaves the rows to their handlers
// and no torn file behind.
TEST_F(Export, UnwritableMasterKeepsRowsOn) {
    standardConfig();
    // /dev/full can be opened but refuses each write as if the disk were full, so the error
    // appears only while writing or flushing, not at the open.
    fs::create_symlink("/dev/full", fs::path(p.sInitDir) / "master.xml.new");
    const auto lines = run();
    EXPECT_TRUE(bHas(lines, "ERROR: could not write"));
    for (size_t i : {0u, 1u, 3u}) EXPECT_NE(ctx->aRows[i].lType, -1) << i;
    EXPECT_FALSE(fs::exists(fs::path(p.sHandOverDir) / "master.xml.new"));
    // A failed master does not hold back the other templates.
    EXPECT_TRUE(fs::exists(fs::path(p.sHandOverDir) / "Batch.xml.new"));
}

// The hand-over folder on another file system: copied, then removed here.
TEST_F(Export, HandOverAcrossFileSystems) {
    // /dev/shm is a file system in memory, apart from /tmp, and a rename cannot cross from one to
    // the other.
    char tmpl[] = "/dev/shm/xmlexpXXXXXX";
    if (!mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm";
    const fs::path other = tmpl;
    p.sHandOverDir = (other / "config").string();
    standardConfig();
    const auto lines = run();
    EXPECT_TRUE(bHas(lines, "XML templates handed over to"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(p.sHandOverDir)) names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Batch.xml.new", "Flow&Gas.xml.new", "completed", "master.xml.new",
                                               "system.xml.new"}));
    EXPECT_TRUE(vNewTemplates(p).empty());
    EXPECT_TRUE(bWellFormed(fs::path(p.sHandOverDir) / "master.xml.new"));
    // Lies outside root, where TearDown does not reach.
    fs::remove_all(other);
}

TEST_F(Export, BadSystemFileIsLoggedAndSkipped) {
    const std::vector<uint8_t> good = vMdSystem("Site", "192.168.7.7", 1);
    std::vector<uint8_t> ragged = good;  // a table of one and a half records
    // Bytes 220 and 221 hold the low end of the table length, low byte first. One record is 262
    // bytes, 0x0106; one and a half are 393, 0x0189. The high byte is 0x01 in both, so changing
    // the low one is enough, and the resize adds the 131 bytes that the length now promises.
    ragged[220] = static_cast<uint8_t>(262 + 131);
    ragged.resize(good.size() + 131);
    std::vector<uint8_t> beyond = good;  // a table longer than the file
    // Turns the length 0x0106 into 0x4006, that is 16390 bytes, far more than the file has.
    beyond[221] = 0x40;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool bMissing;
        const char* line;
    } cases[] = {
        {"missing", {}, true, "no system template"},
        {"empty", {}, false, "malformed (0 bytes)"},
        {"short", std::vector<uint8_t>(good.begin(), good.begin() + 100), false, "malformed (100 bytes)"},
        {"ragged table", ragged, false, "malformed"},
        {"table beyond the file", beyond, false, "malformed"},
    };
    for (const Case& c : cases) {
        fs::remove(p.sSystemFile);
        // Cleared for each case, so that a template from an earlier one cannot be taken for a
        // result of this one.
        fs::remove_all(p.sHandOverDir);
        if (!c.bMissing) writeSystem(c.bytes);
        const auto lines = run();
        EXPECT_TRUE(bHas(lines, c.line)) << c.what;
        EXPECT_FALSE(fs::exists(fs::path(p.sHandOverDir) / "system.xml.new")) << c.what;
        // With no RTUs or rows set up the master is an empty list, yet it is still handed over: a
        // bad system file costs only its own template.
        EXPECT_TRUE(fs::exists(fs::path(p.sHandOverDir) / "master.xml.new")) << c.what;
    }
    // The address from the file, a unit index without a name.
    fs::remove_all(p.sHandOverDir);
    // An address in the file wins over sEth0. Unit index 9 lies past the named units and gives
    // "unknown", and with no brokers the element closes right after the count of 0.
    writeSystem(vMdSystem("Site", "192.168.7.7", 0, 9));
    run();
    const std::string s = sRead(fs::path(p.sHandOverDir) / "system.xml.new");
    EXPECT_NE(s.find("  <param name=\"ip\" val=\"192.168.7.7\"/>\n"), std::string::npos) << s;
    EXPECT_NE(s.find("  <comms clear=\"15\" unit=\"unknown\"/>\n  <param name=\"numbrokers\" val=\"0\"/>\n</system>\n"),
              std::string::npos) << s;
}

TEST_F(Export, ReportWithoutBaseNameGetsNoTemplate) {
    addRtu(1, 5, "R5");
    // The name ends in '/', so its base name is empty and the template would be called just
    // ".xml.new"; the checks below make sure that no such file appears in either folder.
    addReport(1, "/tmp/saltrune/Reports/", 32);
    addRow(1, 5, 3, 1);
    const auto lines = run();
    EXPECT_TRUE(bHas(lines, "ERROR: Report1 has no name for its XML template"));
    EXPECT_FALSE(fs::exists(fs::path(p.sInitDir) / ".xml.new"));
    EXPECT_FALSE(fs::exists(fs::path(p.sHandOverDir) / ".xml.new"));
    EXPECT_TRUE(fs::exists(fs::path(p.sHandOverDir) / "master.xml.new"));
}

}  // namespace
