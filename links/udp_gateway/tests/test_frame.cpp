#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <random>
#include <string>
#include <vector>

#include "line_speed_check.hpp"
#include "pty_root.hpp"
#include "serial.hpp"
#include "frame.hpp"
#include "hex_bytes.hpp"
#include "peers.hpp"
#include "saltrune/byte_scramble.hpp"
#include "serial.hpp"

using namespace udpgw;
using modbus_test::Bytes;
using modbus_test::hex;

namespace {

Bytes build(const Bytes& data, uint32_t poll, const std::string& text, bool resp) {
    Bytes out(data.size() + text.size() + 64 + FRAME_MAX);
    const size_t L = uBuildFrame(data.data(), data.size(), poll, text, resp, out.data(), out.size());
    out.resize(L);
    return out;
}

struct Got {
    Opened how;
    Bytes data;
    uint32_t poll;
};

Got open(const Bytes& f, uint32_t mode, const std::string& text, uint32_t expect, size_t size = 1024) {
    std::vector<uint8_t> work;
    FrameData fd;
    const Opened o = eOpenFrame(f.data(), f.size(), work, size, mode, text, expect, fd);
    Got g{o, {}, fd.uPoll};
    if (o == Opened::Ok) g.data.assign(work.begin() + fd.uOff, work.begin() + fd.uOff + fd.uLen);
    return g;
}

}  // namespace

TEST(UdpFrame, LayoutOfAPlainFrame) {
    // Random data does not compress: method 0, L = 9 + T + D, end byte.
    std::mt19937 rng(1);
    Bytes d(40);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    const Bytes f = build(d, 0x11223344, "HDR", false);
    ASSERT_EQ(f.size(), 9u + 3 + 40);
    EXPECT_EQ(f[0], 0x00);
    EXPECT_EQ(f[1], f.size());
    EXPECT_EQ(f.back(), 0x5A);
    Bytes body(f.begin() + 2, f.end() - 1);
    saltrune::vUnscrambleChain(body.data(), static_cast<int16_t>(body.size()));
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 7), hex("44 33 22 11 48 44 52"));
    EXPECT_EQ(Bytes(body.begin() + 7, body.end() - 2), d);
}

TEST(UdpFrame, MasterAndResponderTable) {
    const Bytes data = hex("01 03 00 00 00 0A C5 CD");
    const Bytes text40(40, 'x');  // a long header text: compresses
    struct Case {
        uint32_t sendMode;  // who built it
        uint32_t recvMode;
        std::string sendText, recvText;
        uint32_t poll, expect;
        Opened want;
    };
    const std::vector<Case> cases = {
        {MODE_MASTER, MODE_RESPONDER, "PLANT7", "PLANT7", 100, 0, Opened::Ok},
        {MODE_RESPONDER, MODE_MASTER, "PLANT7", "PLANT7", 100, 100, Opened::Ok},
        {MODE_RESPONDER, MODE_MASTER, "PLANT7", "PLANT7", 99, 100, Opened::BadStamp},   // replayed answer
        {MODE_RESPONDER, MODE_MASTER, "PLANT7", "PLANT8", 100, 100, Opened::BadHeader},
        {MODE_MASTER, MODE_RESPONDER, "PLANT7", "PLANT8", 100, 0, Opened::BadHeader},
        {MODE_MASTER, MODE_MASTER, "PLANT7", "PLANT7", 100, 100, Opened::BadHeader},    // not complemented
        {MODE_SENDER, MODE_LISTENER, "", "", 5, 0, Opened::Ok},
        {MODE_MASTER, MODE_RESPONDER, std::string(40, 'x'), std::string(40, 'x'), 7, 0, Opened::Ok},
    };
    for (const auto& c : cases) {
        const Bytes f = build(data, c.poll, c.sendText, c.sendMode == MODE_RESPONDER);
        const Got g = open(f, c.recvMode, c.recvText, c.expect);
        EXPECT_EQ(g.how, c.want) << c.sendMode << "->" << c.recvMode << " " << c.sendText;
        if (c.want == Opened::Ok) {
            EXPECT_EQ(g.data, data);
            EXPECT_EQ(g.poll, c.poll);
        }
    }
    EXPECT_NE(build(data, 7, std::string(40, 'x'), false)[0] & 0xC0, 0);  // compressed
}

