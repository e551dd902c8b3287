// The library's conversions, time packing, cycle time and scrambler, as
// tables of the packing rules and through programs calling them by the
// kernel's own registrar tables.
#include "kernel_fixture.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "conversions.hpp"
#include "saltrune/byte_scramble.hpp"
#include "scramble.hpp"

using namespace saltrune::plc;
using saltrune::plc::test::KernelFixture;
using saltrune::plc::test::xTakeErrors;

namespace {

// ---- the packing rules ----

struct PackCase {
    int32_t y, mo, d, h, mi, s;
    uint32_t uPacked;
};

TEST(LibraryTime, PackTimeGivesTheSecondsSince1980OrZero) {
    // The result 0 stands for two things, the first second of 1980 and an invalid date, so a
    // caller cannot tell them apart. The row for 1 March 1980 counts 31 + 29 days, as 1980 is a
    // leap year. The row for 2099 needs the result to be unsigned.
    const PackCase cases[] = {
        {2024, 3, 2, 14, 3, 5, 1393855385u},
        {1980, 1, 1, 0, 0, 0, 0u},  // the same as an invalid date
        {1980, 1, 1, 0, 0, 1, 1u},
        {2000, 2, 29, 12, 0, 0, 636292800u},
        {1980, 3, 1, 0, 0, 0, 60u * 86400u},
        {2099, 12, 31, 23, 59, 59, 3786911999u},  // the last one, past 2^31
        {2024, 13, 1, 0, 0, 0, 0u},
        {2024, 0, 1, 0, 0, 0, 0u},
        {2024, 1, 0, 0, 0, 0, 0u},
        {2024, 1, 32, 0, 0, 0, 0u},
        {2100, 1, 1, 0, 0, 0, 0u},
        {1979, 12, 31, 23, 59, 59, 0u},
        {2024, 1, 1, 24, 0, 0, 0u},
        {2024, 1, 1, 0, 60, 0, 0u},
        {2024, 1, 1, 0, 0, 60, 0u},
        {2024, 1, 1, -1, 0, 0, 0u},
        {2024, 1, 1, 0, 0, -1, 0u},
    };
    for (const PackCase& c : cases)
        EXPECT_EQ(PackTime(c.y, c.mo, c.d, c.h, c.mi, c.s), c.uPacked)
            << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
    // The day is not checked against the month: 31 February is 3 March.
    EXPECT_EQ(PackTime(2023, 2, 31, 8, 9, 10), PackTime(2023, 3, 3, 8, 9, 10));
}

struct UnpackCase {
    // The weekday wd runs from 1 for Sunday to 7 for Saturday: 2 March 2024, a Saturday, is 7.
    int32_t y, mo, d, wd, h, mi, s;
};

TEST(LibraryTime, UnpackTimeInvertsPackTimeOverTheWholeRange) {
    // 19 March 2044, 03:14:07 packs to 2026437247, and adding 121046400 gives exactly 2^31 - 1.
    // The row after it is one second later and the first that a signed sum could not hold.
    const UnpackCase cases[] = {
        {2024, 3, 2, 7, 14, 3, 5},     {1980, 1, 1, 3, 0, 0, 1},     {1980, 2, 29, 6, 23, 59, 59},
        {1980, 3, 1, 7, 0, 0, 0},      {1999, 12, 31, 6, 23, 59, 59}, {2000, 1, 1, 7, 0, 0, 0},
        {2000, 2, 29, 3, 12, 0, 0},    {2023, 12, 31, 1, 12, 0, 0},   {2044, 3, 19, 7, 3, 14, 7},
        // Past 2^31 - 121046400 s the signed sum would turn negative.
        {2044, 3, 19, 7, 3, 14, 8},    {2070, 7, 4, 6, 6, 30, 0},     {2096, 2, 29, 4, 1, 2, 3},
        {2099, 12, 31, 5, 23, 59, 59},
    };
    for (const UnpackCase& c : cases) {
        const uint32_t p = PackTime(c.y, c.mo, c.d, c.h, c.mi, c.s);
        // A zero would mean that the row itself is no valid date, and the way back would prove
        // nothing.
        ASSERT_NE(p, 0u);
        const CalendarTime t = UnpackTime(p);
        EXPECT_EQ((std::vector<int32_t>{t.iYear, t.iMonth, t.iDay, t.iWeekday, t.iHour, t.iMinute, t.iSecond}),
                  (std::vector<int32_t>{c.y, c.mo, c.d, c.wd, c.h, c.mi, c.s}))
            << "packed " << p;
    }
    // Every day of a four-year cycle comes back as itself, one day apart.
    uint32_t uBefore = PackTime(2023, 12, 31, 0, 0, 0);
    for (int y = 2024; y <= 2027; ++y)
        for (int mo = 1; mo <= 12; ++mo)
            for (int d = 1; d <= 31; ++d) {
                const uint32_t p = PackTime(y, mo, d, 0, 0, 0);
                const CalendarTime t = UnpackTime(p);
                // Such a day has run over into the next month and will come again as that month's
                // own. Skipping it before uBefore is set keeps the step between two checked days
                // at 86400.
                if (t.iMonth != mo) continue;  // 31 April is 1 May
                EXPECT_EQ(p - uBefore, 86400u) << y << "-" << mo << "-" << d;
                EXPECT_EQ(t.iYear * 10000 + t.iMonth * 100 + t.iDay, y * 10000 + mo * 100 + d);
                uBefore = p;
            }
    // The largest word still gives a calendar date, not a crash.
    const CalendarTime top = UnpackTime(0xFFFFFFFFu);
    // The largest word is about 49710 days, a little over 136 years after 1980.
    EXPECT_EQ(top.iYear, 2116);
    EXPECT_GE(top.iMonth, 1);
    EXPECT_LE(top.iMonth, 12);
}

// ---- through programs ----

class Library : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        ASSERT_EQ(uStart("library_conversions.img"), 0);
        // Drops what the start may have recorded, so that a test's check for no errors covers its
        // own steps only.
        xTakeErrors();
    }
    // Hands the program's sequence straight to the interpreter. No kernel cycle runs around it, so
    // nothing that waits for the end of a cycle happens here.
    int32_t run(uint16_t uProgram) { return k->interp.tic_dec(k->blocks.blk_seq(uProgram)); }
    // Reals live in the analogue variables as their bit pattern, so the value is copied bit by bit
    // and not converted to an integer.
    void setR(uint16_t n, float v) { k->vSetAna(n, std::bit_cast<uint32_t>(v)); }
    float r(uint16_t n) { return std::bit_cast<float>(k->lAna(n)); }
    std::string m(uint16_t n) { return std::string(k->messages.sText(n)); }
    void setM(uint16_t n, const std::string& s) { k->messages.msg_write(n, s.size(), s.data()); }
    // Both ends are included: 9 to 15 gives seven values.
    std::vector<int32_t> anas(uint16_t from, uint16_t to) {
        std::vector<int32_t> v;
        for (uint16_t n = from; n <= to; ++n) v.push_back(k->lAna(n));
        return v;
    }
    // Message 1 is both input and output. Variable 1 chooses the direction and variable 2 the
    // number of characters; the program leaves its result in variable 3, which the callers check
    // themselves.
    std::string scramble(bool bForward, const std::string& sText, int32_t lChars) {
        setM(1, sText);
        k->vSetAna(1, bForward);
        k->vSetAna(2, uint32_t(lChars));
        // This is P_SCRAM, whose enum comes only after the class.
        run(6);
        return m(1);
    }
};

