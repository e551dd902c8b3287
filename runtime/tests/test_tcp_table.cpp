#include "saltrune/tcp_table.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using namespace saltrune;

namespace {

IpAddr xAddr(const char* s) {
    IpAddr a;
    EXPECT_TRUE(bParseIpAddr(s, a)) << s;
    return a;
}

// As the kernel prints them on a little-endian machine.
constexpr const char* TCP4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:075B 00000000:0000 0A 00000000:00000000 00:00000000 00000000   106        0 1 1\n"
    "   1: 0100007F:D431 0100007F:075B 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
    "   2: 0100007F:075B 0100007F:D431 01 00000000:00000000 00:00000000 00000000   106        0 3 1\n"
    "   3: 0A00000A:9C40 0200000A:075B 06 00000000:00000000 00:00000000 00000000     0        0 0 3\n"
    "   4: garbage line\n"
    "   5: 0100007F:ZZZZ 0100007F:075B 01\n";
constexpr const char* TCP6 =
    "  sl  local_address                         remote_address                        st\n"
    "   0: 00000000000000000000000001000000:C350 00000000000000000000000001000000:075C 01 0\n"
    "   1: 0000000000000000FFFF00000100007F:C351 0000000000000000FFFF00000100007F:075B 01 0\n";

}  // namespace

TEST(TcpTable, KernelLinesAndCounts) {
    std::vector<TcpEntry> v;
    ASSERT_TRUE(bParseTcpTable(TCP4, false, v));
    ASSERT_TRUE(bParseTcpTable(TCP6, true, v));
    ASSERT_EQ(v.size(), 6u);  // the heading and the two broken lines are passed over
    EXPECT_EQ(v[1].wLocalPort, 0xD431);
    EXPECT_EQ(v[1].remote, xAddr("127.0.0.1"));
    EXPECT_EQ(v[3].iState, 6);
    EXPECT_EQ(v[1].ulInode, 2u);
    EXPECT_EQ(v[4].ulInode, 0u);  // a tcp6 line cut before its inode

    struct Case {
        const char* addr;
        uint16_t port;
        int established;
    } cases[] = {
        {"127.0.0.1", 1883, 2},  // one from tcp, one IPv4-mapped from tcp6
        {"::ffff:127.0.0.1", 1883, 2},
        {"10.0.0.2", 1883, 0},  // TIME_WAIT is not a connection
        {"::1", 1884, 1},
        {"127.0.0.1", 1884, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(iCountEstablishedTo(v, xAddr(c.addr), c.port), c.established) << c.addr;

    // The listener does not count, the TIME_WAIT line does.
    EXPECT_EQ(iCountOnPort(v, 1883), 4);
    EXPECT_EQ(iCountOnPort(v, 9), 0);
}

TEST(TcpTable, EmptyOrForeignTextGivesNothing) {
    std::vector<TcpEntry> v;
    EXPECT_FALSE(bParseTcpTable("", false, v));
    EXPECT_FALSE(bParseTcpTable("sl local rem st\n", false, v));
    EXPECT_FALSE(bParseTcpTable(TCP4, true, v));  // tcp lines are not tcp6 lines
    EXPECT_TRUE(v.empty());
    EXPECT_FALSE(bReadTcpTables(v, "/nonexistent/tcp", "/nonexistent/tcp6"));
}

TEST(TcpTable, ResolvesNumbersAndNames) {
    std::vector<IpAddr> v;
    EXPECT_TRUE(bResolveHost("127.0.0.1", v));
    EXPECT_TRUE(bResolveHost("localhost", v));
    EXPECT_FALSE(bResolveHost("", v));
    EXPECT_FALSE(bResolveHost("no-such-host.invalid", v));
    ASSERT_GE(v.size(), 2u);
    EXPECT_EQ(v[0], xAddr("127.0.0.1"));
    IpAddr a;
    EXPECT_FALSE(bParseIpAddr("300.1.1.1", a));
}

// A real connection on loopback shows up in the machine's own table.
TEST(TcpTable, SeesALiveLoopbackConnection) {
    const int srv = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(srv, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(srv, 1), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const uint16_t port = ntohs(sa.sin_port);

    std::vector<TcpEntry> before;
    ASSERT_TRUE(bReadTcpTables(before));
    EXPECT_EQ(iCountEstablishedTo(before, xAddr("127.0.0.1"), port), 0);

    const int cli = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const int acc = accept(srv, nullptr, nullptr);
    ASSERT_GE(acc, 0);
    std::vector<TcpEntry> after;
    ASSERT_TRUE(bReadTcpTables(after));
    EXPECT_EQ(iCountEstablishedTo(after, xAddr("127.0.0.1"), port), 1);
    // Both ends, not the listener. Other connections on a busy machine may
    // carry the same port number (a TIME_WAIT end, another address): only
    // this connection's lines and the listener's are counted here.
    sockaddr_in ca{};
    socklen_t clen = sizeof ca;
    ASSERT_EQ(getsockname(cli, reinterpret_cast<sockaddr*>(&ca), &clen), 0);
    const uint16_t cport = ntohs(ca.sin_port);
    std::vector<TcpEntry> ours;
    for (const TcpEntry& e : after)
        if ((e.wLocalPort == port && (e.wRemotePort == cport || e.iState == TCP_STATE_LISTEN)) ||
            (e.wLocalPort == cport && e.wRemotePort == port))
            ours.push_back(e);
    EXPECT_EQ(iCountOnPort(ours, port), 2);

    // This process owns both ends; a process without them owns neither.
    std::vector<uint64_t> mine, none;
    ASSERT_TRUE(bSocketInodesOf(getpid(), mine));
    EXPECT_EQ(iCountEstablishedTo(vOwnedBy(after, mine), xAddr("127.0.0.1"), port), 1);
    EXPECT_EQ(iCountEstablishedTo(vOwnedBy(after, none), xAddr("127.0.0.1"), port), 0);
    EXPECT_FALSE(bSocketInodesOf(999999999, none));
    close(acc);
    close(cli);
    close(srv);
}
