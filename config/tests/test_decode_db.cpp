// Point-database objects: field tables, dead bands, blocking, initial values,
// segment databases, time stamps, alias and tag names, host tables, the
// load/store file and SOS tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "front/console.hpp"
#include "front/report.hpp"
#include "database/decode_db.hpp"
#include "model/model.hpp"
#include "front/uff_object.hpp"
#include "database/database_rows.hpp"
#include "test_support.hpp"

namespace {

using uff_test::Capture;
using uff_test::sNoCr;
using uff_test::sReadAll;

using Bytes = std::vector<uint8_t>;

// Counts overlapping matches too, because the search resumes one character after the last hit and
// not past its end.
size_t uCount(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

// Little-endian object bytes.
struct B {
    // The add calls return the object itself, so records chain in field order. A finished object
    // is taken out through b.
    Bytes b;
    // Keeps only the low 8 bits of v. u16 and u32 rely on this: u16(0x1234) passes 0x1234 and then
    // 0x12, which stores 34 12.
    B& u8(unsigned v) {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    B& u16(unsigned v) { return u8(v).u8(v >> 8); }
    B& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    // Writes exactly width bytes: a shorter text is padded with NULs and a longer one is cut. A
    // text that fills the field gets no terminator.
    B& text(const std::string& s, size_t width) {
        for (size_t i = 0; i < width; ++i) u8(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
        return *this;
    }
    B& bytes(const Bytes& x) {
        b.insert(b.end(), x.begin(), x.end());
        return *this;
    }
};

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t rd32(const uint8_t* p) { return rd16(p) | (static_cast<uint32_t>(rd16(p + 2)) << 16); }

// Expected words are compared as bits, since a dead band's 32-bit word may hold either an integer
// or a real. memcpy reads the bits without breaking the aliasing rules.
uint32_t uFloatBits(float f) {
    uint32_t w;
    std::memcpy(&w, &f, 4);
    return w;
}

// A table object: u32 byte count, then the records.
Bytes vTable(const Bytes& records, int64_t length = -1) {
    // A negative length stands for the true size of the records. Another value is written as
    // given, so a test can make the length word disagree with the bytes behind it. The parameter
    // is 64 bits wide so that -1 stays apart from every u32 length.
    return B().u32(length < 0 ? static_cast<uint32_t>(records.size()) : static_cast<uint32_t>(length)).bytes(records).b;
}

class DbObjects : public ::testing::Test {
protected:
    void SetUp() override {
        uff::vResetModel();
        uff::S = uff::Settings{};
        uff::SetPrintLevel(0);
        out_ = std::tmpfile();
        dbg_ = std::tmpfile();
        // Has to come after the settings were replaced by defaults, which would otherwise
        // overwrite the pointer again.
        uff::S.pDbg = dbg_;
        uff::vConsoleFds(STDIN_FILENO, fileno(out_));
    }
    void TearDown() override {
        // The console goes back to standard output and the settings lose their log pointer before
        // the files are closed, so neither still refers to a closed file.
        uff::vConsoleFds(STDIN_FILENO, STDOUT_FILENO);
        uff::S = uff::Settings{};
        uff::vResetModel();
        std::fclose(out_);
        std::fclose(dbg_);
    }
    std::string sOut() {
        std::string s = sReadAll(out_);
        // Carriage returns are taken out of the report so that expected texts need only "\n". sDbg
        // leaves them in, and InitOverlapsRemoved expects one at the end of its log line.
        std::erase(s, '\r');
        return s;
    }
    std::string sDbg() { return sReadAll(dbg_); }

    // Runs a body over bytes that stay alive in the fixture (nodes point into them).
    uff::UffObject& xRun(void (*body)(uff::UffObject&), const char* name, const Bytes& bytes) {
        // Both lists hold pointers, so growing them moves neither the bytes nor the objects. pData
        // and the returned reference therefore stay valid over later runs in the same test.
        keep_.push_back(std::make_unique<Bytes>(bytes));
        objs_.push_back(std::make_unique<uff::UffObject>());
        uff::UffObject& o = *objs_.back();
        // Up to 12 characters are copied, enough for the longest names used here, such as
        // init01020003. The name must be set before the body runs, because channel, circuit and
        // instance are read from its digits; the rt test finds name cut down to "rt" afterwards.
        std::strncpy(o.name, name, 12);
        std::strncpy(o.shown, name, 12);
        o.uSize = static_cast<uint32_t>(bytes.size());
        // An arbitrary file position. It reappears in the report, as in "102 bytes @ 128" in the
        // host table test.
        o.uOffset = 128;
        o.pData = keep_.back()->data();
        o.lRemaining = 1;
        body(o);
        return o;
    }
    // Refers to the latest run only, so a check on an object's bytes has to come before the next
    // xRun.
    const uint8_t* pLastBytes() const { return keep_.back()->data(); }

    std::FILE* out_ = nullptr;
    std::FILE* dbg_ = nullptr;
    std::vector<std::unique_ptr<Bytes>> keep_;
    std::vector<std::unique_ptr<uff::UffObject>> objs_;
};

// The fields stand in the order vRt writes them, giving 6 bytes per record.
struct RtRec {
    uint16_t count, type, address;
};
Bytes vRt(const std::vector<RtRec>& recs) {
    B b;
    for (const auto& r : recs) b.u16(r.count).u16(r.type).u16(r.address);
    return vTable(b.b);
}

// The entry with count 0 yields no record, so six entries give five. Two types carry bit 7, which
// is reported as Non-RBE and moves to bit 31 in the node. The low bits are translated to another
// code: 4 becomes 5, 7 becomes 10, 10 becomes 13 and 14 stays 14.
const std::vector<RtRec> kSixEntries = {{10, 4, 100}, {0, 4, 50}, {5, 0x87, 20}, {3, 10, 7}, {8, 14, 200}, {2, 0x8E, 300}};

// ------------------------------------------------------------------ rt

TEST_F(DbObjects, RtSixEntriesSortedWithBlobRankAndPointCount) {
    const auto& o = xRun(uff::vBodyRtdb, "rt0102003", vRt(kSixEntries));
    ASSERT_EQ(uff::M.db.rtdbs.size(), 1u);
    const uff::RtdbNode& n = *uff::M.db.rtdbs.head();
    EXPECT_EQ(n.lChannel, 1);
    EXPECT_EQ(n.lCircuit, 2);
    EXPECT_EQ(n.lInstance, 3);
    EXPECT_STREQ(o.name, "rt");
    ASSERT_EQ(n.records.size(), 5u);
    // Positions count from 1 in the object's order and include the dropped entry, so the blob,
    // fourth in the table, keeps 4 although it sorts first. Its address 7 was replaced by 3; the
    // records stand in ascending address order.
    const uint32_t positions[] = {4, 3, 1, 5, 6}, addresses[] = {3, 20, 100, 200, 300};
    const uint32_t types[] = {13, 0x8000000A, 5, 14, 0x8000000E};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(n.records[i].uPosition, positions[i]) << i;
        EXPECT_EQ(n.records[i].uAddress, addresses[i]) << i;
        EXPECT_EQ(n.records[i].uType, types[i]) << i;
    }
    // The counts of the five records add up to 28, so not every type adds its whole count to the
    // points.
    EXPECT_EQ(n.uPointCount, 19u);
    EXPECT_EQ(n.uRecordCount, 5u);
    // The node's size is counted at 24 bytes a record, 5 * 24, and not at the 6 bytes an entry has
    // in the object.
    EXPECT_EQ(n.uRecordBytes, 120u);
    // Skips the length word and three 6-byte records, then the count and type of the fourth, to
    // reach the blob's address.
    EXPECT_EQ(rd16(pLastBytes() + 4 + 3 * 6 + 4), 7) << "the rank goes to the record, the object is never written";
    EXPECT_EQ(sDbg(), "Rtdb 3 has 5 Fields 120 bytes\n");
    const std::string s = sOut();
    EXPECT_NE(s.find("\n    Count         Data-Type Address\n    =====  ================ ======="), std::string::npos);
    EXPECT_NE(s.find("\n        5 Non-RBE   REAL32      20"), std::string::npos);
    // The pieces spell out the columns: the middle one is the blank RBE column, and the last shows
    // the replaced address 3.
    EXPECT_NE(s.find(std::string("\n        3 ") + "       " + "     BLOB" + "       3"), std::string::npos) << s;
    EXPECT_NE(s.find("\n        2 Non-RBEEVENTS Qs     300\n    ------------------------\n"), std::string::npos);
}

TEST_F(DbObjects, RtBlobAnyAddrKeepsTheAddress) {
    // With this option the blob keeps its own address 7 in the node and in the report. It still
    // sorts first, as 7 is below 20.
    uff::S._alCustFlags[uff::OPT_BLOB_ANY_ADDR] = 1;
    xRun(uff::vBodyRtdb, "rt0102003", vRt(kSixEntries));
    const uff::RtdbNode& n = *uff::M.db.rtdbs.head();
    EXPECT_EQ(n.records[0].uAddress, 7u);
    EXPECT_EQ(n.records[0].uPosition, 4u);
    EXPECT_EQ(rd16(pLastBytes() + 4 + 3 * 6 + 4), 7);
    EXPECT_NE(sOut().find(std::string("\n        3 ") + "       " + "     BLOB" + "       7"), std::string::npos);
}

TEST_F(DbObjects, RtEdgeTables) {
    // L = 0: an RTDB without records.
    xRun(uff::vBodyRtdb, "rt0102003", vRt({}));
    // An empty table still makes a node, so the four runs of this test end with four nodes.
    EXPECT_EQ(uff::M.db.rtdbs.last()->uRecordCount, 0u);
    EXPECT_EQ(uff::M.db.rtdbs.last()->uPointCount, 0u);

    // An unknown code is reported with the whole type word and kept as type 0.
    xRun(uff::vBodyRtdb, "rt0102004", vRt({{4, 0x8C, 9}}));
    // 140 is 0x8C, the type with its Non-RBE bit. The record is kept with code 0, and that bit
    // survives as bit 31, which gives 0x80000000.
    EXPECT_NE(sOut().find("\nERROR: Unknown Data Type 140"), std::string::npos);
    ASSERT_EQ(uff::M.db.rtdbs.last()->records.size(), 1u);
    EXPECT_EQ(uff::M.db.rtdbs.last()->records[0].uType, 0x80000000u);

    // A length past the object keeps the records inside it.
    Bytes b = vRt({{1, 4, 10}, {2, 4, 20}});
    // Two records take 12 bytes, and the length word now claims 60. The body logs the claim and
    // reads the two whole records that are there.
    b[0] = 60;
    xRun(uff::vBodyRtdb, "rt0102005", b);
    EXPECT_EQ(uff::M.db.rtdbs.last()->uRecordCount, 2u);
    EXPECT_NE(sDbg().find("ERROR: @@rt0102005@@ table of 60 bytes"), std::string::npos);

    // Shorter than the length word.
    xRun(uff::vBodyRtdb, "rt0102006", Bytes{1, 2});
    EXPECT_EQ(uff::M.db.rtdbs.last()->uRecordCount, 0u);
    EXPECT_EQ(uff::M.db.rtdbs.size(), 4u);
}

// ------------------------------------------------------------ dead bands

TEST(DbndValueWord, TextRule) {
    // Three readings meet here. Plain digits are an integer, held at 0xFFFFFFFF when too large for
    // 32 bits. A text with a point is a real with its sign turned, so "2.5" gives -2.5. A minus
    // before digits alone gives a positive fraction: 5 is divided by 10, 25 by 1000 and 125 by
    // 100000.
    const struct {
        const char* text;
        uint32_t word;
    } cases[] = {
        {"-5", uFloatBits(0.5f)},       {"-25", uFloatBits(0.025f)},   {"-10", uFloatBits(0.01f)},
        {"-125", uFloatBits(0.00125f)}, {"2.5", uFloatBits(-2.5f)},    {"-2.5", uFloatBits(2.5f)},
        {"7", 7},                       {"0", 0},                      {"", 0},
        {"12345678901", 0xFFFFFFFFu},   {"-1", uFloatBits(0.1f)},      {".5", uFloatBits(-0.5f)},
    };
    for (const auto& c : cases) {
        // "12345678901" fills all 11 bytes and leaves no NUL, so the conversion has to stop at the
        // length it is given.
        char field[11] = {};
        std::memcpy(field, c.text, std::strlen(c.text));
        EXPECT_EQ(uff::uDbndValueWord(field, 11), c.word) << c.text;
    }
}

// The value is kept as text because vDb writes it in one of two forms.
struct DbRec {
    uint16_t field, offset, count;
    std::string value;
};
Bytes vDb(const std::vector<DbRec>& recs, bool text) {
    B b;
    for (const auto& r : recs) {
        // The text form has 17 bytes a record, 6 and an 11-byte value; the other has 8, with a
        // 16-bit value. In the second form the text must start with a number, or std::stoul
        // throws.
        b.u16(r.field).u16(r.offset).u16(r.count);
        if (text)
            b.text(r.value, 11);
        else
            b.u16(static_cast<unsigned>(std::stoul(r.value)));
    }
    return vTable(b.b);
}

TEST_F(DbObjects, DbFormByCustomer) {
    // The record carries no mark of its form; the customer setting decides. An empty name and
    // DRUMMEL in either case give 16-bit values, another name gives the text form.
    const struct {
        const char* customer;
        bool text;
    } cases[] = {{"", false}, {"DRUMMEL", false}, {"drummel", false}, {"Acme", true}};
    for (const auto& c : cases) {
        uff::vResetModel();
        uff::S._sCustomer = c.customer;
        // Field 1 at offset 0 with count 10 covers offsets 0 to 9, so the entry at offset 5
        // overlaps it. The text form drops that one and keeps two entries, while the 16-bit form
        // keeps all three. In both, entries are sorted by field and then offset, so the last
        // record comes first.
        const std::vector<DbRec> recs = {{2, 0, 1, "9"}, {1, 5, 1, "8"}, {1, 0, 10, "7"}};
        xRun(uff::vBodyDbnd, "db0102003", vDb(recs, c.text));
        const uff::DeadbandNode& n = *uff::M.db.dbnds.head();
        EXPECT_EQ(n.lChannel, 1);
        EXPECT_EQ(n.lInstance, 3);
        ASSERT_EQ(n.entries.size(), c.text ? 2u : 3u) << c.customer << ": only the text form drops overlaps";
        EXPECT_EQ(n.entries[0].uField, 1u);
        EXPECT_EQ(n.entries[0].uOffset, 0u);
        EXPECT_EQ(n.entries[0].uValue, 7u);
        // An entry counts for 16 bytes here whichever form it was read from.
        EXPECT_EQ(n.uEntryBytes, 16 * n.entries.size());
    }
    const std::string s = sOut();
    // The report lists the rows as they stand in the object: field 2 is printed, and the row
    // closing the text table is the record that sorts first in the node.
    EXPECT_NE(s.find("\n        2      0     1     9"), std::string::npos);
    EXPECT_NE(s.find("\n        1      0    10 7\n    -------------------------\n"), std::string::npos);
}

TEST_F(DbObjects, DbTextFormOverlapsAreDeletedAndLogged) {
    uff::S._sCustomer = "Acme";
    xRun(uff::vBodyDbnd, "db0102003",
         vDb({{1, 0, 10, "1"}, {1, 0, 3, "2"}, {1, 2, 1, "3"}, {1, 4, 2, "2.5"}, {2, 0, 5, "5"}, {2, 3, 4, "6"}}, true));
    const uff::DeadbandNode& n = *uff::M.db.dbnds.head();
    // In field 1 the first entry covers offsets 0 to 9 and takes out the three others. In field 2,
    // offsets 0 to 4 are kept, and the entry covering 3 to 6 goes whole, although 5 and 6 are not
    // covered by the one kept.
    ASSERT_EQ(n.entries.size(), 2u);
    EXPECT_EQ(n.entries[0].uField, 1u);
    EXPECT_EQ(n.entries[0].uCount, 10u);
    EXPECT_EQ(n.entries[1].uField, 2u);
    EXPECT_EQ(n.entries[1].uCount, 5u);
    EXPECT_EQ(n.uEntryBytes, 32u);
    const std::string d = sDbg();
    EXPECT_EQ(uCount(d, "ERROR: Deleting Overlapped DBand["), 4u);
    // The index is 1 both times because a deletion moves the later entries down, so the next
    // candidate lands in the same place.
    EXPECT_NE(d.find("ERROR: Deleting Overlapped DBand[1] Field=1, Offset=0 Value=0x2\n"
                     "ERROR: Deleting Overlapped DBand[1] Field=1, Offset=2 Value=0x3\n"),
              std::string::npos);
    // The text "2.5" becomes -2.5, whose bits are 0xC0200000; the log shows them without the sign
    // bit.
    EXPECT_NE(d.find("ERROR: Deleting Overlapped DBand[1] Field=1, Offset=4 Value=0x40200000\n"), std::string::npos)
        << "bit 31 of the negated real is not shown";
    // After the last deletion the log lists the table that remains, with the entries numbered
    // anew.
    EXPECT_NE(d.find("ERROR: Deleting Overlapped DBand[2] Field=2, Offset=3 Value=0x6\n"
                     "NewTable[?]=Field,Offset,Count,Value(hex)\n"
                     "New-Dbnd[0]=1,0,10,0x1\nNew-Dbnd[1]=2,0,5,0x5\n"),
              std::string::npos)
        << d;
}

// ------------------------------------------------------------ blocking

TEST_F(DbObjects, BlocksSortedAndOverlapDropped) {
    // Records are start and count. Sorted they cover 100 to 109, 105 to 114 and 200, so the first
    // two overlap.
    const Bytes object = vTable(B().u16(200).u16(1).u16(105).u16(10).u16(100).u16(10).b);
    const auto& o = xRun(uff::vBodyBlocking, "bt0102003", object);
    EXPECT_FALSE(o.bSkipPause);
    EXPECT_EQ(Bytes(pLastBytes(), pLastBytes() + object.size()), object) << "sorted in the node, not in the object";
    ASSERT_EQ(uff::M.db.blocks.size(), 1u);
    const uff::BlockNode& n = *uff::M.db.blocks.head();
    EXPECT_EQ(n.lChannel, 1);
    EXPECT_EQ(n.lCircuit, 2);
    EXPECT_EQ(n.lInstance, 3);
    ASSERT_EQ(n.blocks.size(), 3u);
    EXPECT_EQ(n.blocks[0].uStart, 105u);
    EXPECT_EQ(n.blocks[1].uStart, 200u);
    // Of two overlapping blocks the one with the lower start is dropped. Its start is overwritten
    // with the marker and it ends up last, but its count stays, so code walking the blocks must
    // test the start.
    EXPECT_EQ(n.blocks[2].uStart, uff::BLOCK_DROPPED);
    EXPECT_EQ(n.blocks[2].uCount, 10u);
    EXPECT_EQ(n.blocks[0].uFlags, 0xC0u);
    // The dropped block is still counted: 3 blocks of 12 bytes.
    EXPECT_EQ(n.uBlockBytes, 36u);
    EXPECT_EQ(sDbg(), "ERROR: DataBlocking overlap @ 105 by 100\n");
    // Both overlapping blocks are printed, in sorted order, so the report does not show which one
    // was dropped; the debug log does.
    EXPECT_NE(sOut().find("\n          100        10\n          105        10"), std::string::npos);
}

TEST_F(DbObjects, EmptyBlockingTable) {
    // No records at all, a table of 2 bytes that is shorter than one 4-byte record, and an object
    // too short for its length word. Each ends in the same error and no node.
    const Bytes cases[] = {vTable({}), vTable(B().u16(1).b), Bytes{0, 0}};
    for (int abbr = 0; abbr < 2; ++abbr) {
        uff::S.AbbrOut = static_cast<int8_t>(abbr);
        for (const auto& b : cases) {
            const auto& o = xRun(uff::vBodyBlocking, "BT0102003", b);
            EXPECT_TRUE(o.bSkipPause);
        }
    }
    EXPECT_EQ(uff::M.db.blocks.size(), 0u);
    // Three cases in two report modes give six messages, so this error is printed in the
    // abbreviated report as well.
    EXPECT_EQ(uCount(sOut(), "\nERROR: empty blocking Table @@BT0102003@@\n"), 6u);
}

// ------------------------------------------------------------ init

Bytes vInit(const std::vector<std::pair<uint32_t, uint16_t>>& recs) {
    B b;
    // A record takes 38 bytes: address, count and a 32-byte text. The text repeats the address,
    // which shows whether a text moved together with its record.
    for (const auto& [a, c] : recs) b.u32(a).u16(c).text("v" + std::to_string(a), 32);
    return vTable(b.b);
}

TEST_F(DbObjects, InitOverlapsRemoved) {
    // Address 10 with count 5 covers 10 to 14. That takes out the record at 12, while the one at
    // 15 starts just behind and stays.
    xRun(uff::vBodyInit, "init01020003", vInit({{10, 5}, {12, 1}, {15, 2}}));
    const uff::InitValueNode& n = *uff::M.db.inits.head();
    EXPECT_EQ(n.lChannel, 1);
    EXPECT_EQ(n.lCircuit, 2);
    EXPECT_EQ(n.lInstance, 3);
    EXPECT_EQ(n.uBytes, 76u);
    ASSERT_EQ(n.entries.size(), 2u);
    EXPECT_EQ(n.entries[0].uAddress, 10u);
    EXPECT_EQ(n.entries[1].uAddress, 15u) << "the records behind move down";
    EXPECT_EQ(n.entries[1].wCount, 2u);
    EXPECT_STREQ(reinterpret_cast<const char*>(n.entries[1].abText.data()), "v15");
    // The message names the record that is kept, address 10 and count 5, and not the removed one.
    EXPECT_EQ(sDbg(), "ERROR: Remove Duplicate InitVal 10(5)\n\r");
    const std::string s = sOut();
    EXPECT_NE(s.find("\n\n    RtdbAddr  Count   Value (2/1 Rows)\n    ========  =====  =============\n"),
              std::string::npos);
    EXPECT_NE(s.find("\n        15     2  v15\n    ---"), std::string::npos) << s;
}

TEST_F(DbObjects, InitSortedInTheNode) {
    xRun(uff::vBodyInit, "init01020003", vInit({{300, 1}, {100, 1}}));
    EXPECT_EQ(rd32(pLastBytes() + 4), 300u) << "the object is never written";
    ASSERT_EQ(uff::M.db.inits.head()->entries.size(), 2u);
    EXPECT_EQ(uff::M.db.inits.head()->entries[0].uAddress, 100u);
    EXPECT_EQ(uff::M.db.inits.head()->entries[1].uAddress, 300u);
    EXPECT_EQ(uff::M.db.inits.head()->uBytes, 76u);
    EXPECT_LT(sOut().find("    100"), sOut().find("    300"));
}

// ------------------------------------------------------------ time stamps

TEST_F(DbObjects, TsOlderLayoutConverted) {
    for (int abbr = 0; abbr < 2; ++abbr) {
        // Without this the second pass would add another node, and head() would still return the
        // one from the first pass.
        uff::vResetModel();
        uff::S.AbbrOut = static_cast<int8_t>(abbr);
        // An older record has 7 bytes and a current one 9, so 21 bytes of table become 27 in the
        // node.
        const Bytes b = vTable(B().u16(1).u16(1).u16(0).u8(0x01).u16(1).u16(2).u16(0).u8(0x82).u16(7).u16(200).u16(0).u8(0x03).b);
        xRun(uff::vBodyTs, "ts0102003", b);
        ASSERT_EQ(uff::M.db.stamps.size(), 1u);
        const uff::TimeStampNode& n = *uff::M.db.stamps.head();
        EXPECT_EQ(n.lChannel, 1);
        EXPECT_EQ(n.lCircuit, 2);
        EXPECT_EQ(n.lInstance, 3);
        ASSERT_EQ(n.uBytes, 27u);
        const struct {
            uint16_t poll;
            uint32_t addr;
            uint16_t type;
            uint8_t fmt;
        } want[] = {{1001, 1, 13, 0x01}, {1002, 30001, 4, 0x82}, {7, 200, 4, 0x03}};
        for (size_t i = 0; i < 3; ++i) {
            ASSERT_EQ(n.entries.size(), 3u);
            const uff::TimeStampEntry& r = n.entries[i];
            EXPECT_EQ(r.wPoll, want[i].poll);
            EXPECT_EQ(r.uAddress, want[i].addr);
            EXPECT_EQ(r.wType, want[i].type);
            EXPECT_EQ(r.bFormat, want[i].fmt);
        }
    }
    const std::string s = sOut();
    EXPECT_EQ(s.find("\n\n    Poll#  TS@RTDB  Format   Type\n"), 0u) << "the converted table comes before the header";
    EXPECT_NE(s.find("\n    1001       1  UTF_STR 32bit cSec EVERY POLL"), std::string::npos) << s;
    EXPECT_NE(s.find("\n            1         2          0 32bit Pack Time  Post-Deadband"), std::string::npos);
    EXPECT_LT(s.find("@@ts0102003@@"), s.find("DataField"));
}

TEST_F(DbObjects, TsLengths) {
    // An older table of 20 bytes holds two records.
    xRun(uff::vBodyTs, "ts0102003", vTable(Bytes(20, 0), 20));
    // Two whole 7-byte records fit into 20 bytes and the last 6 bytes are left over. Converted,
    // the two take 2 * 9 bytes.
    EXPECT_EQ(uff::M.db.stamps.last()->uBytes, 18u);
    // A current table reaching past the object keeps its whole records.
    const Bytes cur = B().u32(0xFFFFFFFF).u32(27).u16(1).u32(40).u16(13).u8(0x83).b;
    xRun(uff::vBodyTs, "ts0102004", cur);
    const uff::TimeStampNode& n = *uff::M.db.stamps.last();
    EXPECT_EQ(n.uBytes, 9u);
    ASSERT_EQ(n.entries.size(), 1u) << "the current layout is copied entry by entry";
    EXPECT_EQ(n.entries[0].wPoll, 1u);
    EXPECT_EQ(n.entries[0].uAddress, 40u);
    EXPECT_EQ(n.entries[0].wType, 13u);
    EXPECT_EQ(n.entries[0].bFormat, 0x83u);
    EXPECT_NE(sOut().find("\n       1      40  ?UNKNOWNssmmhhDDMMYY POST DEADBANDING"), std::string::npos);
    EXPECT_NE(sDbg().find("ERROR: @@ts0102004@@ table of 27 bytes"), std::string::npos);
}

// ------------------------------------------------------------ tags

Bytes vTags(const std::vector<std::pair<int32_t, std::string>>& recs, size_t width) {
    B b;
    // Nothing in the object states the width of the name field, so the body has to find it from
    // the data.
    for (const auto& [a, s] : recs) b.u32(static_cast<uint32_t>(a)).text(s, width);
    return vTable(b.b);
}

TEST_F(DbObjects, TagsSortedAndCleaned) {
    // Blanks inside a name become underscores and commas become carets. The order of the remaining
    // records fits their address words modulo 100000, which are 3, 5 and 1234, and not the words
    // themselves.
    xRun(uff::vBodyTags, "tags01020003",
         vTags({{7, ""}, {8, " lead"}, {100005, "Tank 2,Level"}, {2 * 100000 + 3, "A"}, {1234, "TANK_1"}}, 32));
    // The width found in the first table is stored for the whole model, and later tables are held
    // against it.
    EXPECT_EQ(uff::M.db.uTagNameLength, 32);
    ASSERT_EQ(uff::M.db.tags.size(), 1u);
    const uff::TagNode& n = *uff::M.db.tags.head();
    EXPECT_EQ(n.lChannel, 1);
    EXPECT_EQ(n.lCircuit, 2);
    EXPECT_EQ(n.lInstance, 3);
    EXPECT_EQ(n.uBytes, 3u * 36) << "the empty name and the one led by a blank are dropped";
    const int32_t addr[] = {200003, 100005, 1234};
    const char* names[] = {"A", "Tank_2^Level", "TANK_1"};
    ASSERT_EQ(n.records.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(static_cast<int32_t>(n.records[i].uWord), addr[i]);
        EXPECT_EQ(n.records[i].sName, names[i]);
    }
    EXPECT_EQ(rd32(pLastBytes() + 4), 7u) << "the object is never written";
    EXPECT_NE(sOut().find("\n  RtdbAddr : TagName\n  ========   =======\n     200003 : A\n     100005 : Tank_2^Level"),
              std::string::npos);

    // Another name-field length would misread every tag record: skipped.
    xRun(uff::vBodyTags, "tags01020004", vTags({{1, "X"}, {2, "Y"}}, 16));
    EXPECT_EQ(uff::M.db.tags.size(), 1u);
    EXPECT_EQ(uff::M.db.uTagNameLength, 32);
    EXPECT_NE(sDbg().find("ERROR: @@tags01020004@@ tag names of 16 bytes"), std::string::npos);
    // The same length is taken.
    xRun(uff::vBodyTags, "tags01020005", vTags({{1, "X"}}, 32));
    EXPECT_EQ(uff::M.db.tags.size(), 2u);
}

TEST_F(DbObjects, TagsWithoutUsableLength) {
    // Nothing but a length word past the object.
    xRun(uff::vBodyTags, "tags01020003", B().u32(500).u32(9).b);
    EXPECT_EQ(uff::M.db.tags.size(), 0u);
    EXPECT_EQ(uff::M.db.uTagNameLength, 0);
    EXPECT_NE(sDbg().find("no tag-name length"), std::string::npos);
    // An empty table makes a node and leaves the length alone.
    xRun(uff::vBodyTags, "tags01020004", vTable({}));
    EXPECT_EQ(uff::M.db.tags.size(), 1u);
    EXPECT_EQ(uff::M.db.tags.head()->uBytes, 0u);
}

// The tag files show the order of equal keys, and the shell sort is not
// stable: the typed records take exactly the order the record bytes take.
TEST(TagSort, TypedRecordsSortLikeTheirBytes) {
    constexpr uint16_t kName = 4;
    std::vector<uff::TagRecord> typed;
    Bytes raw;
    for (int i = 0; i < 23; ++i) {
        // Makes many ties on purpose. The part below 100000 takes only the values 0 to 3, and some
        // words repeat in full: i = 1 and i = 21 both give 400003. For i = 0 the word is -200000,
        // which brings in a negative key.
        const int32_t word = (i * 7919) % 5 * 100000 + (i * 31) % 4 - (i % 6 == 0 ? 200000 : 0);
        // The running number makes each name unique, so the check can tell records with equal
        // words apart and see their order.
        const std::string name = "n" + std::to_string(i);
        typed.push_back({static_cast<uint32_t>(word), name});
        const Bytes rec = B().u32(static_cast<uint32_t>(word)).text(name, kName).b;
        raw.insert(raw.end(), rec.begin(), rec.end());
    }
    uff::vTagNameShellSort(typed);
    // Sorts the same records as raw bytes, 8 to a record: the word and a name field of 4.
    uff::vTagNameShellSort(static_cast<uint32_t>(typed.size()), raw.data(), kName);
    for (size_t i = 0; i < typed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(typed[i].uWord, rd32(raw.data() + i * (kName + 4)));
        EXPECT_EQ(typed[i].sName, uff::sField(raw.data() + i * (kName + 4) + 4, kName));
    }
}

// The entry layouts the nodes keep: bytes read into a record and written
// back come out as they went in, and a record cut short fails its read.
template <class R>
class EntryLayout : public ::testing::Test {};
using EntryTypes = ::testing::Types<uff::InitValueEntry, uff::TimeStampEntry, uff::VarAlias, uff::TCHostEntry,
                                    uff::RtEntry>;
// Runs the test below once for each entry type. A new type needs SIZE, bRead and bWrite to join
// the list.
TYPED_TEST_SUITE(EntryLayout, EntryTypes);

TYPED_TEST(EntryLayout, RoundTripAndShortRead) {
    Bytes in(TypeParam::SIZE);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>('A' + i % 26);  // no NUL: texts fill their field
    TypeParam r;
    saltrune::ByteReader rd(in.data(), in.size());
    ASSERT_TRUE(r.bRead(rd));
    // Nothing left means that SIZE agrees with the bytes bRead really takes.
    EXPECT_EQ(rd.uLeft(), 0u);
    // The buffer has one byte more than SIZE, so an entry that writes too much finds room and is
    // caught by uPos. The comparison leaves this spare byte out.
    Bytes out(TypeParam::SIZE + 1, 0xEE);
    saltrune::ByteWriter w(out.data(), out.size());
    ASSERT_TRUE(r.bWrite(w));
    EXPECT_EQ(w.uPos(), TypeParam::SIZE);
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), in);

    TypeParam cut;
    // One byte short of SIZE, so the read must fail even when only the last field is incomplete.
    saltrune::ByteReader shortRd(in.data(), in.size() - 1);
    EXPECT_FALSE(cut.bRead(shortRd));
}

// ------------------------------------------------------------ segments

Bytes vSegShort(const std::vector<std::array<unsigned, 3>>& recs) {
    B b;
    // Count, type and dead band, 4 bytes to a record. There is no address; the body works it out.
    for (const auto& r : recs) b.u8(r[0]).u8(r[1]).u16(r[2]);
    return vTable(b.b);
}

TEST_F(DbObjects, SegmentsMergeIntoOneNode) {
    xRun(uff::vBodySegment, "s0101000101", vSegShort({{3, 4, 10}, {2, 7, 0}}));
    xRun(uff::vBodySegment, "s0909000902", vSegShort({{4, 3, 0}}));
    // A plain RTDB in between gets its own node and does not end the merging: the next segment
    // object still goes into the first one.
    xRun(uff::vBodyRtdb, "rt0102003", vRt({{1, 4, 1}}));
    xRun(uff::vBodySegment, "s0101000100", vSegShort({{1, 9, 0}}));
    ASSERT_EQ(uff::M.db.rtdbs.size(), 2u);
    const uff::RtdbNode& n = *uff::M.db.rtdbs.head();
    EXPECT_EQ(n.lChannel, 1);
    EXPECT_EQ(n.lCircuit, 1);
    EXPECT_EQ(n.lInstance, 1) << "the later names are not used";
    ASSERT_EQ(n.records.size(), 4u);
    // Instance 1 starts at address 1 and instance 2 at 301. Within an object each record follows
    // the points of the one before, so 3 points at 1 put the next record at 4. The last object
    // also starts at 1, and its type 12 comes after the earlier type 5 at the same address.
    const uint32_t addresses[] = {1, 1, 4, 301}, types[] = {5, 12, 10, 4};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(n.records[i].uAddress, addresses[i]) << i;
        EXPECT_EQ(n.records[i].uType, types[i]) << i;
    }
    // Here each record adds its full count: 1 + 3 + 2 + 4.
    EXPECT_EQ(n.uPointCount, 10u);
    EXPECT_EQ(n.uRecordCount, 4u);
    EXPECT_EQ(n.uRecordBytes, 96u);
    const std::string s = sOut();
    EXPECT_NE(s.find("\n  Segment Database Instance 1, Address=1 without RBE, 16 bit Deadband\n"), std::string::npos);
    EXPECT_NE(s.find("\n  Segment Database Instance 2, Address=301 "), std::string::npos);
    EXPECT_NE(s.find("\n              3 UINT16            10  [  3 - 4 -    1 ]"), std::string::npos) << s;
    EXPECT_NE(s.find("\n              2 REAL32             0  [  2 - 7 -    4 ]"), std::string::npos);
    EXPECT_NE(s.find("??Unkown??? "), std::string::npos);