TEST(UdpFrame, DamagedFramesAreRefused) {
    const Bytes f = build(hex("41 42 43 44"), 9, "", false);
    for (size_t k = 2; k + 1 < f.size(); ++k) {
        Bytes g = f;
        g[k] ^= 0x10;
        EXPECT_NE(open(g, MODE_LISTENER, "", 0).how, Opened::Ok) << k;
    }
    EXPECT_EQ(open(hex("00 03 5A"), MODE_LISTENER, "", 0).how, Opened::Short);
    // Method bits say packed, body is plain: expansion fails, CRC refuses it.
    Bytes m = f;
    m[0] |= 0x40;
    EXPECT_EQ(open(m, MODE_LISTENER, "", 0).how, Opened::BadCrc);
}

TEST(UdpFrame, LengthLimits) {
    // Data beyond what a 10-bit length carries is not framed.
    const Bytes big(uFrameDataMax(4) + 1, 0);
    Bytes out(2048);
    EXPECT_EQ(uBuildFrame(big.data(), big.size(), 1, "ABCD", false, out.data(), out.size()), 0u);
    std::mt19937 rng(2);
    Bytes most(uFrameDataMax(4));
    for (auto& b : most) b = static_cast<uint8_t>(rng());
    const Bytes f = build(most, 1, "ABCD", false);
    EXPECT_EQ(f.size(), FRAME_MAX);
    EXPECT_EQ(open(f, MODE_LISTENER, "ABCD", 0, 1024).data, most);
}

TEST(UdpFrame, ReassemblyTable) {
    const Bytes a = build(hex("01 02 03"), 1, "", false);
    const Bytes b = build(hex("04 05 06 07"), 2, "", false);
    auto feed = [](Reassembly& rx, const Bytes& d) {
        std::copy(d.begin(), d.end(), rx.pTail());
        rx.vReceived(d.size(), 0);
    };
    auto frames = [](Reassembly& rx) {
        std::vector<Bytes> out;
        Bytes f;
        for (;;) {
            const auto st = rx.eNext(f);
            if (st == Reassembly::Step::Need) return out;
            if (st == Reassembly::Step::Frame) out.push_back(f);
        }
    };
    {   // split over three datagrams
        Reassembly rx(1024);
        feed(rx, Bytes(a.begin(), a.begin() + 1));
        EXPECT_TRUE(frames(rx).empty());
        feed(rx, Bytes(a.begin() + 1, a.begin() + 5));
        EXPECT_TRUE(frames(rx).empty());
        feed(rx, Bytes(a.begin() + 5, a.end()));
        EXPECT_EQ(frames(rx), std::vector<Bytes>{a});
        EXPECT_EQ(rx.uHeld(), 0u);
    }
    {   // the end of one and the start of the next in one datagram
        Reassembly rx(1024);
        Bytes d = a;
        d.insert(d.end(), b.begin(), b.begin() + 4);
        feed(rx, d);
        EXPECT_EQ(frames(rx), std::vector<Bytes>{a});
        feed(rx, Bytes(b.begin() + 4, b.end()));
        EXPECT_EQ(frames(rx), std::vector<Bytes>{b});
    }
    {   // junk (0xC0 start) before a frame: resynchronised onto it
        Reassembly rx(1024);
        Bytes d = hex("C1 00");
        d.insert(d.end(), a.begin(), a.end());
        feed(rx, d);
        EXPECT_EQ(frames(rx), std::vector<Bytes>{a});
    }
    {   // a length above the size, or below the smallest frame, is refused
        Reassembly rx(20);
        feed(rx, hex("00 15 00 00"));
        EXPECT_TRUE(frames(rx).empty());
        EXPECT_LT(rx.uHeld(), 4u);
        Reassembly rx2(1024);
        feed(rx2, hex("00 02 5A 00"));
        EXPECT_TRUE(frames(rx2).empty());
    }
    {   // a frame of exactly the size passes; the room never exceeds it
        Reassembly rx(a.size());
        EXPECT_EQ(rx.uRoom(), a.size());
        feed(rx, a);
        EXPECT_EQ(frames(rx), std::vector<Bytes>{a});
    }
}

