// The virtual poll and command handlers against scripted peers: which
// requests go to which queue, and what each answer leads to. Queue ids 0
// and 1 are real ids here (the point databases), as in a fresh IPC
// namespace.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hex_bytes.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "saltrune_test/fake_port.hpp"
#include "saltrune_test/fake_rtu_task.hpp"
#include "virtual_rtu.hpp"

using namespace saltrune;
using namespace saltrune::pod;
using modbus_test::Bytes;

namespace {

constexpr int OWN = 77;
constexpr int SRC_DBM = 0;    // channel 1's point database
constexpr int LOCAL_DBM = 1;  // channel 2's, this pod master's
constexpr int TASK5 = 12;     // "Rtu00005" on channel 1
constexpr int TASK6 = 13;
constexpr int JSON1 = 30;

// Writes each word low byte first, so 40001 (0x9C41) becomes 41 9C 00 00. Going through uint64_t
// keeps the two's complement bits of negative words, and the 64-bit parameter takes signed and
// unsigned 32-bit values alike without narrowing.
Bytes W(std::initializer_list<int64_t> words) {
    Bytes b;
    for (int64_t w : words)
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(w) >> (8 * k)));
    return b;
}

// Queues played by peers on the shared port: each send is recorded and may
// queue answers on the own queue, taken by type as msgrcv takes them.
// Nothing waits: an answer that is not there is a wait that ran out.
using saltrune_test::FakePort;
using Sent = FakePort::Sent;

// An answer from iFrom of the request's type: command word, its queue, payload.
void vAnswer(FakePort& port, const Sent& s, int iFrom, uint32_t uCmd, const Bytes& payload) {
    port.vDeliver(s.lType, uCmd, iFrom, payload);
}

// Stands in for what the handlers need beyond the queues: names come from a map and pod runs are
// merely noted. Root and parent look-ups go through iFindChannel, so iLookups counts them too.
class FakeIo : public VirtIo {
public:
    explicit FakeIo(FakePort& p) : port_(p) {}
    std::map<std::string, int32_t> names;  // "channel/name"
    int iLookups = 0;
    std::vector<uint32_t> aPods;
    int16_t wType = dbm::PT_REAL32;

    MsgPort& port() override { return port_; }
    int32_t iFindChannel(int iChannel, const char* sName) override {
        ++iLookups;
        auto it = names.find(std::to_string(iChannel) + "/" + sName);
        // An unknown name must give -1 and not 0, since 0 is the id of the source database's
        // queue.
        return it == names.end() ? -1 : it->second;
    }
    // The root's names are kept under channel 0xFFFF, which is why the publisher's key in SetUp
    // begins with "65535/".
    int32_t iFindRoot(const char* sName) override { return iFindChannel(0xFFFF, sName); }
    int32_t iFindParent(const char* sName) override { return iFindChannel(2, sName); }
    int16_t wRtdbType(int32_t, int32_t) override { return wType; }
    void vRunPod(PodRtu*, uint32_t uPod, ModuleMessage*, const VirtPollRecord*) override { aPods.push_back(uPod); }

private:
    FakePort& port_;
};

// The defaults suit the fixture: RTU 5 on channel 1 is served by task5, and source points start at
// 100.
VirtPollRecord pollRec(uint16_t wType, int16_t iCount, uint32_t uDst, uint32_t uSrc = 100, uint16_t wSrcRtu = 5) {
    VirtPollRecord p;
    p.wSrcChannel = 1;
    p.wSrcRtu = wSrcRtu;
    p.uSrcAddr = uSrc;
    p.wType = wType;
    p.iCount = iCount;
    p.uDstAddr = uDst;
    return p;
}

// Wires the handlers to one fake port on which both databases and both source tasks answer. io
// keeps a reference to port, so port has to be declared before it.
class VirtFlow : public ::testing::Test {
protected:
    ModuleMessage bfr{}, save{}, req{};
    FakePort port{OWN};
    FakeIo io{port};
    PodRtu rtu;
    // Channel 1's point database (UINT16 points with their quality) and
    // channel 2's, which keeps what is written to it.
    saltrune_test::FakeDbmCore srcDb, localDb;
    // The source RTUs' tasks on channel 1.
    saltrune_test::FakeRtuTask task5, task6;

