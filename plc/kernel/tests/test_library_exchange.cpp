// The library's common exchange and its typed read of the point database,
// over real System V queues: the queue guard, the replies it drops on the
// way, error replies, the bound on a silent server, and the reply read by
// its own length only.
#include "library_peers.hpp"

#include <chrono>

using namespace saltrune;
using namespace saltrune::plc;
using namespace saltrune::plc::test;

namespace {

// Drives the library's request-and-reply exchange and its typed read against real System V queues,
// with the test playing the server. Replies are put on the own queue, mostly before the call, so
// one thread can do both sides; a test then checks the result code, the log lines, the recorded
// reply lengths and what is left on the queues. Request and reply share one buffer, so a request
// is built afresh before an exchange that is meant to send. The last test leaves the queues aside
// and checks the table that maps names to queue ids.
class Exchange : public LibQueues {
protected:
    void SetUp() override {
        LibQueues::SetUp();
        iTarget = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        iOther = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(iTarget, 0);
        ASSERT_GE(iOther, 0);
    }
    void TearDown() override {
        // System V queues outlive the process, so queues not removed here would stay on the system
        // and use up its limits.
        msgctl(iTarget, IPC_RMID, nullptr);
        msgctl(iOther, IPC_RMID, nullptr);
        LibQueues::TearDown();
    }
    // A request of type 103 and command 0x8001 with a 4-byte payload.
    ModuleMessage& request(uint32_t uCmd = CMD_WRITE_DATA) {
        // The buffer may still hold the previous reply, because the exchange receives into the
        // same memory it sends from.
        std::memset(_pMsg, 0, sizeof(ModuleMessage));
        _pMsg->lType = MT_RTDB_READ;
        _pMsg->uCmd = uCmd;
        _pMsg->iReplyId = iOwn;
        _pMsg->vSetWord0(0x11223344);
        return *_pMsg;
    }
    int32_t exchange(int32_t lTarget, size_t uSize = 20) {
        return KalMsgExchange(lTarget, iOwn, _pMsg, uSize, _pMsg, LIB_REPLY_MAX);
    }
    int iTarget = -1, iOther = -1;
};

TEST_F(Exchange, TheGuardTakesSevenWaitingAndRefusesEight) {
    // Nobody reads the target queue, so these seven stay and count against the guard: 7 pass, and
    // the request itself makes 8.
    for (int i = 0; i < 7; ++i) vPut(iTarget, 1, 0x1, iOther, "x");
    // The answer is on the own queue already: the exchange takes it at once.
    vPut(iOwn, MT_RTDB_READ, CMD_WRITE_DATA | MSG_REPLY, iTarget, "ok");
    request();
    EXPECT_EQ(exchange(iTarget), KME_OK);
    EXPECT_EQ(uQueued(iTarget), 8u) << "the request went out";
    request();
    const auto lines = captureDiag(LIB_LOG, [&] { EXPECT_EQ(exchange(iTarget), KME_NO_TARGET); });
    EXPECT_TRUE(bLogHas(lines, "not available or full Err(0) Cnt 8"));
    EXPECT_EQ(uQueued(iTarget), 8u) << "nothing sent";
    // An unknown queue and a removed one are refused the same way.
    request();
    // No queue can have the id -1, since msgget returns it only for failure.
    EXPECT_EQ(exchange(-1), KME_NO_TARGET);
    // An id that was once good, unlike -1: the queue is created and removed before the exchange
    // looks at it.
    const int iGone = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    msgctl(iGone, IPC_RMID, nullptr);
    EXPECT_EQ(exchange(iGone), KME_NO_TARGET);
}

TEST_F(Exchange, RepliesFromAnotherQueueOrWithAnotherCommandAreDroppedAndTheWaitGoesOn) {
    vPut(iOwn, MT_PLC_POLL, CMD_MQ_SUBDATA, iOther, "sub");  // another type: stays for its reader
    vPut(iOwn, MT_RTDB_READ, CMD_WRITE_DATA | MSG_REPLY, iOther, "stray");
    vPut(iOwn, MT_RTDB_READ, CMD_READ_TYPED | MSG_REPLY, iTarget, "other command");
    // The right answer comes later, from the server.
    std::thread late([&] {
        // The delay lets the exchange work through the two wrong replies first and then really
        // wait for the right one.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        vPut(iOwn, MT_RTDB_READ, CMD_WRITE_DATA | MSG_REPLY, iTarget, "right");
    });
    request();
    int32_t lRes = 99;
    const auto lines = captureDiag(LIB_LOG, [&] { lRes = exchange(iTarget); });
    // Joined before the checks, since a thread object destroyed while still joinable ends the
    // whole program.
    late.join();
    EXPECT_EQ(lRes, KME_OK);
    EXPECT_STREQ(reinterpret_cast<const char*>(_pMsg->abData), "right");
    char sFrom[64];
    std::snprintf(sFrom, sizeof sFrom, "Discarding MsgCmd(0x%x) from Que 0x%x", CMD_WRITE_DATA | MSG_REPLY,
                  static_cast<unsigned>(iOther));
    EXPECT_TRUE(bLogHas(lines, sFrom));
    char sCmd[80];
    // The log names the awaited command as it was sent, without the reply bit, while the received
    // one is printed with it.
    std::snprintf(sCmd, sizeof sCmd, "Got MsgCmd(0x%x), not 0x%x from Que 0x%x", CMD_READ_TYPED | MSG_REPLY,
                  CMD_WRITE_DATA, static_cast<unsigned>(iTarget));
    EXPECT_TRUE(bLogHas(lines, sCmd));
    EXPECT_EQ(uQueued(iOwn), 1u) << "only the subscription data are left";
    ModuleMessage m{};
    // Receiving by type shows that the one message left is the subscription data and not one of
    // the wrong replies.
    EXPECT_GT(lMsgRecvWithin(iOwn, &m, MSG_TEXT_MAX, MT_PLC_POLL, 10), 0);
}

TEST_F(Exchange, AnErrorReplyGivesMinusFourWithItsCode) {
    // The length is given because the text holds NUL bytes; the four bytes are the little-endian
    // code 2 that the log line must show.
    vPut(iOwn, MT_RTDB_READ, CMD_WRITE_DATA | MSG_REPLY | MSG_ERROR, iTarget, std::string("\x02\0\0\0", 4));
    request();
    int32_t lRes = 0;
    const auto lines = captureDiag(LIB_LOG, [&] { lRes = exchange(iTarget); });
    EXPECT_EQ(lRes, KME_RECV_FAILED);
    char s[64];
    std::snprintf(s, sizeof s, "ERROR: 2 from DBM Cmd=%x", CMD_WRITE_DATA | MSG_REPLY | MSG_ERROR);
    EXPECT_TRUE(bLogHas(lines, s));
    // An error reply does not count as a reply: its length is kept apart, 8 + 4 = 12 bytes in the
    // error length and 0 here.
    EXPECT_EQ(uLastReplyLen(), 0u);
    EXPECT_EQ(uLastErrorReplyLen(), MSG_HEAD_LEN + 4) << "the error reply's data stay readable";
    request();
    EXPECT_EQ(exchange(-1), KME_NO_TARGET);
    EXPECT_EQ(uLastErrorReplyLen(), 0u) << "only for the exchange that took it";
    // A refused exchange after a good one leaves no reply length either.
    vPut(iOwn, MT_RTDB_READ, CMD_WRITE_DATA | MSG_REPLY, iTarget, "ok");
    request();
    ASSERT_EQ(exchange(iTarget), KME_OK);
    ASSERT_GT(uLastReplyLen(), 0u);
    // The exchange is refused before any receive, so a length left at the good reply's value would
    // describe data this call never got.
    EXPECT_EQ(exchange(-1), KME_NO_TARGET);
    EXPECT_EQ(uLastReplyLen(), 0u);
}

TEST_F(Exchange, ASilentServerEndsInTheBound) {
    request();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(iTarget), KME_RECV_FAILED);
    // Generous: the point is that it ends, not how fast.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // Nothing takes messages from the target, so a second attempt would show as a count of 2.
    EXPECT_EQ(uQueued(iTarget), 1u) << "the request was sent once, never repeated";
}

