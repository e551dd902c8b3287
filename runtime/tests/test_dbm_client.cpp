// The point-database client: the requests it composes byte for byte, the
// judgement of answers, and the bounded exchange and type query against
// a scripted queue.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "hex_bytes.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/clients/scan_client.hpp"
#include "saltrune_test/fake_port.hpp"

using namespace saltrune;
using namespace saltrune::dbm;
using modbus_test::Bytes;
using modbus_test::hex;

namespace {

Bytes sent(const ModuleMessage& m, size_t uSend) {
    // Command word, reply queue and the payload the length counts.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&m.uCmd);
    return Bytes(p, p + uSend - 4);
}

// The queues played by a script on the shared port: what was sent
// (command word, reply queue and the payload the length counts), and the
// answers queued on the own queue, taken by type as msgrcv does.
using saltrune_test::FakePort;
Bytes sent(const FakePort::Sent& s) {
    ModuleMessage m{};
    m.uCmd = s.uCmd;
    m.iReplyId = s.iReplyId;
    std::memcpy(m.abData, s.whole.data(), s.whole.size());
    return sent(m, s.uLen);
}
std::vector<Bytes> aSent(const FakePort& port) {
    std::vector<Bytes> v;
    for (const FakePort::Sent& s : port.sent) v.push_back(sent(s));
    return v;
}
void vAnswer(FakePort& port, long lType, const std::string& sHex) { port.vRaw(lType, hex(sHex)); }

}  // namespace

TEST(DbmRequests, WriteRequestBytes) {
    ModuleMessage m{};
    WriteRequest w(m, MT_DBM_WRITE, 77, 5);
    ASSERT_TRUE(w.bBlock(40001));
    w.bValue(uint32_t{0x11});
    w.bValue(int32_t{-1});
    w.bBlock(40100);  // left empty: dropped
    w.bBlock(30001);
    const uint8_t text[4] = {'a', 'b', 'c', 'd'};
    w.bPoint(text, 4);
    const size_t n = w.uFinish();
    EXPECT_EQ(m.lType, MT_DBM_WRITE);
    EXPECT_EQ(sent(m, n), hex("01800000 4d000000 | 05000000 | 419c0000 02000000 11000000 ffffffff |"
                              " 31750000 01000000 61626364 | 00000000 00000000"));
    // The forms some senders keep: trailing zeros, a fixed length.
    ModuleMessage m2{};
    WriteRequest w2(m2, MT_DBM_WRITE, -1, 5);
    w2.bBlock(1, std::vector<uint32_t>{7});
    EXPECT_EQ(w2.uFinish(4), uSendLen(4 + 12 + 8 + 4));
    ModuleMessage m3{};
    WriteRequest w3(m3, MT_DBM_WRITE, -1, 5);
    w3.bBlock(1, std::vector<uint32_t>{7});
    EXPECT_EQ(w3.uFinish(0, 40), 40u);
}

TEST(DbmRequests, WriteRequestRoomAndLead) {
    ModuleMessage m{};
    // A room of 4 (RTU) + 4 (lead) + 8 (block) + 8 values + 8 (end block).
    WriteRequest w(m, MT_DBM_WRITE, -1, 1, 32);
    EXPECT_TRUE(w.bLead("LEAD", 4));
    w.bBlock(10);
    EXPECT_EQ(w.uRoom(), 8u);
    EXPECT_TRUE(w.bValue(uint32_t{1}));
    EXPECT_TRUE(w.bValue(uint32_t{2}));
    EXPECT_EQ(w.lNextAddress(), 12);
    EXPECT_FALSE(w.bLead("X", 1));  // only before the first block
    EXPECT_NE(w.uFinish(), 0u);
    // One value more than the room: the request is refused, not cut.
    ModuleMessage m2{};
    WriteRequest w2(m2, MT_DBM_WRITE, -1, 1, 24);
    w2.bBlock(10);
    w2.bValue(uint32_t{1});
    w2.bValue(uint32_t{2});
    EXPECT_EQ(w2.uFinish(), 0u);
    EXPECT_TRUE(WriteRequest(m2, 2, -1, 1).bEmpty());
}

