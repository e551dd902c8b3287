// Request paths, requests and reply walks of CipPoller as bytes in, bytes out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cip.hpp"

// The runtime library's process globals.
uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

namespace {

using Bytes = std::vector<uint8_t>;

// Turns pairs of hex digits into bytes. Blanks may stand between pairs but not inside one, and an
// empty text gives no bytes.
Bytes vHex(const char* s) {
    Bytes b;
    for (const char* p = s; *p;) {
        while (*p == ' ') ++p;
        // Trailing blanks leave p on the terminating NUL; without this exit the step of two would
        // carry it past the end of the text.
        if (!*p) break;
        b.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return b;
}

// Builds one 59-byte poll record with its numbers low byte first, so the address 40001 (0x9C41) is
// stored as 41 9C 00 00.
Bytes vRec(const char* tag, uint16_t type, uint16_t read, uint16_t points, uint32_t at, uint16_t role = 0) {
    Bytes b(59, 0);
    // At most 40 characters are copied into a zeroed record, so byte 40 stays zero and ends even
    // the longest name.
    std::strncpy(reinterpret_cast<char*>(b.data()), tag, 40);
    auto put16 = [&](size_t o, uint16_t v) { b[o] = v & 0xFF, b[o + 1] = v >> 8; };
    put16(41, type);
    put16(43, read);
    put16(45, points);
    for (int i = 0; i < 4; ++i) b[47 + i] = static_cast<uint8_t>(at >> (8 * i));
    put16(53, role);
    return b;
}

// Records lie back to back without a header, so record i starts at byte 59 * i.
Bytes vTable(std::initializer_list<Bytes> recs) {
    Bytes t;
    for (const Bytes& r : recs) t.insert(t.end(), r.begin(), r.end());
    return t;
}

struct IoiCase {
    const char* name;
    const char* hex;  // empty: refused
};

// A name segment is 91, its length and its characters, padded with 00 to an even size. An index is
// 29 00 and a 16-bit value. Underscores around trailing numbers count as index brackets, while the
// one in "A_b" stays part of the name.
TEST(Ioi, NamesElementsMembersAndUnderscoreIndices) {
    const IoiCase cases[] = {
        {"Flow", "91 04 46 6C 6F 77"},
        {"Temp[2]", "91 04 54 65 6D 70 29 00 02 00"},
        {"Line1.Press", "91 05 4C 69 6E 65 31 00 91 05 50 72 65 73 73 00"},
        {"Tbl_3_", "91 03 54 62 6C 00 29 00 03 00"},
        {"Grid_1,2_", "91 04 47 72 69 64 29 00 01 00 29 00 02 00"},
        {"Arr[1,2].X", "91 03 41 72 72 00 29 00 01 00 29 00 02 00 91 01 58 00"},
        {"A_b", "91 03 41 5F 62 00"},
        {"Bad[3", ""},
    };
    for (const auto& c : cases) {
        uint8_t out[256];
        const int n = cip::iBuildIoi(c.name, out);
        const Bytes want = vHex(c.hex);
        if (want.empty()) {
            EXPECT_EQ(n, -2) << c.name;
            continue;
        }
        // This must stop the test on a mismatch, because a negative n would make out + n an
        // invalid range.
        ASSERT_EQ(n, static_cast<int>(want.size())) << c.name;
        EXPECT_EQ(Bytes(out, out + n), want) << c.name;
    }
    uint8_t small[4];
    // Ten characters need 12 bytes with the segment head, more than the four given. A short buffer
    // yields -1, while a malformed name yields -2.
    EXPECT_EQ(cip::iBuildIoi("LongerName", small), -1);
}

// The offsets count from the service count field: 2 bytes of count and 6 of offsets put the first
// service at 8. It takes 10 bytes, so the next is at 18 (0x12), and 14 more give 32 (0x20). The
// "+" record gets its name from the tag list by its address, 40003.
TEST(Requests, GroupedReadOfThreeRecords) {
    const Bytes t = vTable({vRec("Flow", 0xC4, 1, 1, 40001), vRec("Temp[2]", 0xC4, 0, 1, 40002),
                            vRec("+", 0xC4, 0, 1, 40003)});
    std::vector<cip::TagEntry> tags = {{40003, "Line1.Press", 8}};
    cip::PollEnv e{t, &tags, 0};
    ASSERT_EQ(cip::uGroupSize(e, 0, false), 3u);
    uint8_t out[766];
    // Starts non-zero so that the final check for 0 proves the builder sets it.
    size_t uFrag = 9;
    const int n = cip::iBuildGroupRead(e, 0, 3, out, uFrag);
    const Bytes want = vHex(
        "0A 02 20 02 24 01 03 00 08 00 12 00 20 00"
        " 4C 03 91 04 46 6C 6F 77 01 00"
        " 4C 05 91 04 54 65 6D 70 29 00 02 00 00 00"
        " 4C 08 91 05 4C 69 6E 65 31 00 91 05 50 72 65 73 73 00 01 00");
    EXPECT_EQ(Bytes(out, out + n), want);
    EXPECT_EQ(uFrag, 0u);
}

// A structure record forms a group of its own, although another record follows. Its service 52
// ends in a four-byte offset, and uFrag gives the position of that field: 20 in this 24-byte
// request.
TEST(Requests, StructureReadCarriesItsByteOffset) {
    const Bytes t = vTable({vRec("Big", 0x2A0, 1, 0, 40001), vRec("Big.A", 0xC4, 0, 9, 40001)});
    cip::PollEnv e{t, nullptr, 0};
    EXPECT_EQ(cip::uGroupSize(e, 0, false), 1u);
    uint8_t out[64];
    size_t uFrag = 0;
    const int n = cip::iBuildGroupRead(e, 0, 1, out, uFrag);
    EXPECT_EQ(Bytes(out, out + n), vHex("0A 02 20 02 24 01 01 00 04 00 52 03 91 03 42 69 67 00 01 00 00 00 00 00"));
    EXPECT_EQ(uFrag, static_cast<size_t>(n - 4));
}

// In single mode an index from the record goes out one lower: 1 becomes 0 and 300 becomes 299 (2B
// 01). A name from the tag list keeps its index. An index above 255 needs the 16-bit form 29
// instead of 28, and a "+" address without a list entry is sent as "UNKNOWN".
TEST(Requests, SingleModeElementsAndTagListNames) {
    const Bytes t = vTable({vRec("Data[1]", 0xC4, 1, 1, 40001), vRec("Data[300]", 0xC4, 2, 2, 40002),
                            vRec("+", 0xC4, 1, 1, 40010), vRec("+", 0xC4, 1, 1, 40011)});
    std::vector<cip::TagEntry> tags = {{40010, "Data[1]", 8}};
    cip::PollEnv e{t, &tags, 0};
    const char* want[] = {"4C 04 91 04 44 61 74 61 28 00 01 00", "4C 05 91 04 44 61 74 61 29 00 2B 01 02 00",
                          "4C 04 91 04 44 61 74 61 28 01 01 00", "4C 05 91 05 55 4E 4B 4E 4F 57 4E 00 01 00"};
    for (size_t i = 0; i < 4; ++i) {
        uint8_t out[64];
        const int n = cip::iBuildSingleRead(e, i, out);
        ASSERT_GT(n, 0);
        EXPECT_EQ(Bytes(out, out + n), vHex(want[i])) << i;
    }
}

TEST(Writes, BitsGoAsMasksStringsWithTheirLengthRealsMerged) {
    const Bytes t = vTable({vRec("Flags", 0xC4, 1, 32, 1), vRec("Msg.DATA", 0xD0, 1, 1, 48001),
                            vRec("Speed", 0xCA, 1, 2, 42001), vRec("W", 0xC3, 2, 32, 101)});
    cip::WriteEnv e;
    e.poll = cip::PollEnv{t, nullptr, 0};
    // The order of the comparisons matters: 48001 is also above 42000 and must meet the 48000 test
    // first.
    e.wType = [](int32_t a) -> int16_t { return a < 30000 ? 1 : a > 48000 ? 11 : a > 42000 ? 10 : 5; };
    uint8_t out[766];
    const uint8_t one[4] = {1, 0, 0, 0};
    // Address 5 in a record starting at 1 is bit 4, so the OR mask is 0x10. The AND mask of all
    // ones leaves the other bits as they are.
    cip::WriteOut o = cip::xBuildWrite(e, 5, 1, one, 4, out);
    EXPECT_EQ(Bytes(out, out + o.iLen), vHex("4E 04 91 05 46 6C 61 67 73 00 04 00 10 00 00 00 FF FF FF FF"));
    ASSERT_EQ(o.echo.size(), 1u);
    EXPECT_EQ(o.echo[0], std::make_pair(5, 1));
    // Three bits from bit 14 of a 16-bit word: two now, the third in the next word.
    const uint8_t three[12] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    // 115 - 101 gives bit 14. The values 1 and 0 set bit 14 through the OR mask 0x4000 and clear
    // bit 15 through the AND mask 0x7FFF. uUsed tells the caller to continue at address 117.
    o = cip::xBuildWrite(e, 115, 3, three, 12, out);
    EXPECT_EQ(o.uUsed, 2u);
    EXPECT_EQ(Bytes(out, out + o.iLen), vHex("4E 02 91 01 57 00 02 00 00 40 FF 7F"));
    // 117 - 101 is 16, which is bit 0 of the second word, hence the index 1 in the path.
    o = cip::xBuildWrite(e, 117, 1, three + 8, 4, out);
    EXPECT_EQ(Bytes(out, out + o.iLen), vHex("4E 04 91 01 57 00 29 00 01 00 02 00 01 00 FF FF"));

    uint8_t text[32] = {'A', 'B', 'C'};
    // The 32 bytes are cut at the first NUL to a length of 3, and the text goes out as 4 bytes
    // with a zero filling the last. The length belongs to a second tag, whose name is made by
    // replacing DATA with Len.
    o = cip::xBuildWrite(e, 48001, 1, text, 32, out);
    EXPECT_EQ(Bytes(out, out + o.iLen), vHex("4D 06 91 03 4D 73 67 00 91 04 44 41 54 41 C2 00 04 00 41 42 43 00"));
    EXPECT_TRUE(o.bStringLen);
    EXPECT_EQ(o.sLenName, "Msg.Len");
    EXPECT_EQ(o.uTextLen, 3u);

    e.bMerge = true;
    // Each value takes four bytes but carries one 16-bit half, low half first: 0x0000 and 0x3F80
    // merge into 0x3F800000, the float 1.0.
    const uint8_t two[8] = {0, 0, 0, 0, 0x80, 0x3F, 0, 0};
    o = cip::xBuildWrite(e, 42001, 2, two, 8, out);
    EXPECT_EQ(Bytes(out, out + o.iLen), vHex("4D 04 91 05 53 70 65 65 64 00 CA 00 01 00 00 00 80 3F"));
    // No record covers address 30000, so there is nothing to build.
    EXPECT_EQ(cip::xBuildWrite(e, 30000, 1, one, 4, out).iLen, -1);
}

// One sink call as it was received; the data are copied, so they can be compared after the walk
// has returned.
struct Block {
    int32_t a;
    uint32_t n;
    uint16_t t;
    Bytes data;
};

TEST(Replies, GroupedWalkTakesOnlyWhatArrived) {
    const Bytes t = vTable({vRec("Flow", 0xC4, 1, 1, 40001), vRec("Temp", 0xC3, 0, 2, 40002)});
    cip::PollEnv e{t, nullptr, 0};
    std::vector<Block> got;
    cip::Sink sink = [&](int32_t a, uint32_t n, uint16_t ty, const uint8_t* p, size_t b) {
        got.push_back({a, n, ty, Bytes(p, p + b)});
        return 0;
    };
    cip::SpecialWord sw;
    bool bShort = false;
    // Two services at offsets 6 and 16. Each has a four-byte head with its status in the third
    // byte, then a type and the values: one 32-bit value 7, then the 16-bit values 1 and 2.
    const Bytes good = vHex("02 00 06 00 10 00 CC 00 00 00 C4 00 07 00 00 00 CC 00 00 00 C3 00 01 00 02 00");
    EXPECT_EQ(cip::iWalkMulti(e, 0, good.data(), good.size(), false, sw, sink, bShort), 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].data, vHex("01 00 02 00"));
    // The same reply cut short, and one whose second service failed.
    got.clear();
    // Without its last two bytes the second service holds one value of two. It is withheld
    // entirely, and only the first block reaches the sink.
    EXPECT_EQ(cip::iWalkMulti(e, 0, good.data(), good.size() - 2, false, sw, sink, bShort), 3);
    EXPECT_TRUE(bShort);
    EXPECT_EQ(got.size(), 1u);
    // The second service carries status 05 and no data, which gives the same result, 3, as the
    // short reply.
    const Bytes failed = vHex("02 00 06 00 10 00 CC 00 00 00 C4 00 07 00 00 00 CC 00 05 00");
    EXPECT_EQ(cip::iWalkMulti(e, 0, failed.data(), failed.size(), false, sw, sink, bShort), 3);
}

TEST(Replies, SingleWalkRefusesAShortReply) {
    const Bytes t = vTable({vRec("Data[1]", 0xC4, 2, 2, 40001)});
    cip::PollEnv e{t, nullptr, 0};
    int calls = 0;
    // The sink returns 1 so that the test can see its result passed through as the result of the
    // walk.
    cip::Sink sink = [&](int32_t, uint32_t, uint16_t, const uint8_t*, size_t) { return ++calls, 1; };
    const Bytes r = vHex("C4 00 01 00 00 00 02 00 00 00");
    EXPECT_EQ(cip::iWalkSingle(e, 0, r.data(), r.size(), sink), 1);
    // Two 32-bit values and the type need 10 bytes. With 9 the walk fails before it calls the
    // sink, so the counter stays at 1.
    EXPECT_EQ(cip::iWalkSingle(e, 0, r.data(), r.size() - 1, sink), 3);
    EXPECT_EQ(calls, 1);
}

TEST(Replies, ValuesOfEachType) {
    cip::SpecialWord sw;
    sw.ab[0] = 0x05;
    std::vector<uint8_t> v;
    const Bytes b = vHex("FE 80 FF 7F");
    // C2 values are signed bytes widened to 32 bits: FE becomes -2 and 80 becomes -128. The count
    // of 2 limits the result even though four bytes are given.
    EXPECT_EQ(cip::uConvertValues(0xC2, 2, b.data(), 4, sw, v), 2u);
    EXPECT_EQ(v, vHex("FE FF FF FF 80 FF FF FF"));
    EXPECT_EQ(cip::uConvertValues(0xC3, 3, b.data(), 4, sw, v), 2u);  // never beyond the bytes
    // C1 yields one value per bit, lowest first: 0xFE gives 0, 1, 1, 1, so four values need only
    // one byte.
    EXPECT_EQ(cip::uConvertValues(0xC1, 4, b.data(), 1, sw, v), 4u);
    EXPECT_EQ(v, vHex("00 00 00 00 01 00 00 00 01 00 00 00 01 00 00 00"));
    // D3 takes its value from sw and not from the data, so null is allowed. The same call gives
    // 0x7F and then 0, so sw changes between them and the order of these checks matters.
    EXPECT_EQ(cip::uConvertValues(0xD3, 1, nullptr, 0, sw, v), 1u);
    EXPECT_EQ(v, vHex("7F 00 00 00"));
    EXPECT_EQ(cip::uConvertValues(0xD3, 1, nullptr, 0, sw, v), 1u);
    EXPECT_EQ(v, vHex("00 00 00 00"));
    EXPECT_EQ(std::string(cip::sGeneralStatus(0x65)), "Reserved CIP ERRORS");
}

TEST(Link, ForwardOpenWithAndWithoutPath) {
    uint8_t out[88];
    ASSERT_EQ(cip::uBuildForwardOpen(out, 0x1001, 3, 7, 0x1234, cip::uOriginatorSerial(nullptr), 2), 88u);
    EXPECT_EQ(Bytes(out + 80, out + 88), vHex("A3 03 01 01 20 02 24 01"));
    // Low byte first these are 0x0307, from RTU 3 and counter 7, then 0x1234, then 0x0B000C0D, the
    // serial used when there is no MAC.
    EXPECT_EQ(Bytes(out + 56, out + 64), vHex("07 03 34 12 0D 0C 00 0B"));
    EXPECT_EQ(Bytes(out + 12, out + 20), Bytes({'K', 'e', 's', 't', 'r', 'o', 'w', '!'}));
    // A last argument of 0 leaves out the segment 01 01, so the path shrinks from three words to
    // two and the request from 88 bytes to 86.
    ASSERT_EQ(cip::uBuildForwardOpen(out, 1, 3, 0, 0, 0, 0), 86u);
    EXPECT_EQ(Bytes(out + 80, out + 86), vHex("A3 02 20 02 24 01"));
    const uint8_t mac[6] = {0x02, 0x00, 0x5E, 0x10, 0xAB, 0xCD};
    const uint32_t u = cip::uOriginatorSerial(mac);
    EXPECT_EQ(u & 0xFFFF, 0xABCDu);
}

TEST(TagList, CountsNamesAndTypes) {
    const std::string text = "40003,Line1.Press,8\n00005,Tbl^3,1\n40001,Flow\n";
    // The result is ordered by address and not by line: 5, 40001, 40003. The caret in a name
    // becomes a comma.
    const auto v = cip::vParseTagList(std::span<const char>(text.data(), text.size()), 10);
    ASSERT_EQ(v.size(), 3u);  // a count above the lines present reads what is there
    EXPECT_EQ(v[0].sName, "Tbl,3");
    EXPECT_EQ(v[0].lType, 1);
    EXPECT_EQ(v[2].sName, "Line1.Press");
    // 140001 finds the entry for 40001, at index 1, so an address 100000 higher names the same
    // entry.
    EXPECT_EQ(cip::iTagByRtdb(v, 140001), 1);
    EXPECT_EQ(cip::iTagByRtdb(v, 7), -1);
    EXPECT_EQ(cip::vParseTagList(std::span<const char>(text.data(), text.size()), 1).size(), 1u);
}

}  // namespace
