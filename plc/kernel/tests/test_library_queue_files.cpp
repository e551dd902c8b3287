// Queue files: the listing's first name and its tags, the rename's name,
// the listing script run by a real shell on hostile directory names, and
// the write GETQFILE composes from a typed-read answer and the file's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "queue_files.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/wire.hpp"

using namespace saltrune;
using namespace saltrune::plc;
namespace fs = std::filesystem;

namespace {

// ---- names ----

struct ListingCase {
    // Printed through SCOPED_TRACE, so a failed check names its row of the table.
    const char* what;
    std::string sListing;
    std::string sName;
    // Expected tags; 0 stands wherever the name carries no number to read.
    int32_t lTag1, lTag2;
};

// A first word that holds the marker, even with other letters around it, means the listing has
// ended without a file, so the name stays empty and both tags 0. Tags are signed numbers read
// after the first ~~ and parted by an underscore. One too large for 32 bits is held at the nearest
// limit instead of wrapping.
TEST(QueueFiles, TheListingGivesTheFirstNameAndItsTags) {
    const ListingCase cases[] = {
        {"typical", "A~~12_7_file~meter.bin\nZYXWVU321   \n", "A~~12_7_file~meter.bin", 12, 7},
        {"empty directory", "ZYXWVU321   \n", "", 0, 0},
        {"nothing at all", "", "", 0, 0},
        {"marker inside the first word", "xZYXWVU321y\n", "", 0, 0},
        {"no tags", "plain.bin\nZYXWVU321\n", "plain.bin", 0, 0},
        {"first tag only", "B~~5.dat\n", "B~~5.dat", 5, 0},
        {"signed tags", "C~~-3_+4\n", "C~~-3_+4", -3, 4},
        {"no number after ~~", "D~~_7\n", "D~~_7", 0, 0},
        {"cut at a control character", "E~~1_2\tmore words\n", "E~~1_2", 1, 2},
        {"leading blank lines", "\n\n  F~~8_9\n", "F~~8_9", 8, 9},
        {"too large for 32 bits", "G~~99999999999_-99999999999\n", "G~~99999999999_-99999999999", INT32_MAX,
         INT32_MIN},
        {"the first ~~ counts", "H~~1_2~~3_4\n", "H~~1_2~~3_4", 1, 2},
    };
    for (const ListingCase& c : cases) {
        SCOPED_TRACE(c.what);
        const QueueFileName x = xParseQueueListing(c.sListing, CHKQFILE_MARKER);
        EXPECT_EQ(x.sName, c.sName);
        EXPECT_EQ(x.lTag1, c.lTag1);
        EXPECT_EQ(x.lTag2, c.lTag2);
    }
    // A name longer than the instance's field is cut to 255.
    const QueueFileName x = xParseQueueListing(std::string(300, 'q') + "\n", GETQFILE_MARKER);
    EXPECT_EQ(x.sName, std::string(255, 'q'));
}

// The suffix is what follows the second tag, and the flag says whether its leading underscore is
// kept. Where no underscore follows that tag, as in 7file, there is no suffix at all.
TEST(QueueFiles, SuffixAndRenamedName) {
    EXPECT_EQ(sQueueSuffix("A~~12_7_file~meter.bin", false), "file~meter.bin");
    EXPECT_EQ(sQueueSuffix("A~~12_7_file~meter.bin", true), "_file~meter.bin");
    EXPECT_EQ(sQueueSuffix("A~~12_7file~meter.bin", false), "");
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so month 2 here comes out as 03 in the
    // name.
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 2;
    t.tm_hour = 14;
    t.tm_min = 3;
    t.tm_sec = 5;
    // The digit after the dot is the tenth of a second, from microseconds: 700000 / 100000 = 7.
    // The suffix follows with its underscore, while the letter and both tags of the old name are
    // dropped.
    EXPECT_EQ(sMovedQueueName(t, 700000, "A~~12_7_file~meter.bin"), "20240302-140305.7_file~meter.bin");
    // 99999 microseconds truncate to tenth 0. Nothing but the extension follows the second tag, so
    // the suffix is empty and the name ends at that digit.
    EXPECT_EQ(sMovedQueueName(t, 99999, "A~~12_7.bin"), "20240302-140305.0");
}

// ---- the listing script, run by a real shell ----

class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the unique name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char t[] = "/tmp/plc_qfile_XXXXXX";
        ASSERT_NE(::mkdtemp(t), nullptr);
        dir_ = t;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The listing the script leaves for sDirectory.
    std::string sRun(const std::string& sDirectory) {
        const fs::path script = dir_ / "script.sh", listing = dir_ / "listing.txt";
        // The temporary stream closes at the end of this statement, which puts the whole script on
        // disk before the shell opens it.
        std::ofstream(script) << sQueueListingScript(sDirectory, listing.string(), GETQFILE_MARKER);
        // Running inside the test's own directory makes a relative name, such as the ones below,
        // resolve there. If the cd fails, the script is not started.
        const std::string cmd = "cd " + dir_.string() + " && sh " + script.string();
        // The script has to end with status 0 even for a directory that does not exist, since the
        // test of odd names passes only such directories.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream f(listing);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    fs::path dir_;
};

TEST_F(Listing, TheDirectoryStaysOneWordWhateverItHolds) {
    const fs::path probe = dir_ / "p";
    // Each name would create the probe file if the shell ran part of it: by closing a single or
    // double quote, by command substitution in either form, or by a line break. The last also
    // begins with a dash, which a command could take for an option.
    const std::string hostile[] = {
        "'; touch " + probe.string() + "; '",
        "$(touch " + probe.string() + ")",
        "`touch " + probe.string() + "`",
        "x\"; touch " + probe.string() + "; \"",
        "a\ntouch " + probe.string(),
        "-R; touch " + probe.string(),
    };
    for (const std::string& d : hostile) {
        SCOPED_TRACE(d);
        const std::string s = sRun(d);
        EXPECT_FALSE(fs::exists(probe));
        // None of these directories exists, so no file name may come back. An error message left
        // in the listing would be parsed as one and fail here.
        EXPECT_TRUE(xParseQueueListing(s, GETQFILE_MARKER).sName.empty()) << s;
    }
}

TEST_F(Listing, FilesAreTakenInTheOrderOfTheirNames) {
    // The quote and the space are legal in a directory name, so quoting must also keep such a
    // directory usable.
    const fs::path q = dir_ / "it's q";
    fs::create_directory(q);
    // B is created before A, so a listing in order of creation would give the wrong file first.
    std::ofstream(q / "B~~1_1_file~x") << "b";
    std::ofstream(q / "A~~2_2_file~y") << "a";
    const QueueFileName x = xParseQueueListing(sRun(q.string()), GETQFILE_MARKER);
    EXPECT_EQ(x.sName, "A~~2_2_file~y");
    EXPECT_EQ(x.lTag1, 2);
    fs::remove(q / "A~~2_2_file~y");
    fs::remove(q / "B~~1_1_file~x");
    EXPECT_TRUE(xParseQueueListing(sRun(q.string()), GETQFILE_MARKER).sName.empty());
}

// ---- the write GETQFILE composes ----

struct Slot {
    // Type and address are packed together into the one word that opens the point's slot.
    uint32_t uType;
    int32_t lAddress;
};

// A typed-read answer of the database on queue 77 for RTU 5.
ModuleMessage xAnswer(int32_t lAddress, const std::vector<Slot>& slots, size_t& uLen, bool bError = false) {
    ModuleMessage m{};
    m.lType = MT_GETQFILE;
    m.uCmd = CMD_READ_TYPED | MSG_REPLY | (bError ? MSG_ERROR : 0);
    m.iReplyId = 77;
    ByteWriter w(m.abData, MSG_PAYLOAD_MAX);
    if (bError) {
        // An error answer carries a single word in place of the points, hence the length of head
        // plus 4.
        w.i32(2);
        uLen = MSG_HEAD_LEN + 4;
        return m;
    }
    w.i32(5);
    w.i32(lAddress);
    w.i32(static_cast<int32_t>(slots.size()));
    for (const Slot& s : slots) {
        w.u32(dbm::PointDescriptor::uMake(s.uType, static_cast<uint32_t>(s.lAddress)));
        // The slot size includes the 4 bytes of the descriptor just written. The values stay zero,
        // because the composed write takes its data from the file.
        w.bZeros(dbm::PointSlot::uSize(s.uType) - 4);
    }
    uLen = MSG_HEAD_LEN + w.uPos();
    return m;
}

struct Block {
    int32_t lAddress;
    std::vector<uint32_t> values;
    // Lets the tests compare whole vectors of blocks, address and values together.
    bool operator==(const Block&) const = default;
};

// The blocks of a composed write (the end block not among them).
std::vector<Block> xBlocks(const ModuleMessage& m, size_t uSend, int32_t& lRtu) {
    std::vector<Block> v;
    // The cap keeps the reader within the payload array whatever length is passed in.
    ByteReader r(m.abData, std::min(uSend, MSG_PAYLOAD_MAX));
    lRtu = r.i32();
    for (;;) {
        dbm::DbmWriteBlock b;
        if (!b.bRead(r) || b.bIsEnd()) break;
        Block x{b.iAddress, {}};
        // bOk ends the loop when the payload runs out, so a wrong count cannot keep it going.
        for (int32_t k = 0; k < b.iCount && r.bOk(); ++k) x.values.push_back(r.u32());
        v.push_back(x);
    }
    return v;
}

struct LoadCase {
    const char* what;
    std::vector<Slot> slots;
    std::vector<uint8_t> file;
    // Points the walk reached, a refused one included: a text point in second place gives 2,
    // though only the first point is written.
    int32_t lVisited;
    bool bRefused;
    std::vector<Block> blocks;
};

TEST(QueueLoad, TheFileIsSplitIntoBlocksByPointType) {
    using namespace saltrune::dbm;
    // Values are taken low byte first and widened without sign: 34 12 as UINT16 is 0x1234, and FF
    // as SINT8 stays 0xFF. With UINT8, SINT16, UINT8 the bytes split as 34, 12 CD and AB, giving
    // 0x34, 0xCD12 and 0xAB.
    const std::vector<uint8_t> six = {0x34, 0x12, 0xCD, 0xAB, 0xFF, 0x01};
    const LoadCase cases[] = {
        {"two UINT16 then two SINT8",
         {{PT_UINT16, 100}, {PT_UINT16, 101}, {PT_SINT8, 102}, {PT_SINT8, 103}},
         six, 4, false, {{100, {0x1234, 0xABCD}}, {102, {0xFF, 0x01}}}},
        {"a BOOLEAN first: nothing written",
         {{PT_BOOLEAN, 100}, {PT_UINT16, 101}}, six, 1, true, {}},
        {"a text point ends the walk after the points before it",
         {{PT_UINT8, 10}, {PT_STRING32, 11}, {PT_UINT8, 12}}, six, 2, true, {{10, {0x34}}}},
        {"a 64-bit point is refused too",
         {{PT_SINT32, 10}, {PT_LONG64, 11}}, six, 2, true, {{10, {0xABCD1234}}}},
        {"bytes missing at the end count as 0",
         {{PT_UINT32, 7}, {PT_UINT8, 8}}, {0xAA, 0xBB, 0xCC}, 1, false, {{7, {0x00CCBBAA}}}},
        {"the file ends the walk before the points do",
         {{PT_UINT16, 1}, {PT_UINT16, 2}, {PT_UINT16, 3}, {PT_UINT16, 4}}, six, 3, false,
         {{1, {0x1234, 0xABCD, 0x01FF}}}},
        {"the points end the walk before the file does",
         {{PT_REAL32, 50}}, six, 1, false, {{50, {0xABCD1234}}}},
        {"each change of type opens a block",
         {{PT_UINT8, 1}, {PT_SINT16, 2}, {PT_UINT8, 3}}, six, 3, false,
         {{1, {0x34}}, {2, {0xCD12}}, {3, {0xAB}}}},
        {"a gap in the addresses opens a block",
         {{PT_UINT16, 100}, {PT_UINT16, 105}}, six, 2, false, {{100, {0x1234}}, {105, {0xABCD}}}},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.what);
        size_t uLen = 0;
        // Address and count must agree with the answer, since an answer for other points yields no
        // write.
        const dbm::DbmReadRequest q{5, c.slots.front().lAddress, static_cast<int32_t>(c.slots.size())};
        const ModuleMessage a = xAnswer(q.iAddress, c.slots, uLen);
        ModuleMessage w{};
        const QueueLoad x = xComposeQueueWrite(a, uLen, q, c.file, w);
        EXPECT_EQ(x.lVisited, c.lVisited);
        EXPECT_EQ(GETQFILE_NOTHING + x.lVisited, GETQFILE_NOTHING + c.lVisited);
        EXPECT_EQ(x.bRefused, c.bRefused);
        // Holds for a refusal at the first point too: a message is still composed, only without
        // data blocks.
        ASSERT_GT(x.uSendLen, 0u);
        EXPECT_EQ(w.lType, MT_GETQFILE);
        EXPECT_EQ(w.uCmd, CMD_WRITE_DATA);
        EXPECT_EQ(w.iReplyId, -1);  // no answer wanted
        int32_t lRtu = 0;
        EXPECT_EQ(xBlocks(w, x.uSendLen, lRtu), c.blocks);
        EXPECT_EQ(lRtu, 5);
    }
}

