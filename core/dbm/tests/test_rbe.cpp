// RBE collection and control: what each request returns and clears, and
// that every counter equals the number of points pending in its class.
#include "dbm_fixture.hpp"

namespace saltrune::dbm::test {
namespace {

// The request helpers share the one reply in out, so each call overwrites the previous answer;
// copy what is needed later.
class DbmRbe : public ::testing::Test {
protected:
    // One test rebuilds in a loop, so the table is replaced and n is taken again, as the old
    // pointer referred to the replaced nodes. A failed assertion leaves only this helper, not the
    // calling test.
    void vBuild(void (*fill)(DbmConfigWriter&), uint32_t opts = 0) {
        DbmConfigWriter w;
        w.vBeginNode(7, opts);
        fill(w);
        t = DbmTable{};
        ASSERT_EQ(iLoad(t, w), 1);
        n = &t.aNodes[0];
    }
    // Set_Rbe works on table indexes, so the address is looked up first; a negative result means
    // there is no such point. One mark can make a point pending in several classes at once.
    void vMark(int32_t addr) {
        const int32_t s = DBM_Search(*n, addr);
        ASSERT_GE(s, 0) << addr;
        Set_Rbe(*n, static_cast<uint32_t>(s));
    }
    Reply& check(int32_t cls, int32_t start, int32_t filter) {
        Payload q;
        q.i32(7).i32(cls).i32(start).i32(filter);
        out.r = DBM_CheckRbeData(*n, q.reader(), out.writer());
        return out;
    }
    Reply& rawRbe(int32_t cls, int32_t expected, int32_t max) {
        Payload q;
        q.i32(7).i32(cls).i32(expected).i32(max);
        out.r = DBM_ReadRbeData(*n, q.reader(), out.writer());
        return out;
    }
    Reply& typedRbe(int32_t cls, int32_t expected, int32_t max) {
        Payload q;
        q.i32(7).i32(cls).i32(expected).i32(max);
        out.r = DBM_ReadRbeDataTyped(*n, q.reader(), out.writer());
        return out;
    }
    // Recounts the pending bits, so it catches a mark or collection that changed a bit without its
    // counter or the reverse.
    void vCountersMatch() {
        for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(n->auRbeCount[c], uPendingCount(*n, c)) << "class " << c;
    }
    DbmTable t;
    DbmNode* n = nullptr;
    Reply out;
};

// Tests mix addresses and table indexes: 10..14 are indexes 0..4, 16 is 5, 20 is 6 and 30 is 7.
// The gap at 15 gives an address that no point has.
void vMixed(DbmConfigWriter& w) {
    w.vRecord(PT_UINT16, 10, 5, RBE01);
    w.vRecord(PT_UINT16, 16, 1, RBE01);
    w.vRecord(PT_REAL32, 20, 1, RBE01);
    w.vRecord(PT_STRING32, 30, 1, RBE01);
}

TEST_F(DbmRbe, CheckFindsTheNextPendingPoint) {
    vBuild(vMixed);
    check(1, -1, -1);
    EXPECT_EQ(out.i32(8), 0);
    EXPECT_EQ(out.i32(12), -1);
    vMark(11);
    vMark(20);
    check(0, -1, PT_REAL32);
    EXPECT_EQ(out.i32(8), 20);
    EXPECT_EQ(out.i32(12), PT_REAL32);
    // 11 has the right type but lies below the start, and 20 has another type. Type -1 tells that
    // the returned 12 is no hit.
    check(0, 12, PT_UINT16);  // nothing from 12 on: address stays
    EXPECT_EQ(out.i32(8), 12);
    EXPECT_EQ(out.i32(12), -1);
    check(0, 31, -1);
    EXPECT_EQ(out.r.iError, ERR_NOT_FOUND);
    EXPECT_EQ(n->auRbeCursor[0], 0u);  // a check moves no cursor
}

TEST_F(DbmRbe, ClassOutsideZeroToThreeIsRefused) {
    vBuild(vMixed);
    vMark(10);
    for (int32_t cls : {-1, 4, 1000}) {
        EXPECT_EQ(check(cls, -1, -1).r.iError, ERR_NOT_FOUND);
        EXPECT_EQ(rawRbe(cls, 10, 5).r.iError, ERR_NOT_FOUND);
        EXPECT_EQ(typedRbe(cls, 10, 5).r.iError, ERR_NOT_FOUND);
        EXPECT_EQ(DBM_Rbe_Ctrl(*n, cls, 2), 0);
    }
    vCountersMatch();
    EXPECT_EQ(n->auRbeCount[0], 1u);
}

TEST_F(DbmRbe, RawCollectionTakesRunsThatContinueTheAddresses) {
    vBuild(vMixed);
    for (int a = 10; a <= 14; ++a) vMark(a);
    n->puValue[0] = 100, n->puValue[1] = 101, n->puValue[2] = 102;
    // Three of five pending points are taken: 12 header bytes plus 3 * 4 make 24, the cursor moves
    // to index 3 and 2 points stay pending.
    rawRbe(0, 10, 3);
    EXPECT_EQ(out.i32(4), 10);
    EXPECT_EQ(out.i32(8), 3);
    EXPECT_EQ(out.r.uLen, 24u);
    EXPECT_EQ(out.i32(12), 100);
    EXPECT_EQ(out.i32(20), 102);
    EXPECT_EQ(n->auRbeCursor[0], 3u);
    EXPECT_EQ(n->auRbeCount[0], 2u);
    vCountersMatch();

    // Mode 0 drops 13 and 14, still pending from the first part. With 14 left pending, the run
    // from 13 below would hold two points.
    DBM_Rbe_Ctrl(*n, 0, 0);
    vMark(10), vMark(11), vMark(13);
    rawRbe(0, 10, 100);
    EXPECT_EQ(out.i32(8), 2);  // 13 does not continue 11
    rawRbe(0, 13, 100);
    EXPECT_EQ(out.i32(4), 13);
    EXPECT_EQ(out.i32(8), 1);
    vCountersMatch();
    rawRbe(0, 14, 100);
    EXPECT_EQ(out.i32(4), 0);  // nothing pending
}

TEST_F(DbmRbe, RawCollectionOfAnUnknownAddressFails) {
    vBuild(vMixed);
    vMark(12);
    EXPECT_EQ(rawRbe(0, 15, 10).r.iError, ERR_NOT_FOUND);
    EXPECT_EQ(typedRbe(0, 15, 10).r.iError, ERR_NOT_FOUND);
    EXPECT_EQ(n->auRbeCount[0], 1u);
}

// For EVENTS the third argument is the queue depth, not a number of points, so this node has two
// points. With two classes a queue has twice its depth in slots: 10 entries of 16 bytes behind a
// 4-byte head for point 1.
void vEvents(DbmConfigWriter& w) {
    w.vRecord(PT_EVENTS, 1, 5, RBE01);
    w.vRecord(PT_EVENTS, 2, 255, RBE01);
}

TEST_F(DbmRbe, RawEventsReturnTheNewestWithOverflow) {
    vBuild(vEvents);
    uint8_t* h = n->pbStore + n->puValue[0];
    for (int k = 0; k < 10; ++k) std::memset(h + 4 + 16 * k, k, 16);
    h[EventQueue::NEW1] = 4;
    // The top bit assigns the overflow to class 1 and the low bits count it, so 4 new plus 2
    // overflowed entries give the 6 expected below.
    h[EventQueue::OVERFLOW] = 0x82;
    vMark(1);
    rawRbe(1, 1, 1);
    EXPECT_EQ(out.i32(8), 1);
    EXPECT_EQ(out.i32(12), 6);
    EXPECT_EQ(out.r.uLen, 16 + 6 * 16u);
    EXPECT_EQ(out.a[16], 4);  // the 6 newest of 10, oldest first
    EXPECT_EQ(out.a[16 + 5 * 16], 9);
    EXPECT_EQ(h[EventQueue::NEW1], 0);
    EXPECT_EQ(h[EventQueue::OVERFLOW], 0);
    EXPECT_FALSE(n->puDesc[0] & DESC_RBE1_PENDING);
    vCountersMatch();
}

TEST_F(DbmRbe, EventsBeyondOneReplyStayPending) {
    vBuild(vEvents);
    // 255 + 100 events through the write path: class 0 holds 255 new plus
    // an overflow of 100, more than one reply carries.
    for (int32_t batch : {255, 100}) {
        Payload p;
        p.i32(7).i32(2).i32(1).i32(batch);
        for (int k = 0; k < batch; ++k) {
            uint8_t e[16];
            std::memset(e, k & 0xFF, 16);
            p.bytes(e, 16);
        }
        p.i32(0).i32(0);
        Reply w;
        tWrite(*n, p, w);
        ASSERT_EQ(w.r.iError, 0);
    }
    uint8_t* h = n->pbStore + n->puValue[1];
    // The first batch brings the counter to the depth of 255, so the next 100 count as overflow; a
    // clear top bit means class 0.
    ASSERT_EQ(h[EventQueue::NEW0], 255);
    ASSERT_EQ(h[EventQueue::OVERFLOW], 100);
    rawRbe(0, 2, 1);
    const int32_t first = out.i32(12);
    // A 4-byte count and 251 * 16 bytes make 4020; one more entry would need 4036, over the 4032
    // data bytes at which raw reads are cut.
    EXPECT_EQ(first, 251);
    EXPECT_LE(out.r.uLen, 12 + DBM_REPLY_DATA_MAX);
    EXPECT_TRUE(n->puDesc[1] & DESC_RBE0_PENDING);
    rawRbe(0, 2, 1);
    EXPECT_EQ(out.i32(12), 355 - 251);
    EXPECT_EQ(out.a[16 + (355 - 251 - 1) * 16], 99);  // the newest comes last
    EXPECT_FALSE(n->puDesc[1] & DESC_RBE0_PENDING);
    vCountersMatch();

    // The typed form cuts the same way.
    h[EventQueue::NEW1] = 255;
    h[EventQueue::OVERFLOW] = 0x80 | 100;
    n->puDesc[1] |= DESC_RBE1_PENDING;
    // The writes above marked class 1 as well, so the counter is assigned, not incremented; the
    // point would otherwise be counted twice.
    n->auRbeCount[1] = 1;
    typedRbe(1, 2, 10);
    EXPECT_LE(out.r.uLen, DBM_PAYLOAD_MAX);
    EXPECT_EQ(out.u32(4) & DESC_RBE1_PENDING, DESC_RBE1_PENDING);  // the whole word
    EXPECT_GT(out.i32(8), 200);
    EXPECT_TRUE(n->puDesc[1] & DESC_RBE1_PENDING);
    const int32_t got = out.i32(8);
    typedRbe(1, 2, 10);
    EXPECT_EQ(out.i32(8), 355 - got);
    EXPECT_FALSE(n->puDesc[1] & DESC_RBE1_PENDING);
}

TEST_F(DbmRbe, TypedCollectionCountsTheEndSlot) {
    vBuild(vMixed);
    for (int a = 10; a <= 12; ++a) vMark(a);
    // The maximum counts slots, the end slot included. With 1 there is no room for a point, so the
    // reply is 4 bytes plus the 8-byte end slot.
    typedRbe(0, 10, 1);
    EXPECT_EQ(out.r.uLen, 12u);
    EXPECT_EQ(out.u32(4), RBE_END_SLOT);
    typedRbe(0, 10, 3);
    EXPECT_EQ(out.r.uLen, 4 + 2 * 8 + 8u);
    EXPECT_EQ(PointDescriptor::uAddress(out.u32(4)), 10u);
    EXPECT_EQ(PointDescriptor::uAddress(out.u32(12)), 11u);
    EXPECT_EQ(out.u32(20), RBE_END_SLOT);
    EXPECT_EQ(n->auRbeCount[0], 1u);
    vCountersMatch();
}

TEST_F(DbmRbe, TypedCollectionMixesTypesAndWrapsTheCursor) {
    vBuild(vMixed);
    vMark(10), vMark(20), vMark(30);
    std::memcpy(n->pbStore + n->puValue[7], "text", 4);
    // The addresses do not follow on, yet one typed reply takes all three, because each slot
    // brings its own descriptor. Slots start at 4, 12 and 20, and the end slot at 56.
    typedRbe(0, 10, 10);
    EXPECT_EQ(out.r.uLen, 4 + 8 + 8 + 36 + 8u);
    EXPECT_EQ(PointDescriptor::uType(out.u32(12)), PT_REAL32);
    EXPECT_EQ(PointDescriptor::uType(out.u32(20)), PT_STRING32);
    EXPECT_EQ(0, std::memcmp(out.a + 24, "text", 4));
    EXPECT_EQ(out.u32(56), RBE_END_SLOT);
    EXPECT_EQ(n->auRbeCursor[0], 0u);
    EXPECT_EQ(n->auRbeCount[0], 0u);
}

// The blocks are 100..103, 200..219 and 300..301. Point 110 carries no block flag, so the first
// block ends before it and 110 is not marked along with it.
void vBlocks(DbmConfigWriter& w) {
    w.vRecord(PT_UINT16, 100, 1, DESC_BLOCK_START | DESC_BLOCK_RBE | RBE01);
    w.vRecord(PT_UINT16, 101, 3, DESC_BLOCK_RBE | RBE01);
    w.vRecord(PT_UINT16, 110, 1, RBE01);
    w.vRecord(PT_STRING256, 200, 1, DESC_BLOCK_START | DESC_BLOCK_RBE | RBE01);
    w.vRecord(PT_STRING256, 201, 19, DESC_BLOCK_RBE | RBE01);  // a block larger than a reply
    w.vRecord(PT_UINT16, 300, 1, DESC_BLOCK_START | DESC_BLOCK_RBE | RBE01);
    w.vRecord(PT_UINT16, 301, 1, DESC_BLOCK_RBE | RBE01);  // the node's last point
}

TEST_F(DbmRbe, BlocksAreCollectedWholeAndCountersStayTrue) {
    vBuild(vBlocks);
    vMark(102);  // marks 100..103
    vCountersMatch();
    // A member collected alone leaves the rest of its block; the counter
    // drops by what was pending only.
    n->puDesc[1] &= ~DESC_RBE0_PENDING;
    // Clearing a bit by hand needs the counter lowered too. The collection then returns 4 points
    // but must subtract only the 3 that were still pending.
    --n->auRbeCount[0];
    rawRbe(0, 100, 100);
    EXPECT_EQ(out.i32(4), 100);
    EXPECT_EQ(out.i32(8), 4);  // the block from its start, member 101 included
    vCountersMatch();
    EXPECT_EQ(n->auRbeCount[0], 0u);

    vMark(301);
    typedRbe(0, 300, 100);
    EXPECT_EQ(out.r.uLen, 4 + 16 + 8u);
    vCountersMatch();
    EXPECT_EQ(n->auRbeCount[0], 0u);
}

TEST_F(DbmRbe, BlockLargerThanAReplyIsCollectedInParts) {
    vBuild(vBlocks);
    vMark(210);  // the 20 STRING-256 points
    ASSERT_EQ(n->auRbeCount[1], 20u);
    uint32_t got = 0;
    for (int k = 0; k < 3 && n->auRbeCount[1]; ++k) {
        // The request has to name the next address not yet collected, hence 200 + got.
        rawRbe(1, static_cast<int32_t>(200 + got), 100);
        ASSERT_EQ(out.r.iError, 0);
        EXPECT_LE(out.r.uLen, 12 + DBM_REPLY_DATA_MAX);
        got += static_cast<uint32_t>(out.i32(8));
    }
    EXPECT_EQ(got, 20u);
    vCountersMatch();
    // The raw loop cleared class 1 only. Class 2 is still pending from the first mark and must not
    // be counted twice.
    vMark(210);
    uint32_t slots = 0;
    for (int k = 0; k < 3 && n->auRbeCount[2]; ++k) {
        typedRbe(2, static_cast<int32_t>(200 + slots), 895);
        ASSERT_EQ(out.r.iError, 0);
        EXPECT_LE(out.r.uLen, DBM_PAYLOAD_MAX);
        // Removes 4 head bytes and the 8-byte end slot: a reply of 3652 bytes would hold 3640 /
        // 260 = 14 points.
        slots += (out.r.uLen - 12) / 260;
    }
    EXPECT_EQ(slots, 20u);
    vCountersMatch();
}

TEST_F(DbmRbe, TypedCollectionTakesUtfOnlyAtItsAddress) {
    vBuild([](DbmConfigWriter& w) {
        w.vRecord(PT_UINT16, 1, 1, RBE01);
        w.vRecord(PT_UTF_STRING, 2, 12, RBE01);
    });
    Shm s(64);
    s.vPut("abc");
    Payload p;
    p.i32(7).i32(2).i32(1).i32(s.id).i32(0).i32(0);
    Reply w;
    tWrite(*n, p, w);
    ASSERT_EQ(w.i32(0), 1);
    vMark(1);
    typedRbe(0, 1, 10);  // the UINT16, then stops before the UTF point
    EXPECT_EQ(out.r.uLen, 4 + 8 + 8u);
    EXPECT_TRUE(n->puDesc[1] & DESC_RBE0_PENDING);
    vDiagOn();
    captureDiag("DBMTEST", [&] { typedRbe(0, 1, 10); });  // met first with nothing collected
    EXPECT_EQ(out.r.iError, ERR_NOT_FOUND);
    Shm dst(64);
    // For a UTF point the last argument is the id of the segment that receives the text, not a
    // maximum.
    typedRbe(0, 2, dst.id);
    EXPECT_EQ(out.r.uLen, 4 + 8 + 8u);
    EXPECT_EQ(PointDescriptor::uAddress(out.u32(4)), 2u);
    EXPECT_TRUE(out.u32(4) & DESC_RBE0_PENDING);  // as it was before the read
    // The segment holds a 2-byte length, the text and then the bitmap, at 2 + 3 = 5; three new
    // characters set bits 0..2.
    EXPECT_EQ(dst.p[0], 3);
    EXPECT_EQ(0, std::memcmp(dst.p + 2, "abc", 3));
    EXPECT_EQ(dst.p[5], 0x07);  // the class-0 bitmap
    EXPECT_FALSE(n->puDesc[1] & DESC_RBE0_PENDING);
    // Skips the 4-byte head and the 12 bytes of capacity. Twelve bits need 2 bytes per class, so
    // the class-1 bitmap starts at bm0[2].
    const uint8_t* bm0 = n->pbStore + n->puValue[1] + 4 + 12;
    EXPECT_EQ(bm0[0], 0);  // cleared by the collection
    EXPECT_EQ(bm0[2], 0x07);  // the class-1 bitmap is left alone
    Shm tiny(4);
    rawRbe(1, 2, tiny.id);  // too small: nothing pending answered, point stays
    EXPECT_EQ(out.i32(4), 0);
    EXPECT_TRUE(n->puDesc[1] & DESC_RBE1_PENDING);
    rawRbe(1, 2, dst.id);
    EXPECT_EQ(out.i32(4), 2);
    EXPECT_EQ(out.i32(8), 1);
    vCountersMatch();
}

void vCtrl(DbmConfigWriter& w) {
    w.vRecord(PT_UINT16, 1, 2, DESC_RBE0_ENABLE);
    w.vRecord(PT_STRING32, 3, 1, DESC_RBE0_ENABLE);
    w.vRecord(PT_UINT16, 4, 1, DESC_RBE1_ENABLE);
    w.vRecord(PT_EVENTS, 5, 2, RBE01);
}

TEST_F(DbmRbe, ControlModesTable) {
    // Mode 0 clears the class, mode 1 marks only the point that holds 7, and mode 2 marks the
    // enabled points apart from EVENTS. Class 2 follows the class-0 enable bit and class 3 that of
    // class 1.
    struct Row {
        const char* sName;
        int32_t iClass, iMode;
        int iResult;
        uint32_t auPending[4];  // pending in the class, per point 1..4
    } rows[] = {
        {"mode 1 class 0", 0, 1, 0, {1, 0, 0, 0}},
        {"mode 2 class 0", 0, 2, 0, {1, 1, 1, 0}},
        {"mode 2 class 3", 3, 2, 0, {0, 0, 0, 1}},
        {"mode 2 class 2", 2, 2, 0, {1, 1, 1, 0}},
        {"mode 0 class 0", 0, 0, 0, {0, 0, 0, 0}},
        {"mode 5", 0, 5, -1, {0, 0, 0, 0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        vBuild(vCtrl);
        n->puValue[0] = 7;  // point 1 holds 7, point 2 holds 0
        n->auRbeCursor[r.iClass] = 3;
        EXPECT_EQ(DBM_Rbe_Ctrl(*n, r.iClass, r.iMode), r.iResult);
        const uint32_t bit = PointDescriptor::uPendingBit(static_cast<uint32_t>(r.iClass));
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ((n->puDesc[i] & bit) != 0, r.auPending[i] != 0) << i;
        EXPECT_FALSE(n->puDesc[4] & bit);  // EVENTS are never re-marked
        vCountersMatch();
        if (r.iResult == 0) {
            EXPECT_EQ(n->auRbeCursor[r.iClass], 0u);
        }
        if (r.iClass == 0 && r.iMode == 1) {
            EXPECT_TRUE(n->puDesc[0] & DESC_QUALITY);
            EXPECT_FALSE(n->puDesc[1] & DESC_QUALITY);
        }
    }
}

TEST_F(DbmRbe, RemarkingPendingPointsDoesNotInflateCounters) {
    vBuild(vCtrl);
    // Three passes over three points must leave 3 pending, not 9.
    for (int k = 0; k < 3; ++k) DBM_Rbe_Ctrl(*n, 0, 2);
    EXPECT_EQ(n->auRbeCount[0], 3u);
    vCountersMatch();
    rawRbe(0, 1, 100);
    rawRbe(0, 3, 100);
    EXPECT_EQ(n->auRbeCount[0], 0u);
    rawRbe(0, 1, 100);
    EXPECT_EQ(out.i32(4), 0);  // nothing pending, and the counter says so

    Reply r;
    Payload q;
    q.i32(7).i32(0).i32(5);
    r.r = DBM_RbeCtrlRequest(*n, q.reader(), r.writer());
    EXPECT_EQ(r.r.iError, ERR_NOT_SUPPORTED);
    Payload ok;
    // Class 4 is out of range, yet the request succeeds and echoes it, in line with the 0 that
    // DBM_Rbe_Ctrl returns for such classes.
    ok.i32(7).i32(4).i32(2);
    r.r = DBM_RbeCtrlRequest(*n, ok.reader(), r.writer());
    EXPECT_EQ(r.r.iError, 0);
    EXPECT_EQ(r.r.uLen, 12u);
    EXPECT_EQ(r.i32(4), 4);
}

TEST_F(DbmRbe, RawCursorPastTheEndResets) {
    vBuild(vMixed);
    vMark(10);
    // An index equal to the point count is one past the end. The call that meets it resets the
    // cursor and fails although 10 is pending; the next call finds the point.
    n->auRbeCursor[0] = n->uPointCount;
    vDiagOn();
    std::vector<std::string> log;
    log = captureDiag("DBMTEST", [&] { rawRbe(0, 10, 5); });
    EXPECT_EQ(out.r.iError, ERR_NOT_FOUND);
    EXPECT_TRUE(bLogged(log, "End of DBM-RBE @=8. Reset to 0 and Return(-1)"));
    EXPECT_EQ(n->auRbeCursor[0], 0u);
    rawRbe(0, 10, 5);
    EXPECT_EQ(out.i32(4), 10);
}

}  // namespace
}  // namespace saltrune::dbm::test
