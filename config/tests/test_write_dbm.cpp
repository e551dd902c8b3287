// DBM.1.cfg node records and the channel tag files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "database/write_dbm.hpp"

namespace {

using namespace uff;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Node files are checked as little-endian words. Each byte is widened to uint32_t before the
// shift, since a byte of 0x80 or more shifted by 24 as int would not fit. The use of at() makes a
// node that is too short throw, which fails the test instead of reading past the end.
uint32_t uLe32(const Bytes& b, size_t off) {
    return uint32_t(b.at(off)) | uint32_t(b.at(off + 1)) << 8 | uint32_t(b.at(off + 2)) << 16 |
           uint32_t(b.at(off + 3)) << 24;
}
// Big-endian counterpart of uLe32, needed because the count and group words of a .pub file are
// stored high byte first.
uint32_t uBe32(const Bytes& b, size_t off) {
    return uint32_t(b.at(off)) << 24 | uint32_t(b.at(off + 1)) << 16 | uint32_t(b.at(off + 2)) << 8 |
           uint32_t(b.at(off + 3));
}
// Takes the IEEE bit pattern through memcpy, because a cast would convert the value: 0.5f becomes
// 0x3F000000, not 0.
uint32_t uFloat(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
uint64_t uDouble(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}

// A file that can't be opened yields an empty vector, the same result as an empty file. A test
// that expects emptiness must prove by other means that the file exists.
Bytes aReadFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}
std::string sReadFile(const fs::path& p) {
    const Bytes b = aReadFile(p);
    return std::string(b.begin(), b.end());
}

class WriteDbm : public ::testing::Test {
protected:
    // Also called by hand at the top of each case in table-driven tests, so it has to cope with a
    // log and a directory left from the previous case. It closes or removes those before replacing
    // them.
    void SetUp() override {
        uff::vResetModel();
        uff::S = uff::Settings{};
        if (log_) std::fclose(log_);
        log_ = std::tmpfile();
        uff::S.pDbg = log_;
        // mkdtemp overwrites the XXXXXX in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/write_dbm_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        if (!dir_.empty()) fs::remove_all(dir_);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Settings are reset before the log is closed, so S.pDbg doesn't keep pointing at a closed
        // stream.
        uff::S = uff::Settings{};
        uff::vResetModel();
        if (log_) std::fclose(log_);
        log_ = nullptr;
        if (!dir_.empty()) fs::remove_all(dir_);
        dir_.clear();
    }
    // Returns everything logged since the last SetUp. Reading runs to the end of the stream, so
    // the position is back at the end afterwards and the log can be read again later in the same
    // test.
    std::string sLog() {
        std::fflush(log_);
        std::string s;
        std::rewind(log_);
        char b[4096];
        for (size_t n; (n = std::fread(b, 1, sizeof b, log_)) > 0;) s.append(b, n);
        return s;
    }

