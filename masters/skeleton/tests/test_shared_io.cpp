// The skeleton's shared receive helpers: the serial pass-through receive
// (its end rules over a scripted line) and the bounded request to the point
// database (an answer taken by its type, a stale one dropped, none in time).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <thread>
#include <vector>

#include "master.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "skeleton.hpp"

namespace {

using namespace master;
using master::RtuNode;
using Bytes = std::vector<uint8_t>;

// A line of scripted pieces; an empty piece is a quiet spell longer than any wait.
std::deque<Bytes> g_line;
std::vector<int> g_waits;

int iWait(int, int iMs) {
    g_waits.push_back(iMs);
    if (g_line.empty()) return 0;
    if (g_line.front().empty()) {
        g_line.pop_front();
        return 0;
    }
    return 1;
}
ssize_t lRead(int, uint8_t* p, size_t n) {
    if (g_line.empty() || g_line.front().empty()) {
        errno = EAGAIN;
        return -1;
    }
    Bytes b = g_line.front();
    g_line.pop_front();
    const size_t k = b.size() < n ? b.size() : n;
    std::memcpy(p, b.data(), k);
    if (k < b.size()) g_line.push_front(Bytes(b.begin() + static_cast<long>(k), b.end()));
    return static_cast<ssize_t>(k);
}
void vPause(int) {}
const LineIo kLine = {iWait, lRead, vPause};

TEST(ComRecvPass, EndRules) {
    struct Case {
        const char* name;
        int32_t timeout;
        std::deque<Bytes> line;
        size_t max;
        int result;
        std::vector<int> waits;  // the waits made, ms
    };
    const Case cases[] = {
        {"quiet line ends it", 1000, {{1, 2}, {3}, {}}, 512, 3, {1000, 110}},
        {"short time-out, short gap", 500, {{5}, {}}, 512, 1, {500, 10}},
        // A terminal-style answer ('{' and a second byte above 40) ends at
        // the first read that finds nothing, without a gap.
        {"terminal answer", 1000, {{'{', 'A', 'B'}, {}, {'C'}}, 512, 3, {1000}},
        {"first byte 1", 1000, {{1, 41, 0}}, 512, 3, {1000}},
        {"second byte 40 waits", 1000, {{1, 40, 0}, {}}, 512, 3, {1000, 110}},
        {"room full", 1000, {{1, 2, 3, 4, 5, 6}}, 4, 4, {1000}},
        {"silence", 300, {}, 512, RECV_NO_REPLY, {300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_line = c.line;
        g_waits.clear();
        RtuNode n;
        n.iHandle = 5;
        n.pIo = &kLine;
        n.lCircuitType = CIRCUIT_SERIAL;
        n.params.lTimeout = c.timeout;
        uint8_t ab[512] = {};
        EXPECT_EQ(iComRecvPass(&n, ab, c.max), c.result);
        EXPECT_EQ(g_waits, c.waits);
    }
}

TEST(DbmAsk, AnswerByTypeWithinTheBound) {
    const int own = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    const int db = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(own, 0);
    ASSERT_GE(db, 0);
    const int savedOwn = _iMyMSQID;
    const int32_t savedMs = _lDbmAnswerMs;
    _iMyMSQID = own;
    _lDbmAnswerMs = 200;
    ModuleMessage other{}, m{}, got{};
    other.lType = 2000;
    ASSERT_EQ(saltrune::iMsgSend(own, &other, uSendLen(4)), 0);
    m.lType = 15;
    m.uCmd = 1;
    // Nobody answers: no answer in time; the other type stays queued.
    EXPECT_EQ(lDbmAsk(&m, db, uSendLen(4), MSG_TEXT_MAX), DBM_NO_ANSWER_IN_TIME);
    EXPECT_GE(msgrcv(db, &got, MSG_TEXT_MAX, 15, IPC_NOWAIT), 0);  // the request reached the database
    // Its answer comes late: the next exchange of that type must not take it.
    ModuleMessage late{};
    late.lType = 15;
    late.uCmd = 0x4000 | 1;
    late.vSetWord0(111);
    ASSERT_EQ(saltrune::iMsgSend(own, &late, uSendLen(4)), 0);
    auto answerOnce = [db, own](int32_t word) {
        return std::thread([db, own, word] {
            ModuleMessage req{};
            if (msgrcv(db, &req, MSG_TEXT_MAX, 15, 0) < 0) return;
            ModuleMessage ans{};
            ans.lType = 15;
            ans.uCmd = 0x4000 | 1;
            ans.vSetWord0(word);
            saltrune::iMsgSend(own, &ans, uSendLen(4));
        });
    };
    for (int32_t word : {7, 8}) {  // the second exchange after a good one: nothing to clear
        std::thread responder = answerOnce(word);
        m.lType = 15;
        m.uCmd = 1;
        const ssize_t k = lDbmAsk(&m, db, uSendLen(4), MSG_TEXT_MAX);
        responder.join();
        EXPECT_GE(k, static_cast<ssize_t>(MSG_HEAD_LEN + 4));
        EXPECT_EQ(m.iWord0(), word);
    }
    EXPECT_LT(msgrcv(own, &got, MSG_TEXT_MAX, 15, IPC_NOWAIT), 0);
    EXPECT_GE(msgrcv(own, &got, MSG_TEXT_MAX, 2000, IPC_NOWAIT), 0);
    // An answer longer than asked for is cut, not dropped.
    std::thread responder = answerOnce(9);
    m.lType = 15;
    EXPECT_EQ(lDbmAsk(&m, db, uSendLen(4), MSG_HEAD_LEN), static_cast<ssize_t>(MSG_HEAD_LEN));
    responder.join();
    EXPECT_EQ(lDbmAsk(&m, -1, uSendLen(4), MSG_TEXT_MAX), DBM_SEND_FAILED);
    _iMyMSQID = savedOwn;
    _lDbmAnswerMs = savedMs;
    msgctl(own, IPC_RMID, nullptr);
    msgctl(db, IPC_RMID, nullptr);
}

}  // namespace
