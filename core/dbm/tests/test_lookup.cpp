// Descriptor bits, point look-ups and the small node requests.
#include "dbm_fixture.hpp"

namespace saltrune::dbm::test {
namespace {

TEST(DbmDescriptor, BitsSitWhereTheWordSaysTable) {
    struct Row {
        uint32_t uWord;
        uint32_t uBits;
    } rows[] = {
        {PointDescriptor::uMake(PT_ULONG64, 0), 17},
        {DESC_QUALITY, 1u << 5},
        {DESC_BLOCK_START, 1u << 6},
        {DESC_BLOCK_RBE, 1u << 7},
        {PointDescriptor::uEnableBit(0), 1u << 8},
        {PointDescriptor::uPendingBit(0), 1u << 9},
        {PointDescriptor::uEnableBit(1), 1u << 10},
        {PointDescriptor::uPendingBit(1), 1u << 11},
        {PointDescriptor::uMake(0, 262143), 0x3FFFFu << 12},
        {PointDescriptor::uMake(0, 262144 + 5), 5u << 12},
        {PointDescriptor::uEnableBit(2), 1u << 8},
        {PointDescriptor::uPendingBit(2), 1u << 30},
        {PointDescriptor::uEnableBit(3), 1u << 10},
        {PointDescriptor::uPendingBit(3), 1u << 31},
    };
    // Classes 2 and 3 share the enable bits of classes 0 and 1 but have pending bits of their own,
    // 30 and 31. The address fills bits 12 to 29, so 262144 + 5 wraps to 5 instead of spilling
    // into bit 30.
    for (const Row& r : rows) EXPECT_EQ(r.uWord, r.uBits);
    const uint32_t d = PointDescriptor::uMake(PT_REAL32, 40001, DESC_QUALITY | DESC_RBE3_PENDING);
    EXPECT_EQ(PointDescriptor::uType(d), PT_REAL32);
    EXPECT_EQ(PointDescriptor::uAddress(d), 40001u);
    // The slot mask drops the pending bit and keeps the quality bit.
    EXPECT_EQ(d & DESC_SLOT_MASK, d & ~DESC_RBE3_PENDING);
    // Each size is the 4-byte descriptor plus the value: 4, 8, 32 or 256 bytes.
    EXPECT_EQ(PointSlot::uSize(PT_UINT16), 8u);
    EXPECT_EQ(PointSlot::uSize(PT_LONG64), 12u);
    EXPECT_EQ(PointSlot::uSize(PT_STRING32), 36u);
    EXPECT_EQ(PointSlot::uSize(PT_STRING256), 260u);
}

class DbmLookup : public ::testing::Test {
protected:
    // The point indexes the tests rely on are 5 at 0, 99 at 1, 100 to 109 at 2 to 11, 110 at 12,
    // 200 at 13, and 300 and 301 at 14 and 15. The 40 of the UTF_STRING record is its capacity, so
    // it is one point.
    void SetUp() override {
        DbmConfigWriter w;
        w.vBeginNode(9, DBM_OPT_XREF);
        w.vRecord(PT_UINT16, 5, 1, 0, 0, 0, 0x00070003);
        w.vRecord(PT_SINT16, 99, 1, 0, 0, 0, XREF_NONE);
        w.vRecord(PT_UINT16, 100, 10);
        w.vRecord(PT_REAL32, 110, 1);
        w.vRecord(PT_UTF_STRING, 200, 40);
        w.vRecord(PT_LONG64, 300, 2);
        ASSERT_EQ(iLoad(t, w), 1);
        // n points into the table's vector, so a test must not reload or resize t while using it.
        n = &t.aNodes[0];
    }
    DbmTable t;
    DbmNode* n = nullptr;
};

// A miss sets the top bit, which makes the result negative, and leaves in the low bits the index
// of the first higher point. Past the end that index is the last point, 15, not the count.
TEST_F(DbmLookup, SearchMasksTheAddressAndMarksMisses) {
    EXPECT_EQ(DBM_Search(*n, 5), 0);
    EXPECT_EQ(DBM_Search(*n, 262144 + 5), 0);
    EXPECT_EQ(DBM_Search(*n, 105), 7);
    EXPECT_EQ(DBM_Search(*n, 150), static_cast<int32_t>(0x80000000u | 13));  // first higher: 200
    EXPECT_EQ(DBM_Search(*n, 1), static_cast<int32_t>(0x80000000u | 0));
    EXPECT_EQ(DBM_Search(*n, 5000), static_cast<int32_t>(0x80000000u | 15));  // the last point
    EXPECT_EQ(DBM_GetHeader(t, 9), n);
    // Point addresses wrap at 18 bits, but an RTU number is compared whole, so 65545 does not find
    // RTU 9.
    EXPECT_EQ(DBM_GetHeader(t, 9 + 65536), nullptr);
}

TEST_F(DbmLookup, InfoGivesTheRunAroundThePoint) {
    struct Row {
        int32_t iAddr;
        DbmPointInfo x;
    } rows[] = {
        {104, {PT_UINT16, 100, 109, 99, 110, 4}},
        {5, {PT_UINT16, 5, 5, 5, 99, 4}},
        {200, {PT_UTF_STRING, 200, 200, 110, 300, 40}},
        {301, {PT_LONG64, 300, 301, 200, 301, 8}},
        {150, {0, 0, 0, 0, 200, 0}},  // no point: the next one
        {1, {0, 0, 0, 0, 5, 0}},
        {5000, {0, 0, 0, 0, 0, 0}},  // none after it
    };
    // A run ends where the type or the address sequence changes: 99 adjoins 100 but is SINT16. At
    // the ends of the node the neighbour falls back to the run itself, so 5 has itself as previous
    // and 301 has itself as next.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.iAddr);
        const DbmPointInfo g = DBM_GetInfo(*n, r.iAddr);
        EXPECT_EQ(g.iType, r.x.iType);
        EXPECT_EQ(g.iFirst, r.x.iFirst);
        EXPECT_EQ(g.iLast, r.x.iLast);
        EXPECT_EQ(g.iPrev, r.x.iPrev);
        EXPECT_EQ(g.iNext, r.x.iNext);
        EXPECT_EQ(g.iElemSize, r.x.iElemSize);
    }
    Reply out;
    Payload p;
    p.i32(9).i32(104);
    out.r = DBM_GetInfoRequest(*n, p.reader(), out.writer());
    // The six result words follow 8 other bytes, giving 8 + 24 = 32, with the type at 8 and the
    // element size at 28.
    EXPECT_EQ(out.r.uLen, 32u);
    EXPECT_EQ(out.i32(8), PT_UINT16);
    EXPECT_EQ(out.i32(28), 4);
}

TEST_F(DbmLookup, NextOfATypeAndCrossReferences) {
    EXPECT_EQ(DBM_GetNext(*n, 0, PT_REAL32), 110);
    // 111 is no point, so the search starts at the next higher one, 200, and moves on to 300.
    EXPECT_EQ(DBM_GetNext(*n, 111, PT_LONG64), 300);
    EXPECT_EQ(DBM_GetNext(*n, 5000, PT_LONG64), 301);  // only the last point is examined
    // The last point is a LONG64, so asking for UINT16 from there finds nothing.
    EXPECT_EQ(DBM_GetNext(*n, 5000, PT_UINT16), -1);
    Reply out;
    Payload p;
    p.i32(9).i32(5000).i32(PT_UINT16);
    EXPECT_EQ(DBM_GetNextRequest(*n, p.reader(), out.writer()).iError, ERR_NOT_FOUND);

    struct Row {
        int32_t iAddr;
        int32_t iError;
    } rows[] = {{5, 0}, {99, ERR_NOT_FOUND}, {6, ERR_NOT_FOUND}};
    // A point marked XREF_NONE and an address without a point give the same error, so a client
    // cannot tell them apart.
    for (const Row& r : rows) {
        Payload q;
        q.i32(9).i32(r.iAddr);
        Reply o;
        o.r = DBM_Xref(*n, q.reader(), o.writer());
        EXPECT_EQ(o.r.iError, r.iError) << r.iAddr;
        if (!r.iError) {
            EXPECT_EQ(o.u32(0), 0x00070003u);
        }
    }
}

TEST_F(DbmLookup, QualityRangesAndNodeStatus) {
    // Address 0 with count -1 means the whole node, although no point has address 0.
    EXPECT_EQ(DBM_Quality_Ctrl(*n, 0, -1, 1), 0);
    for (uint32_t i = 0; i < n->uPointCount; ++i) ASSERT_TRUE(n->puDesc[i] & DESC_QUALITY);
    EXPECT_EQ(DBM_Quality_Ctrl(*n, 100, 3, 0), 0);
    EXPECT_FALSE(n->puDesc[2] & DESC_QUALITY);
    EXPECT_FALSE(n->puDesc[4] & DESC_QUALITY);
    EXPECT_TRUE(n->puDesc[5] & DESC_QUALITY);
    // 300 is index 14 of 16, so two points remain and three are too many.
    EXPECT_EQ(DBM_Quality_Ctrl(*n, 300, 3, 0), -1);   // past the node
    EXPECT_EQ(DBM_Quality_Ctrl(*n, 300, -1, 0), -1);  // compared unsigned
    EXPECT_EQ(DBM_Quality_Ctrl(*n, 7, 1, 0), -1);     // no such point
    Reply out;
    Payload p;
    p.i32(9).i32(7).i32(1).i32(0);
    EXPECT_EQ(DBM_QualityRequest(*n, p.reader(), out.writer()).iError, ERR_NOT_SUPPORTED);

    n->auRbeCount[2] = 4;
    n->uLastWriteTime = 1234;
    Payload s;
    s.i32(9);
    Reply st;
    st.r = DBM_NodeStat(*n, s.reader(), st.writer());
    EXPECT_EQ(st.r.uLen, 32u);
    EXPECT_EQ(st.u32(0), 0x80000009u);  // category on after load
    EXPECT_EQ(st.u32(4), 1234u);
    EXPECT_EQ(st.u32(24), 4u);
    // Clearing the mask between two requests shows that the top bit of the first word reflects the
    // current mask, not a copy taken at load.
    _abDiagMask[0] = 0;
    st.r = DBM_NodeStat(*n, s.reader(), st.writer());
    EXPECT_EQ(st.u32(0), 9u);
}

// With no points there is no index to fall back on, yet a search must still report a miss and the
// other look-ups must not read the empty arrays.
TEST(DbmLookupEmpty, NodeWithoutPointsFindsNothing) {
    DbmConfigWriter w;
    w.vBeginNode(1, 0);
    DbmTable t;
    ASSERT_EQ(iLoad(t, w), 1);
    EXPECT_LT(DBM_Search(t.aNodes[0], 0), 0);
    EXPECT_EQ(DBM_GetNext(t.aNodes[0], 0, 0), -1);
    EXPECT_EQ(DBM_GetInfo(t.aNodes[0], 0).iType, 0);
}

}  // namespace
}  // namespace saltrune::dbm::test