    // Channel, circuit and instance form the key by which a tag object from pTags finds its RTU;
    // the address is what appears in the node header and in the tag file names.
    RtuConfigNode* pRtu(int ch, int cir, int inst, int addr) {
        RtuConfigNode* u = M.rtu.rtus.append();
        u->lChannel = ch, u->lCircuit = cir, u->lInstance = inst, u->lAddress = addr;
        return u;
    }
    // Gives the RTU its records and makes the derived counts agree with them. A test that wants a
    // mismatch has to change a count after this call.
    void vSetRecords(RtuConfigNode& u, std::vector<RtdbFieldRecord> recs) {
        // The node stores just a raw pointer to the records. Holding each vector behind a
        // unique_ptr keeps that pointer valid when keepRecs_ grows.
        auto& v = *keepRecs_.emplace_back(std::make_unique<std::vector<RtdbFieldRecord>>(std::move(recs)));
        u.pRecords = v.data();
        u.wRecordCount = static_cast<uint16_t>(v.size());
        u.uRecordBytes = static_cast<uint32_t>(24 * v.size());
        u.uPointCount = 0;
        // Types 13 and 14 in the low five bits count as one point whatever their uCount, because
        // there the count is a depth. Type 0x8E with count 8 adds 1, while type 5 with count 8
        // adds 8.
        for (const auto& r : v) u.uPointCount += (r.uType & 31) == 13 || (r.uType & 31) == 14 ? 1 : r.uCount;
    }
    // Copies at most the size of abText and no terminator, so a text that fills the array is
    // stored without a closing zero.
    const InitValueEntry* pText(const char* s) {
        InitValueEntry& e = *keepInit_.emplace_back(std::make_unique<InitValueEntry>());
        std::memcpy(e.abText.data(), s, std::min<size_t>(std::strlen(s), e.abText.size()));
        return &e;
    }
    // The node bytes bWriteDbmNode appends.
    Bytes aNode(RtuConfigNode& u, bool* ok = nullptr) {
        // Each call writes to a fresh temporary file, so offset 0 of the result is the start of
        // the node header. Writer messages go to the fixture's log, where sLog finds them.
        std::FILE* f = std::tmpfile();
        const bool r = bWriteDbmNode(f, u, log_);
        if (ok) *ok = r;
        std::fflush(f);
        std::rewind(f);
        Bytes b;
        uint8_t buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
        std::fclose(f);
        return b;
    }
    // Tag object with name fields of 24 bytes.
    TagNode* pTags(int ch, int cir, int inst, const std::vector<std::pair<uint32_t, std::string>>& recs) {
        // The name length belongs to the whole model, not to one tag object. Names are cut to 23
        // characters to leave room for a terminator in 24 bytes, and a record counts 28 bytes: a
        // 4-byte word plus the name field.
        M.db.uTagNameLength = 24;
        TagNode* t = M.db.tags.append();
        t->lChannel = ch, t->lCircuit = cir, t->lInstance = inst;
        // The word carries the type from bit 26 up and the address below it, so (5u << 26) | 10 is
        // type 5 at address 10.
        for (const auto& [word, name] : recs) t->records.push_back({word, name.substr(0, 23)});
        t->uBytes = static_cast<uint32_t>(recs.size() * 28);
        return t;
    }
    // Groups of a .pub file: (group word, names).
    struct Group {
        // Holds the start address from bit 12 up, the type in bits 7 to 11 and the number of names
        // in the low 7 bits.
        uint32_t uWord;
        std::vector<std::string> names;
    };
    // Parses a whole .pub file: a leading big-endian tag count, returned through count, then
    // groups up to the end of the data. The count isn't used to steer the loop, so tests can
    // compare it with the names found.
    std::vector<Group> aGroups(const Bytes& b, uint32_t* count) {
        *count = uBe32(b, 0);
        std::vector<Group> g;
        size_t off = 4;
        while (off < b.size()) {
            Group x{uBe32(b, off), {}};
            off += 4;
            for (uint32_t i = 0; i < (x.uWord & 0x7F); ++i) {
                const char* s = reinterpret_cast<const char*>(b.data() + off);
                const size_t n = strnlen(s, b.size() - off);
                x.names.emplace_back(s, n);
                // Steps over the name and its terminating zero; names are packed with no padding
                // between them.
                off += n + 1;
            }
            g.push_back(std::move(x));
        }
        return g;
    }

