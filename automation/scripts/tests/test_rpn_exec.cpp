// The executor: lines run for a row against a played point database and
// RTU task; the stack, the row's variables, the error code and the
// messages each line leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "script_fixture.hpp"

using namespace script_test;
using saltrune::dbm::PT_REAL32;
using saltrune::dbm::PT_SINT32;
using saltrune::dbm::PT_STRING256;
using saltrune::dbm::PT_STRING32;

namespace {

class Exec : public ScriptRow {};

using Stack = std::vector<int32_t>;

TEST_F(Exec, ArithmeticComparisonsAndStores) {
    struct Case {
        const char* sLine;
        Stack stack;
        int32_t lError;
    };
    // Each case names the line, the stack it leaves and the error code. Operands stand in the
    // order written, so 7 2 - is 5, and times 3 is 15. Division cuts toward zero: -7 by 2 is -3. A
    // true comparison is -1, a false one 0. INT32_MIN divided by -1 would be 2147483648, one past
    // the range, and has to come back as INT32_MIN. A store leaves its value on the stack.
    const std::vector<Case> cases = {
        {"5 =VAR1", {5}, 0},
        {"10 0 /", {0}, ERR_DIV_ZERO},
        {"7 2 /", {3}, 0},
        {"-7 2 /", {-3}, 0},
        {"7 2 - 3 *", {15}, 0},
        {"5 3 >", {-1}, 0},
        {"3 5 >", {0}, 0},
        {"3 3 >= 3 3 <= 2 3 !=", {-1, -1, -1}, 0},
        {"0 !", {-1}, 0},
        {"6 !", {0}, 0},
        {"12 10 & 12 10 |", {8, 14}, 0},
        {"2 0 && 2 0 ||", {0, -1}, 0},
        // Integer arithmetic wraps rather than overflowing.
        {"2147483647 1 +", {INT32_MIN}, 0},
        {"-2147483647 1 - -1 /", {INT32_MIN}, 0},
        {"RUN .", {}, 0},
        {"-5 =ERROR", {-5}, -5},
        {"5 =YEAR", {5}, 0},
        {"5 =DATREG", {5, 40100}, 0},
    };
    row.lData = 40100;
    for (const Case& c : cases) {
        // The executor does not clear the code, as the 17 read back below shows, so each case
        // starts from 0.
        st.ErrorCode = 0;
        EXPECT_EQ(run(c.sLine), c.stack) << c.sLine;
        EXPECT_EQ(st.ErrorCode, c.lError) << c.sLine;
        EXPECT_EQ(flag, ROW_FLAG_NEXT) << c.sLine;
    }
    EXPECT_EQ(st.Vars[1], 5);
    // The assignment waits for the next name it can store into; the 5 in between is pushed as
    // usual and becomes the value.
    run("= 5 VAR2");
    EXPECT_EQ(st.Vars[2], 5);
    st.ErrorCode = 17;
    EXPECT_EQ(run("ERROR"), Stack{17});
}

TEST_F(Exec, RefusedStoresAreLogged) {
    const auto log = runLogged("5 =TRIGREG");
    EXPECT_TRUE(bHas(log, "ERR: Cannot output to TrigRegs Table element"));
    // The store is refused, yet the item still adds an entry: the 5 stays and a 0 follows it.
    EXPECT_EQ(stack, (Stack{5, 0}));
    EXPECT_TRUE(bHas(runLogged("5 =INHIBREG"), "ERR: Cannot output to InhibReg Table Element Row=3"));
    EXPECT_TRUE(bHas(runLogged("5 =TRIG2"), "ERR: Cannot output to TrigRegs[] element"));
}

TEST_F(Exec, FloatModeAndTheFbufs) {
    // The ^0 makes the literal a REAL32, and the entry holds its bits. Without it, as in the next
    // line run, 1.5 loses its fraction and the FBUF gets 1.0.
    EXPECT_EQ(run("1.5^0 =FBUF0"), Stack{bits(1.5f)});
    EXPECT_TRUE(bFloat);
    EXPECT_EQ(st.FBuf[0], 1.5f);
    run("1.5 =FBUF0");
    EXPECT_EQ(st.FBuf[0], 1.0f);

    st.FBuf[1] = 1.25f;
    st.FBuf[2] = 2.5f;
    run("FBUF1 FBUF2 + =FBUF3");
    EXPECT_EQ(st.FBuf[3], 3.75f);
    run("FBUF3 FBUF1 / =FBUF4");
    EXPECT_EQ(st.FBuf[4], 3.0f);
    st.ErrorCode = 0;
    run("FBUF3 0 / =FBUF4");
    EXPECT_EQ(st.FBuf[4], 0.0f);
    EXPECT_EQ(st.ErrorCode, ERR_DIV_ZERO);

    st.Vars[1] = 7;
    run("VAR1 =FBUF3");
    EXPECT_EQ(st.FBuf[3], 7.0f);
    st.FBuf[3] = 2.75f;
    // A lone FBUF goes into a VAR as raw bits, here 0x40300000 for 2.75. With 0 and + around it
    // the line is integer arithmetic, and the same FBUF counts as 2.
    run("FBUF3 =VAR1");
    EXPECT_EQ(st.Vars[1], bits(2.75f));
    run("0 FBUF3 + =VAR1");
    EXPECT_EQ(st.Vars[1], 2);
    // A REAL32 past the int32 range is held to it.
    st.FBuf[5] = 1e20f;
    EXPECT_EQ(run("0 FBUF5 +"), Stack{INT32_MAX});
}

TEST_F(Exec, GetByPointType) {
    vPoint(40001, realPoint(12.34f));
    vPoint(40003, intPoint(-9));
    vPoint(40005, textPoint("Tank farm 3"));
    vPoint(40007, textPoint(std::string(256, 'z'), PT_STRING256));
    vPoint(40009, {14, words({0})});  // EVENTS

    run("40001 GET =FBUF2");
    EXPECT_EQ(st.FBuf[2], 12.34f);
    run("40001 GET =VAR2");
    EXPECT_EQ(st.Vars[2], 12);
    EXPECT_EQ(run("40003 GET"), Stack{-9});
    ASSERT_FALSE(port.sent.empty());
    EXPECT_EQ(port.sent.back().iQid, kDbm);
    EXPECT_EQ(port.sent.back().lType, MT_SCRIPT);
    EXPECT_EQ(port.sent.back().uCmd, CMD_READ_TYPED);
    EXPECT_EQ(port.sent.back().uLen, 24u);
    EXPECT_EQ(port.sent.back().payload, words({kRtu, 40003, 1}));

    // A text point pushes its size as a negative number; the text itself goes into the module
    // text, marked as not a literal.
    EXPECT_EQ(run("40005 GET"), Stack{-32});
    EXPECT_STREQ(eng._sGlobalString.s, "Tank farm 3");
    EXPECT_FALSE(eng._sGlobalString.bFromLiteral);
    EXPECT_EQ(run("40007 GET"), Stack{-256});
    EXPECT_EQ(std::strlen(eng._sGlobalString.s), 256u);

    st.ErrorCode = 0;
    EXPECT_TRUE(bHas(runLogged("40009 GET"), "WARN: Expected INTEGER,REAL32,STRING but got 14 Row=3"));
    // A point of a type GET cannot use leaves its address on the stack where a value would be, so
    // a script can only tell the two apart by ERROR.
    EXPECT_EQ(stack, Stack{40009});
    EXPECT_EQ(st.ErrorCode, ERR_GET_TYPE);

    EXPECT_TRUE(bHas(runLogged("GET"), "ERR: Stack empty for Read from RTDB Row=3"));
    EXPECT_EQ(st.ErrorCode, ERR_STACK_EMPTY);
    // The scanner's message for the word it skipped, then GET on nothing.
    const auto log = runLogged("GETVAR1");
    EXPECT_TRUE(bHas(log, "ERR: Unknown 'A' command Row=3"));

    vRefuse(true);
    EXPECT_TRUE(bHas(runLogged("40003 GET"), "'GET' CmdError Flag Code=4"));
    EXPECT_EQ(stack, Stack{40003});
    EXPECT_EQ(st.ErrorCode, 4);

    vRefuse(false);
    // With no answer to come, the wait has to be bounded by WAIT_MS. A reply that does not arrive
    // and a send that fails set different error codes.
    vSilent();
    run("40003 GET");
    EXPECT_EQ(st.ErrorCode, ERR_GET_SHORT);
    EXPECT_GT(port.waits.back().iMs, 0);
    EXPECT_LE(port.waits.back().iMs, WAIT_MS);
    EXPECT_GE(ctx.uFailedRequests, 1u);
    port.iFailSends = 1;
    run("40003 GET");
    EXPECT_EQ(st.ErrorCode, ERR_GET_SEND);
}

TEST_F(Exec, PutAndWriteTakeTheTypeOfThePoint) {
    vPoint(40001, intPoint(0));
    vPoint(40003, realPoint(0));
    EXPECT_EQ(run("40001 7 PUT"), Stack{0});
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].iQid, kDbm);
    EXPECT_EQ(writes[0].lType, MT_SCRIPT);
    EXPECT_EQ(writes[0].uLen, 36u);
    // The payload is RTU, address, count 1, the value and two zero words: 24 bytes, or 36 with the
    // header.
    EXPECT_EQ(writes[0].payload, words({kRtu, 40001, 1, 7, 0, 0}));

    // The script pushes the integer 7 again, but the point is a REAL32, so the word sent holds the
    // bits of 7.0.
    EXPECT_EQ(run("40003 7 PUT"), Stack{0});
    EXPECT_EQ(writes.back().payload, words({kRtu, 40003, 1, bits(7.0f), 0, 0}));
    // The type was asked of the database on its own message type.
    bool bAsked = false;
    for (const auto& s : port.sent) bAsked = bAsked || (s.lType == MT_TYPE_QUERY && s.iQid == kDbm);
    EXPECT_TRUE(bAsked);

    // WRITE goes to the RTU task, not the database. The 9 is not part of the message, and only the
    // result is left on the stack.
    EXPECT_EQ(run("9 40003 7 WRITE"), Stack{0});
    EXPECT_EQ(writes.back().iQid, kProt);
    EXPECT_EQ(writes.back().payload, words({kRtu, 40003, 1, bits(7.0f), 0, 0}));

    // A refusal is a failed write, not a success.
    vRefuse(true);
    st.ErrorCode = 0;
    EXPECT_EQ(run("40001 7 PUT"), Stack{40001});
    EXPECT_EQ(st.ErrorCode, ERR_PUT_SHORT);
    EXPECT_EQ(run("9 40001 7 WRITE"), Stack{40001});
    EXPECT_EQ(st.ErrorCode, ERR_WRITE_SHORT);

    vRefuse(false);
    // The refused writes above were recorded too, and the last check needs a list that starts
    // empty.
    writes.clear();
    EXPECT_TRUE(bHas(runLogged("7 PUT"), "ERR: Not enough Stack Parms (Addr, Value) for PUT to RTDB Row=3"));
    EXPECT_EQ(st.ErrorCode, ERR_PUT_STACK);
    EXPECT_TRUE(bHas(runLogged("7 WRITE"), "ERR: Not enough Stack Parms(1) for Write to RTU Row=3"));
    EXPECT_EQ(st.ErrorCode, ERR_WRITE);
    EXPECT_TRUE(writes.empty());
}