// The values are the numbers of the programs in the image, so the order of the names must follow
// it.
enum : uint16_t { P_TIMES = 1, P_BITS, P_WORDS, P_TEXTS, P_CYCLE, P_SCRAM };

TEST_F(Library, TimePacksAndUnpacksThroughTheBinding) {
    const int32_t in[] = {2024, 3, 2, 14, 3, 5};
    // Variables 1 to 6 are the date to pack and 7 its result; 8 is the word to unpack and 9 to 15
    // its fields. One run does both.
    for (uint16_t i = 0; i < 6; ++i) k->vSetAna(uint16_t(i + 1), uint32_t(in[i]));
    k->vSetAna(8, 1393855385u);
    run(P_TIMES);
    EXPECT_EQ(k->lAna(7), 1393855385);
    EXPECT_EQ(anas(9, 15), (std::vector<int32_t>{2024, 3, 2, 7, 14, 3, 5}));
    // An invalid date packs to 0; a packed value past 2044 unpacks whole.
    k->vSetAna(2, 13);
    k->vSetAna(8, PackTime(2099, 12, 31, 23, 59, 59));
    run(P_TIMES);
    EXPECT_EQ(k->lAna(7), 0);
    EXPECT_EQ(anas(9, 15), (std::vector<int32_t>{2099, 12, 31, 5, 23, 59, 59}));
    EXPECT_TRUE(xTakeErrors().empty());
}