    std::FILE* log_ = nullptr;
    fs::path dir_;
    // Owns the texts and, below, the records that model nodes point to. Both live as long as the
    // fixture object, so they outlast the model resets in SetUp and TearDown.
    std::vector<std::unique_ptr<InitValueEntry>> keepInit_;
    std::vector<std::unique_ptr<std::vector<RtdbFieldRecord>>> keepRecs_;
};

// The deadband is a raw 32-bit word, so a caller with a REAL32 record must pass the bit pattern
// from uFloat.
RtdbFieldRecord xRec(uint32_t addr, uint32_t count, uint32_t type, uint32_t deadband = 0,
                     const InitValueEntry* init = nullptr) {
    RtdbFieldRecord r;
    r.uPosition = 1;
    r.uAddress = addr;
    r.uCount = count;
    r.uType = type;
    r.uDeadband = deadband;
    r.pInit = init;
    return r;
}

// ------------------------------------------------------------ DBM nodes

TEST_F(WriteDbm, PlainRtuNode) {
    RtuConfigNode* u = pRtu(1, 0, 1, 1);
    vSetRecords(*u, {xRec(100, 10, 5)});
    bool ok = false;
    const Bytes b = aNode(*u, &ok);
    EXPECT_TRUE(ok);
    // The record's first word is the address shifted by 12 plus the type: 100 << 12 is 0x64000,
    // with type 5 it is 0x64005, stored low byte first as 05 40 06 00. With no options set a
    // record takes 8 bytes, giving 12 + 8 in all.
    const Bytes want = {1, 0, 1, 0, 10, 0, 0, 0, 0, 0, 0, 0,  // RTU 1, 1 record, 10 points, spare
                        0x05, 0x40, 0x06, 0x00,              // UINT16 at 100, no RBE enables
                        10, 0, 0, 0};
    EXPECT_EQ(b, want);
}

TEST_F(WriteDbm, DescriptorFlagsAndRbeEnables) {
    struct {
        uint32_t uRbe, uType, uWant;
    } cases[] = {
        {1, 5, 0x505},                  // reports by exception
        {1, 0x80000005u, 0x005},        // field excluded from RBE
        {0, 5, 0x005},                  // RTU without RBE
        {0, 14, 0x50E},                 // events always
        {0, 0x8000000Eu, 0x00E},        // only a bare EVENTS type word
        {1, 0xE5, 0x5C5},               // quality bit cleared, block flags kept
        {0, 0x12345605u, 0x005},        // bits above 7 of the type word never leak
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uType);
        // A fresh model per case, so the RTU of the previous case doesn't remain in it.
        SetUp();
        RtuConfigNode* u = pRtu(1, 0, 1, 300);
        u->uRbeEnable = c.uRbe;
        vSetRecords(*u, {xRec(7, 1, c.uType)});
        const Bytes b = aNode(*u);
        ASSERT_EQ(b.size(), 20u);
        // Address and record count share the first word: 300 in the low half and 1 in the high
        // half.
        EXPECT_EQ(uLe32(b, 0), 300u | (1u << 16));
        // The flags and type fill the low 12 bits and the address 7 starts at bit 12, so the first
        // case expects 0x7505.
        EXPECT_EQ(uLe32(b, 12), c.uWant | (7u << 12));
    }
}

TEST_F(WriteDbm, DeadbandRecordsAndOptionBits) {
    RtuConfigNode* u = pRtu(1, 0, 1, 2);
    u->uDbndOption = DBM_OPT_DEADBAND;
    vSetRecords(*u, {xRec(10, 4, 5, 7), xRec(14, 6, 10, uFloat(0.5f))});
    const Bytes b = aNode(*u);
    ASSERT_EQ(b.size(), 12u + 2 * 12u);
    // Option bits sit at the top of the same word as the point count, which is 4 + 6 = 10 here.
    EXPECT_EQ(uLe32(b, 4), 0xA0000000u | 10u);
    // With deadbands a record grows from 8 to 12 bytes and the deadband is its third word. The
    // second record therefore starts at 24.
    EXPECT_EQ(uLe32(b, 12 + 8), 7u);
    EXPECT_EQ(uLe32(b, 24 + 4), 6u);
    EXPECT_EQ(uLe32(b, 24 + 8), uFloat(0.5f));
}

// Each case is one record of count points with an initial text; the node
// then holds one 12-byte record and, for store types, the initial-data block.
struct InitCase {
    const char* sName;
    uint32_t uType;
    const char* sText;  // null: no text
    uint32_t uCount;
    // Third word of the record: the converted value itself for types that fit in 32 bits, the byte
    // size of one point's block for strings and 64-bit types, and 0 when there is no text.
    uint32_t uWord;
    Bytes block;  // per point
};

