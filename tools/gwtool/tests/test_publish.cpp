/*
 * These tests cover how point values are packed for publishing and how a UFF image is checked.
 * xPackSlots turns slots into bare value bytes in either byte order, and bGzipFramed compresses a
 * buffer behind a four-byte length, which is undone here with zlib to prove the round trip.
 * iCheckUffImage is run on images sealed by a helper, and both its status and its printed line are
 * compared.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include "capture.hpp"
#include "publish_pack.hpp"
#include "saltrune/files/uff_format.hpp"
#include "uff_check.hpp"

namespace gwtool {
namespace {

using test::sPrinted;
using test::vQuad;
using test::vSlot;
using test::vText;
using test::vWord;

// Seven slots that pack to 1 + 2 + 3 + 4 + 0 + 8 + 32 = 50 bytes. The words carry extra high bits,
// such as 0xAABB above the UINT16, to show that they are cut off.
std::vector<uint8_t> vSlotsOfEveryWidth() {
    std::vector<uint8_t> b;
    vSlot(b, 1, 1, vWord(0x1FF));            // BOOLEAN: low byte
    vSlot(b, 5, 2, vWord(0xAABB1234));       // UINT16: low 2 bytes
    vSlot(b, 6, 3, vWord(0x00030201));       // SINT24: b0 b1 b2
    vSlot(b, 10, 4, vWord(0x3FC00000));      // REAL32: 4 bytes
    vSlot(b, 0, 5, vWord(0x55));             // NULL: nothing
    vSlot(b, 15, 6, vQuad(0x0102030405060708ull));
    vSlot(b, 11, 7, vText("ab", 32));        // as stored
    return b;
}

TEST(PublishPack, LittleAndBigEndianPerWidth) {
    const auto slots = vSlotsOfEveryWidth();
    const PackedSlots little = xPackSlots(stdout, slots, 100, false);
    std::vector<uint8_t> want = {0xFF, 0x34, 0x12, 0x01, 0x02, 0x03, 0x00, 0x00, 0xC0, 0x3F,
                                 8,    7,    6,    5,    4,    3,    2,    1};
    std::vector<uint8_t> text = vText("ab", 32);
    want.insert(want.end(), text.begin(), text.end());
    EXPECT_EQ(little.data, want);
    // The null slot is counted although it adds no bytes, so the count cannot be used to work out
    // the data's size.
    EXPECT_EQ(little.iPacked, 7);
    EXPECT_FALSE(little.bEvents);

    const PackedSlots big = xPackSlots(stdout, slots, 100, true);
    std::vector<uint8_t> wantBig = {0xFF, 0x12, 0x34, 0x03, 0x02, 0x01, 0x3F, 0xC0, 0x00, 0x00,
                                    1,    2,    3,    4,    5,    6,    7,    8};
    // A text is a run of bytes, not a number, so the byte order leaves it alone.
    wantBig.insert(wantBig.end(), text.begin(), text.end());
    EXPECT_EQ(big.data, wantBig);

    // The count bounds the packing.
    EXPECT_EQ(xPackSlots(stdout, slots, 2, false).data, (std::vector<uint8_t>{0xFF, 0x34, 0x12}));
}

// An unknown type prints its line and packing goes on, while the event slot stops it and reports
// its address, so 40004 is not packed. The output stream matters only for such unknown types.
TEST(PublishPack, EventsEndThePackingAndUnknownTypesPrintALine) {
    std::vector<uint8_t> b;
    vSlot(b, 5, 40001, vWord(7));
    vSlot(b, 21, 40002, vWord(0xAB));
    vSlot(b, 14, 40003, vWord(0));
    vSlot(b, 5, 40004, vWord(9));
    PackedSlots r;
    const std::string out = sPrinted([&](std::FILE* o) { r = xPackSlots(o, b, 10, false); });
    EXPECT_EQ(out, "40002, ???, \"??0xab??\",\n");
    EXPECT_EQ(r.data, (std::vector<uint8_t>{7, 0}));
    EXPECT_TRUE(r.bEvents);
    EXPECT_EQ(r.uEventAddr, 40003u);
    EXPECT_EQ(r.iPacked, 2);
}

std::vector<uint8_t> vGunzip(std::span<const uint8_t> gz) {
    z_stream z{};
    // 15 is the largest window, and adding 16 makes zlib accept a gzip wrapper only, so a zlib or
    // bare deflate stream fails here.
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::vector<uint8_t> out(1 << 20);
    z.next_in = const_cast<Bytef*>(gz.data());
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH in a single call works only if the whole result fits the 1 MiB buffer; a larger
    // test input would need a larger buffer.
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

TEST(PublishPack, GzipBehindAFlaggedBigEndianLength) {
    std::vector<uint8_t> plain;
    for (int k = 0; k < 5000; ++k) plain.push_back(static_cast<uint8_t>("40001,FlowRate,5\n"[k % 17]));
    // Empty input must still give a complete gzip stream that unpacks to nothing.
    for (const auto& in : {plain, std::vector<uint8_t>{}}) {
        std::vector<uint8_t> framed;
        ASSERT_TRUE(bGzipFramed(in, framed));
        // Beyond the four length bytes, gzip needs at least a 10-byte header and an 8-byte
        // trailer.
        ASSERT_GT(framed.size(), 4u + 18u);
        const uint32_t word = (uint32_t{framed[0]} << 24) | (uint32_t{framed[1]} << 16) |
                              (uint32_t{framed[2]} << 8) | framed[3];
        EXPECT_EQ(word & GZIP_LENGTH_FLAG, GZIP_LENGTH_FLAG);
        // With the flag bit removed, the length counts the gzip bytes only, not the four bytes
        // that hold it.
        EXPECT_EQ(word & ~GZIP_LENGTH_FLAG, framed.size() - 4);
        EXPECT_EQ(framed[4], 0x1F);  // gzip's own magic, not a bare deflate stream
        EXPECT_EQ(framed[5], 0x8B);
        EXPECT_EQ(vGunzip(std::span(framed).subspan(4)), in);
    }
}

// A converter-sealed image: tag "mltz" and the CRC over the file with the
// tag and CRC fields zero.
std::vector<uint8_t> vSealedImage(size_t uSize) {
    std::vector<uint8_t> f(uSize);
    for (size_t k = 0; k < uSize; ++k) f[k] = static_cast<uint8_t>(k * 7 + 3);
    // The CRC is taken while the tag and CRC fields still hold pattern bytes. That works because
    // uSealed counts both fields as zero, so it gives the same value again once they are filled
    // in.
    const uint16_t crc = saltrune::CrcKestrow::uSealed(f);
    std::memcpy(f.data() + saltrune::UFF_OFF_TAG, "mltz", 4);
    // Stored low byte first.
    f[saltrune::UFF_OFF_CRC] = static_cast<uint8_t>(crc);
    f[saltrune::UFF_OFF_CRC + 1] = static_cast<uint8_t>(crc >> 8);
    return f;
}

TEST(UffCheck, SealedFilesPassTheSealedFormOnly) {
    const auto f = vSealedImage(600);
    const uint16_t crc = saltrune::CrcKestrow::uSealed(f);
    int st = -1;
    std::string out = sPrinted([&](std::FILE* o) { st = iCheckUffImage(o, "x.uff", f, UffCrcForm::Sealed); });
    EXPECT_EQ(st, 0);
    char want[64];
    // %4x pads with spaces, not zeros: a CRC of 0xAB would print as "0x  ab".
    std::snprintf(want, sizeof want, "SUCCESS: <mltz> Good RCR=0x%4x\n", crc);
    EXPECT_EQ(out, want);

    out = sPrinted([&](std::FILE* o) { st = iCheckUffImage(o, "x.uff", f, UffCrcForm::TagInclusive); });
    EXPECT_EQ(st, 18);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(out.rfind("ERROR: <mltz> RCR-HDR=0x", 0), 0u) << out;
    EXPECT_NE(out.find(" : 600 Bytes\n"), std::string::npos);

    // One byte changed anywhere outside the two fields is a mismatch.
    auto bad = f;
    bad[300] ^= 1;
    EXPECT_EQ(iCheckUffImage(stdout, "x.uff", bad, UffCrcForm::Sealed), 18);
}

TEST(UffCheck, UntaggedAndShortFiles) {
    auto f = vSealedImage(200);
    // With the tag zeroed, counting it or treating it as zero gives the same CRC, so the seal also
    // holds in the tag-inclusive form.
    std::memset(f.data() + saltrune::UFF_OFF_TAG, 0, 4);
    int st = -1;
    const std::string out =
        sPrinted([&](std::FILE* o) { st = iCheckUffImage(o, "x.uff", f, UffCrcForm::TagInclusive); });
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out.rfind("SUCCESS: <NULL> Good RCR=0x", 0), 0u);

    // The size is refused with its own status, 17, distinct from 18 for a CRC mismatch.
    const std::vector<uint8_t> small(127, 0);
    EXPECT_EQ(sPrinted([&](std::FILE* o) { st = iCheckUffImage(o, "s.uff", small, UffCrcForm::Sealed); }),
              "ERROR: s.uff is too small, 127 bytes\n");
    EXPECT_EQ(st, 17);
}

}  // namespace
}  // namespace gwtool