TEST_F(Exec, MgetTgetMbwrite) {
    for (int k = 0; k < 12; ++k) vPoint(40001 + k, intPoint(100 + k));
    vPoint(40101, realPoint(-3.9f));
    EXPECT_EQ(run("40001 3 MGET"), Stack{3});
    EXPECT_EQ(st.MBuf[0], 100);
    EXPECT_EQ(st.MBuf[2], 102);
    EXPECT_EQ(st.MBuf[3], 0);
    // The count is held to the ten MBUFs.
    EXPECT_EQ(run("40001 50 MGET"), Stack{10});
    // The count is cut before the request goes out, so the message itself asks for 10.
    EXPECT_EQ(port.sent.back().payload, words({kRtu, 40001, 10}));
    EXPECT_EQ(st.MBuf[9], 109);
    EXPECT_EQ(run("40101 1 MGET"), Stack{1});
    EXPECT_EQ(st.MBuf[0], -3);

    row.lTrigReg = 40001;
    // TGET takes its address from the row, not the stack, and fills all ten TRIGs; the 0 stays
    // below the pushed count of 10.
    EXPECT_EQ(run("0 TGET"), (Stack{0, 10}));
    EXPECT_EQ(st.Trigs[9], 109);
    EXPECT_EQ(run("TRIG4"), Stack{104});

    for (int k = 0; k < 10; ++k) st.MBuf[k] = k + 1;
    // Count first, then address. Only MBUF0 to MBUF2 are sent, with three zero words after them:
    // nine payload words are 36 bytes, or 48 with the header.
    EXPECT_EQ(run("3 40010 MBWRITE"), Stack{0});
    EXPECT_EQ(writes.back().iQid, kProt);
    EXPECT_EQ(writes.back().uLen, 48u);
    EXPECT_EQ(writes.back().payload, words({kRtu, 40010, 3, 1, 2, 3, 0, 0, 0}));
    vRefuse(true);
    EXPECT_EQ(run("3 40010 MBWRITE"), Stack{40010});
    EXPECT_EQ(st.ErrorCode, ERR_MBWRITE_SHORT);
}

