// Table cycles against a scripted AT port: what goes to the point
// databases, to gwtool and to the files.
#include <gtest/gtest.h>

#include "cellular/monitor/value_table.hpp"
#include "fake_monitor_io.hpp"
#include "saltrune/commands.hpp"
#include "saltrune_test/fake_dbm.hpp"

using namespace saltrune::cellmon;
using namespace cellmon_test;
using saltrune_test::hex;

namespace {

// Ends the value line and adds a blank line and OK. With control bytes turned to blanks this
// leaves four blanks between the last value and OK, which is what the checks on the kept reply
// expect.
const char* kOk = "\r\n\r\nOK\r\n";

// gtest builds a new fixture for each test, so scripted replies, sent requests and files start out
// empty. An entry in io.dbms gives a channel its queue. A channel without one sends its rows to
// gwtool.
struct Cycle : ::testing::Test {
    ScratchRoot root;
    FakeIo io;

    // Puts the two header lines before the rows, for example "500 Msec" and "1 Rows", so n has to
    // match the rows passed in. The table keeps a reference to io. For the Quectel family the type
    // queries run in here, so queues and answers must be set up before the call.
    std::unique_ptr<ValueTable> load(Family f, const std::string& rows, int n, int msec = 500) {
        auto t = std::make_unique<ValueTable>(f, io);
        const std::string text = std::to_string(msec) + " Msec\n" + std::to_string(n) + " Rows\n" + rows;
        EXPECT_TRUE(t->bLoad(root.write("/etc/CellMonitor.conf", text), root.path("/tmp/MultiAts.txt")));
        return t;
    }
};

}  // namespace

TEST_F(Cycle, CsqRowWritesBothValuesDirectly) {
    io.dbms[1] = 777;
    io.vReply("AT+CSQ", std::string("\r\n+CSQ: 17,99") + kOk);
    auto t = load(Family::Default, "AT+CSQ SINT16 1 3 30001 2\n", 1);
    EXPECT_EQ(root.read("/tmp/MultiAts.txt"), "Ms=500 Rows=1\nAT+CSQ 1\n");
    ASSERT_TRUE(t->bTableCycle());
    ASSERT_EQ(io.written, std::vector<std::string>{"AT+CSQ\r"});
    // The one sleep is the table's reply time, 500 msec given in microseconds. A row that is no
    // clock row adds no wait before its command.
    EXPECT_EQ(io.sleeps, std::vector<long>{500000});
    ASSERT_EQ(io.sent.size(), 1u);
    EXPECT_EQ(io.sent[0].queue, 777);
    EXPECT_EQ(io.sent[0].type, 2000);
    EXPECT_EQ(io.sent[0].cmd, CMD_WRITE_DATA);
    // Writes carry -1 as their reply queue. The type queries pass the monitor's own queue there.
    EXPECT_EQ(io.sent[0].reply, -1);
    //                           RTU      | address  count    | 17       99       | end
    EXPECT_EQ(io.sent[0].payload, hex("03000000 | 31750000 02000000 | 11000000 63000000 | 00000000 00000000"));
    EXPECT_STREQ(t->sLastReply(), "  +CSQ: 17,99    OK  ");
    EXPECT_TRUE(io.runs.empty());
}

