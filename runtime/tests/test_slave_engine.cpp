// The slave engine's pure parts: register bases, the 32-bit region map,
// the write-error table, request shapes, the attachment table, the message
// exchange and the MBAP receiver of the test front end.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "diag_capture.hpp"
#include "fake_slave_io.hpp"
#include "mbap_frame.hpp"
#include "saltrune/module.hpp"
#include "saltrune/clients/request_deadline.hpp"
#include "saltrune/slave_engine.hpp"

using namespace saltrune;

TEST(SlaveBases, FiveAndSixDigitNumberingByFunctionCode) {
    struct Row { int fc; int32_t mod; int32_t ext; };
    const Row rows[] = {
        {0, 0, 0}, {1, 1, 1}, {2, 10001, 100001}, {3, 40001, 400001}, {4, 30001, 300001},
        {5, 1, 1}, {6, 40001, 400001}, {7, 0, 0}, {8, 0, 0}, {14, 0, 0}, {15, 1, 1}, {16, 40001, 400001},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(_alModOffset[r.fc], r.mod) << "fc " << r.fc;
        EXPECT_EQ(_alExtOffset[r.fc], r.ext) << "fc " << r.fc;
    }
}

TEST(SlaveRegisterMap, SixteenAndThirtyTwoBitRegions) {
    // Boundaries of the cases: UINT32 points from 45001, REAL32 from 47001.
    constexpr int32_t F = 45001, R = 47001;
    struct Row { int32_t start, qty, first, real, mode; int rc; int32_t addr, count; bool wide; };
    const Row rows[] = {
        {40001, 2, F, R, 0, 0, 40001, 2, false},          // below the region: one point per register
        {45000, 3, F, R, 0, 0, 45000, 3, false},
        {45001, 2, F, R, 0, 0, 45001, 1, true},           // one UINT32 point of two registers
        {45005, 4, F, R, 0, 0, 45003, 2, true},           // (first + start) / 2
        {45002, 2, F, R, 0, 2, 0, 0, true},               // odd offset in the first region: exception 2
        {45001, 3, F, R, 0, 2, 0, 0, true},               // odd count
        {47001, 2, F, R, 0, 0, 47001, 1, true},           // second region
        {47005, 2, F, R, 0, 0, 47003, 1, true},
        {47002, 2, F, R, 0, 2, 0, 0, true},               // odd offset in the second region
        {45001, 3, F, R, SLAVE_MODE_32BIT_POINTS, 0, 45001, 3, true},  // one number per point
        {60000, 2, SLAVE_NO_BOUNDARY, SLAVE_NO_BOUNDARY, 0, 0, 60000, 2, false},
    };
    for (const Row& r : rows) {
        slave::RegisterMap m;
        const int rc = slave::iMapHolding(r.start, r.qty, r.first, r.real, r.mode, m);
        EXPECT_EQ(rc, r.rc) << r.start << "/" << r.qty;
        if (rc != 0) continue;
        EXPECT_EQ(m.lAddress, r.addr) << r.start << "/" << r.qty;
        EXPECT_EQ(m.lCount, r.count) << r.start << "/" << r.qty;
        EXPECT_EQ(m.bWide, r.wide) << r.start << "/" << r.qty;
    }
}

TEST(SlaveRegisterMap, BoundariesCompareUnsigned) {
    // A boundary not fetched yet (-1) is above every register number.
    slave::RegisterMap m;
    EXPECT_EQ(slave::iMapHolding(40001, 2, -1, -1, 0, m), 0);
    EXPECT_FALSE(m.bWide);
}

TEST(SlaveWideValues, LowWordFirstUnlessBigEndian) {
    uint8_t b[4];
    slave::vPutWide(b, 0x12345678u, false);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x56, 0x78, 0x12, 0x34}));
    EXPECT_EQ(slave::uGetWide(b, false), 0x12345678u);
    slave::vPutWide(b, 0x12345678u, true);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(slave::uGetWide(b, true), 0x12345678u);
}

