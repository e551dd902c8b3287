// Archive files: the packing of each point type in both byte orders, the
// typed reply read by its own count and length, the round trip between a
// point database on a real queue and a file, and the two CRCs.
#include "library_peers.hpp"

#include <bit>
#include <fcntl.h>
#include <unistd.h>

#include "archives.hpp"
#include "binding.hpp"

using namespace saltrune;
using namespace saltrune::plc;
using namespace saltrune::plc::test;
using namespace saltrune::dbm;

namespace {

// Takes ints so that callers can write bytes above 127 without casts, and appends them one by one
// so that zero bytes are kept, where a plain literal would end at the first.
std::string sBytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

// Stores the value as a full 32-bit word whatever the type is; cutting it to the type's width is
// left to the packing under test.
ArcPoint xPoint(uint32_t uType, uint32_t uValue) {
    ArcPoint p;
    p.uType = uType;
    ByteWriter(p.abValue, 4).u32(uValue);
    return p;
}

// The two strings are the expected file bytes, and their length doubles as the width that
// uArcFileWidth must give.
struct PackCase {
    uint32_t uType;
    uint32_t uValue;
    std::string sLittle, sBig;
    uint32_t uBack;  // what reading the bytes gives
};

TEST(ArchivePacking, EachTypeTakesItsWidthInBothOrders) {
    // The 24-bit types take seven bytes, the low three of the value and then the whole word, both
    // in the order asked for. 0xFF876543 gives 43 65 87 and 43 65 87 FF in little-endian order, 87
    // 65 43 and FF 87 65 43 in big-endian. Reading takes the value from the word, so the top byte
    // FF survives. Types with empty strings have no bytes in the file.
    const PackCase cases[] = {
        {PT_NULL, 5, "", "", 0},
        {PT_BOOLEAN, 1, sBytes({1}), sBytes({1}), 1},
        {PT_SINT8, 0xFFFFFF80u, sBytes({0x80}), sBytes({0x80}), 0x80},  // read back zero-extended
        {PT_UINT8, 0x1FF, sBytes({0xFF}), sBytes({0xFF}), 0xFF},
        {PT_SINT16, 0x1234, sBytes({0x34, 0x12}), sBytes({0x12, 0x34}), 0x1234},
        {PT_UINT16, 0xABCDEF01u, sBytes({0x01, 0xEF}), sBytes({0xEF, 0x01}), 0xEF01},
        {PT_SINT24, 0xFF876543u, sBytes({0x43, 0x65, 0x87, 0x43, 0x65, 0x87, 0xFF}),
         sBytes({0x87, 0x65, 0x43, 0xFF, 0x87, 0x65, 0x43}), 0xFF876543u},  // the whole word comes back
        {PT_UINT24, 0x123456, sBytes({0x56, 0x34, 0x12, 0x56, 0x34, 0x12, 0}), sBytes({0x12, 0x34, 0x56, 0, 0x12, 0x34, 0x56}),
         0x123456},
        {PT_SINT32, 0x80000001u, sBytes({1, 0, 0, 0x80}), sBytes({0x80, 0, 0, 1}), 0x80000001u},
        {PT_UINT32, 0xDEADBEEFu, sBytes({0xEF, 0xBE, 0xAD, 0xDE}), sBytes({0xDE, 0xAD, 0xBE, 0xEF}), 0xDEADBEEFu},
        {PT_REAL32, std::bit_cast<uint32_t>(1.5f), sBytes({0, 0, 0xC0, 0x3F}), sBytes({0x3F, 0xC0, 0, 0}),
         std::bit_cast<uint32_t>(1.5f)},
        {PT_UTF_STRING, 7, "", "", 0},
        {PT_REAL64, 7, "", "", 0},
    };
    for (const PackCase& c : cases) {
        for (const bool bBig : {false, true}) {
            const std::string& sWant = bBig ? c.sBig : c.sLittle;
            uint8_t ab[ARC_VALUE_MAX] = {};
            const size_t n = uArcPack(xPoint(c.uType, c.uValue), bBig, ab);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(ab), n), sWant) << "type " << c.uType << " big " << bBig;
            EXPECT_EQ(uArcFileWidth(c.uType), sWant.size()) << c.uType;
            // The file bytes carry no type, so it has to be set before unpacking. A type without
            // file bytes unpacks successfully from an empty reader and leaves the value 0.
            ArcPoint back;
            back.uType = c.uType;
            ByteReader r(sWant.data(), sWant.size());
            EXPECT_TRUE(bArcUnpack(r, bBig, back)) << c.uType;
            EXPECT_EQ(ByteReader(back.abValue, 4).u32(), c.uBack) << "type " << c.uType << " big " << bBig;
            // One byte short is a short read, never a value.
            if (!sWant.empty()) {
                ByteReader shortR(sWant.data(), sWant.size() - 1);
                EXPECT_FALSE(bArcUnpack(shortR, bBig, back)) << c.uType;
            }
        }
    }
    // Texts keep their 32 or 256 bytes as stored, in either order.
    for (const uint32_t t : {PT_STRING32, PT_STRING256}) {
        ArcPoint p;
        p.uType = t;
        std::memcpy(p.abValue, "hello", 5);
        // A mark in the very last byte, behind the zeros that follow "hello": a copy that stopped
        // at the end of the text would lose it.
        p.abValue[uArcFileWidth(t) - 1] = 'z';
        uint8_t ab[ARC_VALUE_MAX] = {};
        ASSERT_EQ(uArcPack(p, true, ab), t == PT_STRING32 ? 32u : 256u);
        EXPECT_EQ(std::memcmp(ab, p.abValue, uArcFileWidth(t)), 0);
    }
}