TEST(QueueLoad, NoWriteFromAnUnusableAnswer) {
    using namespace saltrune::dbm;
    const std::vector<uint8_t> file = {1, 2, 3, 4};
    size_t uLen = 0;
    const DbmReadRequest q{5, 100, 2};
    ModuleMessage w{};
    // An error answer, an answer for other points, one cut inside its first slot.
    ModuleMessage a = xAnswer(100, {}, uLen, true);
    EXPECT_EQ(xComposeQueueWrite(a, uLen, q, file, w).uSendLen, 0u);
    a = xAnswer(200, {{PT_UINT16, 200}}, uLen);
    EXPECT_EQ(xComposeQueueWrite(a, uLen, q, file, w).uSendLen, 0u);
    a = xAnswer(100, {{PT_UINT16, 100}, {PT_UINT16, 101}}, uLen);
    // The 12 bytes are RTU, address and count. The 6 after them cover the first descriptor and two
    // bytes more, so the slot is incomplete and no point is counted.
    const QueueLoad x = xComposeQueueWrite(a, MSG_HEAD_LEN + 12 + 6, q, file, w);
    EXPECT_EQ(x.lVisited, 0);
}

TEST(QueueLoad, AFullMessageEndsTheLoadWithWhatFits) {
    using namespace saltrune::dbm;
    // Alternating types: a block per point, more than one message holds.
    std::vector<Slot> slots;
    for (int32_t k = 0; k < 500; ++k) slots.push_back({k % 2 ? PT_UINT8 : PT_SINT8, k});
    // The file must outlast the points that fit; otherwise the walk would end for want of bytes
    // and bNoRoom would stay untested.
    const std::vector<uint8_t> file(QUEUE_FILE_MAX, 0x5A);
    size_t uLen = 0;
    const DbmReadRequest q{5, 0, 500};
    const ModuleMessage a = xAnswer(0, slots, uLen);
    ModuleMessage w{};
    const QueueLoad x = xComposeQueueWrite(a, uLen, q, file, w);
    EXPECT_TRUE(x.bNoRoom);
    ASSERT_GT(x.uSendLen, 0u);
    EXPECT_LE(x.uSendLen, MSG_TEXT_MAX);
    int32_t lRtu = 0;
    const std::vector<Block> b = xBlocks(w, x.uSendLen, lRtu);
    // Every point opens its own block here, so the two counts agree only if the point that found
    // no room is left out of lVisited.
    EXPECT_EQ(static_cast<int32_t>(b.size()), x.lVisited);
    // Addresses run from 0 without gaps, so after three visited points the last block would be at
    // address 2.
    EXPECT_EQ(b.back().lAddress, x.lVisited - 1);
}

}  // namespace
