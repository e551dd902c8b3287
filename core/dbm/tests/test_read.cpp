// Reads: cuts at the node's end, at the reply limit and at a change of
// storage kind; UTF texts into the requester's segment.
#include "dbm_fixture.hpp"

namespace saltrune::dbm::test {
namespace {

// The node's table indexes, used directly by some tests, are 0..1999 for addresses 1..2000, 2000
// for the REAL32, 2001..2003 for the strings, 2004 and 2005 for the queues, 2006 for the UTF text
// and 2007 on for 6000.
class DbmRead : public ::testing::Test {
protected:
    void SetUp() override {
        DbmConfigWriter w;
        w.vBeginNode(2, 0);
        w.vRecord(PT_UINT16, 1, 2000, RBE01);
        w.vRecord(PT_REAL32, 3000, 1, RBE01);
        w.vRecord(PT_STRING32, 3001, 3, RBE01);
        // For EVENTS and UTF records the third argument is a depth or a capacity, so each of them
        // adds a single point.
        w.vRecord(PT_EVENTS, 4000, 3, RBE01);
        w.vRecord(PT_EVENTS, 4001, 3, RBE01);
        w.vRecord(PT_UTF_STRING, 5000, 30, RBE01);
        w.vRecord(PT_UINT16, 6000, 10, RBE01);
        ASSERT_EQ(iLoad(t, w), 1);
        n = &t.aNodes[0];
        for (uint32_t i = 0; i < n->uPointCount; ++i)
            if (bIsScalar(n->uType(i))) n->puValue[i] = i;
    }
    Reply& raw(int32_t addr, int32_t count) {
        Payload q;
        q.i32(2).i32(addr).i32(count);
        out.r = DBM_ReadRequest(*n, q.reader(), out.writer());
        return out;
    }
    Reply& typed(int32_t addr, int32_t count) {
        Payload q;
        q.i32(2).i32(addr).i32(count);
        out.r = DBM_ReadTypedRequest(*n, q.reader(), out.writer());
        return out;
    }
    DbmTable t;
    DbmNode* n = nullptr;
    Reply out;
};

TEST_F(DbmRead, RunsAreCutWithErrorNineTable) {
    // uDataBytes leaves out the 12-byte header. From 6007 only 6007..6009 exist, so 3 * 4 = 12
    // bytes. The reply limit cuts at 1008 raw values or 504 slots, both 4032 bytes. Runs follow
    // the table order, not the addresses: 1999, 2000 and 3000 are neighbours, and the cut comes at
    // the first string. A negative count reads to the node's end but still reports truncation.
    struct Row {
        const char* sName;
        bool bTyped;
        int32_t iAddr, iCount;
        int32_t iError;
        uint32_t uDataBytes;
    } rows[] = {
        {"raw near the node's end", false, 6007, 10, ERR_TRUNCATED, 12},
        {"raw past the reply limit", false, 1, 2000, ERR_TRUNCATED, 1008 * 4},
        {"raw whole run", false, 1, 1000, 0, 4000},
        {"raw into another kind", false, 1999, 4, ERR_TRUNCATED, 12},  // 1999, 2000 and the REAL32
        {"raw strings", false, 3001, 3, 0, 96},
        {"raw events headers", false, 4000, 2, 0, 8},
        {"typed past the limit", true, 1, 600, ERR_TRUNCATED, 504 * 8},
        {"typed one real", true, 3000, 1, 0, 8},
        {"typed strings", true, 3001, 3, 0, 108},
        {"typed into another kind", true, 3000, 2, ERR_TRUNCATED, 8},
        {"typed events", true, 4000, 2, 0, 16},
        {"negative count", false, 6000, -1, ERR_TRUNCATED, 40},
        {"no such point", false, 2500, 1, ERR_NOT_FOUND, 0},
    };
    vDiagOn();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        captureDiag("DBMTEST", [&] { r.bTyped ? typed(r.iAddr, r.iCount) : raw(r.iAddr, r.iCount); });
        EXPECT_EQ(out.r.iError, r.iError);
        // A refused read answers with the 4-byte error alone, so the fields checked below do not
        // exist in it.
        if (r.iError == ERR_NOT_FOUND) {
            EXPECT_EQ(out.r.uLen, 4u);
            continue;
        }
        EXPECT_EQ(out.r.uLen, 12 + r.uDataBytes);
        // The first word is the node number on success and the error code on a cut, while the data
        // follows in both cases.
        EXPECT_EQ(out.i32(0), r.iError ? r.iError : 2);
        EXPECT_EQ(out.i32(4), r.iAddr);
        EXPECT_EQ(out.i32(8), r.iCount);  // the requested count stays
    }
}

// Text reads stop at their own limits, below what one reply would hold
// (126 raw STRING-32 values, 112 slots, 15 STRING-256 values or slots).
TEST(DbmReadText, TextRunsStopAtTheirTypeLimitsTable) {
    DbmConfigWriter w;
    w.vBeginNode(3, 0);
    w.vRecord(PT_STRING32, 100, 200, RBE01);
    w.vRecord(PT_STRING256, 1000, 20, RBE01);
    DbmTable t;
    ASSERT_EQ(iLoad(t, w), 1);
    DbmNode& n = t.aNodes[0];
    for (uint32_t i = 0; i < n.uPointCount; ++i) {  // every item starts with its own index
        uint8_t* item = n.pbStore + n.puValue[i];
        item[0] = static_cast<uint8_t>(i), item[1] = static_cast<uint8_t>(i >> 8);
    }
    // uPoints is the number of items that come back and uEach the bytes of one, a typed item
    // having 4 more for its descriptor. The type limits give 125 * 32 = 4000, 111 * 36 = 3996, 14
    // * 256 = 3584 and 14 * 260 = 3640 bytes. From 1010 only ten points are left.
    struct Row {
        const char* sName;
        bool bTyped;
        int32_t iAddr, iCount;
        int32_t iError;
        uint32_t uPoints, uEach;
    } rows[] = {
        {"raw STRING-32 at the limit", false, 100, 125, 0, 125, 32},
        {"raw STRING-32 past the limit", false, 100, 126, ERR_TRUNCATED, 125, 32},
        {"raw STRING-32 everything", false, 100, -1, ERR_TRUNCATED, 125, 32},
        {"typed STRING-32 at the limit", true, 110, 111, 0, 111, 36},
        {"typed STRING-32 past the limit", true, 110, 112, ERR_TRUNCATED, 111, 36},
        {"raw STRING-256 at the limit", false, 1000, 14, 0, 14, 256},
        {"raw STRING-256 past the limit", false, 1000, 15, ERR_TRUNCATED, 14, 256},
        {"typed STRING-256 at the limit", true, 1003, 14, 0, 14, 260},
        {"typed STRING-256 past the limit", true, 1003, 20, ERR_TRUNCATED, 14, 260},
        {"typed STRING-256 near the end", true, 1010, 14, ERR_TRUNCATED, 10, 260},
    };
    Reply out;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        Payload q;
        q.i32(3).i32(r.iAddr).i32(r.iCount);
        out.r = r.bTyped ? DBM_ReadTypedRequest(n, q.reader(), out.writer())
                         : DBM_ReadRequest(n, q.reader(), out.writer());
        EXPECT_EQ(out.r.iError, r.iError);
        // This has to stop the test on failure, because the loop below reads the last item at an
        // offset computed from uPoints.
        ASSERT_EQ(out.r.uLen, 12 + r.uPoints * r.uEach);
        EXPECT_EQ(out.i32(8), r.iCount);
        // The items are the asked ones, in order, the last one included.
        const uint32_t first = static_cast<uint32_t>(DBM_Search(n, r.iAddr));
        const size_t text = r.bTyped ? 4 : 0;
        // Checks both ends of the run. For the typed read at 110, first is 10 and the last item is
        // k = 110, at offset 12 + 110 * 36 = 3972, carrying index 120.
        for (uint32_t k : {0u, r.uPoints - 1}) {
            const size_t at = 12 + k * r.uEach;
            EXPECT_EQ(out.a[at + text] | (out.a[at + text + 1] << 8), static_cast<int>(first + k)) << "item " << k;
            if (r.bTyped) {
                EXPECT_EQ(PointDescriptor::uAddress(out.u32(at)), static_cast<uint32_t>(r.iAddr) + k);
            }
        }
    }
}