// A CMD_READ_TYPED reply to (1, 10, ...) in a buffer of stale bytes, of the
// length given; bCut makes it the database's cut answer (error 9).
struct Reply {
    // The message and the length it is said to have are kept apart, so that a reply can claim more
    // than was delivered.
    ModuleMessage m{};
    size_t uLen = 0;
    // lCount is only the count word and need not match the items given. uCut shortens the length
    // and leaves the bytes in the buffer, so code that ignored the length would still find a
    // believable value there.
    Reply(int32_t lCount, std::initializer_list<std::pair<uint32_t, uint32_t>> items, size_t uCut = 0,
          bool bCut = false, int32_t lAddress = 10) {
        std::memset(m.abData, 0xAA, sizeof m.abData);
        m.uCmd = CMD_READ_TYPED | MSG_REPLY | (bCut ? MSG_ERROR : 0);
        m.iReplyId = 5;
        ByteWriter w = m.writer();
        // The first word is the RTU in a good reply and the error code in a cut one; the address
        // and the count follow.
        w.i32(bCut ? ERR_TRUNCATED : 1), w.i32(lAddress), w.i32(lCount);
        // Items are numbered from 10 even if the head names another address, so that case differs
        // from a good reply in the head alone.
        uint32_t a = 10;
        for (auto [t, v] : items) {
            w.u32(PointDescriptor::uMake(t, a++));
            w.u32(v);
        }
        // Two items make 12 bytes of words and 2 * 8 of items, 28 in all; a cut of 2 leaves 26,
        // which ends inside the second value.
        uLen = MSG_HEAD_LEN + w.uPos() - uCut;
    }
};

