// The point trend and the Modbus poll builders: frames as bytes, the trend's
// window and statistics, the parsed display, and both dialogues over a fake
// message port with the operator's keys on a pseudo-terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "console_fake.hpp"
#include "console_state.hpp"
#include "diag_tools.hpp"
#include "request.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/request_deadline.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "saltrune_test/fake_root.hpp"
#include "saltrune_test/fake_rtu_task.hpp"
#include "saltrune_test/fake_scan.hpp"

namespace {

using namespace console_fake;

// Returns the n bytes that uBuildPollFrame reports, so a refused frame (0) becomes an empty Bytes
// and the tests can compare the result with hex text directly.
Bytes frame(const PollRequest& q, bool bTcp) {
    uint8_t a[PASS_FRAME_MAX];
    const size_t n = uBuildPollFrame(q, bTcp, a, sizeof a);
    return Bytes(a, a + n);
}

// Function 15 and 16 rows leave qty at 0 because the builder works from alValues there: ten coil
// values give the quantity 00 0a. Reads and single writes use qty, as the count or as the value to
// write.
PollRequest req(uint8_t fn, uint16_t off, uint16_t qty, std::vector<int32_t> v = {}, bool b32 = false) {
    PollRequest q;
    q.bUnit = 1;
    q.bFunction = fn;
    q.uOffset = off;
    q.uQuantity = qty;
    q.alValues = std::move(v);
    q.b32Bit = b32;
    return q;
}

// The same requests run with both framings. RTU ends with a CRC, low byte first. TCP has no CRC
// and puts six bytes in front, whose last two count what follows: 00 09 covers the nine bytes from
// unit 01 to the last coil byte.
TEST(PollFrame, RtuAndTcpFrames) {
    // Coils are packed lowest bit first. Coil 0 sets bit 0 of the first data byte (01) and coil 9
    // sets bit 1 of the second (02), hence the ending 02 01 02 with its byte count in front.
    // Function 5 instead turns a non-zero value, here 7, into ff 00. A 32-bit value goes out low
    // word first, so 0x11223344 becomes 33 44 11 22.
    const std::vector<int32_t> coils = {1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    struct Case {
        PollRequest q;
        bool bTcp;
        const char* sFrame;
    } cases[] = {
        {req(15, 0, 0, coils), false, "01 0f 00 00 00 0a 02 01 02 65 69"},
        {req(15, 0, 0, coils), true, "00 01 00 00 00 09 01 0f 00 00 00 0a 02 01 02"},
        {req(3, 0, 10), false, "01 03 00 00 00 0a c5 cd"},
        {req(3, 0x10, 4), true, "00 01 00 00 00 06 01 03 00 10 00 04"},
        {req(5, 0, 7), false, "01 05 00 00 ff 00 8c 3a"},
        {req(5, 0, 0), false, "01 05 00 00 00 00 cd ca"},
        {req(6, 0x0102, 0xabcd), true, "00 01 00 00 00 06 01 06 01 02 ab cd"},
        {req(16, 1, 0, {0x000a, 0x0102}), false, "01 10 00 01 00 02 04 00 0a 01 02 92 30"},
        {req(16, 0, 0, {0x11223344}, true), false, "01 10 00 00 00 01 04 33 44 11 22 30 84"},
        {req(16, 0, 0, {0x11223344}, true), true, "00 01 00 00 00 0b 01 10 00 00 00 01 04 33 44 11 22"},
    };
    for (const Case& c : cases) EXPECT_EQ(frame(c.q, c.bTcp), hex(c.sFrame)) << c.sFrame;
    // The largest requests still fit one frame; no room, no frame.
    EXPECT_EQ(frame(req(15, 0, 0, std::vector<int32_t>(1980, 1)), false).size(), 7u + 248 + 2);
    // 61 values of four bytes make 244 data bytes. The 13 in front are the six-byte TCP header,
    // unit, function, two bytes each of offset and quantity, and the byte count.
    EXPECT_EQ(frame(req(16, 0, 0, std::vector<int32_t>(61, 1), true), true).size(), 13u + 244);
    uint8_t small[8];
    // The RTU form of this request needs 11 bytes. With 8 available the builder reports 0 rather
    // than a cut frame, so callers must treat 0 as a failure.
    EXPECT_EQ(uBuildPollFrame(req(15, 0, 0, coils), false, small, sizeof small), 0u);
}

// The line break comes before each group of sixteen, so the text starts with one and does not end
// with one. Callers can append it straight after a heading, and no bytes add nothing.
TEST(PollFrame, HexLinesOfSixteen) {
    Bytes b(18);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(sHexLines(b.data(), b.size()),
              "\n 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n 10 11");
    EXPECT_EQ(sHexLines(b.data(), 0), "");
}

// Sample 61 pushes out sample 1 and the rest move down, so index 0 stays the oldest and iCount - 1
// the newest. The count stops at 60.
TEST(Trend, WindowKeepsTheLastSixty) {
    TrendWindow w;
    for (int i = 1; i <= 61; ++i) w.vAdd(static_cast<float>(i));
    ASSERT_EQ(w.iCount, 60);
    EXPECT_EQ(w.afSample[0], 2.0f);
    EXPECT_EQ(w.afSample[59], 61.0f);
}

// A single value has no n - 1 to divide by, so its deviation is set to 1. For the eight values the
// mean is 40 / 8 = 5, the squared differences add up to 32, and sqrt(32 / 7) is 2.13809. Dividing
// by n would give 2.
TEST(Trend, MeanAndSampleDeviation) {
    float m = 0, d = 0;
    const float one[] = {7.5f};
    vTrendStats(one, 1, &m, &d);
    EXPECT_EQ(m, 7.5f);
    EXPECT_EQ(d, 1.0f);
    const float v[] = {2, 4, 4, 4, 5, 5, 7, 9};
    vTrendStats(v, 8, &m, &d);
    EXPECT_FLOAT_EQ(m, 5.0f);
    EXPECT_NEAR(d, 2.13809, 1e-4);
}

// The entry value selects the limits: 240 gives 5 to 60 and 1800 gives 1 to 600. A negative answer
// takes the upper limit while 0 takes the lower one, so a plain clamp would not pass. The call
// takes the answer first, the reverse of the struct's order.
TEST(Trend, IntervalBounds) {
    const struct {
        int32_t lEntry, lAnswer, lDelay;
    } cases[] = {{240, 2, 5}, {240, 120, 60}, {240, 30, 30}, {240, -1, 60}, {240, 0, 5},
                 {1800, 0, 1}, {1800, 900, 600}, {1800, 45, 45}, {1800, -5, 600}};
    for (auto c : cases) EXPECT_EQ(lTrendInterval(c.lAnswer, c.lEntry), c.lDelay) << c.lEntry << " " << c.lAnswer;
}

TEST(Trend, SamplesAndTypeNames) {
    using namespace saltrune::dbm;
    // The returned pointer refers to one static buffer that the next call overwrites, so each
    // sample must be read before v is called again.
    auto v = [](uint32_t u) {
        static uint8_t b[4];
        std::memcpy(b, &u, 4);
        return b;
    };
    uint32_t uHalf;
    const float fHalf = 2.5f;
    // Copies the bit pattern of 2.5; an assignment would convert the number to the integer 2.
    std::memcpy(&uHalf, &fHalf, 4);
    EXPECT_EQ(fTrendSample(PT_REAL32, v(uHalf)), 2.5f);
    // A 16-bit type reads just the low half of the cell: 0x0001FFFF counts as 0xFFFF, which is -1.
    EXPECT_EQ(fTrendSample(PT_SINT16, v(0x0001FFFF)), -1.0f);
    EXPECT_EQ(fTrendSample(PT_SINT32, v(0xFFFFFFFE)), -2.0f);
    // A float cannot hold 4294967295 exactly, so the expected value is the nearest one, 2 to the
    // power of 32.
    EXPECT_EQ(fTrendSample(PT_UINT32, v(0xFFFFFFFF)), 4294967296.0f);
    EXPECT_EQ(fTrendSample(PT_UINT16, v(40000)), 40000.0f);
    EXPECT_STREQ(pPointTypeName(0), "NULL");
    EXPECT_STREQ(pPointTypeName(5), "UINT16");
    EXPECT_STREQ(pPointTypeName(11), "STRING-32");
    EXPECT_STREQ(pPointTypeName(14), "EVENTS");
    // Numbers on either side of the name table must give the placeholder and not index outside it.
    EXPECT_STREQ(pPointTypeName(15), "????");
    EXPECT_STREQ(pPointTypeName(-1), "????");
}

TEST(PollParse, BitsAndRegisters) {
    const Bytes bits = hex("01 02");
    // Bits are shown lowest first, eight to a row, and the label is the address of the row's first
    // bit. The 01 therefore turns on address 1 and the 02 address 10.
    EXPECT_EQ(sParsedBits(1, 0, bits.data(), bits.size()),
              "\n    1 : ON  OFF OFF OFF OFF OFF OFF OFF \n    9 : OFF ON  OFF OFF OFF OFF OFF OFF ");
    // Function 2 labels start at 10001, so offset 5 gives 10006. Function 3 counts from 40001 and
    // function 4 from 30001 in the same way.
    EXPECT_EQ(sParsedBits(2, 5, bits.data(), 1).substr(0, 9), "\n10006 : ");

    Bytes r = hex("00 0a 01 02");
    EXPECT_EQ(sParsedRegisters(3, 0, r.data(), r.size(), 1, true, false), "\n40001 :     10    258");
    r = hex("00 0a 01 02");
    // Without the byte swap the words are read in the host's little-endian order: 00 0a becomes
    // 0x0a00 = 2560 and 01 02 becomes 0x0201 = 513.
    EXPECT_EQ(sParsedRegisters(4, 2, r.data(), r.size(), 1, false, false), "\n30003 :   2560    513");
    // 0x11223344 low half first takes the byte swap, high half first both.
    r = hex("33 44 11 22");
    EXPECT_EQ(sParsedRegisters(3, 0, r.data(), r.size(), 2, true, false), "\n40001 :    287454020");
    r = hex("11 22 33 44 ff ff ff fe");
    EXPECT_EQ(sParsedRegisters(3, 0, r.data(), r.size(), 2, true, true), "\n40001 :    287454020           -2");
    r = hex("00 00 20 40");  // 2.5 in the unit's own order
    EXPECT_EQ(sParsedRegisters(3, 0, r.data(), r.size(), 3, false, false), "\n40001 :          2.5");
    r = hex("48 69 21 00");
    // The fifth argument is the display format: 1 for 16-bit words, 2 for 32-bit integers, 3 for
    // floats and 4 for text. The length of 3 leaves out the closing zero byte, and the unknown
    // format 7 below yields an empty text.
    EXPECT_EQ(sParsedRegisters(3, 0, r.data(), 3, 4, false, false), "String...\nHi!\n");
    EXPECT_EQ(sParsedRegisters(3, 0, r.data(), r.size(), 7, false, false), "");
    // Nine words break after eight.
    Bytes nine(18, 0);
    EXPECT_NE(sParsedRegisters(3, 0, nine.data(), nine.size(), 1, false, false).find("\n40009 :      0"),
              std::string::npos);
}

// A pass-through answer holds the RTU number, the frame length and the frame. bPassReply hands
// back a pointer to the frame and its length, here 7, after checking that length against the bytes
// received.
TEST(PollParse, ReplyBoundsAreTheReplysOwn) {
    ModuleMessage m{};
    const Bytes pay = hex("05 00 00 00 07 00 00 00 05 03 04 00 0a 01 02");
    std::memcpy(m.abData, pay.data(), pay.size());
    const uint8_t* p = nullptr;
    size_t n = 0;
    ASSERT_TRUE(bPassReply(m, static_cast<ssize_t>(uSendLen(pay.size())), &p, &n));
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(p[1], 3);
    // A count beyond what arrived, or the failure count, is no reply.
    EXPECT_FALSE(bPassReply(m, static_cast<ssize_t>(uSendLen(pay.size() - 1)), &p, &n));
    // Sets the length word to 0xffffffff, which is -1 when read as signed.
    m.abData[4] = 0xff, m.abData[5] = 0xff, m.abData[6] = 0xff, m.abData[7] = 0xff;
    EXPECT_FALSE(bPassReply(m, static_cast<ssize_t>(uSendLen(pay.size())), &p, &n));
    EXPECT_FALSE(bPassReply(m, 4, &p, &n));

    // The data of a read: its byte count, cut to the frame.
    const Bytes rtu = hex("05 03 08 00 0a");
    const uint8_t* d = nullptr;
    // The reply claims 8 data bytes but 2 follow the count, so n is 2. RTU data begins at index 3;
    // the TCP header moves it to index 9.
    ASSERT_TRUE(bReadReplyData(rtu.data(), rtu.size(), false, &d, &n));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(d, rtu.data() + 3);
    const Bytes tcp = hex("00 01 00 00 00 05 05 03 02 00 0a");
    ASSERT_TRUE(bReadReplyData(tcp.data(), tcp.size(), true, &d, &n));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(d[1], 0x0a);
    // Two RTU bytes, or eight TCP bytes, end just before the byte count, so there is no count to
    // read.
    EXPECT_FALSE(bReadReplyData(rtu.data(), 2, false, &d, &n));
    EXPECT_FALSE(bReadReplyData(tcp.data(), 8, true, &d, &n));
}

// ---------------------------------------------------------- the dialogues

constexpr int CHAN1 = 100, SCAN1 = 101, RTU5 = 105, DBM1 = 106;

// Sets up one channel out of fakes that answer on the fake port. RTU 5 is ready for the poll
// tests; the database has a name here but answers after vDatabase, which the trend tests must call
// first.
class Tools : public TerminalTest {
protected:
    void SetUp() override {
        TerminalTest::SetUp();
        // _pMsg2 points into this fixture object, which is why TearDown clears it.
        _pMsg2 = reinterpret_cast<char*>(&msg2);
        vChannel();
    }
    void TearDown() override {
        TerminalTest::TearDown();
        _pMsg2 = nullptr;
    }
    // The bound of the last wait for a pass-through answer.
    int iPassWait() const {
        // Later entries overwrite earlier ones, so the last positive pass-through wait is
        // returned, or 0 when there was none. Waits with a zero or negative time are skipped.
        int w = 0;
        for (const auto& x : port.waits)
            if (x.lType == MT_PASS_THRU && x.iMs > 0) w = x.iMs;
        return w;
    }
    // Channel 1: its launcher, scan scheduler, point database and the task
    // of RTU 5, which answers a pass-through with passReply.
    void vChannel() {
        _alChans[1] = CHAN1;
        launcher.sSystemName = "FIELD";
        launcher.names = {{"SCAN", SCAN1}, {"DBM", DBM1}};
        launcher.children = {{"Rtu00005", RTU5}};
        launcher.vServeOn(port, CHAN1);
        scan.iActiveTime = 86400;
        scan.anyStatus = {0, 0, 3600, 12, 3, 2, 1, 0, 0};
        scan.vServeOn(port, SCAN1);
        rtu5.vRtu(5, "PUMP");
        rtu5.sDiagName = "MBPOLL01";
        // The device echoes the first six bytes of a write.
        rtu5.pass = [](int32_t, const Bytes& frame) -> std::optional<Bytes> {
            // The min keeps the range inside frames shorter than six bytes. The closing 12 34 is a
            // fixed pair and not a computed CRC, so tests can tell the reply from the request on
            // the screen.
            Bytes b(frame.begin(), frame.begin() + std::min<size_t>(6, frame.size()));
            b.push_back(0x12);
            b.push_back(0x34);
            return b;
        };
        rtu5.vServeOn(port, RTU5);
    }
    // The point database of RTU 5: UTF-STRING 300 and 600, EVENTS 500-501,
    // UINT16 40001-40002, the value of 40001 counting up per read.
    void vDatabase() {
        using namespace saltrune::dbm;
        db.vOnlyRtu(5);
        db.vAnswerInfo();
        db.vPointsWhereSet();
        // The first element names std::pair and so fixes the list's element type; the others are
        // converted to it.
        for (auto [a, t] : {std::pair{300, PT_UTF_STRING}, {500, PT_EVENTS}, {501, PT_EVENTS}, {600, PT_UTF_STRING},
                            {40001, PT_UINT16}, {40002, PT_UINT16}})
            db.vSetType(a, t);
        // Runs ahead of each read and changes the value just for 40001, giving 10, 20 and so on.
        // This makes reads a count of how often that point was fetched.
        db.vBeforeRead([this](saltrune_test::FakeDbmCore& d, int32_t a, int32_t) {
            if (a == 40001) d.vSetValue(40001, 10 * ++reads);
        });
        db.vServeOn(port, DBM1);
    }

    ModuleMessage msg2{};
    saltrune_test::FakeRoot launcher;
    saltrune_test::FakeScan scan;
    saltrune_test::FakeRtuTask rtu5;
    saltrune_test::FakeDbmCore db;
    int reads = 0;
};

TEST_F(Tools, PollSendsTheFrameAndShowsTheReply) {
    // Channel 1, RTU 5, function 6, offset 16 (0x0010) and value 4660 (0x1234), then the
    // confirmation. The empty entries answer the ENTER prompt and leave the prompts after it.
    vKeys({"1", "5", "6", "16", "4660", "y", "", "", ""});
    const std::string out = sOut([] { vModbusPoll(false); });
    EXPECT_NE(out.find("\n 05 06 00 10 12 34 84 fc\nPreparing to send 8 bytes to Channel-1 / Rtu-5\nCorrect? (y/n) "),
              std::string::npos)
        << out;
    const auto s = port.of(CMD_PASS_THRU);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].type, MT_PASS_THRU);
    // RTU, length, the frame, and the give-up time in the last 8 bytes.
    const Bytes& p = s[0].payload;
    ASSERT_EQ(p.size(), 8u + 8 + 8);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 16), hex("05 00 00 00 08 00 00 00 05 06 00 10 12 34 84 fc"));
    // The recorded payload is put back into a message because bFind reads the deadline from one.
    // The 16 is what precedes the deadline: two four-byte words and the eight-byte frame.
    ModuleMessage copy{};
    copy.uCmd = s[0].cmd;
    std::memcpy(copy.abData, p.data(), p.size());
    saltrune::RequestDeadline d;
    ASSERT_TRUE(saltrune::RequestDeadline::bFind(&copy, s[0].len, 16, d));
    // The time left has already begun to run down, so it is checked as a range instead of an exact
    // value.
    EXPECT_GT(d.lLeftMs(), 10000);
    EXPECT_LE(d.lLeftMs(), PASS_WAIT_MS);
    EXPECT_NE(out.find("\nReply\n 05 06 00 10 12 34 12 34\nPress ENTER "), std::string::npos) << out;
    // A write reply is not parsed; the RTU prompt comes again.
    EXPECT_EQ(out.find("parsed data"), std::string::npos);
    EXPECT_EQ(iPassWait(), PASS_WAIT_MS);
    EXPECT_EQ(port.dropped, std::vector<long>{MT_PASS_THRU});
}