// Builds the expected bytes by shifting, so the result doesn't depend on the byte order of the
// host.
Bytes aLe64(uint64_t v) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}
// Pads with zeros to 32 bytes; the text must not be longer than that, as the copy isn't bounded.
Bytes aText32(const char* s) {
    Bytes b(32, 0);
    std::memcpy(b.data(), s, std::strlen(s));
    return b;
}

TEST_F(WriteDbm, InitialValuesByType) {
    const std::vector<InitCase> cases = {
        {"BOOLEAN 5", 1, "5", 3, 1, {}},
        {"BOOLEAN 0", 1, "0", 1, 0, {}},
        {"SINT16 negative", 4, "-12", 1, 0xFFFFFFF4u, {}},
        {"UINT32 above 2^31", 9, "4000000000", 1, 4000000000u, {}},
        {"REAL32 2.5", 10, "2.5", 2, uFloat(2.5f), {}},
        {"no text", 5, nullptr, 2, 0, {}},
        {"STRING-32", 11, "hello", 2, 32, aText32("hello")},
        {"STRING-256", 12, "long text", 1, 32, aText32("long text")},
        {"LONG-64", 16, "-123456789012", 2, 8, aLe64(static_cast<uint64_t>(-123456789012LL))},
        {"ULONG-64", 17, "18446744073709551615", 1, 8, aLe64(~0ull)},
        {"REAL-64", 15, "2.5", 1, 8, aLe64(uDouble(2.5))},
        {"64-bit without text", 16, nullptr, 2, 0, {}},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.sName);
        SetUp();
        RtuConfigNode* u = pRtu(1, 0, 1, 4);
        u->uInitOption = DBM_OPT_INIT;
        vSetRecords(*u, {xRec(50, c.uCount, c.uType, 0, c.sText ? pText(c.sText) : nullptr)});
        const Bytes b = aNode(*u);
        const size_t blockBytes = c.block.size() * c.uCount;
        // A block is preceded by a 4-byte length. STRING-32 with two points gives 12 + 12 + 4 + 2
        // * 32 = 92 bytes, while a BOOLEAN case ends after 24.
        ASSERT_EQ(b.size(), 12u + 12u + (blockBytes ? 4 + blockBytes : 0));
        EXPECT_EQ(uLe32(b, 4), 0x10000000u | c.uCount);
        EXPECT_EQ(uLe32(b, 8), 0u) << "spare";
        EXPECT_EQ(uLe32(b, 20), c.uWord);
        if (blockBytes) {
            EXPECT_EQ(uLe32(b, 24), blockBytes);
            // The initial value is repeated for each point of the record, starting at 28, right
            // after the length word.
            for (uint32_t k = 0; k < c.uCount; ++k)
                EXPECT_TRUE(std::equal(c.block.begin(), c.block.end(), b.begin() + 28 + k * c.block.size())) << k;
        }
        // The writer also stores the block size in the model, without the 4-byte length word, and
        // 0 where no block was written.
        EXPECT_EQ(u->uStringBytes, blockBytes);
    }
}

TEST_F(WriteDbm, UnknownInitialTypeIsReportedAndZero) {
    RtuConfigNode* u = pRtu(1, 0, 1, 4);
    u->uInitOption = DBM_OPT_INIT;
    vSetRecords(*u, {xRec(100, 1, 7, 0, pText("3")), xRec(101, 1, 5, 0, pText("9"))});
    const Bytes b = aNode(*u);
    ASSERT_EQ(b.size(), 12u + 24u);
    EXPECT_EQ(uLe32(b, 20), 0u);
    // The unknown type in the first record doesn't disturb the next one: its value word, at 24 +
    // 8, still holds 9.
    EXPECT_EQ(uLe32(b, 32), 9u);
    EXPECT_NE(sLog().find("---> UNKNOWN PreInit Data @00100 type-7 for 3\n"), std::string::npos);
}