TEST(ArchiveReply, ThePointsComeFromTheReplyAndNothingIsReadPastIt) {
    // The result is the smallest of three numbers: the count word, the points asked for and the
    // items that are complete. For the cut last item these are 2, 2 and 1, so one point comes
    // back. A reply about another address gives none at all.
    struct Case {
        const char* sWhat;
        Reply reply;
        int32_t lAsked;
        size_t uPoints;
    } cases[] = {
        {"whole", Reply(3, {{PT_SINT16, 1}, {PT_REAL32, 2}, {PT_BOOLEAN, 3}}), 3, 3},
        {"fewer answered", Reply(2, {{PT_SINT16, 1}, {PT_REAL32, 2}}), 3, 2},
        {"more answered than asked", Reply(3, {{PT_SINT16, 1}, {PT_REAL32, 2}, {PT_BOOLEAN, 3}}), 2, 2},
        {"a count beyond the items", Reply(400, {{PT_SINT16, 1}}), 400, 1},
        {"the last item cut", Reply(2, {{PT_SINT16, 1}, {PT_REAL32, 2}}, 2), 2, 1},
        {"no count word", Reply(1, {}, 4), 1, 0},
        {"cut by the database, its data kept", Reply(3, {{PT_SINT16, 1}, {PT_REAL32, 2}}, 0, true), 3, 2},
        {"an answer about another address", Reply(1, {{PT_SINT16, 1}}, 0, false, 11), 1, 0},
        {"nothing asked", Reply(1, {{PT_SINT16, 1}}), 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<ArcPoint> out(static_cast<size_t>(std::max(c.lAsked, 0)));
        EXPECT_EQ(uArcReplyPoints(c.reply.m, c.reply.uLen, 1, 10, c.lAsked, out), c.uPoints) << c.sWhat;
    }
    // Another error than the cut gives no points, nor does a request.
    Reply refused(1, {{PT_SINT16, 1}}, 0, true);
    // The error flag stays and only the code changes from 9 to 2, so the code alone decides
    // whether the data still counts.
    refused.m.vSetWord0(2);
    std::vector<ArcPoint> out(2);
    EXPECT_EQ(uArcReplyPoints(refused.m, refused.uLen, 1, 10, 1, out), 0u);
    Reply request(1, {{PT_SINT16, 1}});
    // Without the reply flag the same bytes are a request.
    request.m.uCmd = CMD_READ_TYPED;
    EXPECT_EQ(uArcReplyPoints(request.m, request.uLen, 1, 10, 1, out), 0u);
    // Never more than the room given.
    Reply big(3, {{PT_SINT16, 1}, {PT_REAL32, 2}, {PT_BOOLEAN, 3}});
    // The vector has two places but the span shows one, and that limit wins over the three points
    // asked for and answered.
    EXPECT_EQ(uArcReplyPoints(big.m, big.uLen, 1, 10, 3, std::span<ArcPoint>(out.data(), 1)), 1u);

    Reply r(2, {{PT_SINT16, 0x1234}, {PT_REAL32, 0x3FC00000}});
    ASSERT_EQ(uArcReplyPoints(r.m, r.uLen, 1, 10, 2, out), 2u);
    EXPECT_EQ(out[0].uType, PT_SINT16);
    EXPECT_EQ(out[0].lAddress, 10);
    EXPECT_EQ(ByteReader(out[0].abValue, 4).u32(), 0x1234u);
    EXPECT_EQ(out[1].uType, PT_REAL32);
    EXPECT_EQ(out[1].lAddress, 11);
}

// ---- the file functions ----

size_t uOpenFds() {
    // The iterator holds a descriptor of its own while it counts. It is included in each call, so
    // the difference between two calls is still right.
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator{}));
}

class ArchiveFiles : public LibQueues {
protected:
    std::string path(const std::string& s) { return sPath(s); }
};