    // A new model begins a new segment database.
    uff::vResetModel();
    // Resetting the model must also end the merging, so this object opens a node of its own and
    // takes its numbers from its own name.
    xRun(uff::vBodySegment, "s0202000201", vSegShort({{1, 4, 0}}));
    ASSERT_EQ(uff::M.db.rtdbs.size(), 1u);
    EXPECT_EQ(uff::M.db.rtdbs.head()->lChannel, 2);
    EXPECT_EQ(uff::M.db.rtdbs.head()->records.size(), 1u);
}

TEST_F(DbObjects, SegmentLayouts) {
    // Length 36, size 40: an empty first text of digits gives the text form.
    Bytes text = vTable(Bytes(36, 0));
    // A table of 36 bytes could be two records of 18 bytes or nine of 4, so the content has to
    // decide. The second case below differs from this one in byte 8 alone, and that turns two rows
    // into nine.
    text[4 + 2 + 2 + 1] = '5';
    text[6] = 2, text[7] = 4;
    text[24] = 3, text[25] = 5;
    // The last two cases start with two bytes before the length word, and the first of them
    // selects YES or NO for RBE. The last one claims 54 bytes, three records, while two are
    // present; it prints two and logs the error.
    const struct {
        Bytes b;
        const char* form;
        size_t rows;
    } cases[] = {
        {text, "without RBE, 16 char String Deadband\n", 2},
        {[&] { Bytes b = text; b[8] = '1'; return b; }(), "without RBE, 16 bit Deadband\n", 9},
        {B().u8(1).u8(0).u32(36).bytes(Bytes(36, 0)).b, "uses RBE (YES), 16 char String Deadband ", 2},
        {B().u8(0).u8(0).u32(54).bytes(Bytes(36, 0)).b, "uses RBE (NO), 16 char String Deadband ", 2},
    };
    for (const auto& c : cases) {
        // A fresh file for each case keeps the row counts apart. The console must then be pointed
        // at it, because the descriptor from SetUp belongs to the file just closed.
        std::fclose(out_);
        out_ = std::tmpfile();
        uff::vConsoleFds(STDIN_FILENO, fileno(out_));
        xRun(uff::vBodySegment, "s0101000101", c.b);
        const std::string s = sOut();
        EXPECT_NE(s.find(c.form), std::string::npos) << s;
        EXPECT_EQ(uCount(s, "  [ "), c.rows) << c.form;
    }
    EXPECT_NE(sDbg().find("ERROR: @@s0101000101@@ table of 54 bytes"), std::string::npos);
}

