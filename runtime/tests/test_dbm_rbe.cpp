// The report-by-exception collection: its requests byte for byte, the
// UTF-STRING segment rule, the hand-over of the items and a program's io
// as the exchange's port.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "hex_bytes.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/clients/dbm_io_port.hpp"

using namespace saltrune;
using namespace saltrune::dbm;
using modbus_test::Bytes;
using modbus_test::hex;

namespace {

constexpr int DBM = 9;
constexpr int32_t OWN = 77;

// A program's io as the publishers have it: sends recorded, and an answer
// made by serve() for every request; receives by type.
struct FakeIo {
    struct Msg {
        long lType;
        Bytes body;  // command word on
    };
    std::vector<Bytes> sent;
    std::deque<Msg> inbox;
    std::function<void(const ModuleMessage&, FakeIo&)> serve;
    int iSegments = 0, iReleases = 0;
    int32_t iSegmentId = 4242;
    int iNoWaitRecvs = 0;

    int iSend(int32_t, const ModuleMessage& m, size_t uLen, bool) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&m.uCmd);
        sent.emplace_back(p, p + uLen - 4);
        if (serve) serve(m, *this);
        return 0;
    }
    ssize_t lRecv(ModuleMessage& m, size_t uLimit, long lType, bool bNoWait, int) {
        if (bNoWait) ++iNoWaitRecvs;
        for (auto it = inbox.begin(); it != inbox.end(); ++it) {
            if (it->lType != lType) continue;
            const size_t n = std::min(uLimit, it->body.size());
            m.lType = lType;
            std::memcpy(&m.uCmd, it->body.data(), n);
            inbox.erase(it);
            return static_cast<ssize_t>(n);
        }
        errno = bNoWait ? ENOMSG : ETIMEDOUT;
        return -1;
    }
    void vSleepMs(uint32_t) {}
    int32_t iUtfSegment(size_t) {
        ++iSegments;
        return iSegmentId;
    }
    void vReleaseUtfSegment() { ++iReleases; }

    // An answer: command word, the server's queue, the words.
    void vAnswer(long lType, uint32_t uCmd, std::vector<uint32_t> words, int32_t iFrom = DBM) {
        Bytes b(8 + 4 * words.size() + 4);
        std::memcpy(b.data(), &uCmd, 4);
        std::memcpy(b.data() + 4, &iFrom, 4);
        for (size_t i = 0; i < words.size(); ++i) std::memcpy(b.data() + 8 + 4 * i, &words[i], 4);
        inbox.push_back({lType, b});
    }
};

uint32_t desc(uint32_t type, uint32_t addr) { return PointDescriptor::uMake(type, addr); }

struct Rig {
    FakeIo io;
    int32_t iOwn = OWN;
    IoPort<FakeIo> port{io, iOwn};
    IoSegments<FakeIo> seg{io, 1024};
    Exchange x{100, &port};
    ModuleMessage m{};
    RbeCollection rbe{x, m};
    Rig() { rbe.vSegments(&seg); }
};

}  // namespace

TEST(DbmRbeClient, RequestsAndAnswers) {
    Rig g;
    // Check: class 1 of RTU 3 from the cursor; the answer names point 17, a REAL32.
    g.io.serve = [](const ModuleMessage& m, FakeIo& io) {
        if (m.uCmd == CMD_CHECK_RBE) io.vAnswer(m.lType, CMD_CHECK_RBE | MSG_REPLY, {3, 1, 17, PT_REAL32});
    };
    RbeCheckRequest q{3, 1, -1, -1};
    RbeStep s = g.rbe.xCheck(DBM, 1887, q);
    ASSERT_EQ(g.io.sent.size(), 1u);
    EXPECT_EQ(g.io.sent[0], hex("13200000 4d000000 03000000 01000000 ffffffff ffffffff"));
    EXPECT_TRUE(s.bOk());
    EXPECT_EQ(q.iAddress, 17);
    EXPECT_EQ(q.iType, static_cast<int32_t>(PT_REAL32));

    // Ctrl: re-mark every enabled point of the class; a refusal carries its code.
    g.io.serve = [](const ModuleMessage& m, FakeIo& io) {
        io.vAnswer(m.lType, m.uCmd | MSG_REPLY | MSG_ERROR, {static_cast<uint32_t>(-5)});
    };
    s = g.rbe.xCtrl(DBM, 1881, RbeCtrlRequest{3, 1, 2});
    EXPECT_EQ(g.io.sent.back(), hex("15200000 4d000000 03000000 01000000 02000000"));
    EXPECT_EQ(s.eAnswer, Answer::Refused);
    EXPECT_EQ(s.iError, -5);

    // A short check answer is not taken for one, and q keeps its words.
    g.io.serve = [](const ModuleMessage& m, FakeIo& io) { io.vAnswer(m.lType, m.uCmd | MSG_REPLY, {3, 1}); };
    q = RbeCheckRequest{3, 1, -1, -1};
    EXPECT_EQ(g.rbe.xCheck(DBM, 1887, q).eAnswer, Answer::Short);
    EXPECT_EQ(q.iAddress, -1);
    // Nor an answer without the reply flag.
    g.io.serve = [](const ModuleMessage& m, FakeIo& io) { io.vAnswer(m.lType, m.uCmd, {3, 1, 17, 10}); };
    EXPECT_EQ(g.rbe.xCheck(DBM, 1887, q).eAnswer, Answer::NotReply);
}