// Both rows draw from one cutter over "17,99". The polled row stops at the comma and takes 17, and
// the C row takes 99 with its own address 30010, hex 753a.
TEST_F(Cycle, ContinuationRowTakesTheNextValueInTheSameCycle) {
    io.dbms[1] = 777;
    io.vReply("AT+CSQ", std::string("\r\n+CSQ: 17,99") + kOk);
    io.vReply("AT+CREG?", std::string("\r\n+CREG: 0,1") + kOk);
    auto t = load(Family::Default, "AT+CSQ SINT16 1 3 30001 1\nC SINT16 1 3 30010 1\nAT+CREG? SINT16 1 3 30020 2\n", 3);
    ASSERT_TRUE(t->bTableCycle());
    ASSERT_EQ(io.sent.size(), 2u);
    EXPECT_EQ(io.sent[0].payload, hex("03000000 31750000 01000000 11000000 00000000 00000000"));
    EXPECT_EQ(io.sent[1].payload, hex("03000000 3a750000 01000000 63000000 00000000 00000000"));
    // The next cycle polls the row after the continuation row, then wraps.
    ASSERT_TRUE(t->bTableCycle());
    ASSERT_TRUE(t->bTableCycle());
    EXPECT_EQ(io.written, (std::vector<std::string>{"AT+CSQ\r", "AT+CREG?\r", "AT+CSQ\r"}));
}

// "OK" with its line end is four bytes, and a reply of five or fewer ends the cycle before any
// value is cut. The position therefore stays on the polled row, and the next cycle sends the C
// row's word as a command.
TEST_F(Cycle, ContinuationRowIsPolledItselfAfterAShortReply) {
    io.dbms[1] = 777;
    io.vReply("AT+CSQ", "OK\r\n");
    auto t = load(Family::Default, "AT+CSQ SINT16 1 3 30001 1\nC SINT16 1 3 30010 1\n", 2);
    t->bTableCycle();
    t->bTableCycle();
    EXPECT_EQ(io.written, (std::vector<std::string>{"AT+CSQ\r", "C\r"}));
    EXPECT_TRUE(io.sent.empty());
}

TEST_F(Cycle, WithoutTheChannelsDatabaseGwtoolGetsAnArgumentVector) {
    io.vReply("AT+CSQ", std::string("\r\n+CSQ: 17,99") + kOk);
    io.vReply("AT+COPS?", std::string("\r\n+COPS: 0,0,\"Op; rm -rf /\"") + kOk);
    auto t = load(Family::Default, "AT+CSQ SINT16 1 3 30001 2\nAT+COPS? TEXT256 1 3 30100 1\n", 2);
    t->bTableCycle();
    ASSERT_EQ(io.runs.size(), 1u);
    // The values follow the count as separate arguments, each converted back to text by its row
    // type.
    EXPECT_EQ(io.runs[0], (std::vector<std::string>{"gwtool", "1", "3", "WM_DBM", "30001", "SINT16", "2", "17", "99"}));
    // The log line leaves out the program name. Time and date stay 0 because no GPS row has been
    // read.
    EXPECT_EQ(root.read("/tmp/LED.DBG"), "1 3 WM_DBM 30001 SINT16 2 17 99\nTime=0, Date=0\n");
    // Text goes as one argument, never through a shell.
    t->bTableCycle();
    ASSERT_EQ(io.runs.size(), 2u);
    // A TEXT256 row with one value takes the whole rest of the reply, so the commas and quotes
    // inside it stay.
    EXPECT_EQ(io.runs[1].back(), "0,0,\"Op; rm -rf /\"");
    EXPECT_TRUE(io.shells.empty());
    // Neither database nor root: nothing is written.
    io.root = false;
    // The third cycle wraps to the AT+CSQ row, which was passed to gwtool in the first, so the
    // unchanged run count comes from the missing root alone.
    t->bTableCycle();
    EXPECT_EQ(io.runs.size(), 2u);
    EXPECT_TRUE(io.sent.empty());
}