    void SetUp() override {
        _pBfr = &bfr;
        _pSave = &save;
        // These globals would carry over from an earlier test. With -1 here a poll has to find the
        // database queue itself, and a stored pulse takes its base from the address range.
        _iDbmMSQID = -1;
        _lRtdbPulseAddr = -1;
        rtu.lAddress = 1;
        rtu.wCategory = 16;
        io.names = {{"1/DBM", SRC_DBM}, {"2/DBM", LOCAL_DBM}, {"1/Rtu00005", TASK5}, {"1/Rtu00006", TASK6},
                    {"65535/JsonPublisher1", JSON1}};
        srcDb.vTypedAsDatabase();
        srcDb.vServeOn(port, SRC_DBM);
        localDb.vKeepWrites();
        localDb.vChangedByPoints();
        localDb.vServeOn(port, LOCAL_DBM);
        task5.vServeOn(port, TASK5);
        task6.vServeOn(port, TASK6);
    }
    void TearDown() override {
        // The buffers belong to the fixture and end with it, so the global pointers must not
        // outlast the test.
        _pBfr = nullptr;
        _pSave = nullptr;
    }

    // Channel 1's points: address -> value, quality.
    void vSrc(const std::map<int32_t, std::pair<int32_t, bool>>& points) {
        // Adds to or overwrites the points already there, so a later call can change one point and
        // leave the others as they were; vLocal, in contrast, starts from nothing.
        for (const auto& [a, v] : points) {
            srcDb.vSetPoint(a, dbm::PT_UINT16, W({v.first}));
            srcDb.vSetQuality(a, v.second);
        }
    }
    // Channel 2's points, as the test sets them.
    void vLocal(const std::map<int32_t, int32_t>& points) {
        localDb.vClearPoints();
        for (const auto& [a, v] : points) localDb.vSetPoint(a, dbm::PT_SINT32, W({v}));
    }
    int32_t lLocal(int32_t a) const {
        const Bytes b = localDb.abPoint(a);
        return ByteReader(b.data(), b.size()).i32();
    }

    // Builds the poll request: RTU address and poll index as 16-bit words, then the database
    // queue. The index counts from 1, so iPoll(1) runs rtu.polls[0].
    int32_t iPoll(uint16_t uIndex) {
        ByteWriter w(req.abData, 8);
        w.u16(static_cast<uint16_t>(rtu.lAddress));
        w.u16(uIndex);
        w.i32(LOCAL_DBM);
        return iVirtPoll(io, &rtu, req);
    }
    // A request is the RTU, the first address, the count and then the values. The buffer is zeroed
    // first so that no words of a longer, earlier request stay behind the new ones.
    void vRequest(std::initializer_list<int64_t> words) {
        const Bytes b = W(words);
        std::memset(req.abData, 0, sizeof req.abData);
        std::memcpy(req.abData, b.data(), b.size());
    }
};

}  // namespace

// Source points 100 to 103 map to 40001 to 40004. The bad one, 101, splits the write in two and
// has its own destination, 40002, marked instead of written.
TEST_F(VirtFlow, ReadForwardWritesGoodPointsAndMarksBadOnes) {
    rtu.polls = {pollRec(5, 4, 40001)};
    vSrc({{100, {10, true}}, {101, {20, false}}, {102, {30, true}}, {103, {40, true}}});
    EXPECT_EQ(iPoll(1), 1);
    EXPECT_EQ(_wActualPollResult, 1);
    const auto reads = port.sentTo(SRC_DBM);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].lType, MT_VIRT);
    EXPECT_EQ(reads[0].uCmd, CMD_READ_TYPED);
    EXPECT_EQ(reads[0].payload, W({5, 100, 4}));
    const auto writes = port.sentTo(LOCAL_DBM);
    ASSERT_EQ(writes.size(), 2u);
    // Read as RTU 1, a block at 40001 with one value, a block at 40003 with two, and the 0, 0 pair
    // that ends the list.
    EXPECT_EQ(writes[0].payload, W({1, 40001, 1, 10, 40003, 2, 30, 40, 0, 0}));
    EXPECT_EQ(writes[1].uCmd, CMD_SET_QUALITY);
    EXPECT_EQ(writes[1].whole, W({1, 40002, 1, 0}));  // the quality word rides in the last four
    EXPECT_FALSE(localDb.bHolds(40002));  // the bad point's value is left as it was

    // The source database's queue 0 is kept: no second look-up.
    EXPECT_EQ(rtu.polls[0].dbm.iKnown(), SRC_DBM);
    EXPECT_EQ(iPoll(1), 1);
    EXPECT_EQ(io.iLookups, 1);
    EXPECT_EQ(_wActualPollResult, 0);  // nothing changed the second time
}