TEST(SlaveWriteErrors, TaskErrorToException) {
    struct Row { int32_t err; int longFirst; int other; };
    const Row rows[] = {{2, 2, 2}, {4, 6, 6}, {5, 4, 4}, {7, 12, 1}, {10, 3, 3}, {11, 3, 3}, {1, 1, 1}, {99, 1, 1}, {-99, 1, 1}};
    for (const Row& r : rows) {
        EXPECT_EQ(slave::iWriteException(r.err, true), r.longFirst) << r.err;
        EXPECT_EQ(slave::iWriteException(r.err, false), r.other) << r.err;
    }
}

TEST(SlaveRequestShape, ShortOrOverlongRequestsAreException3) {
    struct Row { std::vector<uint8_t> req; int rc; };
    const Row rows[] = {
        {{1}, 3},
        {{1, 3, 0, 0, 0}, 3},                             // quantity cut off
        {{1, 3, 0, 0, 0, 1}, 0},
        {{1, 6, 0, 0, 0, 1}, 0},
        {{1, 16, 0, 0, 0, 1, 2, 0}, 3},                   // byte count 2, one data byte
        {{1, 16, 0, 0, 0, 1, 2, 0, 7}, 0},
        {{1, 15, 0, 0, 0, 8}, 3},                         // no byte count
        {{1, 23, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0}, 3},       // write data cut off
        {{1, 23, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 5}, 0},
        {{1, 65, 0, 0, 3, 9, 9}, 3},                      // link message longer than what came
        {{1, 65, 0, 0, 2, 9, 9}, 0},
        {{1, 99}, 0},                                     // unknown codes are judged later
    };
    for (const Row& r : rows)
        EXPECT_EQ(slave::iCheckRequest(r.req.data(), static_cast<int>(r.req.size())), r.rc) << int(r.req.size());
}

TEST(SlaveRequestShape, EngineAnswersWithoutThePointDatabase) {
    SlaveAttach table[2];
    table[0].lSlaveAddr = 1;
    struct Row { std::vector<uint8_t> req; int len; std::vector<uint8_t> answer; };
    const Row rows[] = {
        {{1, 8, 0, 0, 0x12, 0x34}, 6, {1, 8, 0, 0, 0x12, 0x34}},      // echo
        {{1, 8, 0, 1, 0, 0}, 3, {1, 0x88, 1}},                        // other sub-function
        {{1, 3, 0, 0}, 3, {1, 0x83, 3}},                              // short
        {{9, 3, 0, 0, 0, 1}, 3, {9, 0x83, 10}},                       // unattached unit
        {{1, 91}, 12, {1, 91, 0x09, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x08, 0x00, 0x01}},
        {{1, 17}, -1, {}},                                            // no answer, as 7
        {{1, 7}, -1, {}},
    };
    for (const Row& r : rows) {
        uint8_t buf[SLAVE_BUF_SIZE] = {0};
        std::copy(r.req.begin(), r.req.end(), buf);
        const int n = iPollResp(buf, table, 0, static_cast<int>(r.req.size()));
        ASSERT_EQ(n, r.len) << int(r.req[1]);
        if (n > 0) {
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), r.answer) << int(r.req[1]);
        }
    }
}