TEST_F(DbmRead, SlotsCarryDescriptorsWithoutPendingClassesTwoAndThree) {
    // Index 2000 is address 3000. Classes 0 and 3 are both set here, so the reply shows that only
    // class 3 is masked out.
    n->puDesc[2000] |= DESC_QUALITY | DESC_RBE3_PENDING | DESC_RBE0_PENDING;
    typed(3000, 1);
    EXPECT_EQ(out.u32(12) & DESC_TYPE_MASK, PT_REAL32);
    EXPECT_EQ(out.u32(12) & (DESC_RBE2_PENDING | DESC_RBE3_PENDING), 0u);
    EXPECT_TRUE(out.u32(12) & DESC_RBE0_PENDING);
    EXPECT_EQ(out.u32(16), 2000u);
    uint8_t* h = n->pbStore + n->puValue[2004];
    // The slot carries the queue's head bytes as one word, so 2 and 1 read back as 0x0102 in the
    // low half.
    h[0] = 2, h[1] = 1;
    typed(4000, 2);
    EXPECT_EQ(out.u32(16) & 0xFFFF, 0x0102u);
    EXPECT_EQ(h[0], 2);  // a read changes nothing
}

TEST_F(DbmRead, UtfTextGoesIntoTheSegment) {
    uint8_t* item = n->pbStore + n->puValue[2006];
    // Byte 2 of the item's head holds the text length, and the text itself starts after 4 bytes.
    item[2] = 5;
    std::memcpy(item + 4, "abcde", 5);
    Shm s(64);
    std::memset(s.p, 0xEE, 64);
    raw(5000, s.id);
    EXPECT_EQ(out.r.iError, 0);
    EXPECT_EQ(out.r.uLen, 12u);
    EXPECT_EQ(s.p[0], 5);
    EXPECT_EQ(0, std::memcmp(s.p + 2, "abcde", 5));
    EXPECT_EQ(s.p[7], 0xEE);  // 7 bytes written
    // The typed form puts the 4-byte descriptor first, which moves the length to offset 4 and the
    // text to 6.
    typed(5000, s.id);
    EXPECT_EQ(out.r.iError, 0);
    uint32_t d;
    std::memcpy(&d, s.p, 4);
    EXPECT_EQ(PointDescriptor::uAddress(d), 5000u);
    EXPECT_EQ(s.p[4], 5);
    EXPECT_EQ(0, std::memcmp(s.p + 6, "abcde", 5));

    Shm small(8);  // a raw read needs 7 bytes, a typed one 11
    vDiagOn();
    captureDiag("DBMTEST", [&] {
        raw(5000, small.id);
        EXPECT_EQ(out.r.iError, 0);
        typed(5000, small.id);
        EXPECT_EQ(out.r.iError, ERR_NOT_FOUND);
        // An id of -1 names no segment, so the read is refused and no header for 5000 comes back.
        raw(5000, -1);
        EXPECT_EQ(out.r.iError, ERR_NOT_FOUND);
    });
}

}  // namespace
}  // namespace saltrune::dbm::test