TEST_F(Cycle, TextValuesAreZeroFilled) {
    io.dbms[2] = 55;
    io.vReply("AT+CCID", std::string("\r\n+CCID: 89014103211118510720") + kOk);
    io.vReply("AT+CGMR", std::string("\r\nEG25GGBR07A08M2G, rev") + kOk);
    auto t = load(Family::Default, "AT+CCID TEXT32 2 4 40001 1\nAT+CGMR TEXT256 2 4 40002 3\n", 2);
    t->bTableCycle();
    ASSERT_EQ(io.sent.size(), 1u);
    saltrune_test::Bytes want = hex("04000000 419c0000 01000000");
    const std::string iccid = "89014103211118510720";
    want.insert(want.end(), iccid.begin(), iccid.end());
    // A TEXT32 value fills 32 bytes: 20 digits and 12 zeros. The 8 zeros added next are the end of
    // the request.
    want.resize(want.size() + 12, 0);
    want.resize(want.size() + 8, 0);
    EXPECT_EQ(io.sent[0].payload, want);
    // A TEXT256 row of the default family writes the whole text as one value.
    t->bTableCycle();
    ASSERT_EQ(io.sent.size(), 2u);
    const auto& p = io.sent[1].payload;
    ASSERT_EQ(p.size(), 12u + 256 + 8);
    // The request announces one value although the table row says 3, since count and bytes sent
    // must agree.
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 4, p.begin() + 12), hex("429c0000 01000000"));
    EXPECT_EQ(std::string(p.begin() + 12, p.begin() + 12 + 21), "EG25GGBR07A08M2G, rev");
    EXPECT_EQ(p[12 + 21], 0);
}

// Address 0 is refused with a message, SKIP is held back from the direct write, and the unknown
// word WORD gets code 0 and is dropped in silence. One cycle per row covers the three cases.
TEST_F(Cycle, AddressZeroAndSkipRowsSendNothing) {
    io.dbms[1] = 777;
    io.vReply("AT+CSQ", std::string("\r\n+CSQ: 17,99") + kOk);
    auto t = load(Family::Default, "AT+CSQ SINT16 1 3 0 2\nAT+CSQ SKIP 1 3 30001 2\nAT+CSQ WORD 1 3 30001 2\n", 3);
    testing::internal::CaptureStdout();
    t->bTableCycle();
    t->bTableCycle();
    t->bTableCycle();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Not Saving to RTDB @0. Less than 1\n"), std::string::npos);
    EXPECT_TRUE(io.sent.empty());
    // Through gwtool a SKIP row goes with its word and no values.
    io.dbms.clear();
    // The position has wrapped, so this cycle meets the address 0 row again and runs nothing. The
    // SKIP row comes in the cycle after it.
    t->bTableCycle();
    t->bTableCycle();
    ASSERT_EQ(io.runs.size(), 1u);
    EXPECT_EQ(io.runs[0], (std::vector<std::string>{"gwtool", "1", "3", "WM_DBM", "30001", "SKIP", "2"}));
}

TEST_F(Cycle, AFailedSendIsReportedAndThePollingGoesOn) {
    io.dbms[1] = 777;
    io.sendResult = -1;
    io.vReply("AT+CSQ", std::string("\r\n+CSQ: 17,99") + kOk);
    auto t = load(Family::Default, "AT+CSQ SINT16 1 3 30001 2\n", 1);
    testing::internal::CaptureStdout();
    // The cycle returns true although the send failed. A false return stands for a skipped
    // operator scan, not for a lost write.
    EXPECT_TRUE(t->bTableCycle());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("failed"), std::string::npos);
    io.sendResult = 0;
    EXPECT_TRUE(t->bTableCycle());
    // The fake records the failed request as well, which makes two entries for two cycles.
    EXPECT_EQ(io.sent.size(), 2u);
}

// The two rows fail at different points. 5000 values exceed the limit on the count, while 16 texts
// pass it but need 4096 bytes, and finishing the request returns 0. The Quectel family is needed
// here, because the others would turn the text row into a single value.
TEST_F(Cycle, RowsTooLargeForOneRequestAreRefused) {
    io.dbms[1] = 777;
    io.vReply("AT+CSQ", std::string("\r\n+CSQ: 17,99") + kOk);
    auto t = load(Family::Quectel, "AT+CSQ SINT32 1 3 30001 5000\nAT+CSQ TEXT256 1 3 30001 16\n", 2);
    testing::internal::CaptureStdout();
    t->bTableCycle();
    t->bTableCycle();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("do not fit one request"), std::string::npos);
    EXPECT_TRUE(io.sent.empty());
}