// A server that answers the exchange's second request at once and its
// first one only after that request's wait has run out.
TEST(SlaveExchange, AnswerAfterTheWaitIsNotTakenForTheNextRequest) {
    const int own = iQueueCreate(IPC_PRIVATE), server = iQueueCreate(IPC_PRIVATE);
    ASSERT_GE(own, 0);
    ASSERT_GE(server, 0);
    const int saved = _iMyMSQID;
    _iMyMSQID = own;
    auto answer = [&](int32_t word) {
        ModuleMessage r{};
        ASSERT_GE(lMsgRecvWithin(server, &r, MSG_TEXT_MAX, MT_REQUEST, 5000), 0);
        r.uCmd |= MSG_REPLY;
        r.vSetWord0(word);
        ASSERT_EQ(iMsgSend(r.iReplyId, &r, uSendLen(4)), 0);
    };
    ModuleMessage m{};
    size_t len = slave::uRequest(&m, MT_REQUEST, CMD_GET_NEXT, {1});
    EXPECT_EQ(slave::lExchange(server, &m, len, false, 40, 20), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    answer(111);  // late
    len = slave::uRequest(&m, MT_REQUEST, CMD_GET_NEXT, {2});
    std::thread t([&] { answer(222); });
    EXPECT_EQ(slave::lExchange(server, &m, len, false, 40, 5000), 16);
    EXPECT_EQ(m.iWord0(), 222);
    t.join();
    _iMyMSQID = saved;
    iQueueRemove(own);
    iQueueRemove(server);
}

TEST(SlaveAttachTable, ReadAndLookUp) {
    // byte count 24: addresses 5, 7 and 261
    std::vector<uint8_t> raw = {24, 0, 0, 0, 5, 0, 0, 0, 1, 0, 2, 0, 7, 0, 0, 0, 0xFF, 0xFF, 3, 0,
                                5, 1, 0, 0, 1, 0, 1, 0};
    ByteReader r(raw.data(), raw.size());
    std::vector<SlaveAttach> t;
    ASSERT_TRUE(bReadAttachList(r, t));
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[1].wChannel, 0xFFFF);
    EXPECT_EQ(t[1].wRtu, 3);
    EXPECT_EQ(t[1].iRtuMSQID, -1);
    EXPECT_EQ(t[3].lSlaveAddr, -1);
    EXPECT_EQ(iAttGetAdr(t.data(), 7), 1);
    EXPECT_EQ(iAttGetAdr(t.data(), 5), 0);
    EXPECT_EQ(iAttGetAdr(t.data(), 6), -1);
    EXPECT_EQ(iAttGetAdr(t.data() + 2, 261 & 0xFF), -1);  // 261 never matches a byte
    SlaveAttach empty[1];
    EXPECT_EQ(iAttGetAdr(empty, 0), -1);

    // A byte count past the data or not a multiple of 8 is refused.
    for (std::vector<uint8_t> bad : {std::vector<uint8_t>{16, 0, 0, 0, 5, 0, 0, 0, 1, 0, 2, 0},
                                     std::vector<uint8_t>{4, 0, 0, 0, 5, 0, 0, 0}}) {
        ByteReader rb(bad.data(), bad.size());
        EXPECT_FALSE(bReadAttachList(rb, t));
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].lSlaveAddr, -1);
    }
}

TEST(SlaveErrMode, KeepsOnlyTheRtuCheckBitsAndResetsTheCache) {
    alScanMSQID[3] = 77;
    vSetErrMode(0xFF);
    EXPECT_EQ(lErrIfRtuDead, 0x48);
    EXPECT_EQ(alScanMSQID[3], -1);
    vSetErrMode(0);
    EXPECT_EQ(lErrIfRtuDead, 0);
    vSetBasesMode(123);
    EXPECT_EQ(_lHoldRegBase, 40000);
    _lHoldRegBase = 0;
}

TEST(MbapReceiver, FramesSplitAnywhereComeOutWhole) {
    const std::vector<uint8_t> a = {0x00, 0x07, 0, 0, 0, 6, 1, 3, 0, 0, 0, 3};
    const std::vector<uint8_t> b = {0x12, 0x34, 0, 0, 0, 2, 9, 17};
    std::vector<uint8_t> stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        mbap::Receiver rx;
        std::vector<mbap::Frame> got;
        mbap::Frame f;
        rx.vFeed(stream.data(), cut);
        while (rx.bNext(f)) got.push_back(f);
        rx.vFeed(stream.data() + cut, stream.size() - cut);
        while (rx.bNext(f)) got.push_back(f);
        ASSERT_EQ(got.size(), 2u) << cut;
        EXPECT_EQ(got[0].uTid, 7);
        EXPECT_EQ(got[0].bUnit, 1);
        EXPECT_EQ(got[0].pdu, (std::vector<uint8_t>{3, 0, 0, 0, 3}));
        EXPECT_EQ(got[1].uTid, 0x1234);
        EXPECT_EQ(got[1].pdu, (std::vector<uint8_t>{17}));
        EXPECT_EQ(rx.uPending(), 0u);
    }
}