// The check string stands between padding, so a result is right only if both the offset 2 and the
// count 9 are honoured.
TEST_F(ArchiveFiles, TheTwoCrcsOfTheCheckString) {
    vWriteFile("chk", "xx123456789yy");
    EXPECT_EQ(VazChkSum(path("chk").c_str(), 2, 9), 0xBB3D);
    EXPECT_EQ(VazChkCRC(path("chk").c_str(), 2, 9), 0xD64E);
    // The checksum takes the bytes that exist, the CRC wants them all.
    vWriteFile("short", "123456789");
    EXPECT_EQ(VazChkSum(path("short").c_str(), 0, 100), 0xBB3D);
    EXPECT_EQ(VazChkCRC(path("short").c_str(), 0, 100), -1);
    // The CRC's length is a 16-bit count: 65536 + 9 is 9.
    EXPECT_EQ(VazChkCRC(path("short").c_str(), 0, 65536 + 9), 0xD64E);
    EXPECT_EQ(VazChkSum(path("short").c_str(), 0, 0), 0);
    EXPECT_EQ(VazChkSum(path("short").c_str(), 0, -3), 0);
    // A missing file is created, empty, by the checks as well.
    EXPECT_EQ(VazChkSum(path("new1").c_str(), 0, 9), 0);
    EXPECT_EQ(VazChkCRC(path("new2").c_str(), 0, 9), -1);
    EXPECT_TRUE(bExists("new1"));
    EXPECT_TRUE(bExists("new2"));
    // Through the registered routines, as a program calls them.
    const std::string p = path("chk");
    // Three arguments and a last cell for the result. The frame holds just the address of the
    // path, so p has to live as long as the frame is used.
    ArgWord frame[4] = {reinterpret_cast<ArgWord>(p.c_str()), 2, 9, 0};
    USP_archkcrc(frame);
    EXPECT_EQ(frame[3], 0xD64Eu);
    // The same frame serves again, since the routine before it changed no argument and wrote to
    // the last cell alone.
    USP_arcchksum(frame);
    EXPECT_EQ(frame[3], 0xBB3Du);
}

TEST_F(ArchiveFiles, OpeningFailsOnADirectoryAndSeekingOnANegativeOffset) {
    std::filesystem::create_directories(path("adir"));
    const size_t uFdsBefore = uOpenFds();
    int fd = 0;
    auto lines = captureDiag(LIB_LOG, [&] { fd = OpenAndSeek(path("adir").c_str(), 0); });
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(bLogHas(lines, "Can't open Archive(" + path("adir") + ")"));
    // This file does not exist yet. The open creates it and so succeeds, which leaves the seek as
    // the step that fails and gives -2 instead of -1.
    lines = captureDiag(LIB_LOG, [&] { fd = OpenAndSeek(path("f").c_str(), -4); });
    EXPECT_EQ(fd, -2);
    EXPECT_TRUE(bLogHas(lines, "Cant seek on Archive(" + path("f") + " @-4)"));
    struct Case {
        int32_t (*f)(const char*, int32_t, int32_t);
        // Both checks answer 0 when the file cannot be opened or positioned, also VazChkCRC, whose
        // -1 is kept for a file with too few bytes. VazZero answers -1 here.
        int32_t lResult;
    } cases[] = {{&VazChkSum, 0}, {&VazChkCRC, 0}, {&VazZero, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.f(path("adir").c_str(), 0, 4), c.lResult);
        EXPECT_EQ(c.f(path("f").c_str(), -1, 4), c.lResult);
    }
    // The paths that open the file and then fail to seek are the ones where a descriptor could be
    // left behind.
    EXPECT_EQ(uOpenFds(), uFdsBefore) << "no descriptor is left open on any of these paths";
}

TEST_F(ArchiveFiles, ZeroingCreatesExtendsAndKeepsTheRest) {
    EXPECT_EQ(VazZero(path("z").c_str(), 5, 3), 0);
    EXPECT_EQ(sReadFile("z"), std::string(8, '\0')) << "zero-filled up to offset + count";
    vWriteFile("k", "abcdefgh");
    EXPECT_EQ(VazZero(path("k").c_str(), 2, 3), 0);
    // The length is given because the expected text has zero bytes inside, at which the string
    // would otherwise end.
    EXPECT_EQ(sReadFile("k"), std::string("ab\0\0\0fgh", 8));
    // Offset 6 plus 5000 bytes makes the 8-byte file grow to 5006.
    EXPECT_EQ(VazZero(path("k").c_str(), 6, 5000), 0);
    EXPECT_EQ(sReadFile("k").size(), 5006u);
    EXPECT_EQ(VazZero(path("k").c_str(), 0, -1), 0) << "nothing to zero";
    EXPECT_EQ(sReadFile("k").substr(0, 2), "ab");
}

