// Link layers against real peers: a pty as the serial line, local TCP
// listeners as devices, a seqpacket pair as the Modbus Plus card.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "master.hpp"
#include "rtu_list.hpp"
#include "modbus.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/serial/serial_settings.hpp"
#include "saltrune/wire.hpp"
#include "../../../runtime/tests/diag_capture.hpp"
#include "hex_bytes.hpp"
#include "test_node.hpp"

using namespace master;

namespace {

using master::RtuNode;
using modbus_test::Bytes;
using modbus_test::hex;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

void vSleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Up to n bytes that arrive on fd within a couple of seconds.
Bytes take(int fd, size_t n) {
    // Collects until n bytes are there, or until a wait times out, the peer closes or the read
    // fails. The result may thus be short, and callers compare it with the full text they expect.
    Bytes b;
    while (b.size() < n) {
        struct pollfd pf{fd, POLLIN, 0};
        // The two seconds apply to each wait, not to the whole call.
        if (poll(&pf, 1, 2000) <= 0) break;
        uint8_t c[512];
        // Asks for no more than is still missing, so bytes of a following message stay queued for
        // the next call.
        const ssize_t k = read(fd, c, std::min(sizeof c, n - b.size()));
        if (k <= 0) break;
        b.insert(b.end(), c, c + k);
    }
    return b;
}

// Writes in a single call, so that on a seqpacket or stream socket the piece goes out as one unit.
// A failed assertion here leaves put() but not the test that called it.
void put(int fd, const Bytes& b) { ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

struct FrameBuffer {
    uint8_t ab[FRAME_HEAD_ROOM + FRAME_SIZE] = {};
    uint8_t* pSaved = _pBfr;
    FrameBuffer() { _pBfr = ab + FRAME_HEAD_ROOM; }
    ~FrameBuffer() { _pBfr = pSaved; }
    void vLoad(const Bytes& b) { std::memcpy(_pBfr, b.data(), b.size()); }
    // Static because it reads through the global _pBfr, which is where the receive functions leave
    // their result.
    static Bytes frame(size_t n) { return Bytes(_pBfr, _pBfr + n); }
};

struct Rtu {
    RtuNode node;
    Bytes rec;
    // The node points into itself and into rec, so a copy would refer to the storage of the
    // original.
    Rtu(const Rtu&) = delete;
    Rtu(int32_t lAddress, int32_t lType, Bytes record, uint32_t uFlags = 0, int32_t lTimeout = 300)
        : rec(std::move(record)) {
        node.lAddress = lAddress;
        node.lCircuitType = lType;
        // One try, so a failure shows up at once.
        node.params.lTries = 1;
        node.params.lTimeout = lTimeout;
        node.params.uFlags = uFlags;
        node.params.lCircuitBytes = static_cast<int32_t>(rec.size() + 4);
        node.pCircuit = &node.circuitStore;
        // Taken from rec, not from the parameter, whose contents have been moved out by now. rec
        // must not be resized afterwards, or this pointer dangles.
        node.circuitStore.pRecord = rec.data();
        // No semaphore yet; the serial tests put the id of their PortSem here before they send.
        node.circuitStore.lSemOrCountdown = -1;
        node.lLastSend = static_cast<int32_t>(time(nullptr));  // as configured
        modbus_test::vReadRecord(node, rec);
    }
};

using modbus_test::RtuList;

// ==================================================================== serial

struct PortSem {
    // Semaphore 0 guards the port: 1 means free, 0 means held. The set is a kernel object that
    // outlives the process, hence the explicit removal in the destructor.
    int id = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
    PortSem() { semctl(id, 0, SETVAL, 1); }
    ~PortSem() { semctl(id, 0, IPC_RMID); }
    int value() const { return semctl(id, 0, GETVAL); }
};

// Line mode word 1: no RTS/DTR raising.
Bytes serialRecord(int32_t lPort) { return modbus_test::vSerialRecord(0, lPort, 9600, 1); }

// Port 5 is a pty; the test plays the device on its master side.
class SerialLink : public ::testing::Test {
protected:
    std::string root;
    int dev = -1;
    FrameBuffer fb;
    PortSem sem;

    // Builds a scratch root whose dev/obncomm5 leads to the slave side of a new pty. What the link
    // writes to port 5 can then be read from dev, and the other way round.
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it has to be a writable one.
        char tmpl[] = "/tmp/mblinkXXXXXX";
        root = mkdtemp(tmpl);
        std::filesystem::create_directories(root + "/dev");
        dev = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(dev, 0);
        // The slave side can't be opened until it has been granted and unlocked.
        grantpt(dev);
        unlockpt(dev);
        std::filesystem::create_symlink(ptsname(dev), root + "/dev/obncomm5");
        setenv("SALTRUNE_ROOT", root.c_str(), 1);
        ASSERT_GE(sem.id, 0);
    }
    void TearDown() override {
        // The variable belongs to the whole process and would lead later tests to a directory that
        // is gone.
        unsetenv("SALTRUNE_ROOT");
        close(dev);
        std::filesystem::remove_all(root);
    }

    // Sends the request as the engine does, checks it on the line and that
    // the port is held for the reply.
    void vSendRequest(Rtu& r, const Bytes& request, uint8_t bFunction) {
        // Has to be set before the send, which takes the port; the Rtu constructor left -1 here.
        r.node.pCircuit->lSemOrCountdown = sem.id;
        r.node.bLastFunction = bFunction;
        fb.vLoad(request);
        const int n = iFrameRequest(&r.node, static_cast<int>(request.size()));
        ASSERT_GT(n, 0);
        // Copied before the send because iSendMsg may rewrite the buffer: an ASCII request is back
        // in binary afterwards.
        const Bytes framed(_pBfr, _pBfr + n);
        ASSERT_EQ(iSendMsg(&r.node, n), 0);
        EXPECT_EQ(take(dev, framed.size()), framed);
        EXPECT_EQ(sem.value(), 0) << "the port is held from the send to the end of the reply";
    }
};

struct RxCase {
    const char* sName;
    uint8_t bFunction;
    std::vector<const char*> wire;  // pieces the device writes, a short pause between them
    // An empty list stands for a device that stays silent.
    int iResult;
    const char* sFrame;             // what _pBfr holds after a good receive
};

// A positive result is the frame length with its check bytes. -4 means bytes came but made no
// valid frame, -2 that nothing came at all. In the stray byte cases 7F is skipped and the frame is
// found behind it, so the result is 7 and not 8.
const RxCase kRtuReplies[] = {
    {"plain reply", 3, {"01 03 02 00 0A 38 43"}, 7, "01 03 02 00 0A 38 43"},
    {"stray byte in front", 3, {"7F 01 03 02 00 0A 38 43"}, 7, "01 03 02 00 0A 38 43"},
    {"stray byte alone first", 3, {"7F", "01 03 02 00 0A 38 43"}, 7, "01 03 02 00 0A 38 43"},
    {"exception reply", 3, {"01 83 02 C0 F1"}, 5, "01 83 02 C0 F1"},
    {"write echo", 6, {"01 06 00 01 00 03 98 0B"}, 8, "01 06 00 01 00 03 98 0B"},
    {"reply in two pieces", 3, {"01 03 02 00 0A", "38 43"}, 7, "01 03 02 00 0A 38 43"},
    {"trailing byte left out", 3, {"01 03 02 00 0A 38 43 55"}, 7, "01 03 02 00 0A 38 43"},
    {"wrong CRC then silence", 3, {"01 03 02 00 0A 38 44"}, -4, ""},
    {"other unit then silence", 3, {"02 03 02 00 0A 7C 43"}, -4, ""},
    {"no reply", 3, {}, -2, ""},
};

TEST_F(SerialLink, RtuRepliesAndThePortGivenBackInEveryCase) {
    for (const RxCase& c : kRtuReplies) {
        SCOPED_TRACE(c.sName);
        Rtu r(1, CIRCUIT_SERIAL, serialRecord(5));
        RtuList list{&r};
        const Bytes req = c.bFunction == 3 ? hex("01 03 00 00 00 01") : hex("01 06 00 01 00 03");
        vSendRequest(r, req, c.bFunction);
        // The device answers from its own thread, so pieces arrive while iRecvMsg is already
        // waiting. The 20 ms pause is well below the 300 ms time-out of the Rtu.
        std::thread device([&] {
            for (size_t i = 0; i < c.wire.size(); ++i) {
                if (i) vSleepMs(20);
                put(dev, hex(c.wire[i]));
            }
        });
        const int n = iRecvMsg(&r.node);
        // Joined before the checks, as the thread uses objects of this loop pass.
        device.join();
        EXPECT_EQ(n, c.iResult);
        if (n > 0) {
            EXPECT_EQ(FrameBuffer::frame(static_cast<size_t>(n)), hex(c.sFrame));
        }
        // Back to 1 after good frames, bad frames and silence alike. Otherwise the send of the
        // next case would find the port taken.
        EXPECT_EQ(sem.value(), 1);
        // Each case has a new node that opens the port itself, so the handle of this one is closed
        // here.
        iVxCloseCom(r.node.iHandle);
    }
}

TEST_F(SerialLink, FramingErrorKeepsWhatTheLineBrought) {
    Rtu r(1, CIRCUIT_SERIAL, serialRecord(5));
    RtuList list{&r};
    vSendRequest(r, hex("01 03 00 00 00 01"), 3);
    put(dev, hex("01 03 02 00 0A 38 44"));
    EXPECT_EQ(iRecvMsg(&r.node), -4);
    // All seven rejected bytes are kept in order, the wrong CRC included, and not just the part up
    // to the error.
    EXPECT_EQ(Bytes(abGarbage, abGarbage + wGarbage), hex("01 03 02 00 0A 38 44"));
    iVxCloseCom(r.node.iHandle);
}

// The device sends 20 * 64 = 1280 bytes without a valid frame among them. The receive must end by
// itself with a framing error and free the port, even though the line brought data all along.
TEST_F(SerialLink, EndlessStreamIsCutOff) {
    Rtu r(1, CIRCUIT_SERIAL, serialRecord(5));
    RtuList list{&r};
    vSendRequest(r, hex("01 03 00 00 00 01"), 3);
    std::thread device([&] {
        const Bytes noise(64, 0x01);  // the unit address over and over: never a frame
        for (int i = 0; i < 20; ++i) put(dev, noise);
    });
    EXPECT_EQ(iRecvMsg(&r.node), -4);
    device.join();
    EXPECT_EQ(sem.value(), 1);
    iVxCloseCom(r.node.iHandle);
}

// The binary frame ends in the LRC and a zero, which fill the two check places: for 01 03 02 00 0A
// the sum is 10 hex, so the LRC is F0. A pair that is no hex number drops what was collected, and
// a later colon starts afresh.
const RxCase kAsciiReplies[] = {
    {"plain reply", 3, {":010302000AF0\r\n"}, 7, "01 03 02 00 0A F0 00"},
    {"noise before the colon", 3, {"xx\r\n:010302000AF0\r\n"}, 7, "01 03 02 00 0A F0 00"},
    {"lower-case hex", 3, {":010302000af0\r\n"}, 7, "01 03 02 00 0A F0 00"},
    {"reply in pieces", 3, {":0103", "02000A", "F0\r\n"}, 7, "01 03 02 00 0A F0 00"},
    {"garbage pair, then the frame again", 3, {":0103?2\r\n:010302000AF0\r\n"}, 7, "01 03 02 00 0A F0 00"},
    {"exception reply", 3, {":0183027A\r\n"}, 5, "01 83 02 7A 00"},
    {"bad LRC", 3, {":010302000AF1\r\n"}, -4, ""},
    {"no reply", 3, {}, -2, ""},
};

TEST_F(SerialLink, AsciiRepliesAreCollectedCharacterByCharacter) {
    for (const RxCase& c : kAsciiReplies) {
        SCOPED_TRACE(c.sName);
        Rtu r(1, CIRCUIT_SERIAL, serialRecord(5), RTUF_ASCII);
        RtuList list{&r};
        // Done by hand rather than through vSendRequest, since this test also looks at the buffer
        // after the send.
        r.node.pCircuit->lSemOrCountdown = sem.id;
        r.node.bLastFunction = 3;
        fb.vLoad(hex("01 03 00 00 00 01"));
        const int n = iFrameRequest(&r.node, 6);
        ASSERT_EQ(n, 17);
        ASSERT_EQ(iSendMsg(&r.node, n), 0);
        EXPECT_EQ(take(dev, 17), text(":010300000001FB\r\n"));
        // Back in binary for the log and the checks that follow.
        EXPECT_EQ(FrameBuffer::frame(7), hex("01 03 00 00 00 01 FB"));

        std::thread device([&] {
            for (size_t i = 0; i < c.wire.size(); ++i) {
                if (i) vSleepMs(20);
                put(dev, text(c.wire[i]));
            }
        });
        const int got = iRecvMsg(&r.node);
        device.join();
        EXPECT_EQ(got, c.iResult);
        if (got > 0) {
            EXPECT_EQ(FrameBuffer::frame(static_cast<size_t>(got)), hex(c.sFrame));
        }
        EXPECT_EQ(sem.value(), 1);
        iVxCloseCom(r.node.iHandle);
    }
}

// ======================================================================= TCP

struct Listener {
    // A device on the loopback address. The kernel completes connections into the listen queue, so
    // a test can send first and accept afterwards in the same thread.
    int s = -1;
    int32_t lPort = 0;
    Listener() {
        s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 here, so the kernel picks a free one. getsockname below reads back
        // which one it was.
        bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(s, 8);
        socklen_t len = sizeof sa;
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
        lPort = ntohs(sa.sin_port);
    }
    ~Listener() { close(s); }
    // A connection waiting to be accepted, or -1.
    int accept(int iWaitMs = 2000) {
        // With a wait of 0 this just looks whether a connection is queued, which is how tests show
        // that no second one was made.
        struct pollfd pf{s, POLLIN, 0};
        if (poll(&pf, 1, iWaitMs) <= 0) return -1;
        return ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// A loopback port nobody listens on.
int32_t lRefusedPort() {
    // Binding gives a port number that was free a moment ago; once the destructor has closed the
    // socket, a connect to it is refused.
    Listener l;
    return l.lPort;  // closed when l goes
}

// A circuit record with the idle time in seconds and one loopback address per port. The order of
// ports is the order of the address table.
Bytes tcpRecord(int32_t lIdle, const std::vector<int32_t>& ports) {
    std::vector<saltrune::CirTcpAddress> t;
    for (int32_t p : ports) {
        saltrune::CirTcpAddress a;
        a.ip[0] = 127, a.ip[1] = 0, a.ip[2] = 0, a.ip[3] = 1;
        a.port = static_cast<uint32_t>(p);
        t.push_back(a);
    }
    return modbus_test::vTcpRecord(lIdle, t);
}

// Unit 1, function 3, one register from address 0, with its CRC low byte first.
const Bytes kRead1 = hex("01 03 00 00 00 01 84 0A");

class TcpLink : public ::testing::Test {
protected:
    FrameBuffer fb;
    // The device ends of accepted connections. TearDown closes them, so a test may return early
    // from a failed assertion without leaking them.
    std::vector<int> peers;
    void TearDown() override {
        for (int p : peers) close(p);
    }
    int accepted(Listener& l, int iWaitMs = 2000) {
        const int p = l.accept(iWaitMs);
        if (p >= 0) peers.push_back(p);
        return p;
    }
    // Closes the descriptor directly and clears this node alone. Other nodes that share the
    // connection keep the old number, so call it when they are done.
    static void vClose(RtuNode& n) {
        if (n.iHandle >= 0) close(n.iHandle);
        n.iHandle = -1;
    }
    // The frame must already carry its CRC, as iFrameRequest is not called here. Its second byte
    // is the function code, noted in the node before the send for the receive that follows.
    static int iSend(Rtu& r, const Bytes& frame = kRead1) {
        r.node.bLastFunction = frame[1];
        std::memcpy(_pBfr, frame.data(), frame.size());
        return iSendMsg(&r.node, static_cast<int>(frame.size()));
    }
};

TEST_F(TcpLink, MbapExchange) {
    Listener dev;
    Rtu r(1, CIRCUIT_TCP, tcpRecord(30, {dev.lPort}), RTUF_MBAP);
    RtuList list{&r};
    // The order of the cases matters: one node serves them all and its transaction number rises by
    // one per request, from 00 01 to 00 04. The last reply carries 3 where 4 was sent and is
    // refused with -3.
    const struct {
        const char* sName;
        const char* sRequest;
        const char* sOnWire;
        const char* sReply;
        int iResult;
        const char* sFrame;
    } cases[] = {
        {"read", "01 03 00 00 00 01 84 0A", "00 01 00 00 00 06 01 03 00 00 00 01",
         "00 01 00 00 00 05 01 03 02 00 0A", 7, "01 03 02 00 0A 00 00"},
        {"exception", "01 03 00 00 00 01 84 0A", "00 02 00 00 00 06 01 03 00 00 00 01",
         "00 02 00 00 00 03 01 83 02", 5, "01 83 02 00 00"},
        {"write", "01 06 00 01 00 03 98 0B", "00 03 00 00 00 06 01 06 00 01 00 03",
         "00 03 00 00 00 06 01 06 00 01 00 03", 8, "01 06 00 01 00 03 00 00"},
        {"other transaction", "01 03 00 00 00 01 84 0A", "00 04 00 00 00 06 01 03 00 00 00 01",
         "00 03 00 00 00 05 01 03 02 00 0A", -3, ""},
    };
    int peer = -1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sName);
        ASSERT_EQ(iSend(r, hex(c.sRequest)), 0);
        // The first send makes the connection, so there is nothing to accept before it. Later
        // cases reuse the same peer.
        if (peer < 0) peer = accepted(dev);
        ASSERT_GE(peer, 0);
        EXPECT_EQ(take(peer, hex(c.sOnWire).size()), hex(c.sOnWire));
        put(peer, hex(c.sReply));
        const int n = iRecvMsg(&r.node);
        EXPECT_EQ(n, c.iResult);
        if (n > 0) {
            EXPECT_EQ(FrameBuffer::frame(static_cast<size_t>(n)), hex(c.sFrame));
        }
    }
    EXPECT_EQ(dev.accept(0), -1) << "one connection for the whole exchange";
    vClose(r.node);
}

// TCP keeps no message borders, so a reply may be cut anywhere: in the header, in the data or
// before the CRC. With MBAP the length field tells the end: 00 05 means 6 + 5 = 11 bytes in all.
TEST_F(TcpLink, ReplyInTwoSegmentsIsCompleted) {
    Listener dev;
    const struct {
        uint32_t uFlags;
        const char* sRequest;
        const char* sFirst;
        const char* sSecond;
        const char* sFrame;
    } cases[] = {
        {0, "01 03 00 00 00 01 84 0A", "01 03 02", "00 0A 38 43", "01 03 02 00 0A 38 43"},
        {0, "01 03 00 00 00 01 84 0A", "01 03 02 00 0A", "38 43", "01 03 02 00 0A 38 43"},  // the CRC behind
        {0, "01 06 00 01 00 03 98 0B", "01 06 00", "01 00 03 98 0B", "01 06 00 01 00 03 98 0B"},
        {RTUF_MBAP, "01 03 00 00 00 01 84 0A", "00 01 00 00 00 05 01 03", "02 00 0A", "01 03 02 00 0A 00 00"},
        {RTUF_MBAP, "01 03 00 00 00 01 84 0A", "00 01 00", "00 00 05 01 03 02 00 0A", "01 03 02 00 0A 00 00"},
        {RTUF_MBAP, "01 03 00 00 00 01 84 0A", "00 01 00 00 00 05 01 03 02 00", "0A", "01 03 02 00 0A 00 00"},
        // A write's echo looks whole after three bytes: only the length field tells.
        {RTUF_MBAP, "01 06 00 01 00 03 98 0B", "00 01 00 00 00 06 01 06 00", "01 00 03",
         "01 06 00 01 00 03 00 00"},
        {RTUF_MBAP, "01 03 00 00 00 01 84 0A", "00 01 00 00 00 03 01", "83 02", "01 83 02 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sFirst) + " | " + c.sSecond);
        // A new node per case starts the transaction numbers at 1 again, as the replies in the
        // table expect. The longer time-out leaves ample room for the 50 ms gap.
        Rtu r(1, CIRCUIT_TCP, tcpRecord(30, {dev.lPort}), c.uFlags, 1000);
        RtuList list{&r};
        ASSERT_EQ(iSend(r, hex(c.sRequest)), 0);
        const int peer = accepted(dev);
        ASSERT_GE(peer, 0);
        // The request is 12 bytes with the MBAP header in place of the CRC, and 8 as an RTU frame.
        take(peer, c.uFlags ? 12 : 8);
        std::thread device([&] {
            put(peer, hex(c.sFirst));
            vSleepMs(50);
            put(peer, hex(c.sSecond));
        });
        const int n = iRecvMsg(&r.node);
        device.join();
        const Bytes want = hex(c.sFrame);
        EXPECT_EQ(n, static_cast<int>(want.size()));
        EXPECT_EQ(FrameBuffer::frame(want.size()), want);
        vClose(r.node);
    }
}

TEST_F(TcpLink, RtuFramesOverTcpGoWithTheirCrc) {
    Listener dev;
    Rtu r(1, CIRCUIT_TCP, tcpRecord(30, {dev.lPort}));
    RtuList list{&r};
    ASSERT_EQ(iSend(r), 0);
    const int peer = accepted(dev);
    EXPECT_EQ(take(peer, 8), kRead1);
    put(peer, hex("01 03 02 00 0A 38 43"));
    EXPECT_EQ(iRecvMsg(&r.node), 7);
    EXPECT_EQ(FrameBuffer::frame(7), hex("01 03 02 00 0A 38 43"));

    // No reply: the connection stays.
    ASSERT_EQ(iSend(r), 0);
    take(peer, 8);
    r.node.params.lTimeout = 50;
    // Silence gives -1 on TCP, where the serial line gives -2. The handle stays open, as a slow
    // device is no reason to connect again.
    EXPECT_EQ(iRecvMsg(&r.node), -1);
    EXPECT_GE(r.node.iHandle, 0);
    vClose(r.node);
}

// RTU frames over TCP are checked like those of a serial line: a bad CRC
// is a framing error.
TEST_F(TcpLink, RtuFramesOverTcpAreCrcChecked) {
    Listener dev;
    Rtu r(1, CIRCUIT_TCP, tcpRecord(30, {dev.lPort}));
    RtuList list{&r};
    const struct {
        const char* sName;
        const char* sRequest;
        const char* sReply;
        int iResult;
    } cases[] = {
        {"good read", "01 03 00 00 00 01 84 0A", "01 03 02 00 0A 38 43", 7},
        {"read, CRC bad", "01 03 00 00 00 01 84 0A", "01 03 02 00 0A 38 44", -4},
        {"read, data bad", "01 03 00 00 00 01 84 0A", "01 03 02 00 0B 38 43", -4},
        {"bytes behind the frame", "01 03 00 00 00 01 84 0A", "01 03 02 00 0A 38 43 00", 7},
        {"exception", "01 03 00 00 00 01 84 0A", "01 83 02 C0 F1", 5},
        {"exception, CRC bad", "01 03 00 00 00 01 84 0A", "01 83 02 C0 F2", -4},
        {"write echo", "01 06 00 01 00 03 98 0B", "01 06 00 01 00 03 98 0B", 8},
        {"write echo, CRC bad", "01 06 00 01 00 03 98 0B", "01 06 00 01 00 03 98 0C", -4},
    };
    int peer = -1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sName);
        ASSERT_EQ(iSend(r, hex(c.sRequest)), 0);
        if (peer < 0) peer = accepted(dev);
        ASSERT_GE(peer, 0);
        take(peer, 8);
        put(peer, hex(c.sReply));
        EXPECT_EQ(iRecvMsg(&r.node), c.iResult);
        if (c.iResult > 0) {
            const Bytes reply = hex(c.sReply);
            EXPECT_EQ(FrameBuffer::frame(static_cast<size_t>(c.iResult)), Bytes(reply.begin(), reply.begin() + c.iResult));
        }
        vSleepMs(20);  // what the peer sent in excess is flushed before the next request
    }
    // Neither the framing errors nor the excess bytes closed the connection.
    EXPECT_GE(r.node.iHandle, 0);
    vClose(r.node);
}

