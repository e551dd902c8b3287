/*
 * Checks the scrambling steps against fixed vectors, the two chains against each other on random
 * buffers, and the frame search on small hand-made inputs. The vectors pin the exact bytes, which
 * a round trip alone would not, since a matching change in both directions would still pass it.
 */
#include <gtest/gtest.h>

#include <random>

#include "hex_bytes.hpp"
#include "saltrune/byte_scramble.hpp"

using namespace saltrune;
using modbus_test::Bytes;
using modbus_test::hex;

TEST(Scramble, ChangeByte) {
    // 0x0F maps to itself: mirrored it is 0xF0, and inverting that gives 0x0F again.
    const std::pair<uint8_t, uint8_t> table[] = {{0x00, 0xFF}, {0x01, 0x7F}, {0x80, 0xFE}, {0xFF, 0x00}, {0x0F, 0x0F}};
    for (auto [in, out] : table) {
        EXPECT_EQ(uChangeByte(in), out);
        EXPECT_EQ(uUnchangeByte(out), in);
    }
}

TEST(Scramble, TransformsTable) {
    struct Case {
        void (*fn)(uint8_t*, int16_t);
        const char* in;
        const char* out;
    };
    // Sums wrap at 256: in 01 02 FF the last byte becomes 0xFF + 0x03 = 0x102, stored as 02.
    const Case cases[] = {
        {vReverseBuff, "01 02 03", "03 02 01"},
        {vReverseBuff, "01", "01"},
        {vIncrementBuff, "01 02 FF", "01 03 02"},
        {vUnincrementBuff, "01 03 02", "01 02 FF"},
        {vScrambleBuff, "10 20", "10 30"},        // p(0) = 0
        {vScrambleBuff, "00 00 00", "00 00 25"},  // p(1) = 37
        {vIncrementBuff, "", ""},
    };
    for (const auto& c : cases) {
        Bytes b = hex(c.in);
        c.fn(b.data(), static_cast<int16_t>(b.size()));
        EXPECT_EQ(b, hex(c.out)) << c.in;
    }
}

TEST(Scramble, ChainsUndoEachOther) {
    std::mt19937 rng(3);
    for (int n : {0, 1, 2, 3, 50, 1099}) {
        Bytes b(static_cast<size_t>(n));
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        Bytes c = b;
        vScrambleChain(c.data(), static_cast<int16_t>(n));
        // A very short buffer may come out unchanged, and an empty one must, so a difference is
        // expected only of the longer ones.
        if (n > 3) {
            EXPECT_NE(c, b);
        }
        vUnscrambleChain(c.data(), static_cast<int16_t>(n));
        EXPECT_EQ(c, b) << n;
    }
}

TEST(Scramble, SearchTable) {
    // An 11-byte frame behind junk; a 10-byte one is too short to be found;
    // a length beyond the held bytes is skipped; the first byte never counts.
    const Bytes frame11 = hex("00 0B 01 02 03 04 05 06 07 08 5A");
    struct Case {
        Bytes in;
        int found;
        Bytes left;
    };
    Bytes junkThen = hex("C0 FF");
    junkThen.insert(junkThen.end(), frame11.begin(), frame11.end());
    // The second case holds a whole frame, yet it starts at byte 0 and is not found. In the
    // fourth, the length 0x0C is 12 while only 11 bytes remain from there.
    const std::vector<Case> cases = {
        {junkThen, 1, frame11},
        {frame11, 0, hex("5A")},
        {hex("00 00 0A 01 02 03 04 05 06 07 5A"), 0, hex("5A")},
        {hex("FF 00 0C 01 02 03 04 05 06 07 08 5A"), 0, hex("5A")},
        {hex("AA"), 0, {}},
        {{}, 0, {}},
    };
    for (const auto& c : cases) {
        Bytes b = c.in;
        // The two added bytes lie beyond held, so the search must not count them.
        b.resize(b.size() + 2);
        uint16_t held = static_cast<uint16_t>(c.in.size());
        EXPECT_EQ(uSearchScramble(b.data(), &held), c.found);
        // Cutting to held checks the count written back together with the bytes moved to the
        // front.
        b.resize(held);
        EXPECT_EQ(b, c.left);
    }
}