// ------------------------------------------------------------ host tables

Bytes vHc(size_t hosts, int64_t length = -1, uint16_t flags = 6) {
    B b;
    // The fixed part takes 76 bytes including the length word, and each host adds 13: four address
    // bytes and a 9-byte adaptor name. Two hosts make the 102 bytes seen in the report.
    b.text("ATDT", 30).text("CONNECT", 16).text("NO CARRIER", 16).u16(2).u16(flags).u32(30).u16(2101);
    b.u32(length < 0 ? static_cast<uint32_t>(13 * hosts) : static_cast<uint32_t>(length));
    for (size_t i = 0; i < hosts; ++i) b.u8(10).u8(0).u8(0).u8(static_cast<unsigned>(i + 1)).text("eth" + std::to_string(i), 9);
    return b.b;
}

TEST_F(DbObjects, HostTableCapped) {
    // At most eight hosts are kept, and more are logged as an error. The fourth case claims 52
    // bytes, four hosts, but holds two, so the count follows the bytes that are there. An empty
    // table is no error.
    const struct {
        Bytes b;
        uint32_t count;
        bool error;
    } cases[] = {{vHc(2), 2, false}, {vHc(10), 8, true}, {vHc(9), 8, true}, {vHc(2, 52), 2, true}, {vHc(0), 0, false}};
    for (const auto& c : cases) {
        xRun(uff::vBodyTCHost, "hc0312", c.b);
        const uff::TCHostNode& n = *uff::M.db.tcHosts.last();
        EXPECT_EQ(n.lClient, 3);
        EXPECT_EQ(n.lTable, 12);
        EXPECT_EQ(n.uHostCount, c.count);
        ASSERT_EQ(n.hosts.size(), c.count);
        if (c.count) {
            // Host i has i + 1 as its last address byte, so the last host kept shows that the
            // table was cut at its end.
            EXPECT_EQ(n.hosts.back().abIp[3], c.count);
            EXPECT_EQ(n.hosts.back().sAdaptor, "eth" + std::to_string(c.count - 1));
        }
    }
    EXPECT_EQ(uCount(sDbg(), "ERROR: "), 3u);
    const std::string s = sOut();
    EXPECT_NE(s.find("@@hc0312@@     102 bytes @ 128  < TermClient(3/12) Host Connect Table >\n"), std::string::npos);
    EXPECT_NE(s.find("\n    Drop Connect on : DCD Input goes low"), std::string::npos);
    EXPECT_NE(s.find("\n    Success/Fail Msg: To Serial and TCP/IP Ports w/ Linefeed"), std::string::npos);
    EXPECT_NE(s.find("\n    Number of Hosts : 2\n       Host IP & Adaptor Name : 10.0.0.1 eth0"), std::string::npos);

    // 70 bytes do not even hold the 76-byte fixed part, so the count stays at the five nodes made
    // above.
    xRun(uff::vBodyTCHost, "hc0313", Bytes(70, 0));
    EXPECT_EQ(uff::M.db.tcHosts.size(), 5u) << "a short object makes no node";
}

