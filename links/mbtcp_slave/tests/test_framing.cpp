// The connection side of the network Modbus slave: requests written to one
// end of a socket pair, taken by iRecvMsg at the other; what it hands to the
// engine and what it answers by itself.
#include <gtest/gtest.h>

#include "hex_bytes.hpp"

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake_net_io.hpp"
#include "net_slave.hpp"
#include "saltrune/crc16.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

using modbus_test::hex;

// The bytes with their Modbus CRC (low byte first) behind.
Bytes crc(const std::string& s) {
    // The CRC covers only the bytes of s, so it is computed before the two CRC bytes are appended.
    // Starting value 0xFFFF is the one Modbus RTU uses.
    Bytes b = hex(s);
    uint8_t c[2];
    uVxCrc16(c, b.data(), static_cast<uint16_t>(b.size()), 0xFFFF);
    b.push_back(c[0]);
    b.push_back(c[1]);
    return b;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Only units 1 and 2 are attached, so the tables use 5, 7 and 9 as addresses nobody serves.
// Callers keep the vector in a local variable because iRecvMsg gets a bare pointer and no count,
// and finds the end by the third, untouched entry.
std::vector<SlaveAttach> attachments() {
    std::vector<SlaveAttach> v(3);
    v[0].lSlaveAddr = 1;
    v[1].lSlaveAddr = 2;
    return v;  // v[2] is the end mark
}

// A connected stream pair that stands in for the TCP connection, so no port is needed. It owns
// both descriptors until the end of the test; a copy would close the same two numbers a second
// time. iRecvMsg may return -1, but closing stays with this destructor.
struct Pair {
    int host = -1;   // the Modbus master's end
    int slave = -1;  // the connection the slave serves
    Pair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        host = sv[0];
        slave = sv[1];
    }
    ~Pair() {
        close(host);
        close(slave);
    }
    // A failed ASSERT_EQ leaves only put, not the test that called it; the test is still marked as
    // failed.
    void put(const Bytes& b) const { ASSERT_EQ(write(host, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // Everything the slave has sent so far.
    Bytes answered() const {
        // Drains without blocking: poll waits 0 ms and the loop ends as soon as nothing is ready.
        // Call it after iRecvMsg has returned, when its own answer is already in the socket. The
        // bytes are consumed, so a second call gives only what was sent since.
        Bytes out;
        uint8_t chunk[512];
        for (;;) {
            pollfd p{host, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) break;
            const ssize_t n = recv(host, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0) break;
            out.insert(out.end(), chunk, chunk + n);
        }
        return out;
    }
};

// One row for run. An empty answer is checked too: it states that the slave must have sent
// nothing.
struct Case {
    const char* name;
    Bytes request;
    int result;
    Bytes toEngine;  // the first bytes of the buffer when result > 0
    Bytes answer;    // what the slave sent by itself
};

// The master's end stays open throughout, so an incomplete request ends by the time bound and not
// by the peer's close. With an idle time-out of 0 that bound is the minimum, FRAG_WAIT_MS (50 ms).
void run(const Case& c, bool bMbap) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.put(c.request);
    mbtcp::Link l;
    l.iSock = p.slave;
    l.uIdleSeconds = 0;  // the request is already waiting
    l.bMbap = bMbap;
    auto atts = attachments();
    uint8_t buf[mbtcp::BUF_SIZE] = {};
    EXPECT_EQ(mbtcp::iRecvMsg(l, atts.data(), buf), c.result);
    if (c.result > 0) {
        EXPECT_EQ(Bytes(buf, buf + c.toEngine.size()), c.toEngine);
    }
    EXPECT_EQ(p.answered(), c.answer);
}

TEST(MbapReceive, Table) {
    // The MBAP length counts the unit byte and the PDU, and is also the result: 000B is unit,
    // function, address (2), count (2), byte count and 4 data bytes, 11 in all. A refusal sets the
    // top bit of the function, 18 to 98 and 41 to C1, and adds exception code 1. Requests whose
    // length cannot be right, or whose bytes do not all come, close the connection instead.
    const Case cases[] = {
        {"read holding registers", hex("0001 0000 0006 01 03 0000 000A"), 6, hex("01 03 0000 000A"), {}},
        {"write multiple registers", hex("0002 0000 000B 02 10 0000 0002 04 0001 0002"), 11,
         hex("02 10 0000 0002 04 0001 0002"), {}},
        {"identity for an unattached address", hex("0003 0000 0002 09 11"), 0, {},
         hex("0003 0000 0008 09 11 05 00 FF 01 02 00")},
        {"file transfer refused", hex("0004 0000 0004 01 18 0000"), 0, {}, hex("0004 0000 0003 01 98 01")},
        {"PLC message refused", hex("0005 0000 0004 01 41 0000"), 0, {}, hex("0005 0000 0003 01 C1 01")},
        {"unattached address gets nothing", hex("0006 0000 0006 05 03 0000 0001"), 0, {}, {}},
        {"body shorter than its length", hex("0007 0000 0008 01 03 0000 0001"), -1, {}, {}},
        {"length too small for the function", hex("0008 0000 0004 01 03 0000"), -1, {}, {}},
        {"length beyond the buffer", cat(hex("0009 0000 0200 01 03"), Bytes(300, 0)), -1, {}, {}},
        {"cut-off header", hex("0001 0000"), -1, {}, {}},
        {"header without a body", hex("000A 0000 0006"), -1, {}, {}},
        {"unit byte only", hex("000B 0000 0006 01"), -1, {}, {}},
    };
    for (const auto& c : cases) run(c, true);
}

TEST(RtuOverTcpReceive, Table) {
    // RTU has no length field, so the length follows from the function: 7 bytes up to the byte
    // count, 20 data bytes (40 hex digits) and 2 of CRC give 29.
    const Bytes write10 = crc("01 10 0000 000A 14" + std::string(40, '0'));
    const Bytes plc = hex("01 41 0000 03 AA BB CC 00 00 00 00");  // byte 4 + 9 = 12 bytes
    // A frame with a bad CRC is dropped with result 0 and the connection lives on, while one cut
    // short ends it with -1. The exception is a short frame whose held bytes already end in a good
    // CRC: it is taken as complete but malformed and gets exception 1. The long PLC message
    // declares FF, so 255 + 9 = 264 bytes, more than the buffer's 256.
    const Case cases[] = {
        {"read holding registers", crc("01 03 0000 000A"), 8, crc("01 03 0000 000A"), {}},
        {"bad CRC gets nothing", hex("01 03 0000 000A 0000"), 0, {}, {}},
        {"write of 10 registers is 29 bytes", write10, 29, write10, {}},
        {"identity", crc("01 11"), 0, {}, crc("01 11 05 00 FF 01 02 00")},
        {"identity with bad CRC", hex("01 11 0000"), 0, {}, {}},
        {"unknown function with good CRC", crc("01 09 0000"), 0, {}, crc("01 89 01")},
        {"unknown function with bad CRC", hex("01 0C 0000 0000"), 0, {}, {}},
        {"file transfer taken for any address", crc("07 18 0000 0000 0000 0000 0000 0000"), 16,
         crc("07 18 0000 0000 0000 0000 0000 0000"), {}},
        {"directory listing", crc("01 1A 0000 0000"), 8, crc("01 1A 0000 0000"), {}},
        {"PLC message taken without CRC test", plc, 12, plc, {}},
        {"unattached address gets nothing", crc("05 03 0000 0001"), 0, {}, {}},
        {"short frame with good CRC gets exception 1", crc("01 03 00"), 0, {}, crc("01 83 01")},
        {"PLC message longer than the buffer", hex("01 41 0000 FF 00 00"), -1, {}, {}},
        {"one byte", hex("01"), -1, {}, {}},
        {"write header cut short", hex("01 10 00"), -1, {}, {}},
    };
    for (const auto& c : cases) run(c, false);
}

// All 259 declared bytes are sent, so the -1 comes from the length and not from missing bytes. The
// zero CRC is not the cause either: a bad CRC alone would give 0.
TEST(RtuOverTcpReceive, WriteBeyondTheBufferIsRefused) {
    // byte count 250: 259 bytes would not fit the 256-byte buffer
    run({"oversize", cat(hex("01 10 0000 007D FA"), Bytes(252, 0)), -1, {}, {}}, false);
}

TEST(RtuOverTcpReceive, SecondSegmentLongAfterTheFirstClosesTheConnection) {
    Pair p;
    const Bytes f = crc("01 03 0000 000A");
    p.put(Bytes(f.begin(), f.begin() + 4));
    // 300 ms is far beyond the 50 ms that an idle time-out of 0 leaves for the rest of a frame.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        p.put(Bytes(f.begin() + 4, f.end()));
    });
    mbtcp::Link l;
    l.iSock = p.slave;
    auto atts = attachments();
    uint8_t buf[mbtcp::BUF_SIZE] = {};
    // EXPECT and not ASSERT: returning before the join would destroy a running std::thread, which
    // terminates the program.
    EXPECT_EQ(mbtcp::iRecvMsg(l, atts.data(), buf), -1);
    late.join();
}