TEST(MbapReceiver, BadHeadersBreakTheStream) {
    const std::vector<uint8_t> bad[] = {
        {0, 1, 0, 1, 0, 2, 1, 3},           // protocol 1
        {0, 1, 0, 0, 0, 1, 1},              // length 1: no function code
        {0, 1, 0, 0, 0x01, 0x00, 1},        // length 256
    };
    for (const auto& h : bad) {
        mbap::Receiver rx;
        mbap::Frame f;
        rx.vFeed(h.data(), h.size());
        EXPECT_FALSE(rx.bNext(f));
        EXPECT_EQ(rx.eState(), mbap::State::Broken);
    }
    const uint8_t pdu[] = {3, 2, 0, 5};
    EXPECT_EQ(mbap::vEncode(0x0102, 4, pdu, 4), (std::vector<uint8_t>{1, 2, 0, 0, 0, 5, 4, 3, 2, 0, 5}));
}

TEST(SlaveRequestShape, RandomRequestsNeverOverrunOrHang) {
    // No root to ask: every look-up fails at once, so each request ends in
    // an answer computed from its bytes alone or in "not served".
    char tmpl[] = "/tmp/slave-engine-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(tmpl), 0);
    SlaveAttach table[3];
    table[0].lSlaveAddr = 1;
    table[0].wChannel = 1;
    table[1].lSlaveAddr = 2;
    table[1].wChannel = SLAVE_GLOBAL_CHANNEL;
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (int k = 0; k < 20000; ++k) {
        uint8_t buf[SLAVE_BUF_SIZE];
        const int len = static_cast<int>(next() % (SLAVE_BUF_SIZE + 1));
        for (auto& b : buf) b = static_cast<uint8_t>(next());
        buf[0] = static_cast<uint8_t>(next() % 3);
        if (len > 1 && (buf[1] >= 24 && buf[1] <= 27)) buf[1] = 3;  // modload would be asked at the root
        const int n = iPollResp(buf, table, static_cast<int32_t>(next()) & 0xCA, len);
        ASSERT_TRUE(n == -1 || n == 0 || (n >= 3 && n <= static_cast<int>(SLAVE_BUF_SIZE))) << n;
    }
    EXPECT_EQ(sCmd23Read[0], 0);
    ASSERT_EQ(chdir(old), 0);
    rmdir(tmpl);
}

// ------------------------------------------------ the engine on a fake lower layer

namespace {

using saltrune::dbm::PT_REAL32;
using saltrune::dbm::PT_SINT16;
using saltrune::dbm::PT_UINT16;
using saltrune::dbm::PT_UINT32;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t UNIT = 1;
constexpr uint16_t RTU = 7;

struct Asked {
    int n;
    Bytes answer;
};

Asked ask(const Bytes& req, SlaveAttach* table, int32_t mode = 0) {
    uint8_t buf[SLAVE_BUF_SIZE] = {0};
    std::copy(req.begin(), req.end(), buf);
    const int n = iPollResp(buf, table, mode, static_cast<int>(req.size()));
    return {n, n > 0 ? Bytes(buf, buf + n) : Bytes{}};
}

// One attachment of UNIT to channel 1, RTU 7, caches empty.
struct Table {
    SlaveAttach t[2];
    Table() {
        t[0].lSlaveAddr = UNIT;
        t[0].wChannel = 1;
        t[0].wRtu = RTU;
    }
};

// The int32 words of a sent request's payload (trailer left out).
std::vector<int32_t> words(const fake::Sent& s, size_t n) {
    std::vector<int32_t> out;
    ByteReader r(s.m.abData, MSG_PAYLOAD_ROOM);
    for (size_t k = 0; k < n; ++k) out.push_back(r.i32());
    return out;
}

}  // namespace