// The five kinds of the round trip on RTU 4 from address 10.
class ArchiveDb : public ArchiveFiles {
protected:
    void SetUp() override {
        ArchiveFiles::SetUp();
        db = std::make_unique<PointDb>();
        // Connects the database's queue as channel 3. Channel 103 reaches the same queue, and
        // channel 7 is left without one for the failure test.
        vDbm(3, db->q());
        vFill(0x1234, 0xABCDEF, 2.5f, "text one");
    }
    void TearDown() override {
        // The database and its queue go before the fixture that stands under them.
        db.reset();
        ArchiveFiles::TearDown();
    }
    // In the file these points take 1, 2, 7, 4 and 32 bytes, 46 together.
    void vFill(uint32_t uS16, uint32_t uU24, float r, const std::string& s) {
        db->vSet(10, PT_BOOLEAN, 1);
        db->vSet(11, PT_SINT16, uS16);
        db->vSet(12, PT_UINT24, uU24);
        db->vSet(13, PT_REAL32, std::bit_cast<uint32_t>(r));
        db->vSetText(14, PT_STRING32, s);
    }
    // Named from the file's side: write takes the points from the database and puts them into the
    // file at offset 100, and read goes the other way.
    int32_t write(int32_t lChannel, int32_t lCount = 5) {
        return VazWrite(path("arc").c_str(), 100, lChannel, 4, 10, lCount);
    }
    int32_t read(int32_t lChannel, int32_t lCount = 5) {
        return VazRead(path("arc").c_str(), 100, lChannel, 4, 10, lCount);
    }
    std::unique_ptr<PointDb> db;
};

TEST_F(ArchiveDb, WriteThenReadRestoresEveryValueFromA46ByteBlock) {
    // Filler on both sides of the block shows any byte written outside it.
    vWriteFile("arc", std::string(200, 'k'));
    ASSERT_EQ(write(3), 0);
    const std::string f = sReadFile("arc");
    ASSERT_EQ(f.size(), 200u) << "written in place";
    EXPECT_EQ(f.substr(0, 100), std::string(100, 'k'));
    EXPECT_EQ(f.substr(146), std::string(54, 'k')) << "the block is 46 bytes";
    std::string sText(32, '\0');
    std::memcpy(sText.data(), "text one", 8);
    // The value 2.5 has the bit pattern 0x40200000, hence 00 00 20 40 in little-endian order. The
    // seven bytes before it are the UINT24 with its repeated word.
    EXPECT_EQ(f.substr(100, 46), sBytes({1, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0xEF, 0xCD, 0xAB, 0, 0, 0, 0x20, 0x40}) + sText);

    // With the database emptied, the values checked below can have come from the file only. The
    // request list is cleared too, so it counts what the read sends and not the write.
    vFill(0, 0, 0.0f, "");
    db->vClearRequests();
    ASSERT_EQ(read(3), 0);
    EXPECT_EQ(db->uValue(10), 1u);
    EXPECT_EQ(db->uValue(11), 0x1234u);
    EXPECT_EQ(db->uValue(12), 0xABCDEFu);
    EXPECT_EQ(std::bit_cast<float>(db->uValue(13)), 2.5f);
    EXPECT_EQ(db->sText(14), "text one");
    // Two typed reads (the database cuts the answer where the text
    // starts), then one write per point: 40 bytes, 68 for the text.
    const auto reqs = db->requests();
    // The block in the file has no types in it, so even a read from the file first asks the
    // database what kind of point is at each address. Two such reads and five writes make seven.
    ASSERT_EQ(reqs.size(), 7u);
    EXPECT_EQ(reqs[0].uCmd, CMD_READ_TYPED);
    EXPECT_EQ(reqs[1].uCmd, CMD_READ_TYPED);
    for (size_t i = 2; i < 7; ++i) {
        EXPECT_EQ(reqs[i].uCmd, CMD_WRITE_DATA);
        // These writes travel under the message type MT_RTDB_READ; it is the command that makes
        // them writes.
        EXPECT_EQ(reqs[i].lType, MT_RTDB_READ);
        EXPECT_EQ(reqs[i].uLen, i == 6 ? 68u : 40u) << i;
    }
    // The trace of the second typed read: the first one answered registers 10 to 13, which leaves
    // one point at 14.
    EXPECT_EQ(std::string(sFuncBuff), "VazRead Rtu=4 Reg=14 Cnt=1");
}

