// A queue kept by name across its module's restart: looked up once, kept
// while it answers, looked up again after a send finds it gone or a wait
// runs out on a queue that no longer exists.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

#include "saltrune/commands.hpp"
#include "saltrune/clients/queue_ref.hpp"
#include "saltrune_test/fake_port.hpp"

using namespace saltrune;
using saltrune_test::FakePort;

namespace {

constexpr long MT_ASK = 2000;

// The channel's name table as the look-ups see it; a restart gives the
// names new queues.
struct Names {
    std::map<std::string, int32_t> ids;
    int iAsked = 0;
    QueueFinder finder() {
        return [this](int, const char* s) {
            ++iAsked;
            const auto it = ids.find(s);
            return it == ids.end() ? -1 : it->second;
        };
    }
};

// Echoes the request as a reply carrying the answering queue.
FakePort::Server xEcho(int32_t iQid) {
    return [iQid](ModuleMessage& m, size_t uLen) -> std::optional<size_t> {
        m.uCmd |= MSG_REPLY;
        m.iReplyId = iQid;
        return uLen;
    };
}

struct QueueRefTest : ::testing::Test {
    QueueRefTest() { port.vRefuseUnknown(); }
    FakePort port;
    Names names;
    Exchange x{100, &port};
    ModuleMessage m{};
    QueueRef ref{3, "DBM", names.finder()};

    ssize_t ask() {
        m.lType = MT_ASK;
        m.uCmd = 0x1234;
        m.iReplyId = port.iOwnQid();
        return lAskVia(x, m, ref, MSG_LEN_BASE, MSG_TEXT_MAX);
    }
    // The channel restarted: the old queue is removed, the name answers with a new one.
    void vRestart(int32_t iOld, int32_t iNew, bool bAnswers = true) {
        port.vRemove(iOld);
        port.vOpen(iNew, bAnswers ? xEcho(iNew) : FakePort::Server{});
        names.ids["DBM"] = iNew;
    }
};

TEST_F(QueueRefTest, LooksUpOnceWhileTheQueueAnswers) {
    port.vOpen(10, xEcho(10));
    names.ids["DBM"] = 10;
    for (int i = 0; i < 3; ++i) ASSERT_GT(ask(), 0);
    EXPECT_EQ(names.iAsked, 1);
    EXPECT_EQ(port.iReceived(10), 3);
    EXPECT_EQ(m.iReplyId, 10);
}

// The restarted module answers the same request: the send that found the
// old queue gone is made again to the new one.
TEST_F(QueueRefTest, ASendToARemovedQueueGoesToTheRestartedModule) {
    port.vOpen(10, xEcho(10));
    names.ids["DBM"] = 10;
    ASSERT_GT(ask(), 0);
    vRestart(10, 20);
    ASSERT_GT(ask(), 0);
    EXPECT_EQ(m.iReplyId, 20);
    EXPECT_EQ(names.iAsked, 2);
    EXPECT_EQ(ref.iKnown(), 20);
    vRestart(20, 30);
    ASSERT_GT(ask(), 0);
    EXPECT_EQ(m.iReplyId, 30);
    EXPECT_EQ(names.iAsked, 3);
}

// While the channel is still starting its modules the name is not found:
// the ask fails and the next one looks again.
TEST_F(QueueRefTest, ANameNotYetBackIsAskedAgainAtTheNextUse) {
    port.vOpen(10, xEcho(10));
    names.ids["DBM"] = 10;
    ASSERT_GT(ask(), 0);
    port.vRemove(10);
    names.ids.erase("DBM");
    EXPECT_EQ(ask(), ASK_SEND_FAILED);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(ref.bKnown());
    EXPECT_EQ(ask(), ASK_SEND_FAILED);
    port.vOpen(20, xEcho(20));
    names.ids["DBM"] = 20;
    ASSERT_GT(ask(), 0);
    EXPECT_EQ(m.iReplyId, 20);
    EXPECT_EQ(names.iAsked, 4);
}

// A wait that runs out keeps a queue that still exists (a busy server) and
// forgets one that is gone (its owner ended while the request waited).
TEST_F(QueueRefTest, AWaitThatRunsOutForgetsOnlyAQueueThatIsGone) {
    port.vOpen(10);  // never answers
    names.ids["DBM"] = 10;
    EXPECT_EQ(ask(), ASK_NO_ANSWER);
    EXPECT_EQ(ref.iKnown(), 10);
    port.vRemove(10);
    EXPECT_TRUE(ref.bForgetIfMissing(&port));
    EXPECT_FALSE(ref.bKnown());
}

// Only the errors of a queue that no longer exists forget it.
TEST(QueueRefErrors, ForgetsOnlyWhenTheQueueIsGone) {
    struct Case {
        int iErrno;
        bool bForgets;
    };
    for (const Case c : {Case{EIDRM, true}, Case{EINVAL, true}, Case{EAGAIN, false}, Case{EINTR, false},
                         Case{ENOMEM, false}, Case{EACCES, false}}) {
        QueueRef r(1, "SCAN", [](int, const char*) { return 7; });
        ASSERT_EQ(r.iQid(), 7);
        EXPECT_EQ(r.bForgetIfGone(c.iErrno), c.bForgets) << c.iErrno;
        EXPECT_EQ(r.bKnown(), !c.bForgets) << c.iErrno;
    }
}

// A full queue is a failure of this send, not a lost queue.
TEST_F(QueueRefTest, AFullQueueIsKept) {
    port.vOpen(10, xEcho(10));
    names.ids["DBM"] = 10;
    port.vFullFor(10, 1);
    EXPECT_EQ(ask(), ASK_SEND_FAILED);
    EXPECT_EQ(x.iLastErrno(), EAGAIN);
    EXPECT_EQ(ref.iKnown(), 10);
    ASSERT_GT(ask(), 0);
    EXPECT_EQ(names.iAsked, 1);
}

// Senders that want no answer follow the same rule.
TEST_F(QueueRefTest, ATellFollowsTheRestartedModule) {
    port.vOpen(10);
    names.ids["DBM"] = 10;
    m.lType = MT_ASK;
    ASSERT_EQ(iTellVia(x, m, ref, MSG_LEN_BASE), 0);
    vRestart(10, 20, false);
    ASSERT_EQ(iTellVia(x, m, ref, MSG_LEN_BASE), 0);
    EXPECT_EQ(port.iReceived(20), 1);
    port.vRemove(20);
    names.ids.erase("DBM");
    EXPECT_EQ(iTellVia(x, m, ref, MSG_LEN_BASE), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(QueueRefNames, ANewNameForgetsTheOldId) {
    QueueRef r(1, "Rtu00005", [](int ch, const char*) { return ch * 100; });
    EXPECT_EQ(r.iQid(), 100);
    r.vName(2, "Rtu00006");
    EXPECT_FALSE(r.bKnown());
    EXPECT_EQ(r.iQid(), 200);
    EXPECT_EQ(r.uLookUps(), 2u);
    QueueRef none;
    EXPECT_EQ(none.iQid(), -1);
    EXPECT_EQ(none.uLookUps(), 0u);
}

}  // namespace