// Silence on an idle connection is -1, the order to close, and not the 0 of a request that was
// dropped or answered. Both framings must agree on this.
TEST(Receive, NothingWithinTheIdleTimeOut) {
    for (bool mbap : {true, false}) {
        Pair p;
        mbtcp::Link l;
        l.iSock = p.slave;
        l.bMbap = mbap;
        auto atts = attachments();
        uint8_t buf[mbtcp::BUF_SIZE] = {};
        EXPECT_EQ(mbtcp::iRecvMsg(l, atts.data(), buf), -1);
    }
}

// One SocketIo kept across requests, as the connection loop keeps it: the
// wait for a request is the socket's own timed receive, which must neither
// end early on a non-blocking socket nor keep a stale bound.
TEST(Receive, OneSocketIoWaitsForEachRequestOnBlockingAndNonBlockingSockets) {
    for (bool bNonBlocking : {false, true}) {
        SCOPED_TRACE(bNonBlocking ? "non-blocking" : "blocking");
        Pair p;
        if (bNonBlocking) {
            // The flags are read first and O_NONBLOCK is added to them, so the others stay as they
            // were.
            ASSERT_EQ(fcntl(p.slave, F_SETFL, fcntl(p.slave, F_GETFL) | O_NONBLOCK), 0);
        }
        // Made once outside the loop, because SocketIo remembers the time-out it has set on the
        // socket. The second request then runs with that bound already in place.
        mbtcp::SocketIo io(p.slave);
        mbtcp::Link l;
        l.iSock = p.slave;
        l.uIdleSeconds = 5;
        l.bMbap = true;
        auto atts = attachments();
        uint8_t buf[mbtcp::BUF_SIZE] = {};
        for (int k = 0; k < 2; ++k) {
            // The 30 ms delay makes the receiver wait on an empty socket. A plain receive on the
            // non-blocking one would return at once with nothing.
            std::thread late([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                p.put(hex("0001 0000 0006 01 03 0000 0001"));
            });
            const int got = mbtcp::iRecvMsg(l, io, atts.data(), buf);
            // Joined before the ASSERT below, which may leave the test, and before the next round
            // starts another writer on the same Pair.
            late.join();
            ASSERT_EQ(got, 6) << "request " << k;
        }
        l.uIdleSeconds = 0;  // a new bound: nothing waits, nothing is there
        EXPECT_EQ(mbtcp::iRecvMsg(l, io, atts.data(), buf), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        uint8_t one = 0;
        EXPECT_EQ(io.lRecvWithin(&one, 1, 20), -3);  // a short bound after the long one runs out
    }
}

TEST(Receive, PipelinedRequestsAreTakenOneByOne) {
    Pair p;
    // Both requests, 24 bytes, can come in with one receive. What lies beyond the first stays in
    // the Link's abIn, so the second call must get the same Link.
    p.put(cat(hex("0001 0000 0006 01 03 0000 0001"), hex("0002 0000 0006 02 04 0001 0002")));
    mbtcp::Link l;
    l.iSock = p.slave;
    l.bMbap = true;
    auto atts = attachments();
    uint8_t buf[mbtcp::BUF_SIZE] = {};
    ASSERT_EQ(mbtcp::iRecvMsg(l, atts.data(), buf), 6);
    EXPECT_EQ(Bytes(buf, buf + 6), hex("01 03 0000 0001"));
    ASSERT_EQ(mbtcp::iRecvMsg(l, atts.data(), buf), 6);
    EXPECT_EQ(Bytes(buf, buf + 6), hex("02 04 0001 0002"));
    // The second receive has overwritten the first header. vFrameAnswer builds on abPreamble, so
    // an answer must be framed before the next request is received.
    EXPECT_EQ(Bytes(l.abPreamble, l.abPreamble + 6), hex("0002 0000 0006"));
}

TEST(Receive, RequestSplitAcrossSegmentsComesOutWhole) {
    // MBAP: header and two bytes first; RTU: three bytes first.
    for (bool mbap : {true, false}) {
        SCOPED_TRACE(mbap ? "MBAP" : "RTU");
        const Bytes f = mbap ? hex("0001 0000 0006 01 03 0000 000A") : crc("01 03 0000 000A");
        // 8 is the 6 header bytes plus unit and function; 3 leaves the RTU frame in the middle of
        // its address field.
        const size_t cut = mbap ? 8 : 3;
        Pair p;
        p.put(Bytes(f.begin(), f.begin() + cut));
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            p.put(Bytes(f.begin() + cut, f.end()));
        });
        mbtcp::Link l;
        l.iSock = p.slave;
        l.uIdleSeconds = 5;
        l.bMbap = mbap;
        auto atts = attachments();
        uint8_t buf[mbtcp::BUF_SIZE] = {};
        const int want = mbap ? 6 : 8;
        const int got = mbtcp::iRecvMsg(l, atts.data(), buf);
        late.join();
        ASSERT_EQ(got, want);
        // Counting back from the end fits both framings: the last 6 of 12 bytes leave out the MBAP
        // header, and the last 8 of 8 are the whole RTU frame with its CRC.
        EXPECT_EQ(Bytes(buf, buf + want), Bytes(f.end() - want, f.end()));
    }
}