TEST_F(Tools, ReadReplyParsedAsSwappedWords) {
    // Eight data bytes make four words. With the byte swap they read 0x000a = 10, 0x0102 = 258,
    // 0xffff = 65535 and 0.
    rtu5.pass = [](int32_t, const Bytes&) -> std::optional<Bytes> { return hex("05 03 08 00 0a 01 02 ff ff 00 00 e3 2b"); };
    vKeys({"1", "5", "3", "0", "4", "y", "y", "1", "y", "n", "", "", ""});
    const std::string out = sOut([] { vModbusPoll(false); });
    EXPECT_NE(out.find("\nReply\n 05 03 08 00 0a 01 02 ff ff 00 00 e3 2b"), std::string::npos) << out;
    EXPECT_NE(out.find("\n40001 :     10    258  65535      0"), std::string::npos) << out;
}

TEST_F(Tools, TcpCoilsAndRefusedConfirmation) {
    // Ten coils, 0 and 9 on; "n" sends nothing and asks for the channel again.
    vKeys({"1", "5", "15", "0", "10", "1", "0", "0", "0", "0", "0", "0", "0", "0", "1", "n", ""});
    const std::string out = sOut([] { vModbusPoll(true); });
    EXPECT_NE(out.find("\n 00 01 00 00 00 09 05 0f 00 00 00 0a 02 01 02\nPreparing to send 15 bytes"), std::string::npos)
        << out;
    EXPECT_TRUE(port.of(CMD_PASS_THRU).empty());
    const size_t first = out.find("Enter Channel Number ? ");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(out.find("Enter Channel Number ? ", first + 1), std::string::npos) << out;
}

