#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "saltrune/net_socket.hpp"

using namespace saltrune::net;

namespace {

const uint8_t kLoop[4] = {127, 0, 0, 1};

// A listener on loopback with an any port; closed with the fixture.
struct Listener {
    int fd = -1;
    uint16_t wPort = 0;
    explicit Listener(int iBacklog = 8) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = xIpv4(kLoop, 0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, iBacklog), 0);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        wPort = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
};

uint16_t wLocalPort(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// A loopback port nobody listens on: bound, never listened to, closed.
uint16_t wDeadPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = xIpv4(kLoop, 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const uint16_t w = wLocalPort(fd);
    ::close(fd);
    return w;
}

void vCountHook(void* p) { ++*static_cast<int*>(p); }

}  // namespace

TEST(NetSocket, TcpConnectEndsAndLeavesTheSocketBlocking) {
    Listener l;
    ConnectOutcome o;
    int iHooked = 0;
    const ConnectHook hook{vCountHook, &iHooked};
    const int s = iTcpConnect(xIpv4(kLoop, l.wPort), 1000, o, TcpOptions{0, true}, &hook);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(o.bOk());
    EXPECT_EQ(iHooked, o.bInProgress ? 1 : 0);
    // The callers read and write with their own bounds on a blocking socket.
    EXPECT_EQ(::fcntl(s, F_GETFL, 0) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(s, F_GETFD, 0) & FD_CLOEXEC, 0);
    ::close(s);

    const int r = iTcpConnect(xIpv4(kLoop, wDeadPort()), 1000, o);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(o.bRefused());
    EXPECT_EQ(o.iErrno, ECONNREFUSED);
}

TEST(NetSocket, TcpConnectFromAFixedLocalPort) {
    Listener l;
    const uint16_t wMine = wDeadPort();
    ConnectOutcome o;
    const int s = iTcpConnect(xIpv4(kLoop, l.wPort), 1000, o, TcpOptions{wMine, false});
    ASSERT_GE(s, 0);
    EXPECT_EQ(wLocalPort(s), wMine);
    // The port is taken while the connection lives: a second connect from it fails at the bind.
    ConnectOutcome o2;
    EXPECT_EQ(iTcpConnect(xIpv4(kLoop, l.wPort), 1000, o2, TcpOptions{wMine, false}), -1);
    EXPECT_EQ(o2.eEnd, ConnectEnd::NotBound);
    EXPECT_EQ(o2.iErrno, EADDRINUSE);
    ::close(s);
}

TEST(NetSocket, TcpConnectToAPeerThatNeverAnswersEndsInItsTime) {
    // A listener whose accept queue is full drops further SYNs: those
    // connects stay under way until the caller's time runs out.
    Listener l(0);
    std::vector<int> held;
    ConnectOutcome o;
    int s = -1;
    for (int i = 0; i < 16 && o.eEnd != ConnectEnd::TimedOut; ++i) {
        s = iTcpConnect(xIpv4(kLoop, l.wPort), 200, o);
        if (s >= 0) held.push_back(s);
    }
    for (int fd : held) ::close(fd);
    EXPECT_EQ(o.eEnd, ConnectEnd::TimedOut);
    EXPECT_TRUE(o.bInProgress);
    EXPECT_EQ(o.iErrno, ETIMEDOUT);
}

TEST(NetSocket, UdpSocketAimedAtOnePeerHearsOnlyIt) {
    UdpStep e = UdpStep::Socket;
    const int peer = iUdpOpen(UdpOptions{true, 0}, &e);
    const int other = iUdpOpen(UdpOptions{true, 0});
    ASSERT_GE(peer, 0);
    ASSERT_GE(other, 0);
    EXPECT_EQ(e, UdpStep::None);
    EXPECT_NE(wLocalPort(peer), 0);
    const sockaddr_in to = xIpv4(kLoop, wLocalPort(peer));
    UdpOptions opt;
    opt.pPeer = &to;
    const int s = iUdpOpen(opt);
    ASSERT_GE(s, 0);
    const sockaddr_in back = xIpv4(kLoop, wLocalPort(s));
    const uint8_t abOther[] = {9}, abPeer[] = {7};
    ::sendto(other, abOther, 1, 0, reinterpret_cast<const sockaddr*>(&back), sizeof back);
    ::sendto(peer, abPeer, 1, 0, reinterpret_cast<const sockaddr*>(&back), sizeof back);
    struct pollfd pf{s, POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 1000), 1);
    uint8_t b = 0;
    EXPECT_EQ(::recv(s, &b, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(::recv(s, &b, 1, MSG_DONTWAIT), -1);
    ::close(s);
    ::close(peer);

    // A port already bound without reuse: the bind step fails and says so.
    UdpOptions taken{true, wLocalPort(other)};
    EXPECT_EQ(iUdpOpen(taken, &e), -1);
    EXPECT_EQ(e, UdpStep::Bind);
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(other);
}