TEST_F(Cycle, ShortReplyWritesNothing) {
    io.dbms[1] = 777;
    io.vReply("AT+CSQ", "OK\r\n");
    auto t = load(Family::Default, "AT+CSQ SINT16 1 3 30001 2\n", 1);
    EXPECT_TRUE(t->bTableCycle());
    EXPECT_TRUE(io.sent.empty());
    // A table file that cannot be opened makes bLoad return false.
    EXPECT_FALSE(ValueTable(Family::Default, io).bLoad(root.path("/etc/none.conf"), root.path("/tmp/MultiAts2.txt")));
}

// The empty second token means no fix. That flag holds back the gwtool call alone: with a queue
// the same values go out, missing ones as 0.
TEST_F(Cycle, GpsRowWithoutFixIsWrittenDirectlyButNotPassedToGwtool) {
    io.vReply("AT$GPSACP", std::string("\r\n$GPSACP: 120000.000,,,0.0,0.0,0,0.0,0.0,0.0,201226,00") + kOk);
    auto t = load(Family::Default, "AT$X GBOTH 1 3 30001 2\n", 1);
    t->bTableCycle();
    EXPECT_TRUE(io.runs.empty());
    io.dbms[1] = 777;
    t->bTableCycle();
    ASSERT_EQ(io.sent.size(), 1u);
    // A GPS row has 13 values whatever its count column says, here 2. With 4 bytes each this gives
    // 12 + 52 + 8 = 72 bytes.
    EXPECT_EQ(io.sent[0].payload.size(), 12u + 13 * 4 + 8);
    EXPECT_EQ(std::vector<uint8_t>(io.sent[0].payload.begin() + 4, io.sent[0].payload.begin() + 16),
              hex("31750000 0d000000 | 0060ea47"));  // 13 values, the first 120000.0f
}

TEST_F(Cycle, SaraSwitchesGpsSentencesOnAndUsesThatReply) {
    io.vReply("AT+UGRMC?", std::string("\r\n+UGRMC: 0,$") + kOk);
    io.vReply("AT+UGRMC=1", std::string("\r\n+UGRMC: 1,$GNRMC,120000.00,x,y,A,4717.5,N,00833.5,E,201226") + kOk);
    auto t = load(Family::Sara, "AT+UGRMC? GDEGREE 1 3 30001 13\n", 1);
    t->bTableCycle();
    EXPECT_EQ(io.written, (std::vector<std::string>{"AT+UGRMC?\r", "AT+UGRMC=1\r"}));
    ASSERT_EQ(io.runs.size(), 1u);
    const std::vector<std::string> want{"gwtool", "1",  "3",         "WM_DBM",  "30001", "REAL32", "13", "120000",
                                        "120",    "121", "65",       "47.2917", "78",    "8.55833", "69",  "201226",
                                        "0",      "0",   "0",        "0"};
    EXPECT_EQ(io.runs[0], want);
    // Skips the argument line and compares the time and date taken from the GPS reply.
    EXPECT_EQ(root.read("/tmp/LED.DBG").substr(root.read("/tmp/LED.DBG").find('\n')), "\nTime=120000, Date=201226\n");
}

