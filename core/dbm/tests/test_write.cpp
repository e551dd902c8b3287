// Writes: value forms per type, dead bands, quality, RBE marking, and the
// blocks that must be refused without touching the node.
#include <cmath>

#include "dbm_fixture.hpp"

namespace saltrune::dbm::test {
namespace {

// Scalars travel and are stored as 32-bit words, so a float is passed by its bit pattern; a cast
// would turn 0.5 into 0.
uint32_t fbits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

// One scalar point at address 1 of type t with dead band db (none: no
// dead-band array), with or without the reference array.
struct OnePoint {
    DbmTable t;
    DbmNode* n = nullptr;
    // A null db leaves out the dead-band option altogether, which is a different case from a band
    // of 0. n points into this object's own t, so a copy would still work on the original's node.
    OnePoint(uint32_t type, const uint32_t* db, bool bRef = true) {
        DbmConfigWriter w;
        w.vBeginNode(1, (db ? DBM_OPT_DEADBAND : 0) | (bRef ? DBM_OPT_REFERENCE : 0));
        w.vRecord(type, 1, 1, RBE01, db ? *db : 0);
        iLoad(t, w);
        n = &t.aNodes[0];
    }
    // Returns the first reply word, which is 1 if the write changed something and 0 if not.
    int32_t iWrite(uint32_t v) {
        Reply out;
        tWrite(*n, pWords(1, 1, {static_cast<int32_t>(v)}), out);
        EXPECT_EQ(out.r.iError, 0);
        return out.i32(0);
    }
};

TEST(DbmWrite, DeadBandsPerTypeTable) {
    const uint32_t db10 = 10, db5 = 5, dbHalf = fbits(0.5f), db0 = 0;
    // Integers must differ by more than the band: from 100 with band 10, 110 is no change and 111
    // is one. A REAL32 already changes at the band, so 1.0 to 1.5 counts with 0.5. Going to zero
    // counts even inside the band, as 5 to 0 shows. Minus zero has another bit pattern and gets
    // the ordinary test: 0.25 away is inside 0.5.
    struct Row {
        const char* sName;
        uint32_t uType;
        const uint32_t* pDb;
        uint32_t uRef;
        uint32_t uNew;
        int32_t iChanged;
    } rows[] = {
        {"uint16 at the band", PT_UINT16, &db10, 100, 110, 0},
        {"uint16 past the band", PT_UINT16, &db10, 100, 111, 1},
        {"uint16 below by the band", PT_UINT16, &db10, 100, 90, 0},
        {"uint16 to zero inside the band", PT_UINT16, &db10, 5, 0, 1},
        {"uint16 band 0", PT_UINT16, &db0, 5, 6, 1},
        {"uint16 no band", PT_UINT16, nullptr, 5, 6, 1},
        {"uint16 same", PT_UINT16, nullptr, 5, 5, 0},
        {"sint16 at the band", PT_SINT16, &db5, static_cast<uint32_t>(-3), 2, 0},
        {"sint16 past the band", PT_SINT16, &db5, static_cast<uint32_t>(-3), 3, 1},
        {"sint32 far apart", PT_SINT32, &db5, 0x7FFFFFF0u, 0x80000010u, 1},
        {"uint32 wide", PT_UINT32, &db5, 0xFFFFFFF0u, 0xFFFFFFF5u, 0},
        {"real at the band", PT_REAL32, &dbHalf, fbits(1.0f), fbits(1.5f), 1},
        {"real inside the band", PT_REAL32, &dbHalf, fbits(1.0f), fbits(1.4f), 0},
        {"real below by the band", PT_REAL32, &dbHalf, fbits(1.0f), fbits(0.5f), 1},
        {"real to zero", PT_REAL32, &dbHalf, fbits(0.25f), fbits(0.0f), 1},
        {"real to minus zero", PT_REAL32, &dbHalf, fbits(0.25f), 0x80000000u, 0},
        {"real no band", PT_REAL32, nullptr, fbits(1.0f), fbits(1.0001f), 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        OnePoint p(r.uType, r.pDb);
        // Only the reference is set and the value stays 0. A comparison against the value would
        // report 100 to 110 as a change, so the row proves which array is the base.
        p.n->puRef[0] = r.uRef;  // the last reported value
        EXPECT_EQ(p.iWrite(r.uNew), r.iChanged);
        // The reference moves only with a reported change, so slow drift adds up. With band 10 and
        // reference 100, writing 105 and then 111 reports the second write, although that step is
        // only 6.
        EXPECT_EQ(p.n->puRef[0], r.iChanged ? r.uNew : r.uRef);
        EXPECT_EQ(p.n->puValue[0], r.uNew);  // the value array takes every write
        EXPECT_EQ(p.n->auRbeCount[0], static_cast<uint32_t>(r.iChanged));
        // Quality says that a value arrived, so it is set even when the dead band holds the change
        // back.
        EXPECT_TRUE(p.n->puDesc[0] & DESC_QUALITY);
    }
}

TEST(DbmWrite, WithoutReferenceArrayASmallChangeIsNotStored) {
    const uint32_t db = 10;
    OnePoint p(PT_UINT16, &db, false);
    p.n->puValue[0] = 100;
    // Without a reference the value itself is the base and must stay at 100. Had 110 been stored,
    // the 111 written next would differ by 1 and go unreported.
    EXPECT_EQ(p.iWrite(110), 0);
    EXPECT_EQ(p.n->puValue[0], 100u);
    EXPECT_EQ(p.iWrite(111), 1);
    EXPECT_EQ(p.n->puValue[0], 111u);
}

TEST(DbmWrite, SlotValuesAreExtendedByTypeTable) {
    // The slot is cut to the type's width and then sign- or zero-extended to 32 bits. For SINT8,
    // 0x180 becomes 0x80 and then 0xFFFFFF80; for UINT24, 0xFF800000 keeps only 0x800000. BOOLEAN
    // is sign-extended from its low byte, so 0x1FF gives all ones.
    struct Row {
        uint32_t uType;
        uint32_t uSlot;
        uint32_t uStored;
    } rows[] = {
        {PT_BOOLEAN, 0x1FF, 0xFFFFFFFF}, {PT_SINT8, 0x180, 0xFFFFFF80}, {PT_UINT8, 0x1FF, 0xFF},
        {PT_SINT16, 0x18000, 0xFFFF8000}, {PT_UINT16, 0x1FFFF, 0xFFFF}, {PT_SINT24, 0x1800000, 0xFF800000},
        {PT_UINT24, 0xFF800000, 0x800000}, {PT_SINT32, 0x80000000, 0x80000000}, {PT_UINT32, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.uType);
        OnePoint p(r.uType, nullptr);
        p.iWrite(r.uSlot);
        EXPECT_EQ(p.n->puValue[0], r.uStored);
    }
}

// One block over points of several types: each point takes its own type's
// extension and dead-band test, whatever its neighbours are.
TEST(DbmWrite, OneBlockAcrossTypesKeepsEachPointsRulesTable) {
    const float fHalf = 0.5f;
    uint32_t uHalf;
    std::memcpy(&uHalf, &fHalf, 4);
    // The slots carry stray high bits that must go before the dead-band test: 0x10069 is 105,
    // within 10 of 100, while 0x1007A is 122. For SINT8, 0x1FE is -2, one away from the reference
    // -3, and 0x103 is 3, six away with a band of 5. 0xFF000005 equals the UINT24 reference 5 once
    // cut.
    struct Row {
        uint32_t uType, uFlags, uDeadband, uRef, uSlot, uStored;
        bool bChanged;
    } rows[] = {
        {PT_UINT16, DESC_RBE0_ENABLE, 10, 100, 0x10069, 105, false},
        {PT_UINT16, DESC_RBE0_ENABLE, 10, 100, 0x1007A, 122, true},
        {PT_SINT8, DESC_RBE1_ENABLE, 5, 0xFFFFFFFD, 0x1FE, 0xFFFFFFFE, false},
        {PT_SINT8, DESC_RBE1_ENABLE, 5, 0xFFFFFFFD, 0x103, 3, true},
        {PT_REAL32, RBE01, uHalf, fbits(1.0f), fbits(1.5f), fbits(1.5f), true},
        {PT_BOOLEAN, 0, 0, 0, 0x101, 1, true},
        {PT_UINT24, DESC_RBE0_ENABLE, 0, 5, 0xFF000005, 5, false},
        {PT_SINT16, DESC_RBE0_ENABLE, 0, 0, 0x18000, 0xFFFF8000, true},
    };
    DbmConfigWriter w;
    w.vBeginNode(1, DBM_OPT_DEADBAND | DBM_OPT_REFERENCE);
    uint32_t addr = 1;
    for (const Row& r : rows) w.vRecord(r.uType, addr++, 1, r.uFlags, r.uDeadband);
    DbmTable t;
    ASSERT_EQ(iLoad(t, w), 1);
    DbmNode& n = t.aNodes[0];
    Payload p;
    // A single block covers all the rows, which works because their addresses run on from 1
    // without a gap.
    p.i32(1).i32(1).i32(static_cast<int32_t>(std::size(rows)));
    for (uint32_t i = 0; i < std::size(rows); ++i) {
        n.puRef[i] = rows[i].uRef;
        p.i32(static_cast<int32_t>(rows[i].uSlot));
    }
    p.i32(0).i32(0);
    Reply out;
    tWrite(n, p, out);
    EXPECT_EQ(out.r.iError, 0);
    EXPECT_EQ(out.i32(0), 1);
    EXPECT_EQ(out.i32(4), static_cast<int32_t>(std::size(rows)));
    uint32_t auWant[RBE_CLASSES] = {};
    for (uint32_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(n.puValue[i], r.uStored);
        EXPECT_EQ(n.puRef[i], r.bChanged ? r.uStored : r.uRef);
        uint32_t pend = 0;
        // The class-0 enable bit raises classes 0 and 2 together, and the class-1 bit raises 1 and
        // 3.
        if (r.bChanged && (r.uFlags & DESC_RBE0_ENABLE)) pend |= DESC_RBE0_PENDING | DESC_RBE2_PENDING;
        if (r.bChanged && (r.uFlags & DESC_RBE1_ENABLE)) pend |= DESC_RBE1_PENDING | DESC_RBE3_PENDING;
        EXPECT_EQ(n.puDesc[i] & DESC_ALL_PENDING, pend);
        EXPECT_TRUE(n.puDesc[i] & DESC_QUALITY);
        for (uint32_t c = 0; c < RBE_CLASSES; ++c) auWant[c] += (pend & PointDescriptor::uPendingBit(c)) != 0;
    }
    for (uint32_t c = 0; c < RBE_CLASSES; ++c) EXPECT_EQ(n.auRbeCount[c], auWant[c]) << c;
}

class DbmMarking : public ::testing::Test {
protected:
    // Table indexes used below: 10, 11 and 12 are 0..2, the block 200..203 is 3..6, 204 is 7, and
    // 300 and 301 are 8 and 9. Point 204 follows the block directly but has no block flag, so it
    // shows where marking must stop.
    void SetUp() override {
        DbmConfigWriter w;
        w.vBeginNode(4, 0);
        w.vRecord(PT_UINT16, 10, 1, DESC_RBE0_ENABLE);
        w.vRecord(PT_UINT16, 11, 1, DESC_RBE1_ENABLE);
        w.vRecord(PT_UINT16, 12, 1);
        w.vRecord(PT_UINT16, 200, 1, DESC_BLOCK_START | DESC_BLOCK_RBE | RBE01);
        w.vRecord(PT_UINT16, 201, 3, DESC_BLOCK_RBE | RBE01);
        w.vRecord(PT_UINT16, 204, 1, RBE01);
        w.vRecord(PT_UINT16, 300, 2, DESC_BLOCK_START | DESC_BLOCK_RBE | RBE01);  // ends at the node's end
        ASSERT_EQ(iLoad(t, w), 1);
        n = &t.aNodes[0];
    }
    int32_t iWrite(int32_t addr, int32_t v) {
        Reply out;
        tWrite(*n, pWords(4, addr, {v}), out);
        return out.i32(0);
    }
    uint32_t pend(uint32_t i) const { return n->puDesc[i] & DESC_ALL_PENDING; }
    DbmTable t;
    DbmNode* n = nullptr;
};

TEST_F(DbmMarking, ClassesTwoAndThreeFollowTheEnableBits) {
    EXPECT_EQ(iWrite(10, 1), 1);
    EXPECT_EQ(pend(0), DESC_RBE0_PENDING | DESC_RBE2_PENDING);
    EXPECT_EQ(iWrite(11, 1), 1);
    EXPECT_EQ(pend(1), DESC_RBE1_PENDING | DESC_RBE3_PENDING);
    EXPECT_EQ(iWrite(12, 1), 1);  // changed, but no class enabled
    EXPECT_EQ(pend(2), 0u);
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(n->auRbeCount[c], 1u) << c;
}

TEST_F(DbmMarking, SameValueSetsQualityAndMarksNothing) {
    // Cleared first so that the check below proves the write set it. The loaded value is 0, so
    // writing 0 is no change.
    n->puDesc[0] &= ~DESC_QUALITY;
    EXPECT_EQ(iWrite(10, 0), 0);
    EXPECT_TRUE(n->puDesc[0] & DESC_QUALITY);
    EXPECT_EQ(pend(0), 0u);
    EXPECT_EQ(n->auRbeCount[0], 0u);
    EXPECT_EQ(n->uLastWriteTime, 0u);  // no changing block, no stamp
}

TEST_F(DbmMarking, ChangeInABlockMarksTheWholeBlockOnce) {
    // 202 lies inside the block, so marking has to go back to the start at 200 as well as on to
    // 203.
    EXPECT_EQ(iWrite(202, 5), 1);
    for (uint32_t i = 3; i <= 6; ++i) EXPECT_EQ(pend(i), DESC_ALL_PENDING) << i;
    EXPECT_EQ(pend(7), 0u);  // 204 has no block RBE
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(n->auRbeCount[c], 4u);
    EXPECT_EQ(iWrite(200, 5), 1);  // already pending: not counted again
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(n->auRbeCount[c], 4u);
    EXPECT_EQ(n->uLastWriteTime, 1000u);
    // The stamp keeps the address and count of the write itself, not those of the block that was
    // marked with it.
    EXPECT_EQ(n->iLastWriteAddr, 200);
    EXPECT_EQ(n->iLastWriteCount, 1);
}

TEST_F(DbmMarking, BlockAtTheNodeEndStopsAtTheLastPoint) {
    // No further point follows 301 to end the block, so the search for its end must stop at the
    // point count.
    EXPECT_EQ(iWrite(301, 5), 1);
    EXPECT_EQ(pend(8), DESC_ALL_PENDING);
    EXPECT_EQ(pend(9), DESC_ALL_PENDING);
    EXPECT_EQ(n->auRbeCount[0], 2u);
}

// Every store type and the 64-bit ones: write, read back raw and typed.
TEST(DbmWrite, RoundTripsPerType) {
    DbmConfigWriter w;
    w.vBeginNode(2, 0);
    w.vRecord(PT_UINT16, 1, 2, RBE01);
    w.vRecord(PT_REAL32, 3, 1, RBE01);
    w.vRecord(PT_STRING32, 10, 2, RBE01);
    w.vRecord(PT_STRING256, 20, 1, RBE01);
    w.vRecord(PT_REAL64, 30, 1, RBE01);
    w.vRecord(PT_LONG64, 31, 1, RBE01);
    w.vRecord(PT_ULONG64, 32, 1, RBE01);
    DbmTable t;
    ASSERT_EQ(iLoad(t, w), 1);
    DbmNode& n = t.aNodes[0];
    double d = -1.25e300;
    uint64_t dbits;
    std::memcpy(&dbits, &d, 8);
    Payload p;
    p.i32(2);
    p.i32(1).i32(2).i32(65535).i32(7);
    p.i32(3).i32(1).f32(3.5f);
    // The second text fills all 32 bytes and leaves no room for a terminator, so the full width
    // has to survive the round trip.
    p.i32(10).i32(2).text("alpha", 32).text(std::string(32, 'z'), 32);
    p.i32(20).i32(1).text(std::string(200, 'q'), 256);
    p.i32(30).i32(1).u64(dbits);
    // One block may run from the LONG64 point into the ULONG64 point, each value taking 8 bytes of
    // the payload.
    p.i32(31).i32(2).u64(static_cast<uint64_t>(-5LL)).u64(0xFFFFFFFFFFFFFFF0ull);  // LONG-64 and ULONG-64
    p.i32(0).i32(0);
    Reply out;
    tWrite(n, p, out);
    ASSERT_EQ(out.r.iError, 0);
    EXPECT_EQ(out.i32(0), 1);
    EXPECT_EQ(out.i32(4), 9);  // points of all blocks
    EXPECT_EQ(out.r.uLen, 12u);

    // Each typed value has a 4-byte descriptor in front, so three 64-bit values take 24 bytes raw
    // and 36 typed.
    struct Row {
        int32_t iAddr, iCount;
        uint32_t uRawBytes, uTypedBytes;
    } rows[] = {{1, 2, 8, 16}, {3, 1, 4, 8}, {10, 2, 64, 72}, {20, 1, 256, 260}, {30, 3, 24, 36}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.iAddr);
        Payload q;
        q.i32(2).i32(r.iAddr).i32(r.iCount);
        Reply raw, typed;
        raw.r = DBM_ReadRequest(n, q.reader(), raw.writer());
        typed.r = DBM_ReadTypedRequest(n, q.reader(), typed.writer());
        EXPECT_EQ(raw.r.iError, 0);
        EXPECT_EQ(raw.r.uLen, 12 + r.uRawBytes);
        EXPECT_EQ(typed.r.uLen, 12 + r.uTypedBytes);
        // The typed slots carry the same values behind their descriptors.
        const uint32_t each = r.uRawBytes / r.iCount;
        // Raw items are each bytes apart and typed ones each + 4, with the value behind the
        // descriptor. For 8-byte items, k = 1 compares raw offset 20 with typed offset 28.
        for (int k = 0; k < r.iCount; ++k)
            EXPECT_EQ(0, std::memcmp(raw.a + 12 + k * each, typed.a + 12 + k * (each + 4) + 4, each));
        EXPECT_EQ(PointDescriptor::uAddress(typed.u32(12)), static_cast<uint32_t>(r.iAddr));
        EXPECT_TRUE(typed.u32(12) & DESC_QUALITY);
    }
    Payload q;
    q.i32(2).i32(30).i32(3);
    Reply raw;
    raw.r = DBM_ReadRequest(n, q.reader(), raw.writer());
    double dd;
    int64_t ll;
    uint64_t uu;
    // The values sit at offsets 12, 20 and 28, which are not multiples of 8, so they are copied
    // out instead of being read in place.
    std::memcpy(&dd, raw.a + 12, 8);
    std::memcpy(&ll, raw.a + 20, 8);
    std::memcpy(&uu, raw.a + 28, 8);
    EXPECT_EQ(dd, d);
    EXPECT_EQ(ll, -5);
    EXPECT_EQ(uu, 0xFFFFFFFFFFFFFFF0ull);
    EXPECT_EQ(n.auRbeCount[0], 9u);
    // The same store values again change nothing.
    tWrite(n, p, out);
    EXPECT_EQ(out.i32(0), 0);
}

class DbmUtfWrite : public ::testing::Test {
protected:
    void SetUp() override {
        DbmConfigWriter w;
        w.vBeginNode(6, 0);
        w.vRecord(PT_UTF_STRING, 50, 20, RBE01);
        w.vRecord(PT_UINT16, 51, 1, RBE01);
        ASSERT_EQ(iLoad(t, w), 1);
        n = &t.aNodes[0];
    }
    // The request carries only the segment id; the text, with its 2-byte length in front, must
    // already be in the segment.
    DbmReply tPut(int32_t id, Reply& out) {
        Payload p;
        p.i32(6).i32(50).i32(1).i32(id).i32(0).i32(0);
        return tWrite(*n, p, out);
    }
    DbmTable t;
    DbmNode* n = nullptr;
};

TEST_F(DbmUtfWrite, NewLengthMarksAllClassesSameLengthMarksChangedBytes) {
    Shm s(64);
    s.vPut("hello world");
    Reply out;
    EXPECT_EQ(tPut(s.id, out).iError, 0);
    EXPECT_EQ(out.i32(0), 1);
    const uint8_t* item = n->pbStore + n->puValue[0];
    EXPECT_EQ(item[2], 11);
    EXPECT_EQ(0, std::memcmp(item + 4, "hello world", 11));
    const uint8_t* bm0 = item + 4 + 20;
    // A bitmap has one bit per byte of capacity: 20 bits take 3 bytes, and the class-1 bitmap
    // follows the class-0 one. Eleven new bytes set 0xFF and 0x07.
    const uint8_t* bm1 = bm0 + 3;
    EXPECT_EQ(bm0[0], 0xFF);
    EXPECT_EQ(bm0[1], 0x07);
    EXPECT_EQ(bm1[1], 0x07);
    EXPECT_EQ(n->puDesc[0] & DESC_ALL_PENDING, DESC_ALL_PENDING);

    // The first write left all four classes pending. They are cleared so that the next check can
    // tell which classes the second write marks.
    for (uint32_t c = 0; c < 4; ++c) DBM_Rbe_Ctrl(*n, static_cast<int32_t>(c), 0);
    s.vPut("hello World");
    EXPECT_EQ(tPut(s.id, out).iError, 0);
    EXPECT_EQ(out.i32(0), 1);
    // Only the w at position 6 changed, so bit 6 alone is set, which is 0x40.
    EXPECT_EQ(bm0[0], 0x40);
    EXPECT_EQ(bm1[0], 0x40);
    EXPECT_EQ(n->puDesc[0] & DESC_ALL_PENDING, DESC_RBE0_PENDING | DESC_RBE1_PENDING);
    EXPECT_EQ(n->auRbeCount[2], 0u);
}

TEST_F(DbmUtfWrite, SegmentSmallerThanItsTextIsRefused) {
    Shm s(8);
    s.p[0] = 100;  // says 100 bytes, holds 6
    s.p[1] = 0;
    Reply out;
    vDiagOn();
    DbmReply r;
    captureDiag("DBMTEST", [&] { r = tPut(s.id, out); });
    EXPECT_EQ(r.iError, ERR_NOT_FOUND);
    // The stored length is still 0, so the refused text did not reach the item.
    EXPECT_EQ(n->pbStore[n->puValue[0] + 2], 0);
    EXPECT_EQ(tPut(-1, out).iError, ERR_NOT_FOUND);
    Shm big(64);
    big.vPut(std::string(30, 'x'));  // longer than the capacity: cut to 20
    EXPECT_EQ(tPut(big.id, out).iError, 0);
    EXPECT_EQ(n->pbStore[n->puValue[0] + 2], 20);
}

struct EventEntry {
    uint8_t b[16];
};
// All 16 bytes carry the tag, so one byte is enough to tell which entry sits in a slot.
EventEntry ev(uint8_t tag) {
    EventEntry e{};
    std::memset(e.b, tag, 16);
    return e;
}

// A queue with one class has as many slots as its depth and one with two classes twice as many: 5,
// 10 and 4 slots for the points 1, 2 and 3. The entries lie behind a 4-byte head.
class DbmEventsWrite : public ::testing::Test {
protected:
    void SetUp() override {
        DbmConfigWriter w;
        w.vBeginNode(8, 0);
        w.vRecord(PT_EVENTS, 1, 5, DESC_RBE0_ENABLE);  // one class, depth 5
        w.vRecord(PT_EVENTS, 2, 5, RBE01);             // two classes
        w.vRecord(PT_EVENTS, 3, 2, RBE01);
        ASSERT_EQ(iLoad(t, w), 1);
        n = &t.aNodes[0];
    }
    uint8_t* head(uint32_t i) { return n->pbStore + n->puValue[i]; }
    static void vBatch(Payload& p, std::initializer_list<uint8_t> tags) {
        p.i32(static_cast<int32_t>(tags.size()));
        for (uint8_t g : tags) p.bytes(ev(g).b, 16);
    }
    // The block's count is the number of batches, one for each point from addr on. Each batch then
    // brings its own entry count, so the batches may differ in length.
    DbmReply tPut(int32_t addr, std::initializer_list<std::initializer_list<uint8_t>> batches, Reply& out) {
        Payload p;
        p.i32(8).i32(addr).i32(static_cast<int32_t>(batches.size()));
        for (auto b : batches) vBatch(p, b);
        p.i32(0).i32(0);
        return tWrite(*n, p, out);
    }
    DbmTable t;
    DbmNode* n = nullptr;
};

TEST_F(DbmEventsWrite, CountersAndOverflowFollowTheBatches) {
    Reply out;
    // Starts one short of the depth of 5, so three more entries must stop the counter at 5 and not
    // reach 7.
    head(0)[EventQueue::NEW0] = 4;
    ASSERT_EQ(tPut(1, {{1, 2, 3}}, out).iError, 0);
    EXPECT_EQ(head(0)[EventQueue::NEW0], 5);
    const uint8_t* e = head(0) + 4;
    // New entries go to the end and push older ones forward: tags 1, 2 and 3 end up in slots 2, 3
    // and 4.
    EXPECT_EQ(e[16 * 4], 3);  // newest last
    EXPECT_EQ(e[16 * 2], 1);

    head(1)[EventQueue::NEW1] = 4;
    ASSERT_EQ(tPut(2, {{7, 8, 9}}, out).iError, 0);
    // Class 1 had 4 new entries and gets 3 more. Five fit the depth and 2 become overflow, stored
    // as 0x80 for class 1 plus 2. Class 0 started at 0 and simply counts 3.
    EXPECT_EQ(head(1)[EventQueue::OVERFLOW], 0x82);
    EXPECT_EQ(head(1)[EventQueue::NEW1], 5);
    EXPECT_EQ(head(1)[EventQueue::NEW0], 3);
    EXPECT_EQ(n->puDesc[1] & DESC_ALL_PENDING, DESC_ALL_PENDING);
}

TEST_F(DbmEventsWrite, EachBatchGoesToItsOwnQueue) {
    Reply out;
    ASSERT_EQ(tPut(2, {{1, 2}, {3}}, out).iError, 0);
    EXPECT_EQ(head(1)[EventQueue::NEW0], 2);
    EXPECT_EQ(head(2)[EventQueue::NEW0], 1);
    // The newest entry takes the last slot of the whole queue, which is slot 3 for depth 2 and
    // slot 9 for depth 5 with two classes.
    EXPECT_EQ((head(2) + 4)[16 * 3], 3);   // last of its 4 slots
    EXPECT_EQ((head(1) + 4)[16 * 9], 2);
    EXPECT_EQ(out.i32(4), 2);
}

// Refused blocks: error 2, the blocks before stay written, the refused one
// writes nothing.
TEST(DbmWriteRefused, BadBlocksTable) {
    // Some rows start on a valid point and fail later: 6 is a UINT16 but its neighbour 7 is a
    // string, and 10 is a string followed by a queue. In the last row a count of 4 meets one value
    // and the two closing zeros, three words in all. The whole block must be checked before its
    // first value is stored.
    struct Row {
        const char* sName;
        void (*block)(Payload&);
    } rows[] = {
        {"unknown address", [](Payload& p) { p.i32(99).i32(1).i32(5); }},
        {"starts at a NULL point", [](Payload& p) { p.i32(5).i32(1).i32(5); }},
        {"scalars into a string", [](Payload& p) { p.i32(6).i32(2).i32(1).i32(2); }},
        {"strings into an events queue",
         [](Payload& p) { p.i32(10).i32(2).text("a", 32).text("b", 32); }},
        {"more values than the node holds", [](Payload& p) { p.i32(1).i32(40).bytes(std::string(160, 0).data(), 160); }},
        {"negative count", [](Payload& p) { p.i32(1).i32(-2).i32(1); }},
        {"batch larger than the queue", [](Payload& p) {
             // Point 11 has a depth of 1, so a batch of 3 cannot fit even into the empty queue.
             p.i32(11).i32(1).i32(3);
             for (int k = 0; k < 3; ++k) p.bytes(ev(1).b, 16);
         }},
        {"request ends inside the block", [](Payload& p) { p.i32(1).i32(4).i32(1); }},
    };
    vDiagOn();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        DbmConfigWriter w;
        w.vBeginNode(3, 0);
        w.vRecord(PT_UINT16, 1, 4, RBE01);
        w.vRecord(PT_NULL, 5, 1);
        w.vRecord(PT_UINT16, 6, 1, RBE01);
        w.vRecord(PT_STRING32, 7, 1, RBE01);
        w.vRecord(PT_STRING32, 10, 1, RBE01);
        w.vRecord(PT_EVENTS, 11, 1, DESC_RBE0_ENABLE);
        DbmTable t;
        ASSERT_EQ(iLoad(t, w), 1);
        DbmNode& n = t.aNodes[0];
        const std::vector<uint8_t> storeBefore = n.aStore;
        Payload p;
        // Changes point 1 to 42, so the checks below can tell a refused block from a refused
        // request.
        p.i32(3).i32(1).i32(1).i32(42);  // a good first block
        r.block(p);
        p.i32(0).i32(0);
        Reply out;
        std::vector<std::string> log;
        log = captureDiag("DBMTEST", [&] { tWrite(n, p, out); });
        EXPECT_EQ(out.r.iError, ERR_NOT_FOUND);
        EXPECT_EQ(out.r.uLen, 16u);
        EXPECT_EQ(out.i32(0), ERR_NOT_FOUND);
        EXPECT_EQ(out.i32(4), 1);  // the first block's count
        EXPECT_EQ(n.puValue[0], 42u);
        // Indexes 1..5 are the addresses 2..6. Point 6 matters most: it is a valid target in a
        // block that is refused because of its neighbour.
        for (uint32_t i = 1; i < 6; ++i) EXPECT_EQ(n.puValue[i], 0u);
        EXPECT_EQ(n.puValue[6], 0u);  // store offsets untouched
        EXPECT_EQ(n.puValue[7], 32u);
        EXPECT_EQ(n.aStore, storeBefore);
        // Quality must stay clear too, on point 6 at index 5 and on the queue at index 8, since no
        // value was accepted for them.
        EXPECT_FALSE(n.puDesc[5] & DESC_QUALITY);
        EXPECT_FALSE(n.puDesc[8] & DESC_QUALITY);
        // The one pending point comes from the first block, so the refused block marked nothing in
        // class 0.
        EXPECT_EQ(n.auRbeCount[0], 1u);
        const bool bLine = std::any_of(log.begin(), log.end(),
                                       [](const std::string& l) { return l.rfind("Error writing ", 0) == 0; });
        // Only the start of the logged line is compared, as rfind with position 0 matches at the
        // beginning alone; the rest of the text may differ from row to row.
        EXPECT_TRUE(bLine);
    }
}

}  // namespace
}  // namespace saltrune::dbm::test