namespace {

void feedAt(Reassembly& rx, const Bytes& d, long lNowMs) {
    std::copy(d.begin(), d.end(), rx.pTail());
    rx.vReceived(d.size(), lNowMs);
}

std::vector<Bytes> framesOf(Reassembly& rx) {
    std::vector<Bytes> out;
    Bytes f;
    for (;;) {
        const auto st = rx.eNext(f);
        if (st == Reassembly::Step::Need) return out;
        if (st == Reassembly::Step::Frame) out.push_back(f);
    }
}

}  // namespace

// A frame that cannot complete is held for a bounded time from its first
// byte, however often more bytes come, and a frame behind it then passes.
TEST(UdpFrame, IncompleteFrameHeldForABoundedTime) {
    const Bytes poll = build(hex("01 03 00 00 00 02 C4 0B"), 7, "", false);
    const long H = Reassembly::HOLD_MS;
    {   // one "03 ff" datagram (1023 bytes claimed), then polls from the same sender
        Reassembly rx(1024);
        feedAt(rx, hex("03 ff"), 1000);
        feedAt(rx, poll, 1010);
        EXPECT_TRUE(framesOf(rx).empty());
        EXPECT_FALSE(rx.bExpire(1000 + H - 1));
        feedAt(rx, poll, 1000 + H - 1);  // more bytes do not extend the bound
        EXPECT_TRUE(rx.bExpire(1000 + H));
        const std::vector<Bytes> got = framesOf(rx);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), poll);  // the first poll behind the stale start
        EXPECT_FALSE(rx.bExpire(1000 + H + 1));
    }
    {   // a frame split over datagrams within the bound completes
        Reassembly rx(1024);
        feedAt(rx, Bytes(poll.begin(), poll.begin() + 3), 50);
        EXPECT_FALSE(rx.bExpire(50 + H - 1));
        feedAt(rx, Bytes(poll.begin() + 3, poll.end()), 50 + H - 1);
        EXPECT_EQ(framesOf(rx), std::vector<Bytes>{poll});
        EXPECT_EQ(rx.uHeld(), 0u);
        EXPECT_FALSE(rx.bExpire(50 + 10 * H));  // nothing held: nothing to drop
    }
    {   // the start of a second frame behind a complete one is timed from its own datagram
        Reassembly rx(1024);
        Bytes d = poll;
        d.insert(d.end(), poll.begin(), poll.begin() + 3);
        feedAt(rx, d, 0);
        EXPECT_EQ(framesOf(rx), std::vector<Bytes>{poll});
        feedAt(rx, hex("00"), H - 1);
        EXPECT_TRUE(rx.bExpire(H));
        EXPECT_TRUE(framesOf(rx).empty());
        EXPECT_EQ(rx.uHeld(), 0u);
    }
}

