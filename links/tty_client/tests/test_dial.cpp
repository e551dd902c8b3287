/*
 * Checks the dial side of the client without a device or a network: collecting AT lines,
 * classifying them, finding the host table and overriding it, plus the small text and tty line
 * helpers. Most tests walk an array of cases and print the failing input. Tables and collectors
 * are built anew for each case where the code under test changes them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dial.hpp"
#include "saltrune/text_search.hpp"
#include "saltrune/serial/tty_lines.hpp"

using namespace ttycli;
using saltrune::TtyClientHostConn;

namespace {

TtyClientHostConn table(const char* dial, int port) {
    TtyClientHostConn t;
    std::strncpy(t.acDial, dial, sizeof t.acDial - 1);
    t.lHostPort = port;
    t.lHostCount = 1;
    t.hosts[0].abIp[0] = 10;
    return t;
}

// Stops at the first byte that completes the line, as a caller would, so the rest of s is never
// fed.
std::string feed(AtLine& l, const std::string& s) {
    for (char c : s)
        if (l.bFeed(static_cast<uint8_t>(c))) break;
    return l.sText();
}

}  // namespace

// Case, spaces, dashes, dots and slashes do not count in a match, but parentheses do, so
// "ATDT(555)1234" finds nothing. An unknown number gives -1 and does not fall back to the entry
// with the empty dial string; only a null argument selects that one.
TEST(TtyDial, LookupTable) {
    std::vector<TtyClientHostConn> t = {table("ATDT5551234", 1), table("atdt 555 9999", 2), table("", 3)};
    struct Case {
        const char* line;
        int want;
    };
    const Case cases[] = {
        {"ATDT 555-1234", 0}, {"atdt555.1234", 0}, {"ATDT(555)1234", -1}, {"ATDT5559999", 1},
        {"xATDT 555/9999", 1}, {"ATDT123", -1},
    };
    for (const auto& c : cases) {
        std::string arg;
        ASSERT_EQ(eClassify(c.line, arg), AtCmd::Dial) << c.line;
        EXPECT_EQ(iHostConnLookup(t, arg.c_str()), c.want) << c.line;
    }
    EXPECT_EQ(iHostConnLookup(t, nullptr), 2);  // the default table
}

TEST(TtyDial, AtLineCollection) {
    struct Case {
        const char* in;
        const char* text;
        bool ended;
        size_t size = 32;
    };
    const Case cases[] = {
        {"ATDT 555-1234\r", "ATDT 555-1234", true},
        {"xyzAAtz\r", "Atz", true},   // junk before, a repeated A kept once
        {"A\rTZ\r", "", false},       // a CR before AT is complete empties the line
        {"at123456789", "at12345678", false, 10},  // full at the buffer size
    };
    // With size 10, "at123456789" stops after the 8: the line is full and handed over, but bEnded
    // stays false because no CR came.
    for (const auto& c : cases) {
        AtLine l(c.size);
        EXPECT_EQ(feed(l, c.in), c.text) << c.in;
        EXPECT_EQ(l.bEnded(), c.ended) << c.in;
    }
    std::string arg;
    EXPECT_EQ(eClassify("ATZ", arg), AtCmd::Ok);
    EXPECT_EQ(eClassify("atdi10.0.0.1:502", arg), AtCmd::Direct);
    // The argument of a direct dial keeps its "atdi" prefix, the form bHostConnOveride takes.
    EXPECT_EQ(arg, "atdi10.0.0.1:502");
    EXPECT_EQ(eClassify("Hello", arg), AtCmd::None);
}

// An address needs four parts of at most 255. A port may be left out, but a colon with nothing
// after it or a number above 65535 such as 99999 is refused.
TEST(TtyDial, OverrideTable) {
    struct Case {
        const char* text;
        bool ok;
        uint8_t ip[4];
        int port;
    };
    const Case cases[] = {
        {"atdi192.168.1.20:502", true, {192, 168, 1, 20}, 502},
        {"atdi192.168.1.20", true, {192, 168, 1, 20}, 77},  // keeps the table's port
        {"atdi192.168.1", false, {}, 0},
        {"atdi192.168.1.", false, {}, 0},
        {"atdi1.2.3.256", false, {}, 0},
        {"atdi1.2.3.4:", false, {}, 0},
        {"atdi1.2.3.4:99999", false, {}, 0},
        {"atdi", false, {}, 0},
    };
    for (const auto& c : cases) {
        std::vector<TtyClientHostConn> t = {table("ATDT1", 77)};
        EXPECT_EQ(bHostConnOveride(t, c.text), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(std::memcmp(t[0].hosts[0].abIp, c.ip, 4), 0) << c.text;
        EXPECT_EQ(t[0].lHostPort, c.port);
        // After an override the table answers to the bare "atdi", which is how the caller finds it
        // again.
        EXPECT_EQ(iHostConnLookup(t, "atdi"), 0);
    }
    std::vector<TtyClientHostConn> none;
    // With no table there is nothing to write the address into, so even a good address is refused.
    EXPECT_FALSE(bHostConnOveride(none, "atdi1.2.3.4"));
}

// The escape must start the data and be "+++" alone or with "ath" in either case; a further
// character spoils it. Port numbers 3 and 4 map to themselves, while 5 gives 8 and 15 gives 3.
TEST(TtyDial, EscapeAndPorts) {
    auto esc = [](const char* s) { return bIsEscape(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); };
    EXPECT_TRUE(esc("+++"));
    EXPECT_TRUE(esc("+++ath"));
    EXPECT_TRUE(esc("+++ATH"));
    EXPECT_FALSE(esc("++"));
    EXPECT_FALSE(esc("a+++"));
    EXPECT_FALSE(esc("+++ATZ"));
    EXPECT_FALSE(esc("+++ATH0"));
    const std::pair<int, int> ports[] = {{3, 3}, {4, 4}, {5, 8}, {6, 9}, {15, 3}};
    for (auto [com, dev] : ports) EXPECT_EQ(iTtyNumber(com), dev) << com;
}

TEST(TtyDial, StriStrAndLineHelpers) {
    const char* t = "xxAtDt123";
    EXPECT_EQ(pStriStr(t, "atdt"), t + 2);
    EXPECT_EQ(pStriStr(t, "ATDT9"), nullptr);
    const char* e = "abc";
    EXPECT_EQ(pStriStr(e, ""), e);
    EXPECT_EQ(pStriStr("", "a"), nullptr);
    const char* r = "aAb";
    EXPECT_EQ(pStriStr(r, "AB"), r + 1);  // a partial match is retried one place on
    // The line helpers answer -1 for descriptor 0 as well as for a negative one.
    EXPECT_EQ(wTtysRead(0x40, 0), -1);
    EXPECT_EQ(wTtysRead(0x40, -1), -1);
    EXPECT_EQ(wTtysWrite(0x06, 0, 1), -1);
}
