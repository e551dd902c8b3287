// The link table's connect and flush steps: a master that gives its own
// is called instead of the skeleton's walk over the address table and its
// read-away of stale bytes; one that gives none keeps the skeleton's.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "master.hpp"
#include "saltrune/net_socket.hpp"
#include "skeleton.hpp"

namespace {

const uint8_t kLoop[4] = {127, 0, 0, 1};

uint16_t wPortOf(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// A loopback listener and the port of one nobody listens on.
struct Peers {
    int iListen = -1;
    uint16_t wListen = 0, wDead = 0;
    Peers() {
        iListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = saltrune::net::xIpv4(kLoop, 0);
        ::bind(iListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(iListen, 4);
        wListen = wPortOf(iListen);
        const int d = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::bind(d, reinterpret_cast<sockaddr*>(&a), sizeof a);
        wDead = wPortOf(d);
        ::close(d);
    }
    ~Peers() { ::close(iListen); }
};

Peers* g_peers = nullptr;
int g_iOpens = 0, g_iFlushes = 0, g_iFlushResult = 0;

// A connect of the master's own: to the listener, whatever the table says.
int iOwnOpen(master::RtuNode* p) {
    ++g_iOpens;
    saltrune::net::ConnectOutcome o;
    p->iHandle = saltrune::net::iTcpConnect(saltrune::net::xIpv4(kLoop, g_peers->wListen), 1000, o);
    return p->iHandle >= 0 ? 0 : -1;
}
int iOwnFlush(master::RtuNode*) {
    ++g_iFlushes;
    return g_iFlushResult;
}
int iNoSend(master::RtuNode*, int) { return -1; }
int iNoRecv(master::RtuNode*) { return master::RECV_ERROR; }

const master::LinkOps kOwnLink{iNoSend, iNoRecv, iNoRecv, master::vTcpClose, iOwnOpen, iOwnFlush};
const master::LinkOps kPlainLink{iNoSend, iNoRecv, iNoRecv, master::vTcpClose};

// One TCP RTU whose only address is a port nobody listens on.
struct TcpRtu {
    master::RtuNode node;
    explicit TcpRtu(const master::LinkOps* pLink, uint16_t wPort) {
        node.lAddress = 7;
        node.lCircuitType = master::CIRCUIT_TCP;
        node.pCircuit = &node.circuitStore;
        node.params.lTimeout = 200;
        node.tcp.idle = 60;
        saltrune::CirTcpAddress a;
        std::memcpy(a.ip, kLoop, 4);
        a.port = wPort;
        node.tcp.addresses.push_back(a);
        node.pLink = pLink;
        ::_pRtuList = &node;
        master::_cRtu = 1;
    }
    ~TcpRtu() {
        master::vTcpClose(&node);
        ::_pRtuList = nullptr;
        master::_cRtu = 0;
    }
};

}  // namespace

TEST(LinkOpen, OwnConnectAndFlushReplaceTheSkeletonsOnes) {
    Peers peers;
    g_peers = &peers;
    g_iOpens = g_iFlushes = 0;
    g_iFlushResult = 0;
    TcpRtu r(&kOwnLink, peers.wDead);
    // The table's address would be refused: the master's connect is taken.
    ASSERT_EQ(master::iTcpReady(&r.node), 0);
    EXPECT_EQ(g_iOpens, 1);
    EXPECT_GE(r.node.iHandle, 0);
    // An exchange that did not end whole: the next send asks the link to flush.
    ASSERT_EQ(master::iTcpReady(&r.node), 0);
    EXPECT_EQ(g_iOpens, 1);
    EXPECT_EQ(g_iFlushes, 1);
    // A flush that finds the connection unusable closes it; the next send connects again.
    g_iFlushResult = -1;
    EXPECT_EQ(master::iTcpReady(&r.node), -1);
    EXPECT_EQ(r.node.iHandle, -1);
    g_iFlushResult = 0;
    ASSERT_EQ(master::iTcpReady(&r.node), 0);
    EXPECT_EQ(g_iOpens, 2);
    g_peers = nullptr;
}

TEST(LinkOpen, WithoutOwnStepsTheAddressTableIsWalked) {
    Peers peers;
    {
        TcpRtu r(&kPlainLink, peers.wDead);
        EXPECT_EQ(master::iTcpReady(&r.node), -1);
        EXPECT_EQ(r.node.health.eNoted, master::LinkFault::Refused);
    }
    TcpRtu r(&kPlainLink, peers.wListen);
    ASSERT_EQ(master::iTcpReady(&r.node), 0);
    EXPECT_GE(r.node.iHandle, 0);
}

TEST(LinkOpen, EveryConnectionOnADescriptorHasANumberOfItsOwn) {
    // The kernel hands the lowest free descriptor out again: a session kept
    // per connection tells the new socket from the old one by this number.
    Peers peers;
    TcpRtu r(&kPlainLink, peers.wListen);
    EXPECT_EQ(master::uTcpConnection(&r.node), 0u);  // no connection yet
    ASSERT_EQ(master::iTcpReady(&r.node), 0);
    const int fd = r.node.iHandle;
    const uint32_t uFirst = master::uTcpConnection(&r.node);
    EXPECT_NE(uFirst, 0u);
    master::vTcpReplyWhole(&r.node);
    ASSERT_EQ(master::iTcpReady(&r.node), 0);  // the same connection, used again
    EXPECT_EQ(master::uTcpConnection(&r.node), uFirst);
    master::vTcpClose(&r.node);
    ASSERT_EQ(master::iTcpReady(&r.node), 0);
    EXPECT_EQ(r.node.iHandle, fd);  // the number came back
    EXPECT_NE(master::uTcpConnection(&r.node), uFirst);
    // An RTU that shares the socket sees the same connection.
    master::RtuNode other;
    other.iHandle = r.node.iHandle;
    EXPECT_EQ(master::uTcpConnection(&other), master::uTcpConnection(&r.node));
}
