// PCCC over EtherNet/IP and CSP against the scripted responders on
// loopback, and the DH+ link through its device stand-in.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <mutex>

#include "df1.hpp"
#include "df1_rig.hpp"
#include "hex.hpp"
#include "saltrune_test/fake_line.hpp"

using namespace df1fam;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

rig::rc::Params xParams(uint32_t uTimeout = 1000) {
    rig::rc::Params p;
    p.uTries = 3;
    p.uTimeout = uTimeout;
    p.uOwnStation = 1;
    return p;
}

// A 9-byte PCCC message: PLC-2 unprotected read of 4 bytes at 0x20.
int iNineBytes() {
    // Each call takes a new transaction number, so a reply can be matched to its own request. It
    // goes out low byte first: 0x1234 becomes 34 12.
    const uint16_t tns = uNextTransaction();
    const uint8_t m[] = {5, 1, 0x01, 0, static_cast<uint8_t>(tns), static_cast<uint8_t>(tns >> 8), 0x20, 0x00, 4};
    std::memcpy(master::_pBfr, m, sizeof m);
    return sizeof m;
}

// Reads low byte first, so 12 05 gives 0x0512. There is no bounds check, so the caller asserts the
// size beforehand.
uint16_t u16(const std::vector<uint8_t>& v, size_t o) { return static_cast<uint16_t>(v[o] | (v[o + 1] << 8)); }

// Runs one scripted peer as a child process that reports its listening port through a file. If
// that file does not appear, port stays 0, which is why the tests assert a positive port first.
struct Responder {
    std::unique_ptr<rig::Proc> proc;
    int port = 0;
    std::string log;
    Responder(const rig::Root& root, const char* script, const std::string& tag, std::vector<std::string> args,
              int iPort = 0) {
        log = root.path + "/" + tag + ".log";
        const std::string pf = root.path + "/" + tag + ".port";
        // A port file left by an earlier responder with the same tag would satisfy the wait below
        // at once and hand over an outdated port.
        std::remove(pf.c_str());
        std::vector<std::string> a{DF1_PYTHON, std::string(DF1_TESTS_DIR) + "/" + script, "--port",
                                   std::to_string(iPort), "--port-file", pf, "--log", log};
        a.insert(a.end(), args.begin(), args.end());
        proc = std::make_unique<rig::Proc>(a);
        if (rig::bWaitFor(pf)) port = std::stoi(rig::sReadFile(pf));
    }
    std::vector<std::vector<uint8_t>> lines() const { return rig::vHexLines(log); }
};

}  // namespace

// Runs one complete exchange, then checks the three logged requests: session registration, Forward
// Open and the connected data request.
TEST(EnipLink, SessionForwardOpenAndConnectedRequestBytes) {
    rig::Root root;
    rig::Buffer buf;
    Responder r(root, "enip_responder.py", "enip", {});
    ASSERT_GT(r.port, 0);
    rig::Rtu rtu(5, 3, xParams(), rig::vTcpRecord({{kLoopback, static_cast<uint16_t>(r.port)}}, 60, true, 0, 0x12, 126));
    rig::List l{&rtu};
    EXPECT_EQ(rtu.s().bSerialCounter, 0x12);
    EXPECT_EQ(rtu.s().wVendor, 126);
    // Starting at the highest value makes the next number wrap to 0, seen as the two zero bytes
    // after 01 00 in the last check of the request.
    _uTransactionNumber = 0xFFFF;
    ASSERT_EQ(iSendMsg(&rtu.node, iNineBytes()), 0);
    const int n = iRecvMsg(&rtu.node);
    ASSERT_EQ(n, 6 + 4);
    EXPECT_EQ(X({master::_pBfr, 4}), "01 05 41 00");
    EXPECT_EQ(rtu.s().bSerialCounter, 0x13);
    EXPECT_EQ(rtu.s().uSession, 0x11223344u);
    EXPECT_EQ(rtu.s().uConnId, 0x55667788u);
    const auto m = r.lines();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].size(), REGISTER_SIZE);
    ASSERT_EQ(m[1].size(), FORWARD_OPEN_SIZE);
    EXPECT_EQ(u16(m[1], 56), 0x0512);  // RTU x 256 + counter before its increment
    EXPECT_EQ(u16(m[1], 58), 126);
    // Two nested lengths have to agree with the 66 bytes: 42 at offset 2 counts what follows the
    // first 24 bytes, and 22 at offset 42 counts what follows offset 44.
    ASSERT_EQ(m[2].size(), 66u);
    EXPECT_EQ(u16(m[2], 2), 42);
    EXPECT_EQ(u16(m[2], 42), 22);
    EXPECT_EQ(u16(m[2], 44), 1);  // sequence count after its increment
    EXPECT_EQ(X({m[2].data() + 59, 7}), "01 00 00 00 20 00 04");
    // The message in _pBfr is whole again for another try.
    EXPECT_EQ(rtu.node.iHandle >= 0, true);
}

