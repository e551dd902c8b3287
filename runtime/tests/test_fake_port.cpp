// The shared test port as the module tests lean on it: the inbox taken by
// type as msgrcv takes it, queues open, removed, full or never opened,
// requests held and released, a slow queue's answer on the clock, and
// the clock moving only with waits and sleeps.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "saltrune_test/fake_port.hpp"

using saltrune_test::FakePort;

namespace {

constexpr int OWN = 7, SRV = 20;

// Echoes the request as a reply from SRV.
std::optional<size_t> echo(ModuleMessage& m, size_t uLen) {
    m.uCmd |= MSG_REPLY;
    m.iReplyId = SRV;
    return uLen;
}

ModuleMessage request(long lType) {
    ModuleMessage m{};
    m.lType = lType;
    m.uCmd = 0x1234;
    m.iReplyId = OWN;
    m.vSetWord0(42);
    return m;
}

long take(FakePort& port, long lType, int iMs = 0) {
    ModuleMessage m{};
    return port.lRecvWithin(OWN, &m, MSG_TEXT_MAX, lType, iMs, true) < 0 ? -errno : m.lType;
}

}  // namespace

TEST(FakePort, InboxTakenByTypeAsMsgrcvTakesIt) {
    FakePort port(OWN);
    for (long t : {5, 3, 7, 3}) port.vDeliver(t, 1, SRV, {});
    struct Case {
        long lAsk;
        long lGot;
    } cases[] = {{0, 5}, {7, 7}, {-6, 3}, {-2, -ETIMEDOUT}, {3, 3}, {0, -ETIMEDOUT}};
    for (const Case& c : cases) EXPECT_EQ(take(port, c.lAsk), c.lGot) << c.lAsk;
    EXPECT_EQ(port.waits.size(), 6u);
}

TEST(FakePort, QueuesOpenRemovedFullOrUnknown) {
    FakePort port(OWN);
    const ModuleMessage m = request(2000);
    int32_t n = -1;
    EXPECT_EQ(port.iSend(99, &m, uSendLen(4), false), 0);  // never opened: taken
    port.vRefuseUnknown();
    EXPECT_EQ(port.iSend(98, &m, uSendLen(4), false), -1);
    EXPECT_EQ(errno, EINVAL);
    port.vOpen(SRV, echo);
    port.vFullFor(SRV, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(port.iSend(SRV, &m, uSendLen(4), false), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
    EXPECT_EQ(port.iSend(SRV, &m, uSendLen(4), false), 0);
    EXPECT_EQ(port.iReceived(SRV), 1);
    EXPECT_EQ(port.lPending(OWN, &n), 0);
    EXPECT_EQ(n, 1);  // the echo waits
    port.vRemove(SRV);
    EXPECT_EQ(port.iSend(SRV, &m, uSendLen(4), false), -1);
    EXPECT_EQ(errno, EIDRM);
    EXPECT_LT(port.lPending(SRV, &n), 0);
    EXPECT_EQ(port.sent.size(), 2u);
    EXPECT_EQ(port.iSendsTried, 6);
    EXPECT_EQ(port.sentTo(SRV)[0].lWord(0), 42);
}

TEST(FakePort, HeldRequestsAnswerWhenReleased) {
    FakePort port(OWN);
    port.vOpen(SRV, echo);
    port.vHold(SRV);
    const ModuleMessage m = request(2000);
    ASSERT_EQ(port.iSend(SRV, &m, uSendLen(4), false), 0);
    EXPECT_EQ(take(port, 2000, 50), -ETIMEDOUT);
    EXPECT_EQ(port.uHeld(SRV), 1u);
    EXPECT_EQ(port.uRelease(SRV), 1u);
    ModuleMessage a{};
    ASSERT_EQ(port.lRecvWithin(OWN, &a, MSG_TEXT_MAX, 2000, 0, true), static_cast<ssize_t>(uSendLen(4)));
    EXPECT_EQ(a.uCmd, 0x1234u | MSG_REPLY);
    EXPECT_EQ(a.iReplyId, SRV);
    EXPECT_EQ(a.iWord0(), 42);
}

TEST(FakePort, ASlowAnswerArrivesOnTheClock) {
    FakePort port(OWN);
    port.vOpen(SRV, echo);
    port.vSlow(SRV, 30);
    const ModuleMessage m = request(2000);
    ASSERT_EQ(port.iSend(SRV, &m, uSendLen(4), false), 0);
    EXPECT_EQ(take(port, 2000, 10), -ETIMEDOUT);  // the bound passes first
    EXPECT_EQ(port.lNowMs(), 10);
    port.vDrop(OWN, 2000);  // not there yet: nothing to drop
    EXPECT_EQ(take(port, 2000, 50), 2000);
    EXPECT_EQ(port.lNowMs(), 30);  // the clock stops at the answer
    port.vSleepMs(1500);
    EXPECT_EQ(port.lNowMs(), 1530);
    EXPECT_EQ(port.now.tv_sec, 1);
    EXPECT_EQ(port.now.tv_usec, 530000);
    EXPECT_EQ(port.sleeps, std::vector<int>{1500});
}

TEST(FakePort, ASendToTheOwnQueueWaitsInTheInbox) {
    FakePort port(OWN);
    ModuleMessage m = request(3000);
    ASSERT_EQ(port.iSend(OWN, &m, uSendLen(4), false), 0);
    ModuleMessage a{};
    ASSERT_EQ(port.lTake(a, MSG_TEXT_MAX, 3000, true, 0), static_cast<ssize_t>(uSendLen(4)));
    EXPECT_EQ(a.iWord0(), 42);
    EXPECT_EQ(port.lTake(a, MSG_TEXT_MAX, 3000, true, 0), -1);
    EXPECT_EQ(errno, ENOMSG);  // a no-wait receive that finds nothing
}