TEST(SlaveEngineReads, RegistersTheDatabaseDoesNotHoldAreException2) {
    fake::SlaveIo io;
    io.vAdd(PT_UINT16, 40001, 10, 1);      // block ends at 40010
    io.vAdd(PT_UINT16, 41000, 5, 1000);    // next points by index, not by address
    io.vAdd(PT_SINT16, 41005, 5, 2000);    // same run of addresses, another type
    io.vAdd(PT_UINT16, 44998, 3, 3000);    // up to the 32-bit boundary
    io.vAdd(PT_UINT32, 45001, 2, 0x00050006);
    fake::Installed on(io);
    struct Row { Bytes req; Bytes answer; };
    const Row rows[] = {
        {{UNIT, 3, 0, 0, 0, 2}, {UNIT, 3, 4, 0, 1, 0, 2}},
        {{UNIT, 3, 0, 5, 0, 10}, {UNIT, 0x83, 2}},                       // 40006-40015: five are not there
        {{UNIT, 3, 0, 9, 0, 1}, {UNIT, 3, 2, 0, 10}},                    // the last one of the block
        {{UNIT, 3, 0, 10, 0, 1}, {UNIT, 0x83, 2}},                       // 40011: no such point
        {{UNIT, 3, 0x03, 0xE7, 0, 7}, {UNIT, 3, 14, 0x03, 0xE8, 0x03, 0xE9, 0x03, 0xEA, 0x03, 0xEB, 0x03, 0xEC,
                                        0x07, 0xD0, 0x07, 0xD1}},       // 41000-41006 across two types
        {{UNIT, 3, 0x03, 0xEC, 0, 6}, {UNIT, 0x83, 2}},                  // 41005-41010: past the node
        {{UNIT, 3, 0x13, 0x85, 0, 3}, {UNIT, 3, 6, 0x0B, 0xB8, 0x0B, 0xB9, 0x0B, 0xBA}},
        {{UNIT, 3, 0x13, 0x85, 0, 4}, {UNIT, 0x83, 2}},                  // into the 32-bit region
        {{UNIT, 23, 0, 5, 0, 10, 0, 0, 0, 1, 2, 0, 9}, {UNIT, 0x97, 2}},  // read half of 23 alike
    };
    for (const Row& r : rows) {
        Table t;
        const Asked a = ask(r.req, t.t);
        EXPECT_EQ(a.answer, r.answer) << "offset " << (r.req[2] << 8 | r.req[3]) << " qty " << int(r.req[5]);
    }
    // 32-bit points still come as register pairs.
    Table t;
    EXPECT_EQ(ask({UNIT, 3, 0x13, 0x88, 0, 2}, t.t).answer, (Bytes{UNIT, 3, 4, 0, 6, 0, 5}));
}

// A point database started anew (its channel restarted) has a new queue:
// the one that failed is forgotten, so the next request finds the new one.
TEST(SlaveEngineReads, AGonePointDatabaseIsLookedUpAgain) {
    fake::SlaveIo io;
    io.vAdd(PT_UINT16, 40001, 10, 1);
    fake::Installed on(io);
    // Plain reads, and reads whose range the database checks first.
    for (const int32_t mode : {0, static_cast<int32_t>(SLAVE_MODE_32BIT_POINTS)}) {
        Table t;
        EXPECT_EQ(ask({UNIT, 3, 0, 0, 0, 2}, t.t, mode).answer, (Bytes{UNIT, 3, 4, 0, 1, 0, 2})) << mode;
        t.t[0].iDbmMSQID = 999;  // the old database's queue, removed
        ask({UNIT, 3, 0, 0, 0, 2}, t.t, mode);
        EXPECT_EQ(t.t[0].iDbmMSQID, -1) << mode;
        EXPECT_EQ(ask({UNIT, 3, 0, 0, 0, 2}, t.t, mode).answer, (Bytes{UNIT, 3, 4, 0, 1, 0, 2})) << mode;
        EXPECT_EQ(t.t[0].iDbmMSQID, fake::DBM_QID) << mode;
    }
}