// The sends succeed because the session and the connection open; it is the data reply that is
// rejected. A rejected reply closes the socket, so the second send must register again, which the
// count of two proves.
TEST(EnipLink, RepliesThatDoNotFitFailTheTryAndTheNextReconnects) {
    for (const char* mode : {"addstatus40", "biglen"}) {
        SCOPED_TRACE(mode);
        rig::Root root;
        rig::Buffer buf;
        Responder r(root, "enip_responder.py", "enip", {"--mode", mode});
        ASSERT_GT(r.port, 0);
        rig::Rtu rtu(5, 3, xParams(500), rig::vTcpRecord({{kLoopback, static_cast<uint16_t>(r.port)}}, 60, true));
        rig::List l{&rtu};
        ASSERT_EQ(iSendMsg(&rtu.node, iNineBytes()), 0);
        EXPECT_EQ(iRecvMsg(&rtu.node), -1);
        EXPECT_EQ(rtu.node.iHandle, -1);
        ASSERT_EQ(iSendMsg(&rtu.node, iNineBytes()), 0);
        EXPECT_EQ(iRecvMsg(&rtu.node), -1);
        size_t nRegister = 0;
        for (const auto& m : r.lines()) nRegister += m.size() == REGISTER_SIZE && m[0] == 0x65;
        EXPECT_EQ(nRegister, 2u);
    }
}

// Although uTries is 3, one iSendMsg registers just once when the session is refused, and it
// returns -2 with the socket closed.
TEST(EnipLink, RefusedSessionShutsTheConnectionDown) {
    rig::Root root;
    rig::Buffer buf;
    Responder r(root, "enip_responder.py", "enip", {"--mode", "nosession"});
    ASSERT_GT(r.port, 0);
    rig::Rtu rtu(5, 3, xParams(), rig::vTcpRecord({{kLoopback, static_cast<uint16_t>(r.port)}}, 60, true));
    rig::List l{&rtu};
    EXPECT_EQ(iSendMsg(&rtu.node, iNineBytes()), -2);
    EXPECT_EQ(rtu.node.iHandle, -1);
    EXPECT_EQ(iRecvMsg(&rtu.node), -1);  // nothing to receive on
    ASSERT_EQ(r.lines().size(), 1u);     // no Forward Open after the refusal
}

TEST(EnipLink, SecondAddressIsUsedWhenTheFirstRefuses) {
    rig::Root root;
    rig::Buffer buf;
    Responder r(root, "enip_responder.py", "enip", {});
    ASSERT_GT(r.port, 0);
    // Port 1 on loopback refuses at once.
    rig::Rtu rtu(5, 3, xParams(),
                 rig::vTcpRecord({{kLoopback, 1}, {kLoopback, static_cast<uint16_t>(r.port)}}, 60, true));
    rig::List l{&rtu};
    ASSERT_EQ(iSendMsg(&rtu.node, iNineBytes()), 0);
    EXPECT_EQ(rtu.node.wAddrIndex, 1);
    EXPECT_EQ(iRecvMsg(&rtu.node), 10);
}