TEST_F(ArchiveDb, ChannelsFrom100AreBigEndianOnTheSameDatabase) {
    ASSERT_EQ(write(103), 0);
    const std::string f = sReadFile("arc");
    // The file did not exist, so the 100 bytes before the block come into being with it: 100 + 46.
    ASSERT_EQ(f.size(), 146u);
    EXPECT_EQ(f.substr(100, 14), sBytes({1, 0x12, 0x34, 0xAB, 0xCD, 0xEF, 0, 0xAB, 0xCD, 0xEF, 0x40, 0x20, 0, 0}));
    vFill(0, 0, 0.0f, "");
    ASSERT_EQ(read(103), 0);
    EXPECT_EQ(db->uValue(11), 0x1234u);
    EXPECT_EQ(db->uValue(12), 0xABCDEFu);
    EXPECT_EQ(std::bit_cast<float>(db->uValue(13)), 2.5f);
    EXPECT_EQ(db->sText(14), "text one");
}

TEST_F(ArchiveDb, AFileThatEndsEarlyWritesTheCompletePointsAndGivesMinusTwo) {
    ASSERT_EQ(write(3), 0);
    // Keeps the BOOLEAN and the SINT16 whole and five of the seven bytes of the UINT24.
    ASSERT_EQ(truncate(path("arc").c_str(), 100 + 1 + 2 + 5), 0);  // inside the UINT24
    vFill(0, 0, 0.0f, "");
    db->vClearRequests();
    int32_t lRes = 0;
    const auto lines = captureDiag(LIB_LOG, [&] { lRes = read(3); });
    EXPECT_EQ(lRes, -2);
    // The offset in the log is the index of the point that failed, counted from 0: register 12 is
    // index 2 from 10.
    EXPECT_TRUE(bLogHas(lines, " Archive device error Offset 2 - Err("));
    EXPECT_EQ(db->uValue(10), 1u);
    EXPECT_EQ(db->uValue(11), 0x1234u);
    EXPECT_EQ(db->uValue(12), 0u) << "the cut point and those after it are untouched";
    EXPECT_EQ(db->requests().size(), 2u + 2u) << "the two reads and the two complete points";
}

TEST_F(ArchiveDb, FailingReadsOfTheDatabase) {
    struct Case {
        const char* sWhat;
        int32_t lChannel, lCount, lFail;
        // The result is the same in both directions, because the database is asked for the points
        // before anything is moved.
        int32_t lResult;
        const char* sLog;
    } cases[] = {
        {"more than 501 points", 3, 502, 0, -3, "RtdbRead Request(Rtu4/@10-502) too large"},
        {"a channel without a database", 7, 5, 0, -7, "VAZ Invalid DBM Channel-7"},
        {"an error reply", 3, 5, 2, -4, "ERROR: 2 from DBM"},
    };
    for (const Case& c : cases) {
        db->vClearRequests();
        // Zero lets the reads succeed; another value makes the database answer them with that
        // error code.
        db->vFailReads(c.lFail);
        for (int iWrite = 0; iWrite < 2; ++iWrite) {
            int32_t lRes = 0;
            const auto lines = captureDiag(LIB_LOG, [&] { lRes = iWrite ? write(c.lChannel, c.lCount) : read(c.lChannel, c.lCount); });
            EXPECT_EQ(lRes, c.lResult) << c.sWhat << (iWrite ? " write" : " read");
            EXPECT_TRUE(bLogHas(lines, c.sLog)) << c.sWhat;
        }
        for (const auto& r : db->requests()) EXPECT_NE(r.uCmd, CMD_WRITE_DATA) << c.sWhat << ": nothing written";
    }
    db->vFailReads(0);
}