TEST(DbmRbeClient, UtfStringReadGoesThroughOwnSegment) {
    Rig g;
    g.io.serve = [](const ModuleMessage& m, FakeIo& io) {
        io.vAnswer(m.lType, m.uCmd | MSG_REPLY, {1, desc(PT_UTF_STRING, 40), 0, 0});
    };
    RbeStep s = g.rbe.xRead(DBM, 1881, RbeReadRequest{3, 0, 40, 250}, true);
    ASSERT_TRUE(s.bOk());
    // The maximum word is the segment's id, the segment released after the read.
    EXPECT_EQ(g.io.sent.back(), hex("1a200000 4d000000 03000000 00000000 28000000 92100000"));
    EXPECT_EQ(g.io.iSegments, 1);
    EXPECT_EQ(g.io.iReleases, 1);
    int n = 0;
    EXPECT_EQ(g.rbe.eItems([&](const TypedItem& it) {
        EXPECT_EQ(it.uAddress(), 40u);
        EXPECT_TRUE(it.value.empty());
        ++n;
        return true;
    }), TypedWalk::End);
    EXPECT_EQ(n, 1);

    // No segment: nothing goes out and nothing is released.
    g.io.iSegmentId = -1;
    s = g.rbe.xRead(DBM, 1881, RbeReadRequest{3, 0, 40, 250}, true);
    EXPECT_TRUE(s.bNoSegment);
    EXPECT_TRUE(s.bSendFailed());
    EXPECT_EQ(g.io.sent.size(), 1u);
    EXPECT_EQ(g.io.iReleases, 1);
    // Nor without a segment source at all.
    g.rbe.vSegments(nullptr);
    EXPECT_TRUE(g.rbe.xRead(DBM, 1881, RbeReadRequest{3, 0, 40, 250}, true).bNoSegment);
    EXPECT_EQ(g.io.sent.size(), 1u);
}

TEST(DbmRbeClient, CollectChecksThenReadsUntilNonePending) {
    Rig g;
    // Two points pending, one per read; then none.
    std::deque<uint32_t> pending = {5, 9};
    g.io.serve = [&](const ModuleMessage& m, FakeIo& io) {
        if (m.uCmd == CMD_CHECK_RBE) {
            if (pending.empty())
                io.vAnswer(m.lType, m.uCmd | MSG_REPLY, {3, 0, 0, 0xFFFFFFFFu});
            else
                io.vAnswer(m.lType, m.uCmd | MSG_REPLY, {3, 0, pending.front(), PT_UINT16});
            return;
        }
        // A late answer of another server first: skipped by the accept rule.
        io.vAnswer(m.lType, m.uCmd | MSG_REPLY, {1, desc(PT_UINT16, 99), 7, 0}, 55);
        io.vAnswer(m.lType, m.uCmd | MSG_REPLY, {1, desc(PT_UINT16, pending.front()), 100 + pending.front(), 0});
        pending.pop_front();
    };
    g.rbe.vAccept([](const ModuleMessage& m, ssize_t, uint32_t uAsked, int iQid) {
        return m.iReplyId == iQid && (m.uCmd & ~MSG_REPLY) == uAsked;
    });
    std::vector<std::pair<uint32_t, uint32_t>> got;
    const int n = g.rbe.iCollect(DBM, 1887, 1881, 3, 0, 250, 10, [&](const TypedItem& it) {
        uint32_t v;
        std::memcpy(&v, it.value.data(), 4);
        got.emplace_back(it.uAddress(), v);
        return true;
    });
    EXPECT_EQ(n, 2);
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{{5, 105}, {9, 109}}));
    // Check, read, check, read, check.
    ASSERT_EQ(g.io.sent.size(), 5u);
    EXPECT_EQ(g.io.sent[1], hex("1a200000 4d000000 03000000 00000000 05000000 fa000000"));
    // The foreign answers stayed out of the items; none is left queued.
    EXPECT_TRUE(g.io.inbox.empty());

    // The first check unanswered: -1, and nothing read.
    g.io.serve = nullptr;
    EXPECT_EQ(g.rbe.iCollect(DBM, 1887, 1881, 3, 0, 250, 10, [](const TypedItem&) { return true; }), -1);
}

TEST(DbmRbeClient, IoPortDropsQueuedAnswersFirstWhenAsked) {
    Rig g;
    // A stale answer of the type is queued before the request.
    g.io.vAnswer(1887, CMD_CHECK_RBE | MSG_REPLY, {3, 0, 1, PT_UINT16});
    g.io.serve = [](const ModuleMessage& m, FakeIo& io) {
        io.vAnswer(m.lType, m.uCmd | MSG_REPLY, {3, 0, 2, PT_UINT16});
    };
    AskOptions o;
    o.bDropFirst = true;
    RbeCollection rbe(g.x, g.m, o);
    RbeCheckRequest q{3, 0, -1, -1};
    ASSERT_TRUE(rbe.xCheck(DBM, 1887, q).bOk());
    EXPECT_EQ(q.iAddress, 2);
    // Without the option the queued one is taken, as no wait ran out before.
    g.io.vAnswer(1887, CMD_CHECK_RBE | MSG_REPLY, {3, 0, 1, PT_UINT16});
    ASSERT_TRUE(g.rbe.xCheck(DBM, 1887, q).bOk());
    EXPECT_EQ(q.iAddress, 1);
    // An unanswered wait ends as no answer.
    g.io.serve = nullptr;
    g.io.inbox.clear();
    EXPECT_EQ(g.rbe.xCheck(DBM, 1887, q).lLen, ASK_NO_ANSWER);
}
