#include <gtest/gtest.h>

#include "df1.hpp"

using namespace df1fam;

TEST(StatusTexts, OutsideTheTablesReadUnknown) {
    EXPECT_STREQ(sLocStsText(8), "Hardware fault");
    EXPECT_STREQ(sLocStsText(9), "Unknown");
    EXPECT_STREQ(sRmtStsText(15), "Error code in EXT STS byte");
    EXPECT_STREQ(sRmtStsText(16), "Unknown");
    EXPECT_STREQ(sExtStsText(0x24), "Unknown error");
    EXPECT_STREQ(sExtStsText(0x25), "Unknown");
    EXPECT_STREQ(sExtStsText(0xFF), "Unknown");
}
