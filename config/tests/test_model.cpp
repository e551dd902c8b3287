/*
 * Checks the model's helper functions, its node list and the UFF container format against small
 * hand-made inputs. The first group runs in a fixture that resets the global model M and the
 * settings S, so a counter or option left by one test cannot reach the next. The format tests
 * build images in memory, then compute the CRC again, read the header back or change bytes to see
 * which ones count. The writer is given a header and a slot count, then entries, and is sealed
 * last; its output must equal the test builder's image.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "saltrune/files/uff_format.hpp"
#include "uff_builder.hpp"

namespace {

// M and S are globals shared by the whole test program, so both are put back before each test that
// uses this fixture.
struct ModelTest : ::testing::Test {
    void SetUp() override {
        uff::vResetModel();
        uff::S = uff::Settings{};
    }
};

// The counter holds the last key given out: it starts at 0, the first call returns 1, and a reset
// starts the numbering again.
TEST_F(ModelTest, ResourceKeysCountFromOne) {
    EXPECT_EQ(uff::M._lGlobalResource, 0);
    EXPECT_EQ(uff::lGetResourceKey(), 1);
    EXPECT_EQ(uff::lGetResourceKey(), 2);
    EXPECT_EQ(uff::M._lGlobalResource, 2);
    uff::vResetModel();
    EXPECT_EQ(uff::lGetResourceKey(), 1);
}

TEST_F(ModelTest, RemoveSpaces) {
    // Both overloads, for a char buffer and for a std::string, edit in place and must agree on
    // each row. Inputs have to fit the 32-byte buffer with their NUL.
    const struct { const char* in; const char* out; } cases[] = {
        {"a b  c", "abc"}, {"   ", ""}, {"", ""}, {" lead", "lead"}, {"trail ", "trail"}};
    for (const auto& c : cases) {
        char buf[32];
        std::strcpy(buf, c.in);
        uff::vRemoveSpaces(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
        std::string s = c.in;
        uff::vRemoveSpaces(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST_F(ModelTest, TagSortByAddressModulo) {
    // A record is a 4-byte address word followed by kName name bytes, so the stride is 12 bytes.
    constexpr uint16_t kName = 8;
    // The sort key is a remainder that keeps its sign: 100005 counts as 5 and -100003 as -3, so
    // the negative word comes first. Sorting by the full words would put 100005 last instead of
    // 42.
    const int32_t words[] = {7, 100005, -100003, 42};
    std::vector<uint8_t> recs(4 * (kName + 4), 0);
    for (int i = 0; i < 4; ++i) {
        std::memcpy(&recs[i * (kName + 4)], &words[i], 4);
        // The letter in the first name byte shows which record ended up where, and that the name
        // travels with its address.
        recs[i * (kName + 4) + 4] = static_cast<uint8_t>('A' + i);
    }
    uff::vTagNameShellSort(4, recs.data(), kName);
    const char expected[] = {'C', 'B', 'A', 'D'};  // keys -3, 5, 7, 42
    for (int i = 0; i < 4; ++i) EXPECT_EQ(recs[i * (kName + 4) + 4], expected[i]) << i;

    // One record, or none, is left alone.
    std::vector<uint8_t> one(recs.begin(), recs.begin() + kName + 4);
    const auto before = one;
    uff::vTagNameShellSort(1, one.data(), kName);
    EXPECT_EQ(one, before);
    // With a count of zero the pointer must not be touched, since it is null here.
    uff::vTagNameShellSort(0, nullptr, kName);
}

TEST_F(ModelTest, PortRemap) {
    // Without the option, ports from 4 up move by 12, so 4 gives 16. With it, ports up to 7 stay,
    // 8 to 51 move by 8 (51 gives 59) and from 52 on the step is 12 (52 gives 64). The value -1
    // passes unchanged.
    const struct { int32_t n; bool opt; int32_t out; } cases[] = {
        {0, false, 0}, {3, false, 3}, {4, false, 16}, {20, false, 32}, {-1, false, -1},
        {3, true, 3},  {5, true, 5},  {7, true, 7},   {8, true, 16},  {51, true, 59},
        {52, true, 64}, {56, true, 68}, {60, true, 72}};
    for (const auto& c : cases) {
        uff::S._alCustFlags[uff::OPT_H4_ONBOARD_COM4_7] = c.opt ? 1 : 0;
        EXPECT_EQ(uff::lRemapPort(c.n), c.out) << c.n << (c.opt ? " with option" : "");
    }
}

// Nodes keep their addresses while the list grows and after it forgets
// them: other nodes hold pointers to them.
TEST(NodeListTest, AppendsInOrderAndKeepsAddresses) {
    // The list links its nodes through their own pNext member, so an element type has to provide
    // one.
    struct Linked {
        int v = 0;
        Linked* pNext = nullptr;
    };
    uff::NodeList<Linked> list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.head(), nullptr);
    std::vector<Linked*> seen;
    // A hundred appends are enough to expose storage that moves its elements when it grows, as the
    // saved pointers are compared and followed afterwards.
    for (int i = 0; i < 100; ++i) {
        Linked* n = list.append();
        n->v = i;
        seen.push_back(n);
    }
    ASSERT_EQ(list.size(), 100u);
    EXPECT_EQ(list.head(), seen.front());
    EXPECT_EQ(list.last(), seen.back());
    int expect = 0;
    for (Linked& n : list) EXPECT_EQ(n.v, expect++);
    // Writing i + 1 < size() avoids size() - 1, which would wrap to a huge unsigned value for an
    // empty vector.
    for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i]->pNext, seen[i + 1]);
    EXPECT_EQ(seen.back()->pNext, nullptr);

    // Forgetting empties the list without freeing the nodes. The next append starts a new chain
    // whose head has no link to the old one.
    list.forget();
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(seen[42]->v, 42);  // still allocated
    Linked* fresh = list.append();
    EXPECT_EQ(list.head(), fresh);
    EXPECT_EQ(fresh->pNext, nullptr);
}

TEST(UffFormat, CrcKestrowCheckValue) {
    const char* s = "123456789";
    // A single known result over the nine ASCII digits pins the polynomial, start value and bit
    // order together.
    EXPECT_EQ(saltrune::CrcKestrow::uCompute(reinterpret_cast<const uint8_t*>(s), 9), 0xD64E);
}

TEST(UffFormat, SealedCrcIgnoresTagAndCrcBytes) {
    auto img = uff_test::vBuildUff({{"system", std::vector<uint8_t>(40, 1)}, {"a1", {2}}, {"b1", {3}}});
    // The CRC is stored low byte first. The shift binds tighter than the bitwise or, so the second
    // byte is moved up before the two are joined.
    const uint16_t stored = static_cast<uint16_t>(img[saltrune::UFF_OFF_CRC] | img[saltrune::UFF_OFF_CRC + 1] << 8);
    EXPECT_EQ(saltrune::CrcKestrow::uSealed(img), stored);
    EXPECT_EQ(std::memcmp(&img[saltrune::UFF_OFF_TAG], "mltz", 4), 0);
    // One flipped bit in the last data byte must change the CRC, so the data blocks are covered up
    // to the end of the file.
    img.back() ^= 1;
    EXPECT_NE(saltrune::CrcKestrow::uSealed(img), stored);
}

TEST(UffFormat, TagInclusiveCrcCountsTheTag) {
    auto img = uff_test::vBuildUff({{"system", std::vector<uint8_t>(40, 1)}, {"a1", {2}}, {"b1", {3}}});
    const uint16_t stored = static_cast<uint16_t>(img[saltrune::UFF_OFF_CRC] | img[saltrune::UFF_OFF_CRC + 1] << 8);
    // A sealed file does not verify under the tag-inclusive form.
    EXPECT_NE(saltrune::CrcKestrow::uTagInclusive(img), stored);
    // The tag-inclusive form equals a plain CRC over the file with its two CRC bytes set to zero.
    auto copy = img;
    copy[saltrune::UFF_OFF_CRC] = copy[saltrune::UFF_OFF_CRC + 1] = 0;
    EXPECT_EQ(saltrune::CrcKestrow::uTagInclusive(img), saltrune::CrcKestrow::uCompute(copy.data(), copy.size()));
    // The CRC bytes never count; the tag does under this form only.
    copy[saltrune::UFF_OFF_CRC] = 0x5A;
    EXPECT_EQ(saltrune::CrcKestrow::uTagInclusive(copy), saltrune::CrcKestrow::uTagInclusive(img));
    // By now the copy differs in a CRC byte and in the tag. The tag-inclusive result changes,
    // while the sealed one still matches the stored value.
    copy[saltrune::UFF_OFF_TAG] = 'M';
    EXPECT_NE(saltrune::CrcKestrow::uTagInclusive(copy), saltrune::CrcKestrow::uTagInclusive(img));
    EXPECT_EQ(saltrune::CrcKestrow::uSealed(copy), stored);
    // Files too short to hold the CRC field are taken whole.
    EXPECT_EQ(saltrune::CrcKestrow::uTagInclusive(std::span<const uint8_t>(img.data(), 80)),
              saltrune::CrcKestrow::uCompute(img.data(), 80));
}

TEST(UffFormat, EntryInsideFile) {
    // Offset plus size must be summed in more than 32 bits. In the last row 0x10 + 0xFFFFFFFF is
    // 0x10000000F, which a wrapped sum would misjudge and which ends one byte before the file
    // does.
    const struct { uint32_t off, size; size_t file; bool inside; } cases[] = {
        {188, 10, 198, true},                 // ends at the last byte
        {188, 11, 198, false},                // one past the end
        {198, 0, 198, true},                  // empty block at the end
        {199, 0, 198, false},
        {0xFFFFFFF0u, 0x20, 198, false},      // the 32-bit sum wraps to 16
        {0xFFFFFFFFu, 0xFFFFFFFFu, 198, false},
        {0x10, 0xFFFFFFFFu, 0x100000010ull, true},
    };
    for (const auto& c : cases) {
        saltrune::UffEntry e;
        e.uOffset = c.off;
        e.uSize = c.size;
        EXPECT_EQ(saltrune::bUffEntryInside(e, c.file), c.inside) << c.off << "+" << c.size << " in " << c.file;
    }
}

// These values have to match what the test builder writes, because the images are compared byte
// for byte. The date has 16 characters, one less than its field.
saltrune::UffHeader xBenchHeader() {
    saltrune::UffHeader h;
    h.uVersion = 3;
    h.sSource = "bench.xml";
    h.sDate = "26/12/16 12:00:0";
    h.sCfgVer = "1";
    h.uBuild = 1234;
    h.sMachine = "KestrowMoltraze";
    return h;
}

TEST(UffFormat, WriterLaysOutTheSealedContainer) {
    const std::vector<uff_test::Obj> objs = {
        {"system", std::vector<uint8_t>(40, 1)}, {"abcdefghijkl", {2, 2}}, {"b1", {3}}};
    saltrune::UffWriter w(xBenchHeader(), objs.size());
    for (const auto& o : objs) ASSERT_TRUE(w.bAdd(o.name, o.bytes)) << o.name;
    // The test builder lays the same objects out byte for byte alike.
    EXPECT_EQ(w.vSeal(), uff_test::vBuildUff(objs));
}

TEST(UffFormat, WriterLeavesUnusedSlotsAndRefusesBadEntries) {
    auto h = xBenchHeader();
    h.sDate = "24/03/07 12:30:45";  // 17 characters, no NUL
    h.uCount = 99;                   // replaced by the entries added
    saltrune::UffWriter w(h, 3);
    const std::vector<uint8_t> one = {7};
    // A name of 12 characters is the longest accepted; the 13-character one is refused. A refused
    // entry uses up no slot, so "second" and "last" still fit after the two bad names.
    const struct { const char* name; bool ok; } cases[] = {
        {"first", true}, {"", false}, {"abcdefghijklm", false}, {"second", true},
        {"last", true}, {"fourth", false},  // three slots
    };
    for (const auto& c : cases) EXPECT_EQ(w.bAdd(c.name, one), c.ok) << c.name;
    // The explicit length keeps the NUL and the b in the name; a conversion from the bare literal
    // would stop after the a.
    EXPECT_FALSE(w.bAdd(std::string_view("a\0b", 3), one));
    const auto img = w.vSeal();
    ASSERT_EQ(img.size(), saltrune::UFF_HEADER_SIZE + 3 * saltrune::UFF_ENTRY_SIZE + 3);
    saltrune::UffHeader back;
    ASSERT_TRUE(back.bRead(img));
    EXPECT_EQ(back.uCount, 3u);
    EXPECT_EQ(back.uLength, img.size());
    // All 17 date bytes reach the file, but the reader keeps the last one for a terminator and
    // returns 16 characters.
    EXPECT_EQ(std::memcmp(&img[saltrune::UFF_OFF_DATE], "24/03/07 12:30:45", 17), 0);
    EXPECT_EQ(back.sDate, "24/03/07 12:30:4");
    EXPECT_EQ(back.uCrc, saltrune::CrcKestrow::uSealed(img));
    EXPECT_EQ(back.abTag, saltrune::UFF_TAG_SEALED);

    // Slots are reserved when the writer is made, so the first block starts after all three even
    // though one entry is added.
    saltrune::UffWriter partial(h, 3);
    ASSERT_TRUE(partial.bAdd("only", one));
    const auto cut = partial.vSeal();
    ASSERT_TRUE(back.bRead(cut));
    EXPECT_EQ(back.uCount, 1u);
    EXPECT_EQ(back.uLength, cut.size());
    saltrune::ByteReader r(cut.data() + saltrune::UFF_HEADER_SIZE, 3 * saltrune::UFF_ENTRY_SIZE);
    saltrune::UffEntry e;
    ASSERT_TRUE(e.bRead(r));
    EXPECT_EQ(e.uOffset, saltrune::UFF_HEADER_SIZE + 3 * saltrune::UFF_ENTRY_SIZE);
    EXPECT_TRUE(saltrune::bUffEntryInside(e, cut.size()));
    ASSERT_TRUE(e.bRead(r));
    EXPECT_EQ(e.sName(), "");  // the unused slots stay zero
    EXPECT_EQ(e.uOffset, 0u);
}

TEST(UffFormat, HeaderFieldsAreBounded) {
    auto img = uff_test::vBuildUff({{"a1", {1}}, {"b1", {2}}, {"c1", {3}}});
    std::memset(&img[saltrune::UFF_OFF_SOURCE], 'S', 32);   // no terminator
    std::memset(&img[saltrune::UFF_OFF_MACHINE], 'M', 16);
    saltrune::UffHeader h;
    ASSERT_TRUE(h.bRead(img));
    EXPECT_EQ(h.uVersion, 3);
    EXPECT_EQ(h.uLength, img.size());
    EXPECT_EQ(h.uCount, 3u);
    // The source field gives at most 31 of its 32 bytes, whereas the machine field may use all 16.
    EXPECT_EQ(h.sSource.size(), 31u);
    EXPECT_EQ(h.sMachine.size(), 16u);
    EXPECT_EQ(h.sDate, "26/12/16 12:00:0");
    EXPECT_EQ(h.uBuild, 1234);
    EXPECT_FALSE(h.bRead(std::span<const uint8_t>(img.data(), 100)));
}

}  // namespace
