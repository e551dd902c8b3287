// The firmware files: "modem.ver", the image's checksum, version texts and
// their comparison.
#include <gtest/gtest.h>
#include <string>

#include "saltrune/pic_modem.hpp"

using namespace saltrune::pic;

namespace {

// The sum and the byte count cover a record's data field and leave out its length, address, type
// and check byte. In the first image the data 00 00 and 01 02 03 04 make 6 bytes and a sum of 10,
// and the 11-character ":00000001FF" is not counted as a record. A record that stops short still
// adds the bytes it has, so AA and BB raise the third row to 5 bytes while uBadRecords becomes 1.
TEST(PicFirmware, ImageChecksumCountsTheRecordsDataBytes) {
    struct Case {
        const char* image;
        uint16_t sum, bytes;
        uint32_t records, bad;
    } cases[] = {
        {":020000040000FA\n:0400000001020304F2\n:00000001FF\n", 0x0000 + 0x00 + 0x01 + 0x02 + 0x03 + 0x04, 6, 2, 0},
        {":10000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00", 0xFF * 16, 16, 1, 0},
        {"  :03000000AABBCC00 junk  :03000000aabb", 0x231 + 0xAA + 0xBB, 5, 2, 1},  // the second stops short
        {":ZZ000000AABBCC00", 0, 0, 1, 1},
        {"", 0, 0, 0, 0},
        {"short words only 12345678901", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const PicImageSum s = xPicImageSum(c.image);
        EXPECT_EQ(s.uSum, c.sum) << c.image;
        EXPECT_EQ(s.uBytes, c.bytes) << c.image;
        EXPECT_EQ(s.uRecords, c.records) << c.image;
        EXPECT_EQ(s.uBadRecords, c.bad) << c.image;
    }
}

// An empty string is the answer both for a file without a word and for a word that is too long, so
// a caller sees one kind of failure.
TEST(PicFirmware, VerFileNamesItsFirstWord) {
    EXPECT_EQ(sPicVerFileName("1.01.310.picx\n"), "1.01.310.picx");
    EXPECT_EQ(sPicVerFileName("  \t modem-b.picx  other words\n"), "modem-b.picx");
    EXPECT_EQ(sPicVerFileName("\n\n"), "");
    EXPECT_EQ(sPicVerFileName(std::string(200, 'x')), "");  // longer than a name may be
}

// Eight characters still pass ("1.01.307") and nine do not. A leading dot, a slash, a space and a
// control character are refused, which keeps the text from leading out of a directory.
TEST(PicFirmware, VersionTextMustBeFitToNameAFile) {
    const std::pair<const char*, bool> cases[] = {
        {"1.01.307", true}, {"1.01.3", true}, {"V2_0-b", true}, {"", false},     {"../../x", false},
        {"a/b", false},     {".hidden", false}, {"1.01 307", false}, {"123456789", false}, {"1\x01", false},
    };
    for (auto [text, ok] : cases) EXPECT_EQ(bPicVersionTextValid(text), ok) << text;
}

// Parts compare as numbers, so 3 is below 307 and "01" equals "1", and a missing part counts as 0.
// The result 2 means the texts cannot be ordered, because one is empty, has an empty part or holds
// a letter; a caller must not take it for "newer".
TEST(PicFirmware, VersionsCompareNumberByNumber) {
    struct Case {
        const char *a, *b;
        int cmp;
    } cases[] = {
        {"1.01.310", "1.01.307", 1},  {"1.01.3", "1.01.307", -1},  {"1.01.31", "1.01.307", -1},
        {"1.01.1000", "1.01.307", 1}, {"1.1.5", "1.01.307", -1},   {"1.1", "1.01", 0},
        {"1.01.307", "1.01.307", 0},  {"1.2", "1.2.0", 0},         {"2", "1.99.999", 1},
        {"1.01.3a", "1.01.307", 2},   {"", "1", 2},                {"1..2", "1.0.2", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(iPicVersionCompare(c.a, c.b), c.cmp) << c.a << " vs " << c.b;
}

TEST(PicFirmware, ImageMatchesItsVersionNumerically) {
    struct Case {
        const char *name, *version;
        bool match;
    } cases[] = {
        {"1.01.310.picx", "1.01.310", true},
        {"1.01.310.picx", "1.01.31", false},  // a plain prefix test would take it for a match
        {"1.01.310.picx", "1.1.310", true},
        {"1.01.310.picx", "1.01.307", false},
        {"1.01.307", "1.01.307", true},
        {"modem-b.picx", "modem-b", true},  // no number: the name's beginning decides
        {"modem-b.picx", "1.01.307", false},
        {"1.01.3a.picx", "1.01.3a", true},
    };
    for (const Case& c : cases) EXPECT_EQ(bPicImageMatches(c.name, c.version), c.match) << c.name << " " << c.version;
    EXPECT_EQ(sPicImageVersion("1.01.310.picx"), "1.01.310");
    // The name must begin with a number to yield a version; a digit further in does not count.
    EXPECT_EQ(sPicImageVersion("x1.picx"), "");
}

}  // namespace
