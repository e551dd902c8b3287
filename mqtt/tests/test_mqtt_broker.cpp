// The codec against a real broker: a mosquitto of its own on a free loopback
// port takes the built CONNECT, SUBSCRIBE, PUBLISH, PINGREQ and DISCONNECT,
// and its replies go through the framer and parser.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_codec.hpp"

namespace {

// Shared by the access check that decides on skipping and by execl in the child, so both look at
// the same binary.
constexpr const char* MOSQUITTO = "/usr/sbin/mosquitto";

// The zeroed address asks for port 0, which makes the kernel pick a free port. getsockname reads
// the choice back, and closing the socket leaves the number for the broker to bind.
int iFreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// Owns the child process and its temporary directory. The destructor checks pid and dir
// separately, so a bStart that stopped halfway is still undone as far as it got.
struct Broker {
    pid_t pid = -1;
    int port = 0;
    std::string dir;

    bool bStart() {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/mqtt_codec_XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        port = iFreePort();
        const std::string cfg = dir + "/mosquitto.conf";
        FILE* f = fopen(cfg.c_str(), "w");
        if (!f) return false;
        // Anonymous access is needed because the test connects with an empty account. Persistence
        // is off so that the broker keeps no database on disk.
        fprintf(f, "listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n", port);
        // Closing before the fork flushes the text, so the broker reads a complete file and the
        // child inherits no buffered output.
        fclose(f);
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(MOSQUITTO, MOSQUITTO, "-c", cfg.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process.
            _exit(127);
        }
        // True means only that the fork worked; whether the broker listens is found out by
        // iConnect.
        return pid > 0;
    }
    ~Broker() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Reaps the child, and makes sure the broker has ended before its configuration is
            // removed.
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) {
            // The file has to go first, since rmdir removes only an empty directory.
            unlink((dir + "/mosquitto.conf").c_str());
            rmdir(dir.c_str());
        }
    }
};

// Connects within a bounded time while the broker comes up.
int iConnect(int port) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        // Each attempt takes a new socket, because POSIX leaves the state of a socket unspecified
        // after a failed connect.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
        close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// bClosed records that the codec asked for a close. The descriptor itself stays open until the
// test closes it.
struct Sock {
    int fd = -1;
    bool bClosed = false;
};

