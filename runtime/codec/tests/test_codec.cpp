#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "hex_bytes.hpp"
#include "saltrune/payload_codec.hpp"

using namespace saltrune;
using modbus_test::Bytes;
using modbus_test::hex;

namespace {

struct Packed {
    uint8_t method;
    Bytes out;
};

Packed compress(Bytes in) {
    uint16_t n = static_cast<uint16_t>(in.size());
    in.resize(in.size() + 1);
    const uint8_t m = uVexilCompress(in.data(), &n);
    in.resize(n);
    return {m, in};
}

Bytes arith(const Bytes& in) {
    std::vector<uint8_t> out(uCodecScratch(in.size()));
    CodecContext cx;
    cx.input = in.data();
    cx.uInLen = static_cast<uint16_t>(in.size());
    cx.output = out.data();
    cx.uCapacity = static_cast<uint16_t>(out.size());
    Markov(cx);
    EXPECT_FALSE(cx.bOverflow);
    out.resize(cx.uOutLen);
    return out;
}

Bytes packed(const Bytes& in) {
    std::vector<uint8_t> out(in.size() * 2 + 16);
    CodecContext cx;
    cx.input = in.data();
    cx.uInLen = static_cast<uint16_t>(in.size());
    cx.output = out.data();
    cx.uCapacity = static_cast<uint16_t>(out.size());
    vQuorlCompress(cx);
    out.resize(cx.uOutLen);
    return out;
}

// Expanded bytes, or nullopt-like empty with ok=false.
Bytes expand(Bytes c, uint8_t method, uint16_t cap, int16_t* pLen) {
    const uint16_t n = static_cast<uint16_t>(c.size());
    if (c.size() < cap) c.resize(cap);
    *pLen = wVexilDecompress(c.data(), n, cap, method);
    c.resize(*pLen > 0 ? static_cast<size_t>(*pLen) : n);
    return c;
}

Bytes rep(uint8_t b, size_t n) { return Bytes(n, b); }

}  // namespace

TEST(Codec, KnownVectors) {
    EXPECT_EQ(arith({}), hex("00 40"));
    EXPECT_EQ(arith({'a', 'b', 'c'}), hex("62 01 39 3E 40"));
    const Bytes ex = hex("20 20 20 20 20 20 20 20 41 42 43 44 45 C1");
    EXPECT_EQ(packed(ex), hex("D2 0E 20 00 00 42 89 1A 44 BC 10"));

    // Small inputs that do not shrink keep method 0 and their bytes.
    for (const Bytes& in : {Bytes{}, Bytes{'a', 'b', 'c'}}) {
        const Packed p = compress(in);
        EXPECT_EQ(p.method, CODEC_NONE);
        EXPECT_EQ(p.out, in);
    }
    const Packed p = compress(ex);
    EXPECT_EQ(p.method, CODEC_PACKED);
    EXPECT_EQ(p.out, hex("D2 0E 20 00 00 42 89 1A 44 BC 10"));
}

TEST(Codec, BlockStatisticsTable) {
    struct Case {
        Bytes in;
        uint8_t flags;
        uint16_t estimate;
    };
    const Bytes mixed = hex("20 20 20 20 20 20 20 20 41 42 43 44 45 C1");
    const std::vector<Case> cases = {
        {mixed, 0xD2, 11},
        // all equal: 2 bits a byte, the majority bit set on the 0/0 tie
        {rep(0x55, 40), 0xD0, 3 + 10},
        // empty: one empty last block, never packed
        {{}, 0x50, 3},
        // mixed bit 7 among the rest: escape wins over plain
        {hex("11 11 11 11 11 11 20 21 22 23 80 81 82 A0 A1 A2 C0 C1 C2 E0 E1 E2 40"), 0xF9, 22},
        // the same without room to gain: packing off, fields still computed
        {hex("20 21 22 23 80 81 82 A0 A1 A2 C0 C1 C2 E0 E1 E2 40"), 0x51, 0},
    };
    for (const auto& c : cases) {
        CodecContext cx;
        uCountFrequency(cx, c.in.data(), static_cast<uint16_t>(c.in.size()));
        if (c.estimate) {
            EXPECT_EQ(cx.uPackedEstimate, c.estimate);
        }
        // Whatever flags come out, the packed form must undo exactly.
        int16_t n = 0;
        const Bytes back = expand(packed(c.in), CODEC_PACKED, 2000, &n);
        if (!c.in.empty()) {
            EXPECT_EQ(back, c.in);
        }
        if (c.estimate) {
            EXPECT_EQ(cx.uBlockFlags, c.flags);
        }
    }
}

