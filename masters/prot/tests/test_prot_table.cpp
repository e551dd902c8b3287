// The Prot family's table routines: command-table text, byte-order swaps,
// bit unpacking, and the status value written to the point database.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "prot.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "test_support.hpp"

using namespace fins_test;

// Checks the table helpers on byte images laid out by hand, then the status write against a fake
// point database. The table tests work purely in memory. The status tests talk over System V
// message queues, with the Dbm fixture holding the fake's queue and one for the answers, and read
// the written message back word by word.
uint8_t _fReconfigure = 0;

// A pair of hex digits makes one byte, a digit followed by a separator counts alone, and another
// character ends the digit run: "1 FF" gives 01 FF and "0g" gives 00.
TEST(SosText, DecodesPairsSingleDigitsAndNonDigits) {
    struct Case {
        const char* text;
        Bytes want;
    } cases[] = {
        {"01 02 0A", {0x01, 0x02, 0x0A}},
        {"1 FF", {0x01, 0xFF}},
        {"0g", {0x00}},
        {"  a5", {0xA5}},
        {"", {}},
    };
    for (const auto& c : cases) {
        Bytes rec = hex("0100 0000");
        // The text starts at byte 4, behind the key; growing the record fills the rest with zeros,
        // which end the text.
        rec.resize(prot::SosRecord::SIZE);
        std::memcpy(rec.data() + 4, c.text, std::strlen(c.text));
        uint8_t out[64] = {};
        const size_t n = prot::wGetSosCmdData(rec.data(), out, sizeof out);
        EXPECT_EQ(Bytes(out, out + n), c.want) << c.text;
    }
}

// Records with key 999 extend the one before them, so key 5 collects 01 02, 03 and 04 and stops at
// key 6. Keys are stored as signed 16-bit numbers while callers pass them unsigned: 65536 - 32000
// is 33536, so both name the same record.
TEST(SosText, ContinuationRecordsAppendAndKeysAreSigned) {
    auto rec = [](int16_t key, const char* text) {
        Bytes b(prot::SosRecord::SIZE);
        std::memcpy(b.data(), &key, 2);
        std::memcpy(b.data() + 4, text, std::strlen(text));
        return b;
    };
    Bytes t;
    for (const Bytes& b : {rec(5, "01 02"), rec(999, "03"), rec(999, "04"), rec(6, "FF"), rec(-32000, "77")})
        t.insert(t.end(), b.begin(), b.end());
    Rtu r(1, {}, t);
    uint8_t out[16] = {};
    const uint16_t k5 = 5, k6 = 6, kBig = 33536;  // 33536 is -32000 unsigned
    EXPECT_EQ(prot::wGetSosCmd(&r.node, &k5, out, sizeof out), 4u);
    EXPECT_EQ(Bytes(out, out + 4), hex("01020304"));
    EXPECT_EQ(prot::wGetSosCmd(&r.node, &k6, out, sizeof out), 1u);
    EXPECT_EQ(prot::wGetSosCmd(&r.node, &k5, out, 3), 3u) << "the maximum bounds the continuation";
    EXPECT_NE(prot::GetSosPtr(&r.node, -32000), nullptr);
    EXPECT_EQ(prot::wGetSosCmd(&r.node, &kBig, out, sizeof out), 1u);
    const uint16_t kNone = 7;
    EXPECT_EQ(prot::wGetSosCmd(&r.node, &kNone, out, sizeof out), 0u);
}