// A restarted scan scheduler has a new queue: the RTU check finds it again
// instead of asking the removed one for ever (and never seeing the RTU down).
TEST(SlaveEngineReads, AGoneScanSchedulerIsLookedUpAgain) {
    fake::SlaveIo io;
    io.vAdd(PT_UINT16, 40001, 10, 1);
    io.lRtuState = 2;  // down
    fake::Installed on(io);
    vSetErrMode(SLAVE_MODE_RTU_CHECK);
    Table t;
    const Bytes req{UNIT, 3, 0, 0, 0, 2};
    const Bytes down{UNIT, 0x83, 0x0B};
    EXPECT_EQ(ask(req, t.t).answer, down);
    io.iScanQid = 105;  // the old queue is gone
    ask(req, t.t);      // the send fails; the id is forgotten
    EXPECT_EQ(ask(req, t.t).answer, down);
    EXPECT_EQ(io.sent.back().qid, 105);
    vSetErrMode(0);  // the mode and the queue cache outlive this test's fake
}

// With the RTU check on, a read is served only when the RTU's state can be
// had and says alive, and every point read has been written since the
// database started: a channel that restarts must not serve its zeros as
// good data. Without the check the values go out as they are.
TEST(SlaveEngineReads, RtuCheckServesOnlyKnownAliveAndWrittenPoints) {
    const Bytes reg{UNIT, 3, 0, 0, 0, 2}, regValues{UNIT, 3, 4, 0, 1, 0, 2};
    const Bytes wide{UNIT, 3, 0x13, 0x88, 0, 2}, wideValues{UNIT, 3, 4, 0, 6, 0, 5};
    const Bytes down{UNIT, 0x83, 0x0B};
    struct Row {
        const char* name;
        int32_t mode;
        int32_t state;         // SCAN's state word
        bool bScanKnown, bScanSilent;
        int32_t lBadAddr;      // the point whose quality is bad, 0 none
        Bytes regAnswer, wideAnswer;
    };
    const Row rows[] = {
        {"alive, all written", SLAVE_MODE_RTU_CHECK, 0, true, false, 0, regValues, wideValues},
        {"alive, state 1", SLAVE_MODE_RTU_CHECK, 1, true, false, 0, regValues, wideValues},
        {"down", SLAVE_MODE_RTU_CHECK, 2, true, false, 0, down, down},
        {"no scan scheduler", SLAVE_MODE_RTU_CHECK, 0, false, false, 0, down, down},
        {"scan scheduler silent", SLAVE_MODE_RTU_CHECK, 0, true, true, 0, down, down},
        {"a point read never written", SLAVE_MODE_RTU_CHECK, 0, true, false, 40002, down, wideValues},
        {"a 32-bit point never written", SLAVE_MODE_RTU_CHECK, 0, true, false, 45001, regValues, down},
        {"a point beside the read", SLAVE_MODE_RTU_CHECK, 0, true, false, 40003, regValues, wideValues},
        {"check off: as held", 0, 2, false, true, 40001, regValues, wideValues},
    };
    for (const Row& c : rows) {
        fake::SlaveIo io;
        io.vAdd(PT_UINT16, 40001, 10, 1);
        io.vAdd(PT_UINT32, 45001, 2, 0x00050006);
        for (fake::Point& p : io.points) p.bGood = p.lAddr != c.lBadAddr;
        io.lRtuState = c.state;
        io.bScanKnown = c.bScanKnown;
        io.bScanSilent = c.bScanSilent;
        fake::Installed on(io);
        vSetErrMode(c.mode);
        Table t;
        EXPECT_EQ(ask(reg, t.t).answer, c.regAnswer) << c.name;
        Table t2;
        EXPECT_EQ(ask(wide, t2.t).answer, c.wideAnswer) << c.name;
        // With the no-answer bit a down RTU gets silence instead.
        vSetErrMode(c.mode ? c.mode | SLAVE_MODE_NO_REPLY : 0);
        Table t3;
        const Asked quiet = ask(reg, t3.t);
        if (c.regAnswer == down)
            EXPECT_EQ(quiet.n, 0) << c.name;
        else
            EXPECT_EQ(quiet.answer, c.regAnswer) << c.name;
        vSetErrMode(0);
    }
}