// One sender's incomplete frame holds nobody else's; the senders held are bounded.
TEST(UdpFrame, ReassemblyPerSender) {
    const Bytes poll = build(hex("01 03 00 00 00 02 C4 0B"), 7, "", false);
    const uint64_t hostile = 1, master = 2;
    {
        SenderReassembly rx(1024);
        feedAt(rx.xFor(hostile), hex("03 ff"), 0);
        EXPECT_TRUE(framesOf(rx.xFor(hostile)).empty());
        Reassembly& m = rx.xFor(master);
        feedAt(m, poll, 1);
        EXPECT_EQ(framesOf(m), std::vector<Bytes>{poll});
        EXPECT_EQ(rx.uHolding(), 1u);
        // The same sender finds its own held bytes again.
        EXPECT_EQ(rx.xFor(hostile).uHeld(), 2u);
        std::vector<uint64_t> expired;
        rx.vExpire(Reassembly::HOLD_MS, [&](uint64_t k, Reassembly&) { expired.push_back(k); });
        EXPECT_EQ(expired, std::vector<uint64_t>{hostile});
        EXPECT_EQ(rx.uHolding(), 0u);
    }
    {   // a flood of senders leaving partial frames: the oldest gives way, the table stays bounded
        SenderReassembly rx(1024, 4);
        for (uint64_t k = 10; k < 30; ++k) feedAt(rx.xFor(k), hex("03 ff"), static_cast<long>(k));
        EXPECT_EQ(rx.uHolding(), 4u);
        EXPECT_EQ(rx.xFor(29).uHeld(), 2u);
        EXPECT_EQ(rx.xFor(10).uHeld(), 0u);  // given way long ago
        Reassembly& m = rx.xFor(master);
        feedAt(m, poll, 40);
        EXPECT_EQ(framesOf(m), std::vector<Bytes>{poll});
    }
}

TEST(UdpFrame, ClockStepTable) {
    struct Case {
        long ahead;  // responder clock minus poll time
        ClockStep want;
        long to;     // new clock minus poll time
    };
    const Case cases[] = {
        {0, ClockStep::Keep, 0},    {1, ClockStep::Keep, 1},    {3, ClockStep::Set, 2},
        {50, ClockStep::Set, 5},    {200, ClockStep::Set, 20},  {-7, ClockStep::Set, 0},
        {-100000, ClockStep::Refused, 0},
    };
    const uint32_t P = 1700000000;
    for (const auto& c : cases) {
        timeval now{static_cast<time_t>(P + c.ahead), 400000}, to{};
        EXPECT_EQ(eClockStep(P, now, to), c.want) << c.ahead;
        if (c.want == ClockStep::Set) {
            EXPECT_EQ(to.tv_sec - P, c.to) << c.ahead;
        }
    }
}

// A Modbus TCP request goes to a converting driver port in the line's form;
// anything else goes unchanged (empty want) and leaves no header behind.
TEST(UdpFrame, ModbusRequestToSerialForm) {
    struct Case {
        const char* name;
        uint32_t flags;
        const char* datagram;
        Bytes want;
    };
    const char* req = "12 34 00 00 00 06 11 03 00 6B 00 01";
    const Case cases[] = {
        {"rtu", FLAG_MB_RTU, req, hex("11 03 00 6B 00 01 F7 46")},
        {"ascii", FLAG_MB_ASCII, req, modbus_test::bytesOf(":1103006B000180\r\n")},
        {"ascii wins", FLAG_MB_ASCII | FLAG_MB_RTU, req, modbus_test::bytesOf(":1103006B000180\r\n")},
        {"no conversion", 0, req, {}},
        {"tty port", FLAG_MB_RTU | FLAG_TTY, req, {}},
        {"protocol 1", FLAG_MB_RTU, "12 34 00 01 00 06 11 03 00 6B 00 01", {}},
        {"length short", FLAG_MB_RTU, "12 34 00 00 00 05 11 03 00 6B 00 01", {}},
        {"length long", FLAG_MB_RTU, "12 34 00 00 00 07 11 03 00 6B 00 01", {}},
        {"unit only", FLAG_MB_RTU, "12 34 00 00 00 01 11", {}},
        {"head cut", FLAG_MB_RTU, "12 34 00 00 00", {}},
        {"plain text", FLAG_MB_RTU, "68 65 6C 6C 6F", {}},
    };
    for (const auto& c : cases) {
        SerialSide s;
        s.uFlags = c.flags;
        const Bytes d = hex(c.datagram);
        Bytes out(SERIAL_REQUEST_MAX);
        out.resize(uSerialRequest(s, d.data(), d.size(), out.data(), out.size()));
        EXPECT_EQ(out, c.want) << c.name;
        EXPECT_EQ(s.bHaveHeader, !c.want.empty()) << c.name;
    }
    // The longest PDU fits the buffer in ASCII; one byte more is no request.
    SerialSide s;
    s.uFlags = FLAG_MB_ASCII;
    Bytes big = hex("00 01 00 00 00 FE 01 10");
    big.resize(6 + 254, 0x5A);
    Bytes out(SERIAL_REQUEST_MAX);
    EXPECT_EQ(uSerialRequest(s, big.data(), big.size(), out.data(), out.size()), SERIAL_REQUEST_MAX);
    EXPECT_EQ(out.back(), '\n');
    big[5] = 0xFF;
    big.push_back(0x5A);
    EXPECT_EQ(uSerialRequest(s, big.data(), big.size(), out.data(), out.size()), 0u);
}

