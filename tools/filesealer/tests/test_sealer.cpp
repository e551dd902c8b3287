// The fill rule and the cipher against the published CBC-AES128 vectors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sealer.hpp"

namespace {

using filesealer::SEAL_BLOCK;

// Each pair of hex digits becomes one byte, so "2b7e" gives 0x2b and 0x7e. The bound i + 1 <
// h.size() drops an odd last digit instead of reading past the end.
std::vector<uint8_t> vHex(std::string_view h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// A stream holding bytes, and the bytes a stream holds.
std::FILE* pStream(const std::vector<uint8_t>& b) {
    // std::tmpfile opens for update, so one handle serves for writing and then reading; the rewind
    // between the two is required by the C library and puts the reader at the first byte. The
    // caller closes the stream.
    std::FILE* fp = std::tmpfile();
    std::fwrite(b.data(), 1, b.size(), fp);
    std::rewind(fp);
    return fp;
}
// Takes the stream over: it is closed here, so a test must not close it again after this call.
std::vector<uint8_t> vContent(std::FILE* fp) {
    std::rewind(fp);
    std::vector<uint8_t> out;
    // c is an int so that a 0xFF byte stays distinct from EOF; a char could end the loop early on
    // binary data.
    for (int c; (c = std::fgetc(fp)) != EOF;) out.push_back(static_cast<uint8_t>(c));
    std::fclose(fp);
    return out;
}

TEST(SealFill, Pkcs7ForEveryLength) {
    for (size_t have = 0; have < SEAL_BLOCK; ++have) {
        uint8_t block[SEAL_BLOCK];
        // 0xAA is larger than any fill count (at most 16), so a byte that uFillBlock should leave
        // alone cannot be mistaken for fill.
        std::memset(block, 0xAA, sizeof block);
        const size_t n = filesealer::uFillBlock(block, have);
        ASSERT_EQ(n, SEAL_BLOCK - have);
        // With have = 13, n is 3: bytes 0 to 12 must still be 0xAA and bytes 13 to 15 must each
        // hold 3.
        for (size_t i = 0; i < SEAL_BLOCK; ++i) EXPECT_EQ(block[i], i < have ? 0xAA : n) << have << " " << i;
        EXPECT_EQ(filesealer::uFillOf(block), n);
    }
    uint8_t bad[SEAL_BLOCK] = {};
    EXPECT_EQ(filesealer::uFillOf(bad), 0u);  // a zero count
    bad[15] = 17;
    EXPECT_EQ(filesealer::uFillOf(bad), 0u);  // more than a block
    // The count 3 is within range, but byte 13 is still zero, so only two of the three fill bytes
    // agree.
    bad[15] = 3;
    bad[14] = 3;
    EXPECT_EQ(filesealer::uFillOf(bad), 0u);  // bytes that disagree
}

// NIST SP 800-38A, F.2.1 CBC-AES128.Encrypt.
const std::vector<uint8_t> KEY = vHex("2b7e151628aed2a6abf7158809cf4f3c");
const std::vector<uint8_t> IV = vHex("000102030405060708090a0b0c0d0e0f");
// 64 bytes, exactly four blocks, so the input ends on a block boundary and the fill needs a block
// of its own.
const std::vector<uint8_t> PLAIN = vHex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const std::vector<uint8_t> CIPHER = vHex(
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");

TEST(Sealer, PublishedVectorsThenAFullFillBlock) {
    std::FILE* in = pStream(PLAIN);
    std::FILE* out = std::tmpfile();
    ASSERT_EQ(filesealer::iSealStream(in, out, KEY.data(), IV.data()), 0);
    std::fclose(in);
    const std::vector<uint8_t> sealed = vContent(out);
    ASSERT_EQ(sealed.size(), PLAIN.size() + SEAL_BLOCK);
    // Only the first 64 of the 80 sealed bytes are compared, since the published vector has no
    // fifth block for the fill.
    EXPECT_EQ(std::vector<uint8_t>(sealed.begin(), sealed.begin() + 64), CIPHER);

    in = pStream(sealed);
    out = std::tmpfile();
    ASSERT_EQ(filesealer::iUnsealStream(in, out, KEY.data(), IV.data()), 0);
    std::fclose(in);
    std::vector<uint8_t> expect = PLAIN;
    // Unsealing leaves the fill in place, so the plain text comes back followed by 16 bytes of
    // value 16.
    expect.insert(expect.end(), SEAL_BLOCK, 0x10);
    EXPECT_EQ(vContent(out), expect);
}

TEST(Sealer, LengthsGiveWholeBlocksAndUnsealToInputAndFill) {
    // The lengths sit on and around the block boundary: 0 and 15 seal to 16 bytes, 16 and 17 to
    // 32, because a full last block still gets a fill block.
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 20u, 4096u}) {
        std::vector<uint8_t> plain(len);
        for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i * 7);
        std::FILE* in = pStream(plain);
        std::FILE* out = std::tmpfile();
        ASSERT_EQ(filesealer::iSealStream(in, out, KEY.data(), IV.data()), 0);
        std::fclose(in);
        const std::vector<uint8_t> sealed = vContent(out);
        EXPECT_EQ(sealed.size(), (len / SEAL_BLOCK + 1) * SEAL_BLOCK) << len;

        in = pStream(sealed);
        out = std::tmpfile();
        ASSERT_EQ(filesealer::iUnsealStream(in, out, KEY.data(), IV.data()), 0);
        std::fclose(in);
        const std::vector<uint8_t> back = vContent(out);
        ASSERT_EQ(back.size(), sealed.size());
        // Even empty input seals to one block, so there are 16 last bytes to look at. For len 20,
        // back has 32 bytes, the fill is 12, and removing it leaves the 20 input bytes.
        const size_t fill = filesealer::uFillOf(std::span<const uint8_t, SEAL_BLOCK>(back.data() + back.size() - SEAL_BLOCK, SEAL_BLOCK));
        EXPECT_EQ(fill, SEAL_BLOCK - len % SEAL_BLOCK) << len;
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.end() - static_cast<std::ptrdiff_t>(fill)), plain) << len;
    }
}

TEST(Sealer, UnsealRefusesAPartBlock) {
    // 20 bytes are one whole block and four bytes over, which no sealed stream can be.
    std::FILE* in = pStream(std::vector<uint8_t>(20, 1));
    std::FILE* out = std::tmpfile();
    testing::internal::CaptureStderr();
    EXPECT_EQ(filesealer::iUnsealStream(in, out, KEY.data(), IV.data()), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("whole blocks"), std::string::npos);
    std::fclose(in);
    std::fclose(out);
}

}  // namespace