// swaw exchanges neighbouring 16-bit words and leaves a last odd one in place. swap2of3 exchanges
// the first and third word of a group of three, so the two words left over stay as they are.
// wParseDi unpacks from the lowest bit, 0x05 giving 1, 0, 1, and its last argument caps the
// result: nine bits with room for four return 4.
TEST(ByteOrder, SwawSwap2of3InvertAndBits) {
    Bytes b = hex("010203040506");
    saltrune::swaw(b.data(), b.size());
    EXPECT_EQ(b, hex("030401020506"));
    Bytes w = hex("0100 0200 0300 0400 0500");
    prot::swap2of3(w.data(), 5);
    EXPECT_EQ(w, hex("0300 0200 0100 0400 0500"));
    Bytes i = hex("00F0");
    prot::vInvertBits(i.data(), i.size());
    EXPECT_EQ(i, hex("FF0F"));
    int32_t out[8] = {};
    const uint8_t packed[] = {0x05};
    EXPECT_EQ(prot::wParseDi(packed, out, 3, 8), 3);
    EXPECT_EQ((std::vector<int32_t>(out, out + 3)), (std::vector<int32_t>{1, 0, 1}));
    const uint8_t two[] = {0x80, 0x01};
    EXPECT_EQ(prot::wParseDi(two, out, 9, 4), 4);
}

// wFindInitPolls counts from one, so code 7 in the third record gives 3, and a missing code gives
// -1. GetPollEntry reports a missing code as the record count, one past the last index.
TEST(PollTable, LookUpsByCode) {
    Rtu r(1, {record(3, 0, 1, 1, 1, 4), record(16, 0, 0, 5, 1, 4), record(7, 0, 0, 9, 4, 4)});
    EXPECT_EQ(prot::wFindInitPolls(&r.node, 7), 3);
    EXPECT_EQ(prot::wFindInitPolls(&r.node, 8), -1);
    EXPECT_EQ(prot::GetPollEntry(&r.node, 8), prot::uPollRecords(&r.node));
}

namespace {
// The point database and the module's own queue for its answers.
struct Dbm {
    saltrune_test::FakeDbm fake;
    // Uses fake, so it must stay declared after it: members are initialized in declaration order.
    const int db = fake.iQid, own = msgget(IPC_PRIVATE, 0600);
    Dbm() { _iMyMSQID = own; }
    ~Dbm() { msgctl(own, IPC_RMID, nullptr); }
};
}  // namespace

// The low word goes first: 70000 is 1 x 65536 + 4464, sent as 4464 and 1. A negative status also
// takes two words, so -1 becomes 65535 twice, while 1234 fits in one.
TEST(RtuStatus, ValuesAboveOneWordGoAsTwo) {
    struct Case {
        int32_t status;
        std::vector<int32_t> values;
    } cases[] = {{70000, {4464, 1}}, {-1, {65535, 65535}}, {1234, {1234}}};
    for (const auto& c : cases) {
        Dbm f;
        EXPECT_EQ(prot::wSaveRtuStatus(f.db, f.own, 7, 40010, c.status), 1) << "a new value: changed";
        const auto writes = f.fake.aWrites();
        ASSERT_EQ(writes.size(), 1u);
        saltrune::ByteReader r(writes[0].abRaw.data(), writes[0].abRaw.size());
        EXPECT_EQ(r.i32(), 7);
        EXPECT_EQ(r.i32(), 40010);
        // Stops on a wrong count, since the reads below would otherwise take values for the end
        // block.
        ASSERT_EQ(r.i32(), static_cast<int32_t>(c.values.size()));
        for (int32_t v : c.values) EXPECT_EQ(r.i32(), v);
        EXPECT_EQ(r.i32(), 0);
        EXPECT_EQ(r.i32(), 0);
        EXPECT_TRUE(r.bOk()) << "the end block is in the message";
    }
}

TEST(RtuStatus, ASilentDatabaseIsAFailureInBoundedTime) {
    Dbm f;
    f.fake.vSilent();
    // Shortens the wait for an answer that will not come; both calls must then return -1 instead
    // of blocking.
    master::_lDbmAnswerMs = 100;
    int32_t v = 0;
    EXPECT_EQ(prot::wSaveRtuStatus(f.db, f.own, 7, 40010, 5), -1);
    EXPECT_EQ(prot::wReadTriggerValue(f.db, f.own, 7, 40010, &v), -1);
}
