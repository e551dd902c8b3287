// PCCC requests built from the poll table: reads of every form, the write
// forms by PLC family and data kind, and the size limits.
#include <gtest/gtest.h>

#include "df1_fixture.hpp"

// The program's globals the skeleton expects.
uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

using namespace df1test;
using df1p::BuildOut;

namespace {

struct PollCase {
    const char* sName;
    Rec rec;
    const char* sWant;  // empty: refused
};

// Sizes are counted in words for the logical forms and in bytes for PLC-2. Twenty bits become 2
// words; a read count of 4 becomes 8 words for the REAL32 point and stays 4 for the UINT16 one.
// Octal 10 is word 8, hence byte 16, and 0x10 is word 16, hence byte 0x20. 61 floats make 244
// bytes (f4); 62 would make 248 and are refused.
TEST(Df1Poll, ReadsOfEveryForm) {
    const PollCase cases[] = {
        {"logical binary words", {"0.7.0.0", 2, 0, 10, 10, 40001},
         "05 01 0f 00 01 00 68 00 00 0a 00 07 00 07 00 0a 00"},
        {"logical ascii words", {"$N7:0", 3, 0, 5, 5, 40001},
         "05 01 0f 00 01 00 68 00 00 05 00 00 24 4e 37 3a 30 00 05 00"},
        {"bits read as words", {"0.3.0.0", 2, 2, 20, 20, 1}, "05 01 0f 00 01 00 68 00 00 02 00 07 00 03 00 02 00"},
        {"two-word values of a REAL32 point", {"0.7.0.0", 2, 128, 4, 4, 42001},
         "05 01 0f 00 01 00 68 00 00 08 00 07 00 07 00 08 00"},
        {"two-word values of a UINT16 point", {"0.7.0.0", 2, 192, 4, 4, 40001},
         "05 01 0f 00 01 00 68 00 00 04 00 07 00 07 00 04 00"},
        {"PLC-2 octal word 10 is byte 16", {"10", 0, 0, 4, 4, 40001}, "05 01 01 00 01 00 10 00 08"},
        {"PLC-2 floats at the 244-byte limit", {"0x10", 1, 1, 61, 61, 42001}, "05 01 01 00 01 00 20 00 f4"},
        {"PLC-2 floats past it", {"0x10", 1, 1, 62, 62, 42001}, ""},
        {"logical text that does not encode", {"1.7.0.0", 2, 0, 4, 4, 40001}, ""},
    };
    for (const auto& c : cases) {
        Rtu r({c.rec});
        uint8_t out[df1p::PCCC_AREA] = {};
        const int n = df1p::iBuildPoll(xEnv(r), &r.node, 0, out);
        if (!*c.sWant) {
            EXPECT_EQ(n, df1p::BUILD_REFUSED) << c.sName;
            continue;
        }
        ASSERT_GT(n, 0) << c.sName;
        EXPECT_EQ(sHex(out, static_cast<size_t>(n)), c.sWant) << c.sName;
    }
}

// Indexes count from 0, so a table of one record has no record 1.
TEST(Df1Poll, IndexBeyondTheTableIsRefused) {
    Rtu r({{"0.7.0.0", 2, 0, 10, 10, 40001}});
    uint8_t out[df1p::PCCC_AREA] = {};
    EXPECT_EQ(df1p::iBuildPoll(xEnv(r), &r.node, 1, out), df1p::BUILD_REFUSED);
}

// The request needs no poll record, so the table is empty. The zero passed last to xEnv shows up
// as transaction bytes 00 00, where the other requests carry 01 00.
TEST(Df1Poll, DiagnosticStatusRequest) {
    Rtu r({});
    uint8_t out[8] = {};
    const int n = df1p::iBuildDiagStatus(xEnv(r, 0, 0, 0), out);
    EXPECT_EQ(sHex(out, static_cast<size_t>(n)), "05 01 06 00 00 00 03");
}

// The family and model choose the write form together with the record's kind; lA is the database
// address of the first value, not a PLC address.
struct WriteCase {
    const char* sName;
    Rec rec;
    uint8_t bFamily, bModel;
    int32_t lA;
    std::vector<int32_t> values;
    const char* sWant;  // empty: refused
    bool bTarsel = false;
};

// Gives 1, 0, 1, 0 and so on, then uTail1 ones. Sixteen of them, first value in bit 0, make the
// word 0x5555. Ten from bit 5 on a PLC-2 put 1, 0, 1 into bits 5 to 7 of byte 0 (set a0, reset 40)
// and the rest into byte 1 (set 2a, reset 55).
std::vector<int32_t> xAlternating(size_t n, size_t uTail1 = 0) {
    std::vector<int32_t> v;
    for (size_t i = 0; i < n; ++i) v.push_back(i % 2 == 0 ? 1 : 0);
    for (size_t i = 0; i < uTail1; ++i) v.push_back(1);
    return v;
}

// The distance of lA from the record's address picks the element: 40003 in a record at 40001 is
// element 2, 40102 in two-word values at 40101 is the second value and so element 2 as well. On
// the PLC-2, 40002 is one word past octal 10, byte 18 (12 00). For bits, 115 in a record at 100 is
// bit 15, so the two values fall into words 0 and 1 and each word gets its own mask and value.
TEST(Df1Write, FormsByFamilyAndKind) {
    // Word 0 of the file holds addresses 100 to 115 and word 1 holds 116 to 131, so 103 is bit 3
    // (mask 08 00).
    const Rec kBits{"0.3.0.0", 2, 2, 2, 32, 100};
    const WriteCase cases[] = {
        // Read/modify/write: AND clears the off bits, OR sets the on bits, per word.
        {"PLC-5 17 bits from bit 0", kBits, 2, 0x15, 100, xAlternating(16, 1),
         "05 01 0f 00 01 00 26 07 00 03 00 55 55 55 55 07 00 03 01 ff ff 01 00"},
        {"unidentified PLC: read/modify/write", kBits, 0, 0, 103, {1},
         "05 01 0f 00 01 00 26 07 00 03 00 ff ff 08 00"},
        {"SLC 5/05 (0x78): read/modify/write", kBits, 3, 0x78, 103, {0},
         "05 01 0f 00 01 00 26 07 00 03 00 f7 ff 00 00"},
        // Other family-3 models: the masked write, so the word's other bits stay.
        {"SLC 5/03 one bit", kBits, 3, 0x49, 103, {1}, "05 01 0f 00 01 00 ab 02 03 89 00 00 08 00 08 00"},
        {"SLC 5/03 across two words", kBits, 3, 0x49, 115, {0, 1},
         "05 01 0f 00 01 00 ab 02 03 89 00 00 00 80 00 00 02 03 89 01 00 01 00 01 00"},
        {"masked-write record, unidentified", {"0.3.0.0", 2, 171, 2, 32, 100}, 0, 0, 101, {1},
         "05 01 0f 00 01 00 ab 02 03 89 00 00 02 00 02 00", true},
        {"PLC-2 10 bits from bit 5", {"0", 0, 2, 4, 64, 0}, 1, 3, 5, xAlternating(10),
         "05 01 05 00 01 00 00 00 a0 40 01 00 2a 55"},
        {"PLC-2 words", {"10", 0, 0, 4, 4, 40001}, 1, 3, 40002, {0x1234},
         "05 01 08 00 01 00 12 00 34 12"},
        {"words", {"0.7.0.0", 2, 0, 10, 10, 40001}, 2, 0x15, 40003, {0x1234, 0xABCD},
         "05 01 0f 00 01 00 67 00 00 02 00 07 00 07 02 99 09 05 42 34 12 cd ab"},
        {"two words low first", {"0.9.0.0", 2, 128, 4, 2, 40101}, 2, 0x15, 40102, {0x11223344},
         "05 01 0f 00 01 00 67 00 00 01 00 07 00 09 02 99 09 05 42 44 33 22 11"},
        {"two words high first", {"0.9.0.0", 2, 192, 4, 2, 40101}, 2, 0x15, 40102, {0x11223344},
         "05 01 0f 00 01 00 67 00 00 01 00 07 00 09 02 99 09 05 42 22 11 44 33"},
        {"one float as two registers", {"0.8.0.0", 2, 1, 2, 2, 42001}, 3, 0x49, 42003, {0x41200000, 0},
         "05 01 0f 00 01 00 67 00 00 01 00 07 00 08 01 99 09 06 94 08 00 00 20 41"},
        {"no record covers it", {"0.7.0.0", 2, 0, 10, 10, 40001}, 2, 0x15, 40011, {1}, ""},
        {"PLC-2 bits past 472", {"0", 0, 2, 40, 640, 0}, 1, 3, 0, std::vector<int32_t>(473, 1), ""},
    };
    for (const auto& c : cases) {
        Rtu r({c.rec});
        uint8_t out[df1p::PCCC_AREA] = {};
        BuildOut extra;
        const int n = df1p::iBuildWrite(xEnv(r, c.bFamily, c.bModel), &r.node, c.lA,
                                        static_cast<int32_t>(c.values.size()), c.values.data(), out, extra);
        // The last two rows expect a refusal: 40011 lies one past a record that ends at 40010, and
        // 473 bits are one more than a PLC-2 bit write takes.
        if (!*c.sWant) {
            EXPECT_EQ(n, df1p::BUILD_REFUSED) << c.sName;
            continue;
        }
        ASSERT_GT(n, 0) << c.sName;
        EXPECT_EQ(sHex(out, static_cast<size_t>(n)), c.sWant) << c.sName;
        EXPECT_EQ(extra.bTarsel, c.bTarsel) << c.sName;
    }
}

// The request is 20 bytes ahead of the data plus 4 per float: 58 floats give 20 + 232 = 252, and a
// 59th would make 256.
TEST(Df1Write, FloatsUpTo58FitAndThe59thIsRefused) {
    Rtu r({{"0.8.0.0", 2, 1, 60, 60, 42001}});
    for (int32_t n : {58, 59}) {
        std::vector<int32_t> v(static_cast<size_t>(n), 0x3F800000);
        uint8_t out[df1p::PCCC_AREA] = {};
        BuildOut extra;
        const int len = df1p::iBuildWrite(xEnv(r, 3, 0x49), &r.node, 42001, n, v.data(), out, extra);
        if (n == 59) {
            EXPECT_EQ(len, df1p::BUILD_REFUSED);
            continue;
        }
        ASSERT_EQ(len, 252);
        // The count is 3a (58), and the size byte ea (234) covers the 232 data bytes and the two
        // descriptor bytes 94 08 that follow it.
        EXPECT_EQ(sHex(out, 20), "05 01 0f 00 01 00 67 00 00 3a 00 07 00 08 00 99 09 ea 94 08");
        EXPECT_EQ(sHex(out + 248, 4), "00 00 80 3f");
    }
}

// Booleans packed into a word file: every word starts from what the
// database holds, and the channel database gets the values at once.
TEST(Df1Write, PackedBitsKeepTheOtherBitsOfEveryWord) {
    // Three words from address 1 hold 48 booleans. Address 18 is bit 1 of word 1: writing 1, 0, 1
    // over 0x0F0F clears bit 2 and leaves 0x0F0B. Address 31 is bit 14 of the same word, so the
    // third value lands in bit 0 of word 2 and two words are sent, 0xCF0F and 0x0F0E.
    Rtu r({{"0.7.0.0", 2, 0, 3, 3, 1}}, dc::FLAG_NEW_POLL_TABLE | dc::FLAG_BOOL_BY_16);
    struct Case {
        int32_t lA;
        std::vector<int32_t> values;
        const char* sWant;
    } cases[] = {
        {18, {1, 0, 1}, "05 01 0f 00 01 00 67 00 00 01 00 07 00 07 01 99 09 03 42 0b 0f"},
        {31, {1, 1, 0}, "05 01 0f 00 01 00 67 00 00 02 00 07 00 07 01 99 09 05 42 0f cf 0e 0f"},
    };
    for (const auto& c : cases) {
        df1p::BuildEnv e = xEnv(r, 3, 0x49);
        std::vector<int32_t> asked;
        // Stands in for the database: w gets the stored bits and h marks which of the n asked
        // points are held, here the full set.
        e.bPrevWord = [&](int32_t a, uint16_t n, uint16_t& w, uint16_t& h) {
            h = df1test::uLowBits(n);
            asked.push_back(a);
            w = 0x0F0F;
            return true;
        };
        // Neither -1 is an address or a count used here, so the checks below fail if the direct
        // write is not called.
        int32_t lDirectAt = -1, lDirectN = -1;
        e.vDirectWrite = [&](int32_t a, int32_t n, const int32_t*) {
            lDirectAt = a;
            lDirectN = n;
        };
        uint8_t out[df1p::PCCC_AREA] = {};
        BuildOut extra;
        const int n = df1p::iBuildWrite(e, &r.node, c.lA, static_cast<int32_t>(c.values.size()), c.values.data(), out,
                                        extra);
        ASSERT_GT(n, 0) << c.lA;
        EXPECT_EQ(sHex(out, static_cast<size_t>(n)), c.sWant) << c.lA;
        EXPECT_EQ(lDirectAt, c.lA);
        EXPECT_EQ(lDirectN, static_cast<int32_t>(c.values.size()));
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked[0], 17);  // the record's address plus 16 per word
    }
}