// ------------------------------------------------------------ SOS

TEST_F(DbObjects, SosForms) {
    // Objects of 10 and 12 bytes are fixed records, and their size counts all but the first four
    // bytes. The others need a length word that matches: in the fifth case 37 bytes follow a
    // length of 36, so the table is unknown and is dumped. The sixth claims 99 bytes and is cut to
    // the 3 present.
    const struct {
        Bytes b;
        const char* title;
        uint32_t bytes;
    } cases[] = {
        {B().u16(7).u16(8).u16(9).u16(1).u16(2).b, "\n\n    HART SOS TABLE\n  Cmd Register: 7\n  Response Reg: 8\n  #Timeout4 ID: 9\n  Reserved    : 1/2", 6},
        {B().u16(1).u16(2).u16(3).u16(4).u16(5).u16(6).b, "\n\n    RDAC/DF1 SOS TABLE\n  Parameter 1 : 1", 8},
        {vTable(Bytes(36, 0)), "\n\n          MODBUS/GH SOS TABLE", 36},
        {vTable(B().u8(3).u16(0x1234).u16(5).u8(1).u8(4).u16(40).u16(7).u8(0).b), "\n\n          GE SRTP SOS TABLE", 12},
        {B().u32(36).bytes(Bytes(37, 0)).b, "\n    UNKNOWN SOS TABLE\n\n   24 00 00 00", 36},
        {B().u32(99).bytes(Bytes(3, 0)).b, "\n    UNKNOWN SOS TABLE\n", 3},
    };
    for (const auto& c : cases) {
        xRun(uff::vBodySos, "sos0102003", c.b);
        const uff::SosNode& n = *uff::M.db.sosMods.last();
        EXPECT_EQ(n.lChannel, 1);
        EXPECT_EQ(n.lCircuit, 2);
        EXPECT_EQ(n.lInstance, 3);
        EXPECT_EQ(n.uBytes, c.bytes) << c.title;
        ASSERT_EQ(n.object.size(), 4 + n.uBytes) << "the length word and the table, copied";
        EXPECT_EQ(n.object, Bytes(pLastBytes(), pLastBytes() + 4 + n.uBytes));
        EXPECT_NE(sOut().find(c.title), std::string::npos) << c.title;
    }
    const std::string s = sOut();
    // Only the low byte of 0x1234 is shown as the byte to copy.
    EXPECT_NE(s.find("\n       3 COPY 0x34 into TxBuff @ Offset 5"), std::string::npos);
    EXPECT_NE(s.find("\n       4 SKIP if RTDB data @ 00040 equals 7"), std::string::npos);
    EXPECT_EQ(uCount(s, "MemCopy !Valid      0"), 2u);
    EXPECT_NE(sDbg().find("Sos 3 has 36 bytes\n"), std::string::npos);
    EXPECT_EQ(uCount(sDbg(), "ERROR: "), 1u) << "only the table that is no fixed record";
}