TEST_F(Library, BoolsPackIntoAWordAndBack) {
    struct Case {
        std::vector<int> set;  // arguments 1 .. 16 that are TRUE
        int32_t lWord;
    };
    // Argument 1 is bit 0 and argument 16 is bit 15, so 1 and 16 together give 1 + 32768 = 32769,
    // and 2, 3 and 9 give 2 + 4 + 256 = 0x106.
    const Case cases[] = {{{}, 0}, {{1, 16}, 32769}, {{1}, 1}, {{16}, 32768}, {{2, 3, 9}, 0x106}};
    for (const Case& c : cases) {
        // The variables keep their values from the case before, so they are cleared first.
        for (uint16_t b = 1; b <= 16; ++b) k->vSetBoo(b, 0);
        for (int b : c.set) k->vSetBoo(uint16_t(b), 1);
        k->vSetAna(2, uint32_t(c.lWord) | 0xFFFF0000u);  // higher bits are ignored
        run(P_BITS);
        EXPECT_EQ(k->lAna(1), c.lWord);
        // The unpacked bits are in 17 to 32 and must repeat the arguments in 1 to 16.
        for (uint16_t b = 1; b <= 16; ++b) EXPECT_EQ(k->uBoo(uint16_t(16 + b)), k->uBoo(b)) << "bit " << b - 1;
    }
}

TEST_F(Library, WordsSplitAndJoin) {
    struct Case {
        uint32_t uLow, uHigh;         // WTOLONG / WTOIEEE arguments
        int32_t lLong;                // WTOLONG
        float fIeee;                  // WTOIEEE
        int32_t lSplit, lLo, lHi;     // LONGTOW
        float fSplit;                 // IEEETOW
        int32_t lPatLo, lPatHi;
    };
    // Joining 5 and 1 gives 1 * 65536 + 5 = 65541. Splitting a long treats its halves differently:
    // -2 is 0xFFFFFFFE and gives 65534 for the low word but -1 for the high one, which keeps the
    // sign. Splitting a real gives both without sign: -2.0 is 0xC0000000, so its high word is
    // 49152.
    const Case cases[] = {
        {5, 1, 65541, std::bit_cast<float>(0x00010005u), -2, 65534, -1, -2.0f, 0, 49152},
        {0, 16256, 0x3F800000, 1.0f, 65541, 5, 1, 1.0f, 0, 16256},
        // Only the low 16 bits of each word count.
        {0x12345678u, 0xFFFF8000u, int32_t(0x80005678u), std::bit_cast<float>(0x80005678u), int32_t(0x80000000u), 0,
         -32768, -0.0f, 0, 32768},
        {0xFFFF, 0x7FFF, 0x7FFFFFFF, std::bit_cast<float>(0x7FFFFFFFu), 0x7FFFFFFF, 65535, 32767,
         std::bit_cast<float>(0x7FC00000u), 0, 32704},
    };
    for (const Case& c : cases) {
        k->vSetAna(1, c.uLow);
        k->vSetAna(2, c.uHigh);
        k->vSetAna(5, uint32_t(c.lSplit));
        setR(8, c.fSplit);
        run(P_WORDS);
        EXPECT_EQ(k->lAna(3), c.lLong);
        // Compared as bit patterns, because one row is a NaN, which is not equal even to itself.
        EXPECT_EQ(uint32_t(k->lAna(4)), std::bit_cast<uint32_t>(c.fIeee));
        EXPECT_EQ(anas(6, 7), (std::vector<int32_t>{c.lLo, c.lHi})) << c.lSplit;
        EXPECT_EQ(anas(9, 10), (std::vector<int32_t>{c.lPatLo, c.lPatHi})) << c.fSplit;
    }
}