// The source channel restarted its modules: the poll that meets the old
// database queue fails, the next asks for the name again and reads from the
// new database.
TEST_F(VirtFlow, ASourceDatabaseGoneWithItsChannelIsLookedUpAgain) {
    rtu.polls = {pollRec(5, 4, 40001)};
    vSrc({{100, {10, true}}, {101, {20, true}}, {102, {30, true}}, {103, {40, true}}});
    EXPECT_EQ(iPoll(1), 1);
    std::string key;
    // The key is found by its queue id, so the test does not depend on how the name is spelled in
    // SetUp.
    for (const auto& [k, q] : io.names)
        if (q == SRC_DBM) key = k;
    ASSERT_FALSE(key.empty());
    // Gives 100, an id that no other queue of the fixture has, so requests to the new database can
    // be told from those to the old.
    constexpr int NEW_DBM = SRC_DBM + 100;
    port.vRemove(SRC_DBM);
    srcDb.vServeOn(port, NEW_DBM);
    io.names[key] = NEW_DBM;
    EXPECT_LT(iPoll(1), 0);
    EXPECT_FALSE(rtu.polls[0].dbm.bKnown());
    vSrc({{100, {11, true}}});
    EXPECT_EQ(iPoll(1), 1);
    EXPECT_EQ(rtu.polls[0].dbm.iKnown(), NEW_DBM);
    EXPECT_EQ(port.sentTo(NEW_DBM).size(), 1u);
    // One look-up for the first poll and one for the last. The failing poll in between made none:
    // it used the kept id and then dropped it.
    EXPECT_EQ(io.iLookups, 2);
}

// Here the request is sent but the wait runs out. The poll fails, yet no quality is written to the
// local database, unlike the case of an unknown source queue in the next test.
TEST_F(VirtFlow, ReadForwardWithoutAnAnswerFails) {
    rtu.polls = {pollRec(5, 4, 40001)};
    port.vOpen(SRC_DBM);  // takes the request, never answers
    EXPECT_EQ(iPoll(1), -1);
    EXPECT_TRUE(port.sentTo(LOCAL_DBM).empty());
}

// Indexes 0 and 2 lie on either side of the single record, so there is no block to mark. With a
// valid index and no source queue, the whole destination block is marked bad.
TEST_F(VirtFlow, FailedSendsMarkTheBlockInvalid) {
    struct Row {
        uint16_t uIndex;
        bool bKnownSource;
        size_t uQualityWrites;
    } rows[] = {{0, true, 0}, {2, true, 0}, {1, false, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.uIndex);
        port.sent.clear();
        rtu.polls = {pollRec(0x105, 2, 40001)};
        // The name stays erased for the rest of the loop, so a row that needs the source must come
        // before this one.
        if (!r.bKnownSource) io.names.erase("1/DBM");
        EXPECT_EQ(iPoll(r.uIndex), -1);
        const auto q = port.sentTo(LOCAL_DBM);
        ASSERT_EQ(q.size(), r.uQualityWrites);
        if (q.empty()) continue;
        EXPECT_EQ(q[0].lType, MT_QUALITY);
        EXPECT_EQ(q[0].uCmd, CMD_SET_QUALITY);
        EXPECT_EQ(q[0].iReplyId, -1);
        // Type 0x105 spreads each source value over 16 points, so a count of 2 marks 2 * 16 = 32
        // points from 40001, with quality 0.
        EXPECT_EQ(q[0].whole, W({1, 40001, 32, 0}));
    }
}