TEST(SlaveEngineWrites, OneRegisterOfA32BitPointIsRefused) {
    fake::SlaveIo io;
    io.vAdd(PT_UINT16, 40001, 10);
    io.vAdd(PT_UINT32, 45001, 4);
    io.vAdd(PT_REAL32, 47001, 2);
    fake::Installed on(io);
    struct Row { uint16_t offset; int32_t mode; bool written; };
    const Row rows[] = {
        {0, 0, true},
        {5000, 0, false},                          // low half of 45001
        {5001, 0, false},                          // high half
        {7000, 0, false},                          // REAL32
        {5000, SLAVE_MODE_32BIT_POINTS, false},    // one number per point: still half a value
        {4999, 0, true},                           // 45000, a 16-bit register
    };
    for (const Row& r : rows) {
        Table t;
        io.sent.clear();
        const Bytes req = {UNIT, 6, static_cast<uint8_t>(r.offset >> 8), static_cast<uint8_t>(r.offset), 0x12, 0x34};
        const Asked a = ask(req, t.t, r.mode);
        size_t writes = 0;
        for (const auto& s : io.sent) writes += s.uCmd == CMD_WRITE_DATA;
        if (r.written) {
            EXPECT_EQ(a.answer, req) << r.offset;
            ASSERT_EQ(writes, 1u) << r.offset;
            EXPECT_EQ(words(io.sent.back(), 6), (std::vector<int32_t>{RTU, 40001 + r.offset, 1, 0x1234, 0, 0}));
        } else {
            EXPECT_EQ(a.answer, (Bytes{UNIT, 0x86, 2})) << r.offset;
            EXPECT_EQ(writes, 0u) << r.offset;
        }
    }
}

TEST(SlaveEngineWrites, EveryTaskRequestSaysWhenTheEngineGivesUp) {
    fake::SlaveIo io;
    io.vAdd(PT_UINT16, 40001, 10);
    io.vAdd(PT_UINT32, 45001, 4);
    fake::Installed on(io);
    Bytes coils = {UNIT, 15, 0, 0, 0x04, 0xB0, 150};  // 1200 coils: two messages
    coils.resize(7 + 150, 0x55);
    struct Row { const char* what; Bytes req; size_t messages; };
    const Row rows[] = {
        {"coil", {UNIT, 5, 0, 3, 0xFF, 0}, 1},
        {"register", {UNIT, 6, 0, 3, 0, 9}, 1},
        {"registers", {UNIT, 16, 0, 0, 0, 2, 4, 0, 1, 0, 2}, 1},
        {"32-bit pair", {UNIT, 16, 0x13, 0x88, 0, 2, 4, 0, 1, 0, 2}, 1},
        {"long coil write", coils, 2},
        {"read/write", {UNIT, 23, 0, 0, 0, 1, 0, 4, 0, 1, 2, 0, 7}, 1},
        {"link message", {UNIT, 65, 0, 0, 2, 0x42, 0x43}, 1},
    };
    for (const Row& r : rows) {
        Table t;
        io.sent.clear();
        const uint32_t before = RequestDeadline::uNowMs();
        const Asked a = ask(r.req, t.t);
        EXPECT_GT(a.n, 3) << r.what;
        size_t tasks = 0;
        for (const auto& s : io.sent) {
            if (s.qid != fake::RTU_QID) continue;
            ++tasks;
            ByteReader w(s.m.abData, s.uLen - MSG_LEN_BASE);
            const int32_t rtu = w.i32(), second = w.i32(), third = w.i32();
            EXPECT_EQ(rtu, RTU) << r.what;
            // The request's own layout ends before the trailer.
            const size_t layout = s.uCmd == CMD_PASS_THRU ? 8 + static_cast<size_t>(second)
                                                                     : 12 + 4 * static_cast<size_t>(third);
            RequestDeadline d;
            ASSERT_TRUE(RequestDeadline::bFind(&s.m, s.uLen, layout, d)) << r.what;
            const int32_t left = d.lLeftMs(before);
            EXPECT_GE(left, SLAVE_REPLY_WAIT_MS) << r.what;
            EXPECT_LE(left, SLAVE_REPLY_WAIT_MS + 1000) << r.what;
            EXPECT_EQ(s.iWaitMs, SLAVE_REPLY_WAIT_MS + SLAVE_TASK_GRACE_MS) << r.what;
        }
        EXPECT_EQ(tasks, r.messages) << r.what;
    }
}

