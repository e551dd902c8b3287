#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "client.hpp"
#include "line_speed_check.hpp"
#include "pty_root.hpp"

namespace ttycli {
TaskArea g;  // the task area; the program keeps its own in main.cpp
}  // namespace ttycli

using namespace ttycli;

namespace {

// A connected loopback TCP pair: {client, server}.
bool bTcpPair(int& c, int& s) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &al) != 0)
        return false;
    c = socket(AF_INET, SOCK_STREAM, 0);
    const bool ok = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (s = accept(l, nullptr, nullptr)) >= 0;
    close(l);
    return ok;
}

}  // namespace

// The host sends its last bytes and resets the connection: the bytes still
// go to the device, and the connection counts as lost.
TEST(TtyNet, BytesBeforeAResetAreDelivered) {
    int c = -1, s = -1;
    ASSERT_TRUE(bTcpPair(c, s));
    const std::string last = "last words";
    ASSERT_EQ(send(s, last.data(), last.size(), 0), static_cast<ssize_t>(last.size()));
    usleep(50 * 1000);  // the bytes are in the client's receive queue before the reset
    const linger hard{1, 0};
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    close(s);
    usleep(50 * 1000);

    g.iSocket = c;
    g.cfg.lDemark = 50;
    g.net.assign(256, 0);
    const int n = wClientReceive(static_cast<int>(g.net.size()));
    ASSERT_EQ(n, static_cast<int>(last.size()));
    EXPECT_EQ(std::string(g.net.begin(), g.net.begin() + n), last);
    EXPECT_EQ(g.iSocket, CONN_LOST);
    // Nothing more to read on a lost connection.
    EXPECT_EQ(wClientReceive(static_cast<int>(g.net.size())), -1);
}

// Every rate of the line-speed table reaches the line as configured (read
// back from the tty); an unknown one opens nothing and says why.
TEST(TtyClientPort, EveryConfiguredSpeedIsTheLinesSpeed) {
    PtyRoot pty(1);
    ASSERT_TRUE(pty.bOk());
    g.bTty = true;
    g.cfg.settings.word = 8;
    vCheckLineSpeeds(
        pty, "TTYCLIENT", [](uint32_t uBaud) { g.cfg.settings.baud = uBaud; }, [] { return lStartComm(1); });
}