TEST_F(Tools, PollRefusalsAndFailures) {
    struct Case {
        // The lists are initialised inside the aggregate, so their backing arrays live as long as
        // cases. A Case copied out of this scope would refer to dead arrays.
        std::initializer_list<const char*> keys;
        const char* sLine;
    } cases[] = {
        {{"1", "5", "9"}, "INVALID Modbus Command 9\n"},
        {{"1", "5", "0"}, "INVALID Modbus Command 0\n"},
        {{"1", "5", "1", "0", "2001"}, "ERROR: Invalid number of 2001"},
        {{"1", "5", "6", "0", "70000"}, "ERROR: Invalid number of 70000"},
        {{"1", "5", "15", "0", "0"}, "ERROR: Invalid number of 0"},
        {{"1", "5", "16", "0", "62", "1"}, "ERROR: Invalid number of 62"},
        {{"1", "7", ""}, "\n\nERROR: RTU 7 not found in 1.  Press Enter "},
        {{"3", ""}, "\nChannel Not Found. Press ENTER "},
        {{"16", ""}, "\nChannel Range Error. Press ENTER "},
    };
    for (const Case& c : cases) {
        vKeys(c.keys);
        const std::string out = sOut([] { vModbusPoll(false); });
        EXPECT_NE(out.find(c.sLine), std::string::npos) << c.sLine << "\n" << out;
    }
    // Checked after the whole table: each refusal has to come before anything is sent to the RTU
    // task.
    EXPECT_TRUE(port.of(CMD_PASS_THRU).empty());

    // No answer within the bound, an error answer, a short answer.
    const struct {
        std::function<void()> setup;
        const char* sLine;
    } fails[] = {
        {[this] { rtu5.script.vFor(CMD_PASS_THRU, saltrune_test::Script::Silent); },
         "ERROR: Did not get from MSQID=105: Connection timed out"},
        {[this] { rtu5.vFailing(5, 2); }, "ERROR: 2 from Rtu=5"},
        // A reply shorter than the length it gives, which no task sends.
        {[this] { port.servers[RTU5] = [](uint32_t, const ModuleMessage&) { return words({5, 40}); }; },
         "ERROR: short reply from Rtu=5"},
    };
    for (const auto& f : fails) {
        // Starts each round with a fresh fake and registers it again, which undoes the earlier
        // script and the replaced port server. The setup must run after vServeOn, or the
        // registration would overwrite the short-reply server.
        rtu5 = {};
        rtu5.vRtu(5, "PUMP");
        rtu5.vServeOn(port, RTU5);
        f.setup();
        vKeys({"1", "5", "3", "0", "1", "y"});
        const std::string out = sOut([] { vModbusPoll(false); });
        EXPECT_NE(out.find(f.sLine), std::string::npos) << f.sLine << "\n" << out;
        EXPECT_EQ(out.find("\nReply"), std::string::npos) << out;
        EXPECT_EQ(iPassWait(), PASS_WAIT_MS);
    }
}