TEST(DbmRequests, OtherRequestForms) {
    struct Case {
        const char* sName;
        std::function<size_t(ModuleMessage&)> compose;
        size_t uLen;
        const char* sHex;  // what the length covers, and for the quality request the word behind it
    };
    const Case cases[] = {
        {"read", [](ModuleMessage& m) { return uReadRequest(m, 9, 77, DbmReadRequest{5, 100, 3}, false); }, 24,
         "02800000 4d000000 05000000 64000000 03000000"},
        {"typed", [](ModuleMessage& m) { return uReadRequest(m, 9, 77, DbmReadRequest{5, 100, 3}, true); }, 24,
         "18200000 4d000000 05000000 64000000 03000000"},
        {"type query", [](ModuleMessage& m) { return uTypeQuery(m, 9, 77, 5, 100); }, 24,
         "18200000 4d000000 05000000 64000000 01000000 08000000"},
        {"quality", [](ModuleMessage& m) { return uQualityRequest(m, 9, -1, QualityWrite{5, 0, -1, 0}); }, 24,
         "1b200000 ffffffff 05000000 00000000 ffffffff 00000000"},
        {"check rbe", [](ModuleMessage& m) { return uCheckRbeRequest(m, 9, 77, RbeCheckRequest{5, 1, -1, -1}); }, 28,
         "13200000 4d000000 05000000 01000000 ffffffff ffffffff"},
        {"read rbe", [](ModuleMessage& m) { return uReadRbeRequest(m, 9, 77, RbeReadRequest{5, 1, 10, 20}); }, 28,
         "1a200000 4d000000 05000000 01000000 0a000000 14000000"},
        {"ctrl rbe", [](ModuleMessage& m) { return uCtrlRbeRequest(m, 9, 77, RbeCtrlRequest{5, 1, 2}); }, 24,
         "15200000 4d000000 05000000 01000000 02000000"},
        {"get info", [](ModuleMessage& m) { return uGetInfoRequest(m, 9, 77, 5, 100); }, 20,
         "16200000 4d000000 05000000 64000000"},
        {"xref", [](ModuleMessage& m) { return uXrefRequest(m, 9, 77, 5, 100); }, 20,
         "12200000 4d000000 05000000 64000000"},
    };
    for (const Case& c : cases) {
        ModuleMessage m{};
        const size_t n = c.compose(m);
        EXPECT_EQ(n, c.uLen) << c.sName;
        EXPECT_EQ(m.lType, 9) << c.sName;
        EXPECT_EQ(sent(m, n + (std::string(c.sName) == "quality" || std::string(c.sName) == "type query" ? 4 : 0)), hex(c.sHex)) << c.sName;
    }
}

TEST(DbmReplies, JudgeAndWriteAck) {
    struct Case {
        const char* sName;
        uint32_t uCmd;
        int32_t iReply;
        ssize_t lLen;
        Answer eWant;
    };
    const Case cases[] = {
        {"good", CMD_WRITE_DATA | MSG_REPLY, 3, MSG_HEAD_LEN + 12, Answer::Good},
        {"error", CMD_WRITE_DATA | MSG_REPLY | MSG_ERROR, 3, MSG_HEAD_LEN + 16, Answer::Refused},
        {"no reply flag", CMD_WRITE_DATA, 3, MSG_HEAD_LEN + 12, Answer::NotReply},
        {"no server queue", CMD_WRITE_DATA | MSG_REPLY, -1, MSG_HEAD_LEN + 12, Answer::NotReply},
        {"short", CMD_WRITE_DATA | MSG_REPLY, 3, MSG_HEAD_LEN + 2, Answer::Short},
        {"nothing", 0, 0, -1, Answer::None},
    };
    for (const Case& c : cases) {
        ModuleMessage m{};
        m.uCmd = c.uCmd;
        m.iReplyId = c.iReply;
        ByteWriter w = m.writer();
        w.i32(bRefused(m) ? ERR_NOT_FOUND : 1);
        w.i32(7);
        EXPECT_EQ(eJudge(m, c.lLen), c.eWant) << c.sName;
        const WriteAck a = xWriteAck(m, c.lLen);
        EXPECT_EQ(a.bOk(), c.eWant == Answer::Good) << c.sName;
        if (c.eWant == Answer::Good) {
            EXPECT_EQ(a.iChanged, 1);
            EXPECT_EQ(a.iWritten, 7);
        }
        if (c.eWant == Answer::Refused) {
            EXPECT_EQ(a.iError, ERR_NOT_FOUND);
        }
    }
    // A good answer of the first word alone: nothing written is known.
    ModuleMessage m{};
    m.uCmd = CMD_WRITE_DATA | MSG_REPLY;
    m.iReplyId = 3;
    m.vSetWord0(0);
    const WriteAck a = xWriteAck(m, MSG_HEAD_LEN + 4);
    EXPECT_TRUE(a.bOk());
    EXPECT_EQ(a.iWritten, 0);
}