// Without the stored bits a whole word would overwrite its neighbours with made-up values, so the
// build ends with BUILD_DB_GONE, a code apart from BUILD_REFUSED.
TEST(Df1Write, DatabaseSilenceFailsThePackedWrite) {
    Rtu r({{"0.7.0.0", 2, 0, 3, 3, 1}}, dc::FLAG_NEW_POLL_TABLE | dc::FLAG_BOOL_BY_16);
    df1p::BuildEnv e = xEnv(r, 2, 0x15);
    e.bPrevWord = [](int32_t, uint16_t, uint16_t&, uint16_t&) { return false; };
    const int32_t v[1] = {1};
    uint8_t out[df1p::PCCC_AREA] = {};
    BuildOut extra;
    EXPECT_EQ(df1p::iBuildWrite(e, &r.node, 18, 1, v, out, extra), df1p::BUILD_DB_GONE);
    // A fresh environment brings the stock bPrevWord back, so this time the type lookup alone
    // fails, with 0xFFFF.
    e = xEnv(r, 2, 0x15);
    e.wType = [](int32_t) -> uint16_t { return 0xFFFF; };
    EXPECT_EQ(df1p::iBuildWrite(e, &r.node, 18, 1, v, out, extra), df1p::BUILD_DB_GONE);
}