TEST_F(Exchange, TheReplyIsReadByItsLengthOnly) {
    request();
    std::memset(_pMsg->abData, 0xAA, sizeof _pMsg->abData);  // an older message's bytes
    request();
    vPut(iOwn, MT_RTDB_READ, CMD_WRITE_DATA | MSG_REPLY, iTarget, "abc");  // 8 + 3 bytes
    ASSERT_EQ(exchange(iTarget), KME_OK);
    // The length covers the header and the bytes sent, with no terminating NUL: 8 + 3 = 11.
    EXPECT_EQ(uLastReplyLen(), MSG_HEAD_LEN + 3);
    const uint8_t* p = _pMsg->abData;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 3), "abc");
    EXPECT_TRUE(std::all_of(p + 3, p + 200, [](uint8_t b) { return b == 0; })) << "nothing of the older one behind it";
}

TEST_F(Exchange, TheTypedReadSendsUpTo501PointsAndRefuses502) {
    struct Case {
        int32_t lCount;
        int16_t wResult;
        size_t uSent;
    } cases[] = {{501, KME_OK, 1}, {502, KME_SEND_FAILED, 0}, {1, KME_OK, 1}};
    for (const Case& c : cases) {
        // The answer is put out for the refused count too, so that the test can show it was left
        // untouched.
        vPut(iOwn, MT_RTDB_READ, CMD_READ_TYPED | MSG_REPLY, iTarget, std::string(12, '\0'));
        std::memset(sFuncBuff, 0, sizeof sFuncBuff);
        int16_t wRes = 0;
        const auto lines = captureDiag(LIB_LOG, [&] { wRes = wReadFromRtdb(iTarget, 7, 100, c.lCount, _pMsg); });
        EXPECT_EQ(wRes, c.wResult) << c.lCount;
        // One request at most is expected, because an earlier round's request was received off the
        // target below.
        ASSERT_EQ(uQueued(iTarget), c.uSent) << c.lCount;
        if (c.uSent == 0) {
            // The text after the @ is the first register and the count, not a range: 502 points
            // from register 100 on.
            EXPECT_TRUE(bLogHas(lines, "RtdbRead Request(Rtu7/@100-502) too large"));
            ModuleMessage left{};
            // Type 0 takes the first message of any type; this also empties the own queue for the
            // next case.
            EXPECT_GT(lMsgRecvWithin(iOwn, &left, MSG_TEXT_MAX, 0, 10), 0) << "the answer put out was not taken";
            continue;
        }
        ModuleMessage m{};
        const ssize_t n = lMsgRecvWithin(iTarget, &m, MSG_TEXT_MAX, 0, 100);
        // The request has the same size for 1 point as for 501, as it carries the count and not
        // the points.
        EXPECT_EQ(n, static_cast<ssize_t>(RTDB_READ_SEND));
        EXPECT_EQ(m.lType, MT_RTDB_READ);
        EXPECT_EQ(m.uCmd, CMD_READ_TYPED);
        EXPECT_EQ(m.iReplyId, iOwn);
        ByteReader r = m.received(static_cast<size_t>(n));
        EXPECT_EQ(r.i32(), 7);
        EXPECT_EQ(r.i32(), 100);
        EXPECT_EQ(r.i32(), c.lCount);
        // The trace buffer was cleared before the call, so the text must come from this round.
        EXPECT_EQ(std::string(sFuncBuff), "ReadFromRtdb Rtu=7 Reg=100 Cnt=" + std::to_string(c.lCount));
        EXPECT_EQ(_uLastLine, RTDB_READ_LINE);
    }
}