TEST(Receive, PipelinedRtuFramesAreTakenOneByOne) {
    Pair p;
    // Three ways to a length: a read is always 8 bytes, a write is 7 + 2 data bytes + 2 CRC = 11,
    // and the identity request is 4. One wrong length would make the next frame start at the wrong
    // byte.
    const Bytes a = crc("01 03 0000 0001"), b = crc("02 10 0000 0001 02 1234"), c = crc("01 11");
    p.put(cat(cat(a, b), c));
    mbtcp::Link l;
    l.iSock = p.slave;
    auto atts = attachments();
    uint8_t buf[mbtcp::BUF_SIZE] = {};
    ASSERT_EQ(mbtcp::iRecvMsg(l, atts.data(), buf), 8);
    EXPECT_EQ(Bytes(buf, buf + 8), a);
    ASSERT_EQ(mbtcp::iRecvMsg(l, atts.data(), buf), 11);
    EXPECT_EQ(Bytes(buf, buf + 11), b);
    EXPECT_EQ(mbtcp::iRecvMsg(l, atts.data(), buf), 0);  // identity, answered here
    EXPECT_EQ(p.answered(), crc("01 11 05 00 FF 01 02 00"));
    EXPECT_EQ(mbtcp::iRecvMsg(l, atts.data(), buf), -1);  // nothing more within the time-out
}