TEST(DbmReplies, TypedAnswerWalksSlotsAndChecksEcho) {
    ModuleMessage m{};
    m.uCmd = CMD_READ_TYPED | MSG_REPLY;
    m.iReplyId = 3;
    ByteWriter w = m.writer();
    DbmReadRequest{5, 100, 2}.bWrite(w);
    w.u32(PointDescriptor::uMake(PT_UINT16, 100)), w.u32(9);
    w.u32(PointDescriptor::uMake(PT_REAL64, 101)), w.u32(0), w.u32(0x40000000);
    const ssize_t len = static_cast<ssize_t>(MSG_HEAD_LEN + w.uPos());
    std::vector<uint32_t> types;
    EXPECT_EQ(iTypedAnswer(m, len, DbmReadRequest{5, 100, 2}, [&](const TypedItem& it) {
                  types.push_back(it.uType());
                  return true;
              }),
              2);
    EXPECT_EQ(types, (std::vector<uint32_t>{PT_UINT16, PT_REAL64}));
    // An answer for another point, or one cut inside a slot.
    EXPECT_EQ(iTypedAnswer(m, len, DbmReadRequest{5, 101, 2}, [](const TypedItem&) { return true; }), -1);
    EXPECT_EQ(iTypedAnswer(m, len - 4, DbmReadRequest{5, 100, 2}, [](const TypedItem&) { return true; }), 1);
}

// A typed read gives an EVENTS point its 4-byte queue header; an RBE read
// its count and events. Walking one as the other loses the points after it.
TEST(DbmReplies, EventsPointsInBothTypedForms) {
    uint8_t plain[64] = {};
    ByteWriter w(plain, sizeof plain);
    w.u32(PointDescriptor::uMake(PT_EVENTS, 7)), w.u32(0x00020003);  // a header with events pending
    w.u32(PointDescriptor::uMake(PT_SINT32, 8)), w.u32(0xFFFFFFFE);
    w.u32(0xFFFFFFFF), w.u32(0);
    std::vector<std::pair<uint32_t, size_t>> got;
    auto note = [&](const TypedItem& it) {
        got.emplace_back(it.uAddress(), it.value.size());
        return true;
    };
    ByteReader r(plain, w.uPos());
    EXPECT_EQ(eWalkReadTyped(r, note), TypedWalk::End);
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, size_t>>{{7, 4}, {8, 4}}));

    uint8_t rbe[64] = {};
    ByteWriter v(rbe, sizeof rbe);
    v.u32(PointDescriptor::uMake(PT_EVENTS, 7)), v.u32(1);
    for (int i = 0; i < 4; ++i) v.u32(0x11111111u * static_cast<uint32_t>(i + 1));
    v.u32(PointDescriptor::uMake(PT_SINT32, 8)), v.u32(5);
    v.u32(0xFFFFFFFF), v.u32(0);
    got.clear();
    ByteReader q(rbe, v.uPos());
    EXPECT_EQ(eWalkTypedItems(q, note), TypedWalk::End);
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, size_t>>{{7, 20}, {8, 4}}));
}

