// The custom report pages: the file, the columns, the moves, the pending
// writes, and the screen over a fake point database with the operator's
// keys typed into a pseudo-terminal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "console_fake.hpp"
#include "console_state.hpp"
#include "custom_report.hpp"
#include "request.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "saltrune_test/fake_root.hpp"
#include "saltrune_test/fake_rtu_task.hpp"

using namespace saltrune::dbm;

namespace {

using namespace console_fake;
using console_fake::Answer;

// Builds one point as a database read returns it. The value takes a full four-byte slot even for
// 16-bit types, copied in the byte order of the machine, so the expected bytes in these tests
// assume the low byte comes first.
ReportPoint point(uint32_t type, uint32_t v, bool good = true) {
    ReportPoint p;
    p.uType = type;
    p.bGood = good;
    p.value.resize(4);
    std::memcpy(p.value.data(), &v, 4);
    return p;
}
// Wraps points as a read that succeeded. A default ReportRead, without bOk set, stands for a
// failed read in the tests below.
ReportRead reads(std::vector<ReportPoint> v) {
    ReportRead r;
    r.bOk = true;
    r.points = std::move(v);
    return r;
}
// Gives the bit pattern of the float, not its numeric value: 2.5 becomes 0x40200000. Going through
// memcpy avoids reading the float through an integer pointer.
uint32_t uFloat(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// ------------------------------------------------------------ the file

TEST(ReportFile, TitlePasswordAndFieldsUpToTheFirstGap) {
    // Key {002} is missing, so the list ends after {001} and the field under {003} is dropped
    // although its text is well formed.
    const ReportText t = xReadReportText(
        "Title=Plant_A\nPassword=se_cret\n{000}=Flow=f 2:5:40001 e\n{001}=*Setpoint=D 2:5:40010 e\n{003}=Lost=D 1:1:1 e\n");
    EXPECT_EQ(t.sTitle, "Plant_A");
    EXPECT_EQ(t.sPassword, "se_cret");
    ASSERT_EQ(t.fields.size(), 2u);
    saltrune::CssField f;
    ASSERT_EQ(saltrune::eParseCssField(t.fields[1], &f), saltrune::CssParse::Ok);
    EXPECT_EQ(f.sLabel, "*Setpoint");
    EXPECT_EQ(f.cCode, 'D');
    EXPECT_EQ(f.lChannel, 2);
    EXPECT_EQ(f.lRtu, 5);
    EXPECT_EQ(f.lAddress, 40010);
    EXPECT_TRUE(f.bLineEnd);
    EXPECT_EQ(f.uWriteMode(), saltrune::CSS_TO_DBM);

    // The good entry has to stay last: the loop parses every entry into the same f, and the two
    // checks after it look at what that entry left there. Its trailing x instead of e is what
    // makes bLineEnd false.
    const std::pair<const char*, saltrune::CssParse> bad[] = {
        {"NoEqual f 1:1:1", saltrune::CssParse::NoEqual},
        {"A=f 1;1;1", saltrune::CssParse::NoColon},
        {"A=f 1:1", saltrune::CssParse::NoColon},
        {"#A*=u 1:2:3 x", saltrune::CssParse::Ok},
    };
    for (auto [s, e] : bad) EXPECT_EQ(saltrune::eParseCssField(s, &f), e) << s;
    EXPECT_EQ(f.uWriteMode(), saltrune::CSS_TO_RTU);  // '#' wins over '*'
    EXPECT_FALSE(f.bLineEnd);
}

// The writer and the parser have to agree on the prefix and the order of numbers. Mode 1 is
// written as a leading '*' and must come back from uWriteMode() as 1.
TEST(ReportFile, WriterFieldTextReadsBack) {
    const std::string s = saltrune::sCssFieldText(1, "Setpoint", "D", 2, 5, 40010, "e");
    EXPECT_EQ(s, "*Setpoint=D 2:5:40010 e");
    saltrune::CssField f;
    ASSERT_EQ(saltrune::eParseCssField(s, &f), saltrune::CssParse::Ok);
    EXPECT_EQ(f.lAddress, 40010);
    EXPECT_EQ(f.uWriteMode(), 1);
    EXPECT_EQ(saltrune::sCssFieldKey(7), "{007}=");
}

// Only an empty password opens the page; a blank is a password.
TEST(ReportFile, UnlockAndPasswordCompare) {
    EXPECT_TRUE(bReportOpenAtStart(xReadReportText("Title=A\nPassword=\n{000}=A=D 1:1:1 e\n")));
    EXPECT_FALSE(bReportOpenAtStart(xReadReportText("Title=A\nPassword= \n{000}=A=D 1:1:1 e\n")));
    EXPECT_FALSE(bReportOpenAtStart(xReadReportText("Title=A\nPassword=!x\n")));
    // The compare needs the full text at equal length and in the same case: a prefix, an extra
    // letter or one changed capital fails.
    EXPECT_TRUE(bReportPasswordOk("se_cret", "se_cret"));
    EXPECT_TRUE(bReportPasswordOk(" ", " "));
    for (const char* s : {"se_cre", "se_crett", "se_creT", "", "s"}) EXPECT_FALSE(bReportPasswordOk(s, "se_cret")) << s;
    // Two empty strings do not match. A page without a password is opened by bReportOpenAtStart(),
    // never by this compare.
    EXPECT_FALSE(bReportPasswordOk("", ""));
}

// ------------------------------------------------------------ columns

TEST(ReportColumns, Labels) {
    // The selection mark is a '>' in reverse video. It takes the first column, and the '*' or '#'
    // of a writable field, or a blank, takes the second, so labels stay aligned whether selected
    // or not.
    const std::string M = "\x1b[7m>\x1b[0m";
    // A label of '-' and a number is a spacer: "-6" gives the two leading columns plus six blanks,
    // and no '='. With code T the number adds nothing, so only the two columns remain. A lone "."
    // drops the label altogether.
    struct Case {
        const char* label;
        bool sel;
        char code;
        std::string out;
    } const cases[] = {
        {"Flow", false, 'f', "  Flow="},
        {"Flow", true, 'f', M + " Flow="},
        {"*Setpoint", false, 'D', " *Setpoint="},
        {"#Valve", true, 'b', M + "#Valve="},
        {".", false, 'D', ""},
        {"-6", false, 'u', "        "},
        {"*-3", false, 'u', " *   "},
        {"Head", false, 'T', "  Head"},
        {"-6", false, 'T', "  "},
    };
    for (const Case& c : cases) EXPECT_EQ(sReportLabel(c.label, c.sel, c.code), c.out) << c.label;
}

TEST(ReportColumns, ValuesByCode) {
    // Codes D, u, L and f pad on the right to a fixed width, so a shorter value fully overwrites a
    // longer one: -5 fills six columns and 255 fills five.
    const ReportRead u16 = reads({point(PT_UINT16, 0x00FF)});
    const ReportRead neg = reads({point(PT_SINT16, static_cast<uint32_t>(-5))});
    // The low half comes first, so 0x0000 and 0x4148 join to 0x41480000, which is 1095237632 as an
    // integer and 12.5 as a float. With swap set the halves change places and give 0x00004148.
    const ReportRead pair = reads({point(PT_UINT16, 0x0000), point(PT_UINT16, 0x4148)});  // 12.5 as halves
    const ReportRead real = reads({point(PT_REAL32, uFloat(2.5f))});
    const ReportRead bar = reads({point(PT_UINT16, 10)});
    // Each 16-bit point carries two characters, the first in the low byte. Here swap exchanges the
    // characters within a point, so ABCD becomes BADC; the order of the points stays.
    const ReportRead text = reads({point(PT_UINT16, 'A' | 'B' << 8), point(PT_UINT16, 'C' | 'D' << 8),
                                   point(PT_UINT16, 0), point(PT_UINT16, 0)});
    const ReportRead nan = reads({point(PT_REAL32, 0x7FC00000u)});
    // 1e20 does not fit an int, so the expected text is the largest int.
    const ReportRead huge = reads({point(PT_REAL32, uFloat(1e20f))});
    ReportRead bad;
    struct Case {
        char code;
        const ReportRead* r;
        bool swap;
        std::string out;
    } const cases[] = {
        {'D', &neg, false, "-5    "},
        {'u', &u16, false, "255  "},
        {'i', &u16, false, "255"},
        {'h', &u16, false, "x00FF"},
        {'L', &pair, false, "1095237632  "},
        {'X', &pair, false, "x41480000"},
        {'X', &pair, true, "x00004148"},
        {'f', &pair, false, "12.5        "},
        {'f', &real, false, "2.5         "},
        {'b', &u16, false, "ON "},
        {'c', &u16, false, "00000000-11111111"},
        {'g', &bar, false, "|#####      -            -            -            | 10%"},
        {'q', &u16, false, "GOOD"},
        {'s', &text, false, "ABCD    "},
        {'s', &text, true, "BADC    "},
        {'D', &bad, false, "??????"},
        {'i', &nan, false, "00"},  // a NaN point shows as 0, not as whatever a cast gives
        {'i', &huge, false, "2147483647"},
        {'f', &bad, false, "????????????"},
        {'c', &bad, false, "????????" "-????????"},
        {'g', &bad, false, std::string(50, '?') + "|???%"},
    };
    for (const Case& c : cases) EXPECT_EQ(sReportValue(c.code, *c.r, c.swap, false), c.out) << c.code;
    EXPECT_EQ(sReportValue('q', reads({point(PT_UINT16, 1, false)}), false, false), "BAD ");

    // One STRING32 point holds the whole text in its 32 bytes, unlike the two characters per
    // 16-bit point above. Code 's' shows it all, while 'a' cuts it to eight characters unless the
    // last argument is true.
    ReportPoint s32;
    s32.uType = PT_STRING32;
    s32.value.assign(32, 0);
    std::memcpy(s32.value.data(), "Pump house 3", 12);
    EXPECT_EQ(sReportValue('s', reads({s32}), false, false), "Pump house 3");
    EXPECT_EQ(sReportValue('a', reads({s32}), false, false), "Pump hou");
    EXPECT_EQ(sReportValue('a', reads({s32}), false, true), "Pump house 3");
}

TEST(ReportColumns, WordsByCode) {
    EXPECT_EQ(iReportWords('T', "x", false), 0);
    EXPECT_EQ(iReportWords('D', "x", false), 1);
    EXPECT_EQ(iReportWords('f', "x", false), 2);
    EXPECT_EQ(iReportWords('s', "x", false), 4);
    EXPECT_EQ(iReportWords('s', "x", true), 1);
    // For code 'a' the length comes from the digits that end the label, and only the last two
    // count: Name123 asks for 23 words. A label without digits gets eight.
    EXPECT_EQ(iReportWords('a', "Name12", false), 12);
    EXPECT_EQ(iReportWords('a', "Name123", false), 23);
    EXPECT_EQ(iReportWords('a', "Name", false), 8);
}

// ------------------------------------------------------------ moving

TEST(ReportMoves, Table) {
    // Keys n and p step by one and wrap; N and P step by five; t and b step by 20 and stop at the
    // ends, so t from 10 lands on 0 and b from 30 on 39; T and B go straight to the ends. The
    // window start iW follows the selection: moving down to 26 puts it at 11, and to 30 at 15.
    struct Case {
        ReportView before;
        char key;
        int sel, w;
    } const cases[] = {
        {{0, 1, 1, 3, 3}, 'n', 1, 1},
        {{2, 1, 3, 3, 3}, 'n', 0, 1},      // wraps
        {{0, 1, 1, 3, 3}, 'p', 2, 1},      // wraps to the last
        {{0, 1, 1, 40, 40}, 'p', 39, 20},  // last with W = L - 20
        {{25, 1, 25, 40, 40}, 'n', 26, 11},
        {{25, 1, 25, 40, 40}, 'N', 30, 15},
        {{25, 11, 25, 40, 40}, 'p', 24, 11},
        {{25, 11, 25, 40, 40}, 'P', 20, 7},
        {{25, 11, 25, 40, 40}, 't', 5, 5},
        {{10, 1, 10, 40, 40}, 't', 0, 1},
        {{10, 1, 10, 40, 40}, 'b', 30, 10},
        {{30, 1, 30, 40, 40}, 'b', 39, 30},
        {{10, 5, 10, 40, 40}, 'B', 39, 26},
        {{10, 5, 10, 40, 40}, 'T', 0, 1},
    };
    for (const Case& c : cases) {
        // The move changes the view in place, so it works on a copy and the messages can still
        // name the starting selection.
        ReportView v = c.before;
        vReportMove(v, c.key);
        EXPECT_EQ(v.iSel, c.sel) << c.key << " from " << c.before.iSel;
        EXPECT_EQ(v.iW, c.w) << c.key << " from " << c.before.iSel;
    }
    // An arrow sequence received twice in one read becomes the capital, five-step key. Page Up and
    // Page Down map to t and b, and an ordinary key passes through unchanged.
    EXPECT_EQ(cReportKey("\x1b[A"), 'p');
    EXPECT_EQ(cReportKey("\x1b[A\x1b[A"), 'P');
    EXPECT_EQ(cReportKey("\x1b[B"), 'n');
    EXPECT_EQ(cReportKey("\x1b[B\x1b[B"), 'N');
    EXPECT_EQ(cReportKey("\x1b[5~"), 't');
    EXPECT_EQ(cReportKey("\x1b[6~"), 'b');
    EXPECT_EQ(cReportKey("h"), 'h');
}

TEST(ReportMoves, FindCountsLineEnds) {
    std::vector<saltrune::CssField> f(8);
    for (size_t i = 0; i < f.size(); ++i) {
        f[i].sLabel = "F" + std::to_string(i);
        f[i].bLineEnd = true;
    }
    // Finding this label by "Level" shows that the search matches part of a label.
    f[7].sLabel = "Tank_Level";
    int k = -1;
    EXPECT_EQ(iReportFind(f, 0, "Level", &k), 7);
    EXPECT_EQ(k, 3);  // six line ends, less three
    // The search does not wrap: F2 lies before the start at 4, so the result is -1.
    EXPECT_EQ(iReportFind(f, 4, "F2", &k), -1);
    EXPECT_EQ(iReportFind(f, 1, "F3", &k), 3);
    // Only one line end lies between fields 1 and 3, and less three that would be negative, so the
    // result is held at 1.
    EXPECT_EQ(k, 1);
}

// ------------------------------------------------------------ writes

TEST(ReportWritesList, ValuesAndBlockRules) {
    ReportValueBytes v;
    // The value is sign-extended over the whole four-byte slot, even though the point is 16 bits
    // wide.
    ASSERT_TRUE(bReportEditValue('D', PT_SINT16, "-2", &v));
    EXPECT_EQ(sHex(v.bytes), "fe ff ff ff");
    ASSERT_TRUE(bReportEditValue('h', PT_UINT16, "1f", &v));
    EXPECT_EQ(sHex(v.bytes), "1f 00 00 00");
    // A float typed onto 16-bit points takes two of them, low half first: 12.5 is 0x41480000, so
    // the slots hold 0x0000 and 0x4148. On a REAL32 point, as below, it fits in one slot.
    ASSERT_TRUE(bReportEditValue('f', PT_UINT16, "12.5", &v));
    EXPECT_EQ(v.iPoints, 2);
    EXPECT_EQ(sHex(v.bytes), "00 00 00 00 48 41 00 00");
    ASSERT_TRUE(bReportEditValue('f', PT_REAL32, "2.5", &v));
    EXPECT_EQ(sHex(v.bytes), "00 00 20 40");
    ASSERT_TRUE(bReportEditValue('s', PT_UINT16, "ABCDEFGHIJ", &v));
    EXPECT_EQ(v.iPoints, 4);
    EXPECT_EQ(sHex(v.bytes), "41 42 00 00 43 44 00 00 45 46 00 00 47 48 00 00");
    ASSERT_TRUE(bReportEditValue('s', PT_STRING32, "AB", &v));
    EXPECT_EQ(v.bytes.size(), 32u);
    // Refused input must return false: letters are not a decimal number, and the quality code q
    // cannot be edited.
    EXPECT_FALSE(bReportEditValue('D', PT_UINT16, "abc", &v));
    EXPECT_FALSE(bReportEditValue('q', PT_UINT16, "1", &v));

    ModuleMessage m{};
    // The block is built in the message given here. Starting a block sets its target but leaves
    // nothing pending; only an added value does that.
    ReportWrites w(m);
    EXPECT_FALSE(w.bPending());
    w.vStart(200, 2, 5, 40010);
    EXPECT_FALSE(w.bPending());
    for (uint32_t x : {101u, 102u}) ASSERT_TRUE(w.bAdd(&x, 4, 1, false));
    // Two one-point values from 40010 make 40012 the next address. A gap, another channel or
    // another first argument must not join the block, since the block carries one start address
    // and goes to one target.
    EXPECT_TRUE(w.bFollows(200, 2, 5, 40012, 4));
    EXPECT_FALSE(w.bFollows(200, 2, 5, 40020, 4));
    EXPECT_FALSE(w.bFollows(200, 3, 5, 40012, 4));
    EXPECT_FALSE(w.bFollows(201, 2, 5, 40012, 4));
    const size_t n = w.uClose();
    // The 28 bytes are RTU, start address and count, then one four-byte slot per value, then eight
    // zero bytes: 12 + 2 * 4 + 8. 0x9c4a is 40010.
    EXPECT_EQ(n, 28u);
    EXPECT_EQ(m.uCmd, CMD_WRITE_DATA);
    EXPECT_EQ(sHex(std::vector<uint8_t>(m.abData, m.abData + n)),
              "05 00 00 00 4a 9c 00 00 02 00 00 00 65 00 00 00 66 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_FALSE(w.bPending());

    // Fourteen STRING-256 values close the block.
    w.vStart(200, 2, 5, 100);
    std::vector<uint8_t> t(256, 'x');
    for (int k = 0; k < 14; ++k) ASSERT_TRUE(w.bAdd(t.data(), t.size(), 1, true));
    // Address 114 does follow 100 to 113, so this refusal comes from how full the block is and not
    // from a gap.
    EXPECT_FALSE(w.bFollows(200, 2, 5, 114, 256));
}

// ------------------------------------------------------------ the screen

constexpr int CHAN2 = 20, DBM2 = 200, CHAN3 = 30, DBM3 = 300, RTU5 = 205;

// Runs the real page against fakes that share one port: a launcher and a point database for
// channels 2 and 3, and the task of RTU 5. A test writes its css files with vFile(), queues the
// operator's answers with vKeys(), calls sRun(), then checks the screen text and the messages the
// port recorded. The port keeps its record across several runs in one test.
class ReportScreen : public TerminalTest {
protected:
    void SetUp() override {
        TerminalTest::SetUp();
        // mkdtemp() writes the final name into this array, so it cannot be a string literal.
        char t[] = "/tmp/mmi_report_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        setenv("SALTRUNE_ROOT", t, 1);
        ASSERT_EQ(std::system(("mkdir -p " + dir + "/usr/saltrune/config " + dir + "/tmp/saltrune").c_str()), 0);
        _pMsg2 = reinterpret_cast<char*>(&msg2);
        // Only channels 2 and 3 get a queue here; the alter test uses channel 4 as the one that is
        // not found.
        _alChans[2] = CHAN2;
        _alChans[3] = CHAN3;
        // 40010 to 40012 are consecutive, so their edits can share a block, while 40020 stands
        // apart to force a jump. 40013 is missing on purpose: a two-word read at 40012 runs past
        // the end. The table must be filled before vServers() copies it into the databases.
        points = {{40001, {PT_REAL32, uFloat(12.5f)}}, {40010, {PT_UINT16, 77}}, {40011, {PT_UINT16, 78}},
                  {40012, {PT_UINT16, 79}},          {40020, {PT_UINT16, 80}}};
        vServers();
    }
    void TearDown() override {
        TerminalTest::TearDown();
        // The global points into this fixture, so it is cleared before msg2 is destroyed with it.
        _pMsg2 = nullptr;
        std::system(("rm -rf " + dir).c_str());
        unsetenv("SALTRUNE_ROOT");
    }
    // Writing the same name again replaces the old text. The stream is a temporary, so the file is
    // closed and complete before the page can open it.
    void vFile(const std::string& name, const std::string& text) {
        std::ofstream(dir + "/usr/saltrune/config/" + name) << text;
    }
    std::string sRun() { return sOut([] { vCustomReport(); }); }
    static bool bHas(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

    // Channels 2 and 3 with their point databases (RTU 5 on 2, RTU 7 on 3,
    // which adds 1000 to every value and refuses writes), and the task of
    // RTU 5 on channel 2: all of them the shared ones.
    void vServers() {
        chan2 = {};
        chan2.names = {{"DBM", DBM2}, {"Rtu00005", RTU5}};
        chan2.children = {{"DBM", DBM2}, {"Rtu00005", RTU5}};
        chan2.vServeOn(port, CHAN2);
        chan3 = {};
        chan3.names = {{"DBM", DBM3}};
        chan3.vServeOn(port, CHAN3);
        rtu5 = {};
        rtu5.vRtu(5, "PUMP_HOUSE");
        rtu5.vServeOn(port, RTU5);
        for (int q : {DBM2, DBM3}) {
            saltrune_test::FakeDbmCore& db = q == DBM2 ? db2 : db3;
            for (const auto& [a, p] : points) {
                // The 1000 is added to the raw bits. For the 16-bit points that is the value
                // itself, 77 becoming 1077, but the REAL32 at 40001 does not become 1012.5.
                const uint32_t v = p.second + (q == DBM3 ? 1000 : 0);
                db.vSetPoint(static_cast<int32_t>(a), p.first, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
            }
            db.vTypedAsDatabase();
            db.vStrictAddresses();
            // Each database answers for one RTU only, so an alter to channel 3 has to change the
            // RTU to 7 as well.
            db.vOnlyRtu(q == DBM2 ? 5 : 7);
            db.vRefuseWrites(q == DBM3);
            db.vServeOn(port, q);
        }
    }

    std::string dir;
    ModuleMessage msg2{};
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> points;  // address -> type, value
    saltrune_test::FakeDbmCore db2, db3;
    saltrune_test::FakeRoot chan2, chan3;
    saltrune_test::FakeRtuTask rtu5;
};

// The first field has no write prefix and the second does, so tests press n before they change
// anything. Tests that append fields must go on from {002}, since a gap would end the list.
const char TWO_FIELDS[] = "Title=Plant_A\nPassword=se_cret\n{000}=Flow=f 2:5:40001 e\n{001}=*Setpoint=D 2:5:40010 e\n";

TEST_F(ReportScreen, TwoFieldsShowTheirValuesAndASinglFileOpensAtOnce) {
    vFile("css.001", TWO_FIELDS);
    // With a single file there is no file number to answer, so the first key already belongs to
    // the next prompt; the test with two files has one answer more.
    vKeys({"5", "n", "e", ""});
    const std::string out = sRun();
    EXPECT_TRUE(bHas(out, "css.001:Title=Plant_A")) << out;
    EXPECT_FALSE(bHas(out, "Enter Custom Screen Shot")) << out;
    EXPECT_TRUE(bHas(out, "<Plant_A : Changes-No>\n")) << out;
    EXPECT_TRUE(bHas(out, "\x1b[7m>\x1b[0m Flow=12.5        \n *Setpoint=77    \n")) << out;
    EXPECT_TRUE(bHas(out, "A'lter  (Ch2/Rtu5/@40001) 1/2 ")) << out;
    EXPECT_TRUE(bHas(out, "  Flow=12.5        \n\x1b[7m>\x1b[0m*Setpoint=77    \n")) << out;
    // C'hange is offered only once the selection stands on the '*' field; the same line for Flow
    // above goes without it.
    EXPECT_TRUE(bHas(out, "A'lter C'hange>(Ch2/Rtu5/@40010) 2/2 ")) << out;
    EXPECT_TRUE(port.of(CMD_WRITE_DATA).empty());
}

TEST_F(ReportScreen, WrongPasswordIsRefusedWithoutItsText) {
    vFile("css.001", TWO_FIELDS);
    // The two wrong passwords are one letter short and one letter long of the right one. The empty
    // answer after each acknowledges the refusal.
    vKeys({"5", "n", "c", "se_cre", "", "c", "se_crett", "", "e", ""});
    const std::string out = sRun();
    EXPECT_TRUE(bHas(out, "Enter Password (characters not echoed) ")) << out;
    EXPECT_TRUE(bHas(out, "Incorrect password")) << out;
    EXPECT_FALSE(bHas(out, "se_cre\n")) << out;
    EXPECT_FALSE(bHas(out, "se_crett")) << out;
    EXPECT_FALSE(bHas(out, "EDIT")) << out;
    EXPECT_FALSE(bHas(out, "Changes-Yes")) << out;
    // Each wrong one pauses before its answer, the second longer.
    EXPECT_EQ(port.sleeps, (std::vector<int>{2000, 4000})) << out;
}

// A right password ends the run of wrong ones: the next wrong one at the
// console pauses as the first did.
TEST_F(ReportScreen, RightPasswordEndsTheRunOfPauses) {
    vFile("css.001", TWO_FIELDS);
    vKeys({"5", "n", "c", "nope", "", "c", "se_cret", "101", "y", "e", ""});
    sRun();
    vFile("css.001", TWO_FIELDS);
    vKeys({"5", "n", "c", "nope", "", "e", ""});
    const std::string out = sRun();
    EXPECT_TRUE(bHas(out, "Incorrect password")) << out;
    std::vector<int> pauses;
    // Shorter sleeps are left out. The list covers both runs, so without the reset the second
    // entry would be 4000.
    for (int ms : port.sleeps)
        if (ms >= 2000) pauses.push_back(ms);
    EXPECT_EQ(pauses, (std::vector<int>{2000, 2000})) << out;
}

TEST_F(ReportScreen, ThreeConsecutiveEditsMakeOneBlock) {
    vFile("css.001", std::string(TWO_FIELDS) + "{002}=*Sp2=D 2:5:40011 e\n{003}=*Sp3=D 2:5:40012 e\n");
    // One change command walks on from the selected field through the writable ones after it,
    // taking a value for each, and asks once at the end of the list.
    vKeys({"5", "n", "c", "se_cret", "101", "102", "103", "y", "e", ""});
    const std::string out = sRun();
    EXPECT_TRUE(bHas(out, "\nEDIT Chan2/Rtu5/40010 (*Setpoint) Int[77] ")) << out;
    EXPECT_TRUE(bHas(out, "\n(101) for Chan2/Rtu5/40010 (*Setpoint)....")) << out;
    EXPECT_TRUE(bHas(out, "\nEDIT Chan2/Rtu5/40012 (*Sp3) Int[79] ")) << out;
    EXPECT_TRUE(bHas(out, "...End of List...")) << out;
    EXPECT_TRUE(bHas(out, "\n\r\aOkay to write current entries? (y/n) ")) << out;
    EXPECT_TRUE(bHas(out, "Changes-Yes")) << out;
    const auto w = port.of(CMD_WRITE_DATA);
    ASSERT_EQ(w.size(), 1u);
    // A '*' field goes to the point database of its channel, not to the RTU task. The single
    // message carries count 3 and the values 101 to 103.
    EXPECT_EQ(w[0].qid, DBM2);
    EXPECT_EQ(sHex(w[0].payload),
              "05 00 00 00 4a 9c 00 00 03 00 00 00 65 00 00 00 66 00 00 00 67 00 00 00 00 00 00 00 00 00 00 00");
}

TEST_F(ReportScreen, AJumpAsksFirstAndNoSendsNothing) {
    vFile("css.001", std::string(TWO_FIELDS) + "{002}=*Sp2=D 2:5:40011 e\n{003}=*Far=D 2:5:40020 e\n");
    // 101 and 102 fill a block at 40010, and 40020 does not follow it, so the question comes
    // before the prompt for Far. The n drops both values, then 1 is entered for Far and confirmed.
    vKeys({"5", "n", "c", "se_cret", "101", "102", "n", "1", "y", "e", ""});
    const std::string out = sRun();
    EXPECT_TRUE(bHas(out, "Current Entries Skipped!!!")) << out;
    const auto w = port.of(CMD_WRITE_DATA);
    ASSERT_EQ(w.size(), 1u);
    // Only the block begun after the jump is sent: 0x9c54 is 40020, with a count of one.
    EXPECT_EQ(sHex(w[0].payload), "05 00 00 00 54 9c 00 00 01 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00");
}

// A blank password still asks; an empty one opens the page at once.
TEST_F(ReportScreen, BlankPasswordAsksEmptyDoesNot) {
    vFile("css.001", "Title=A\nPassword= \n{000}=*Sp=D 2:5:40010 e\n");
    vKeys({"5", "c", "", ""});
    std::string out = sRun();
    EXPECT_TRUE(bHas(out, "Changes-No")) << out;
    EXPECT_TRUE(bHas(out, "Enter Password")) << out;
    EXPECT_FALSE(bHas(out, "EDIT")) << out;

    vFile("css.001", "Title=A\nPassword=\n{000}=*Sp=D 2:5:40010 e\n");
    // The same empty answer that was a wrong password above now reaches the EDIT prompt, because
    // no password is asked.
    vKeys({"5", "c", "", "e", ""});
    out = sRun();
    EXPECT_TRUE(bHas(out, "Changes-Yes")) << out;
    EXPECT_FALSE(bHas(out, "Enter Password")) << out;
    EXPECT_TRUE(bHas(out, "EDIT Chan2/Rtu5/40010 (*Sp) Int[77] ")) << out;
}

TEST_F(ReportScreen, ChoiceAmongFilesAlterAndMalformedLines) {
    vFile("css.001", TWO_FIELDS);
    vFile("css.002", "Title=Broken\nPassword=\n{000}=Flow=f 2:5:40001 e\n{001}=NoEqual\n{002}=Never=D 2:5:40010 e\n");
    vKeys({"2", "5", "e", "7"});
    std::string out = sRun();
    EXPECT_TRUE(bHas(out, "css.002:Title=Broken")) << out;
    EXPECT_TRUE(bHas(out, "Enter Custom Screen Shot 0 to 999 ")) << out;
    // The malformed line shows its error in its own place and ends the list, so the valid field
    // under {002} is not shown.
    EXPECT_TRUE(bHas(out, "Flow=12.5        \n!No equal!\nE'xit")) << out;
    EXPECT_FALSE(bHas(out, "Never")) << out;

    // Alter to a channel without a launcher is refused and cleared.
    vKeys({"1", "5", "a", "4", "", "e", ""});
    out = sRun();
    EXPECT_TRUE(bHas(out, "Channel 4 Not Found. Press ENTER ")) << out;
    EXPECT_FALSE(bHas(out, "mAlter ")) << out;
}

// Alter reads every field from the other channel and RTU and says so in
// the head; the name, channel, serial and host codes; a two-word read past
// the run falls back to one word.
TEST_F(ReportScreen, AlterAndTheCodesThatReadNoPoints) {
    vFile("css.001",
          "Title=Codes\nPassword=\n{000}=Sp=D 2:5:40010 e\n{001}=Name=r 2:5:0 e\n{002}=Ch=m 2:5:0 e\n"
          "{003}=Id=v 2:5:0 e\n{004}=Last=f 2:5:40012 e\n{005}=Gone=r 2:9:0 e\n");
    std::strcpy(_sSerialNumb, "\x1b[7mUse System Serv Option-417\x1b[0m");
    // The expected Id below is 7-02-00005: the 7 set here, the channel in two digits and the RTU
    // in five.
    _DirID = 7;
    vKeys({"5", "a", "3", "7", "e", ""});
    const std::string out = sRun();
    EXPECT_TRUE(bHas(out, "\x1b[7m>\x1b[0m Sp=77    \n  Name=PUMP_HOUSE      \n  Ch=CHAN-2\n  Id=7-02-00005\n")) << out;
    // 79 as the low half of a REAL32, the high half missing: shown, not an error.
    EXPECT_TRUE(bHas(out, "  Last=1.107026e-43\n  Gone=??RTU-2/9\n")) << out;
    EXPECT_TRUE(bHas(out, "<Codes : Changes-Yes> \x1b[7mAlter 3/7\x1b[0m\n")) << out;
    // The field is defined for channel 2, RTU 5; reading 1077 shows that the value came from the
    // channel 3 database.
    EXPECT_TRUE(bHas(out, "\x1b[7m>\x1b[0m Sp=1077  \n")) << out;
    EXPECT_TRUE(bHas(out, "(Ch3/Rtu7/@40010) 1/6 ")) << out;
    // One walk past the last child, not one line per index.
    EXPECT_LE(port.of(CMD_LIST_CHILD).size(), 12u);
}

// A '#' field writes to the RTU's protocol task, with the longer wait.
TEST_F(ReportScreen, HashFieldWritesToTheRtuTask) {
    vFile("css.001", "Title=Rtu\nPassword=\n{000}=#Valve=u 2:5:40010 e\n");
    vKeys({"5", "c", "9", "y", "e", ""});
    const std::string out = sRun();
    EXPECT_TRUE(bHas(out, "EDIT Chan2/Rtu5/40010 (#Valve) Int[77] ")) << out;
    const auto w = port.of(CMD_WRITE_DATA);
    ASSERT_EQ(w.size(), 1u);
    // The same address as in the '*' tests, but the prefix sends the block to the task's queue
    // instead of the database. The layout of the block does not change.
    EXPECT_EQ(w[0].qid, RTU5);
    EXPECT_EQ(sHex(w[0].payload), "05 00 00 00 4a 9c 00 00 01 00 00 00 09 00 00 00 00 00 00 00 00 00 00 00");

    // An RTU without a task there: said, and nothing sent.
    vFile("css.001", "Title=Rtu\nPassword=\n{000}=#Valve=u 2:6:40010 e\n");
    vKeys({"5", "c", "e", ""});
    EXPECT_TRUE(bHas(sRun(), "Chan2/Rtu6/40010 has nothing to write to")) ;
    // The port still holds the write from the first run, so a count of one means the second run
    // sent nothing.
    EXPECT_EQ(port.of(CMD_WRITE_DATA).size(), 1u);
}

}  // namespace