TEST_F(Exec, CrcOfARunOfPoints) {
    vPoint(40001, intPoint(0x04030201));
    vPoint(40002, intPoint(0x08070605));
    EXPECT_EQ(run("9 40001 2 CRC").size(), 2u);
    EXPECT_EQ(port.sent.back().uCmd, CMD_READ_DATA);
    // Modbus CRC-16 written out bit by bit.
    auto crc = [](const std::vector<uint8_t>& b) {
        uint16_t c = 0xFFFF;
        for (uint8_t x : b) {
            c ^= x;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
        }
        return c;
    };
    // Low byte first, the two points are the bytes 1 to 8. The result holds the CRC of that order
    // in its low half and the CRC of the reverse order in its high half.
    const uint32_t fwd = crc({1, 2, 3, 4, 5, 6, 7, 8});
    const uint32_t rev = crc({8, 7, 6, 5, 4, 3, 2, 1});
    EXPECT_EQ(static_cast<uint32_t>(eng._alStack[1]), (rev << 16) | fwd);
    vRefuse(true);
    EXPECT_EQ(run("40001 2 CRC"), (Stack{40001, 2}));
}

TEST_F(Exec, ShiftCopiesARunToAnotherAddress) {
    vPoint(40001, intPoint(11));
    vPoint(40002, intPoint(22));
    // Source address, count, target address. The copy is sent with reply id -1, so no answer is
    // awaited, and the 2 on the stack counts points sent, not points confirmed.
    EXPECT_EQ(run("5 40001 2 40101 SHIFT"), Stack{2});
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().iReplyId, -1);
    EXPECT_EQ(writes.back().iQid, kDbm);
    EXPECT_EQ(writes.back().payload, words({kRtu, 40101, 2, 11, 22, 0, 0}));
    EXPECT_EQ(writes.back().uLen, 40u);
    // Each failure has its own result: -3333 for too few entries, -1 for a refused read and -9999
    // for a failed send.
    EXPECT_TRUE(bHas(runLogged("1 2 SHIFT"), "ERR: Not enough Stack Elements(2) for SHIFT"));
    EXPECT_EQ(stack, Stack{-3333});
    vRefuse(true);
    EXPECT_EQ(run("40001 2 40101 SHIFT"), Stack{-1});
    port.iFailSends = 1;
    EXPECT_EQ(run("40001 2 40101 SHIFT"), Stack{-9999});
}