// Requests split across TCP segments, on the scripted connection: each row
// gives the segments as (milliseconds after the first, bytes).
struct Split {
    const char* name;
    bool mbap;
    // In seconds. The time for the rest of a request is this value kept within 50 and 3000 ms: 30
    // gives 3000 and 1 gives 1000, so the late rows use gaps of 3100 and 1100 ms.
    uint32_t idle;
    std::vector<std::pair<int64_t, Bytes>> segments;
    int result;
    int err;        // errno when the result is -1
    Bytes toEngine;  // when result > 0
    Bytes answer;    // sent by the receiver itself
};

// Byte k arrives at k x gap: 12 bytes with a gap of 10 end at 110 ms.
std::vector<std::pair<int64_t, Bytes>> bytewise(const Bytes& b, int64_t gap) {
    std::vector<std::pair<int64_t, Bytes>> out;
    for (size_t k = 0; k < b.size(); ++k) out.push_back({static_cast<int64_t>(k) * gap, Bytes{b[k]}});
    return out;
}

// Each entry (ms, to) delivers the bytes up to offset to; whatever is left arrives at the time of
// the last entry. Thus {{0, 3}, {200, 3}} gives 3 bytes at 0 ms, an empty piece that vAt drops,
// and the rest at 200 ms. Times and offsets must not decrease, and no offset may pass the end of
// b.
std::vector<std::pair<int64_t, Bytes>> cuts(const Bytes& b, std::vector<std::pair<int64_t, size_t>> at) {
    std::vector<std::pair<int64_t, Bytes>> out;
    size_t from = 0;
    for (auto [ms, to] : at) {
        out.push_back({ms, Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to))});
        from = to;
    }
    out.push_back({at.empty() ? 0 : at.back().first, Bytes(b.begin() + static_cast<long>(from), b.end())});
    return out;
}

