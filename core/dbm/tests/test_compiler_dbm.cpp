// DBM.1.cfg as the configuration compiler writes it, loaded by the point
// database: the compiler's RTU database, split by its dead bands and
// initial values, must come back as the points it configured.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbm_fixture.hpp"
#include "model/model.hpp"
#include "build/passes.hpp"
#include "database/write_dbm.hpp"

namespace saltrune::dbm::test {
namespace {

// One RTU-side object triple, its RTDB fields, dead bands and initial values.
class CompilerDbm : public ::testing::Test {
protected:
    // The model uff::M and the settings uff::S are globals, so both are reset before the test as
    // well as after it. Leftovers from another test in the same program would otherwise be matched
    // and written here too.
    void SetUp() override {
        uff::vResetModel();
        uff::S = uff::Settings{};
        vDiagOn();
    }
    void TearDown() override {
        uff::vResetModel();
        uff::S = uff::Settings{};
    }

    // The triple of channel 1, circuit 0 and inst is the key by which vRtdb and vInit data find
    // this RTU; addr is the number DBM_GetHeader later looks up. The model owns the node, and the
    // pointer is used after further appends.
    uff::RtuConfigNode* pRtu(int inst, int addr, uint32_t rbe) {
        uff::RtuConfigNode* u = uff::M.rtu.rtus.append();
        u->lChannel = 1, u->lCircuit = 0, u->lInstance = inst, u->lAddress = addr, u->lProtocol = 12;
        u->uRbeEnable = rbe;
        std::snprintf(u->acName, sizeof u->acName, "R%d", addr);
        return u;
    }
    // The caller supplies points, since a record's count is not always a number of points. The
    // first database has 3+2+2+2+1+1+1+1 = 13, because the EVENTS record with count 4 is one point
    // of depth 4.
    void vRtdb(int inst, const std::vector<uff::RtdbFieldRecord>& recs, uint32_t points) {
        uff::RtdbNode* r = uff::M.db.rtdbs.append();
        r->lChannel = 1, r->lCircuit = 0, r->lInstance = inst;
        r->records = recs;
        r->uRecordCount = static_cast<uint32_t>(recs.size());
        r->uRecordBytes = 24 * r->uRecordCount;
        r->uPointCount = points;
    }
    void vInit(int inst, const std::vector<std::pair<uint32_t, std::string>>& e) {
        uff::InitValueNode* n = uff::M.db.inits.append();
        n->lChannel = 1, n->lCircuit = 0, n->lInstance = inst;
        for (const auto& [addr, text] : e) {
            uff::InitValueEntry& x = n->entries.emplace_back();
            x.uAddress = addr;
            x.wCount = 1;  // one point each
            // The copy is bounded by the field, so a longer text is cut, and no terminator is
            // copied with it.
            std::memcpy(x.abText.data(), text.data(), std::min(text.size(), x.abText.size()));
        }
        n->uBytes = static_cast<uint32_t>(e.size() * uff::InitValueEntry::SIZE);
    }

    // The file the channel writer makes: header, node count, the nodes.
    Bytes aDbmFile() {
        std::FILE* f = std::tmpfile();
        // The last four bytes hold the place of the node count, which is known only once the nodes
        // are written and is patched in below.
        const uint8_t head[8] = {1, 0, 1, 0, 0, 0, 0, 0};
        std::fwrite(head, 1, sizeof head, f);
        uint32_t nodes = 0;
        // An RTU adds to the count only when the writer reports a node for it, so the count word
        // matches what is really in the file.
        for (uff::RtuConfigNode& u : uff::M.rtu.rtus)
            if (uff::bWriteDbmNode(f, u, nullptr)) ++nodes;
        std::fflush(f);
        // A stream that was just written must be repositioned before it may be read.
        std::rewind(f);
        Bytes b;
        uint8_t buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
        std::fclose(f);
        std::memcpy(b.data() + 4, &nodes, 4);
        return b;
    }

