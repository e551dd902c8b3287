// Database linking passes and the record splits they drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "database/link_db.hpp"
#include "model/model.hpp"
#include "build/passes.hpp"

namespace {

using namespace uff;
using Bytes = std::vector<uint8_t>;

// These sit in the low bits of uType, where the tests OR them with 0xC0, 0x80 or 0x80000000. The
// tag tests also shift them left by 26, so each has to fit in five bits.
constexpr uint32_t T_BOOL = 1, T_UINT16 = 5, T_REAL32 = 10;

// Gives the bit pattern of a float, since dead band values travel in uint32_t fields. memcpy
// avoids the undefined behaviour of a pointer cast: 0.5f gives 0x3F000000 and -0.5f gives
// 0xBF000000, the same word with the top bit set.
uint32_t uFloat(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Writes the low byte first whatever the byte order of the host, so 30 becomes 1E 00 00 00.
void vPut32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t uGet32(const uint8_t* p) {
    // Each byte is widened before its shift; a plain uint8_t would be promoted to int, and a high
    // top byte shifted by 24 would reach the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Sets the four input fields only. uDeadband and pInit keep what RtdbFieldRecord starts with, and
// the tables expect 0 and null for points that no entry covers.
RtdbFieldRecord xRec(uint32_t pos, uint32_t addr, uint32_t count, uint32_t type) {
    RtdbFieldRecord r;
    r.uPosition = pos;
    r.uAddress = addr;
    r.uCount = count;
    r.uType = type;
    return r;
}

// Builds small databases in the global model and catches the log of the linking code in a
// temporary file. The helpers append nodes in call order, which matters where several objects
// share channel, circuit and instance. Byte totals are filled in by hand because the log lines and
// RTU totals are checked against them.
class LinkDb : public ::testing::Test {
protected:
    // Also called between the cases of a table: a fresh model and log.
    void SetUp() override {
        uff::vResetModel();
        uff::S = uff::Settings{};
        // Table tests call SetUp again without TearDown, so the log of the previous case is closed
        // here or its handle would leak. keep_ is left alone, so buffers made before the loop
        // outlive the reset.
        if (log_) std::fclose(log_);
        log_ = std::tmpfile();
    }
    void TearDown() override {
        if (log_) std::fclose(log_);
        log_ = nullptr;
        uff::vResetModel();
        uff::S = uff::Settings{};
    }

    std::string sLog() {
        // The stream is switched from writing to reading, which needs a flush or a reposition in
        // between. Reading on to the end leaves the position there, so later log lines are
        // appended and a test may look at the log more than once.
        std::fflush(log_);
        std::string s;
        std::rewind(log_);
        char b[4096];
        for (size_t n; (n = std::fread(b, 1, sizeof b, log_)) > 0;) s.append(b, n);
        return s;
    }
    // Searches the whole log since the last SetUp, not just the output of the latest call.
    bool bLogHas(const std::string& line) { return sLog().find(line) != std::string::npos; }

    RtdbNode* pRtdb(int ch, int cir, int inst, std::vector<RtdbFieldRecord> recs) {
        RtdbNode* r = M.db.rtdbs.append();
        r->lChannel = ch, r->lCircuit = cir, r->lInstance = inst;
        // The points are summed and the records counted from their own vectors: recs is moved from
        // on the next line, so this loop has to come first. Fields of 10 and 4 points give
        // uPointCount 14, two records and 48 bytes.
        for (const auto& f : recs) r->uPointCount += f.uCount;
        r->records = std::move(recs);
        r->uRecordCount = static_cast<uint32_t>(r->records.size());
        r->uRecordBytes = 24 * r->uRecordCount;
        return r;
    }
    DeadbandNode* pDbnd(int ch, int cir, int inst, std::vector<DeadbandEntry> e) {
        DeadbandNode* d = M.db.dbnds.append();
        d->lChannel = ch, d->lCircuit = cir, d->lInstance = inst;
        // The size is taken before the move, which would leave e empty. One entry counts 16 bytes,
        // the figure the log reports as "Deadband 16 bytes".
        d->uEntryBytes = static_cast<uint32_t>(16 * e.size());
        d->entries = std::move(e);
        return d;
    }
    BlockNode* pBlock(int ch, int cir, int inst, std::vector<BlockEntry> b) {
        BlockNode* n = M.db.blocks.append();
        n->lChannel = ch, n->lCircuit = cir, n->lInstance = inst;
        // Twelve bytes per block, again worked out before the vector is moved away.
        n->uBlockBytes = static_cast<uint32_t>(12 * b.size());
        n->blocks = std::move(b);
        return n;
    }
    // Entries (address, count); texts "I0", "I1", ...
    InitValueNode* pInit(int ch, int cir, int inst, const std::vector<std::pair<uint32_t, uint16_t>>& e) {
        InitValueNode* n = M.db.inits.append();
        n->lChannel = ch, n->lCircuit = cir, n->lInstance = inst;
        for (size_t i = 0; i < e.size(); ++i) {
            // The reference is used only within its own turn of the loop, because the next
            // emplace_back may move the entries.
            InitValueEntry& x = n->entries.emplace_back();
            x.uAddress = e[i].first;
            x.wCount = e[i].second;
            std::snprintf(reinterpret_cast<char*>(x.abText.data()), x.abText.size(), "I%zu", i);
        }
        n->uBytes = static_cast<uint32_t>(e.size() * InitValueEntry::SIZE);
        return n;
    }
    // Hands out the address of the entry inside the node. Tests compare it with pInit, so a record
    // has to point at the node's own entry; an equal copy would fail.
    const InitValueEntry* pInitText(const InitValueNode* n, size_t i) { return &n->entries[i]; }

    RtuConfigNode* pRtu(int ch, int cir, int inst, int addr, int protocol, const char* name) {
        RtuConfigNode* u = M.rtu.rtus.append();
        u->lChannel = ch, u->lCircuit = cir, u->lInstance = inst, u->lAddress = addr, u->lProtocol = protocol;
        // Copies at most the size of the name field and writes no terminator, so a name that fills
        // the field has none.
        std::memcpy(u->acName, name, std::min(std::strlen(name), sizeof u->acName));
        return u;
    }
    // Tag object with records of 4 + 12 bytes (name field 12).
    TagNode* pTags(int ch, int cir, int inst, const std::vector<uint32_t>& words) {
        // The name length is a setting of the whole database, not of the node. With 12 a record
        // takes 16 bytes, so three words give the 48 bytes seen in the log.
        M.db.uTagNameLength = 12;
        TagNode* t = M.db.tags.append();
        t->lChannel = ch, t->lCircuit = cir, t->lInstance = inst;
        for (size_t i = 0; i < words.size(); ++i) t->records.push_back({words[i], "T" + std::to_string(i)});
        t->uBytes = static_cast<uint32_t>(words.size() * 16);
        return t;
    }
    Bytes& aKeep(size_t n) {
        // Each buffer has its own allocation, so a reference returned earlier stays valid when
        // keep_ grows and moves its pointers.
        keep_.push_back(std::make_unique<Bytes>(n, 0));
        return *keep_.back();
    }

    std::FILE* log_ = nullptr;
    std::vector<std::unique_ptr<Bytes>> keep_;
};

// --------------------------------------------------------------- splits

enum class Kind { Dbnd, Block, Init };

// One expected record after a split. It has no position field, because the test works that out
// from the source field that holds the address.
struct Want {
    uint32_t uAddr, uCount, uType, uDeadband;
    int iInit;  // index of the initial-value entry, -1 none
};

struct SplitCase {
    const char* sName;
    Kind kind;
    const char* sCustomer;
    std::vector<RtdbFieldRecord> fields;
    std::vector<std::vector<uint32_t>> entries;  // dead band: field, offset, count, value; block/init: start, count
    // Expected result of the counting function. No entries in the table overlap, so it equals the
    // number of records wanted; overlaps have a test of their own.
    uint16_t wCount;
    std::vector<Want> want;
};

// Dead band rows: a field of 10 points at 100 with an entry at offset 3 for 4 points splits into
// 100-102, 103-106 and 107-109, and only the middle part gets the value. For customer "Acme" on
// REAL32, a value with the top bit set is a float with that bit removed, so the bits of -0.5 give
// 0.5, while a plain 3 is converted to 3.0f. For "Drummel", or on an integer field, 0x80000003
// gives the integer 3.
const std::vector<SplitCase>& kSplits() {
    // Block rows: the first record of a block gets 0xC0 and the records that continue it get 0x80.
    // A block of 25 points at 100 over three fields of 10 takes 10, 10 and 5, and the last 5
    // points stay unblocked. Two adjacent blocks each start with 0xC0. Initial value rows: an
    // entry that crosses a field border is cut there, and both parts point at the same entry, as
    // with 105-109 and 110-114.
    static const std::vector<SplitCase> v = {
        {"dead band at the field start", Kind::Dbnd, "", {xRec(1, 100, 10, T_UINT16)}, {{1, 0, 4, 7}}, 2,
         {{100, 4, T_UINT16, 7, -1}, {104, 6, T_UINT16, 0, -1}}},
        {"dead band at an offset", Kind::Dbnd, "", {xRec(1, 100, 10, T_UINT16)}, {{1, 3, 4, 7}}, 3,
         {{100, 3, T_UINT16, 0, -1}, {103, 4, T_UINT16, 7, -1}, {107, 3, T_UINT16, 0, -1}}},
        {"adjacent dead bands", Kind::Dbnd, "", {xRec(1, 100, 10, T_UINT16)}, {{1, 0, 4, 7}, {1, 4, 6, 9}}, 2,
         {{100, 4, T_UINT16, 7, -1}, {104, 6, T_UINT16, 9, -1}}},
        {"adjacent dead bands at offsets", Kind::Dbnd, "", {xRec(1, 100, 10, T_UINT16)},
         {{1, 3, 4, 7}, {1, 7, 3, 9}}, 3,
         {{100, 3, T_UINT16, 0, -1}, {103, 4, T_UINT16, 7, -1}, {107, 3, T_UINT16, 9, -1}}},
        {"dead band past its field is cut", Kind::Dbnd, "", {xRec(1, 100, 10, T_UINT16)}, {{1, 8, 5, 7}}, 2,
         {{100, 8, T_UINT16, 0, -1}, {108, 2, T_UINT16, 7, -1}}},
        {"dead bands of two fields", Kind::Dbnd, "", {xRec(1, 100, 10, T_UINT16), xRec(2, 200, 4, T_UINT16)},
         {{1, 0, 10, 3}, {2, 2, 2, 5}}, 3,
         {{100, 10, T_UINT16, 3, -1}, {200, 2, T_UINT16, 0, -1}, {202, 2, T_UINT16, 5, -1}}},
        {"REAL32 text dead band 0.5", Kind::Dbnd, "Acme", {xRec(1, 100, 10, T_REAL32)},
         {{1, 0, 10, uFloat(-0.5f)}}, 1, {{100, 10, T_REAL32, uFloat(0.5f), -1}}},
        {"REAL32 integer dead band 3", Kind::Dbnd, "Acme", {xRec(1, 100, 10, T_REAL32)}, {{1, 0, 10, 3}}, 1,
         {{100, 10, T_REAL32, uFloat(3.0f), -1}}},
        {"REAL32 dead band at an offset", Kind::Dbnd, "Acme", {xRec(1, 100, 10, T_REAL32)}, {{1, 5, 5, 3}}, 2,
         {{100, 5, T_REAL32, 0, -1}, {105, 5, T_REAL32, uFloat(3.0f), -1}}},
        {"short-form REAL32 dead band stays an integer", Kind::Dbnd, "Drummel", {xRec(1, 100, 10, T_REAL32)},
         {{1, 0, 10, 0x80000003u}}, 1, {{100, 10, T_REAL32, 3, -1}}},
        {"integer dead band for another customer", Kind::Dbnd, "Acme", {xRec(1, 100, 10, T_UINT16)},
         {{1, 0, 10, 0x80000003u}}, 1, {{100, 10, T_UINT16, 3, -1}}},

        {"block over three fields", Kind::Block, "",
         {xRec(1, 100, 10, T_UINT16), xRec(2, 110, 10, T_UINT16), xRec(3, 120, 10, T_UINT16)}, {{100, 25}}, 4,
         {{100, 10, T_UINT16 | 0xC0, 0, -1},
          {110, 10, T_UINT16 | 0x80, 0, -1},
          {120, 5, T_UINT16 | 0x80, 0, -1},
          {125, 5, T_UINT16, 0, -1}}},
        {"block inside a field", Kind::Block, "", {xRec(1, 100, 10, T_UINT16)}, {{103, 4}}, 3,
         {{100, 3, T_UINT16, 0, -1}, {103, 4, T_UINT16 | 0xC0, 0, -1}, {107, 3, T_UINT16, 0, -1}}},
        {"adjacent blocks", Kind::Block, "", {xRec(1, 100, 10, T_UINT16)}, {{102, 3}, {105, 2}}, 4,
         {{100, 2, T_UINT16, 0, -1},
          {102, 3, T_UINT16 | 0xC0, 0, -1},
          {105, 2, T_UINT16 | 0xC0, 0, -1},
          {107, 3, T_UINT16, 0, -1}}},
        {"block on a no-RBE field", Kind::Block, "", {xRec(1, 100, 10, 0x80000000u | T_UINT16)}, {{100, 4}}, 2,
         {{100, 4, 0x80000000u | 0xC0 | T_UINT16, 0, -1}, {104, 6, T_UINT16, 0, -1}}},
        {"dropped block touches nothing", Kind::Block, "", {xRec(1, 100, 10, T_UINT16)}, {{9999999, 10}}, 1,
         {{100, 10, T_UINT16, 0, -1}}},

        {"initial values end to end", Kind::Init, "", {xRec(1, 100, 10, T_UINT16)}, {{100, 3}, {103, 7}}, 2,
         {{100, 3, T_UINT16, 0, 0}, {103, 7, T_UINT16, 0, 1}}},
        {"initial value inside a field", Kind::Init, "", {xRec(1, 100, 10, T_UINT16)}, {{104, 2}}, 3,
         {{100, 4, T_UINT16, 0, -1}, {104, 2, T_UINT16, 0, 0}, {106, 4, T_UINT16, 0, -1}}},
        {"initial value across two fields", Kind::Init, "", {xRec(1, 100, 10, T_UINT16), xRec(2, 110, 10, T_UINT16)},
         {{105, 10}}, 4,
         {{100, 5, T_UINT16, 0, -1},
          {105, 5, T_UINT16, 0, 0},
          {110, 5, T_UINT16, 0, 0},
          {115, 5, T_UINT16, 0, -1}}},
        {"initial value of a whole field", Kind::Init, "", {xRec(1, 100, 10, T_BOOL)}, {{100, 10}}, 1,
         {{100, 10, T_BOOL, 0, 0}}},
    };
    return v;
}

TEST_F(LinkDb, SplitsGiveTheRecordsOfTheirEntries) {
    for (const SplitCase& c : kSplits()) {
        SCOPED_TRACE(c.sName);
        SetUp();
        // Has to follow SetUp, which puts the settings back to their defaults.
        S._sCustomer = c.sCustomer;
        RtdbNode* r = pRtdb(1, 2, 3, c.fields);
        // Stays null for dead band and block cases. That does no harm, because their rows all have
        // iInit -1 and the lookup further down is then not evaluated.
        const InitValueNode* init = nullptr;
        uint16_t n = 0;
        if (c.kind == Kind::Dbnd) {
            std::vector<DeadbandEntry> e;
            for (const auto& x : c.entries) e.push_back({x[0], x[1], x[2], x[3]});
            DeadbandNode* d = pDbnd(1, 2, 3, e);
            // Counting comes first: its result sizes the split, and it may also shorten entries in
            // the node that run past their field.
            n = wCountRtdbDbndEntries(*r, *d, log_);
            vUpdateNewRtdbEntries(*r, *d, log_, n);
        } else if (c.kind == Kind::Block) {
            std::vector<BlockEntry> e;
            // The third member is the type word of the block, the 0xC0 expected on its first
            // record.
            for (const auto& x : c.entries) e.push_back({x[0], x[1], 0xC0});
            BlockNode* b = pBlock(1, 2, 3, e);
            n = wCountRtdbBlockEntries(*r, *b, log_);
            vUpdateNewRtdbBlocking(*r, *b, log_, n);
            EXPECT_EQ(b->blocks[0].uStart, c.entries[0][0]) << "the node keeps its blocks as read";
        } else {
            std::vector<std::pair<uint32_t, uint16_t>> e;
            for (const auto& x : c.entries) e.push_back({x[0], static_cast<uint16_t>(x[1])});
            InitValueNode* v = pInit(1, 2, 3, e);
            init = v;
            n = wCountRtdbInitEntries(*r, *v, log_);
            vUpdateNewRtdbInit(*r, *v, log_, n);
        }
        EXPECT_EQ(n, c.wCount);
        // Stops the whole test on a mismatch, since the loop below indexes both vectors by the
        // same i.
        ASSERT_EQ(r->records.size(), c.want.size());
        EXPECT_EQ(r->uRecordCount, c.want.size());
        EXPECT_EQ(r->uRecordBytes, 24 * c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            SCOPED_TRACE(i);
            const RtdbFieldRecord& g = r->records[i];
            const Want& w = c.want[i];
            EXPECT_EQ(g.uAddress, w.uAddr);
            EXPECT_EQ(g.uCount, w.uCount);
            EXPECT_EQ(g.uType, w.uType);
            EXPECT_EQ(g.uDeadband, w.uDeadband);
            EXPECT_EQ(g.pInit, w.iInit < 0 ? nullptr : pInitText(init, static_cast<size_t>(w.iInit)));
            // Finds the source field by address. The upper bound is exclusive, so 110 belongs to
            // the field that starts there and not to the one of 10 points at 100.
            for (const RtdbFieldRecord& f : c.fields)
                if (g.uAddress >= f.uAddress && g.uAddress < f.uAddress + f.uCount) {
                    EXPECT_EQ(g.uPosition, f.uPosition) << "a part keeps its field's position";
                }
        }
    }
}

TEST_F(LinkDb, DeadbandCountCutsAndReportsLongEntries) {
    // Field 1 has 10 points, so offset 8 leaves room for 2 of the 5 asked for; field 2 has 4
    // points for an entry of 9. That makes 100-107, 108-109 and 200-203, hence a count of 3. The
    // cut is written back into the node's entries, and the message differs with and without an
    // offset.
    RtdbNode* r = pRtdb(1, 2, 3, {xRec(1, 100, 10, T_UINT16), xRec(2, 200, 4, T_UINT16)});
    DeadbandNode* d = pDbnd(1, 2, 3, {{1, 8, 5, 7}, {2, 0, 9, 1}});
    EXPECT_EQ(wCountRtdbDbndEntries(*r, *d, log_), 3);
    EXPECT_EQ(d->entries[0].uCount, 2u);
    EXPECT_EQ(d->entries[1].uCount, 4u);
    EXPECT_TRUE(bLogHas("WARNING: Too Many Deadbands/Field/Offset (5/1/8), Truncate to 2\n\r"));
    EXPECT_TRUE(bLogHas("WARNING: Too many Deadbands(9) for Field-2. Truncating to 4\n\r"));
}

TEST_F(LinkDb, ShortFormDeadbandWritesItsValueLine) {
    RtdbNode* r = pRtdb(1, 2, 3, {xRec(1, 100, 10, T_UINT16)});
    DeadbandNode* d = pDbnd(1, 2, 3, {{1, 0, 4, 0x8000002Au}});
    // The inner call finishes before the update starts, so the update sees entries already cut and
    // counted.
    vUpdateNewRtdbEntries(*r, *d, log_, wCountRtdbDbndEntries(*r, *d, log_));
    EXPECT_TRUE(bLogHas("DRUMdb=0x2a\n"));
    EXPECT_EQ(r->records[0].uDeadband, 0x2Au);
}

// Overlapping entries make fewer records than counted: only records that
// hold points are kept and counted.
TEST_F(LinkDb, OverlappingEntriesLeaveNoEmptyRecords) {
    RtdbNode* r = pRtdb(1, 2, 3, {xRec(1, 100, 10, T_UINT16)});
    // The second entry starts inside the first and the third has no points. Four records are
    // counted, but only 100-104 and 105-109 come out.
    InitValueNode* v = pInit(1, 2, 3, {{100, 5}, {102, 5}, {102, 0}});
    const uint16_t n = wCountRtdbInitEntries(*r, *v, log_);
    EXPECT_EQ(n, 4);
    vUpdateNewRtdbInit(*r, *v, log_, n);
    ASSERT_EQ(r->records.size(), 2u);
    EXPECT_EQ(r->uRecordCount, 2u);
    EXPECT_EQ(r->uRecordBytes, 48u);
    EXPECT_EQ(r->records[0].uCount, 5u);
    EXPECT_EQ(r->records[0].pInit, pInitText(v, 0));
    EXPECT_EQ(r->records[1].uAddress, 105u);
    EXPECT_EQ(r->records[1].uCount, 5u);
    for (const auto& f : r->records) EXPECT_NE(f.uCount, 0u);

    SetUp();
    RtdbNode* r2 = pRtdb(1, 2, 3, {xRec(1, 100, 10, T_UINT16)});
    // Points 102-104 and 103-106 overlap. The test pins no exact split, only that there are fewer
    // records than counted, none is empty and all 10 points are still there.
    DeadbandNode* d = pDbnd(1, 2, 3, {{1, 2, 3, 7}, {1, 3, 4, 8}});
    const uint16_t n2 = wCountRtdbDbndEntries(*r2, *d, log_);
    vUpdateNewRtdbEntries(*r2, *d, log_, n2);
    EXPECT_LT(r2->records.size(), n2);
    EXPECT_EQ(r2->uRecordCount, r2->records.size());
    uint32_t pts = 0;
    for (const auto& f : r2->records) {
        EXPECT_NE(f.uCount, 0u);
        pts += f.uCount;
    }
    EXPECT_EQ(pts, 10u);
}

// A split array holds the counted records and its spares, never more; a
// split that does not fit is reported and the points stay in one record.
TEST_F(LinkDb, SplitNeverRunsPastItsArray) {
    RtdbNode* r = pRtdb(1, 2, 3, {xRec(1, 100, 10, T_UINT16)});
    DeadbandNode* d = pDbnd(1, 2, 3, {{1, 3, 4, 7}});
    // The count is passed by hand and too small, in place of the counting function's result. The
    // full split would be 100-102, 103-106 and 107-109.
    vUpdateNewRtdbEntries(*r, *d, log_, 1);  // three needed, room for two
    ASSERT_EQ(r->records.size(), 1u);
    EXPECT_EQ(r->records[0].uCount, 10u);
    EXPECT_EQ(r->records[0].uDeadband, 0u) << "a split left out does not spread its dead band";

    SetUp();
    RtdbNode* r2 = pRtdb(1, 2, 3, {xRec(1, 100, 10, T_UINT16), xRec(2, 110, 10, T_UINT16)});
    // The first field would need seven records, with single points at 101, 103 and 105 and the
    // gaps around them, and the second three. With room for four, at least one record per field
    // has to remain.
    InitValueNode* v = pInit(1, 2, 3, {{101, 1}, {103, 1}, {105, 1}, {111, 1}});
    vUpdateNewRtdbInit(*r2, *v, log_, 3);  // ten needed, room for four
    EXPECT_LE(r2->records.size(), 4u);
    EXPECT_GE(r2->records.size(), 2u);
    // The two fields adjoin, so each record must start where the last one ended; a gap, an overlap
    // or a lost point shows up here or in the total of 20.
    uint32_t pts = 0, next = 100;
    for (const auto& f : r2->records) {
        EXPECT_EQ(f.uAddress, next);
        next += f.uCount;
        pts += f.uCount;
        if (f.pInit) {
            EXPECT_EQ(f.uCount, 1u) << "an initial value never spreads past its point";
        }
    }
    EXPECT_EQ(pts, 20u);
    EXPECT_EQ(r2->uRecordCount, r2->records.size());
}

// Later splits cut records that already carry a dead band: every part keeps
// the dead band of its points, and no later part starts a block of its own.
TEST_F(LinkDb, LaterSplitsKeepDeadbandsAndBlocks) {
    RtdbNode* r = pRtdb(1, 2, 3, {xRec(1, 100, 10, T_UINT16)});
    pDbnd(1, 2, 3, {{1, 0, 10, 7}});
    pBlock(1, 2, 3, {{100, 4, 0xC0}, {106, 4, 0xC0}});
    pInit(1, 2, 3, {{107, 1}});
    // Each pass splits what the previous one left. The dead band covers the whole field and makes
    // no cut, the blocks give 100-103, 104-105 and 106-109, and the initial value at 107 cuts the
    // last of these in three. Only the part at 106 keeps 0xC0; those at 107 and 108 continue the
    // block with 0x80.
    vMatchRtdbsToDbnds(log_);
    vMatchRtdbsToBlocks(log_);
    vMatchRtdbsToInits(log_);
    const std::vector<Want> want = {
        {100, 4, T_UINT16 | 0xC0, 7, -1},
        {104, 2, T_UINT16, 7, -1},
        {106, 1, T_UINT16 | 0xC0, 7, -1},
        {107, 1, T_UINT16 | 0x80, 7, 0},
        {108, 2, T_UINT16 | 0x80, 7, -1},
    };
    ASSERT_EQ(r->records.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r->records[i].uAddress, want[i].uAddr);
        EXPECT_EQ(r->records[i].uCount, want[i].uCount);
        EXPECT_EQ(r->records[i].uType, want[i].uType);
        EXPECT_EQ(r->records[i].uDeadband, want[i].uDeadband);
        // Checks only whether there is an initial value, not which entry it is; the node has just
        // one.
        EXPECT_EQ(r->records[i].pInit != nullptr, want[i].iInit >= 0);
    }
}

// -------------------------------------------------------------- passes

TEST_F(LinkDb, DeadbandAndInitialValuesReachTheRtu) {
    RtuConfigNode* u = pRtu(1, 2, 3, 5, 12, "RTU-A");
    pRtdb(1, 2, 3, {xRec(1, 100, 10, T_UINT16)});
    pDbnd(1, 2, 3, {{1, 0, 4, 7}});
    pDbnd(1, 2, 3, {{1, 0, 2, 99}});  // a later object for the same RTDB is ignored
    pInit(1, 2, 3, {{100, 2}});
    vMatchRtdbsToDbnds(log_);
    vMatchTagsToRtdbs(log_);
    vMatchRtdbsToBlocks(log_);
    vMatchRtdbsToInits(log_);
    // Has to come after the passes that split records, because the RTU takes over the record
    // pointer and the totals. The dead band and the initial value leave 100-101, 102-103 and
    // 104-109: three records, 72 bytes, 10 points.
    vMatchRtusToRtdbs(log_);
    vMatchRtusToSos(log_);
    EXPECT_EQ(u->uDbndOption, 0xA0000000u);
    EXPECT_EQ(u->uInitOption, 0x10000000u);
    ASSERT_EQ(u->wRecordCount, 3);
    EXPECT_EQ(u->uRecordBytes, 72u);
    EXPECT_EQ(u->uPointCount, 10u);
    // The RTU points into the RTDB's own array and holds no copy, so anything that reallocates
    // records after this pass would leave pRecords dangling.
    EXPECT_EQ(u->pRecords, M.db.rtdbs.head()->records.data());
    EXPECT_EQ(u->pRecords[0].uDeadband, 7u);
    EXPECT_EQ(u->pRecords[0].uCount, 2u);
    EXPECT_NE(u->pRecords[0].pInit, nullptr);
    EXPECT_EQ(u->pRecords[1].uDeadband, 7u);
    EXPECT_EQ(u->pRecords[2].uDeadband, 0u);
    const std::string s = sLog();
    for (const char* line :
         {"Found 1 RTDBs\n", "Found match Deadband 16 bytes\n", "Building RtdbBlk 01020003\n",
          "Init up to 1 RTDBs from 1 PreInits\n", "Found match InitVals 38 bytes\n", "Found 1 RTUs\n",
          "Building Rtu01020003 (RTU-A)\n", "Found match Rtdb (RTU-A) Addr=5\n", "Found 0 SOSes\n",
          "Finding SOS Rtu01020003 (RTU-A)\n"})
        EXPECT_NE(s.find(line), std::string::npos) << line;
    // The tag pass did run, but with no tag objects it writes no "Found" line.
    EXPECT_EQ(s.find("TAGSs"), std::string::npos);
}

TEST_F(LinkDb, InitPassListsObjectsForChannelZero) {
    pRtdb(0, 1, 2, {xRec(1, 1, 2, T_UINT16)});
    pInit(3, 4, 5, {{1, 1}});
    pInit(0, 1, 2, {{1, 1}});
    vMatchRtdbsToInits(log_);
    const std::string s = sLog();
    // One search string for all three lines also checks their order: the object that does not
    // match is listed first, then the one that does, directly followed by the match.
    EXPECT_NE(s.find("  Chan=3 Cir=4 Inst=5\n  Chan=0 Cir=1 Inst=2\nFound match InitVals 38 bytes\n"),
              std::string::npos);
}

// words and types run in parallel, one element per tag record. lines holds only the log text to
// look for, so an empty list checks nothing beyond the common line.
struct TagCase {
    const char* sName;
    std::vector<RtdbFieldRecord> fields;
    std::vector<uint32_t> words;
    std::vector<uint32_t> types;  // expected type in bits 26-30 per record, 0 = untyped
    std::vector<std::string> lines;
};

TEST_F(LinkDb, TagsTakeTheTypesOfTheirFields) {
    // In the gap case 20 lies in neither 0-9 nor 100-149, and the 120 after it stays untyped
    // although the second field holds it. In the modulo case 1200050 leaves 50, which is inside
    // 40-59. In the last case 120 is tried against the field at 0 and then the one at 100, with a
    // log line for each.
    const std::vector<TagCase> cases = {
        {"all typed",
         {xRec(1, 0, 10, T_UINT16), xRec(2, 100, 50, T_REAL32)},
         {5, 120, 130},
         {T_UINT16, T_REAL32, T_REAL32},
         {"TAG[5] 48 bytes Found match Rtdb 0\n"}},
        {"a gap ends the walk", {xRec(1, 0, 10, T_UINT16), xRec(2, 100, 50, T_REAL32)}, {5, 20, 120}, {T_UINT16, 0, 0},
         {}},
        {"address modulo 100000",
         {xRec(1, 40, 20, T_UINT16)},
         {1200050},
         {T_UINT16},
         {"TAG[1200050] 16 bytes Found match Rtdb 40\n"}},
        {"lines until the first typed record",
         {xRec(1, 0, 10, T_UINT16), xRec(2, 100, 50, T_REAL32)},
         {120},
         {T_REAL32},
         {"TAG[120] 16 bytes Found match Rtdb 0\nTAG[120] 16 bytes Found match Rtdb 100\n"}},
    };
    for (const TagCase& c : cases) {
        SCOPED_TRACE(c.sName);
        SetUp();
        pRtdb(1, 2, 3, c.fields);
        // It covers 0-999 as BOOLEAN, so if it were used, the 20 in the gap case would get a type
        // and the test would fail.
        pRtdb(1, 2, 3, {xRec(1, 0, 1000, T_BOOL)});  // later RTDB of the same object: unused
        pRtu(1, 2, 3, 77, 12, "R");
        TagNode* t = pTags(1, 2, 3, c.words);
        vMatchTagsToRtdbs(log_);
        for (size_t i = 0; i < c.words.size(); ++i)
            EXPECT_EQ(t->records[i].uWord, c.words[i] | (c.types[i] << 26)) << i;
        EXPECT_EQ(t->lRtuAddress, 77);
        const std::string s = sLog();
        EXPECT_NE(s.find("  TagChan=1/3 Rtu=77\n"), std::string::npos);
        for (const auto& l : c.lines) EXPECT_NE(s.find(l), std::string::npos) << l;
    }
}

TEST_F(LinkDb, TagObjectWithoutRtdbOrRtuStaysUntyped) {
    // The field does hold address 5; only the instance, 4 against 3, keeps the tag from being
    // typed.
    pRtdb(1, 2, 4, {xRec(1, 0, 10, T_UINT16)});
    TagNode* t = pTags(1, 2, 3, {5});
    vMatchTagsToRtdbs(log_);
    EXPECT_EQ(t->records[0].uWord, 5u);
    EXPECT_EQ(t->lRtuAddress, 0);
    EXPECT_TRUE(bLogHas("Found 1 TAGSs\n"));
    EXPECT_FALSE(bLogHas("TagChan="));
}

TEST_F(LinkDb, RtuWithoutRtdbAndPassThroughRtus) {
    // No RTDB objects at all: the pass-through RTU is only warned about.
    RtuConfigNode* p = pRtu(1, 0, 1, 7, 40, "PASS");
    // Protocol 40 marks the pass-through RTU in this test; 12 serves as an ordinary one.
    vMatchRtusToRtdbs(log_);
    EXPECT_TRUE(bLogHas("WARNING: No Rtdb for (PASS) Addr=7\n"));
    EXPECT_EQ(p->wRecordCount, 0);
    EXPECT_EQ(p->pRecords, nullptr);

    // An RTDB of another RTU first: the pass-through RTU gets one made-up
    // BOOLEAN point, even though its own RTDB comes later.
    SetUp();
    pRtdb(1, 0, 9, {xRec(1, 50, 4, T_UINT16)});
    pRtdb(1, 0, 1, {xRec(1, 60, 4, T_UINT16)});
    RtuConfigNode* q = pRtu(1, 0, 1, 7, 40, "PASS");
    RtuConfigNode* o = pRtu(1, 0, 2, 8, 12, "OTHER");
    vMatchRtusToRtdbs(log_);
    EXPECT_TRUE(bLogHas("Faking Rtdb (PASS) Addr=7 (PASSTHRU RTU)\n"));
    ASSERT_EQ(q->wRecordCount, 1);
    EXPECT_EQ(q->uPointCount, 1u);
    EXPECT_EQ(q->uRecordBytes, 24u);
    EXPECT_EQ(q->uDbndOption, 0u);
    // Stops before the null pointer would be read below.
    ASSERT_NE(q->pRecords, nullptr);
    EXPECT_EQ(q->pRecords[0].uPosition, 1u);
    EXPECT_EQ(q->pRecords[0].uCount, 1u);
    EXPECT_EQ(q->pRecords[0].uType, T_BOOL);
    EXPECT_EQ(q->pRecords[0].uAddress, 1u);
    EXPECT_EQ(q->pRecords[0].pInit, nullptr);
    // An ordinary RTU without an RTDB of its own gets the warning and no made-up record, even
    // though the model holds RTDBs of others.
    EXPECT_TRUE(bLogHas("WARNING: No Rtdb for (OTHER) Addr=8\n"));
    EXPECT_EQ(o->wRecordCount, 0);
}

TEST_F(LinkDb, SosTablesOfHartAndOtherRtus) {
    Bytes& obj = aKeep(4 + 30);
    vPut32(obj.data(), 30);
    // Every byte is different, so a copy that starts at the wrong offset cannot pass the
    // comparison.
    for (int i = 0; i < 30; ++i) obj[4 + i] = static_cast<uint8_t>(i + 1);
    Bytes& shortObj = aKeep(4 + 2);
    vPut32(shortObj.data(), 2);
    // Protocol 90 is the HART case: the copy starts at the 4-byte count and takes up to 6 bytes of
    // the table, so 30 bytes give 10 and a table of 2 gives 6. Protocol 12 takes all 30 bytes
    // without the count.
    struct {
        int protocol;
        Bytes* obj;
        uint32_t uWant;
        bool bFromCount;
    } cases[] = {{90, &obj, 10, true}, {12, &obj, 30, false}, {90, &shortObj, 6, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        SetUp();
        RtuConfigNode* u = pRtu(2, 1, 4, 9, c.protocol, "H");
        SosNode* s = M.db.sosMods.append();
        s->lChannel = 2, s->lCircuit = 1, s->lInstance = 4;
        // uBytes is the length of the table alone, while object also holds the 4 bytes of the
        // count in front of it.
        s->uBytes = uGet32(c.obj->data());
        s->object = *c.obj;
        vMatchRtusToSos(log_);
        EXPECT_TRUE(bLogHas("Found 1 SOSes\n"));
        EXPECT_TRUE(bLogHas("Found match Sos (H) Addr=9\n"));
        EXPECT_EQ(u->uCmdBytes, c.uWant);
        // The node holds its own copy of the table (with its count for HART).
        const uint8_t* from = c.bFromCount ? c.obj->data() : c.obj->data() + 4;
        EXPECT_EQ(u->cmd, Bytes(from, from + c.uWant));
        if (c.bFromCount) {
            // The copied count still gives the full table length, 30 in the first case, although
            // only 6 table bytes follow it.
            EXPECT_EQ(uGet32(u->cmd.data()), s->uBytes);
        }
    }
}

TEST(TagNames, ArrayIndexUnderscore) {
    // The leading underscore becomes a slash only if the number is closed by another underscore
    // that ends the text or stands before a dot, as in "_12_.x". In "_7_B" and "_7" the text is
    // kept as it is. In "_7.x" the dot is consumed and written as a slash, which makes 3
    // characters.
    struct {
        const char* in;
        const char* out;
        int consumed;
    } cases[] = {{"_3_", "/3_", 3}, {"_12_.x", "/12_", 4}, {"_7_B", "_7_", 3}, {"_7", "_7", 2}, {"_7.x", "_7/", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Zeroed for each case, so the string comparison finds an end right after the characters
        // written.
        char dst[16] = {};
        EXPECT_EQ(wFinishArray(c.in, dst), c.consumed);
        EXPECT_STREQ(dst, c.out);
    }
}

}  // namespace