// The points must fit the words read: 2 words unpack into 32 booleans but not 33, and 4 words
// cannot fill 10 registers unless FLAG_NO_PRETEST skips that comparison. A first record that reads
// nothing gets its own result, 8.
TEST(Df1Verify, PollRecordChecks) {
    struct Case {
        Rec rec;
        uint32_t uFlags;
        int iWant;
    } cases[] = {
        {{"0.7.0.0", 2, 0, 0, 4, 40001}, 0, 8},
        {{"0.7.0.0", 2, 0, 10, 10, 40001}, 0, 0},
        {{"0.7.0.0", 2, 0, 2, 32, 1}, 0, 0},     // words unpacked into booleans
        {{"0.7.0.0", 2, 0, 2, 33, 1}, 0, -1},
        {{"0.7.0.0", 2, 0, 4, 10, 40001}, 0, -1},
        {{"0.7.0.0", 2, 0, 4, 10, 40001}, dc::FLAG_NO_PRETEST, 0},
    };
    for (const auto& c : cases) {
        Rtu r({c.rec}, dc::FLAG_NEW_POLL_TABLE | c.uFlags);
        EXPECT_EQ(df1p::iVerifyDF1PollRecord(&r.node, 1), c.iWant) << c.rec.wRead << "/" << c.rec.wPoints;
    }
    // The second argument is a record number counted from 1, unlike the index iBuildPoll takes, so
    // 2 is past a table of one.
    Rtu r({{"0.7.0.0", 2, 0, 10, 10, 40001}});
    EXPECT_EQ(df1p::iVerifyDF1PollRecord(&r.node, 2), -1);
}

