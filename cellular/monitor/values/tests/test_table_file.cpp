// The table file and the reply cutting, text in and values out.
#include <gtest/gtest.h>

#include "reply_cut.hpp"
#include "table_file.hpp"

using namespace saltrune::cellmon;

// A known word counts wherever it stands in the text, so "xSINT32" gives 2. "INT16" contains none
// of them and gives 0, the code whose rows are not written.
TEST(CellValuesTable, TypeWordsLastMatchDecides) {
    const struct {
        const char* word;
        int code;
    } cases[] = {{"SINT16", 1},  {"SINT32", 2},   {"REAL32", 3}, {"TEXT32", 4}, {"TEXT256", 5},
                 {"SKIP", 6},    {"GPSACP", 7},   {"GCLOCK", 8}, {"GDEGREE", 9}, {"GBOTH", 10},
                 {"INT16", 0},   {"xSINT32", 2},  {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(uTypeCode(c.word), c.code) << c.word;
}

// The vector holds one row more than uRows. The cycle looks at the row after the current one to
// find continuations, and the empty last row lets it do so without a bounds check.
TEST(CellValuesTable, RowsAreReadWithTheExtraEmptyRow) {
    const TableFile t = xReadTable("750 Msec\n3 Rows\nAT+CSQ SINT16 1 3 30001 2\nC SINT16 1 3 30010 1\n"
                                   "AT+CCID TEXT32 2 4 40001 1\n",
                                   Family::Default);
    EXPECT_EQ(t.uMsec, 750);
    ASSERT_EQ(t.uRows, 3);
    ASSERT_EQ(t.rows.size(), 4u);
    EXPECT_STREQ(t.rows[0].sCmd, "AT+CSQ");
    EXPECT_EQ(t.rows[0].uCode, TC_SINT16);
    EXPECT_EQ(t.rows[0].iChannel, 1);
    EXPECT_EQ(t.rows[0].iRtu, 3);
    EXPECT_EQ(t.rows[0].lAddress, 30001);
    EXPECT_EQ(t.rows[0].iCount, 2);
    // The command word "C" marks a row that takes its values from the reply of the row before it.
    EXPECT_TRUE(t.rows[1].bContinuation());
    EXPECT_STREQ(t.rows[2].sType, "TEXT32");
    EXPECT_EQ(t.rows[3].sCmd[0], 0);
    EXPECT_FALSE(t.rows[3].bContinuation());
    // One line per row with its command and type code, so TEXT32 shows as 4. The extra empty row
    // is left out.
    EXPECT_EQ(sMultiAts(t), "Ms=750 Rows=3\nAT+CSQ 1\nC 1\nAT+CCID 4\n");
}

// Whatever command and count the table gives, a GPS row gets its family's command and 13 values.
// Its type word becomes REAL32, which is the word gwtool receives, while the code still tells the
// GPS kinds apart.
TEST(CellValuesTable, GpsRowsTakeTheFamilysCommand) {
    const struct {
        Family f;
        const char* cmd;
    } cases[] = {{Family::Default, "AT$GPSACP"}, {Family::Sara, "AT+UGRMC?"}, {Family::Quectel, "AT+QGPSGNMEA=\"RMC\""}};
    for (const auto& c : cases) {
        const TableFile t = xReadTable("500 Msec\n1 Rows\nAT$X GBOTH 1 3 100 2\n", c.f);
        EXPECT_STREQ(t.rows[0].sCmd, c.cmd);
        EXPECT_STREQ(t.rows[0].sType, "REAL32");
        EXPECT_EQ(t.rows[0].uCode, TC_GBOTH);
        EXPECT_EQ(t.rows[0].iCount, 13);
    }
}

TEST(CellValuesTable, ShortOrOddFilesKeepWhatCouldBeRead) {
    // Rows the text does not hold stay empty.
    TableFile t = xReadTable("500 Msec\n4 Rows\nAT+CSQ SINT16 1 3 30001 2\nAT+X SINT16 1 3\n", Family::Default);
    // Four announced rows and the extra one are there although the text holds only two.
    ASSERT_EQ(t.rows.size(), 5u);
    EXPECT_EQ(t.rows[0].iCount, 2);
    EXPECT_STREQ(t.rows[1].sCmd, "AT+X");
    // The second row breaks off before its address. It keeps address 0, which the write step
    // refuses.
    EXPECT_EQ(t.rows[1].lAddress, 0);
    EXPECT_EQ(t.rows[2].sCmd[0], 0);
    // Counts are 16-bit; overlong words are cut to their fields.
    t = xReadTable("70000 Msec\n65537 Rows\n" + std::string(60, 'A') + " TEXT256xx 1 1 1 1\n", Family::Default);
    // 70000 wraps to 4464, and 65537 rows wrap to 1 in the same way.
    EXPECT_EQ(t.uMsec, 70000 - 65536);
    EXPECT_EQ(t.uRows, 1);
    // The command field keeps 48 characters and the type field 7, enough for TEXT256, the longest
    // type word.
    EXPECT_EQ(std::string(t.rows[0].sCmd), std::string(48, 'A'));
    EXPECT_STREQ(t.rows[0].sType, "TEXT256");
    // No numbers at all: no rows.
    t = xReadTable("fast Msec\n", Family::Default);
    EXPECT_EQ(t.uRows, 0);
    // Without a readable number the reply time falls back to 500 msec, and the vector still has
    // its one empty row.
    EXPECT_EQ(t.uMsec, 500);
    EXPECT_EQ(t.rows.size(), 1u);
}

// The prefix is the command without AT, question marks and anything from the equals sign on, with
// a colon added. ATI has no such prefix in its reply, so it gets a text that is not expected to
// match, and the reply is then used from its start.
TEST(CellValuesReply, PrefixByFamily) {
    const struct {
        const char* cmd;
        Family f;
        const char* prefix;
    } cases[] = {
        {"AT+CSQ", Family::Default, "+CSQ:"},          {"AT+CEREG?", Family::Sara, "+CEREG:"},
        {"AT+UGRMC?", Family::Sara, "+UGRMC:"},        {"AT+QENG=\"servingcell\"", Family::Quectel, "+QENG:"},
        {"AT+CCLK?", Family::Quectel, "+CCLK:"},       {"AT+A?B?", Family::Default, "+AB:"},
        {"ATI", Family::Default, "XXXXX"},             {"ATi", Family::Quectel, "XXXXX"},
        {"AT", Family::Default, ":"},                  {"C", Family::Default, ":"},
    };
    for (const auto& c : cases) EXPECT_EQ(sReplyPrefix(c.cmd, c.f), c.prefix) << c.cmd;
}

// The text starts behind the prefix, or at the start of the reply if the prefix is missing, and
// ends before the OK that follows. Blanks at both ends go. In Sara and Quectel position replies
// the sentence name, such as $GNRMC, is skipped too.
TEST(CellValuesReply, ValueTextBetweenPrefixAndOk) {
    const struct {
        const char* reply;  // control bytes already blanks
        const char* cmd;
        Family f;
        const char* text;
    } cases[] = {
        {"  +CSQ: 17,99    OK  ", "AT+CSQ", Family::Default, "17,99"},
        {"  89014103211118510720    OK  ", "AT+CCID", Family::Default, "89014103211118510720"},
        {"  Quectel  EG25  Revision: 1    OK  ", "ATI", Family::Quectel, "Quectel  EG25  Revision: 1"},
        {"  +UGRMC: 1,$GNRMC,083559.00,A,4717.1,N    OK  ", "AT+UGRMC?", Family::Sara, "083559.00,A,4717.1,N"},
        {"  +QGPSGNMEA: $GPRMC,1,A    OK  ", "AT+QGPSGNMEA=\"RMC\"", Family::Quectel, "1,A"},
        // An OK before the values does not cut them away.
        {"  OK    +CSQ: 5,1    OK  ", "AT+CSQ", Family::Default, "5,1"},
        {"  +CSQ: 5,1", "AT+CSQ", Family::Default, "5,1"},
        {"garbage", "AT+CSQ", Family::Default, "garbage"},
    };
    for (const auto& c : cases) EXPECT_EQ(sValueText(c.reply, c.cmd, c.f), c.text) << c.reply;
}

// Each call removes what it returns, so the order of the calls decides which value a row gets. An
// exhausted cutter returns empty text.
TEST(CellValuesReply, CutterRules) {
    ValueCutter c("17,99  trailer  more");
    EXPECT_EQ(c.sComma(), "17");
    // sLast ends at two blanks in a row, the trace of a line end in the reply. One of the two is
    // used up and the other starts the next piece.
    EXPECT_EQ(c.sLast(), "99");
    EXPECT_EQ(c.sComma(), " trailer  more");
    EXPECT_EQ(c.sComma(), "");
    EXPECT_TRUE(c.bDone());

    ValueCutter p("(2,\"A\",\"B\",\"26201\",7),(1,\"C\"),,(0,1,2  tail");
    EXPECT_EQ(p.sParen(), "2,\"A\",\"B\",\"26201\",7");
    EXPECT_EQ(p.sParen(), "1,\"C\"");
    // The empty entry between the two commas is passed over, and a group without its closing
    // bracket ends at two blanks.
    EXPECT_EQ(p.sParen(), "0,1,2");
    EXPECT_EQ(p.sParen(), " tail");
    EXPECT_EQ(p.sParen(), "");

    ValueCutter r(std::string(300, 'x'));
    EXPECT_EQ(r.sRest(256).size(), 256u);
    // sRest drops what exceeds its limit: the remaining 44 characters do not come back as a second
    // value.
    EXPECT_EQ(r.sRest(256), "");
}

// Numbers beyond the range stop at its limit instead of wrapping, text behind a number is ignored
// and text without a number gives 0. TEXT32 takes the part between the quotes and cuts it at 32
// characters, while TEXT256 keeps its quotes.
TEST(CellValuesReply, ConversionsByType) {
    EXPECT_EQ(xConvert(TC_SINT16, " 40000").i, 32767);
    EXPECT_EQ(xConvert(TC_SINT16, "-40000").i, -32768);
    EXPECT_EQ(xConvert(TC_SINT16, "abc").i, 0);
    EXPECT_EQ(xConvert(TC_SINT32, "99999999999").i, INT32_MAX);
    EXPECT_EQ(xConvert(TC_SINT32, "-12x").i, -12);
    EXPECT_DOUBLE_EQ(xConvert(TC_REAL32, "3.25dBm").d, 3.25);
    EXPECT_EQ(xConvert(TC_TEXT32, "\"24/05/01,12:34:56+08\" rest").s, "24/05/01,12:34:56+08");
    EXPECT_EQ(xConvert(TC_TEXT32, std::string(40, 'z')).s, std::string(32, 'z'));
    EXPECT_EQ(xConvert(TC_TEXT256, "\"as is\"").s, "\"as is\"");
}

// Coordinates come as degrees and minutes in one number, so 4807.0380 is 48 + 7.038 / 60 degrees.
// South and west make them negative.
TEST(CellValuesReply, GpsTokensByFamily) {
    // Default: the hemisphere letter ends its coordinate and adds a value.
    ValueCutter d("120000.000,4807.0380N,01131.0000W,1.0,545.4,3,0.0,0.0,0.0,201226,05");
    GpsFix g = xGpsFix(d, Family::Default, true);
    // Eleven tokens give 13 values here, because N and W are split off their coordinates.
    ASSERT_EQ(g.values.size(), 13u);
    EXPECT_DOUBLE_EQ(g.values[0], 120000);
    EXPECT_NEAR(g.values[1], 48 + 7.038 / 60, 1e-9);
    EXPECT_DOUBLE_EQ(g.values[2], 'N');
    EXPECT_NEAR(g.values[3], -(11 + 31.0 / 60), 1e-9);
    EXPECT_DOUBLE_EQ(g.values[4], 'W');
    EXPECT_DOUBLE_EQ(g.values[7], 3);
    EXPECT_DOUBLE_EQ(g.values[11], 201226);
    EXPECT_TRUE(g.bFix && g.bValid && g.bDate);
    EXPECT_DOUBLE_EQ(g.dDate, 201226);

    // Quectel degrees: the hemisphere goes with its coordinate, no extra value.
    ValueCutter q("120000.00,A,4717.11437,S,00833.91522,E,0.004,77.52,201226,,,A*57");
    g = xGpsFix(q, Family::Quectel, true);
    EXPECT_NEAR(g.values[2], -(47 + 17.11437 / 60), 1e-9);
    EXPECT_NEAR(g.values[3], 8 + 33.91522 / 60, 1e-9);
    // The two hemisphere letters take no place of their own, so the date, the ninth token, is
    // value 6.
    EXPECT_DOUBLE_EQ(g.values[6], 201226);
    EXPECT_DOUBLE_EQ(g.values[1], 'A');
    EXPECT_TRUE(g.bValid);
    // ... raw rows count the letter as a token of its own.
    ValueCutter q2("120000.00,A,4717.11437,S,00833.91522,E,0.004");
    g = xGpsFix(q2, Family::Quectel, false);
    // Without the degree conversion the number stays as sent, and S does not change its sign.
    EXPECT_DOUBLE_EQ(g.values[2], 4717.11437);
    EXPECT_DOUBLE_EQ(g.values[3], 'S');
    // These tokens end before a date. Either none is reported or it is too low to count as one.
    EXPECT_FALSE(g.bDate && g.dDate > 10119);

    // SARA degrees: the letter token's code follows each coordinate.
    ValueCutter s("120000.00,x,y,A,4717.5,N,00833.5,W,201226");
    g = xGpsFix(s, Family::Sara, true);
    EXPECT_NEAR(g.values[4], 47 + 17.5 / 60, 1e-9);
    EXPECT_DOUBLE_EQ(g.values[5], 'N');
    EXPECT_NEAR(g.values[6], -(8 + 33.5 / 60), 1e-9);
    EXPECT_DOUBLE_EQ(g.values[7], 'W');
    // Both letters keep their places here, so the date stays at its token position, 8.
    EXPECT_DOUBLE_EQ(g.values[8], 201226);
    EXPECT_TRUE(g.bValid);

    // No fix: token 2 empty; missing tokens give 0.
    ValueCutter n("120000.000,,,0.0");
    g = xGpsFix(n, Family::Default, false);
    EXPECT_FALSE(g.bFix);
    EXPECT_FALSE(g.bValid);
    // The list is filled up to 13 values even when the reply has four tokens, so a row keeps its
    // width.
    EXPECT_DOUBLE_EQ(g.values[12], 0);
}
