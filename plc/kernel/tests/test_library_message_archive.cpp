// The message archive's ring on real files, checked byte by byte against
// a model of the ring; the text table and the meter files through a
// program calling the blocks by the kernel's own registrar tables.
#include "kernel_fixture.hpp"

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "message_archive.hpp"
#include "saltrune/files/automation_config.hpp"
#include "saltrune/wire.hpp"
#include "spaces.hpp"

using namespace saltrune;
using namespace saltrune::plc;
using saltrune::plc::test::KernelFixture;
using saltrune::plc::test::xTakeErrors;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the message archive's ring file against expected bytes and a small independent model,
// then runs library blocks through a kernel program. The first half calls the archive and its scan
// directly on files in a temporary folder. The second half writes table, meter or queue files,
// starts the kernel image, sets inputs in analog values and message texts, runs one program and
// reads its outputs back the same way. Files that the start itself looks at must be written before
// it, and the working folder must be the temporary one because blocks open some files by relative
// name.
Bytes xFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    // A file that cannot be opened gives an empty vector, so a comparison with a ring fails
    // instead of crashing.
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A record is start mark, sequence number, length, text and end mark, so it takes the text's
// length plus 4: "abc" needs 7 bytes. The length is one byte, which limits a text to 255
// characters.
Bytes xRecord(uint8_t uSeq, const std::string& s) {
    Bytes b = {ARK_START, uSeq, static_cast<uint8_t>(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(ARK_END);
    return b;
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // string literal.
        char t[] = "/tmp/plc_files_XXXXXX";
        ASSERT_NE(::mkdtemp(t), nullptr);
        dir_ = t;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

using MessageArchive = TempDir;

TEST_F(MessageArchive, ThreeRecordsInTwentyBytesWrapByteForByte) {
    const std::string p = (dir_ / "ark").string();
    for (int k = 0; k < 3; ++k) ASSERT_EQ(lMessageArchive(p.c_str(), 20, "abc"), 0);
    // Records at 0 and 7; the third's header at 14..16, text 17..19, end mark at 0.
    const Bytes want = {0x03, 1, 3, 'a', 'b', 'c', 0x03, 0x02, 2, 3, 'a', 'b', 'c', 0x03,
                        0x02, 3, 3, 'a',  'b', 'c'};
    EXPECT_EQ(xFile(p), want);
    ASSERT_EQ(lMessageArchive(p.c_str(), 20, "abc"), 0);
    Bytes next = want;
    const Bytes r4 = xRecord(4, "abc");
    // The third record ended at offset 0, so the fourth takes 1 to 7. That overwrites the start
    // mark of the second record at 7, while the rest of it stays as leftover bytes.
    std::copy(r4.begin(), r4.end(), next.begin() + 1);
    EXPECT_EQ(xFile(p), next);
}

// The ring as it must stand after the records, each written after the one before.
Bytes xModel(size_t uCap, const std::vector<std::string>& msgs) {
    Bytes ring(uCap, 0);
    size_t at = 0;
    uint8_t seq = 0;
    for (const std::string& s : msgs) {
        // The three header bytes are never split over the end. With capacity 12, "abcdefg" takes
        // 11 bytes and leaves the offset at 11; 11 + 3 is past 12, so the next record starts at 0
        // and byte 11 keeps its old value.
        if (at + 3 > uCap) at = 0;
        seq = uNextSequence(seq);
        const Bytes r = xRecord(seq, s);
        // Text and end mark, unlike the header, may run past the end and go on at offset 0.
        for (size_t k = 0; k < r.size(); ++k) ring[(at + k) % uCap] = r[k];
        at = (at + r.size()) % uCap;
    }
    return ring;
}

struct RingCase {
    const char* what;
    int32_t lCap;
    std::vector<std::string> msgs;
};

TEST_F(MessageArchive, RingsFollowTheModelThroughWrapsAndSequenceTurns) {
    std::vector<std::string> many, mixed;
    // One-letter records take 5 bytes, so capacities 10 and 15 hold exactly two and three; 600 of
    // them carry the sequence past 255 twice.
    for (int k = 0; k < 600; ++k) many.push_back("a");
    // Lengths run from 0 to 8, so records take 4 to 12 bytes and meet the end of a 37-byte ring at
    // many different offsets.
    for (int k = 0; k < 700; ++k) mixed.push_back(std::string(static_cast<size_t>(k % 9), char('A' + k % 26)));
    const RingCase cases[] = {
        {"the last record ends at the file's end", 14, {"abc", "abc", "abc"}},
        {"a record of exactly the capacity", 20, {std::string(16, 'x'), std::string(16, 'y')}},
        {"header just before the end", 12, {"abcdefg", "hi", "jk"}},
        {"255 then 1, two records a ring", 10, many},
        // Three in the ring: 1, 2 stand before 255, which must not count as newer.
        {"255 then 1, three records a ring", 15, many},
        {"records of every length", 37, mixed},
    };
    int k = 0;
    for (const RingCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A file of its own for each case, so no ring starts with another case's records.
        const std::string p = (dir_ / ("ring" + std::to_string(k++))).string();
        for (const std::string& s : c.msgs) ASSERT_EQ(lMessageArchive(p.c_str(), c.lCap, s.c_str()), 0);
        EXPECT_EQ(xFile(p), xModel(static_cast<size_t>(c.lCap), c.msgs));
    }
}

// The scan follows records while the sequence numbers continue, and the offset is where the next
// record goes. In the ring with 7 at offset 0 and 3 at offset 4, 3 does not follow 7, so it is an
// older record and the write offset is 4.
TEST_F(MessageArchive, TheScanFindsTheWriteOffset) {
    struct ScanCase {
        const char* what;
        Bytes ring;
        // A record without its end mark is to be written over: one at 7 with 5 characters has its
        // end mark due at (7 + 3 + 5) % 10 = 5, finds 0 there, and the offset stays 7. An offset
        // without room for three header bytes becomes 0: 8 + 3 fits a ring of 11 but not one of
        // 10.
        size_t uOffset;
        // 0 means that no record was found. The number of a record with a missing end mark still
        // counts here, as the case with 4 shows.
        uint8_t uLast;
    } const cases[] = {
        {"all zero", Bytes(10, 0), 0, 0},
        {"no record, only noise", Bytes(10, 'A'), 0, 0},
        {"noise before the first record", {'x', 'y', 0x02, 9, 1, 'q', 0x03, 0, 0, 0}, 7, 9},
        {"a start mark without room for its header", {0, 0, 0, 0, 0, 0, 0, 0, 0x02, 1}, 0, 0},
        {"an older record stops the scan", {0x02, 7, 0, 0x03, 0x02, 3, 0, 0x03, 0, 0}, 4, 7},
        {"255 continues with 1", {0x02, 255, 0, 0x03, 0x02, 1, 0, 0x03, 0, 0, 0}, 8, 1},
        {"no room for the next header: back to 0", {0x02, 255, 0, 0x03, 0x02, 1, 0, 0x03, 0, 0}, 0, 1},
        {"a wrapped record's end mark missing", {0x00, 0, 0, 0, 0, 0, 0, 0x02, 4, 5}, 7, 4},
        {"a length far past a small ring", {0x02, 1, 250, 0x03}, 0, 1},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ArchiveScan x = xScanMessageArchive(c.ring);
        EXPECT_EQ(x.uOffset, c.uOffset);
        EXPECT_EQ(x.uLast, c.uLast);
    }
}

TEST_F(MessageArchive, RefusalsAndFailures) {
    // The name is padded so that folder, slash and name make 93 characters: with a folder of 21
    // that is 71 times 'n'.
    const std::string sLong = (dir_ / std::string(93 - dir_.string().size() - 1, 'n')).string();
    ASSERT_EQ(sLong.size(), 93u);
    struct Case {
        const char* what;
        std::string sPath;
        int32_t lCap;
        std::string sMsg;
        int32_t lResult;
    } const cases[] = {
        {"17 characters in 20", (dir_ / "a").string(), 20, std::string(17, 'x'), MESSARK_REFUSED},
        {"16 characters fill 20", (dir_ / "b").string(), 20, std::string(16, 'x'), MESSARK_OK},
        {"a path of 93", sLong, 20, "abc", MESSARK_OK},
        {"a path of 94", sLong + "x", 20, "abc", MESSARK_REFUSED},
        {"a negative capacity", (dir_ / "c").string(), -1, "", MESSARK_REFUSED},
        {"a capacity past the bound", (dir_ / "d").string(), MESSARK_CAPACITY_MAX + 1, "", MESSARK_REFUSED},
        {"a folder that is not there", (dir_ / "none" / "e").string(), 20, "abc", MESSARK_NO_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lMessageArchive(c.sPath.c_str(), c.lCap, c.sMsg.c_str()), c.lResult);
        // A refusal must come before the file is created, so a failed call leaves no empty ring
        // behind.
        if (c.lResult != MESSARK_OK) EXPECT_FALSE(fs::exists(c.sPath));
    }
    // A refused message leaves an existing ring as it was.
    const std::string p = (dir_ / "b").string();
    // This ring was filled by the 16-character case above; 17 characters need 21 bytes and must be
    // refused without touching it.
    const Bytes before = xFile(p);
    EXPECT_EQ(lMessageArchive(p.c_str(), 20, std::string(17, 'z').c_str()), MESSARK_REFUSED);
    EXPECT_EQ(xFile(p), before);
}

// ---- through a program ----

class Files : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        char t[] = "/tmp/plc_files_XXXXXX";
        ASSERT_NE(::mkdtemp(t), nullptr);
        dir_ = t;
        // The old working folder is remembered because the change applies to the whole process and
        // would reach later tests.
        old_ = fs::current_path();
        fs::current_path(dir_);
        ::setenv("SALTRUNE_ROOT", dir_.c_str(), 1);
        fs::create_directories(dir_ / "usr/saltrune/config");
        // The count is set by a free function and not through the kernel object, so a new kernel
        // alone is not relied on to clear it.
        vSetMeterCount(0);
    }
    void TearDown() override {
        // The kernel goes first, while its folder and environment are still there; the working
        // folder is left before it is deleted.
        KernelFixture::TearDown();
        ::unsetenv("SALTRUNE_ROOT");
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    void vStart() {
        ASSERT_EQ(uStart("library_queue.img"), 0);
        // Drops the messages of the start, so that a later look at the errors shows just those of
        // the run.
        xTakeErrors();
    }
    int32_t run(uint16_t uProgram) { return k->interp.tic_dec(k->blocks.blk_seq(uProgram)); }
    std::string m(uint16_t n) { return std::string(k->messages.sText(n)); }
    void setM(uint16_t n, const std::string& s) { k->messages.msg_write(n, s.size(), s.data()); }
    // The file name carries the space base, and the folder is the working folder of the test.
    // Written before the start, the table gets its room reserved; written after it, it does not.
    void vTable(const Bytes& b) {
        std::ofstream f(dir_ / ("st" + std::string(sSpaceBase())), std::ios::binary);
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    template <class Rec>
    void vWrite(const std::string& sName, const Rec& r) {
        // The buffer has the record's fixed size and starts as zeros, so the file always has that
        // full length.
        Bytes b(Rec::SIZE);
        ByteWriter w(b.data(), b.size());
        ASSERT_TRUE(r.bWrite(w));
        std::ofstream f(dir_ / "usr/saltrune/config" / sName, std::ios::binary);
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    fs::path dir_, old_;
};

// These numbers select the programs of the started image and have to agree with it.
enum : uint16_t { P_ARK = 1, P_TEXT, P_METERS, P_QUEUE };

// Pads the text with NULs to the fixed entry size; a text longer than an entry would be copied
// past the buffer.
Bytes xEntry(const std::string& s) {
    Bytes b(TEXT_ENTRY_SIZE, 0);
    std::copy(s.begin(), s.end(), b.begin());
    return b;
}

TEST_F(Files, TheTextTableGivesItsEntriesByIndex) {
    Bytes t = {'H', 'D', 'R', '!'};
    for (const char* s : {"first", "sixteen chars..."}) {
        const Bytes e = xEntry(s);
        t.insert(t.end(), e.begin(), e.end());
    }
    // 4 header bytes and two entries of 17: the second text has 16 characters, which just leaves
    // room for its NUL.
    ASSERT_EQ(t.size(), 38u);
    vTable(t);
    vStart();
    // Entries count from 1. An index past the last gives -1, while zero and negative ones give
    // status 0; in both cases the text becomes empty, so the text of the previous index does not
    // remain.
    struct Case {
        int32_t lIndex;
        int32_t lStatus;
        const char* sText;
    } const cases[] = {{1, 0, "first"}, {2, 0, "sixteen chars..."}, {3, -1, ""}, {0, 0, ""}, {-4, 0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lIndex);
        // The cast keeps the bit pattern, so -4 reaches the block as a negative number again.
        k->vSetAna(3, static_cast<uint32_t>(c.lIndex));
        run(P_TEXT);
        EXPECT_EQ(k->lAna(4), c.lStatus);
        EXPECT_EQ(m(3), c.sText);
    }
    EXPECT_TRUE(xTakeErrors().empty());
}

TEST_F(Files, AShortLastEntryIsReadOnlyAsFarAsTheFileGoes) {
    // 34 bytes count two entries; the second has 13 of its 17 bytes, no NUL.
    Bytes t = {0, 0, 0, 0};
    const Bytes e = xEntry("one");
    t.insert(t.end(), e.begin(), e.end());
    for (int k2 = 0; k2 < 13; ++k2) t.push_back('Z');
    vTable(t);
    vStart();
    k->vSetAna(3, 2);
    run(P_TEXT);
    EXPECT_EQ(k->lAna(4), 0);
    // Exactly the 13 bytes in the file: the text must stop there although no NUL ends it.
    EXPECT_EQ(m(3), std::string(13, 'Z'));
}

TEST_F(Files, ATableMissingAtTheStartIsNeverReadPastItsRoom) {
    // Started without the table file on purpose, so the room is fixed while there are no entries.
    vStart();
    k->vSetAna(3, 1);
    run(P_TEXT);
    EXPECT_EQ(k->lAna(4), -1);  // not there: no entries, tried again
    Bytes t = {0, 0, 0, 0};
    for (int i = 0; i < 5; ++i) {
        const Bytes e = xEntry("late");
        t.insert(t.end(), e.begin(), e.end());
    }
    vTable(t);
    // The same kernel runs on without a new start: the block sees the file now, but copying its
    // entries would go past the reserved room.
    run(P_TEXT);
    EXPECT_EQ(k->lAna(4), -2);  // there now, but the binding reserved no room for it
    EXPECT_EQ(m(3), "");
}

TEST_F(Files, MeterFilesByTheGroupsCount) {
    struct Case {
        // The group's count decides the width of the number in the file name: up to 99 meters two
        // digits, from 100 on three. So meter 5 is "meter05" with 99 and "meter005" with 100.
        uint16_t uMeters;
        const char* sFile;
    } const cases[] = {{12, "meter05"}, {150, "meter005"}, {99, "meter05"}, {100, "meter005"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uMeters);
        // Removes the previous case's files, so a meter file with the other width cannot be loaded
        // by mistake.
        fs::remove_all(dir_ / "usr/saltrune/config");
        fs::create_directories(dir_ / "usr/saltrune/config");
        vSetMeterCount(0);
        MeterGroupFile g;
        vSetCharField(g.acCustomer, "Acme Water");
        vSetCharField(g.acCampus, "North");
        g.wNumMeters = c.uMeters;
        vWrite("meters", g);
        MeterFile mf;
        vSetCharField(mf.acLoad, "Pump 5");
        vSetCharField(mf.acMultiplier, "2.5");
        mf.wFormat = 2;
        vWrite(c.sFile, mf);
        vStart();
        setM(4, "");
        k->vSetAna(7, 5);
        run(P_METERS);
        EXPECT_EQ(k->lAna(5), 0);
        EXPECT_EQ(m(4), "Acme Water");
        EXPECT_EQ(k->lAna(6), c.uMeters);
        EXPECT_EQ(k->lAna(8), 0);
        EXPECT_EQ(m(5), "Pump 5");
        // The analog value holds the bits of a float, so they are reinterpreted and not converted;
        // 2.5 is exact in binary and can be compared directly.
        EXPECT_EQ(std::bit_cast<float>(static_cast<uint32_t>(k->lAna(9))), 2.5f);
        EXPECT_EQ(k->lAna(10), 2);
        // A meter without its file: not loaded.
        k->vSetAna(7, 6);
        run(P_METERS);
        EXPECT_EQ(k->lAna(8), -2);
        // Reset first, so that the old kernel is gone before the new one is built; a plain
        // assignment would have both alive for a moment.
        k.reset();
        k = std::make_unique<Kernel>();
    }
}

TEST_F(Files, AMultiplierWithoutANumberIsZeroAndNoGroupIsNotLoaded) {
    MeterFile mf;
    vSetCharField(mf.acLoad, "Fan");
    vSetCharField(mf.acMultiplier, "n/a");
    // With no group file the count stays 0, which selects the two-digit name.
    vWrite("meter03", mf);
    vStart();
    k->vSetAna(7, 3);
    run(P_METERS);
    EXPECT_EQ(k->lAna(5), -2);  // no "meters"
    // The missing group does not stop the meter from loading, and a multiplier without digits is
    // no load error.
    EXPECT_EQ(k->lAna(8), 0);
    EXPECT_EQ(std::bit_cast<float>(static_cast<uint32_t>(k->lAna(9))), 0.0f);
}

TEST_F(Files, MessArkThroughTheBinding) {
    vStart();
    setM(1, "ark");
    setM(2, "hello");
    k->vSetAna(2, 30);
    run(P_ARK);
    EXPECT_EQ(k->lAna(1), 0);
    Bytes want(30, 0);
    const Bytes r = xRecord(1, "hello");
    // "hello" makes a record of 9 bytes; the other 21 of the new ring are zeros.
    std::copy(r.begin(), r.end(), want.begin());
    EXPECT_EQ(xFile(dir_ / "ark"), want);
    // One byte less than the 9 the record needs, so the binding must hand the refusal through as
    // its status.
    k->vSetAna(2, 8);
    run(P_ARK);
    EXPECT_EQ(k->lAna(1), MESSARK_REFUSED);
}

}  // namespace

namespace {

TEST_F(Files, WithoutARootAQueueFolderListsNothingAndLeavesNoScratchFiles) {
    fs::create_directories(dir_ / "usr/saltrune/q_file");
    fs::create_directories(dir_ / "tmp/saltrune");
    // With a file in the folder, an empty listing cannot come from an empty folder. The temporary
    // stream closes at the end of the statement, so the file is complete before the start.
    std::ofstream(dir_ / "usr/saltrune/q_file/A~~1_2_file~x") << "x";
    vStart();
    setM(6, "");
    // The old text here and the 9 below show that the program clears its outputs and does not just
    // leave them alone.
    setM(7, "stale");
    k->vSetAna(11, 9);
    run(P_QUEUE);
    EXPECT_EQ(m(7), "");
    EXPECT_EQ(k->lAna(11), 0);
    EXPECT_EQ(k->lAna(12), 0);
    // The scratch folder was created above, so this check means that nothing was left in it and
    // not that it was missing.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp/saltrune"));
}

}  // namespace