TEST(SplitReceive, Table) {
    const Bytes read = hex("0001 0000 0006 01 03 0000 000A");
    const Bytes rtuRead = crc("01 03 0000 000A");
    const Bytes write10 = crc("01 10 0000 000A 14" + std::string(40, '0'));
    const Bytes plc = hex("01 41 0000 03 AA BB CC 00 00 00 00");
    // The same unknown function 63 ends in two ways. With length 5 the body fits the buffer, so it
    // is read whole and answered with exception 1; with FFFF (65535) it cannot be skipped that way
    // and the connection ends with EPROTO.
    const Split rows[] = {
        {"MBAP one byte per segment, 10 ms apart", true, 30, bytewise(read, 10), 6, 0, hex("01 03 0000 000A"), {}},
        {"MBAP split inside the header", true, 30, cuts(read, {{0, 3}, {200, 3}}), 6, 0, hex("01 03 0000 000A"), {}},
        {"MBAP split after the header, 200 ms gap", true, 30, cuts(read, {{0, 6}, {200, 6}}), 6, 0,
         hex("01 03 0000 000A"), {}},
        {"MBAP split after the unit byte", true, 30, cuts(read, {{0, 7}, {200, 7}}), 6, 0, hex("01 03 0000 000A"), {}},
        {"MBAP body gap beyond the bound", true, 30, cuts(read, {{0, 8}, {3100, 8}}), -1, ETIMEDOUT, {}, {}},
        {"MBAP bound is the idle time-out when shorter", true, 1, cuts(read, {{0, 8}, {1100, 8}}), -1, ETIMEDOUT, {},
         {}},
        {"MBAP protocol id 1 is not Modbus", true, 30, {{0, hex("0001 0001 0006 01 03 0000 000A")}}, -1, EPROTO, {}, {}},
        {"MBAP huge length with an unknown function", true, 30, {{0, cat(hex("0001 0000 FFFF 01 63"), Bytes(60, 0))}},
         -1, EPROTO, {}, {}},
        {"MBAP length 1", true, 30, {{0, hex("0001 0000 0001 01 03 0000 000A")}}, -1, EPROTO, {}, {}},
        {"MBAP unknown function split: refused whole", true, 30,
         cuts(hex("0005 0000 0005 01 63 AA BB CC"), {{0, 8}, {300, 8}}), 0, 0, {}, hex("0005 0000 0003 01 E3 01")},
        {"MBAP peer closes inside the body", true, 30, {{0, hex("0001 0000 0006 01 03")}}, -1, ECONNRESET, {}, {}},
        {"RTU one byte per segment, 10 ms apart", false, 30, bytewise(rtuRead, 10), 8, 0, rtuRead, {}},
        {"RTU write split in the header and the data", false, 30, cuts(write10, {{0, 3}, {200, 7}, {400, 20}}), 29, 0,
         write10, {}},
        {"RTU PLC message split before its count", false, 30, cuts(plc, {{0, 4}, {250, 4}}), 12, 0, plc, {}},
        {"RTU identity split", false, 30, cuts(crc("01 11"), {{0, 2}, {100, 2}}), 0, 0, {}, crc("01 11 05 00 FF 01 02 00")},
        {"RTU rest beyond the bound", false, 30, cuts(rtuRead, {{0, 4}, {3100, 4}}), -1, ETIMEDOUT, {}, {}},
        {"RTU frame longer than the buffer", false, 30, {{0, hex("01 41 0000 FF 00 00")}}, -1, EMSGSIZE, {}, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        mbtcp_test::FakeNetIo io;
        for (const auto& [ms, b] : r.segments) io.vAt(ms, b);
        // Without this the script goes silent after its last piece, which the ETIMEDOUT rows
        // depend on. Only the ECONNRESET row needs a peer that closes.
        if (r.err == ECONNRESET) io.vCloseAtEnd();
        mbtcp::Link l;
        l.uIdleSeconds = r.idle;
        l.bMbap = r.mbap;
        auto atts = attachments();
        uint8_t buf[mbtcp::BUF_SIZE] = {};
        // Cleared so that a value left by an earlier row cannot pass for the one expected here.
        errno = 0;
        EXPECT_EQ(mbtcp::iRecvMsg(l, io, atts.data(), buf), r.result);
        if (r.result < 0) {
            EXPECT_EQ(errno, r.err) << std::strerror(errno);
        }
        if (r.result > 0) {
            EXPECT_EQ(Bytes(buf, buf + r.toEngine.size()), r.toEngine);
        }
        // io is new for each row, so sent holds this row's answer alone, and an empty one means
        // silence.
        EXPECT_EQ(io.sent, r.answer);
    }
}

// An unknown function with a length the buffer takes is read to its end, so
// the request behind it is read from its own first byte.
TEST(SplitReceive, RefusedRequestKeepsTheStreamInStep) {
    mbtcp_test::FakeNetIo io;
    // Length 0011 is 17: unit, function and 15 filler bytes. If the receiver stopped at the
    // unknown function, the filler would be read as the next header.
    const Bytes refused = cat(hex("0007 0000 0011 01 63"), Bytes(15, 0x03));  // body full of "function 3"
    const Bytes next = hex("0008 0000 0006 01 03 0000 0001");
    io.vAt(0, Bytes(refused.begin(), refused.begin() + 9));
    // The end of the refused request and all of the next one form a single piece, so the cut
    // between them must come from the length and not from how the bytes arrive.
    io.vAt(100, cat(Bytes(refused.begin() + 9, refused.end()), next));
    mbtcp::Link l;
    l.uIdleSeconds = 30;
    l.bMbap = true;
    auto atts = attachments();
    uint8_t buf[mbtcp::BUF_SIZE] = {};
    EXPECT_EQ(mbtcp::iRecvMsg(l, io, atts.data(), buf), 0);
    EXPECT_EQ(io.sent, hex("0007 0000 0003 01 E3 01"));
    ASSERT_EQ(mbtcp::iRecvMsg(l, io, atts.data(), buf), 6);
    EXPECT_EQ(Bytes(buf, buf + 6), hex("01 03 0000 0001"));
    EXPECT_EQ(Bytes(l.abPreamble, l.abPreamble + 6), hex("0008 0000 0006"));
}

// The cutter takes only its own request's bytes, whatever the pieces.
TEST(RequestCutter, TakesExactlyOneRequestFromAnyPieces) {
    // 13 and 8 bytes, 21 in all. The piece sizes run from single bytes to both frames at once.
    const Bytes two = cat(crc("01 10 0000 0002 04 0001 0002"), crc("01 03 0000 0001"));
    for (size_t piece = 1; piece <= two.size(); ++piece) {
        SCOPED_TRACE(piece);
        uint8_t buf[mbtcp::BUF_SIZE] = {};
        // No header buffer is needed, because in RTU framing the whole frame goes to buf.
        mbtcp::RequestCutter c(false, nullptr, buf);
        // Advances by what uFeed reports as taken, not by what was offered. The loop ends only
        // because uFeed takes at least one byte while the request is unfinished.
        size_t used = 0;
        while (!c.bEnded() && used < two.size()) used += c.uFeed(two.data() + used, std::min(piece, two.size() - used));
        ASSERT_EQ(c.eState(), mbtcp::RxState::Done);
        // Also with a piece of 21 bytes, where 8 more are on offer, only the first frame's 13 may
        // be taken.
        EXPECT_EQ(used, 13u);
        EXPECT_EQ(Bytes(buf, buf + c.uHeld()), crc("01 10 0000 0002 04 0001 0002"));
    }
}

// A Link as it stands after a receive, with the request's header in abPreamble. It has no socket,
// since framing an answer only reads the header and the mode.
mbtcp::Link mbapLink(const std::string& head) {
    mbtcp::Link l;
    l.bMbap = true;
    const Bytes h = hex(head);
    std::memcpy(l.abPreamble, h.data(), h.size());
    return l;
}

TEST(Answer, Table) {
    struct A {
        const char* name;
        mbtcp::Link link;
        Bytes engine;
        Bytes sent;
    };
    mbtcp::Link rtu;
    // The transaction number 1234 is kept and the length becomes that of the answer, 5. The
    // request length 0106 has a high byte that is not zero, so the second row fails if only the
    // low byte is replaced.
    const A cases[] = {
        {"MBAP", mbapLink("1234 0000 0006"), hex("01 03 02 000B"), hex("1234 0000 0005 01 03 02 000B")},
        {"MBAP sets both length bytes", mbapLink("0001 0000 0106"), hex("01 83 02"), hex("0001 0000 0003 01 83 02")},
        {"RTU", rtu, hex("01 03 02 000B"), crc("01 03 02 000B")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mbtcp::vFrameAnswer(c.link, c.engine.data(), c.engine.size()), c.sent);
    }
    // 250 bytes of engine answer: the MBAP length is 250 in both bytes
    Bytes big(250, 7);
    // 6 header bytes + 250 of answer = 256.
    const Bytes out = mbtcp::vFrameAnswer(mbapLink("0001 0000 0006"), big.data(), big.size());
    ASSERT_EQ(out.size(), 256u);
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[5], 250);
}