TEST(LibraryBlocks, ReadsBeyondTheLastOutputAnswerNothing) {
    struct Block {
        FblRegistrar def;
        uint32_t uSize;
        uint16_t uOutputs;
    };
    // The instance size is four bytes for each output: 7 take 28, 16 take 64 and 2 take 8.
    const Block blocks[] = {{fbldef_unpktime, 28, 7}, {fbldef_unpack, 64, 16}, {fbldef_longtow, 8, 2},
                            {fbldef_ieeetow, 8, 2}};
    for (const Block& b : blocks) {
        char sName[12] = {};
        FblInit init = nullptr;
        FblRead read = nullptr;
        // The registrar fills in the name and the two function pointers and returns the action
        // itself.
        FblAction act = b.def(sName, &init, &read);
        ASSERT_TRUE(act && init && read) << sName;
        EXPECT_EQ(init(0), b.uSize) << sName;
        // Instance data is only 2-byte aligned in the kernel space.
        alignas(4) uint8_t data[80] = {};
        // With all bits set, the last output of each block comes out non-zero, so the read below
        // can be told from the initial 0.
        ArgWord frame[2] = {0xFFFFFFFFu, 0};
        act(1, data + 2, frame);
        ArgWord w = 0;
        // Outputs are counted from 0, so the last one is uOutputs - 1 and uOutputs is already
        // outside.
        read(1, data + 2, uint16_t(b.uOutputs - 1), &w);
        EXPECT_NE(w, 0u) << sName;
        for (uint16_t o : {b.uOutputs, uint16_t(b.uOutputs + 1), uint16_t(0xFFFF)}) {
            // A mark that must survive, as a read outside the outputs may not touch the caller's
            // word.
            w = 4242;
            read(1, data + 2, o, &w);
            EXPECT_EQ(w, 4242u) << sName << " output " << o;
        }
    }
}

TEST_F(Library, RealsBecomeTextAndBack) {
    struct Out {
        float f;
        const char* s;
    };
    const Out outs[] = {{0.5f, "0.5"},  {1.0e7f, "1e+07"}, {-3.25f, "-3.25"},
                        {0.0f, "0"},    {INFINITY, "inf"}, {-INFINITY, "-inf"},
                        {NAN, "nan"},   {1.0e-7f, "1e-07"}, {123456.0f, "123456"}};
    for (const Out& o : outs) {
        setR(1, o.f);
        run(P_TEXTS);
        EXPECT_EQ(m(1), o.s);
    }
    struct In {
        const char* s;
        float f;
    };
    // The number at the front of the text counts and the rest is ignored: "  -1e3xyz" gives -1000.
    // A text that does not begin with a number gives 0, and one too large for a real gives
    // infinity.
    const In ins[] = {{"3.25", 3.25f},   {"  -1e3xyz", -1000.0f}, {"abc", 0.0f}, {"", 0.0f},
                      {"1e99", INFINITY}, {"0.5", 0.5f},          {"-", 0.0f},   {".", 0.0f}};
    for (const In& i : ins) {
        setM(2, i.s);
        // Set to 99 first, so that a result of 0 must have been written by the program.
        setR(2, 99.0f);
        run(P_TEXTS);
        EXPECT_EQ(r(2), i.f) << '"' << i.s << '"';
    }
    setM(2, "nan");
    run(P_TEXTS);
    // Tested apart from the table, since a comparison with == fails for NaN.
    EXPECT_TRUE(std::isnan(r(2)));
}

