// The server configuration lines the console and gwtool share, and the
// reply reader and appender behind them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "saltrune/files/server_config_text.hpp"
#include "saltrune_test/hex.hpp"

namespace {

using saltrune_test::hex;

TEST(ServerConfigText, FlagNamesInTableOrder) {
    // Broadcast is bit 0x1 and Defrag_Open_Modbus bit 0x400, so 0x401 gives two indented lines,
    // lowest bit first.
    EXPECT_EQ(saltrune::sFlagNames(0x401, saltrune::TTY_SERVER_FLAG_NAMES), "  Broadcast\n  Defrag_Open_Modbus\n");
    EXPECT_EQ(saltrune::sFlagNames(0, saltrune::HCP_RBE_FLAG_NAMES), "");
    // The flag word prints in hex, so 0x21 reads Flags=21, with the names of its bits 0x1 and 0x20
    // below it.
    EXPECT_EQ(saltrune::sTtyServerLines(4001, 30, 256, 0x21, 2, 3),
              "Network_Port=4001\nTTL_Seconds=30\nBuffer_Size=256\nFlags=21\n  Broadcast\n  OpenModbus_to_RTU\n"
              "Num_Serial=2\nSerial_Port=3\n");
}

TEST(ServerConfigText, ReplyReadsZeroPastItsEndAndAppendCutsLongLines) {
    // Thirteen bytes: a little-endian 42, an address in network order, ABC with its NUL at 11, and
    // a D at 12 that no NUL follows.
    const auto b = hex("2a000000 0a000009 414243 00 44");
    const saltrune::StatReply r(b);
    EXPECT_EQ(r.i32At(0), 42);
    EXPECT_EQ(r.i32At(10), 0);  // runs past the end
    EXPECT_EQ(r.u16At(100), 0);
    EXPECT_EQ(r.sIp(4), "10.0.0.9");
    EXPECT_EQ(r.sText(8, 64), "ABC");
    EXPECT_EQ(r.sText(8, 2), "AB");
    EXPECT_EQ(r.sText(12, 64), "D");
    EXPECT_EQ(r.sText(50, 64), "");

    std::string s = "x";
    saltrune::vAppendf(s, "%s", std::string(600, 'y').c_str());
    // One call adds at most 511 characters, so 600 are cut, and the x already there stays.
    EXPECT_EQ(s.size(), 1u + 511u);
    saltrune::vAppendf(s, "%d", 7);
    EXPECT_EQ(s.back(), '7');
}

TEST(ServerConfigText, StatTimeInLocalTime) {
    const char* p = std::getenv("TZ");
    // Copied because setenv may invalidate the string p points to; afterwards p only tells whether
    // TZ was set.
    const std::string sOld = p ? p : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(saltrune::sStatTime(0), "1/1/70 00:00:00");
    EXPECT_EQ(saltrune::sStatTime(1710008064), "3/9/24 18:14:24");
    if (p)
        setenv("TZ", sOld.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
