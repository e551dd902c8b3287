// The patcher's value encodings, command-line checks, name match and field
// bounds, on images made by the compiler tests' UFF builder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stuffer.hpp"
#include "uff_builder.hpp"

namespace {

using namespace uffstuffer;
using Bytes = std::vector<uint8_t>;

// Each row goes through bEncodeElement on its own. Integers are judged by syntax and 64-bit range,
// not by the width of the type, which is why 4294967295 is accepted for SINT32 while twenty nines
// are refused.
TEST(StufferValues, EncodingsPerType) {
    const struct {
        UffType type;
        size_t max;
        const char* value;
        bool ok;
        Bytes bytes;
    } cases[] = {
        {UffType::Sint8, 1, "-1", true, {0xFF}},
        {UffType::Sint8, 1, "300", true, {0x2C}},  // the low 8 bits
        {UffType::Sint8, 1, "+7", true, {0x07}},
        {UffType::Sint8, 1, "0x10", false, {}},
        {UffType::Sint8, 1, "", false, {}},
        {UffType::Sint8, 1, "1.5", false, {}},
        {UffType::Sint16, 2, "-2", true, {0xFE, 0xFF}},
        {UffType::Sint16, 2, "70000", true, {0x70, 0x11}},
        {UffType::Sint32, 4, "-2", true, {0xFE, 0xFF, 0xFF, 0xFF}},
        {UffType::Sint32, 4, "4294967295", true, {0xFF, 0xFF, 0xFF, 0xFF}},
        {UffType::Sint32, 4, "99999999999999999999", false, {}},
        {UffType::String, 2, "ABC", true, {'A', 'B'}},
        {UffType::String, 3, "ABC", true, {'A', 'B', 'C'}},
        {UffType::String, 10, "ABC", true, {'A', 'B', 'C', 0}},
        {UffType::String, 10, "", true, {0}},
        {UffType::IpAddress, 1, "192.168.1.20", true, {192, 168, 1, 20}},
        {UffType::IpAddress, 1, "10.1", true, {10}},  // only parts followed by a dot
        {UffType::IpAddress, 1, "10.", true, {10}},
        {UffType::IpAddress, 1, "10", true, {}},
        {UffType::IpAddress, 1, "1.2.3.4.5", false, {}},
        {UffType::IpAddress, 1, "256.1.1.1", false, {}},
        {UffType::IpAddress, 1, "1..2.3", false, {}},
        {UffType::IpAddress, 1, "1.2.3.", false, {}},
        {UffType::IpAddress, 1, "10.x", false, {}},
        {UffType::Table, 1, "1", false, {}},
    };
    for (const auto& c : cases) {
        Bytes got;
        EXPECT_EQ(bEncodeElement(c.type, c.max, c.value, got), c.ok) << c.value;
        // The bytes are compared only for accepted values, because a refused address may leave the
        // parts encoded before the bad one: "1..2.3" fails after its 1 was stored.
        if (c.ok) {
            EXPECT_EQ(got, c.bytes) << c.value;
        }
    }
}

// The odd sizes show the rounding: 3 bytes of SINT16 give (3 + 1) / 2 = 2 elements, and 5 bytes of
// SINT32 give (5 + 3) / 4 = 2.
TEST(StufferValues, ElementCountsFollowMaxBytes) {
    EXPECT_EQ(uElementCount(UffType::Sint8, 8), 8u);
    EXPECT_EQ(uElementCount(UffType::Sint16, 3), 2u);
    EXPECT_EQ(uElementCount(UffType::Sint32, 5), 2u);
    EXPECT_EQ(uElementCount(UffType::String, 10), 1u);
    EXPECT_EQ(uElementBytes(UffType::String, 10), 10u);
    EXPECT_EQ(uElementCount(UffType::IpAddress, 3), 3u);
    EXPECT_EQ(uElementCount(UffType::Table, 3), 0u);
}

TEST(StufferRequest, MalformedCommandLinesAreRefused) {
    const struct {
        std::vector<std::string> args;
        // A fragment that the message must contain, so the wording around it may change without
        // breaking the row.
        const char* error;  // nullptr: accepted
    } cases[] = {
        {{"port001", "0", "4095", "STRING"}, nullptr},
        {{"port001", "0", "4096", "STRING"}, "MaxBytes 4096"},
        {{"port001", "-1", "2", "SINT16"}, "ObjByteOffset -1"},
        {{"port001", "4294967296", "2", "SINT16"}, "ObjByteOffset"},
        {{"port001", "0", "2", "sint16"}, "DataType sint16"},  // matched exactly
        {{"port001", "0", "2", "FLOAT"}, "DataType FLOAT"},
        {{"port001", "0", "4", "SINT16", "12", "x"}, "x is not a SINT16"},
        {{"port001", "0", "2", "SINT16", "x"}, "x is not a SINT16"},
        {{"port001", "0", "1", "SINT16", "12", "x"}, nullptr},  // values past the field are not used
        {{"HEADER_RESERVE", "0", "0", "ANY"}, nullptr},
        {{"header_reserve", "0", "0", "ANY"}, "DataType ANY"},
    };
    // The two rows with "12" and "x" differ in MaxBytes alone. With 4 there are two elements and
    // "x" is checked; with 1 there is a single element and "x" is never looked at. The reserve
    // rows show that the area's name must match in case and that, once it does, an unknown type is
    // accepted.
    for (const auto& c : cases) {
        StuffRequest r;
        std::string err;
        EXPECT_EQ(bParseRequest(c.args, r, err), c.error == nullptr) << c.args[0] << " " << c.args[2];
        if (c.error) {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
        }
    }
}

TEST(StufferNames, CaseInsensitiveOverTwelveCharacters) {
    // The copy has no bound of its own, so a test name must fit the entry's name field. One of
    // twelve characters fills it and leaves no room for a NUL.
    auto entry = [](const std::string& name) {
        saltrune::UffEntry e;
        std::copy(name.begin(), name.end(), e.acName.begin());
        return e;
    };
    EXPECT_TRUE(bNameMatches(entry("port001"), "PORT001"));
    EXPECT_FALSE(bNameMatches(entry("port001"), "PORT00"));
    EXPECT_FALSE(bNameMatches(entry("port001"), "PORT0011"));
    EXPECT_TRUE(bNameMatches(entry("abcdefghijkl"), "ABCDEFGHIJKL"));
    EXPECT_TRUE(bNameMatches(entry("abcdefghijkl"), "abcdefghijklm"));  // compared over 12 characters
}

// Builds requests through the real parser, so the image tests see only what the command line can
// produce. A refusal is recorded as a failure, but the request is still returned and the test goes
// on.
StuffRequest xRequest(std::vector<std::string> args) {
    StuffRequest r;
    std::string err;
    EXPECT_TRUE(bParseRequest(args, r, err)) << err;
    return r;
}

TEST(StufferImage, FieldsOutsideTheObjectLeaveTheImageUnchanged) {
    const Bytes obj(8, 0x11);
    // The object under test sits between two others, so a write that strays over either end would
    // show up in the image comparison.
    const Bytes img = uff_test::vBuildUff({{"lxsystem", {1}}, {"port001", obj}, {"cir0200", {2, 3}}});
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"port001", "6", "3", "SINT16", "1", "2"}, "4 bytes at 6 reach past the 8 bytes"},
        {{"port001", "8", "1", "SINT8"}, "reach past"},
        {{"port001", "0", "3", "IPADDRESS"}, "reach past"},
        {{"port009", "0", "1", "SINT8", "1"}, "ERROR searching for port009"},
    };
    // The object holds 8 bytes. Three bytes of SINT16 round up to 4, and 6 + 4 passes the end; one
    // byte at offset 8 is just outside; three addresses need 12. The last row fails earlier, in
    // the search for the name.
    for (const auto& c : cases) {
        // A fresh copy for each row keeps a stray change in one from hiding or causing a failure
        // in the next.
        Bytes work = img;
        std::string out;
        Dirty d;
        EXPECT_EQ(iStuff(work, xRequest(c.args), out, d), 1);
        EXPECT_NE(out.find(c.error), std::string::npos) << out;
        EXPECT_EQ(work, img);
        EXPECT_EQ(d.uSize, 0u);
    }

    // The last bytes of the object are still in reach.
    Bytes work = img;
    std::string out;
    Dirty d;
    // 6 + 2 equals the object's size exactly, which the bounds check allows. The upper-case name
    // also has to find the lower-case entry.
    ASSERT_EQ(iStuff(work, xRequest({"PORT001", "6", "2", "SINT16", "-2"}), out, d), 0);
    // The object's data follows the header, three directory entries and the single byte of
    // lxsystem; the final 6 is the offset requested.
    const size_t at = saltrune::UFF_HEADER_SIZE + 3 * saltrune::UFF_ENTRY_SIZE + 1 + 6;
    EXPECT_EQ(d.uFrom, at);
    EXPECT_EQ(d.uSize, 2u);
    EXPECT_EQ(work[at], 0xFE);
    EXPECT_EQ(work[at + 1], 0xFF);
}