// The link keeps a pointer to s, so s must outlive it.
MqttLink tcpLink(Sock& s) {
    MqttLink l;
    l.pCtx = &s;
    l.iSend = [](void* c, const uint8_t* p, size_t n) -> int {
        // With MSG_NOSIGNAL a send to a closed connection returns an error instead of killing the
        // test with SIGPIPE.
        const ssize_t k = send(static_cast<Sock*>(c)->fd, p, n, MSG_NOSIGNAL);
        return static_cast<int>(k);
    };
    l.iRecv = [](void* c, uint8_t* p, size_t n) -> int {
        // recv and the link use 0 differently: from recv it means the peer closed, which becomes
        // -1 here, while a read that would block becomes 0, nothing waiting.
        const ssize_t k = recv(static_cast<Sock*>(c)->fd, p, n, MSG_DONTWAIT);
        if (k > 0) return static_cast<int>(k);
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return -1;
    };
    l.vSleepMs = [](void*, uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    l.vClose = [](void* c) { static_cast<Sock*>(c)->bClosed = true; };
    l.ulNow = [](void*) { return static_cast<uint32_t>(time(nullptr)); };
    return l;
}

// The next packet's first byte, waiting at most 5 s.
int iNextPacket(MqttCodec& c, MqttLink& l, MqttFramer& f, uint32_t& body) {
    // 50 rounds of at most 100 ms each give the 5 s. A final 0 is a timeout, distinct from the -1
    // of a closed link.
    for (int i = 0; i < 50; ++i) {
        pollfd p{static_cast<Sock*>(l.pCtx)->fd, POLLIN, 0};
        poll(&p, 1, 100);
        const int r = lRecv(c, &l, f, body);
        if (r != 0) return r;
    }
    return 0;
}

struct Got {
    std::vector<uint16_t> subacked, deleted;
    std::string topic, payload;
};

TEST(MqttBroker, ConnectSubscribePublishPing) {
    if (access(MOSQUITTO, X_OK) != 0) GTEST_SKIP() << "no mosquitto";
    Broker b;
    ASSERT_TRUE(b.bStart());
    Sock s;
    s.fd = iConnect(b.port);
    ASSERT_GE(s.fd, 0);
    MqttLink l = tcpLink(s);
    MqttCodec c;
    c._fSupportV3_1 = 2;
    std::vector<uint8_t> out(1024);
    std::vector<uint8_t> in(MQTT_WORK_BUFFER);
    MqttFramer f(in);
    Got got;
    MqttParseOps ops;
    ops.pCtx = &got;
    ops.vSubAcked = [](void* g, uint16_t id) { static_cast<Got*>(g)->subacked.push_back(id); };
    ops.vDeleteByID = [](void* g, uint16_t id, uint8_t) { static_cast<Got*>(g)->deleted.push_back(id); };
    // Topic and payload arrive as views, so they are copied before the framer's buffer takes the
    // next packet.
    ops.wMailData = [](void* g, std::string_view t, std::span<const uint8_t> p) {
        static_cast<Got*>(g)->topic = std::string(t);
        static_cast<Got*>(g)->payload = std::string(p.begin(), p.end());
        return 0;
    };
    uint32_t body = 0;
    uint16_t id = 0;

    int n = wBuildConnectMgram(c, out, 30, "saltrune-codec", "", "");
    ASSERT_GT(n, 0);
    ASSERT_EQ(wXmit(c, &l, out.data(), n), 0);
    int first = iNextPacket(c, l, f, body);
    ASSERT_EQ(first, 0x20);
    EXPECT_EQ(lParse(c, ops, first, f.body(), id), 2);

    uint16_t subId = 0;
    n = wBuildSubscribeMgram(c, out, "saltrune/codec/t", subId);
    ASSERT_EQ(wXmit(c, &l, out.data(), n), 0);
    first = iNextPacket(c, l, f, body);
    ASSERT_EQ(first, 0x90);
    EXPECT_EQ(lParse(c, ops, first, f.body(), id), 0);
    EXPECT_EQ(got.subacked, std::vector<uint16_t>{subId});

    // A QoS 1 publish to the subscribed topic: PUBACK and our own message.
    const std::string text = "hello broker";
    MqttPubEntry e;
    e.sTopic = "saltrune/codec/t";
    e.payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    e.wQos = 1;
    size_t start = 0;
    // The packet begins at out[start], not at out[0], so the send below has to add start.
    n = wBuildPublishMgram(c, e, out, start);
    ASSERT_GT(n, 0);
    // Set before sending, so that parsing the PUBACK has a wait to clear, as checked after the
    // loop.
    c._fAlreadyPubAckWaiting = MQTT_ACK_PUB;
    ASSERT_EQ(wXmit(c, &l, out.data() + start, n), 0);
    bool bAcked = false, bDelivered = false;
    // The PUBACK and the broker's copy of the message may come in either order, so each round
    // branches on the type in the high nibble.
    for (int k = 0; k < 2; ++k) {
        first = iNextPacket(c, l, f, body);
        ASSERT_GT(first, 0);
        const int r = lParse(c, ops, first, f.body(), id);
        if ((first >> 4) == MQTT_PUBACK) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(id, e.uMsgID);
            bAcked = true;
        } else {
            ASSERT_EQ(first >> 4, MQTT_PUBLISH);
            EXPECT_EQ(r, 4);
            bDelivered = true;
            // This id was chosen by the broker for its own delivery and is independent of
            // e.uMsgID.
            const int m = wBuildPubAckMgram(out, id);
            ASSERT_EQ(wXmit(c, &l, out.data(), m), 0);
        }
    }
    EXPECT_TRUE(bAcked);
    EXPECT_TRUE(bDelivered);
    EXPECT_EQ(got.deleted, std::vector<uint16_t>{e.uMsgID});
    EXPECT_EQ(c._fAlreadyPubAckWaiting, MQTT_ACK_NONE);
    EXPECT_EQ(got.topic, "saltrune/codec/t");
    EXPECT_EQ(got.payload, text);
    EXPECT_STREQ(c._xPubStats.acLastRecvTopic, "saltrune/codec/t");

    n = wBuildPingReqMgram(out);
    c._fAlreadyPubAckWaiting = MQTT_ACK_PING;
    ASSERT_EQ(wXmit(c, &l, out.data(), n), 0);
    first = iNextPacket(c, l, f, body);
    ASSERT_EQ(first, 0xD0);
    EXPECT_EQ(lParse(c, ops, first, f.body(), id), 0);
    EXPECT_EQ(c._fAlreadyPubAckWaiting, MQTT_ACK_NONE);

    n = wBuildDisconnectMgram(out);
    ASSERT_EQ(wXmit(c, &l, out.data(), n), 0);
    // The broker closes its side after DISCONNECT.
    first = iNextPacket(c, l, f, body);
    EXPECT_EQ(first, -1);
    EXPECT_TRUE(s.bClosed);
    // CONNECT, SUBSCRIBE, PUBLISH, the PUBACK for the delivery, PINGREQ and DISCONNECT make six.
    EXPECT_EQ(c._xPubStats.ulSentPackets, 6u);
    EXPECT_FALSE(f.eState() == MqttFramer::State::Body);
    close(s.fd);
}

}  // namespace