TEST_F(Exchange, ATypedReadThatFailsAddsItsLine) {
    struct Case {
        int32_t lTarget;
        int16_t wResult;
    };
    // One error reply serves both cases: the refused exchange takes nothing from the own queue, so
    // it is still there for the second.
    vPut(iOwn, MT_RTDB_READ, CMD_READ_TYPED | MSG_REPLY | MSG_ERROR, iTarget, std::string("\x09\0\0\0", 4));
    const Case cases[] = {{-1, KME_NO_TARGET}, {iTarget, KME_RECV_FAILED}};
    for (const Case& c : cases) {
        int16_t wRes = 0;
        const auto lines = captureDiag(LIB_LOG, [&] { wRes = wReadFromRtdb(c.lTarget, 3, 40, 2, _pMsg); });
        EXPECT_EQ(wRes, c.wResult);
        // The line gives the count, the register padded to five digits, the queue id and the unit
        // padded to three.
        EXPECT_TRUE(bLogHas(lines, "Error in Request 2 @ 00040 from MSQID " + std::to_string(c.lTarget) + ", Rtu003"));
    }
}


// Queue id 0 is the first queue of an IPC namespace of its own: a table
// entry holding it is found, an absent name is not.
TEST(LibraryTables, QueueIdZeroIsFoundAndAnAbsentNameIsNot) {
    MsqidTable* t = MSQID_Table_Init(4);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(lTableLookUp(t, "DBM01"), -1);  // empty table
    // 0 is a valid queue id, so a lookup must signal a miss with -1; a test for zero would lose
    // this entry.
    ASSERT_EQ(MSQID_Store_Entry(t, "DBM01", 0), 0);
    ASSERT_EQ(MSQID_Store_Entry(t, "DBM02", 7), 0);
    EXPECT_EQ(lTableLookUp(t, "DBM01"), 0);
    EXPECT_EQ(lTableLookUp(t, "DBM02"), 7);
    EXPECT_EQ(lTableLookUp(t, "DBM03"), -1);
    EXPECT_EQ(lTableLookUp(nullptr, "DBM01"), -1);
    MSQID_Table_Free(t);
}

}  // namespace
