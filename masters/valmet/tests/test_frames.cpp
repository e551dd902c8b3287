// Series 5 frames as bytes: the two checks, poll requests from records
// (with the protocol state they read and change), command requests from
// host writes, and poll replies into point-database blocks.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hex_bytes.hpp"
#include "series5.hpp"

using modbus_test::Bytes;
using modbus_test::hex;
using namespace valmet;

// Checks Series 5 frames byte by byte, with no line or device. Poll records and host writes are
// built into requests inside a State, and reply texts are given a valid check and parsed into
// address, count and value blocks, which are compared with expected lists. State is what ties the
// steps together: a build leaves the request in it, the parser judges the reply against that
// request, and flags and counts from the reply steer later polls. Reply tests therefore build the
// matching request first and set beforehand whatever would otherwise make the build skip.
uint8_t _fReconfigure = 0;

namespace {

// No flag bit set selects the two-byte CRC, and FLAG_LRC8 selects the single XOR byte, so these
// two values can go wherever uFlags is wanted.
constexpr uint32_t CRC = 0;
constexpr uint32_t LRC = rc::FLAG_LRC8;

// Makes room for the longer check, then cuts the frame to the length uAppendCheck returns. Four
// bytes become 6 with the CRC and 5 with the LRC; without the second resize an LRC frame would
// carry a stray zero byte.
Bytes framed(const std::string& s, uint32_t uFlags) {
    Bytes b = hex(s);
    b.resize(b.size() + 2);
    b.resize(uAppendCheck(b.data(), b.size() - 2, uFlags));
    return b;
}

constexpr const saltrune_test::HexText& hexOf = saltrune_test::packedHex;

// Argument order is function, start, count, point address, so the middle two match bytes 2 and 3
// of a plain scan request.
rc::PollRecord rec(uint16_t f, uint16_t start, uint16_t count, uint16_t addr) {
    rc::PollRecord r;
    r.wFunction = f;
    r.wStart = start;
    r.wCount = count;
    r.wPointAddress = addr;
    return r;
}

// ------------------------------------------------------------- checks

TEST(Series5Check, CrcStartsFromZero) {
    const std::string s = "123456789";
    // 0xBB3D is the published check value of this reflected CRC-16 when it starts from 0. The
    // Modbus variant, which starts from 0xFFFF, gives 0x4B37 for the same text, so a wrong start
    // value shows up here.
    EXPECT_EQ(uCrc16(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0xBB3D);
    // Appended low byte first; a frame with its own CRC checks to 0.
    const Bytes f = framed("85 01 00 02", CRC);
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(uCrc16(f.data(), 4), f[4] | (f[5] << 8));
    EXPECT_TRUE(bCheckGood(f.data(), f.size(), CRC));
    Bytes bad = f;
    // One flipped data bit under an unchanged CRC must be noticed.
    bad[2] ^= 1;
    EXPECT_FALSE(bCheckGood(bad.data(), bad.size(), CRC));
}

TEST(Series5Check, LrcIsTheXorOfTheBytes) {
    const Bytes f = framed("85 01 00 02", LRC);
    // 85 ^ 01 = 84, ^ 00 = 84, ^ 02 = 86. The address bit 0x80 is part of the sum.
    EXPECT_EQ(f, hex("85 01 00 02 86"));
    EXPECT_TRUE(bCheckGood(f.data(), f.size(), LRC));
    EXPECT_FALSE(bCheckGood(f.data(), f.size() - 1, LRC));
    // One byte alone is no frame.
    EXPECT_FALSE(bCheckGood(hex("00").data(), 1, LRC));
}

struct ClassCase {
    const char* name;
    std::string bytes;
    int n;  // link result when bytes is empty
    uint32_t uFlags;
    int iResult;
    bool bException;
};

TEST(Series5Check, RepliesAreClassifiedBeforeTheirData) {
    // An exception is recognised by bit 7 of byte 1 together with an exact length: 5 bytes with
    // CRC, 4 with LRC; byte 2 then holds the code. The same bit in a 6-byte frame is a plain data
    // error. The exception rows all end in zero check bytes, which cannot fit every one of them,
    // so classification does not depend on the check; bCheckGood covers that.
    const ClassCase cases[] = {
        {"valid", "05 00 00 00 01", 0, CRC, 0, false},
        {"exception 2 range", "05 80 02 00 00", 0, CRC, master::RESULT_RANGE, true},
        {"exception 4 timeout", "05 80 04 00 00", 0, CRC, master::RESULT_TIMEOUT, true},
        {"exception 6 busy", "05 80 06 00 00", 0, CRC, master::RESULT_BUSY, true},
        {"exception 12 hardware", "05 80 0c 00 00", 0, CRC, master::RESULT_HARDWARE, true},
        {"exception 9 other", "05 80 09 00 00", 0, CRC, master::RESULT_DATA, true},
        {"exception in LRC form", "05 80 06 00", 0, LRC, master::RESULT_BUSY, true},
        {"bit 7 in a long frame", "05 80 06 00 00 00", 0, CRC, master::RESULT_DATA, false},
        {"three bytes", "05 00 00", 0, CRC, master::RESULT_DATA, false},
        {"no reply", "", master::RECV_NO_REPLY, CRC, master::RESULT_TIMEOUT, false},
        {"framing", "", master::RECV_FRAMING, CRC, master::RESULT_FRAMING, false},
        {"link error", "", master::RECV_ERROR, CRC, master::RESULT_INVALID, false},
        {"nothing", "", 0, CRC, master::RESULT_INVALID, false},
    };
    for (const ClassCase& c : cases) {
        const Bytes b = hex(c.bytes);
        // An empty text stands for a receive that gave no frame, so the link's result code is
        // passed in place of a length.
        const int n = b.empty() ? c.n : static_cast<int>(b.size());
        const ReplyClass r = xClassify(b.data(), n, c.uFlags);
        EXPECT_EQ(r.iResult, c.iResult) << c.name;
        EXPECT_EQ(r.bException, c.bException) << c.name;
    }
}

// ------------------------------------------------------------ polls

struct PollCase {
    const char* name;
    rc::PollRecord r;
    std::string request;  // four bytes, "" when nothing is sent
    int iExpected;
};

TEST(Series5Poll, RecordsBecomeRequests) {
    // iExpected is the whole CRC reply: address, status, count byte, data and two check bytes. Two
    // AI words give 4 + 5 = 9, four PI words 8 + 5 = 13. The DI row widens points 5 to 14 to whole
    // bytes: start 5 drops to 0 and the end 15 rises to 16, so 0x10 points are asked for and 2 + 5
    // = 7 bytes expected.
    const PollCase cases[] = {
        {"scan AIs", rec(FN_SCAN_AI, 3, 2, 40001), "85 01 03 02", 9},
        {"scan PIs", rec(FN_SCAN_PI, 0, 4, 30001), "85 02 00 04", 13},
        {"AO scan", rec(FN_AO_SCAN, 1, 1, 40101), "85 1c 01 01", 7},
        {"scan DIs aligned down and up", rec(FN_SCAN_DI, 5, 10, 1), "85 03 00 10", 7},
        {"scan DIs of 16", rec(FN_SCAN_DI, 16, 16, 1), "85 03 10 10", 7},
        {"accumulator freeze", rec(FN_ACCM_FRZ, 2, 3, 30101), "85 07 02 03", 7},
        {"config request", rec(FN_CFG_RQST, 0, 0, 30201), "85 0c 00 00", 8},
        {"ABE count", rec(FN_ABE_CNT, 0, 0, 30301), "85 0e 00 00", 6},
        {"status clear", rec(FN_STATUS_CLR, 1, 0, 30401), "85 0b 01 00", 10},
    };
    for (const PollCase& c : cases) {
        State st;
        // eBuildPoll may change the record it is given, as the time sync does with its start, so
        // it gets a copy of the const row.
        rc::PollRecord r = c.r;
        ASSERT_EQ(eBuildPoll(st, 5, r, 1000), Built::Send) << c.name;
        // RTU address 5 goes out as 0x85, with bit 7 set. The check bytes that follow are outside
        // this comparison.
        EXPECT_EQ(hexOf(st.abTx, 4), hexOf(hex(c.request).data(), 4)) << c.name;
        EXPECT_EQ(st.iExpected, c.iExpected) << c.name;
    }
}

TEST(Series5Poll, RecordsThatPollNothingOrTooMuch) {
    State st;
    rc::PollRecord r = rec(FUNCTION_LOG_AREA, 0, 4, 100);
    EXPECT_EQ(eBuildPoll(st, 5, r, 0), Built::NotAPoll);
    // Several of these are command functions, such as 4 and 5 for digital outputs, 13 for the
    // deadband and 35 for the pulse. They leave through eBuildCommand, and a poll record naming
    // one must not cause an output to operate.
    for (int f : {4, 5, 6, 13, 17, 21, 25, 35, 40}) {
        r = rec(static_cast<uint16_t>(f), 0, 1, 100);
        EXPECT_EQ(eBuildPoll(st, 5, r, 0), Built::NotAPoll) << f;
    }
    // 126 words would not fit one reply frame; 125 do.
    r = rec(FN_SCAN_AI, 0, 126, 1);
    // 126 words would need 252 + 5 = 257 bytes, while 125 words need exactly 255.
    EXPECT_EQ(eBuildPoll(st, 5, r, 0), Built::TooLarge);
    r = rec(FN_SCAN_AI, 0, 125, 1);
    EXPECT_EQ(eBuildPoll(st, 5, r, 0), Built::Send);
    EXPECT_EQ(st.iExpected, 255);
    r = rec(FN_SCAN_DI, 0, 249, 1);
    // 249 points round up to 256, which the one-byte count of the request cannot hold, although
    // the 32 data bytes would fit a reply.
    EXPECT_EQ(eBuildPoll(st, 5, r, 0), Built::TooLarge);
}

TEST(Series5Poll, AcknowledgeBitsRideOnPolls) {
    State st;
    st.bCosAck = true;
    st.bAbeAck = true;
    rc::PollRecord r = rec(FN_SCAN_AI, 0, 1, 1);
    ASSERT_EQ(eBuildPoll(st, 0x85, r, 0), Built::Send);
    // The address keeps its low seven bits.
    EXPECT_EQ(hexOf(st.abTx, 4), "85c10001");
}

TEST(Series5Poll, DumpsWaitForGoodPollsAndAskForTheEventCount) {
    State st;
    st.bEventCount = 3;
    rc::PollRecord r = rec(FN_COS_DUMP, 0, 8, 100);
    // The first two dumps after start are held back.
    EXPECT_EQ(eBuildPoll(st, 5, r, 0), Built::Skip);
    EXPECT_EQ(eBuildPoll(st, 5, r, 0), Built::Skip);
    ASSERT_EQ(eBuildPoll(st, 5, r, 0), Built::Send);
    // Byte 2 carries the event count from the State, 3, not the record's start. Each COS event is
    // two bytes, hence 3 * 2 + 5 = 11 expected.
    EXPECT_EQ(hexOf(st.abTx, 4), "850a0308");
    EXPECT_EQ(st.iExpected, 11);
    // A failed poll starts the count again.
    st.bLastPollFailed = true;
    EXPECT_EQ(eBuildPoll(st, 5, r, 0), Built::Skip);
    // The skipped build itself resets the counter, so a dump has to earn its good polls again
    // after a failure.
    EXPECT_EQ(st.bGoodPolls, 0);
    st.bLastPollFailed = false;
    // No events: nothing to ask.
    st.bGoodPolls = 5;
    // The good-poll count was just set past the hold-back, so the skip that follows can come from
    // the zero event count alone.
    st.bEventCount = 0;
    EXPECT_EQ(eBuildPoll(st, 5, r, 0), Built::Skip);
    // More events than one reply holds: as many as fit.
    st.bEventCount = 200;
    ASSERT_EQ(eBuildPoll(st, 5, r, 0), Built::Send);
    EXPECT_EQ(st.abTx[2], COS_EVENTS_MAX);
    EXPECT_EQ(st.iExpected, 255);
    rc::PollRecord t = rec(FN_TSCOS_DUMP, 0, 0, 200);
    ASSERT_EQ(eBuildPoll(st, 5, t, 0), Built::Send);
    EXPECT_EQ(st.abTx[2], TSCOS_EVENTS_MAX);
    // A time-stamped event takes four bytes, two of ticks and two of event, so fewer fit one reply
    // than plain COS events.
    EXPECT_EQ(st.iExpected, 4 * TSCOS_EVENTS_MAX + 5);
    // 255 turns the dump into a status clear and forgets the count.
    st.bEventCount = 255;
    st.bAbeAck = true;
    ASSERT_EQ(eBuildPoll(st, 5, r, 0), Built::Send);
    // 4b is status clear 0x0b with the ABE acknowledge 0x40 on top. Start 01 selects bit 0, and
    // the expected length of 10 is that of a status clear, not of a dump.
    EXPECT_EQ(hexOf(st.abTx, 4), "854b0100");
    EXPECT_EQ(st.iExpected, 10);
    EXPECT_EQ(st.bEventCount, 0);
}

TEST(Series5Poll, ConfigurationAndAbeReadsAreSkippedWhenNothingIsDue) {
    State st;
    rc::PollRecord cfg = rec(FN_CFG_RQST, 0, 0, 1);
    // A configuration already received need not be read again until a reply's status clears this
    // flag.
    st.bCfgReceived = true;
    EXPECT_EQ(eBuildPoll(st, 5, cfg, 0), Built::Skip);
    rc::PollRecord abe = rec(FN_ABE_READ, 4, 0, 1);
    EXPECT_EQ(eBuildPoll(st, 5, abe, 0), Built::Skip);
    st.bAbeCount = 64;
    ASSERT_EQ(eBuildPoll(st, 5, abe, 0), Built::Send);
    EXPECT_EQ(hexOf(st.abTx, 4), "850f0440");
    // Each ABE entry is an index byte and a word, so 64 entries need 3 * 64 + 5 = 197 bytes.
    EXPECT_EQ(st.iExpected, 197);
}

TEST(Series5Poll, TimeSyncKeepsItsIntervalAndRunsTheTicks) {
    State st;
    st.uSyncTime = 1000;
    rc::PollRecord r = rec(FN_TIME_SYNC, 0, 0, 40180);
    // Start 0 is raised to 60 in the record.
    EXPECT_EQ(eBuildPoll(st, 5, r, 1059), Built::Skip);
    // The raised interval is written back even though this poll was skipped: 59 s have passed and
    // 60 are needed.
    EXPECT_EQ(r.wStart, 60);
    ASSERT_EQ(eBuildPoll(st, 5, r, 1060), Built::Send);
    // 60 s of 1/160 s ticks = 9600 = 0x2580.
    EXPECT_EQ(hexOf(st.abTx, 4), "851d2580");
    EXPECT_EQ(st.iExpected, 7);
    EXPECT_EQ(st.uSyncTime, 1060u);
    EXPECT_FALSE(st.bBroadcast);
    // Elapsed time counts at most 300 s; the ticks wrap at 48000.
    ASSERT_EQ(eBuildPoll(st, 5, r, 5000), Built::Send);
    // 3940 s have passed but 300 count, and 300 * 160 = 48000 ticks is one full turn. The counter
    // therefore lands on 9600 again.
    EXPECT_EQ(st.lSyncTicks, (9600 + 48000) % 48000);
    // A count word makes it a broadcast that awaits no reply.
    rc::PollRecord b = rec(FN_TIME_SYNC, 60, 1, 40180);
    // Exactly 60 s after the previous sync at 5000, so the poll is due.
    ASSERT_EQ(eBuildPoll(st, 5, b, 5060), Built::Send);
    EXPECT_EQ(st.abTx[0], BROADCAST);
    EXPECT_TRUE(st.bBroadcast);
    EXPECT_EQ(st.iExpected, 0);
}

// --------------------------------------------------------- commands

struct CmdCase {
    const char* name;
    int32_t a;
    std::vector<int32_t> v;
    std::string request, second;  // second "" when there is none
    int iExpected;
};

// Packs records into the serialized form of an RTU's poll table, which eBuildCommand searches for
// accumulator and status clear records.
Bytes polls(std::initializer_list<rc::PollRecord> recs) {
    Bytes b(recs.size() * rc::PollRecord::SIZE);
    saltrune::ByteWriter w(b.data(), b.size());
    for (const rc::PollRecord& r : recs) r.bWrite(w);
    return b;
}

TEST(Series5Command, WritesBecomeRequests) {
    // The scan record at 40001 shares its address with an analog output, and the write to 40001
    // below still becomes an output command. The records at 150 and 200 are the ones that writes
    // are matched to.
    const Bytes table = polls({rec(FN_SCAN_AI, 0, 2, 40001), rec(FN_ACCM_FRZ, 2, 4, 150),
                               rec(FN_STATUS_CLR, 0, 0, 200)});
    // Digital outputs are numbered from 1 for the host and from 0 in the frame, so 255 is sent as
    // fe. For analog outputs the top four bits are the point in its group of 16 and the low twelve
    // the value: 40003 is group 0 point 2, and words 0x34 and 0x0200 together make 0x234, giving
    // 22 34. Status clear 203 lies 3 past its record at 200, hence mask 08.
    const CmdCase cases[] = {
        {"DO 1 close", 1, {1}, "85 04 21 00", "85 05 31 00", 7},
        {"DO 255 close", 255, {1}, "85 04 21 fe", "85 05 31 fe", 7},
        {"DO 7 trip", 7, {0}, "85 04 12 06", "85 05 13 06", 7},
        {"AI deadband", 40097, {0x1234}, "85 0d 12 34", "", 7},
        {"AO group 0", 40001, {0x0ABC}, "85 10 0a bc", "85 14 0a bc", 7},
        {"AO group 1 point 0", 40017, {5}, "85 11 00 05", "85 15 00 05", 7},
        {"AO from two words", 40003, {0x34, 0x0200}, "85 10 22 34", "85 14 22 34", 7},
        {"AO immediate group 1", 40082, {0x101}, "85 19 11 01", "", 7},
        {"pulse", 40173, {0x0102, 2}, "85 23 42 81", "", 7},
        {"accumulator record", 150, {1}, "85 07 02 04", "", 7},
        {"status clear record bit 3", 203, {1}, "85 0b 08 00", "", 10},
        {"status clear 301", 301, {1}, "85 0b 01 00", "", 10},
        {"status clear 308", 308, {1}, "85 0b 80 00", "", 10},
    };
    for (const CmdCase& c : cases) {
        State st;
        st.extra.wDoSelect = 0x1221;   // close 0x21, trip 0x12
        // Laid out like the select word: 0x31 closes and 0x13 trips, and these appear in byte 2 of
        // the second request.
        st.extra.wDoExecute = 0x1331;
        WriteRequest w{c.a, static_cast<int32_t>(c.v.size()), c.v.data(), c.v.size()};
        ASSERT_EQ(eBuildCommand(st, 5, w, table.data(), table.size()), Refused::None) << c.name;
        EXPECT_EQ(hexOf(st.abTx, 4), hexOf(hex(c.request).data(), 4)) << c.name;
        // Digital outputs and grouped analog outputs go as a pair, a select followed by an
        // execute; the other writes are complete in one request.
        EXPECT_EQ(st.bSecond, !c.second.empty()) << c.name;
        if (!c.second.empty()) {
            EXPECT_EQ(hexOf(st.abSecond, 4), hexOf(hex(c.second).data(), 4)) << c.name;
        }
        EXPECT_EQ(st.iExpected, c.iExpected) << c.name;
    }
}

TEST(Series5Command, WritesNoRequestCarriesAreRefused) {
    struct R {
        const char* name;
        int32_t a;
        std::vector<int32_t> v;
        int32_t n;  // count word; -1: the values' number
        Refused e;
    };
    // Each row breaks one rule. 65536 + 5 would look like output 5 if cut to 16 bits, 309 is one
    // past the eight status bits 301 to 308, 40098 is one past the deadband, and 0x1000 needs a
    // thirteenth bit. The last row claims two values where one is supplied, which must be refused
    // before the second is read.
    const R cases[] = {
        {"DO 256 would wrap onto output 1", 256, {1}, -1, Refused::Range},
        {"DO 300", 300, {1}, -1, Refused::Range},
        {"DO value 2", 5, {2}, -1, Refused::Value},
        {"DO value -1", 5, {-1}, -1, Refused::Value},
        {"two DOs in one write", 5, {1, 1}, -1, Refused::Count},
        {"status clear of no bit", 309, {1}, -1, Refused::Range},
        {"between the analog rows", 40098, {1}, -1, Refused::Range},
        {"AO above 12 bits", 40001, {0x1000}, -1, Refused::Value},
        {"AO of three words", 40001, {1, 2, 3}, -1, Refused::Count},
        {"pulse past its outputs", 40179, {1, 1}, -1, Refused::Range},
        {"pulse count above 3", 40171, {1, 4}, -1, Refused::Value},
        {"address 0", 0, {1}, -1, Refused::Range},
        {"address above 65535", 65536 + 5, {1}, -1, Refused::Range},
        {"count 0", 5, {1}, 0, Refused::Count},
        {"count above the values", 40001, {1}, 2, Refused::Count},
    };
    for (const R& c : cases) {
        State st;
        st.extra.wDoSelect = 0x1221;
        WriteRequest w{c.a, c.n < 0 ? static_cast<int32_t>(c.v.size()) : c.n, c.v.data(), c.v.size()};
        EXPECT_EQ(eBuildCommand(st, 5, w, nullptr, 0), c.e) << c.name;
    }
    // Without a trip code in the high byte a trip is refused; a close goes.
    State st;
    st.extra.wDoSelect = 0x0021;
    const int32_t zero = 0, one = 1;
    EXPECT_EQ(eBuildCommand(st, 5, WriteRequest{5, 1, &zero, 1}, nullptr, 0), Refused::NoTripCode);
    EXPECT_EQ(eBuildCommand(st, 5, WriteRequest{5, 1, &one, 1}, nullptr, 0), Refused::None);
}

// ------------------------------------------------------------ replies

struct Block {
    int32_t a;
    std::vector<int32_t> v;
    bool operator==(const Block& o) const { return a == o.a && v == o.v; }
};

// Reads back what BlockSink wrote: address, count, then that many values, each 32 bits. A zero
// count or running out of bytes ends the list.
std::vector<Block> blocks(const uint8_t* p, size_t n) {
    std::vector<Block> out;
    saltrune::ByteReader r(p, n);
    for (;;) {
        Block b;
        b.a = r.i32();
        const int32_t c = r.i32();
        if (!r.bOk() || c == 0) break;
        for (int32_t i = 0; i < c; ++i) b.v.push_back(r.i32());
        out.push_back(b);
    }
    return out;
}

struct Parsed {
    int r;
    std::vector<Block> b;
};

// The State is passed by reference so that tests can look at the flags and counts the reply
// changed. uNow matters to time-stamped dumps and wType to the time sync.
Parsed parse(State& st, const rc::PollRecord& rr, const std::string& reply, uint32_t uFlags = CRC, uint32_t uNow = 0,
             uint16_t wType = 5) {
    Bytes f = framed(reply, uFlags);
    uint8_t ab[2048];
    BlockSink sink(ab, sizeof ab);
    const int r = iParsePollReply(st, rr, f.data(), f.size(), uFlags, uNow, wType, sink);
    return {r, blocks(ab, sink.uBytes())};
}

// The request of a record as built, so the reply is judged against it.
State sent(const rc::PollRecord& r0, State st = State{}) {
    rc::PollRecord r = r0;
    eBuildPoll(st, 5, r, 0);
    return st;
}

TEST(Series5Reply, ScansStoreWordsAndBits) {
    State st = sent(rec(FN_SCAN_AI, 0, 2, 40001));
    st.extra.wReplyCount = 30001;
    const Parsed p = parse(st, rec(FN_SCAN_AI, 0, 2, 40001), "05 00 03 12 34 ab cd");
    ASSERT_EQ(p.r, 0);
    // Byte 2 of the reply, 03, is the event count. It is stored at the reply-count point and also
    // kept in the State for the next dump.
    EXPECT_EQ(p.b, (std::vector<Block>{{30001, {3}}, {40001, {0x1234, 0xABCD}}}));
    EXPECT_EQ(st.bEventCount, 3);

    State di = sent(rec(FN_SCAN_DI, 0, 10, 1));
    const Parsed d = parse(di, rec(FN_SCAN_DI, 0, 10, 1), "05 00 00 a5 03");
    // Bits come lowest first: a5 gives 1 0 1 0 0 1 0 1 and 03 adds 1 1. The request was widened to
    // 16 points, but the record's 10 limit what is stored.
    EXPECT_EQ(d.b, (std::vector<Block>{{1, {1, 0, 1, 0, 0, 1, 0, 1, 1, 1}}}));
    // From 20000 the bits stay packed, high byte first; an odd last byte is the high one.
    State dw = sent(rec(FN_SCAN_DI, 0, 24, 20001));
    const Parsed w = parse(dw, rec(FN_SCAN_DI, 0, 24, 20001), "05 00 00 a5 03 7f");
    EXPECT_EQ(w.b, (std::vector<Block>{{20001, {0xA503, 0x7F00}}}));
}

TEST(Series5Reply, StatusBitsGoFromTheStatusBase) {
    State st = sent(rec(FN_SCAN_PI, 0, 1, 30001));
    st.extra.wStatusBase = 500;
    st.bCfgReceived = true;
    st.bCosAck = st.bAbeAck = true;
    const Parsed p = parse(st, rec(FN_SCAN_PI, 0, 1, 30001), "05 09 00 00 07");
    // Status 09 has bits 0 and 3 set, listed from bit 0. The block starts at 532 = 500 + 4 * 8,
    // which agrees with eight points per RTU address, counted from address 1.
    EXPECT_EQ(p.b, (std::vector<Block>{{532, {1, 0, 0, 1, 0, 0, 0, 0}}, {30001, {7}}}));
    // Bit 0 beside bit 3 clears the configuration flag; both acknowledges go.
    EXPECT_FALSE(st.bCfgReceived);
    EXPECT_FALSE(st.bCosAck);
    EXPECT_FALSE(st.bAbeAck);
    // Without a reply-count point there is no status block.
    State nb = sent(rec(FN_SCAN_PI, 0, 1, 30001));
    EXPECT_EQ(parse(nb, rec(FN_SCAN_PI, 0, 1, 30001), "05 08 00 00 07").b, (std::vector<Block>{{30001, {7}}}));
}

TEST(Series5Reply, AccumulatorCommandsStoreNothing) {
    State st = sent(rec(FN_ACCM_RST, 0, 1, 30001));
    st.extra.wReplyCount = 30001;
    const Parsed p = parse(st, rec(FN_ACCM_RST, 0, 1, 30001), "05 00 04 00 00");
    EXPECT_EQ(p.r, 0);
    // Even the reply-count block is left out, yet the event count is still taken over into the
    // State.
    EXPECT_TRUE(p.b.empty());
    EXPECT_EQ(st.bEventCount, 4);
}

TEST(Series5Reply, DumpsStampTheEventSequence) {
    State st;
    st.bEventCount = 2;
    st.bGoodPolls = 5;
    st = sent(rec(FN_COS_DUMP, 0, 0, 100), st);
    st.bEventSeq = 3;
    const Parsed p = parse(st, rec(FN_COS_DUMP, 0, 0, 100), "05 00 07 11 00 22 01");
    // The sequence number, without its lowest bit, is merged into each event's low byte and then
    // goes up by one. Sequence 3 adds 02, so 1100 becomes 1102; sequence 4 adds 04, so 2201
    // becomes 2205.
    EXPECT_EQ(p.b, (std::vector<Block>{{100, {0x1102, 0x2205}}}));
    EXPECT_EQ(st.bEventSeq, 5);
    // The next poll will carry the acknowledge for the events just stored.
    EXPECT_TRUE(st.bCosAck);
    // A dump's own count byte is not the event count.
    EXPECT_EQ(st.bEventCount, 2);

    State ts;
    ts.bEventCount = 1;
    ts.bGoodPolls = 5;
    ts = sent(rec(FN_TSCOS_DUMP, 0, 0, 200), ts);
    // 1000 is no multiple of 300: the period starts at 900. Tick 320 = 2 s.
    const Parsed t = parse(ts, rec(FN_TSCOS_DUMP, 0, 0, 200), "05 00 00 01 40 33 00", CRC, 1000);
    // Ticks 0140 are 320 / 160 = 2 s, so the time is 900 + 2 = 902, stored as two words with the
    // low one first, ahead of the event word.
    EXPECT_EQ(t.b, (std::vector<Block>{{200, {902, 0, 0x3300}}}));
    EXPECT_EQ(ts.bEventSeq, 2);
    // At a multiple of 300 the period is the one before.
    ts = sent(rec(FN_TSCOS_DUMP, 0, 0, 200), ts);
    const Parsed t2 = parse(ts, rec(FN_TSCOS_DUMP, 0, 0, 200), "05 00 00 00 00 33 00", CRC, 900);
    // The State is carried over, so sequence 2 now marks the event, giving 3302.
    EXPECT_EQ(t2.b, (std::vector<Block>{{200, {600, 0, 0x3302}}}));
}

TEST(Series5Reply, ConfigurationAndAbe) {
    State st = sent(rec(FN_CFG_RQST, 0, 0, 300));
    // The count byte 09 is stored after the three data bytes. Status 08 has bit 3 without bit 0,
    // so the configuration flag stays set, unlike with 09.
    EXPECT_EQ(parse(st, rec(FN_CFG_RQST, 0, 0, 300), "05 08 09 01 02 03").b,
              (std::vector<Block>{{300, {1, 2, 3, 9}}}));
    EXPECT_TRUE(st.bCfgReceived);

    State abe = sent(rec(FN_ABE_CNT, 0, 0, 400));
    // c8 is 200, limited to 64 both in the stored point and in the State, which keeps the later
    // ABE read within one reply.
    EXPECT_EQ(parse(abe, rec(FN_ABE_CNT, 0, 0, 400), "05 00 00 c8").b, (std::vector<Block>{{400, {64}}}));
    EXPECT_EQ(abe.bAbeCount, 64);
    abe.bAbeCount = 2;
    abe = sent(rec(FN_ABE_READ, 0, 0, 500), abe);
    const Parsed r = parse(abe, rec(FN_ABE_READ, 0, 0, 500), "05 00 00 03 12 34 01 00 05");
    // Entry indexes count from 1, so index 3 lands at 500 + 3 - 1 = 502 and index 1 at 500. Each
    // entry becomes a block of its own.
    EXPECT_EQ(r.b, (std::vector<Block>{{502, {0x1234}}, {500, {5}}}));
    EXPECT_TRUE(abe.bAbeAck);
    // An index 0 entry would land before the record: dropped.
    abe = sent(rec(FN_ABE_READ, 0, 0, 500), abe);
    EXPECT_EQ(parse(abe, rec(FN_ABE_READ, 0, 0, 500), "05 00 00 00 12 34 01 00 05").b,
              (std::vector<Block>{{500, {5}}}));
}

TEST(Series5Reply, TimeSyncStoresTheSyncTimeByPointType) {
    State st;
    // The last sync lies 100 s back, beyond the 60 s interval, so the build sends and records the
    // new time that the reply then stores.
    st.uSyncTime = 0x12345678 - 100;
    rc::PollRecord r = rec(FN_TIME_SYNC, 60, 0, 40180);
    eBuildPoll(st, 5, r, 0x12345678);
    EXPECT_EQ(parse(st, r, "05 00 00 00 00", CRC, 0, 9).b, (std::vector<Block>{{40180, {0x12345678}}}));
    // Type 9 takes the time as one 32-bit value, while type 5 splits it into two words, low word
    // first.
    EXPECT_EQ(parse(st, r, "05 00 00 00 00", CRC, 0, 5).b, (std::vector<Block>{{40180, {0x5678, 0x1234}}}));
}

TEST(Series5Reply, ShortRepliesAreDataErrors) {
    State st = sent(rec(FN_SCAN_AI, 0, 3, 40001));
    // The frame has a valid check, so the error comes from its length: three words need 6 data
    // bytes and there are 2.
    EXPECT_EQ(parse(st, rec(FN_SCAN_AI, 0, 3, 40001), "05 00 00 12 34").r, master::RESULT_DATA);
    State d;
    d.bEventCount = 3;
    d.bGoodPolls = 5;
    d = sent(rec(FN_COS_DUMP, 0, 0, 100), d);
    EXPECT_EQ(parse(d, rec(FN_COS_DUMP, 0, 0, 100), "05 00 00 11 00").r, master::RESULT_DATA);
}

TEST(Series5Reply, LrcRepliesParseAlike) {
    State st = sent(rec(FN_SCAN_AI, 0, 2, 40001));
    // With a one-byte check this frame has 8 bytes instead of 9, so the parser must take the
    // check's size from the flags to find where the data ends.
    const Parsed p = parse(st, rec(FN_SCAN_AI, 0, 2, 40001), "05 00 00 00 01 00 02", LRC);
    EXPECT_EQ(p.b, (std::vector<Block>{{40001, {1, 2}}}));
}

TEST(Series5Names, TableAndOutOfRange) {
    EXPECT_STREQ(sOpName(1), "Scan AIs");
    EXPECT_STREQ(sOpName(30), "TSCOS Dmp");
    EXPECT_STREQ(sOpName(35), "Pulse w/ACK");
    // 35 is the last named function; 36 and the largest byte value must give the fallback text
    // instead of reading past the table.
    EXPECT_STREQ(sOpName(36), "None");
    EXPECT_STREQ(sOpName(255), "None");
}

}  // namespace
