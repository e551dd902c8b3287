// The sealer's base64 codec: RFC 4648 vectors both ways and the key texts
// the decoder must refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base64.hpp"

namespace {

using filesealer::pFrom64toBin;
using filesealer::sTo64;

std::vector<uint8_t> vBytes(std::string_view s) { return {s.begin(), s.end()}; }

const struct {
    const char* plain;
    const char* text;
} RFC_VECTORS[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, RfcVectorsBothWays) {
    for (const auto& v : RFC_VECTORS) {
        EXPECT_EQ(sTo64(vBytes(v.plain)), v.text);
        EXPECT_EQ(pFrom64toBin(v.text), vBytes(v.plain)) << v.text;
    }
}

TEST(Base64, PiecesOfAnyLengthEncodeAsTheWhole) {
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    const std::string whole = sTo64(all);
    EXPECT_EQ(pFrom64toBin(whole), all);
    for (size_t step : {1u, 2u, 4u, 5u, 16u, 100u}) {
        std::string s;
        filesealer::Base64Out out(s);
        for (size_t i = 0; i < all.size(); i += step)
            out.vPut(std::span<const uint8_t>(all).subspan(i, std::min(step, all.size() - i)));
        out.vEnd();
        EXPECT_EQ(s, whole) << step;
    }
}

TEST(Base64, KeyTextsDecodeToTheirLength) {
    const std::string a22(22, 'A'), a24(24, 'A');
    const struct {
        std::string text;
        size_t length;  // 0: malformed
    } cases[] = {
        {a22 + "==", 16},       // a 16-byte key
        {a24, 18},              // whole groups, no fill
        {a22, 0},               // ends inside a group without '='
        {a22 + "=", 16},        // one '=' ends the text as well
        {"AAAA AAAA\tAAAA\r\nAAAA AAAA AA==\n", 16},  // blanks skipped
        {"A===", 0},            // one character makes no byte
        {"AAAA=", 3},
        {a22.substr(0, 21) + "*==", 0},  // outside the alphabet
        {a22 + "-_", 0},        // the URL alphabet is not this one
        {a22 + "==AAAA", 0},    // nothing but fill after the first '='
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(pFrom64toBin(c.text).size(), c.length) << c.text;
}

}  // namespace