// Neighbouring points of one type are listed as one block with a count and first address, so the
// two text points at 300 and 600 stay apart with the events between them. The samples 10 and 20
// average 15, with a deviation of sqrt(50) = 7.07107.
TEST_F(Tools, TrendListsBlocksAndPlotsSamples) {
    vDatabase();
    // Interval 2 becomes 5; ENTER takes a second sample, "x" ends the trend.
    vKeys({"1", "5", "40001", "2", "", "x"});
    const std::string out = sOut([] { vTrendPoint(); });
    EXPECT_NE(out.find("\n  Data Type    Count  Address\n  ----------   -----  -------"
                       "\n  UTF-STRING       1     300\n  EVENTS           2     500\n  UTF-STRING       1     600"
                       "\n  UINT16           2   40001"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("(5 to 60) "), std::string::npos);
    EXPECT_NE(out.find("1 Samples, Avg=   10, StdDev=1e-06."), std::string::npos) << out;
    EXPECT_NE(out.find("2 Samples, Avg=   15, StdDev=7.07107."), std::string::npos) << out;
    EXPECT_NE(out.find(" sec, "), std::string::npos);
    EXPECT_NE(out.find("  5 sec, "), std::string::npos) << out;
    EXPECT_NE(out.find(" from 1/5/40001"), std::string::npos) << out;
    // Two samples mean two reads, so building the block list must not fetch the point's value.
    EXPECT_EQ(reads, 2);
}

TEST_F(Tools, TrendRefusesTextAndEventPoints) {
    vDatabase();
    // The first text run ends the trend at the address; event points (and
    // later text runs) after the interval.
    vKeys({"1", "5", "300"});
    // The missing "refreshes" text shows that the dialogue stopped before asking for the interval.
    // The addresses in the loop get that far, so they are judged by the absence of a statistics
    // line.
    EXPECT_EQ(sOut([] { vTrendPoint(); }).find("refreshes"), std::string::npos);
    for (const char* a : {"500", "501", "600"}) {
        vKeys({"1", "5", a, "10"});
        const std::string out = sOut([] { vTrendPoint(); });
        EXPECT_EQ(out.find("Samples"), std::string::npos) << a << out;
    }
    // No typed read ever went to a text or event point.
    EXPECT_TRUE(port.of(CMD_READ_TYPED).empty());
    EXPECT_EQ(reads, 0);
}

TEST_F(Tools, TrendDatabaseErrors) {
    vDatabase();
    // 40002 of a type the database does not know: listed, its reads refused.
    db.vSetType(40002, saltrune::dbm::PT_LAST + 1);
    // The three parts run in this order because each changes the fakes for good: a refused read,
    // then a refused listing, then no database at all.
    vKeys({"1", "5", "40002", "10", ""});
    std::string out = sOut([] { vTrendPoint(); });
    EXPECT_NE(out.find("\n\nERROR 2 from DBM.    press ENTER "), std::string::npos) << out;
    // A node the database does not hold: the listing's error line.
    vKeys({"1", "5", ""});
    // The launcher still knows RTU 5, so the dialogue gets as far as the database, and the refusal
    // comes from there.
    db.vOnlyRtu(6);
    out = sOut([] { vTrendPoint(); });
    EXPECT_NE(out.find("\nERROR: 2 from DBM.  Press ENTER "), std::string::npos) << out;
    // No database at the channel.
    port.vForget(DBM1);
    // Forgetting the queue alone would leave the launcher still naming it. The name is removed and
    // the lookup refused as well, so the dialogue finds no DBM to ask.
    launcher.names.erase("DBM");
    launcher.script.vFor(CMD_GET_CFG_NAME, saltrune_test::Script::Refuse);
    vKeys({"1", "5", ""});
    out = sOut([] { vTrendPoint(); });
    EXPECT_NE(out.find("\n\nERROR: DBM-1 not found.  Press Enter "), std::string::npos) << out;
}

}  // namespace