    // Typed read of count points from addr: the slots.
    Bytes aRead(const DbmNode& n, int32_t addr, int32_t count) {
        uint8_t a[4032];
        ByteWriter w(a, sizeof a);
        // c goes in as the number of points wanted and is compared afterwards, so a read that
        // covers fewer points fails here with its address. got is the byte length; zero or a
        // negative result becomes an empty vector.
        int32_t c = count;
        const int got = DBM_ReadDataTyped(n, addr, c, w);
        EXPECT_EQ(c, count) << addr;
        return got > 0 ? Bytes(a, a + got) : Bytes{};
    }
};

uff::RtdbFieldRecord xField(uint32_t pos, uint32_t addr, uint32_t count, uint32_t type) {
    uff::RtdbFieldRecord r;
    r.uPosition = pos, r.uAddress = addr, r.uCount = count, r.uType = type;
    return r;
}

// memcpy is used because off need not be aligned for a uint32_t. There is no bounds check, so test
// the size of b first.
uint32_t uLe32(const Bytes& b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

// RTU 7 carries every kind of option, RTU 8 has points but no RBE, and RTU 9 has no database.
// Together they show that options of one RTU do not leak into another.
TEST_F(CompilerDbm, WrittenNodesLoadAsConfigured) {
    uff::RtuConfigNode* a = pRtu(1, 7, 1);
    pRtu(2, 8, 0);
    pRtu(3, 9, 0);  // no database: an empty node
    vRtdb(1,
          {xField(1, 100, 3, PT_UINT16), xField(2, 103, 2, PT_REAL32), xField(3, 110, 2, PT_STRING32),
           xField(4, 120, 2, PT_LONG64), xField(5, 130, 1, PT_BOOLEAN), xField(6, 140, 4, PT_EVENTS),
           xField(7, 150, 1, PT_STRING256), xField(8, 160, 1, PT_REAL64)},
          13);
    vRtdb(2, {xField(1, 1, 10, PT_UINT16)}, 10);
    uff::DeadbandNode* d = uff::M.db.dbnds.append();
    d->lChannel = 1, d->lCircuit = 0, d->lInstance = 1;
    d->entries = {{1, 0, 3, 5}};
    d->uEntryBytes = 16;
    // Address 121 is left out on purpose to show the default, and the BOOLEAN gets 5 to show that
    // it is normalised.
    vInit(1, {{100, "42"}, {101, "42"}, {102, "-3"}, {103, "2.5"}, {104, "2.5"}, {110, "hello"}, {111, "world"},
              {120, "-123456789012"}, {130, "5"}, {150, "long text"}, {160, "0.125"}});
    // Dead bands and initial values are joined to the databases first, then the databases to the
    // RTUs. The option words are read from the RTU afterwards, before anything is written.
    uff::vMatchRtdbsToDbnds(nullptr);
    uff::vMatchRtdbsToInits(nullptr);
    uff::vMatchRtusToRtdbs(nullptr);
    ASSERT_EQ(a->uDbndOption | a->uInitOption, 0xB0000000u);

    const Bytes file = aDbmFile();
    EXPECT_EQ(uLe32(file, 4), 3u);
    DbmTable t;
    std::vector<std::string> log;
    int loaded = 0;
    log = captureDiag("DBMTEST", [&] {
        loaded = iDbmLoad(t, std::span<const uint8_t>(file).subspan(ModuleConfigHeader::SIZE));
    });
    ASSERT_EQ(loaded, 3) << (log.empty() ? "" : log.back());
    EXPECT_TRUE(bLogged(log, "Processed 3 Configs"));

    DbmNode* n = DBM_GetHeader(t, 7);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->uPointCount, 13u);
    ASSERT_NE(n->puDeadband, nullptr);
    ASSERT_NE(n->puRef, nullptr);
    // The dead band entry reaches points 0 to 2, the UINT16 record. Point 3 is address 103 of the
    // next record and keeps 0.
    EXPECT_EQ(n->puDeadband[0], 5u);
    EXPECT_EQ(n->puDeadband[2], 5u);
    EXPECT_EQ(n->puDeadband[3], 0u);

    Bytes r = aRead(*n, 100, 3);
    // A slot is a 4-byte descriptor followed by the value, here 4 bytes, so three points take 24
    // bytes and their values sit at 4, 12 and 20.
    ASSERT_EQ(r.size(), 24u);
    EXPECT_EQ(uLe32(r, 0), PointDescriptor::uMake(PT_UINT16, 100, DESC_RBE0_ENABLE | DESC_RBE1_ENABLE));
    EXPECT_EQ(uLe32(r, 4), 42u);
    EXPECT_EQ(uLe32(r, 12), 42u);
    EXPECT_EQ(static_cast<int32_t>(uLe32(r, 20)), -3);

    r = aRead(*n, 103, 2);
    ASSERT_EQ(r.size(), 16u);
    float f;
    std::memcpy(&f, r.data() + 12, 4);
    EXPECT_EQ(f, 2.5f);

    r = aRead(*n, 110, 2);
    ASSERT_EQ(r.size(), 2 * 36u);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 4), "hello");
    EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 36 + 4), "world");

    r = aRead(*n, 120, 2);
    // Slots of 64-bit points are 12 bytes, which puts the values at 4 and 16, off an 8-byte
    // boundary; hence the memcpy.
    ASSERT_EQ(r.size(), 24u);
    int64_t l;
    std::memcpy(&l, r.data() + 4, 8);
    EXPECT_EQ(l, -123456789012LL);
    std::memcpy(&l, r.data() + 16, 8);
    EXPECT_EQ(l, 0) << "the point without a text";

    r = aRead(*n, 130, 1);
    EXPECT_EQ(uLe32(r, 4), 1u);

    r = aRead(*n, 140, 1);
    // An EVENTS slot carries just four bytes of the queue after its descriptor, and the depth byte
    // among them is the record's count.
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[4 + EventQueue::DEPTH], 4);

    r = aRead(*n, 150, 1);
    ASSERT_EQ(r.size(), 4u + 256u);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 4), "long text");

    r = aRead(*n, 160, 1);
    double g;
    std::memcpy(&g, r.data() + 4, 8);
    // Exact comparison is sound because 0.125 is a power of two and has no rounding in binary.
    EXPECT_EQ(g, 0.125);

    const DbmNode* p = DBM_GetHeader(t, 8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->uPointCount, 10u);
    // Without dead bands the array is absent rather than filled with zeros, so users of puDeadband
    // must test for null.
    EXPECT_EQ(p->puDeadband, nullptr);
    r = aRead(*p, 1, 10);
    EXPECT_EQ(uLe32(r, 0), PointDescriptor::uMake(PT_UINT16, 1)) << "no RBE enables on an RTU without RBE";

    const DbmNode* e = DBM_GetHeader(t, 9);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->uPointCount, 0u);
}

}  // namespace
}  // namespace saltrune::dbm::test