TEST(DbmExchange, AnswerByTypeLateAnswersCleared) {
    FakePort port(77);
    Exchange x(100, &port);
    ModuleMessage m{};
    m.lType = 42;
    // Nothing comes: the bound passes, and the late answer is cleared before
    // the next request of that type only.
    EXPECT_EQ(x.lAsk(m, 5, uSendLen(4), 64), ASK_NO_ANSWER);
    vAnswer(port, 42, "01a00000 03000000 01000000");  // the late one
    vAnswer(port, 43, "01a00000 03000000 05000000");  // another type's: kept
    port.onSend = [&](const FakePort::Sent&) { vAnswer(port, 42, "01c00000 03000000 02000000"); };
    m.lType = 42;
    const ssize_t n = x.lAsk(m, 5, uSendLen(4), 64);
    ASSERT_EQ(n, 12);
    EXPECT_EQ(m.iWord0(), 2);
    EXPECT_EQ(port.dropped.size(), 1u);
    EXPECT_EQ(port.inbox.size(), 1u);
    // No late answer expected now: no drop before the next one.
    x.lAsk(m, 5, uSendLen(4), 64);
    EXPECT_EQ(port.dropped.size(), 1u);
}

TEST(DbmExchange, FullQueueRules) {
    FakePort port(77);
    Exchange x(100, &port);
    ModuleMessage m{};
    m.lType = 42;
    port.iFullSends = 1;
    EXPECT_EQ(x.lAsk(m, 5, uSendLen(4), 64), ASK_SEND_FAILED);
    EXPECT_EQ(x.iLastErrno(), EAGAIN);
    port.iFullSends = 3;
    port.onSend = [&](const FakePort::Sent&) { vAnswer(port, 42, "01c00000 03000000 00000000"); };
    AskOptions o;
    o.eFull = FullQueue::Retry;
    EXPECT_EQ(x.lAsk(m, 5, uSendLen(4), 64, o), 12);
    EXPECT_EQ(x.lAsk(m, -1, uSendLen(4), 64), ASK_SEND_FAILED);
}

TEST(DbmTypes, CachedQuerySkipsAnswersForOtherPoints) {
    FakePort port(77);
    Exchange x(100, &port);
    PointTypes types(1923);
    int iQueries = 0;
    port.onSend = [&](const FakePort::Sent& q) {
        ++iQueries;
        // A late answer about point 99 first, then the one asked for.
        vAnswer(port, 1923, "18600000 03000000 05000000 63000000 01000000 04000000 00000000");
        ByteReader r(q.whole.data(), 12);
        DbmReadRequest req;
        req.bRead(r);
        ModuleMessage a{};
        a.uCmd = CMD_READ_TYPED | MSG_REPLY;
        a.iReplyId = 3;
        ByteWriter w = a.writer();
        req.bWrite(w);
        w.u32(PointDescriptor::uMake(PT_REAL64, static_cast<uint32_t>(req.iAddress)));
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&a.uCmd);
        port.vRaw(1923, Bytes(p, p + MSG_HEAD_LEN + w.uPos()));
    };
    EXPECT_EQ(types.wPointType(x, 8, 5, 123), PT_REAL64);
    EXPECT_EQ(types.wPointType(x, 8, 5, 123), PT_REAL64);
    EXPECT_EQ(iQueries, 1);
    EXPECT_EQ(types.wKnown(9, 5, 123), TYPE_NO_ANSWER);  // another database
    // A refusal is 0 and not remembered.
    port.onSend = [&](const FakePort::Sent&) {
        ++iQueries;
        vAnswer(port, 1923, "18a00000 03000000 02000000");
    };
    EXPECT_EQ(types.wPointType(x, 8, 5, 124), 0);
    EXPECT_EQ(types.wPointType(x, 8, 5, 124), 0);
    EXPECT_EQ(iQueries, 3);
    // Silence: no answer, the failure said.
    port.onSend = nullptr;
    EXPECT_EQ(types.wPointType(x, 8, 5, 125), TYPE_NO_ANSWER);
    EXPECT_EQ(types.eLastFail(), TypeFail::NoAnswer);
}