TEST(SlaveEngineWrites, TaskAnswersBecomeExceptions) {
    fake::SlaveIo io;
    io.vAdd(PT_UINT16, 40001, 10);
    fake::Installed on(io);
    struct Row { int32_t err; bool silent; Bytes answer; };
    const Row rows[] = {
        {0, false, {UNIT, 6, 0, 1, 0, 5}},
        {ERR_BUSY, false, {UNIT, 0x86, 6}},       // refused by the master: too late to start
        {ERR_INVALID, false, {UNIT, 0x86, 4}},
        {0, true, {UNIT, 0x86, 4}},               // no answer at all
    };
    for (const Row& r : rows) {
        Table t;
        io.lTaskError = r.err;
        io.bTaskSilent = r.silent;
        EXPECT_EQ(ask({UNIT, 6, 0, 1, 0, 5}, t.t).answer, r.answer) << r.err << r.silent;
    }
}

// A host may send the same bad or unlucky request as often as it likes:
// each kind of line is logged once, not once per request.
TEST(SlaveEngineLog, ARequestRepeatedAThousandTimesLogsOneLine) {
    fake::SlaveIo io;
    io.vAdd(PT_UINT16, 40001, 10);
    io.vAdd(PT_UINT32, 45001, 4);
    fake::Installed on(io);
    vOpenCapturedDiagAll("SLVTEST");
    struct Row { const char* what; Bytes req; int32_t taskError; bool taskSilent; const char* line; };
    const Row rows[] = {
        {"short", {UNIT, 3, 0, 0}, 0, false, "Short request: function 3, 4 bytes"},
        {"coil value", {UNIT, 5, 0, 3, 0x12, 0x34}, 0, false, "uVal=13330 versus 255"},
        {"half a 32-bit point", {UNIT, 6, 0x13, 0x88, 0, 1}, 0, false, "is half of a 32-bit point"},
        {"32-bit pair", {UNIT, 16, 0x13, 0x88, 0, 2, 4, 0, 1, 0, 2}, 0, false, "Modify 32Bit of 2 Pnts"},
        {"object 91", {UNIT, 91}, 0, false, "Embedded object 91"},
        {"task refuses", {UNIT, 6, 0, 1, 0, 5}, ERR_INVALID, false, "Put data error from RTU 7"},
        {"task silent", {UNIT, 6, 0, 1, 0, 5}, 0, true, "No response from Rtu protocol task."},
        {"link message, task silent", {UNIT, 65, 0, 0, 2, 0x42, 0x43}, 0, true, "No response from Rtu protocol task."},
    };
    for (const Row& r : rows) {
        io.lTaskError = r.taskError;
        io.bTaskSilent = r.taskSilent;
        std::vector<std::string> lines;
        for (const std::string& l : captureStderrLines([&] {
                 for (int k = 0; k < 1000; ++k) {
                     Table t;
                     ask(r.req, t.t);
                 }
             })) {
            // What the default level keeps: errors and warnings.
            if (l.find(" err SLVTEST: ") != std::string::npos || l.find(" warning SLVTEST: ") != std::string::npos)
                lines.push_back(l);
        }
        // The first of its kind in this process, or held back as a repeat
        // of an earlier row's.
        EXPECT_LE(lines.size(), 1u) << r.what << ": " << (lines.empty() ? "" : lines.back());
        for (const std::string& l : lines) EXPECT_NE(l.find(r.line), std::string::npos) << r.what << ": " << l;
    }
}