TEST(EnipLink, TsharkDecodesTheExchangeWithoutMalformedPackets) {
    if (::access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "no tshark";
    rig::Root root;
    rig::Buffer buf;
    Responder r(root, "enip_responder.py", "enip", {});
    ASSERT_GT(r.port, 0);
    const std::string cap = root.path + "/enip.pcapng";
    rig::Proc ts({"tshark", "-q", "-i", "lo", "-f", "tcp port " + std::to_string(r.port), "-w", cap},
                 root.path + "/ts.out");
    // Capture runs once the file holds more than its section header.
    bool bUp = false;
    for (int i = 0; i < 500 && !bUp; ++i) {
        std::error_code ec;
        // On error file_size returns the largest uintmax_t, which is above 0, so ec has to be
        // checked as well.
        bUp = std::filesystem::file_size(cap, ec) > 0 && !ec;
        if (!bUp) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!bUp) GTEST_SKIP() << "tshark cannot capture here";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rig::Rtu rtu(5, 3, xParams(), rig::vTcpRecord({{kLoopback, static_cast<uint16_t>(r.port)}}, 60, true));
    rig::List l{&rtu};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(iSendMsg(&rtu.node, iNineBytes()), 0);
        ASSERT_EQ(iRecvMsg(&rtu.node), 10);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ts.vStop();
    const std::string out = root.path + "/decode.txt";
    rig::Proc dec({"tshark", "-r", cap, "-d", "tcp.port==" + std::to_string(r.port) + ",enip", "-V"}, out);
    // Polls for up to 10 seconds, since the decoder's output is complete only once it has exited.
    for (int i = 0; i < 1000 && ::waitpid(dec.pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // waitpid has already reaped the child, so dec must not keep a process id that the system may
    // give to another process.
    dec.pid = -1;
    const std::string text = rig::sReadFile(out);
    EXPECT_NE(text.find("Register Session"), std::string::npos);
    EXPECT_NE(text.find("Forward Open"), std::string::npos);
    EXPECT_NE(text.find("Execute PCCC"), std::string::npos);
    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text.substr(text.find("Malformed") - 2000, 2500);
}

TEST(CspLink, RequestBytesAndReply) {
    rig::Root root;
    rig::Buffer buf;
    Responder r(root, "csp_responder.py", "csp", {});
    ASSERT_GT(r.port, 0);
    rig::Rtu rtu(5, 3, xParams(), rig::vTcpRecord({{kLoopback, static_cast<uint16_t>(r.port)}}, 60, false), true);
    rig::List l{&rtu};
    ASSERT_EQ(iSendMsg(&rtu.node, iNineBytes()), 0);
    ASSERT_EQ(iRecvMsg(&rtu.node), 10);
    EXPECT_EQ(X({master::_pBfr, 4}), "01 05 41 00");
    const auto m = r.lines();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(X(m[0]), "01 01 00 00 00 00 00 00 00 00 00 00 00 04 00 05 00 00 00 00 00 00 00 00 00 00 00 00");
    // 28 header bytes plus the 11 announced, high byte first, as 00 0b in bytes 2 and 3. The 11
    // are four leading bytes and the message from its command byte on.
    ASSERT_EQ(m[1].size(), 39u);
    EXPECT_EQ(X({m[1].data(), 4}), "01 07 00 0b");
    EXPECT_EQ(X({m[1].data() + 28, 4}), "05 05 01 00");
    EXPECT_EQ(rtu.s().uCspSession, 0x0A0B0C01u);
    EXPECT_EQ(rtu.s().uCspMessageId, 1u);
}

// The second byte of a CSP packet is its kind: 1 sets up a session, 7 carries data. A data reply
// must not pass for a session, so the send returns -2.
TEST(CspLink, SessionReplyOfKindSevenIsRefused) {
    rig::Root root;
    rig::Buffer buf;
    Responder r(root, "csp_responder.py", "csp", {"--mode", "kind7session"});
    ASSERT_GT(r.port, 0);
    rig::Rtu rtu(5, 3, xParams(), rig::vTcpRecord({{kLoopback, static_cast<uint16_t>(r.port)}}, 60, false), true);
    rig::List l{&rtu};
    EXPECT_EQ(iSendMsg(&rtu.node, iNineBytes()), -2);
    EXPECT_EQ(rtu.node.iHandle, -1);
}

// A reply to another request or session is passed over and reading goes on, so the exchange still
// succeeds. The second round shows that no leftover is taken as its reply.
TEST(CspLink, ForeignRepliesAreSkipped) {
    for (const char* mode : {"stalefirst", "badsession"}) {
        SCOPED_TRACE(mode);
        rig::Root root;
        rig::Buffer buf;
        Responder r(root, "csp_responder.py", "csp", {"--mode", mode});
        ASSERT_GT(r.port, 0);
        rig::Rtu rtu(5, 3, xParams(), rig::vTcpRecord({{kLoopback, static_cast<uint16_t>(r.port)}}, 60, false), true);
        rig::List l{&rtu};
        for (int i = 0; i < 2; ++i) {
            const int len = iNineBytes();
            const std::vector<uint8_t> tns(master::_pBfr + 4, master::_pBfr + 6);
            ASSERT_EQ(iSendMsg(&rtu.node, len), 0);
            ASSERT_EQ(iRecvMsg(&rtu.node), 10);
            // The reply of this message: its transaction number and the (zero) data, not the stale bytes.
            EXPECT_EQ(X({master::_pBfr + 4, 2}), X(tns));
            EXPECT_EQ(X({master::_pBfr + 6, 4}), "00 00 00 00");
        }
    }
}

TEST(CspLink, ResponderRestartReconnectsAndRegistersAgain) {
    rig::Root root;
    rig::Buffer buf;
    auto r = std::make_unique<Responder>(root, "csp_responder.py", "csp", std::vector<std::string>{});
    ASSERT_GT(r->port, 0);
    const int port = r->port;
    rig::Rtu rtu(5, 3, xParams(500), rig::vTcpRecord({{kLoopback, static_cast<uint16_t>(port)}}, 60, false), true);
    rig::List l{&rtu};
    ASSERT_EQ(iSendMsg(&rtu.node, iNineBytes()), 0);
    ASSERT_EQ(iRecvMsg(&rtu.node), 10);
    // The old process must end before the new one starts: assignment alone would build the new
    // Responder first, while the port was still taken. The new tag gives the second process its
    // own log, so m[0] below is its first request.
    r.reset();
    r = std::make_unique<Responder>(root, "csp_responder.py", "csp2", std::vector<std::string>{}, port);
    ASSERT_EQ(r->port, port);
    // The old connection fails one try at most; the next one connects anew.
    bool bOk = false;
    for (int i = 0; i < 3 && !bOk; ++i) bOk = iSendMsg(&rtu.node, iNineBytes()) == 0 && iRecvMsg(&rtu.node) == 10;
    EXPECT_TRUE(bOk);
    const auto m = r->lines();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[0][1], 1);  // establish session first
}

// What the RTU's down line will say, over both TCP links: a device that
// answers notes nothing; one that goes away is first a closed connection,
// then a refused one; one that takes the connection and never answers is
// silence within the session's wait.
TEST(TcpLinks, EachFailedExchangeNotesWhyForTheRtusState) {
    using master::LinkFault;
    // sessionMs is the wait each link applies to session set-up, whatever the request time-out:
    // 500 is passed below, yet 1000 and 2000 are expected in lNotedDetail.
    const struct {
        const char* script;
        bool eip, csp;
        int32_t sessionMs;
    } kinds[] = {{"enip_responder.py", true, false, 1000}, {"csp_responder.py", false, true, 2000}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.script);
        rig::Root root;
        rig::Buffer buf;
        auto r = std::make_unique<Responder>(root, k.script, "peer", std::vector<std::string>{});
        ASSERT_GT(r->port, 0);
        rig::Rtu rtu(5, 3, xParams(500), rig::vTcpRecord({{kLoopback, static_cast<uint16_t>(r->port)}}, 60, k.eip),
                     k.csp);
        rig::List l{&rtu};
        // vHealthBegin starts a new note for each exchange, so the returned pair speaks for this
        // one alone. The receive result is ignored because only the noted cause is under test.
        auto exchange = [&] {
            master::vHealthBegin(&rtu.node);
            if (iSendMsg(&rtu.node, iNineBytes()) == 0) iRecvMsg(&rtu.node);
            EXPECT_TRUE(rtu.node.health.bExchanged);
            return std::make_pair(rtu.node.health.eNoted, rtu.node.health.lNotedDetail);
        };
        // The order matters: this exchange leaves the connection open, the next one meets the
        // socket that the ended peer closed, and the third has to connect to a port with no
        // listener.
        EXPECT_EQ(exchange().first, LinkFault::None);
        r.reset();
        EXPECT_EQ(exchange().first, LinkFault::Closed);
        EXPECT_EQ(exchange(), std::make_pair(LinkFault::Refused, int32_t{ECONNREFUSED}));

        // A listener that never accepts: the kernel completes the connection, nobody answers.
        const int srv = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(srv, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        socklen_t n = sizeof a;
        ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(srv, 4), 0);
        ASSERT_EQ(::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &n), 0);
        rig::Rtu mute(6, 3, xParams(500), rig::vTcpRecord({{kLoopback, ntohs(a.sin_port)}}, 60, k.eip), k.csp);
        rig::List l2{&mute};
        master::vHealthBegin(&mute.node);
        EXPECT_NE(iSendMsg(&mute.node, iNineBytes()), 0);
        EXPECT_EQ(mute.node.health.eNoted, LinkFault::NoAnswer);
        EXPECT_EQ(mute.node.health.lNotedDetail, k.sessionMs);
        ::close(srv);
    }
}