// Fills the socket's send room so that the next send finds none.
void vFillSendRoom(int s) {
    const Bytes junk(4096, 0x55);
    // Smaller pieces fill what a larger one no longer fits into. MSG_DONTWAIT turns a full buffer
    // into an error that ends the loop, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    for (size_t uPiece : {junk.size(), size_t{64}, size_t{1}})
        while (::send(s, junk.data(), uPiece, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
}

// A frame is sent whole once the socket has room again, or the send fails:
// never half of it. A stream socket pair stands in for the connection, so
// that its room is the test's to give.
TEST_F(TcpLink, ShortSendIsCompletedOrFails) {
    Listener dev;
    Rtu r(1, CIRCUIT_TCP, tcpRecord(30, {dev.lPort}), 0, 300);
    RtuList list{&r};
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // A small send buffer fills up quickly and leaves no room for the 300 byte frame.
    const int iSmall = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &iSmall, sizeof iSmall);
    // With a handle already in place the send uses it and does not connect to the listener.
    r.node.iHandle = sv[0];
    r.node.lIdleLeft = 30;  // as a connection made a moment ago
    const int peer = sv[1];
    peers.push_back(peer);

    // The device reads again a little later: the whole frame arrives.
    vFillSendRoom(r.node.iHandle);
    // A counting pattern, so that a lost or repeated piece would show. The first two bytes are
    // then replaced by a unit address and function code 16, which iSend picks up.
    Bytes frame(300);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    frame[0] = 1;
    frame[1] = 16;
    Bytes got;
    std::thread device([&] {
        vSleepMs(100);
        uint8_t ab[4096];
        // At most 400 passes with 5 ms pauses, about two seconds, so the thread ends even if the
        // frame stays away.
        for (int i = 0; i < 400; ++i) {
            const ssize_t n = recv(peer, ab, sizeof ab, MSG_DONTWAIT);
            if (n > 0) {
                got.insert(got.end(), ab, ab + n);
                // The filler bytes arrive first, so the frame is looked for at the end of what was
                // read.
                if (got.size() >= frame.size() &&
                    Bytes(got.end() - static_cast<long>(frame.size()), got.end()) == frame)
                    break;
            } else {
                vSleepMs(5);
            }
        }
    });
    // The send starts with no room and has to wait until the device begins to read after 100 ms,
    // which is within the 300 ms time-out.
    EXPECT_EQ(iSend(r, frame), 0);
    // got belongs to the thread until this join; reading it earlier would be a data race.
    device.join();
    ASSERT_GE(got.size(), frame.size());
    EXPECT_EQ(Bytes(got.end() - static_cast<long>(frame.size()), got.end()), frame);
    EXPECT_EQ(r.node.iHandle, sv[0]);

    // A device that never reads: the send fails and the connection goes.
    vFillSendRoom(r.node.iHandle);
    // Nobody reads now, so the room stays used up until the time-out. The stream may hold part of
    // a frame at that point, so the connection can't be used further and the handle is -1.
    EXPECT_EQ(iSend(r, frame), -2);
    EXPECT_EQ(r.node.iHandle, -1);
}

// Bytes left by an exchange that failed (its reply late, or cut and
// followed by the rest) are read off before the next request; after a
// whole reply the next request goes without that read.
TEST_F(TcpLink, StaleBytesOfAFailedExchangeAreFlushedBeforeTheNextRequest) {
    struct Case {
        const char* what;
        const char* first;  // what the device sends in time, if anything
        int result;
        const char* late;   // what comes after the exchange gave up
    };
    // The first case hears nothing in time; the second gets seven bytes whose check bytes are
    // zero, and the rest comes later. Both leave bytes in the socket that a following receive
    // could take for its reply.
    const Case cases[] = {
        {"time-out", "", RECV_ERROR, "01 03 02 00 0B F9 83"},
        {"bad check", "01 03 02 00 0A 00 00", RECV_FRAMING, "38 43"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Listener dev;
        Rtu r(1, CIRCUIT_TCP, tcpRecord(30, {dev.lPort}), 0, 50);
        RtuList list{&r};
        ASSERT_EQ(iSend(r), 0);
        const int peer = accepted(dev);
        take(peer, 8);
        if (*c.first) put(peer, hex(c.first));
        EXPECT_EQ(iRecvMsg(&r.node), c.result);
        put(peer, hex(c.late));
        // Gives the late bytes time to reach the socket, so that they are there to be flushed when
        // the next send starts.
        vSleepMs(20);
        ASSERT_EQ(iSend(r), 0);
        EXPECT_EQ(take(peer, 8), kRead1);
        // The register value 0C differs from the 0B and 0A of the earlier replies, so the frame
        // checked below can't be a stale one.
        put(peer, hex("01 03 02 00 0C B8 41"));
        ASSERT_EQ(iRecvMsg(&r.node), 7);
        EXPECT_EQ(FrameBuffer::frame(7), hex("01 03 02 00 0C B8 41"));
        vClose(r.node);
    }
}

TEST_F(TcpLink, IdleTimeOutClosesAndReopens) {
    Listener dev;
    Rtu r(1, CIRCUIT_TCP, tcpRecord(30, {dev.lPort}));
    RtuList list{&r};
    ASSERT_EQ(iSend(r), 0);
    const int first = accepted(dev);
    ASSERT_GE(first, 0);
    take(first, 8);
    EXPECT_EQ(r.node.lIdleLeft, 30);

    // Moving the time of the last send back stands in for waiting. Ten seconds of the 30 are used
    // up, so 20 are left and the connection is kept.
    r.node.lLastSend -= 10;  // within the idle time
    ASSERT_EQ(iSend(r), 0);
    EXPECT_EQ(take(first, 8), kRead1);
    EXPECT_EQ(dev.accept(0), -1);
    EXPECT_EQ(r.node.lIdleLeft, 20);

    // 40 seconds are more than what is left, so this send first closes the old connection and then
    // opens a new one with the full 30 seconds.
    r.node.lLastSend -= 40;  // past it
    ASSERT_EQ(iSend(r), 0);
    const int second = accepted(dev);
    ASSERT_GE(second, 0);
    EXPECT_EQ(take(second, 8), kRead1);
    uint8_t c;
    // A read of 0 bytes is the end of the stream, which proves that the link closed its side.
    EXPECT_EQ(read(first, &c, 1), 0) << "the old connection was closed";
    EXPECT_EQ(r.node.lIdleLeft, 30);
    vClose(r.node);
}

TEST_F(TcpLink, AddressTableIsTriedFromTheAdvancedIndex) {
    Listener a, b;
    const int32_t lRefused = lRefusedPort();

    // Two good addresses: the first connection goes to the second.
    Rtu r1(1, CIRCUIT_TCP, tcpRecord(30, {a.lPort, b.lPort}));
    {
        // The list lives just for this block, so r1 is off it before r2 gets a list of its own.
        RtuList list{&r1};
        ASSERT_EQ(iSend(r1), 0);
        // The index starts at 0 and is advanced before the connect, so the first attempt goes to
        // entry 1, which is b.
        EXPECT_GE(accepted(b), 0);
        EXPECT_EQ(a.accept(0), -1);
        EXPECT_EQ(r1.node.wAddrIndex, 1);
        vClose(r1.node);
    }

    // The second fails: that send fails; the next one starts at the first.
    Rtu r2(2, CIRCUIT_TCP, tcpRecord(30, {a.lPort, lRefused}));
    RtuList list{&r2};
    // One send tries one address: entry 1 is refused and the send fails without turning to a,
    // which sees no connection.
    EXPECT_EQ(iSend(r2), -2);
    EXPECT_EQ(r2.node.iHandle, -1);
    EXPECT_EQ(a.accept(0), -1);
    // The index moves on from 1 and wraps to 0, so this attempt reaches a.
    ASSERT_EQ(iSend(r2), 0);
    const int peer = accepted(a);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(take(peer, 8), kRead1);
    EXPECT_EQ(r2.node.wAddrIndex, 0);
    vClose(r2.node);
}

TEST_F(TcpLink, ThreeRtusShareOneConnectionAndACloseEndsItForAll) {
    Listener dev;
    Rtu a(1, CIRCUIT_TCP, tcpRecord(30, {dev.lPort}));
    Rtu b(2, CIRCUIT_TCP, tcpRecord(30, {dev.lPort}));
    Rtu c(3, CIRCUIT_TCP, tcpRecord(30, {dev.lPort}));
    // All three carry the same address and are on one list, which is how the link finds the nodes
    // that share a connection.
    RtuList list{&a, &b, &c};

    ASSERT_EQ(iSend(a), 0);
    const int peer = accepted(dev);
    ASSERT_GE(peer, 0);
    // b and c have sent nothing yet; the connect made for a gave them the handle too.
    EXPECT_EQ(b.node.iHandle, a.node.iHandle);
    EXPECT_EQ(c.node.iHandle, a.node.iHandle);
    take(peer, 8);

    const Bytes readUnit2 = hex("02 03 00 00 00 01 84 39");
    ASSERT_EQ(iSend(b, readUnit2), 0);
    EXPECT_EQ(take(peer, 8), readUnit2);
    EXPECT_EQ(dev.accept(0), -1);

    shutdown(peer, SHUT_RDWR);
    // c sent no request of its own, so its function code is set here before it receives.
    c.node.bLastFunction = 3;
    // c meets the end of the stream. The link closes the socket once and clears the handle in all
    // three nodes, so none goes on using a number that the system may give to another file.
    EXPECT_EQ(iRecvMsg(&c.node), -1);
    EXPECT_EQ(a.node.iHandle, -1);
    EXPECT_EQ(b.node.iHandle, -1);
    EXPECT_EQ(c.node.iHandle, -1);
}

TEST_F(TcpLink, IdleTimeOutSeenByOneRtuReconnectsAllThree) {
    Listener dev;
    Rtu a(1, CIRCUIT_TCP, tcpRecord(30, {dev.lPort}));
    Rtu b(2, CIRCUIT_TCP, tcpRecord(30, {dev.lPort}));
    Rtu c(3, CIRCUIT_TCP, tcpRecord(30, {dev.lPort}));
    RtuList list{&a, &b, &c};
    ASSERT_EQ(iSend(a), 0);
    const int first = accepted(dev);
    ASSERT_GE(first, 0);
    take(first, 8);

    // Just b looks idle; a and c still have a recent send time, yet their shared connection is
    // replaced with it.
    b.node.lLastSend -= 40;
    ASSERT_EQ(iSend(b, hex("02 03 00 00 00 01 84 39")), 0);
    const int second = accepted(dev);
    ASSERT_GE(second, 0);
    uint8_t ch;
    EXPECT_EQ(read(first, &ch, 1), 0);
    EXPECT_GE(b.node.iHandle, 0);
    // a and c must follow to the new handle, since the old one has been closed.
    EXPECT_EQ(a.node.iHandle, b.node.iHandle);
    EXPECT_EQ(c.node.iHandle, b.node.iHandle);
    vClose(b.node);
}

TEST_F(TcpLink, PassThroughGoesAsItIsAndComesBackRaw) {
    Listener dev;
    Rtu r(1, CIRCUIT_TCP, tcpRecord(30, {dev.lPort}), RTUF_MBAP);
    RtuList list{&r};
    // While this global is set, the frame goes out untouched: no MBAP header is added and the CRC
    // stays, although the node has RTUF_MBAP. It is reset after the send because other tests use
    // the same global.
    _lPThruCmd = 1;
    const Bytes req = hex("01 03 00 00 00 01 84 0A");
    std::memcpy(_pBfr, req.data(), req.size());
    ASSERT_EQ(iSendMsg(&r.node, 8), 0);
    _lPThruCmd = 0;
    const int peer = accepted(dev);
    EXPECT_EQ(take(peer, 8), req);
    const Bytes reply = hex("DE AD BE EF 00 11 22 33 44 55");
    put(peer, reply);
    // The reply is no Modbus frame and still comes back in full, with its plain length of 10 and
    // no check bytes added.
    EXPECT_EQ(iModRecvPassTcp(&r.node), 10);
    EXPECT_EQ(FrameBuffer::frame(10), reply);

    r.node.params.lTimeout = 50;
    // A time-out gives -1 with the connection kept, so the return value alone does not tell it
    // from a closed one; the handle does.
    EXPECT_EQ(iModRecvPassTcp(&r.node), -1);
    EXPECT_GE(r.node.iHandle, 0);
    vClose(r.node);
    // Without a handle both receive functions return -1, and neither opens a connection.
    EXPECT_EQ(iModRecvPassTcp(&r.node), -1);
    EXPECT_EQ(iModRecvTcp(&r.node), -1);
}

// ================================================================ Modbus Plus

Bytes mbpRecord(const char* sPath, int32_t lCard) { return modbus_test::vMbPlusRecord(hex(sPath), lCard); }

// The card stand-in: one end of a seqpacket pair is the RTU's handle.
class MbPlusLink : public ::testing::Test {
protected:
    FrameBuffer fb;
    // mine is the end given to the RTU, card the end the test plays. TearDown closes card alone:
    // the link closes mine when it finds the card broken, or the test does it.
    int card = -1, mine = -1;
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        mine = sv[0];
        card = sv[1];
    }
    void TearDown() override { close(card); }
    // One recv takes one whole message, since a seqpacket socket keeps message borders. Empty if
    // none came within two seconds.
    Bytes message() {
        struct pollfd pf{card, POLLIN, 0};
        if (poll(&pf, 1, 2000) <= 0) return {};
        uint8_t ab[600];
        const ssize_t n = recv(card, ab, sizeof ab, 0);
        return n > 0 ? Bytes(ab, ab + n) : Bytes{};
    }
};

TEST_F(MbPlusLink, RoutedRequestAndReply) {
    Rtu a(5, CIRCUIT_MBPLUS, mbpRecord("0A 01 00 00 00", 0), 0, 200);
    Rtu b(6, CIRCUIT_MBPLUS, mbpRecord("0B 02 00 00 00", 1), 0, 200);
    RtuList list{&a, &b};
    a.node.iHandle = mine;

    const Bytes req = hex("05 03 00 00 00 01 85 8E");
    std::memcpy(_pBfr, req.data(), req.size());
    a.node.bLastFunction = 3;
    ASSERT_EQ(iSendMsg(&a.node, 8), 0);
    // The five path bytes take the place of the unit address, and the CRC is left off: 5 + 5 = 10
    // bytes.
    EXPECT_EQ(message(), hex("0A 01 00 00 00 03 00 00 00 01"));
    // The path went out in front of the data, but the frame buffer still starts with the unit
    // address.
    EXPECT_EQ(_pBfr[0], 0x05);

    ASSERT_EQ(send(card, "\x03\x02\x00\x0A", 4, 0), 4);
    // The card's four bytes carry no unit address and no check bytes. The receive puts the address
    // in front and two zeros behind: 1 + 4 + 2 = 7.
    EXPECT_EQ(iRecvMsg(&a.node), 7);
    EXPECT_EQ(FrameBuffer::frame(7), hex("05 03 02 00 0A 00 00"));

    EXPECT_EQ(iRecvMsg(&a.node), -2) << "no reply";
    // Silence is no fault of the card, so the handle stays.
    EXPECT_EQ(a.node.iHandle, mine);

    // The second RTU takes the card that is open, whatever its number.
    const Bytes req6 = hex("06 03 00 00 00 01 85 BD");
    std::memcpy(_pBfr, req6.data(), req6.size());
    ASSERT_EQ(iSendMsg(&b.node, 8), 0);
    // b had no handle and names card 1 where a names card 0, yet the send gives it the handle that
    // a already uses.
    EXPECT_EQ(b.node.iHandle, mine);
    EXPECT_EQ(message(), hex("0B 02 00 00 00 03 00 00 00 01"));

    // A one-byte read is a broken card: closed for every RTU on it.
    ASSERT_EQ(send(card, "\x03", 1, 0), 1);
    EXPECT_EQ(iRecvMsg(&b.node), -1);
    EXPECT_EQ(a.node.iHandle, -1);
    EXPECT_EQ(b.node.iHandle, -1);
    EXPECT_EQ(iRecvMsg(&a.node), -1);
}

TEST_F(MbPlusLink, ReplyOfTheLargestReadFitsTheFrame) {
    Rtu a(5, CIRCUIT_MBPLUS, mbpRecord("0A 01 00 00 00", 0), 0, 200);
    RtuList list{&a};
    a.node.iHandle = mine;
    Bytes big(300, 0x5A);  // more than the card may hand over
    ASSERT_EQ(send(card, big.data(), big.size(), 0), 300);
    // The read takes 256 bytes of the 300, and the rest of the message is dropped, as is usual for
    // a seqpacket socket. The unit address and two zero check bytes make it 259.
    EXPECT_EQ(iRecvMsg(&a.node), 256 + 3);
    EXPECT_EQ(_pBfr[0], 5);
    // The address is at 0 and the data at 1 to 256, so the check bytes are at 257 and 258.
    EXPECT_EQ(_pBfr[257], 0);
    EXPECT_EQ(_pBfr[258], 0);
    // Nothing went wrong on the link, so the handle is still open and the test has to close it.
    close(mine);
}

// The card under a scratch root: "/dev/mbp3" is what each test puts there.
class MbPlusCard : public ::testing::Test {
protected:
    FrameBuffer fb;
    std::string root;
    void SetUp() override {
        char tmpl[] = "/tmp/mbcardXXXXXX";
        root = mkdtemp(tmpl);
        std::filesystem::create_directories(root + "/dev");
        setenv("SALTRUNE_ROOT", root.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("SALTRUNE_ROOT");
        std::filesystem::remove_all(root);
    }
    std::string dev() const { return root + "/dev/mbp3"; }
    // A listening seqpacket socket at the card's path: the stand-in card.
    int listener() const {
        // Returns the listening socket, or -1 if any step fails. The path must not exist yet,
        // since bind refuses one that does.
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", dev().c_str());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0) return -1;
        return fd;
    }
    static int send8(Rtu& r) {
        const Bytes req = hex("05 03 00 00 00 01 85 8E");
        std::memcpy(_pBfr, req.data(), req.size());
        r.node.bLastFunction = 3;
        return iSendMsg(&r.node, 8);
    }
    template <class F>
    static std::vector<std::string> logged(F f) {
        vOpenCapturedDiag("MBCARD");
        vVxDiagSet(DIAG_DUMP);
        // The level is a global, so it is raised for the capture and put back afterwards for the
        // tests that follow.
        const uint32_t saved = _lDiagLevel;
        _lDiagLevel = DIAG_DUMP;
        auto lines = captureDiag("MBCARD", f);
        _lDiagLevel = saved;
        return lines;
    }
};

// No card: the attempt fails, logged once for the run; the next send tries
// the card again. A socket there is connected as seqpacket, and each reply
// read is one message of the card.
TEST_F(MbPlusCard, MissingCardFailsTheAttemptThenTheStandInIsReached) {
    Rtu a(5, CIRCUIT_MBPLUS, mbpRecord("0A 01 00 00 00", 3), 0, 200);
    RtuList list{&a};
    int r = 0;
    EXPECT_EQ(logged([&] { r = send8(a); }),
              (std::vector<std::string>{"Failed to open mbp port: No such file or directory"}));
    EXPECT_EQ(r, -2);
    // The attempt is made and fails again with -2, but the message is not repeated.
    EXPECT_TRUE(logged([&] { r = send8(a); }).empty()) << "logged again within the same run";
    EXPECT_EQ(r, -2);
    EXPECT_EQ(a.node.iHandle, -1);

    // From here on the path exists. The node needs no reset: its handle is -1, so the next send
    // tries to open the card again.
    const int lst = listener();
    ASSERT_GE(lst, 0);
    // The connect completes through the listen queue, so the accept can follow in the same thread.
    ASSERT_EQ(send8(a), 0);
    ASSERT_GE(a.node.iHandle, 0);
    const int card = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(card, 0);
    uint8_t ab[600];
    struct pollfd pf{card, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 2000), 1);
    const ssize_t n = recv(card, ab, sizeof ab, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(Bytes(ab, ab + n), hex("0A 01 00 00 00 03 00 00 00 01"));

    // Two replies waiting: each read takes one.
    ASSERT_EQ(send(card, "\x03\x02\x00\x0A", 4, 0), 4);
    ASSERT_EQ(send(card, "\x03\x02\x00\x0B", 4, 0), 4);
    EXPECT_EQ(iRecvMsg(&a.node), 7);
    EXPECT_EQ(FrameBuffer::frame(7), hex("05 03 02 00 0A 00 00"));
    EXPECT_EQ(iRecvMsg(&a.node), 7);
    EXPECT_EQ(FrameBuffer::frame(7), hex("05 03 02 00 0B 00 00"));

    // The stand-in went away: that send fails and closes; the next connects anew.
    close(card);
    // The loss is noticed by this send, which returns -2 and clears the handle. It does not
    // reconnect within the same call, so its request is lost and the caller has to send again.
    EXPECT_EQ(send8(a), -2);
    EXPECT_EQ(a.node.iHandle, -1);
    ASSERT_EQ(send8(a), 0);
    const int again = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(again, 0);
    struct pollfd pa{again, POLLIN, 0};
    ASSERT_EQ(poll(&pa, 1, 2000), 1);
    // The full request on the new connection: five path bytes and five of the request itself.
    EXPECT_EQ(recv(again, ab, sizeof ab, 0), 10);
    close(again);
    close(lst);
    close(a.node.iHandle);
}

// Anything else at the path is opened as the card device is.
TEST_F(MbPlusCard, PathThatIsNoSocketIsOpenedAsTheDevice) {
    // Creates an empty regular file at the card's path, which is enough to take the branch for a
    // path that is no socket.
    std::FILE* w = std::fopen(dev().c_str(), "w");
    ASSERT_NE(w, nullptr);
    std::fclose(w);
    Rtu a(5, CIRCUIT_MBPLUS, mbpRecord("0A 01 00 00 00", 3), 0, 200);
    RtuList list{&a};
    ASSERT_EQ(send8(a), 0);
    close(a.node.iHandle);
    std::FILE* f = std::fopen(dev().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t ab[64];
    const size_t n = std::fread(ab, 1, sizeof ab, f);
    std::fclose(f);
    // The file holds the same ten bytes that a socket would have received, so both ways of opening
    // share one message format.
    EXPECT_EQ(Bytes(ab, ab + n), hex("0A 01 00 00 00 03 00 00 00 01"));
}

}  // namespace