TEST_F(WriteDbm, NodeOnlyWhenWritten) {
    RtuConfigNode* u = pRtu(1, 0, 1, 4);
    vSetRecords(*u, {xRec(1, 1, 5)});
    EXPECT_FALSE(bWriteDbmNode(nullptr, *u, log_));
    // The record count stays at 1 while the pointer is null. That combination must fail without
    // writing a single byte; with a count of 0 the same null pointer is accepted below.
    u->pRecords = nullptr;
    // Starts as true, so the false checked below must come from the call.
    bool ok = true;
    EXPECT_TRUE(aNode(*u, &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_NE(sLog().find("ERROR: "), std::string::npos);
    // An RTU without database records still has its (empty) node.
    u->wRecordCount = 0;
    u->uPointCount = 0;
    const Bytes b = aNode(*u, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(b, (Bytes{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(WriteDbm, PointCountFollowsTheRecords) {
    RtuConfigNode* u = pRtu(1, 0, 1, 4);
    vSetRecords(*u, {xRec(1, 8, 0x8E)});  // EVENTS of depth 8: one point
    // Overrides the 1 that vSetRecords worked out. The node must carry the sum over the records,
    // and the difference is logged as a warning.
    u->uPointCount = 8;
    const Bytes b = aNode(*u);
    EXPECT_EQ(uLe32(b, 4), 1u);
    EXPECT_NE(sLog().find("WARNING: Rtu 4 counts 8 points, its records hold 1\n"), std::string::npos);
}

// ------------------------------------------------------------ tag files

TEST_F(WriteDbm, TagTextAndPublicationFiles) {
    pRtu(2, 1, 3, 42);
    TagNode* t = pTags(2, 1, 3,
                       {{(5u << 26) | 10, "Tank[3].Level"},
                        {(5u << 26) | 11, "Tank[12]"},
                        {(10u << 26) | 12, "A.B[7]"},
                        {(10u << 26) | 13, "A_7_B"},
                        {(1u << 26) | 300000, "Big"}});
    vWriteChannelTags(2, dir_.string(), log_);
    // Brackets become underscores and dots stay. The address is reduced modulo 2^18 in this file:
    // 300000 - 262144 = 37856.
    EXPECT_EQ(sReadFile(dir_ / "Tags00042.1.cfg"),
              "00010,Tank_3_.Level,5\n00011,Tank_12_,5\n00012,A.B_7_,10\n00013,A_7_B,10\n37856,Big,1\n");
    EXPECT_EQ(t->records[0].sName, "Tank_3_.Level") << "cleaned in the model";
    uint32_t n = 0;
    const auto g = aGroups(aReadFile(dir_ / "Tags00042.1.pub"), &n);
    EXPECT_EQ(n, 5u);
    ASSERT_EQ(g.size(), 3u);
    // A group spans consecutive addresses of one type, so the five tags split into 10-11, 12-13
    // and the single tag of type 1.
    EXPECT_EQ(g[0].uWord, (10u << 12) | (5u << 7) | 2);
    // In the .pub file dots turn into slashes, but underscores stay, whether they came from a
    // bracket or were in the name already, as in A_7_B.
    EXPECT_EQ(g[0].names, (std::vector<std::string>{"Tank/3_/Level", "Tank/12_"}));
    EXPECT_EQ(g[1].uWord, (12u << 12) | (10u << 7) | 2);
    EXPECT_EQ(g[1].names, (std::vector<std::string>{"A/B/7_", "A_7_B"}));
    EXPECT_EQ(g[2].uWord, (0u << 12) | (1u << 7) | 1) << "address modulo 100000";
    const std::string s = sLog();
    // 140 is the size of the tag object: 5 records of 28 bytes.
    EXPECT_NE(s.find("search TagChan=2\nFound Channel i=0, uTagNameLen=24/140\n"), std::string::npos);
}

TEST_F(WriteDbm, PublicationGroupsHoldAtMost127) {
    pRtu(1, 0, 1, 9);
    std::vector<std::pair<uint32_t, std::string>> recs;
    // Addresses 100 to 229 are consecutive and of one type, so the limit alone can split them.
    for (uint32_t i = 0; i < 130; ++i) recs.push_back({(5u << 26) | (100 + i), "N" + std::to_string(i)});
    recs.push_back({(4u << 26) | 230, "Other"});  // next address, other type: a group of its own
    pTags(1, 0, 1, recs);
    vWriteChannelTags(1, dir_.string(), log_);
    uint32_t n = 0;
    const auto g = aGroups(aReadFile(dir_ / "Tags00009.1.pub"), &n);
    // Counts tags, not groups: 130 numbered names plus the last one.
    EXPECT_EQ(n, 131u);
    ASSERT_EQ(g.size(), 3u);
    // 127 is the largest number the 7-bit count field can hold. The first group covers 100 to 226,
    // so the next one starts at 227 with the remaining three names.
    EXPECT_EQ(g[0].uWord, (100u << 12) | (5u << 7) | 127);
    EXPECT_EQ(g[0].names.front(), "N0");
    EXPECT_EQ(g[0].names.back(), "N126");
    EXPECT_EQ(g[1].uWord, (227u << 12) | (5u << 7) | 3);
    EXPECT_EQ(g[1].names, (std::vector<std::string>{"N127", "N128", "N129"}));
    EXPECT_EQ(g[2].uWord, (230u << 12) | (4u << 7) | 1);
}

TEST_F(WriteDbm, TagObjectsWithoutOwnRtuAreSkipped) {
    pRtu(1, 0, 1, 1);
    pRtu(1, 0, 2, 5);
    // A bare 3 as the word means type 0 at address 3, hence the trailing 0 in the expected text
    // line.
    pTags(1, 0, 1, {{3, "First"}});
    pTags(1, 0, 9, {{4, "NoRtu"}});
    pTags(1, 0, 1, {{5, "Again"}});
    pTags(1, 0, 2, {});
    pTags(3, 0, 1, {{6, "OtherChannel"}});
    vWriteChannelTags(1, dir_.string(), log_);
    EXPECT_EQ(sReadFile(dir_ / "Tags00001.1.cfg"), "00003,First,0\n") << "never overwritten";
    uint32_t n = 0;
    EXPECT_EQ(aGroups(aReadFile(dir_ / "Tags00001.1.pub"), &n).size(), 1u);
    EXPECT_EQ(n, 1u);
    // The empty object: an empty list and a publication file of its count only.
    EXPECT_EQ(sReadFile(dir_ / "Tags00005.1.cfg"), "");
    EXPECT_EQ(aReadFile(dir_ / "Tags00005.1.pub"), (Bytes{0, 0, 0, 0}));
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
    // A .cfg and a .pub for each of RTU 1 and RTU 5. This also proves that the empty
    // Tags00005.1.cfg exists, which reading it can't show.
    EXPECT_EQ(files, 4u);
    const std::string s = sLog();
    EXPECT_NE(s.find("ERROR: Tags 01000009 belong to no RTU"), std::string::npos);
    EXPECT_NE(s.find("ERROR: Tags 01000001 name RTU 1 again"), std::string::npos);
    // The log names the channel of the tag object being looked at, not the requested channel 1.
    EXPECT_NE(s.find("search TagChan=3\n"), std::string::npos);
}

TEST_F(WriteDbm, ChannelWithoutTagObjectsWritesNoFiles) {
    pRtu(1, 0, 1, 1);
    pTags(3, 0, 1, {{6, "X"}});
    vWriteChannelTags(1, dir_.string(), log_);
    EXPECT_TRUE(fs::is_empty(dir_));
    // The exact match shows that no "Found Channel" line and no error is logged. An RTU on the
    // requested channel isn't enough to create files; a tag object must be there as well.
    EXPECT_EQ(sLog(), "search TagChan=3\n");
}

}  // namespace
