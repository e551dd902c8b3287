// The listing's first name, the channel argument and the space file's head.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "listing.hpp"
#include "saltrune/files/plc_space_file.hpp"

namespace {

TEST(PlcListing, FirstNameEndsAtTheFirstByteBelowBang) {
    // The literal with the embedded NUL is split in two because "\000" would be read as one octal
    // escape. The explicit length 7 keeps the bytes after the NUL in the string.
    struct Case {
        std::string listing, name;
    } cases[] = {
        {"is02000000\nis02010000\n", "is02000000"},
        {"is02000000", "is02000000"},
        {"is02000000 trailing", "is02000000"},
        {"is02000000\r\n", "is02000000"},
        {std::string("is02\0" "00", 7), "is02"},
        {"\nis02000000\n", ""},
        {"", ""},
        {"is02\xA0x", "is02\xA0x"},  // bytes above 0x7F belong to the name
    };
    for (const Case& c : cases) EXPECT_EQ(plcappinfo::sFirstListedName(c.listing), c.name) << c.listing;
}

TEST(PlcListing, ChannelIsOneOrTwoDecimalDigits) {
    EXPECT_EQ(plcappinfo::oParseChannel("2"), 2u);
    EXPECT_EQ(plcappinfo::oParseChannel("02"), 2u);
    EXPECT_EQ(plcappinfo::oParseChannel("99"), 99u);
    // The empty string and "100" fail on length, the others on a character that is not a digit,
    // signs and blanks included.
    for (const char* bad : {"", "100", "-1", "2x", " 2", "+2"})
        EXPECT_FALSE(plcappinfo::oParseChannel(bad).has_value()) << bad;
}

TEST(PlcSpaceFile, HeadCarriesNameAt68AndVersionAt92) {
    std::vector<uint8_t> image(200, 0xEE);
    const char name[] = "PUMPCTRL";
    // The eight letters go in without their NUL and 0xEE follows them, so the name has to end
    // without a terminator.
    std::copy(name, name + 8, image.begin() + 68);
    // Low byte first: 5 + 1 * 256 = 261.
    image[92] = 5;
    image[93] = 1;
    saltrune::PlcSpaceFile f;
    ASSERT_TRUE(f.bRead(image));
    EXPECT_EQ(f.sAppName, "PUMPCTRL");
    EXPECT_EQ(f.uVersion, 261);

    image[72] = 0;  // a shorter name ends at its NUL
    ASSERT_TRUE(f.bRead(image));
    EXPECT_EQ(f.sAppName, "PUMP");

    // 93 bytes end at offset 92, which cuts off the version's second byte.
    EXPECT_FALSE(f.bRead(std::span<const uint8_t>(image.data(), 93)));
    EXPECT_EQ(saltrune::sPlcSpaceFileName(2), "is02000000");
    EXPECT_EQ(saltrune::sPlcSpaceFileName(17), "is17000000");
}

}  // namespace