// For a pod run the record's count is the pod number. The first poll of type 770 (0x302) sets bit
// 0x4000 in the record itself, 5 becoming 0x4005, and the second finds it set and passes the same
// number. Type 0x312 passes its 7 unchanged.
TEST_F(VirtFlow, PodRunSetsTheAliasBitOnce) {
    rtu.polls = {pollRec(770, 5, 0), pollRec(0x312, 7, 0), pollRec(0x301, 7, 0)};
    EXPECT_EQ(iPoll(1), 0);
    EXPECT_EQ(iPoll(1), 0);
    EXPECT_EQ(iPoll(2), 0);  // another pod-run type: no alias bit
    EXPECT_EQ(iPoll(3), 0);  // the do-nothing type runs nothing
    EXPECT_EQ(io.aPods, (std::vector<uint32_t>{0x4005, 0x4005, 7}));
    EXPECT_EQ(rtu.polls[0].iCount, 0x4005);
    EXPECT_EQ(io.iLookups, 0);  // a pod run needs no source database
    EXPECT_TRUE(port.sent.empty());
}

// A move runs against the usual direction: the block at the record's destination is read locally
// and sent to its source address. The block's last point is the trigger, here 40003 for a count of
// 3, and it travels with the rest as the third value.
TEST_F(VirtFlow, TriggeredMoves) {
    struct Row {
        const char* sName;
        uint16_t wType;
        uint32_t uFlags;
        int32_t lTrigger;
        bool bMoved;
        bool bReset;
    } rows[] = {
        {"trigger set: moved and reset", 0x204, 0, 9, true, true},
        {"trigger 0: nothing moved", 0x204, 0, 0, false, false},
        {"flag bit 2: moved, trigger kept", 0x204, RTUF_MOVE_WITHOUT_TRIGGER, 0, true, false},
        {"type bit 0: moved, trigger kept", 0x205, 0, 0, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        port.sent.clear();
        rtu.params.uFlags = r.uFlags;
        rtu.polls = {pollRec(r.wType, 3, 40001, 300)};
        // Set anew for each row, because a triggered move leaves 40003 at 0.
        vLocal({{40001, 7}, {40002, 8}, {40003, r.lTrigger}});
        EXPECT_EQ(iPoll(1), 0);
        const auto moves = port.sentTo(SRC_DBM);
        ASSERT_EQ(moves.size(), r.bMoved ? 1u : 0u);
        if (r.bMoved) {
            EXPECT_EQ(moves[0].lType, MT_MOVE);
            EXPECT_EQ(moves[0].iReplyId, -1);
            EXPECT_EQ(moves[0].payload, W({5, 300, 3, 7, 8, r.lTrigger, 0, 0}));
        }
        EXPECT_EQ(lLocal(40003), r.bReset ? 0 : r.lTrigger);
    }
}

// Bit 0x80 in the type sends the move to the source RTU's task instead of its database. This form
// names a reply queue and takes the answer, where the database form passes -1.
TEST_F(VirtFlow, TriggeredMoveToTheSourceTask) {
    rtu.polls = {pollRec(0x284, 2, 40001, 300)};
    vLocal({{40001, 7}, {40002, 1}});
    EXPECT_EQ(iPoll(1), 0);
    const auto moves = port.sentTo(TASK5);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].lType, MT_MOVE);
    EXPECT_EQ(moves[0].iReplyId, OWN);
    EXPECT_EQ(moves[0].payload, W({5, 300, 2, 7, 1, 0, 0}));
    // An answer left in the queue could be taken by a later wait for the same message type.
    EXPECT_TRUE(port.inbox.empty());  // the task's answer was taken
    EXPECT_EQ(lLocal(40002), 0);
}

// The ten points from 40009 cross a record border. The first record ends at 40010 and takes two,
// at source address 100 + 8 = 108 of RTU 5. The other eight start the second record, at 200 of RTU
// 6. The local database is not written.
TEST_F(VirtFlow, WriteSplitAcrossTwoRecords) {
    rtu.polls = {pollRec(5, 10, 40001, 100, 5), pollRec(5, 10, 40011, 200, 6)};
    vRequest({1, 40009, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(iVirtCmd(io, &rtu, req), 0);
    const auto a = port.sentTo(TASK5), b = port.sentTo(TASK6);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].lType, MT_VIRT);
    EXPECT_EQ(a[0].iReplyId, OWN);
    EXPECT_EQ(a[0].payload, W({5, 108, 2, 1, 2, 0, 0}));
    EXPECT_EQ(b[0].payload, W({6, 200, 8, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0}));
    EXPECT_TRUE(port.sentTo(LOCAL_DBM).empty());
}