// ------------------------------------------------------------ alias names, load/store

TEST_F(DbObjects, VnamesCleanedAndCapped) {
    B b;
    // Name and password take 42 bytes, so the length word lies at offset 42, the entries start at
    // 46 and the first alias text at 50. The length claims three entries of 28 bytes and two
    // follow.
    b.text("Pump Pod", 33).text("secret", 9).u32(3 * 28);
    b.u32(40001).text("flow rate 1", 20).u8(1).text("", 3);
    b.u32(40002).text("x", 20).u8(7).text("", 3);
    xRun(uff::vBodyVnames, "vnames050013", b.b);
    const uff::VarNode& n = *uff::M.db.vars.head();
    EXPECT_EQ(n.lChannel, 5);
    EXPECT_EQ(n.lPod, 13);
    EXPECT_STREQ(n.acPodName, "Pump Pod");
    EXPECT_STREQ(n.acPodPasswd, "secret");
    EXPECT_EQ(n.uTableBytes, 56u) << "the length is cut to the entries inside the object";
    EXPECT_EQ(rd32(pLastBytes() + 42), 84u) << "in the node, not in the object";
    ASSERT_EQ(n.aliases.size(), 2u);
    EXPECT_EQ(n.aliases[0].lRegister, 40001);
    // Blanks are removed and letters turned to upper case, in the node's copy only.
    EXPECT_EQ(n.aliases[0].sAlias, "FLOWRATE1");
    EXPECT_EQ(n.aliases[1].uMode, 7u);
    EXPECT_STREQ(reinterpret_cast<const char*>(pLastBytes() + 50), "flow rate 1");
    const std::string s = sOut();
    // The password is kept in the node but must not reach the report, which prints a placeholder.
    EXPECT_EQ(s.find("secret"), std::string::npos);
    EXPECT_NE(s.find("\n  Channel   : 5\n  Instance  : 13 (13)\n  POD Name  : Pump Pod\n  Password  : ?Hidden?"),
              std::string::npos);
    EXPECT_NE(s.find("\n      40001 :           FLOWRATE1 : Write to DBM"), std::string::npos);
    EXPECT_NE(s.find(": Unknown 0x7?"), std::string::npos);
}

