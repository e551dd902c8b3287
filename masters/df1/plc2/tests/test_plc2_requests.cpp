// Plc2Poller's PCCC requests and reply offsets: the rules it shares with
// CspPoller, as the PLC-2 and SLC cases of its own records show them.
#include <gtest/gtest.h>

#include "df1_fixture.hpp"

namespace {

using df1test::Rec;
using df1test::Rtu;
using df1test::sHex;
using df1test::xBytes;
using df1test::xEnv;

struct Plc2Program {
    Plc2Program() { df1p::g_program = df1p::Program::Plc2; }
    ~Plc2Program() { df1p::g_program = df1p::Program::Df1; }
};

// A write and the frame it builds: empty refused, "*" a frame of 8 + 244 bytes.
struct WriteCase {
    int32_t a;
    std::vector<int32_t> v;
    const char* hex;
};

void vExpectWrites(const df1p::BuildEnv& e, Rtu& r, const std::vector<WriteCase>& writes) {
    uint8_t out[df1p::PCCC_AREA];
    for (const WriteCase& w : writes) {
        df1p::BuildOut extra;
        const int n = df1p::iBuildWrite(e, &r.node, w.a, static_cast<int32_t>(w.v.size()), w.v.data(), out, extra);
        if (!*w.hex) {
            EXPECT_EQ(n, df1p::BUILD_REFUSED) << w.a;
            continue;
        }
        if (*w.hex == '*') {
            EXPECT_EQ(n, 8 + 244) << w.a;
            continue;
        }
        ASSERT_GT(n, 0) << w.a;
        EXPECT_EQ(sHex(out, static_cast<size_t>(n)), sHex(xBytes(w.hex).data(), xBytes(w.hex).size())) << w.a;
    }
}

TEST(Plc2Requests, PollSizesAndWrites) {
    Plc2Program prog;
    Rtu r({{"010", 0, 0, 122, 122, 40001},
           {"020", 0, 0, 123, 123, 40200},
           {"030", 0, 2, 2, 32, 101},
           {"0.9.0.0", 2, 171, 2, 32, 201},
           {"0.7.0.0", 2, 0, 4, 4, 40401},
           {"0.8.0.0", 2, 128, 64, 64, 40501}});
    uint8_t out[df1p::PCCC_AREA];
    const df1p::BuildEnv e = xEnv(r, 3, 0x77);
    ASSERT_EQ(df1p::iBuildPoll(e, &r.node, 0, out), 9);
    EXPECT_EQ(sHex(out, 9), "05 01 01 00 01 00 10 00 f4");
    EXPECT_EQ(df1p::iBuildPoll(e, &r.node, 1, out), df1p::BUILD_REFUSED);

    vExpectWrites(e, r, {
        {107, {1, 0, 1}, "05 01 05 00 01 00 30 00 40 80 31 00 01 00"},
        {216, {1, 1}, "05 01 0f 00 01 00 ab 02 09 89 00 00 00 80 00 80 02 09 89 01 00 01 00 01 00"},
        {40401, {7}, "05 01 0f 00 01 00 67 00 00 01 00 07 00 07 00 99 09 03 42 07 00"},
        {40501, std::vector<int32_t>(64, 1), ""},
    });
}

// PLC-2 word records up to point 10000 hold booleans: a read fills one
// point per bit, a write packs the values into whole words that start
// from the database's copy, so untouched bits stay as they were.
TEST(Plc2Requests, PackedBitsInWordRecords) {
    Plc2Program prog;
    Rtu r({{"040", 0, 0, 2, 32, 1},
           {"100", 0, 0, 123, 1968, 2001},
           {"010", 0, 0, 8, 8, 40001}});
    uint8_t out[df1p::PCCC_AREA];
    df1p::BuildEnv e = xEnv(r);
    ASSERT_EQ(df1p::iBuildPoll(e, &r.node, 0, out), 9);
    EXPECT_EQ(sHex(out, 9), "05 01 01 00 01 00 40 00 04");
    const std::vector<uint8_t> reply = xBytes("01 05 41 00 01 00 01 80 ff 00");
    df1p::Block b[2];
    size_t nb = 0;
    ASSERT_EQ(df1p::iCutReply(&r.node, 0, reply.data(), reply.size(), b, 2, nb), 0);
    ASSERT_EQ(nb, 1u);
    EXPECT_EQ(b[0].iForm, 2);
    EXPECT_EQ(b[0].lCount, 32);
    int32_t bits[32];
    ASSERT_EQ(df1p::uBlockValues(b[0], reply.data(), bits, 32), 32u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(bits[i], (i == 0 || i == 15 || (i >= 16 && i < 24)) ? 1 : 0) << i;

    // The database's words: 0xFFFF at point 1, 0 from point 17 on.
    e.bPrevWord = [](int32_t a, uint16_t n, uint16_t& w, uint16_t& h) {
        h = df1test::uLowBits(n);
        w = a == 1 ? 0xFFFF : 0;
        return true;
    };
    vExpectWrites(e, r, {
        {7, {1, 0, 1}, "05 01 08 00 01 00 40 00 7f ff"},                    // bit 7 cleared in the full word
        {15, {0, 1, 1}, "05 01 08 00 01 00 40 00 ff bf 01 00"},             // across a word boundary
        {17, {1, 0x10000, 5}, "05 01 08 00 01 00 42 00 05 00"},             // low 16 bits decide
        {2001, std::vector<int32_t>(1952, 1), "*"},                         // 122 words: 244 bytes
        {2001, std::vector<int32_t>(1953, 1), ""},                          // 123 words
        {40002, {0x1234, 0x10005}, "05 01 08 00 01 00 12 00 34 12 05 00"},  // words above 40000
    });
    // No answer from the database: nothing is sent rather than zeroed bits.
    e.bPrevWord = [](int32_t, uint16_t, uint16_t&, uint16_t&) { return false; };
    df1p::BuildOut extra;
    const int32_t one = 1;
    EXPECT_EQ(df1p::iBuildWrite(e, &r.node, 7, 1, &one, out, extra), df1p::BUILD_DB_GONE);
}

TEST(Plc2Replies, TypedDataDescriptorsSetTheDataOffset) {
    Plc2Program prog;
    Rtu r({{"0.8.0.0", 2, 1, 2, 2, 40001}});
    std::vector<uint8_t> reply = xBytes("01 05 4f 00 01 00 99 09 29 94 08 00 00 80 3f 00 00 00 40");
    df1p::Block b[2];
    size_t n = 0;
    ASSERT_EQ(df1p::iCutReply(&r.node, 0, reply.data(), reply.size(), b, 2, n), 0);
    EXPECT_EQ(b[0].uOffset, 11u);
    reply.resize(reply.size() - 1);  // shorter than the record takes
    EXPECT_LT(df1p::iCutReply(&r.node, 0, reply.data(), reply.size(), b, 2, n), 0);
}

}  // namespace

// A PLC-2 word record of 10 booleans: the word is only partly its own, so
// only the record's bits go, by bit write (set and reset masks per byte).
TEST(Plc2Requests, PackedBitsOfAPartWordGoAsABitWrite) {
    Plc2Program prog;
    Rtu r({{"040", 0, 0, 1, 10, 1}});
    df1p::BuildEnv e = xEnv(r);
    uint16_t uAsked = 0;
    e.bPrevWord = [&](int32_t, uint16_t n, uint16_t& w, uint16_t& h) {
        uAsked = n;
        h = df1test::uLowBits(n);
        w = 0x0201;
        return true;
    };
    uint8_t out[df1p::PCCC_AREA];
    df1p::BuildOut extra;
    const int32_t one = 1;
    const int n = df1p::iBuildWrite(e, &r.node, 3, 1, &one, out, extra);
    ASSERT_GT(n, 0);
    EXPECT_EQ(sHex(out, static_cast<size_t>(n)), "05 01 05 00 01 00 40 00 05 fa 41 00 02 01");
    EXPECT_EQ(uAsked, 10);
}