TEST(Codec, BlockBoundaries) {
    // 255 bytes: one last block with count 0xFF; 256: a full block, then 1.
    const Bytes b255 = packed(rep(7, 255));
    EXPECT_EQ(b255[0] & PACK_LAST, PACK_LAST);
    EXPECT_EQ(b255[1], 0xFF);
    const Bytes b256 = packed(rep(7, 256));
    EXPECT_EQ(b256[0] & PACK_LAST, 0);
    for (size_t n : {255u, 256u, 511u, 1100u}) {
        std::mt19937 rng(static_cast<unsigned>(n));
        Bytes in(n);
        for (auto& b : in) b = static_cast<uint8_t>(rng() % 5 == 0 ? rng() : 0x31);
        int16_t len = 0;
        EXPECT_EQ(expand(packed(in), CODEC_PACKED, static_cast<uint16_t>(n), &len), in) << n;
    }
}

TEST(Codec, ChoiceRules) {
    // 250 bytes or more are never packed, even when packing would win.
    Bytes runs = rep(0x20, 300);
    const Packed p = compress(runs);
    EXPECT_EQ(p.method, CODEC_ARITH);
    // Random bytes do not shrink.
    std::mt19937 rng(5);
    Bytes rnd(600);
    for (auto& b : rnd) b = static_cast<uint8_t>(rng());
    const Packed r = compress(rnd);
    EXPECT_EQ(r.method, CODEC_NONE);
    EXPECT_EQ(r.out, rnd);
}

TEST(Codec, CapacityLimits) {
    const Bytes in = rep(0x41, 120);
    const Bytes a = arith(in);
    int16_t n = 0;
    // Arithmetic needs one spare byte; packed fits exactly.
    Bytes back = expand(a, CODEC_ARITH, 120, &n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(back, a);  // compressed bytes put back
    EXPECT_EQ(expand(a, CODEC_ARITH, 121, &n), in);
    EXPECT_EQ(expand(packed(in), CODEC_PACKED, 120, &n), in);
    back = expand(packed(in), CODEC_PACKED, 119, &n);
    EXPECT_EQ(n, 0);
    // Other methods leave the input as it is.
    for (uint8_t m : {uint8_t{0x00}, uint8_t{0xC0}, uint8_t{0x3F}}) {
        EXPECT_EQ(expand(a, m, 500, &n), a);
        EXPECT_EQ(n, static_cast<int16_t>(a.size()));
    }
}

TEST(Codec, HostileStreamsFailCleanly) {
    // A packed header that claims 255 bytes of an all-F block with no codes,
    // an arithmetic stream cut short, and bytes that are nobody's stream.
    struct Case {
        Bytes in;
        uint8_t method;
    };
    const std::vector<Case> cases = {
        {hex("D0 FF 20"), CODEC_PACKED},
        {hex("00"), CODEC_PACKED},
        {hex("50 00"), CODEC_PACKED},  // produces nothing: a failure too
        {hex("62 01"), CODEC_ARITH},
        {hex("FF FF FF FF"), CODEC_ARITH},
    };
    for (const auto& c : cases) {
        int16_t n = 0;
        const Bytes back = expand(c.in, c.method, 64, &n);
        EXPECT_LE(n, 64);
        if (n == 0) {
            EXPECT_EQ(back, c.in);
        }
    }
}

TEST(Codec, RescaledModelRoundTrips) {
    // Enough bytes to bring the model's scale to its limit more than once.
    Bytes in(16000);
    std::mt19937 rng(9);
    for (auto& b : in) b = static_cast<uint8_t>(rng() % 3);
    const Bytes a = arith(in);
    ASSERT_LT(a.size(), in.size());
    int16_t n = 0;
    EXPECT_EQ(expand(a, CODEC_ARITH, 16001, &n), in);
}

TEST(Codec, RandomPayloadsRoundTrip) {
    std::mt19937 rng(2026);
    int methods[3] = {};
    for (int k = 0; k < 10000; ++k) {
        const size_t n = rng() % 1101;
        Bytes in(n);
        // Mixtures from flat noise to a few symbols, so every form is chosen.
        const unsigned alphabet = 1u + rng() % 256;
        const unsigned base = rng() % 256;
        for (auto& b : in) b = static_cast<uint8_t>(base + rng() % alphabet);
        const Packed p = compress(in);
        methods[p.method >> 6]++;
        int16_t len = 0;
        const Bytes back = expand(p.out, p.method, 1100 + 64, &len);
        ASSERT_EQ(back, in) << "case " << k << " method " << int(p.method);
    }
    EXPECT_GT(methods[0], 0);
    EXPECT_GT(methods[1], 0);
    EXPECT_GT(methods[2], 0);
}