TEST_F(DbObjects, LoadStoreFile) {
    B b;
    // The first word is -1, which the report must print as a signed number.
    for (int i = 0; i < 10; ++i) b.u32(static_cast<uint32_t>(i - 1));
    xRun(uff::vBodyLoadStore, "LS_FILE.BIN", b.b);
    EXPECT_EQ(uff::M.db.wLsFileSize, 40u);
    EXPECT_EQ(uff::M.db.sLsFileName, "LS_FILE.BIN");
    EXPECT_EQ(uff::M.db.lsFile, b.b);
    EXPECT_NE(sOut().find("\n    ========= =========\n      -1       0\n    2:       1"), std::string::npos) << sOut();
}

// ------------------------------------------------------------ abbreviated report

TEST_F(DbObjects, AbbreviatedReportPrintsNothingAndBuildsAll) {
    // Each body must still build its node when the report is off, so the checks below look at the
    // model and the output must be empty.
    uff::S.AbbrOut = 1;
    const struct {
        void (*body)(uff::UffObject&);
        const char* name;
        Bytes b;
    } cases[] = {
        {uff::vBodyRtdb, "rt0102003", vRt(kSixEntries)},
        {uff::vBodyDbnd, "db0102003", vDb({{1, 0, 1, "3"}}, false)},
        {uff::vBodyBlocking, "bt0102003", vTable(B().u16(5).u16(1).b)},
        {uff::vBodyInit, "init01020003", vInit({{1, 1}, {1, 1}})},
        {uff::vBodyTs, "ts0102003", vTable(B().u16(1).u16(1).u16(0).u8(1).b)},
        {uff::vBodyTags, "tags01020003", vTags({{1, "a b"}}, 8)},
        {uff::vBodyVnames, "vnames050013", B().text("p", 33).text("", 9).u32(28).u32(1).text("a b", 20).u32(0).b},
        {uff::vBodyTCHost, "hc0312", vHc(1)},
        {uff::vBodyLoadStore, "ls", Bytes(8, 1)},
        {uff::vBodySegment, "s0101000101", vSegShort({{1, 4, 0}})},
        {uff::vBodySos, "sos0102003", vTable(Bytes(18, 0))},
    };
    for (const auto& c : cases) EXPECT_TRUE(xRun(c.body, c.name, c.b).bSkipPause) << c.name;
    EXPECT_EQ(sOut(), "");
    // One node comes from the rt object and one from the segment object.
    EXPECT_EQ(uff::M.db.rtdbs.size(), 2u);
    EXPECT_EQ(uff::M.db.dbnds.size(), 1u);
    EXPECT_EQ(uff::M.db.blocks.size(), 1u);
    // Both records have address 1, so one of 38 bytes is left.
    EXPECT_EQ(uff::M.db.inits.head()->uBytes, 38u) << "the clean-up runs all the same";
    EXPECT_EQ(uff::M.db.stamps.head()->uBytes, 9u);
    EXPECT_EQ(uff::M.db.tags.size(), 1u);
    EXPECT_EQ(uff::M.db.tags.head()->records.at(0).sName, "a_b");
    EXPECT_EQ(uff::M.db.vars.head()->aliases.at(0).sAlias, "AB");
    EXPECT_EQ(uff::M.db.tcHosts.size(), 1u);
    EXPECT_EQ(uff::M.db.wLsFileSize, 8u);
    EXPECT_EQ(uff::M.db.sosMods.size(), 1u);
}