TEST_F(Cycle, QuectelOperatorScanIsSentOneTurnInFourteen) {
    io.dbms[1] = 777;
    // The reply comes in two pieces and the first has no OK, which forces one further reading
    // pass.
    io.replies["AT+COPS=?\r"] = {"\r\n+COPS: (2,\"Op A\",\"A\",\"26201\",7),", "(1,\"Op B\",\"B\",\"26202\",2),,(0,1)\r\n\r\nOK\r\n"};
    auto t = load(Family::Quectel, "AT+COPS=? TEXT256 1 3 30100 2\n", 1);
    ASSERT_TRUE(t->bTableCycle());
    EXPECT_EQ(io.written.size(), 1u);
    // 500 msec after the command, then 700 msec before the further pass.
    EXPECT_EQ(io.sleeps, (std::vector<long>{500000, 700000}));
    ASSERT_EQ(io.sent.size(), 1u);
    const auto& p = io.sent[0].payload;
    ASSERT_EQ(p.size(), 12u + 2 * 256 + 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 12)), "2,\"Op A\",\"A\",\"26201\",7");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 12 + 256)), "1,\"Op B\",\"B\",\"26202\",2");
    const std::string towers = root.read("/tmp/Towers.txt");
    // Cnt=1 is the number of further passes. This line starts the file anew, and the lines of the
    // single values are appended to it.
    EXPECT_EQ(towers.rfind("Cnt=1 <  +COPS: (2,", 0), 0u) << towers;
    EXPECT_NE(towers.find("Left=0 <1,\"Op B\""), std::string::npos);
    // The row's turn counter goes from 1 to 13 here and each of these cycles returns false. At 14
    // the remainder is 0 again and the scan is sent.
    for (int k = 1; k < 14; ++k) EXPECT_FALSE(t->bTableCycle());
    EXPECT_EQ(io.written.size(), 1u);
    EXPECT_TRUE(t->bTableCycle());
    EXPECT_EQ(io.written.size(), 2u);
}

TEST_F(Cycle, QuectelReal64PointsTakeEightByteValues) {
    io.dbms[1] = 777;
    // The database on queue 777: 30001 a REAL-64 point, 30005 a UINT8.
    saltrune_test::FakeDbmCore db;
    db.vSetType(30001, saltrune::dbm::PT_REAL64);
    db.vSetType(30005, saltrune::dbm::PT_UINT8);
    // Has to be set before the table is loaded, because the point types are asked for during
    // loading and not in the cycles.
    io.exchange = [&db](ModuleMessage& m) -> ssize_t { return static_cast<ssize_t>(db.uAnswer(m, 24, 777)); };
    io.vReply("AT+QTEMP", std::string("\r\n+QTEMP: 36.5,40") + kOk);
    auto t = load(Family::Quectel, "AT+QTEMP REAL32 1 3 30001 1\nAT+QTEMP REAL32 1 3 30005 1\nAT+X SINT16 1 3 1 1\n", 3);
    // Three rows give two queries: the SINT16 row is not asked about, since its width does not
    // depend on the point.
    ASSERT_EQ(io.queries.size(), 2u);
    EXPECT_EQ(io.queries[0], hex("03000000 31750000 01000000 08000000"));
    t->bTableCycle();
    t->bTableCycle();
    ASSERT_EQ(io.sent.size(), 2u);
    // 36.5 goes out as an eight-byte double for the REAL64 point. The UINT8 point below gets the
    // same number as a four-byte float.
    EXPECT_EQ(io.sent[0].payload, hex("03000000 31750000 01000000 0000000000404240 00000000 00000000"));
    EXPECT_EQ(io.sent[1].payload, hex("03000000 35750000 01000000 00001242 00000000 00000000"));
}

// The command's reply wait should end near .91 of a second: 200000 + 610000 + 100000 = 910000.
TEST_F(Cycle, ClockRowsAreSentAboutNineTenthsIntoASecond) {
    io.clock = {1800000000, 200000};
    io.vReply("AT$GPSACP", std::string("\r\n$GPSACP: ") + kOk);
    auto t = load(Family::Default, "AT$X GCLOCK 1 3 30001 2\n", 1, 100);
    t->bTableCycle();
    // 910001 - 200000 - 100000 = 610001, cut to 610000.
    EXPECT_EQ(io.sleeps, (std::vector<long>{610000, 100000}));
}