TEST(StufferImage, DirectoryAndBlocksMustLieInTheFile) {
    // An entry whose block lies past the end, and a count beyond the directory.
    const Bytes img = uff_test::vBuildUff({{"lxsystem", {1}}, {"port001", {1, 2}, 5000}, {"cir0200", {2}}}, 40);
    const struct {
        const char* name;
        const char* error;
    } cases[] = {{"port001", "lies outside the file"}, {"neteth0", "ERROR searching for neteth0"}};
    // port001 is found but its block is refused. neteth0 is not in the directory, so the search
    // has to run past the real entries and must end without a match despite the larger count.
    for (const auto& c : cases) {
        Bytes work = img;
        std::string out;
        Dirty d;
        EXPECT_EQ(iStuff(work, xRequest({c.name, "0", "1", "SINT8", "1"}), out, d), 1);
        EXPECT_NE(out.find(c.error), std::string::npos) << out;
        EXPECT_EQ(work, img);
    }
    // 100 bytes are less than the 128 of a header, so the refusal comes before any directory entry
    // is read, and a read request meets it just as a write does.
    Bytes tiny(100, 0);
    std::string out;
    Dirty d;
    EXPECT_EQ(iStuff(tiny, xRequest({"port001", "0", "1", "SINT8"}), out, d), 1);
    EXPECT_NE(out.find("too few for a UFF header"), std::string::npos);
}

}  // namespace
