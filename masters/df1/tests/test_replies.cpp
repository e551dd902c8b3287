// Replies: the match against the request, the status texts, and the cut of
// a poll's data into point-database blocks.
#include <gtest/gtest.h>

#include "df1_fixture.hpp"

using namespace df1test;
using df1p::Block;
using df1p::Check;

namespace {

// Checks how a reply is accepted and how its data is cut, using hand-made byte strings in place of
// a line. A reply is matched against station, RTU and transaction number; iCutReply then describes
// its data as Block entries of offset, size, count and form, and uBlockValues turns one block into
// values. The table-driven cuts build a fresh Rtu per case. The program kind is a global, so the
// Csp test holds a ProgramGuard, whose destructor puts Df1 back even when an ASSERT leaves the
// test early.
struct ProgramGuard {
    explicit ProgramGuard(df1p::Program p) { df1p::g_program = p; }
    ~ProgramGuard() { df1p::g_program = df1p::Program::Df1; }
};

// The call passes station 1, RTU 5 and transaction 7, which sit in bytes 0, 1 and 4 to 5 (07 00,
// low byte first). Byte 3 is the status: a low nibble such as 02 gives a local text, a high nibble
// such as 10 one that is not local. With f0 the detail is in byte 6, so a reply ending before it
// gives "Unknown".
TEST(Df1Reply, MatchAndStatus) {
    struct Case {
        const char* sReply;
        Check want;
        const char* sText;  // for Check::Status
        bool bLocal;
    } cases[] = {
        {"01 05 4f 00 07 00 aa bb", Check::Use, nullptr, false},
        {"01 05 0f 00 07 00 aa bb", Check::Foreign, nullptr, false},  // not a reply
        {"02 05 4f 00 07 00", Check::Foreign, nullptr, false},        // to another station
        {"01 06 4f 00 07 00", Check::Foreign, nullptr, false},        // from another RTU
        {"01 05 4f 00 06 00", Check::Foreign, nullptr, false},        // an older request's
        {"01 05 4f", Check::Foreign, nullptr, false},                 // shorter than a head
        {"01 05 4f 10 07 00", Check::Status, "Illegal command", false},
        {"01 05 4f f0 07 00 06", Check::Status, "Address content unusable", false},
        {"01 05 4f f0 07 00 30", Check::Status, "Unknown", false},
        {"01 05 4f f0 07 00", Check::Status, "Unknown", false},
        {"01 05 4f 02 07 00", Check::Status, "Link cannot guarantee delivery", true},
        {"01 05 4f 0c 07 00", Check::Status, "Unknown", true},
    };
    for (const auto& c : cases) {
        const auto r = xBytes(c.sReply);
        EXPECT_EQ(df1p::xCheckReply(r.data(), r.size(), 1, 5, 7), c.want) << c.sReply;
        // Rows with another verdict carry a null sText, so the text is compared for status replies
        // only.
        if (c.want == Check::Status) {
            bool bLocal = false;
            EXPECT_STREQ(df1p::sStatusText(r.data(), r.size(), &bLocal), c.sText) << c.sReply;
            EXPECT_EQ(bLocal, c.bLocal) << c.sReply;
        }
    }
}

// Data bytes count up from bFirst, so a value read back tells where it was taken: with bFirst 0,
// reply byte 8 holds 02.
std::vector<uint8_t> xReply(size_t uData, uint8_t bFirst = 0) {
    std::vector<uint8_t> v = {1, 5, 0x4f, 0, 7, 0};
    for (size_t i = 0; i < uData; ++i) v.push_back(static_cast<uint8_t>(bFirst + i));
    return v;
}

TEST(Df1Cut, ContinuationRecordsTakeTheReplysEnd) {
    // The first record reads 10 words but has no points of its own; the two records without an
    // address share its data, 4 + 6 points.
    Rtu r({{"0.7.0.0", 2, 0, 10, 0, 40001}, {"", 2, 0, 0, 4, 40101}, {"", 2, 0, 0, 6, 40201}});
    // Two bytes ahead of the data (an extra status word) are passed over.
    auto reply = xReply(22);
    Block b[8];
    size_t n = 0;
    // The data is measured from the reply's end: 28 bytes less 2 * 10 gives offset 8. The first
    // block takes 8 bytes, so the second starts at 16.
    ASSERT_EQ(df1p::iCutReply(&r.node, 0, reply.data(), reply.size(), b, 8, n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(b[0].uOffset, 8u);
    EXPECT_EQ(b[0].uBytes, 8u);
    EXPECT_EQ(b[0].lAddress, 40101);
    EXPECT_EQ(b[0].lCount, 4);
    EXPECT_EQ(b[0].iForm, 0);
    EXPECT_EQ(b[1].uOffset, 16u);
    EXPECT_EQ(b[1].lCount, 6);
    EXPECT_EQ(b[1].lAddress, 40201);
    int32_t v[8];
    ASSERT_EQ(df1p::uBlockValues(b[0], reply.data(), v, 8), 4u);
    EXPECT_EQ(v[0], 0x0302);  // low byte first
}

// The data length follows the kind and the read count, the point count also the flag: 20 words are
// 40 bytes, and 320 points with FLAG_BOOL_BY_16 but 20 without. Bits come in whole words, so 17 of
// them take 4 bytes.
TEST(Df1Cut, BlocksByKindAndArea) {
    struct Case {
        const char* sName;
        Rec rec;
        uint32_t uFlags;
        int iForm;
        int32_t lCount;
        size_t uBytes;
    } cases[] = {
        {"words into the bit area, unpacked", {"0.7.0.0", 2, 0, 20, 20, 100}, dc::FLAG_BOOL_BY_16, 2, 320, 40},
        {"words into the bit area, first bits", {"0.7.0.0", 2, 0, 20, 20, 100}, 0, 2, 20, 40},
        {"longs into the bit area, unpacked", {"0.7.0.0", 2, 1, 2, 2, 100}, dc::FLAG_BOOL_BY_16, 2, 64, 8},
        {"registers", {"0.7.0.0", 2, 0, 4, 4, 40001}, 0, 0, 4, 8},
        {"floats", {"0.8.0.0", 2, 1, 4, 4, 42001}, 0, 1, 4, 16},
        {"bits", {"0.3.0.0", 2, 2, 17, 17, 1}, 0, 2, 17, 4},
        {"masked-write bits", {"0.3.0.0", 2, 171, 16, 16, 1}, 0, 2, 16, 2},
    };
    for (const auto& c : cases) {
        Rtu r({c.rec}, dc::FLAG_NEW_POLL_TABLE | c.uFlags);
        auto reply = xReply(c.uBytes);
        Block b[4];
        size_t n = 0;
        ASSERT_EQ(df1p::iCutReply(&r.node, 0, reply.data(), reply.size(), b, 4, n), 0) << c.sName;
        ASSERT_EQ(n, 1u) << c.sName;
        EXPECT_EQ(b[0].iForm, c.iForm) << c.sName;
        EXPECT_EQ(b[0].lCount, c.lCount) << c.sName;
        EXPECT_EQ(b[0].uBytes, c.uBytes) << c.sName;
        EXPECT_EQ(b[0].uOffset, 6u) << c.sName;
    }
}

TEST(Df1Cut, HighWordFirstValuesAreSwapped) {
    Rtu r({{"0.9.0.0", 2, 192, 1, 1, 40001}});
    std::vector<uint8_t> reply = {1, 5, 0x4f, 0, 7, 0, 0x11, 0x22, 0x33, 0x44};
    Block b[2];
    size_t n = 0;
    ASSERT_EQ(df1p::iCutReply(&r.node, 0, reply.data(), reply.size(), b, 2, n), 0);
    // Read low byte first the words are 0x2211 and 0x4433; kind 192 makes the first one the high
    // half.
    int32_t v[1];
    ASSERT_EQ(df1p::uBlockValues(b[0], reply.data(), v, 1), 1u);
    EXPECT_EQ(static_cast<uint32_t>(v[0]), 0x22114433u);  // 33 44 11 22
}

// The first and last rows are short of data: 10 words need 20 bytes and get 19, 6 continuation
// points need 12 and get 8. The other two have data enough and fail on the record itself.
TEST(Df1Cut, RefusedReplies) {
    struct Case {
        const char* sName;
        std::vector<Rec> recs;
        size_t uData;
    } cases[] = {
        {"shorter than its record's data", {{"0.7.0.0", 2, 0, 10, 10, 40001}}, 19},
        {"continuation record polled", {{"0.7.0.0", 2, 0, 0, 4, 40001}}, 20},
        {"unknown data kind", {{"0.7.0.0", 2, 7, 4, 4, 40001}}, 20},
        {"continuations beyond the data", {{"0.7.0.0", 2, 0, 4, 0, 40001}, {"", 2, 0, 0, 6, 40101}}, 8},
    };
    for (const auto& c : cases) {
        Rtu r(c.recs);
        auto reply = xReply(c.uData);
        Block b[4];
        size_t n = 0;
        EXPECT_EQ(df1p::iCutReply(&r.node, 0, reply.data(), reply.size(), b, 4, n), -1) << c.sName;
    }
}

// The start is 6 plus the header's length, which varies with the descriptor: 99 09 05 42 is four
// bytes, so the data begins at 10, while the two size bytes of 9a 09 05 00 42 move it to 11.
TEST(CspCut, TypedDataHeaderGivesTheDataStart) {
    ProgramGuard g(df1p::Program::Csp);
    struct Case {
        const char* sName;
        const char* sHead;  // from reply byte 6
        size_t uStart;
    } cases[] = {
        {"INT16 with size in the flag byte", "42", 7},
        {"one size byte", "49 04", 8},
        {"size byte missing", "49", 0},
        {"array with one size byte and an element descriptor", "99 09 05 42", 10},
        {"array with an element type byte and a size byte", "99 09 05 89 04 02", 12},
        {"array with two size bytes", "9a 09 05 00 42", 11},
    };
    for (const auto& c : cases) {
        Rtu r({{"0.7.0.0", 2, 0, 2, 2, 40001}});
        std::vector<uint8_t> reply = {1, 5, 0x4f, 0, 7, 0};
        for (uint8_t b : xBytes(c.sHead)) reply.push_back(b);
        for (uint8_t b : {0x34, 0x12, 0x78, 0x56}) reply.push_back(b);
        // A uStart of 0 marks the refused row; cutting to 7 bytes leaves the head and the flag
        // byte, without the size byte it announces.
        if (c.uStart == 0) reply.resize(7);  // nothing behind the flag byte
        Block b[2];
        size_t n = 0;
        const int rc = df1p::iCutReply(&r.node, 0, reply.data(), reply.size(), b, 2, n);
        if (c.uStart == 0) {
            EXPECT_EQ(rc, -1) << c.sName;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.sName;
        EXPECT_EQ(b[0].uOffset, c.uStart) << c.sName;
        int32_t v[2];
        df1p::uBlockValues(b[0], reply.data(), v, 2);
        EXPECT_EQ(v[0], 0x1234) << c.sName;
        EXPECT_EQ(v[1], 0x5678) << c.sName;
    }
}

}  // namespace