// The read-only flag refuses even the covered 40001. The other flag refuses 40100, which lies
// outside the record's 40001 to 40010. The request is filled again before each handler, and the
// pulse carries three words for its point.
TEST_F(VirtFlow, RefusedCommandsReachNobody) {
    struct Row {
        const char* sName;
        uint32_t uFlags;
        int32_t lA;
    } rows[] = {{"read-only RTU", RTUF_READ_ONLY, 40001}, {"uncovered with flag bit 1", RTUF_REFUSE_UNCOVERED, 40100}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        port.sent.clear();
        rtu.params.uFlags = r.uFlags;
        rtu.polls = {pollRec(5, 10, 40001)};
        vRequest({1, r.lA, 1, 5});
        EXPECT_EQ(iVirtCmd(io, &rtu, req), -1);
        vRequest({1, r.lA, 1, 5});
        EXPECT_EQ(iFreezeCmd(io, &rtu, req), -1);
        vRequest({1, r.lA, 1, 500, 500, 0});
        EXPECT_EQ(iPulseCmd(io, &rtu, req), -1);
        EXPECT_TRUE(port.sent.empty());
    }
}

// With no record to cover it, the write goes to the local database. The last address, 40100 + 2 -
// 1 = 40101, is read first, and the write follows once that read has been answered without an
// error.
TEST_F(VirtFlow, UncoveredWriteIsStoredAfterItsLastPoint) {
    rtu.polls = {pollRec(5, 10, 40001)};
    vRequest({1, 40100, 2, 5, 6, 0, 0});
    EXPECT_EQ(iVirtCmd(io, &rtu, req), 0);  // answered by the database itself
    const auto d = port.sentTo(LOCAL_DBM);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].uCmd, CMD_READ_DATA);
    EXPECT_EQ(d[0].payload, W({1, 40101, 1}));
    EXPECT_EQ(d[1].uCmd, CMD_WRITE_DATA);
    EXPECT_EQ(d[1].iReplyId, OWN);
    EXPECT_EQ(lLocal(40100), 5);
    EXPECT_EQ(lLocal(40101), 6);
}

TEST_F(VirtFlow, UncoveredWriteToAMissingLastPointIsRefused) {
    // Replaces the fixture's database with a peer that answers each request with the error bit
    // set, as for a point that does not exist.
    port.vPeer(LOCAL_DBM, [this](const Sent& s) { vAnswer(port, s, LOCAL_DBM, s.uCmd | MSG_REPLY | MSG_ERROR, W({2})); });
    vRequest({1, 40100, 2, 5, 6, 0, 0});
    EXPECT_EQ(iVirtCmd(io, &rtu, req), -1);
    EXPECT_EQ(port.sentTo(LOCAL_DBM).size(), 1u);  // only the look at the last point
}

TEST_F(VirtFlow, TrappedWriteGoesToItsJsonPublisher) {
    VirtPollRecord r = pollRec(0x301, 4, 40001, 1);
    // A channel other than the usual 1 makes its byte visible in the first word sent: 0x0A030001
    // is type 0x0A from wRtdbType, channel 3 and RTU 1.
    r.wSrcChannel = 3;
    rtu.polls = {r};
    vRequest({1, 40002, 2, 0x3F800000, 0x40000000});
    EXPECT_EQ(iVirtCmd(io, &rtu, req), 0);
    const auto j = port.sentTo(JSON1);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].lType, MT_JSON_TRAP);
    EXPECT_EQ(j[0].uCmd, CMD_WRITE_DATA);
    EXPECT_EQ(j[0].iReplyId, -1);
    // RTU in the low half, the channel and the first point's type above it.
    EXPECT_EQ(j[0].payload, W({0x0A030001, 40002, 2, 0x3F800000, 0x40000000}));
}