TEST(ScanClient, RequestsAndStatus) {
    ModuleMessage m{};
    EXPECT_EQ(scan::uScanRequest(m, 7, CMD_SCAN_ENTRY, -1, 12), uSendLen(4));
    EXPECT_EQ(sent(m, uSendLen(4)), hex("01200000 ffffffff 0c000000"));
    EXPECT_EQ(scan::uSetRtuState(m, 7, scan::RtuStateSet{5, 3}), uSendLen(8));
    EXPECT_EQ(sent(m, uSendLen(8)), hex("09200080 ffffffff 05000000 03000000"));
    m.uCmd = CMD_NODE_STAT | MSG_REPLY;
    m.iReplyId = 3;
    ByteWriter w = m.writer();
    scan::ScanRtuStatus{static_cast<int32_t>(5u | scan::NS_CMD_FAILED), 1, 0, 9}.bWrite(w);
    scan::ScanRtuStatus st;
    ASSERT_TRUE(scan::bRtuStatus(m, MSG_HEAD_LEN + scan::ScanRtuStatus::SIZE, st));
    EXPECT_EQ(scan::iStatusRtu(st), 5);
    EXPECT_EQ(st.uGood, 9u);
    EXPECT_FALSE(scan::bRtuStatus(m, MSG_HEAD_LEN + 20, st));
}

TEST(DbmExchange, RequestsMetDuringTheWaitArePutBack) {
    FakePort port(77);
    Exchange x(100, &port);
    ModuleMessage m{};
    m.lType = 42;
    port.onSend = [&](const FakePort::Sent& q) {
        if (q.uCmd != CMD_READ_TYPED) return;  // the put-back request itself
        vAnswer(port, 42, "00200000 05000000 01000000");  // a request of the type, not an answer
        vAnswer(port, 42, "01c00000 03000000 02000000");
    };
    m.uCmd = CMD_READ_TYPED;
    AskOptions o;
    o.bHoldRequests = true;
    ASSERT_EQ(x.lAsk(m, 5, uSendLen(4), 64, o), 12);
    EXPECT_EQ(m.iWord0(), 2);
    ASSERT_EQ(port.sent.size(), 2u);
    EXPECT_EQ(aSent(port)[1], hex("00200000 05000000"));  // back on the own queue
}

TEST(DbmExchange, AWaitPassingOverEndsAtItsBoundThoughWhatItPassesComesBack) {
    FakePort port(77);
    Exchange x(100, &port);
    vAnswer(port, 42, "00200000 05000000");  // a request another reader takes
    ModuleMessage m{};
    int iSeen = 0;
    const ssize_t n = x.lAwaitMatching(m, 64, 42, 50, [&](const ModuleMessage& a, ssize_t k) {
        ++iSeen;
        port.iSend(77, &a, static_cast<size_t>(k), false);  // back for its reader
        port.vSleepMs(10);
        return false;
    });
    EXPECT_EQ(n, ASK_NO_ANSWER);
    EXPECT_EQ(x.iLastErrno(), ETIMEDOUT);
    EXPECT_EQ(iSeen, 5);
    EXPECT_EQ(port.lNowMs(), 50);
    EXPECT_EQ(port.inbox.size(), 1u);

    // A private queue's wait that ran out leaves nothing for the own
    // queue's clearing; the own queue's does.
    port.inbox.clear();
    port.dropped.clear();
    EXPECT_LT(x.lAwait(m, 64, -3000, 5, true, 300), 0);
    x.vDropLate(-3000);
    EXPECT_TRUE(port.dropped.empty());
    EXPECT_LT(x.lAwait(m, 64, 43, 5), 0);
    x.vDropLate(43);
    EXPECT_EQ(port.dropped, std::vector<long>{43});
}