// Results 3, 4 and RESULT_PORT have codes of their own; the negative ones and 8 share code 5, and
// the log text of 8 tells a timeout.
TEST(Df1Results, MappedToTheSystemsCodes) {
    EXPECT_EQ(df1p::xDf1ResultError(3).iCode, 10);
    EXPECT_EQ(df1p::xDf1ResultError(4).iCode, 11);
    EXPECT_EQ(df1p::xDf1ResultError(-1).iCode, 5);
    EXPECT_EQ(df1p::xDf1ResultError(-2).iCode, 5);
    EXPECT_EQ(df1p::xDf1ResultError(8).iCode, 5);
    EXPECT_STREQ(df1p::xDf1ResultError(8).sLog, "Poll timeout");
    EXPECT_EQ(df1p::xDf1ResultError(df1p::RESULT_PORT).iCode, 7);
}

}  // namespace

// Booleans packed into words by a record that covers only part of a word
// (10 points, or the last 4 of 20): the database is asked for the covered
// points only, and only the record's bits go, masked, so the PLC's other
// bits of the word stay as they are.
TEST(Df1Write, PackedBitsOfAPartWordGoMaskedWithinTheRecord) {
    // The first record ends at bit 9 of its word, the second at bit 3 of its second word (117 to
    // 120), so the masks are 0x03FF and 0x000F. Writing 1 at address 3 sets bit 2 in the held
    // 0x0201, giving 0x0205 (05 02). For the PLC-5 the AND mask also has ones in the bits outside
    // the record, 0x0205 | 0xFC00 = 0xFE05, which keeps them unchanged.
    Rtu r({{"0.7.0.0", 2, 0, 1, 10, 1}, {"0.9.0.0", 2, 0, 2, 20, 101}});
    struct Case {
        uint8_t bFamily;
        int32_t lA;
        std::vector<int32_t> values;
        std::vector<std::pair<int32_t, uint16_t>> asked;
        const char* sWant;
    } const cases[] = {
        // SLC: 0xAB, mask and value; the record's held bits keep the database's values.
        {3, 3, {1}, {{1, 10}}, "05 01 0f 00 01 00 ab 02 07 89 00 00 ff 03 05 02"},
        {3, 117, {0, 1, 1}, {{117, 4}}, "05 01 0f 00 01 00 ab 02 09 89 01 00 0f 00 06 00"},
        // Across into the part word: the whole word goes with it, masked too.
        {3, 115, {1, 0, 0}, {{101, 16}, {117, 4}},
         "05 01 0f 00 01 00 ab 02 09 89 00 00 ff ff 11 51 02 09 89 01 00 0f 00 00 00"},
        // PLC-5: read-modify-write 0x26, AND and OR masks.
        {2, 3, {1}, {{1, 10}}, "05 01 0f 00 01 00 26 07 00 07 00 05 fe 05 02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lA);
        df1p::BuildEnv e = xEnv(r, c.bFamily, 0x49);
        std::vector<std::pair<int32_t, uint16_t>> asked;
        // Points 1 and 10 set, as is every fourth of the second record.
        e.bPrevWord = [&](int32_t a, uint16_t n, uint16_t& w, uint16_t& h) {
            asked.emplace_back(a, n);
            h = df1test::uLowBits(n);
            // Masking with h cuts the pattern to the points asked for: 0x1111 over 4 points is 1,
            // so writing 0, 1, 1 at 117 gives 0x0006.
            w = static_cast<uint16_t>((a == 1 ? 0x0201 : 0x1111) & h);
            return true;
        };
        uint8_t out[df1p::PCCC_AREA] = {};
        BuildOut extra;
        const int n = df1p::iBuildWrite(e, &r.node, c.lA, static_cast<int32_t>(c.values.size()), c.values.data(),
                                        out, extra);
        ASSERT_GT(n, 0);
        EXPECT_EQ(sHex(out, static_cast<size_t>(n)), c.sWant);
        // The whole list is compared, so an extra query, another order or a count reaching past
        // the record's last point fails the case.
        EXPECT_EQ(asked, c.asked);
    }
}