TEST(UdpFrame, ModbusAnswerConversion) {
    SerialSide s;
    s.uFlags = FLAG_MB_RTU;
    const Bytes req = hex("12 34 00 00 00 06 11 03 00 6B 00 01");
    uint8_t line[SERIAL_REQUEST_MAX];
    ASSERT_GT(uSerialRequest(s, req.data(), req.size(), line, sizeof line), 0u);
    ASSERT_TRUE(s.bHaveHeader);
    Bytes out(64);
    const Bytes rtu = modbus_test::withCrc(hex("11 03 02 00 2A"));
    const int n = iConvertRtu(s, rtu.data(), rtu.size(), out.data());
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(out, hex("12 34 00 00 00 05 11 03 02 00 2A"));
    Bytes bad = rtu;
    bad[3] ^= 1;
    EXPECT_EQ(iConvertRtu(s, bad.data(), bad.size(), out.data()), 0);
    // ASCII: ":" hex pairs, LRC, CR LF; 13 characters or fewer are dropped.
    Bytes asc = modbus_test::bytesOf(":110302002AC0\r\n");
    Bytes o2(64);
    const int k = iConvertAscii(s, asc.data(), asc.size(), o2.data());
    o2.resize(static_cast<size_t>(k > 0 ? k : 0));
    EXPECT_EQ(o2, hex("12 34 00 00 00 05 11 03 02 00 2A"));
    Bytes shortAns = modbus_test::bytesOf(":1183027A\r\n");
    EXPECT_EQ(iConvertAscii(s, shortAns.data(), shortAns.size(), o2.data()), 0);
}

TEST(UdpFrame, PeerList) {
    PeerList p;
    EXPECT_FALSE(p.bConfigured());
    EXPECT_EQ(p.iParse("127.0.0.1\n# comment\n  10.1.2.3  # the master\n\n"), 2);
    EXPECT_TRUE(p.bAllows(htonl(0x7F000001)));
    EXPECT_TRUE(p.bAllows(htonl(0x0A010203)));
    EXPECT_FALSE(p.bAllows(htonl(0x7F000002)));
    EXPECT_EQ(p.iParse("127.0.0.1\nnot-an-address\n"), -1);
    EXPECT_TRUE(p.bConfigured());
    EXPECT_FALSE(p.bAllows(htonl(0x7F000001)));
}

// Every rate of the line-speed table reaches a tty port as configured (600
// and 230400 once became 1200); an unknown one opens nothing and says why.
TEST(UdpGatewaySerial, EveryConfiguredSpeedIsTheLinesSpeed) {
    PtyRoot pty(2);
    ASSERT_TRUE(pty.bOk());
    udpgw::GwPort p;
    p.claim.lPort = 2;
    p.claim.settings.word = 8;
    vCheckLineSpeeds(
        pty, "UDPGW", [&](uint32_t uBaud) { p.claim.settings.baud = uBaud; }, [&] { return udpgw::lStartComm(p); });
}