TEST(Answer, PlcMessageIsPaddedTo256BytesWithoutCrc) {
    const Bytes r = hex("01 41 0000 02 AA BB");
    const Bytes out = mbtcp::vFrameAnswer(mbtcp::Link{}, r.data(), r.size());
    ASSERT_EQ(out.size(), 256u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), r);
    // 256 - 7 = 249 zeros: a CRC behind the answer would show up here, and so would stale bytes.
    EXPECT_EQ(Bytes(out.begin() + 7, out.end()), Bytes(249, 0));
}

TEST(Answer, EngineErrorTable) {
    // Function 3 becomes 83 in both framings, but the code differs: 4 for MBAP, 3 for RTU. The
    // MBAP length is 3 whatever the request's was.
    EXPECT_EQ(mbtcp::vEngineErrorAnswer(mbapLink("00AA 0000 0006"), 1, 3), hex("00AA 0000 0003 01 83 04"));
    EXPECT_EQ(mbtcp::vEngineErrorAnswer(mbtcp::Link{}, 1, 3), crc("01 83 03"));
}

// The per-request clock keeps the zone's offset for a minute: it must give
// what the full conversion gives, east and west of UTC.
TEST(Counters, LocalClockGivesTheZonesLocalTime) {
    const char* old = std::getenv("TZ");
    // Copied at once, since setenv may invalidate the string old points to. Later old serves only
    // to tell whether TZ was set.
    const std::string saved = old ? old : "";
    // In POSIX TZ strings the sign counts westward: XYZ-3 is 3 hours ahead of UTC and ABC+5 is 5
    // hours behind it.
    for (const char* tz : {"XYZ-3", "ABC+5", "UTC0"}) {
        SCOPED_TRACE(tz);
        setenv("TZ", tz, 1);
        tzset();
        // A new clock for each zone, because a clock that has already read the time may go on
        // using the previous zone's offset.
        mbtcp::LocalClock clock;
        const int32_t a = mbtcp::lLocalNow();
        // Taken between two full conversions, so a second that ticks over in the meantime cannot
        // fail the test.
        const int32_t b = clock.lNow();
        const int32_t c = mbtcp::lLocalNow();
        EXPECT_GE(b, a);
        EXPECT_LE(b, c);
        const int32_t want = std::string(tz) == "XYZ-3" ? 3 * 3600 : std::string(tz) == "ABC+5" ? -5 * 3600 : 0;
        EXPECT_NEAR(clock.lNow() - static_cast<int32_t>(time(nullptr)), want, 1);  // a second may tick between
    }
    // An unset TZ and an empty one mean different things to the C library, so an unset one is
    // removed again and not set to "".
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // Makes the C library take up the restored zone for the tests that follow in this process.
    tzset();
}

