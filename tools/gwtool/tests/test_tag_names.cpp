#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "saltrune/files/tag_names.hpp"

namespace {

using saltrune::TagNames;

TEST(TagNames, AddressAtTheStartOfALineOnly) {
    TagNames t;
    // Sorted by name as the compiler writes them: a name ending in the
    // digits of another address must not answer for it.
    t.vSetText(
        "40002,Alarm40001,5\n"
        "40001,FlowRate,5\n"
        "00007,Low,1\n"
        "123456,Wide,9\n"
        "40003,Cut Here,5\n"
        "40004,Level,Extra,5\n"
        "4005,Short,5\n"
        "040006,Padded,5\n"
        "40001,Second,5\n");
    EXPECT_EQ(t.sFind(40001), "FlowRate");
    EXPECT_EQ(t.sFind(40002), "Alarm40001");
    EXPECT_EQ(t.sFind(7), "Low");
    EXPECT_EQ(t.sFind(123456), "Wide");
    EXPECT_EQ(t.sFind(40003), "Cut");
    EXPECT_EQ(t.sFind(40004), "Level");
    // "%05d" of 4005 is "04005", of 40006 "40006": neither line is one.
    EXPECT_EQ(t.sFind(4005), "");
    EXPECT_EQ(t.sFind(40006), "");
    EXPECT_EQ(t.sFind(1), "");
}

TEST(TagNames, NamesAreCutAfter82Characters) {
    TagNames t;
    const std::string longName(100, 'N');
    t.vSetText("00010," + longName + ",5\r\n00011,Crlf\r\n");
    EXPECT_EQ(t.sFind(10), std::string(82, 'N'));
    EXPECT_EQ(t.sFind(11), "Crlf");
}

TEST(TagNames, FileOfTwoBytesOrMissingHoldsNoNames) {
    const auto dir = std::filesystem::temp_directory_path() / ("tags-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string small = (dir / "small").string(), full = (dir / "full").string();
    std::FILE* f = std::fopen(small.c_str(), "w");
    std::fputs("\n\n", f);
    std::fclose(f);
    f = std::fopen(full.c_str(), "w");
    std::fputs("40001,FlowRate,5", f);  // no line end after the last line
    std::fclose(f);
    TagNames t;
    EXPECT_FALSE(t.bLoad(small));
    EXPECT_TRUE(t.bEmpty());
    EXPECT_FALSE(t.bLoad((dir / "none").string()));
    EXPECT_TRUE(t.bLoad(full));
    EXPECT_EQ(t.sFind(40001), "FlowRate");
    std::filesystem::remove_all(dir);
}

}  // namespace