TEST_F(Exec, DiffCopyAndTheInhibitTest) {
    for (int k = 0; k < 10; ++k) st.MBuf[k] = st.PBuf[k] = k;
    // DIFF compares that many MBUFs with the PBUFs: 0 for equal, -1 for different. The one change
    // below is at index 6, so a count of 6 covers 0 to 5 and misses it. On an empty stack DIFF
    // still sees it, and COPY copies all ten.
    EXPECT_EQ(run("10 DIFF"), Stack{0});
    st.MBuf[6] = 60;
    EXPECT_EQ(run("10 DIFF"), Stack{-1});
    EXPECT_EQ(run("6 DIFF"), Stack{0});
    EXPECT_EQ(run("DIFF"), Stack{-1});
    EXPECT_EQ(run("COPY"), Stack{10});
    EXPECT_EQ(st.PBuf[6], 60);
    EXPECT_EQ(run("DIFF"), Stack{0});

    struct Case {
        const char* sTest;
        int32_t lTop;
        Stack stack;
        int32_t lError;
    };
    // Each case has the row's test, the value on top, the stack after INHIBTST and the error code.
    // The test >=5 gives -1 for 5 and 0 for 4. A test without an operator leaves the value as it
    // was and sets the error.
    const std::vector<Case> cases = {
        {">=5", 5, {-1}, 0}, {">=5", 4, {0}, 0}, {">5", 5, {0}, 0},   {"<5", 4, {-1}, 0},
        {"<=5", 5, {-1}, 0}, {"=5", 5, {-1}, 0}, {"!5", 5, {0}, 0},   {"!=5", 4, {-1}, 0},
        {"==5", 5, {0}, 0},  {"==5", 0, {-1}, 0}, {"5", 5, {5}, ERR_INHIBIT_TEST},
    };
    for (const Case& c : cases) {
        // Needed because the texts differ in length: >5 copied over >=5 would read >55.
        std::memset(row.acTest, 0, sizeof row.acTest);
        std::memcpy(row.acTest, c.sTest, std::strlen(c.sTest));
        st.ErrorCode = 0;
        EXPECT_EQ(run(std::to_string(c.lTop) + " INHIBTST"), c.stack) << c.sTest << " " << c.lTop;
        EXPECT_EQ(st.ErrorCode, c.lError) << c.sTest;
    }
    // A test text that fills its 16 bytes is read no further.
    std::memset(row.acTest, '9', sizeof row.acTest);
    EXPECT_TRUE(bHas(runLogged("1 INHIBTST"), "ERROR Bad InibTest 9999999999999999"));
}