TEST(Counters, RequestCounterRestartsAfter65535) {
    mbtcp::Counters c;
    // One below the limit, so that two polls show both sides of it: 65535 is still counted, and
    // the next gives 1 and not 0.
    c.lPollRecv = 65534;
    c.lRespSent = 100;
    c.vPoll(5);
    EXPECT_EQ(c.lPollRecv, 65535);
    EXPECT_EQ(c.lRespSent, 100);
    c.vPoll(6);
    EXPECT_EQ(c.lPollRecv, 1);
    EXPECT_EQ(c.lRespSent, 0);
    EXPECT_EQ(c.lLastPoll, 6);
}

TEST(StatusReply, LayoutWithTwoAttachments) {
    std::vector<SlaveAttach> atts(3);
    atts[0].lSlaveAddr = 1, atts[0].wChannel = 2, atts[0].wRtu = 5;
    // FFFF checks that the channel goes out as a full 16-bit value.
    atts[1].lSlaveAddr = 9, atts[1].wChannel = 0xFFFF, atts[1].wRtu = 3;
    mbtcp::Counters c{7, 6, 1234};
    ModuleMessage m{};
    const uint32_t local = 0x0100007F, peer = 0x0201A8C0;  // network order in memory
    const size_t len = mbtcp::uStatusReply(&m, 5, c, atts.data(), local, peer);
    EXPECT_EQ(len, 48u + 16u);
    // Numbers are little-endian: 1234 is 04D2 and goes out as D2040000. After the count of 2 come
    // 8 bytes for each attachment, then the link kind 3 (LINK_KIND_TCP) and the two addresses in
    // network order.
    const Bytes want = cat(hex("00000000 05000000 07000000 06000000 D2040000 02000000"
                               "01000000 0200 0500 09000000 FFFF 0300 03000000"),
                           hex("7F000001 C0A80102"));
    // The send length counts 12 bytes that are not in abData: 64 - 12 = 52, made up of 24 bytes
    // before the attachments, 16 for them, 4 for the link kind and 8 for the addresses.
    EXPECT_EQ(Bytes(m.abData, m.abData + (len - 12)), want);
}

}  // namespace
