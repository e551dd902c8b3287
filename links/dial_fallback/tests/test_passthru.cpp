/*
 * Drives PassThru through a fake PassIo and ModemFrame byte by byte, and checks what comes out.
 * FakeIo records sends, modem writes and reports, and its unread list decides whether a task still
 * has a request waiting. The helper reply() fills a message as a task would send it, and the tests
 * pass it to vHandle and then look at the recorded calls and the channel states.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hex_bytes.hpp"
#include "modem_frame.hpp"
#include "passthru.hpp"
#include "saltrune/commands.hpp"

using namespace dialfb;
using modbus_test::Bytes;
using modbus_test::hex;

namespace {

// One recorded bSend, with the RTU word and the frame already taken out of the payload.
struct Sent {
    int32_t qid;
    int32_t rtu;
    Bytes frame;
    bool wait;
};

class FakeIo : public PassIo {
public:
    bool bSend(int32_t qid, const ModuleMessage& m, size_t uLen, bool bWait) override {
        // The payload is uLen less 12 bytes. It opens with the RTU word and the byte count, 4
        // bytes each, so the frame starts at offset 8.
        saltrune::ByteReader r(m.abData, uLen - 12);
        const int32_t rtu = r.i32();
        const uint32_t n = r.u32();
        sent.push_back({qid, rtu, Bytes(m.abData + 8, m.abData + 8 + n), bWait});
        return true;
    }
    bool bTakeUnread(int32_t qid) override {
        for (auto it = unread.begin(); it != unread.end(); ++it)
            if (*it == qid) {
                // One entry stands for one unread message, so a second take from the same queue
                // fails unless the test lists it twice.
                unread.erase(it);
                return true;
            }
        return false;
    }
    void vModemWrite(const uint8_t* p, size_t n) override { modem.emplace_back(p, p + n); }
    void vReport(int a) override { reports.push_back(a); }
    int32_t iOwnQid() const override { return 99; }
    std::vector<Sent> sent;
    std::vector<int32_t> unread;
    std::vector<Bytes> modem;
    std::vector<int> reports;
};

// A master's answer to a pass-through, as received on the own queue.
size_t reply(ModuleMessage& m, int32_t from, const Bytes& data, uint32_t cmd = CMD_PASS_THRU | MSG_REPLY,
             int lenSkew = 0) {
    m = ModuleMessage{};
    m.lType = 4;
    m.uCmd = cmd;
    m.iReplyId = from;
    saltrune::ByteWriter w(m.abData, sizeof m.abData);
    w.i32(2);
    // lenSkew makes the stated length differ from the bytes really sent, while the returned size
    // stays true.
    w.u32(static_cast<uint32_t>(data.size() + lenSkew));
    w.bBytes(data.data(), data.size());
    return uSendLen(8 + data.size());
}

// Queue 101 leads to RTU 2 and queue 102 to RTU 7, so a mixed-up RTU word shows in the tests.
std::vector<Channel> two() { return {Channel{1, 101, 2}, Channel{2, 102, 7}}; }

}  // namespace

TEST(PassThru, FirstAnswerWinsSecondIsStale) {
    FakeIo io;
    PassThru p(io, two(), 4);
    const Bytes req = hex("02 03 0000 0002 C438");
    p.vMulticast(req.data(), req.size());
    ASSERT_EQ(io.sent.size(), 2u);
    EXPECT_EQ(io.sent[0].qid, 101);
    EXPECT_EQ(io.sent[0].rtu, 2);
    EXPECT_EQ(io.sent[1].rtu, 7);
    EXPECT_EQ(io.sent[1].frame, req);
    ModuleMessage m;
    const Bytes ans = hex("02 03 04 0A0B 0C0D 1234");
    // vHandle takes m by reference and its arguments are evaluated before the call, so it sees the
    // message reply() has just filled.
    p.vHandle(m, reply(m, 102, ans));
    ASSERT_EQ(io.modem.size(), 1u);
    EXPECT_EQ(io.modem[0], ans);
    // The answer from queue 102 was written, so the channel that still owes one is marked stale.
    EXPECT_EQ(p.channels()[0].bState, CH_STALE);
    p.vHandle(m, reply(m, 101, ans));
    EXPECT_EQ(io.modem.size(), 1u);  // the late one is dropped
    // The frame was already answered, so the stale channel goes idle without getting a unicast.
    EXPECT_EQ(p.channels()[0].bState, CH_IDLE);
    // The answer from queue 102 adds no report; the single 0 comes from queue 101.
    EXPECT_EQ(io.reports, std::vector<int>{0});  // a message from the first channel
}

// Each case gets a fresh FakeIo and PassThru with both channels outstanding, so a rejected reply
// cannot influence the next case. The minimum of 4 lets the four-byte replies pass the length rule
// and stops the two-byte one.
TEST(PassThru, BadRepliesNeverReachTheModem) {
    struct Case {
        int32_t from;
        uint32_t cmd;
        int skew;
        Bytes data;
    };
    const std::vector<Case> cases = {
        {555, CMD_PASS_THRU | MSG_REPLY, 0, hex("01 02 03 04")},       // nobody's channel
        {101, CMD_PASS_THRU | MSG_REPLY, 1, hex("01 02 03 04")},       // length does not jive
        {101, CMD_PASS_THRU | MSG_REPLY | MSG_ERROR, 0, hex("05 00 00 00")},
        {101, CMD_PASS_THRU, 0, hex("01 02 03 04")},                   // not a reply
        {101, CMD_POLL | MSG_REPLY, 0, hex("01 02 03 04")},            // unexpected command
        {101, CMD_PASS_THRU | MSG_REPLY, 0, hex("01 02")},             // shorter than min message
    };
    for (const auto& c : cases) {
        FakeIo io;
        PassThru p(io, two(), 4);
        const Bytes req = hex("01 02 03 04");
        p.vMulticast(req.data(), req.size());
        ModuleMessage m;
        p.vHandle(m, reply(m, c.from, c.data, c.cmd, c.skew));
        EXPECT_TRUE(io.modem.empty()) << std::hex << c.cmd;
    }
}

TEST(PassThru, BusyChannelGetsDelayedUnicastOrReplacement) {
    FakeIo io;
    PassThru p(io, two(), 1);
    const Bytes a = hex("AA 01"), b = hex("BB 02");
    p.vMulticast(a.data(), a.size());
    // Channel 1 has not taken frame a yet: b replaces it; channel 2 has.
    io.unread = {101};
    // Forgets the sends of frame a, so the counts below belong to frame b alone.
    io.sent.clear();
    p.vMulticast(b.data(), b.size());
    ASSERT_EQ(io.sent.size(), 1u);
    EXPECT_EQ(io.sent[0].qid, 101);
    EXPECT_EQ(io.sent[0].frame, b);
    // Queue 102 had nothing unread, so its task is taken to be working on a, and b is held back.
    EXPECT_EQ(p.channels()[1].bState, CH_STALE);
    // Channel 2 answers a late: dropped, then it gets b as a blocking unicast.
    ModuleMessage m;
    io.sent.clear();
    p.vHandle(m, reply(m, 102, hex("A0 A1")));
    EXPECT_TRUE(io.modem.empty());
    ASSERT_EQ(io.sent.size(), 1u);
    EXPECT_EQ(io.sent[0].qid, 102);
    // The saved copy carries the first channel's RTU 2; the unicast must replace it with 7.
    EXPECT_EQ(io.sent[0].rtu, 7);
    EXPECT_EQ(io.sent[0].frame, b);
    EXPECT_TRUE(io.sent[0].wait);
    p.vHandle(m, reply(m, 102, hex("B0 B1")));
    ASSERT_EQ(io.modem.size(), 1u);
    EXPECT_EQ(io.modem[0], hex("B0 B1"));
    // The written answer ends the delivery, so a channel released later gets no old frame.
    EXPECT_FALSE(p.bDelivering());
}

// The channel without a queue comes first on purpose: the frame must still reach the second one.
TEST(PassThru, ChannelWithoutRtuIsLeftOut) {
    FakeIo io;
    PassThru p(io, {Channel{1, -1, -1}, Channel{2, 102, 3}}, 1);
    const Bytes a = hex("01 02");
    p.vMulticast(a.data(), a.size());
    ASSERT_EQ(io.sent.size(), 1u);
    EXPECT_EQ(io.sent[0].qid, 102);
}

// Feeds each input one byte at a time and compares the frames ended by bByte with the packets
// given to route. End marks stay in the frame, and a lone first byte of a two-byte mark does not
// end it. A routed packet also makes bByte return true, but leaves an empty frame.
TEST(ModemFrame, EndMarksAndRoutes) {
    struct Case {
        ModemFrameSetup s;
        std::string in;
        std::vector<std::string> frames;  // frames ended by a mark
        std::vector<std::string> routed;
    };
    ModemFrameSetup one;
    one.lEnd1 = '\n';
    ModemFrameSetup two;
    two.lEnd1 = '\r';
    two.lEnd2 = '\n';
    ModemFrameSetup route;
    route.bRoute = true;
    route.sHeader = "HDR";
    route.bCrLf = true;
    route.bSize = true;
    route.lEnd1 = -1;
    ModemFrameSetup small;
    small.uMaxMsg = 4;
    small.lEnd1 = '!';
    // Inputs with zero bytes carry an explicit size, as a plain literal would stop at the first
    // zero. In the first routed case the bytes 03 00 are the length 3, low byte first, so "pkt" is
    // the packet.
    const std::vector<Case> cases = {
        {one, "ab\ncd\n", {"ab\n", "cd\n"}, {}},
        {two, "a\rb\r\n", {"a\rb\r\n"}, {}},
        {route, std::string("xxHDR\r\n\x03\x00pkt", 12), {""}, {"pkt"}},
        {route, std::string("HDR\r\n\x00\x00", 7), {}, {}},  // length 0: search again
        {small, "abcdef!", {"ef!"}, {}},                      // overflow drops and starts afresh
    };
    for (const auto& c : cases) {
        ModemFrame f(c.s);
        std::vector<std::string> frames, routed;
        f.route = [&](const uint8_t* p, size_t n) { routed.emplace_back(reinterpret_cast<const char*>(p), n); };
        for (char ch : c.in) {
            if (f.bByte(static_cast<uint8_t>(ch))) {
                frames.emplace_back(f.frame().begin(), f.frame().end());
                // The frame stays in the buffer until the caller clears it; without this the next
                // one would be added behind it.
                f.vClear();
            }
        }
        EXPECT_EQ(frames, c.frames) << c.in;
        EXPECT_EQ(routed, c.routed) << c.in;
    }
    // Exactly three plus signs are refused whatever the minimum; a fourth makes it an ordinary
    // frame.
    EXPECT_FALSE(bPassable({'+', '+', '+'}, 1));
    EXPECT_TRUE(bPassable({'+', '+', '+', '+'}, 1));
    EXPECT_FALSE(bPassable({1, 2}, 3));
}