TEST_F(Exec, TimersClockAndControl) {
    // A timer holds its end time, 1700000030 here. Twelve seconds later 18 are left. A timer that
    // has run out or was not set reads 0, not a negative number.
    EXPECT_EQ(run("30 =TIMER1"), Stack{30});
    EXPECT_EQ(st.Timers[1], uNow + 30);
    uNow += 12;
    EXPECT_EQ(run("TIMER1"), Stack{18});
    EXPECT_EQ(run("TIMER2"), Stack{0});
    uNow += 100;
    EXPECT_EQ(run("TIMER1"), Stack{0});

    // The date items are 0 until CLOCK fills them, and then serve later lines too. CLOCK follows
    // the system's time, not uNow.
    EXPECT_EQ(run("YEAR"), Stack{0});
    EXPECT_EQ(run("CLOCK"), Stack{8});
    const std::time_t t = std::time(nullptr);
    std::tm lt{};
    localtime_r(&t, &lt);
    EXPECT_EQ(run("YEAR MONTH WDAY"), (Stack{lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_wday}));
    EXPECT_EQ(run("5 =CLOCK"), Stack{5});

    struct Case {
        const char* sLine;
        uint8_t ucFlag;
        Stack stack;
    };
    // With 0 on top ABORT does not abort but still ends the line: the 5 is not pushed. On an empty
    // stack it aborts. GENRPT reports even on a 0, and LABEL_1 on an empty stack does not jump.
    const std::vector<Case> cases = {
        {"0 ABORT 5", ROW_FLAG_NEXT, {0}}, {"ABORT", ROW_FLAG_ABORT, {}},     {"1 ABORT 5", ROW_FLAG_ABORT, {1}},
        {"1 SUCCESS", ROW_FLAG_SUCCESS, {1}}, {"0 GENRPT 5", ROW_FLAG_REPORT, {0}}, {". LABEL_1 5", ROW_FLAG_NEXT, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.sLine), c.stack) << c.sLine;
        EXPECT_EQ(flag, c.ucFlag) << c.sLine;
    }
}