TEST_F(ArchiveDb, ATruncatedAnswerGoesOnWithThePointsReturned) {
    vWriteFile("arc", std::string(146, '\0'));
    int32_t lRes = 0;
    // Starts at register 12, so only 12, 13 and 14 exist of the five points asked for. The write
    // still succeeds with those three.
    const auto lines = captureDiag(LIB_LOG, [&] { lRes = VazWrite(path("arc").c_str(), 100, 3, 4, 12, 5); });
    EXPECT_EQ(lRes, 0);
    EXPECT_TRUE(bLogHas(lines, "ARCWRITE data truncated from 5 to 3"));
    EXPECT_EQ(sReadFile("arc").substr(100, 7), sBytes({0xEF, 0xCD, 0xAB, 0xEF, 0xCD, 0xAB, 0}));
}

// Points 11 to 13 become types with no place in the file, so just the BOOLEAN and the text remain:
// 1 + 32 bytes from offset 100. The last number in the log lines is the index from register 10, 1
// for the NULL point and 3 for the events.
TEST_F(ArchiveDb, TypesWithoutFileBytesAreSteppedOver) {
    db->vSet(11, PT_NULL, 9);
    db->vSet(12, PT_UTF_STRING, 0);
    db->vSet(13, PT_EVENTS, 0);
    int32_t lRes = 0;
    auto lines = captureDiag(LIB_LOG, [&] { lRes = write(3); });
    EXPECT_EQ(lRes, 0);
    EXPECT_TRUE(bLogHas(lines, "btype=0? @ 4/10/1"));
    EXPECT_TRUE(bLogHas(lines, "btype=14? @ 4/10/3"));
    EXPECT_FALSE(bLogHas(lines, "btype=13?")) << "UTF-STRING is passed silently";
    EXPECT_EQ(sReadFile("arc").size(), 100u + 1 + 32);
    db->vSetText(14, PT_STRING32, "");
    // Set to 9 again, so that the 0 found afterwards shows that the read did write this point.
    db->vSet(11, PT_NULL, 9);
    db->vClearRequests();
    ASSERT_EQ(read(3), 0);
    EXPECT_EQ(db->uValue(11), 0u) << "a NULL point reads back as 0";
    EXPECT_EQ(db->sText(14), "text one");
    EXPECT_EQ(db->requests().size(), 4u + 3u) << "a read per kind of storage, then BOOLEAN, NULL and the text";
}

TEST(ArchiveBinding, TheRoutinesAreRegisteredByTheirNames) {
    const std::map<std::string, UspRoutine> want = {{"ARCREAD", &USP_arcread},
                                                    {"ARCWRITE", &USP_arcwrite},
                                                    {"ARCCHKSUM", &USP_arcchksum},
                                                    {"ARCHKCRC", &USP_archkcrc},
                                                    {"ARCZERO", &USP_arczero}};
    std::map<std::string, UspRoutine> got;
    // The table ends with an empty entry. Calling an entry makes it write its routine's name into
    // the buffer and return the routine.
    for (int i = 0; USPDEF[i]; ++i) {
        char name[12] = {};
        const UspRoutine f = USPDEF[i](name);
        // Other routines in the table are passed over. A missing one or a name bound to the wrong
        // routine shows in the comparison of the maps.
        if (want.count(name)) got[name] = f;
    }
    EXPECT_EQ(got, want);
}

}  // namespace