// With base B a pulse at A is stored at B + 2 * (A - B), one higher if its first word is negative.
// From base 40001, 40005 gives 40009 for 500 and 40010 for -200; from base 1, 5 gives 9. The value
// stored is the first word without its sign.
TEST_F(VirtFlow, PulseStoredTakesTheBaseOfItsRange) {
    struct Row {
        int32_t lA, lFirst, lAt, lValue;
    } rows[] = {{40005, 500, 40009, 500}, {5, 300, 9, 300}, {40005, -200, 40010, 200}};
    for (const Row& r : rows) {
        port.sent.clear();
        vRequest({1, r.lA, 1, r.lFirst, 500, 0});
        EXPECT_GE(iPulseCmd(io, &rtu, req), 0);
        const auto d = port.sentTo(LOCAL_DBM);
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].payload, W({1, r.lAt, 1, r.lValue, 0, 0})) << r.lA;
    }
}

// Both commands are moved by their offset in the covering record: 40002 is one past 40001 and
// becomes 101, 10003 is two past 10001 and becomes 52. The pulse keeps its three words.
TEST_F(VirtFlow, FreezeAndPulseReachTheSourceTask) {
    rtu.polls = {pollRec(9, 4, 40001, 100), pollRec(1, 4, 10001, 50)};
    vRequest({1, 40002, 1, 1});
    EXPECT_EQ(iFreezeCmd(io, &rtu, req), 0);
    vRequest({1, 10003, 1, 500, 500, 1});
    EXPECT_EQ(iPulseCmd(io, &rtu, req), 0);
    const auto t = port.sentTo(TASK5);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].uCmd, CMD_FREEZE);
    EXPECT_EQ(t[0].payload, W({5, 101, 1, 1, 0, 0}));
    EXPECT_EQ(t[1].uCmd, CMD_PULSE);
    EXPECT_EQ(t[1].payload, W({5, 52, 1, 500, 500, 1, 0, 0}));
}

// The write is covered and reaches task5, whose error answer has to come back to the caller as -1.
TEST_F(VirtFlow, TaskRefusalFailsTheWrite) {
    task5.vFailing(5, 7);
    rtu.polls = {pollRec(5, 10, 40001)};
    vRequest({1, 40001, 1, 5});
    EXPECT_EQ(iVirtCmd(io, &rtu, req), -1);
}

// A write or freeze needs one word a point and a pulse three, so 337 pulses need 1011 words. The
// count 0x7FFFFFFF times 4 does not fit in 32 bits. Each request is refused whole: nothing is sent
// even for the first points, which a record covers.
TEST_F(VirtFlow, CountsPastTheRequestsValuesAreRefused) {
    rtu.polls = {pollRec(5, 10, 40001), pollRec(1, 4, 10001)};
    struct Row {
        int32_t lA, lN;
        int iKind;  // 0 write, 1 freeze, 2 pulse
    } rows[] = {{40001, 1012, 0}, {40001, 0x7FFFFFFF, 0}, {40001, 1012, 1}, {10001, 337, 2}};
    for (const Row& r : rows) {
        vRequest({1, r.lA, r.lN});
        const int32_t got = r.iKind == 0 ? iVirtCmd(io, &rtu, req) : r.iKind == 1 ? iFreezeCmd(io, &rtu, req)
                                                                                  : iPulseCmd(io, &rtu, req);
        EXPECT_EQ(got, -1) << r.lN;
    }
    EXPECT_TRUE(port.sent.empty());
}

// A queue of -1 in the request makes the handler look up the database by name, and the id found
// stays in _iDbmMSQID.
TEST_F(VirtFlow, PollWithoutADatabaseQueueUsesTheChannels) {
    rtu.polls = {pollRec(5, 1, 40001)};
    vSrc({{100, {10, true}}});
    ByteWriter w(req.abData, 8);
    w.u16(1);
    w.u16(1);
    w.i32(-1);
    EXPECT_EQ(iVirtPoll(io, &rtu, req), 1);
    EXPECT_EQ(_iDbmMSQID, LOCAL_DBM);
    EXPECT_EQ(lLocal(40001), 10);
}