TEST_F(Exec, PollAsksTheScanSchedulerForTheRecord) {
    ctx.fnFindChannel = [](int iCh, const char* s) { return iCh == kChan && std::strcmp(s, "SCAN") == 0 ? kScan : -1; };
    int32_t lAsked = 0;
    eng.fnScanRecord = [&](AutomationContext&, const AutomationRow&, int32_t r) {
        lAsked = r;
        return 4;
    };
    const auto log = runLogged("3 POLL");
    EXPECT_EQ(stack, Stack{0});
    EXPECT_EQ(lAsked, 3);
    ASSERT_FALSE(port.sent.empty());
    EXPECT_EQ(port.sent.back().iQid, kScan);
    EXPECT_EQ(port.sent.back().uCmd, CMD_SCAN_ENTRY);
    EXPECT_EQ(port.sent.back().iReplyId, -1);
    EXPECT_EQ(port.sent.back().uLen, 16u);
    EXPECT_EQ(port.sent.back().payload, words({4}));
    EXPECT_TRUE(bHas(log, "POLL Success PollRcd=4 Row=3"));

    st.ErrorCode = 0;
    // Three failures follow: a poll index of 0 gives -2, an empty stack stays empty, and a failed
    // send gives -1.
    EXPECT_TRUE(bHas(runLogged("0 POLL"), "POLL ERR: PollRcd=0 Row=3"));
    EXPECT_EQ(stack, Stack{-2});
    EXPECT_EQ(st.ErrorCode, ERR_STACK_EMPTY);
    EXPECT_EQ(run("POLL"), Stack{});
    EXPECT_EQ(st.ErrorCode, ERR_POLL_STACK);
    port.iFailSends = 1;
    EXPECT_EQ(run("3 POLL"), Stack{-1});
    EXPECT_EQ(st.ErrorCode, ERR_POLL_SEND);
}