TEST_F(Library, CycleTimeIsAskedForTheEndOfTheCycle) {
    CycleFigures& c = k->SYST->xCycle;
    const uint32_t uBefore = c.uTarget;
    k->vSetAna(1, 250);
    // Neither 0 nor -1, so the result checked next is known to come from this run.
    k->vSetAna(2, 99);
    run(P_CYCLE);
    EXPECT_EQ(k->lAna(2), 0);
    EXPECT_TRUE(c.bTargetAsked);
    EXPECT_EQ(c.uAskedTarget, 250u);
    EXPECT_EQ(c.uTarget, uBefore);  // not before the cycle ends
    // A negative time would pace the cycle for weeks as an unsigned target.
    c.bTargetAsked = false;
    // As an unsigned word -5 is 4294967291 ms, more than 49 days. It is refused with -1 and no
    // request is left for the end of the cycle.
    k->vSetAna(1, uint32_t(-5));
    run(P_CYCLE);
    EXPECT_EQ(k->lAna(2), -1);
    EXPECT_FALSE(c.bTargetAsked);
}

TEST_F(Library, ScrambleRewritesTheHexTextInPlace) {
    struct Case {
        bool bForward;
        const char* sIn;
        int32_t lChars;
        const char* sOut;
        int32_t lResult;
    };
    // The result is the number of characters rewritten, in whole pairs. Rewritten digits come out
    // in capitals whatever the input had, while a text that is left alone keeps its small letters.
    const Case cases[] = {
        {true, "01", 2, "7F", 2},
        {true, "00", 2, "FF", 2},
        {false, "7f", 2, "01", 2},
        {true, "0a1b", 0, "0a1b", 0},  // too short: unchanged
        {true, "0a1b", 1, "0a1b", 0},
        {true, "0a1b", -4, "0a1b", 0},
        {true, "", 10, "", 0},
        {true, "zz", 2, "FF", 2},  // a digit that is not hex reads as 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scramble(c.bForward, c.sIn, c.lChars), c.sOut) << c.sIn;
        EXPECT_EQ(k->lAna(3), c.lResult) << c.sIn;
    }
    // The link's chain, byte for byte.
    uint8_t b[3] = {0x0A, 0x1B, 0x2C};
    // Works on the raw bytes in place, where the library's routine works on their hex digits. The
    // bytes are printed as digits to compare the two.
    saltrune::vScrambleChain(b, 3);
    char sWant[7];
    std::snprintf(sWant, sizeof sWant, "%02X%02X%02X", b[0], b[1], b[2]);
    const std::string sScrambled = scramble(true, "0a1b2c", 6);
    EXPECT_EQ(sScrambled, sWant);
    EXPECT_EQ(scramble(false, sScrambled, 6), "0A1B2C");
    // The pod master's "HxScrambl" gives the same for the same text, and
    // each side takes back the other's output.
    EXPECT_EQ(sScrambled, "A1774B");
    EXPECT_EQ(scramble(false, "A1774B", 6), "0A1B2C");
    // An odd count drops the last digit; a count past the text stops at it.
    EXPECT_EQ(scramble(true, "0a1b2c3", 7).size(), 6u);
    EXPECT_EQ(k->lAna(3), 6);
    EXPECT_EQ(scramble(false, scramble(true, "0a1b2c3", 7), 7), "0A1B2C");
    EXPECT_EQ(scramble(true, "0a1b2", 200).size(), 4u);
    EXPECT_EQ(k->lAna(3), 4);
}

TEST_F(Library, ScrambleKeepsToItsMessage) {
    // A full 4-character message beside m1: the pairs stay inside it.
    const std::string sLong(40, '5');
    const std::string sScrambled = scramble(true, sLong, 40);
    EXPECT_EQ(sScrambled.size(), 40u);
    EXPECT_EQ(scramble(false, sScrambled, 40), sLong);
    // The same program also handles message 3, with its count in variable 4 and its result in 5. A
    // count of 255 has to stop at the four characters that are there.
    setM(3, "a1b2");
    k->vSetAna(4, 255);
    run(P_SCRAM);
    EXPECT_EQ(k->lAna(5), 4);
    EXPECT_EQ(m(3).size(), 4u);
    EXPECT_TRUE(xTakeErrors().empty());
}

}  // namespace