// ------------------------------------------------------------ copies

// Every body only reads its object: the bytes stay as they were, and what the
// node keeps is its own copy, untouched when the object's bytes change later
// (the loaded image is no store for the model).
TEST_F(DbObjects, BodiesReadTheirObjectAndKeepCopies) {
    B vn;
    vn.text("pod", 33).text("pw", 9).u32(2 * 28).u32(7).text("a b", 20).u32(1).u32(8).text("c", 20).u32(2);
    B ls;
    for (int i = 0; i < 4; ++i) ls.u32(static_cast<uint32_t>(10 + i));
    // All cases run in one model without a reset, so the checks look at last(). The names and
    // types are chosen so that no case disturbs a later one; both ts layouts, for example, add a
    // node each.
    const struct {
        const char* name;
        void (*body)(uff::UffObject&);
        Bytes b;
        std::function<void()> check;  // the node's contents, after the object's bytes were overwritten
    } cases[] = {
        {"rt0102003", uff::vBodyRtdb, vRt(kSixEntries),
         [] {
             const auto& r = uff::M.db.rtdbs.last()->records;
             ASSERT_EQ(r.size(), 5u);
             EXPECT_EQ(r[0].uAddress, 3u) << "the blob's rank";
             EXPECT_EQ(r[4].uAddress, 300u);
         }},
        {"bt0102003", uff::vBodyBlocking, vTable(B().u16(200).u16(1).u16(100).u16(10).b),
         [] {
             const auto& b = uff::M.db.blocks.last()->blocks;
             ASSERT_EQ(b.size(), 2u);
             EXPECT_EQ(b[0].uStart, 100u);
             EXPECT_EQ(b[1].uStart, 200u);
         }},
        {"init01020003", uff::vBodyInit, vInit({{20, 1}, {10, 5}, {12, 1}}),
         [] {
             const auto& e = uff::M.db.inits.last()->entries;
             ASSERT_EQ(e.size(), 2u);
             EXPECT_EQ(e[0].uAddress, 10u);
             // Address 10 with count 5 removes the record at 12, so the text of address 20 has to
             // follow its record to the second place.
             EXPECT_STREQ(reinterpret_cast<const char*>(e[1].abText.data()), "v20");
         }},
        {"ts0102003", uff::vBodyTs, vTable(B().u16(1).u16(2).u16(0).u8(0x81).b),
         [] {
             const auto& e = uff::M.db.stamps.last()->entries;
             ASSERT_EQ(e.size(), 1u);
             EXPECT_EQ(e[0].uAddress, 30001u);
             EXPECT_EQ(e[0].bFormat, 0x81u);
         }},
        {"ts0102004", uff::vBodyTs, B().u32(0xFFFFFFFF).u32(9).u16(3).u32(40).u16(8).u8(1).b,
         [] {
             const auto& e = uff::M.db.stamps.last()->entries;
             ASSERT_EQ(e.size(), 1u);
             EXPECT_EQ(e[0].wPoll, 3u);
             EXPECT_EQ(e[0].uAddress, 40u);
         }},
        {"tags01020003", uff::vBodyTags, vTags({{9, "b, c"}, {3, " x"}, {4, "a"}}, 8),
         [] {
             const auto& t = uff::M.db.tags.last()->records;
             ASSERT_EQ(t.size(), 2u);
             EXPECT_EQ(t[0].sName, "a");
             EXPECT_EQ(t[1].sName, "b^_c");
         }},
        {"vnames050013", uff::vBodyVnames, vn.b,
         [] {
             const auto& a = uff::M.db.vars.last()->aliases;
             ASSERT_EQ(a.size(), 2u);
             EXPECT_EQ(a[0].sAlias, "AB");
             EXPECT_EQ(a[1].lRegister, 8);
         }},
        {"hc0312", uff::vBodyTCHost, vHc(2),
         [] {
             const auto& h = uff::M.db.tcHosts.last()->hosts;
             ASSERT_EQ(h.size(), 2u);
             EXPECT_EQ(h[1].abIp[3], 2u);
             EXPECT_EQ(h[1].sAdaptor, "eth1");
         }},
        {"sos0102003", uff::vBodySos, vTable(Bytes(18, 5)),
         [] { EXPECT_EQ(uff::M.db.sosMods.last()->object, vTable(Bytes(18, 5))); }},
        {"ls", uff::vBodyLoadStore, ls.b, [&] { EXPECT_EQ(uff::M.db.lsFile, ls.b); }},
        {"s0101000101", uff::vBodySegment, vSegShort({{3, 4, 10}}),
         [] { EXPECT_EQ(uff::M.db.rtdbs.last()->records.at(0).uCount, 3u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        xRun(c.body, c.name, c.b);
        uint8_t* p = keep_.back()->data();
        // This comparison must come before the overwriting, as it shows that the body itself left
        // the bytes alone.
        EXPECT_EQ(Bytes(p, p + c.b.size()), c.b) << "the object is never written";
        // A node that still pointed into the object would now show 0xEE bytes, so the check passes
        // only on copied contents.
        std::memset(p, 0xEE, c.b.size());
        c.check();
    }
}

}  // namespace