// The poll index is looked up in the channel's scan table; the row's own
// Parm1 is left as configured.
TEST_F(Exec, PollFindsTheRecordInTheScanTable) {
    ctx.fnFindChannel = [](int, const char* s) { return std::strcmp(s, "SCAN") == 0 ? kScan : -1; };
    row.lParam1 = 40123;
    auto u16 = [](Bytes& b, uint16_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    Bytes file = {1, 0, 1, 0};
    file = file + words({4}) + words({0});  // a header, an RTU table of one word
    file = file + words({36});
    // Three records of 12 bytes make the 36 above. Record 0 has the right poll index but belongs
    // to RTU 8, so poll 2 of RTU 7 is record 2, counted from 0.
    for (auto [rtu, poll] : {std::pair{8, 2}, {kRtu, 1}, {kRtu, 2}}) {
        u16(file, static_cast<uint16_t>(rtu));
        u16(file, static_cast<uint16_t>(poll));
        file.resize(file.size() + 8, 0);
    }
    std::filesystem::create_directories(root / "usr/saltrune/config/Channel03");
    std::ofstream(root / "usr/saltrune/config/Channel03/SCAN.1.cfg", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    struct Case {
        const char* sLine;
        int32_t lRecord;
    };
    // Poll 9 is not in the table: 10001 is sent and the stack still shows 0. Once the file is
    // gone, the number sent is 10000.
    for (const Case& c : {Case{"2 POLL", 2}, Case{"1 POLL", 1}, Case{"9 POLL", 10001}}) {
        captureDiag("ReportProc", [&] { EXPECT_EQ(run(c.sLine), Stack{0}) << c.sLine; });
        EXPECT_EQ(port.sent.back().payload, words({c.lRecord})) << c.sLine;
    }
    EXPECT_EQ(row.lParam1, 40123);
    std::filesystem::remove(root / "usr/saltrune/config/Channel03/SCAN.1.cfg");
    captureDiag("ReportProc", [&] { run("2 POLL"); });
    EXPECT_EQ(port.sent.back().payload, words({10000}));
}

TEST_F(Exec, LoggingItems) {
    eng._sGlobalString.vSet("hello", 5, true);
    for (int k = 0; k < 10; ++k) st.Vars[k] = k * 2;
    EXPECT_TRUE(bHas(runLogged("MESSAGE"), "hello (Var0 to Var9) => 0 2 4 6 8 10 12 14 16 18 Row=3"));
    EXPECT_TRUE(bHas(runLogged("7 PARM3"), "PARM=3=7 Row=3"));
    // This line fills the stack's words for the next one: DEBUG logs the first five words whatever
    // the depth, so its 9 is followed by the 2 to 5 left here.
    run("1 2 3 4 5 6");
    EXPECT_TRUE(bHas(runLogged("9 DEBUG"), "< hello, Stack=> 9, 2, 3, 4, 5 > Row=3"));
}

// A text that came from a point is never run; one from the script is.
TEST_F(Exec, CallRunsOnlyALiteralOfTheScript) {
    vPoint(40005, textPoint("rm -rf /tmp/never"));
    EXPECT_EQ(run("40005 GET CALL"), (Stack{-32, -1}));
    EXPECT_TRUE(shellRuns.empty());
    iShellStatus = 2;
    // The scan puts the literal into the module text, GET then overwrites it with the point's
    // text, and the literal's own token puts it back before CALL. The shell's status 2 comes out
    // as 2 * 256 = 512.
    EXPECT_EQ(run("40005 GET ..echo from script.. CALL"), (Stack{-32, 512}));
    ASSERT_EQ(shellRuns.size(), 1u);
    EXPECT_EQ(shellRuns[0], "echo from script");
    // A point read after the literal leaves the point's text, never run.
    EXPECT_EQ(run("..echo early.. 40005 GET CALL"), (Stack{-32, -1}));
    EXPECT_EQ(shellRuns.size(), 1u);
    EXPECT_STREQ(eng._sGlobalString.s, "rm -rf /tmp/never");
}

TEST_F(Exec, CallWritesProcScriptAndRunsTheShell) {
    eng.fnShell = nullptr;  // the system's shell
    row.lChannel = 2;
    st.Vars[4] = -4;
    st.FBuf[3] = 2.5f;
    st.FBuf[7] = 1e-7f;
    st.Timers[9] = 1700000123;
    const std::string marker = (root / "marker").string();
    // Two dots end a literal, so a path that contained them would cut the command short.
    ASSERT_EQ(marker.find(".."), std::string::npos);
    // The exit code sits above the low byte, as in a wait status: 3 * 256 = 768.
    EXPECT_EQ(run("..echo ran > " + marker + "; exit 3.. CALL"), Stack{3 * 256});
    std::ifstream m(marker);
    std::string sRan;
    std::getline(m, sRan);
    EXPECT_EQ(sRan, "ran");

    // A command that hangs is stopped at the bound.
    eng.lCallWaitMs = 100;
    EXPECT_EQ(run("..sleep 20.. CALL"), Stack{-1});

    std::ifstream f(root / "tmp/saltrune/ProcScript.txt");
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    // Channel and RTU, then ten lines each for VAR, MBUF, PBUF, FBUF and TIMER: 2 + 50 = 52. VAR4
    // is therefore at 2 + 4 = 6 and FBUF3 at 32 + 3 = 35. Two calls have run by now, so the file
    // is written anew and not added to.
    ASSERT_EQ(lines.size(), 52u);
    EXPECT_EQ(lines[0], "RP_CHANNEL=2");
    EXPECT_EQ(lines[1], "RP_RTU=7");
    EXPECT_EQ(lines[6], "VAR4=-4");
    EXPECT_EQ(lines[12], "MBUF0=0");
    EXPECT_EQ(lines[22], "PBUF0=0");
    EXPECT_EQ(lines[35], "FBUF3=2.5");
    EXPECT_EQ(lines[39], "FBUF7=1e-07");
    EXPECT_EQ(lines[51], "TIMER9=1700000123");
}

// ---------------------------------------------------------- the bounds

TEST_F(Exec, ItemsNeverReachOutsideTheirSlots) {
    const RowState before = st;
    auto same = [&] {
        return std::memcmp(before.Vars, st.Vars, sizeof st.Vars) == 0 &&
               std::memcmp(before.Timers, st.Timers, sizeof st.Timers) == 0 &&
               std::memcmp(before.Trigs, st.Trigs, sizeof st.Trigs) == 0 &&
               std::memcmp(before.MBuf, st.MBuf, sizeof st.MBuf) == 0 &&
               std::memcmp(before.PBuf, st.PBuf, sizeof st.PBuf) == 0 &&
               std::memcmp(before.FBuf, st.FBuf, sizeof st.FBuf) == 0;
    };
    struct Case {
        const char* sLine;
        Stack stack;
        int32_t lError;
    };
    // Index 12 is past the ten slots, so the item only sets the error. In TIMER4294967295 the
    // index is 42, and the remaining 94967295 is scanned as a number and pushed. An operator with
    // too few entries leaves the stack as it was.
    const std::vector<Case> cases = {
        {"30 =TIMER12", {30}, ERR_INDEX},
        {"TIMER12", {}, ERR_INDEX},
        {"TRIG10", {}, ERR_INDEX},
        // The index takes two characters of the line, the number all its digits.
        {"5 =TIMER4294967295", {5, 94967295}, ERR_INDEX},
        {"5 PARMX", {5}, ERR_INDEX},
        {"5 PARM-", {5}, ERR_INDEX},
        {" +", {}, ERR_STACK_LOW},
        {"5 *", {5}, ERR_STACK_LOW},
        {" !", {}, ERR_STACK_LOW},
        {"=VAR3", {}, ERR_STACK_LOW},
        {"PARM1", {}, ERR_STACK_LOW},
    };
    for (const Case& c : cases) {
        st.ErrorCode = 0;
        const auto log = runLogged(c.sLine);
        EXPECT_EQ(stack, c.stack) << c.sLine;
        EXPECT_EQ(st.ErrorCode, c.lError) << c.sLine;
        EXPECT_FALSE(bHas(log, "PARM=")) << c.sLine;
    }
    EXPECT_TRUE(same());
}

TEST_F(Exec, TheStackHoldsSixteenEntries) {
    // Known values in the clock fields show whether pushes beyond the sixteenth spill over into
    // them.
    const int32_t alTimes[CK_FIELDS] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::memcpy(eng._alTimes, alTimes, sizeof alTimes);
    std::string line;
    for (int k = 1; k <= 20; ++k) line += std::to_string(k) + " ";
    const auto log = runLogged(line);
    ASSERT_EQ(stack.size(), STACK_ENTRIES);
    EXPECT_EQ(stack.back(), 16);
    EXPECT_EQ(st.ErrorCode, ERR_STACK_FULL);
    EXPECT_TRUE(bHas(log, "ERR: Stack full (16 entries) Row=3"));
    EXPECT_EQ(std::memcmp(eng._alTimes, alTimes, sizeof alTimes), 0);
    // A CALL on a full stack runs nothing.
    eng._sGlobalString.vSet("true", 4, true);
    run(line + "CALL");
    EXPECT_TRUE(shellRuns.empty());
}

TEST_F(Exec, AnMbwriteLongerThanMbufSendsNothing) {
    st.ErrorCode = 0;
    // Unlike MGET, MBWRITE refuses a count above ten instead of cutting it; a count below 0 sends
    // nothing either.
    const auto log = runLogged("9 50 40001 MBWRITE");
    EXPECT_EQ(stack, Stack{9});
    EXPECT_EQ(st.ErrorCode, ERR_MBWRITE_COUNT);
    EXPECT_TRUE(bHas(log, "ERR: MBF-Write of 50 values, MBUF holds 10 Row=3"));
    EXPECT_TRUE(run("-1 40001 MBWRITE") == Stack{-1});
    EXPECT_TRUE(port.sent.empty());
    run("40001 MBWRITE");
    EXPECT_EQ(st.ErrorCode, ERR_MBWRITE_STACK);
    EXPECT_TRUE(port.sent.empty());
}

// Tokens as no scanner writes them still stay inside the token list.
TEST_F(Exec, ArbitraryTokenWords) {
    // The indexes 999, -1 and 10 are outside their slots and push nothing, 77 is no token code,
    // and the last TK_INT has no operand. What remains is the 5 and a 0.
    const int32_t al[] = {TK_INT, 5, TK_VAR, 999, TK_MBUF, -1, TK_FBUF, 10, 77, TK_INT};
    uint8_t ucFlag = 0;
    lExecuteTokens(eng, 10, al, ucFlag);
    EXPECT_EQ(eng._lStackNdx, 2);
    EXPECT_EQ(eng._alStack[1], 0);  // the missing operand reads as 0
    // The count claims 1000 words but the span has two, and the span decides.
    lExecuteTokens(eng, 1000, std::span<const int32_t>(al, 2), ucFlag);
    EXPECT_EQ(eng._lStackNdx, 1);
}

}  // namespace