// ------------------------------------------------------------------ DH+

namespace {

// The card's stand-in: records what the master sends, answers PCCC writes.
class DhpNode {
public:
    // SOCK_SEQPACKET keeps message boundaries, so one recv yields one packet of the master. The
    // socket is set listening before the thread starts, so a connect right after construction can
    // queue until it is accepted.
    explicit DhpNode(const std::string& path) {
        srv_ = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ::bind(srv_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(srv_, 4);
        th_ = std::thread([this] { vRun(); });
    }
    // The accept loop sees stop_ at its next wake-up, and shutdown ends the blocking recv of the
    // client threads. vRun joins those threads before it returns, so joining th_ covers them too.
    ~DhpNode() {
        stop_ = true;
        {
            std::lock_guard<std::mutex> g(m_);
            for (int c : clients_) ::shutdown(c, SHUT_RDWR);
        }
        th_.join();
        ::close(srv_);
    }
    std::atomic<bool> bOneByte{false};
    std::vector<std::vector<uint8_t>> packets() {
        std::lock_guard<std::mutex> g(m_);
        return packets_;
    }
    int connections() { return conns_; }

private:
    void vRun() {
        std::vector<std::thread> clients;
        while (!stop_) {
            struct pollfd pf{srv_, POLLIN, 0};
            // The 20 ms limit lets the loop notice stop_ even when nobody connects.
            if (::poll(&pf, 1, 20) <= 0) continue;
            const int c = ::accept(srv_, nullptr, nullptr);
            if (c < 0) break;
            ++conns_;
            {
                std::lock_guard<std::mutex> g(m_);
                clients_.push_back(c);
            }
            clients.emplace_back([this, c] {
                uint8_t ab[600];
                for (;;) {
                    const ssize_t k = ::recv(c, ab, sizeof ab, 0);
                    if (k <= 0) break;
                    {
                        // The packet is recorded before it is answered, so once the master has its
                        // reply, packets() already contains the request.
                        std::lock_guard<std::mutex> g(m_);
                        packets_.emplace_back(ab, ab + k);
                    }
                    // Configuration packets get no answer. At least 7 bytes are needed because the
                    // reply copies up to ab[6].
                    if (ab[0] != DHP_OP_WRITE || k < 7) continue;
                    if (bOneByte) {
                        const uint8_t one = 0;
                        ::send(c, &one, 1, MSG_NOSIGNAL);
                        continue;
                    }
                    // ab[0] is the operation, so the message starts at ab[1]. The reply swaps the
                    // first two bytes, sets 0x40 in the command and returns the transaction
                    // number: 05 01 01 becomes 01 05 41. With two data bytes it is 8 long.
                    const uint8_t rep[] = {ab[2], ab[1], static_cast<uint8_t>(ab[3] | 0x40), 0, ab[5], ab[6], 0xAB, 0xCD};
                    ::send(c, rep, sizeof rep, MSG_NOSIGNAL);
                }
                ::close(c);
            });
        }
        for (auto& t : clients) t.join();
    }
    int srv_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> conns_{0};
    std::thread th_;
    std::mutex m_;
    std::vector<std::vector<uint8_t>> packets_;
    std::vector<int> clients_;
};

// The three values reappear in the configuration packet, low byte first and in reverse order: 300,
// 200 and 100 as 2C 01 C8 00 64 00.
std::vector<uint8_t> vDhpRecord() {
    saltrune::CirDhPlus c;
    c.txReady = 100;
    c.rxAvail = 200;
    c.reset = 300;
    c.options = 0x2 | 0x8 | 0x40 | 0x400;
    std::vector<uint8_t> v(saltrune::CirDhPlus::SIZE);
    saltrune::ByteWriter w(v.data(), v.size());
    c.bWrite(w);
    return v;
}

}  // namespace

// Both RTUs use one open device. Whichever opens it configures it, and a failed read by one closes
// it for both, so the next sender reopens and configures again.
TEST(DhpLink, ConfiguresOnceSharesTheDeviceAndReopensAfterAFailedRead) {
    rig::Root root;
    rig::Buffer buf;
    rig::rc::Params p = xParams(100);
    p.uOwnStation = 7;
    rig::Rtu a(5, 5, p, vDhpRecord()), b(6, 5, p, vDhpRecord());
    rig::List l{&a, &b};
    // No card yet: the request fails, the process goes on.
    EXPECT_EQ(iSendMsg(&a.node, iNineBytes()), SEND_PORT_FAILED);
    DhpNode card(root.path + "/dev/dh+");

    ASSERT_EQ(iSendMsg(&a.node, iNineBytes()), 0);
    ASSERT_EQ(iRecvMsg(&a.node), 8);
    EXPECT_EQ(X({master::_pBfr, 3}), "01 05 41");
    master::_pBfr[0] = 6;
    ASSERT_EQ(iSendMsg(&b.node, 9), 0);
    EXPECT_EQ(b.node.iHandle, a.node.iHandle);
    ASSERT_EQ(iRecvMsg(&b.node), 8);

    auto pk = card.packets();
    ASSERT_EQ(pk.size(), 3u);
    ASSERT_EQ(pk[0].size(), 35u);
    EXPECT_EQ(pk[0][0], DHP_OP_CONFIGURE);
    EXPECT_EQ(X({pk[0].data() + 1, 34}),
              X(H("50 02 00 00 00 00 0D 00 00 53 41 4C 54 52 55 4E 45 07 01 00 2C 01 C8 00 64 00 01 01 00 00 00 00 "
                  "00 01")));
    EXPECT_EQ(pk[1][0], DHP_OP_WRITE);
    EXPECT_EQ(pk[2][0], DHP_OP_WRITE);  // the second RTU does not configure again

    card.bOneByte = true;
    ASSERT_EQ(iSendMsg(&a.node, iNineBytes()), 0);
    EXPECT_EQ(iRecvMsg(&a.node), -1);
    EXPECT_EQ(a.node.iHandle, -1);
    EXPECT_EQ(b.node.iHandle, -1);
    card.bOneByte = false;
    ASSERT_EQ(iSendMsg(&b.node, iNineBytes()), 0);
    EXPECT_EQ(iRecvMsg(&b.node), 8);
    EXPECT_EQ(card.connections(), 2);
    pk = card.packets();
    size_t nConfigure = 0;
    for (const auto& q : pk) nConfigure += q[0] == DHP_OP_CONFIGURE;
    EXPECT_EQ(nConfigure, 2u);
    EXPECT_EQ(iDF1DhpFlush(&b.node), 0);
    // No reply within the time-out: -2, the device stays open.
    EXPECT_EQ(iRecvMsg(&b.node), -2);
    EXPECT_GE(b.node.iHandle, 0);
}

// A connection is closed when the time since lLastSend exceeds its idle limit, unless its RTU is
// the one passed to CheckAlarm. The times are plain arguments, so no real waiting is involved.
TEST(TcpAgeing, IdleConnectionsCloseByTimeExceptTheOneServed) {
    rig::Buffer buf;
    saltrune_test::FakeLine sv, sw;
    ASSERT_TRUE(sv.bOpen() && sw.bOpen());
    rig::Rtu a(5, 3, xParams(), rig::vTcpRecord({{kLoopback, 1}}, 0, false), true);
    rig::Rtu b(6, 3, xParams(), rig::vTcpRecord({{kLoopback, 1}}, 10, false), true);
    rig::List l{&a, &b};
    // The idle time-out closes them itself.
    a.node.iHandle = sv.iTakeDevice();
    b.node.iHandle = sw.iTakeDevice();
    a.node.lLastSend = 1000;
    b.node.lLastSend = 1000;
    // Idle 0: not at the tick that brought it to its limit, at the next.
    CheckAlarm(nullptr, 1000);
    EXPECT_GE(a.node.iHandle, 0);
    CheckAlarm(&a.node, 1001);
    EXPECT_GE(a.node.iHandle, 0);  // being served
    CheckAlarm(nullptr, 1001);
    EXPECT_EQ(a.node.iHandle, -1);
    EXPECT_GE(b.node.iHandle, 0);
    // The limit is 10 and 1011 - 1000 is 11, the first value above it; at 1001 only 1 had passed,
    // so the connection stayed.
    CheckAlarm(nullptr, 1011);
    EXPECT_EQ(b.node.iHandle, -1);
    // The signal handler only raises the flag.
    _lTimeout = 0;
    DF1_Alarm_Handler(SIGALRM);
    EXPECT_EQ(_lTimeout, 1);
}
