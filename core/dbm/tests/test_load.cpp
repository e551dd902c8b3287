// DBM.1.cfg into nodes: the layouts the configuration writer produces, and
// malformed files that must be refused node by node.
#include "dbm_fixture.hpp"

namespace saltrune::dbm::test {
namespace {

// One record of three points expands to addresses 40001, 40002 and 40003. The initial word 77 is
// copied to each point, while the block start flag stays on the first one alone.
TEST(DbmLoad, ScalarRecordExpandsWithInitialWords) {
    DbmConfigWriter w;
    w.vBeginNode(5, DBM_OPT_INITIAL);
    w.vRecord(PT_UINT16, 40001, 3, DESC_BLOCK_START | RBE01, 0, 77);
    DbmTable t;
    ASSERT_EQ(iLoad(t, w), 1);
    const DbmNode& n = t.aNodes[0];
    ASSERT_EQ(n.uPointCount, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(n.uAddr(i), 40001 + i);
        EXPECT_EQ(n.uType(i), PT_UINT16);
        EXPECT_EQ(n.puValue[i], 77u);
        EXPECT_EQ((n.puDesc[i] & DESC_BLOCK_START) != 0, i == 0);
        EXPECT_TRUE(n.puDesc[i] & DESC_RBE1_ENABLE);
    }
    EXPECT_EQ(n.iLockHolder, -1);
    // The optional arrays exist only when the node's option bits ask for them; this node has none
    // of those bits.
    EXPECT_EQ(n.puRef, nullptr);
    EXPECT_EQ(n.puDeadband, nullptr);
}

// For types kept in the store, puValue holds a byte offset into pbStore, and the record's initial
// word says how many bytes each point takes from the initial data. That data is consumed in record
// order. The STRING32 record asks for none, so "first" belongs to point 2, the first STRING256.
TEST(DbmLoad, StoreRecordsKeepBlockStartAndTakeInitialData) {
    DbmConfigWriter w;
    w.vBeginNode(7, DBM_OPT_INITIAL);
    w.vRecord(PT_STRING32, 10, 2, DESC_BLOCK_START);
    w.vRecord(PT_STRING256, 20, 2, 0, 0, DBM_INIT_TEXT_BYTES);
    w.vRecord(PT_REAL64, 30, 1, 0, 0, DBM_INIT_64_BYTES);
    w.vRecord(PT_LONG64, 31, 1, 0, 0, DBM_INIT_64_BYTES);
    w.vRecord(PT_ULONG64, 32, 1, 0, 0, 0);
    // A type that fits in one word takes its initial value straight from the record and uses no
    // initial data.
    w.vRecord(PT_SINT32, 40, 1, 0, 0, static_cast<uint32_t>(-9));
    w.vInitialText("first");
    w.vInitialText("second");
    double d = 2.5;
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    w.vInitial64(bits);
    w.vInitial64(static_cast<uint64_t>(-123456789012LL));
    DbmTable t;
    ASSERT_EQ(iLoad(t, w), 1);
    const DbmNode& n = t.aNodes[0];
    ASSERT_EQ(n.uPointCount, 8u);
    // Both STRING32 points carry the flag, unlike a scalar record, where the expansion leaves it
    // on the first point.
    EXPECT_TRUE(n.puDesc[0] & DESC_BLOCK_START);
    EXPECT_TRUE(n.puDesc[1] & DESC_BLOCK_START);
    // That is 64 + 512 + 24 = 600 bytes; the SINT32 point adds nothing because its value lives in
    // puValue.
    EXPECT_EQ(n.uStoreSize, 2 * 32u + 2 * 256u + 3 * 8u);
    const uint8_t* s256a = n.pbStore + n.puValue[2];
    const uint8_t* s256b = n.pbStore + n.puValue[3];
    EXPECT_STREQ(reinterpret_cast<const char*>(s256a), "first");
    EXPECT_STREQ(reinterpret_cast<const char*>(s256b), "second");
    // An initial text is 32 bytes but the point is 256 wide, so the remainder has to be zeroed.
    for (int k = 32; k < 256; ++k) ASSERT_EQ(s256a[k], 0) << k;
    double got;
    std::memcpy(&got, n.pbStore + n.puValue[4], 8);
    EXPECT_EQ(got, 2.5);
    int64_t l;
    std::memcpy(&l, n.pbStore + n.puValue[5], 8);
    EXPECT_EQ(l, -123456789012LL);
    EXPECT_EQ(n.puValue[7], static_cast<uint32_t>(-9));
}

// For EVENTS and UTF_STRING the record's count is a depth or a capacity, so these three records
// make three points.
TEST(DbmLoad, EventsWithoutClassesAreForcedAndUtfReservesBitmaps) {
    DbmConfigWriter w;
    w.vBeginNode(3, 0);
    w.vRecord(PT_EVENTS, 100, 5);                                  // depth 5, no class
    w.vRecord(PT_EVENTS, 101, 4, DESC_RBE1_ENABLE);                // one class
    w.vRecord(PT_UTF_STRING, 102, 10, RBE01);                      // capacity 10
    DbmTable t;
    std::vector<std::string> log;
    vDiagOn();
    log = captureDiag("DBMTEST", [&] { ASSERT_EQ(iLoad(t, w), 1); });
    const DbmNode& n = t.aNodes[0];
    EXPECT_NE(std::find(log.begin(), log.end(), "Warning: Forcing RBE flags in RTU 3 for Event Data at 100."),
              log.end());
    EXPECT_EQ(n.puDesc[0] & RBE01, RBE01);
    // A queue takes 4 bytes plus 16 per entry for each enabled class. The first has both classes
    // forced on, giving 164, and the second has one, giving 68. The string's 18 bytes are two
    // 16-bit words, 10 bytes of text and 4 for the bitmaps, 250 in all.
    EXPECT_EQ(n.uStoreSize, (4 + 32 * 5u) + (4 + 16 * 4u) + 18u);
    const uint8_t* q1 = n.pbStore + n.puValue[1];
    EXPECT_EQ(q1[EventQueue::DEPTH], 4);
    EXPECT_EQ(q1[EventQueue::NEW0], 4);  // the class that is not enabled
    EXPECT_EQ(q1[EventQueue::NEW1], 0);
    const uint8_t* u = n.pbStore + n.puValue[2];
    EXPECT_EQ(u[0] | (u[1] << 8), 10);
    EXPECT_EQ(u[2] | (u[3] << 8), 0);
}

TEST(DbmLoad, OptionArraysCategoriesAndClearedPendingBits) {
    DbmConfigWriter w;
    w.vBeginNode(1, DBM_OPT_DEADBANDS | DBM_OPT_XREF);
    // The pending bits in the record are set deliberately: a freshly loaded point must not look
    // changed, whatever the file says.
    w.vRecord(PT_UINT16, 1, 2, RBE01 | DESC_RBE0_PENDING | DESC_RBE3_PENDING, 10, 0, 0x00050002);
    w.vBeginNode(2, 0);
    w.vRecord(PT_UINT16, 1, 1);
    DbmTable t;
    ASSERT_EQ(iLoad(t, w), 2);
    const DbmNode& a = t.aNodes[0];
    ASSERT_NE(a.puRef, nullptr);
    ASSERT_NE(a.puDeadband, nullptr);
    ASSERT_NE(a.puXref, nullptr);
    EXPECT_EQ(a.puDeadband[1], 10u);
    EXPECT_EQ(a.puXref[1], 0x00050002u);
    EXPECT_EQ(a.puDesc[0] & DESC_ALL_PENDING, 0u);
    EXPECT_EQ(a.wLogCategory, 0);
    // Log categories are 16 apart, so node k gets 16 * k, and the load switches on bit k of the
    // mask.
    EXPECT_EQ(t.aNodes[1].wLogCategory, 16);
    EXPECT_EQ(_abDiagMask[0] & 3, 3);
    EXPECT_EQ(_pDiagMask, _abDiagMask);
}

// Each case writes a bad first node between two good ones (RTUs 10 and 30):
// the bad one is skipped with a log line, the good ones load.
struct BadCase {
    const char* sName;
    void (*fill)(DbmConfigWriter&);
    const char* sLog;
};

// Each text must match the log line exactly. The limits are crossed closely in some cases: 262140
// with 10 points ends at 262149, while 18 bits stop at 262143.
const BadCase kBad[] = {
    {"point count too high",
     [](DbmConfigWriter& w) {
         w.vRecord(PT_UINT16, 1, 4);
         w.vForcePointCount(5);
     },
     "RTU 20 records give 4 points, its count word says 5"},
    {"descending addresses",
     [](DbmConfigWriter& w) {
         w.vRecord(PT_UINT16, 100, 4);
         w.vRecord(PT_SINT16, 50, 4);
     },
     "RTU 20 node refused: addresses not ascending"},
    {"overlapping records",
     [](DbmConfigWriter& w) {
         // The first record covers 100 to 103, so the second overlaps it by a single point; the
         // ascending check catches this as well.
         w.vRecord(PT_UINT16, 100, 4);
         w.vRecord(PT_SINT16, 103, 4);
     },
     "RTU 20 node refused: addresses not ascending"},
    {"oversize node",
     [](DbmConfigWriter& w) { w.vRecord(PT_UINT16, 0, 70000); },
     "RTU 20 node refused: more than 65535 points"},
    {"unknown type",
     [](DbmConfigWriter& w) { w.vRecord(20, 1, 1); },
     "RTU 20 node refused: unknown point type"},
    {"initial data short",
     [](DbmConfigWriter& w) {
         // Two points at 32 bytes each need 64, and one text supplies 32.
         w.vRecord(PT_STRING32, 1, 2, 0, 0, DBM_INIT_TEXT_BYTES);
         w.vInitialText("only one");
     },
     "RTU 20 initial data holds 32 bytes, its records need 64"},
    {"64-bit initial word not a byte count",
     [](DbmConfigWriter& w) {
         w.vRecord(PT_REAL64, 1, 1, 0, 0, 0x40040000);  // the raw high word of 2.5
     },
     "RTU 20 node refused: initial word of a store record is not its byte count"},
    {"utf capacity 0",
     [](DbmConfigWriter& w) { w.vRecord(PT_UTF_STRING, 1, 0, RBE01); },
     "RTU 20 node refused: UTF-STRING capacity out of range"},
    {"address past 18 bits",
     [](DbmConfigWriter& w) { w.vRecord(PT_UINT16, 262140, 10); },
     "RTU 20 node refused: address out of range"},
    {"events depth 0",
     [](DbmConfigWriter& w) { w.vRecord(PT_EVENTS, 1, 0, RBE01); },
     "RTU 20 node refused: EVENTS depth out of range"},
};

TEST(DbmLoad, BadNodeIsSkippedAndTheOthersLoad) {
    vDiagOn();
    for (const BadCase& c : kBad) {
        SCOPED_TRACE(c.sName);
        DbmConfigWriter w;
        w.vBeginNode(10, 0);
        w.vRecord(PT_UINT16, 1, 2);
        w.vBeginNode(20, DBM_OPT_INITIAL);
        c.fill(w);
        // RTU 30 has initial data enabled too, so its value comes out right only if the loader
        // finds the exact end of the refused node.
        w.vBeginNode(30, DBM_OPT_INITIAL);
        w.vRecord(PT_UINT32, 5, 1, 0, 0, 1234);
        DbmTable t;
        int got = 0;
        const auto log = captureDiag("DBMTEST", [&] { got = iLoad(t, w); });
        ASSERT_EQ(got, 2);
        EXPECT_EQ(t.aNodes[0].uRtu, 10u);
        EXPECT_EQ(t.aNodes[1].uRtu, 30u);
        EXPECT_EQ(t.aNodes[1].puValue[0], 1234u);
        // Categories follow the position in the table, not in the file: RTU 30 is the third entry
        // but the second node loaded, hence 16.
        EXPECT_EQ(t.aNodes[1].wLogCategory, 16);
        EXPECT_NE(std::find(log.begin(), log.end(), c.sLog), log.end());
        // Entries are numbered from 0 in the log, so the middle node is entry 1.
        EXPECT_NE(std::find(log.begin(), log.end(), "DB entry 1 config failed."), log.end());
        EXPECT_NE(std::find(log.begin(), log.end(), "Processed 2 Configs"), log.end());
    }
}

TEST(DbmLoad, TruncatedFileKeepsTheNodesBeforeIt) {
    DbmConfigWriter w;
    w.vBeginNode(10, 0);
    w.vRecord(PT_UINT16, 1, 2);
    w.vBeginNode(20, DBM_OPT_INITIAL);
    w.vRecord(PT_STRING32, 1, 2, 0, 0, DBM_INIT_TEXT_BYTES);
    w.vInitialText("a");
    w.vInitialText("b");
    const Bytes full = w.aBytes();
    vDiagOn();
    // Every cut inside the second node loses it and only it.
    const size_t second = 4 + 4 + 12 + 2 * 8;
    // The first cut falls at 36, where the second node begins. Steps of 7 do not line up with the
    // 4-byte fields, so cuts also land in the middle of a word.
    for (size_t cut = second; cut < full.size(); cut += 7) {
        SCOPED_TRACE(cut);
        DbmTable t;
        int got = -5;
        // The loader expects the bytes after the 4-byte file header, so both the start and the
        // length are moved by 4.
        captureDiag("DBMTEST", [&] { got = iDbmLoad(t, std::span<const uint8_t>(full.data() + 4, cut - 4)); });
        ASSERT_EQ(got, 1);
        EXPECT_EQ(t.aNodes[0].uRtu, 10u);
    }
    DbmTable t;
    // The uncut file loads both nodes, which proves that the losses above come from the cuts.
    EXPECT_EQ(iDbmLoad(t, std::span<const uint8_t>(full.data() + 4, full.size() - 4)), 2);
    EXPECT_EQ(iDbmLoad(t, std::span<const uint8_t>(full.data() + 4, 2)), 0);  // not even a node count
}

TEST(DbmLoad, NodeCountAboveTheNodesPresent) {
    DbmConfigWriter w;
    w.vBeginNode(10, 0);
    w.vRecord(PT_UINT16, 1, 2);
    // The count is above the range of a signed 32-bit integer, so it must be handled and printed
    // unsigned. The load ends when the data runs out and keeps the node it has.
    w.vForceNodeCount(4000000000u);
    DbmTable t;
    vDiagOn();
    std::vector<std::string> log;
    log = captureDiag("DBMTEST", [&] { EXPECT_EQ(iLoad(t, w), 1); });
    EXPECT_NE(std::find(log.begin(), log.end(), "DBM config ends after 1 of 4000000000 entries"), log.end());
}

TEST(DbmLoad, LoadsFromAnOpenFile) {
    DbmConfigWriter w;
    w.vBeginNode(10, 0);
    w.vRecord(PT_UINT16, 1, 2);
    const Bytes b = w.aBytes();
    std::FILE* fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    std::fwrite(b.data(), 1, b.size(), fp);
    std::rewind(fp);
    ModuleConfigHeader h;
    // Reading the header moves the stream to the node count, where iDbmLoadFile takes over; the
    // two calls must stay in this order.
    ASSERT_TRUE(bReadConfigHeader(fp, h));
    DbmTable t;
    EXPECT_EQ(iDbmLoadFile(t, fp), 1);
    std::fclose(fp);
}

}  // namespace
}  // namespace saltrune::dbm::test