TEST(DbmExchange, TellWithinRetriesAFullQueueForItsBound) {
    FakePort port(77);
    Exchange x(100, &port);
    ModuleMessage m{};
    m.lType = 42;
    m.uCmd = CMD_WRITE_DATA;
    m.iReplyId = -1;
    port.iFullSends = 3;  // room again after three tries
    EXPECT_EQ(x.iTellWithin(m, 5, uSendLen(0), 1000), 0);
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(aSent(port)[0], hex("01800000 ffffffff"));
    port.iFullSends = 1 << 30;  // full for good: given up after the bound
    errno = 0;
    EXPECT_EQ(x.iTellWithin(m, 5, uSendLen(0), 5), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(x.iTellWithin(m, -1, uSendLen(0), 5), -1);  // no queue: no try
}

TEST(DbmRequests, EmptyBlockKeptWhereAskedDroppedOtherwise) {
    ModuleMessage m{};
    WriteRequest w(m, MT_DBM_WRITE, -1, 5);
    w.bBlock(100);  // left empty: dropped
    w.bEmptyBlock(200);
    w.bBlock(300);
    w.bValue(7u);
    const size_t n = w.uFinish();
    ASSERT_EQ(n, uSendLen(32));
    EXPECT_EQ(sent(m, n), hex("01800000 ffffffff 05000000 c8000000 00000000 2c010000 01000000 07000000"
                              " 00000000 00000000"));
    EXPECT_FALSE(w.bEmpty());
}

TEST(DbmExchange, TellWithinDefaultsToTheExchangesBound) {
    FakePort port(77);
    Exchange x(20, &port);
    ModuleMessage m{};
    m.lType = 2000;
    port.iFullSends = 3;
    EXPECT_EQ(x.iTellWithin(m, 5, uSendLen(4)), 0);
    EXPECT_EQ(port.sent.size(), 1u);
    // A queue that stays full: given up at the bound, as out of time.
    port.iFullSends = 1 << 30;
    EXPECT_EQ(x.iTellWithin(m, 5, uSendLen(4)), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(x.iTellWithin(m, -1, uSendLen(4)), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(port.sent.size(), 1u);
}

TEST(DbmRequests, FinishOpenEndsWithoutTheEndBlock) {
    ModuleMessage m{};
    WriteRequest w(m, MT_DBM_WRITE, -1, 7);
    w.bBlock(40);
    const uint8_t text[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    w.bPoints(text, sizeof text, 1);
    const size_t n = w.uFinishOpen();
    ASSERT_EQ(n, uSendLen(18));
    EXPECT_EQ(sent(m, n), hex("01800000 ffffffff 07000000 28000000 01000000 616263646566"));
    // A request past its room is refused, not cut.
    ModuleMessage big{};
    WriteRequest b(big, MT_DBM_WRITE, -1, 7, 16);
    b.bBlock(40);
    EXPECT_FALSE(b.bPoints(text, sizeof text, 1));
    EXPECT_EQ(b.uFinishOpen(), 0u);
}

TEST(DbmJudge, AnswerToNamesTheCommandGoodOrRefused) {
    struct Case {
        uint32_t uCmd;
        bool bAnswer;
    } cases[] = {
        {CMD_CTRL_RBE | MSG_REPLY, true},
        {CMD_CTRL_RBE | MSG_REPLY | MSG_ERROR, true},
        {CMD_CTRL_RBE, false},                  // the request itself
        {CMD_CHECK_RBE | MSG_REPLY, false},     // another request's answer
        {CMD_CTRL_RBE | MSG_ERROR, false},
    };
    for (const Case& c : cases) {
        ModuleMessage m{};
        m.uCmd = c.uCmd;
        EXPECT_EQ(bAnswerTo(m, CMD_CTRL_RBE), c.bAnswer) << std::hex << c.uCmd;
    }
}

// A list block holds one point, its records counted in their own word; a
// value block after it and the open block's count as it stands before the end.
TEST(DbmRequests, ListBlockCountsItsRecords) {
    ModuleMessage m{};
    WriteRequest w(m, MT_DBM_WRITE, 77, 4);
    ASSERT_TRUE(w.bListBlock(700));
    const uint8_t a[8] = {1, 0, 0, 0, 2, 0, 0, 0}, b[8] = {3, 0, 0, 0, 4, 0, 0, 0};
    EXPECT_TRUE(w.bRecord(a, 8));
    EXPECT_TRUE(w.bRecord(b, 8));
    EXPECT_EQ(w.iRecords(), 2);
    w.vPutCount();
    EXPECT_EQ(Bytes(m.abData, m.abData + w.uBytes()), hex("04000000 bc020000 01000000 02000000 0100000002000000"
                                                         " 0300000004000000"));
    ASSERT_TRUE(w.bBlock(103));
    EXPECT_FALSE(w.bRecord(a, 8));  // a value block takes no records
    EXPECT_EQ(w.iRecords(), 0);
    w.bValue(1u);
    w.bValue(0u);
    w.vPutCount();
    EXPECT_EQ(Bytes(m.abData + 32, m.abData + w.uBytes()), hex("67000000 02000000 01000000 00000000"));
    const size_t n = w.uFinish();
    EXPECT_EQ(sent(m, n), hex("01800000 4d000000 04000000 bc020000 01000000 02000000 0100000002000000"
                              " 0300000004000000 67000000 02000000 01000000 00000000 00000000 00000000"));
    // A list block left without records still holds its one point: the
    // database reads an empty batch.
    ModuleMessage m2{};
    WriteRequest w2(m2, MT_DBM_WRITE, -1, 4);
    w2.bListBlock(9);
    EXPECT_FALSE(w2.bEmpty());
    EXPECT_EQ(sent(m2, w2.uFinish()), hex("01800000 ffffffff 04000000 09000000 01000000 00000000 00000000 00000000"));
}

// A good poll reply: RTU and poll index as the request had them, the
// result where the request named the database's queue.
TEST(ScanClient, PollReplyCarriesTheResultInTheQueueWord) {
    ModuleMessage m{};
    const size_t n = scan::uPollReply(m, MT_REQUEST, 41, 0x1234, 1, 1);
    EXPECT_EQ(m.lType, MT_REQUEST);
    EXPECT_EQ(n, uSendLen(8));
    EXPECT_EQ(sent(m, n), hex("00600000 29000000 3412 0100 01000000"));
    ByteReader r = m.reader();
    scan::PollRequest q;
    ASSERT_TRUE(q.bRead(r));
    EXPECT_EQ(q.uRtu, 0x1234);
    EXPECT_EQ(q.uPollIndex, 1);
    EXPECT_EQ(q.iDbmQid, 1);
}

// A server's rules: the target refused when full or missing, answers of
// other queues and other commands passed over (a refusal of any queue ends
// the wait where asked), the caller's filter last, passed-over replies put
// back where asked.
TEST(ServerExchange, RulesPassOverWhatIsNotTheAnswer) {
    const std::string kOther = "21400000 09000000 01000000";     // the command's answer from queue 9
    const std::string kOtherCmd = "22400000 05000000 02000000";  // queue 5, another command
    const std::string kRefusedOther = "21400080 09000000 07000000";
    const std::string kGood = "21400000 05000000 03000000";
    const std::string kLate = "21400000 05000000 04000000";
    struct Case {
        const char* sName;
        bool bErrorFromAny;
        bool bFilterLate;  // the filter refuses the word 4
        std::vector<std::string> queued;
        int32_t lWord;     // of the answer taken
        int iPassedOver;
    };
    const Case cases[] = {
        {"queue then command", false, false, {kOther, kOtherCmd, kGood}, 3, 2},
        {"a refusal of another queue is passed over", false, false, {kRefusedOther, kGood}, 3, 1},
        {"a refusal of any queue ends it", true, false, {kRefusedOther, kGood}, 7, 0},
        {"the filter last", false, true, {kLate, kGood}, 3, 0},
    };
    static int iPassed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        FakePort port(77);
        Exchange x(100, &port);
        ServerRules r;
        r.bOnlyServer = r.bOnlyCommand = true;
        r.bErrorFromAny = c.bErrorFromAny;
        r.vPassedOver = [](const ModuleMessage&) { ++iPassed; };
        iPassed = 0;
        port.onSend = [&](const FakePort::Sent&) {
            for (const std::string& q : c.queued) vAnswer(port, 42, q);
        };
        ModuleMessage m{};
        wStartRequest(m, 42, 0x21, 77);
        AnswerFilter f;
        if (c.bFilterLate) f = [](const ModuleMessage& a, ssize_t) { return a.iWord0() != 4; };
        ASSERT_EQ(lAskServer(x, r, m, 5, uSendLen(4), 64, f), 12);
        EXPECT_EQ(m.iWord0(), c.lWord);
        EXPECT_EQ(iPassed, c.iPassedOver);
    }
}

TEST(ServerExchange, AFullOrMissingTargetIsNotSentTo) {
    FakePort port(77);
    Exchange x(100, &port);
    ServerRules r;
    r.lRefuseWaiting = 6;
    ModuleMessage m{};
    wStartRequest(m, 42, 0x21, 77);
    port.vSetPending(5, 6);
    EXPECT_EQ(lAskServer(x, r, m, 5, uSendLen(4), 64), ASK_REFUSED_TARGET);
    EXPECT_EQ(lAskServer(x, r, m, -1, uSendLen(4), 64), ASK_REFUSED_TARGET);
    EXPECT_TRUE(port.sent.empty());
    port.vSetPending(5, 5);
    EXPECT_EQ(lAskServer(x, r, m, 5, uSendLen(4), 64), ASK_NO_ANSWER);
    EXPECT_EQ(port.sent.size(), 1u);
}

TEST(ServerExchange, PassedOverRepliesArePutBackWhereAsked) {
    FakePort port(77);
    Exchange x(100, &port);
    port.onSend = [&](const FakePort::Sent& q) {
        if (q.uCmd != 0x21) return;  // the put-back itself
        vAnswer(port, 42, "33400000 05000000 01000000");  // another wait's reply
        vAnswer(port, 42, "21400000 05000000 02000000");
    };
    ModuleMessage m{};
    wStartRequest(m, 42, 0x21, 77);
    AskOptions o;
    o.bHoldPassedOver = true;
    ASSERT_EQ(x.lAskMatching(m, 5, uSendLen(4), 64, [](const ModuleMessage& a, ssize_t) { return a.uCmd == 0x4021; }, o),
              12);
    EXPECT_EQ(m.iWord0(), 2);
    ASSERT_EQ(port.sent.size(), 2u);
    EXPECT_EQ(aSent(port)[1], hex("33400000 05000000"));  // back on the own queue
}

TEST(ServerJudge, ReplyFormOptionalAndFailedExchange) {
    ModuleMessage m{};
    m.uCmd = 0x21;  // no reply flag: an answer of a server that sets none
    m.iReplyId = -1;
    EXPECT_EQ(eJudge(m, 12), Answer::NotReply);
    EXPECT_EQ(eJudge(m, 12, 4, false), Answer::Good);
    EXPECT_FALSE(bNoAnswer(m, 12));
    EXPECT_TRUE(bNoAnswer(m, ASK_NO_ANSWER));
    m.uCmd |= MSG_ERROR;
    EXPECT_EQ(eJudge(m, 12, 4, false), Answer::Refused);
    EXPECT_TRUE(bNoAnswer(m, 12));
    EXPECT_TRUE(bRefused(m));
    EXPECT_FALSE(bRefusedReply(m));
    m.uCmd |= MSG_REPLY;
    EXPECT_TRUE(bRefusedReply(m));
}
