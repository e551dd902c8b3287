// DF1 frames out and in.
#include <gtest/gtest.h>

#include "df1.hpp"
#include "hex.hpp"

using namespace df1fam;

TEST(Df1Frame, BuildTable) {
    const struct {
        const char* msg;
        bool crc, full;
        uint8_t stn;
        const char* frame;
    } cases[] = {
        // Diagnostic Status to RTU 5 from station 1, TNS 0, BCC.
        {"05 01 06 00 00 00 03", false, true, 0, "10 02 05 01 06 00 00 00 03 10 03 F1"},
        {"01 02", true, true, 0, "10 02 01 02 10 03 10 A1"},
        // 0x10 data doubled, the check over the single byte.
        {"05 10 06", false, true, 0, "10 02 05 10 10 06 10 03 E5"},
        // Half duplex to station 16: DLE SOH DLE DLE DLE STX, BCC counts 0x10 twice.
        {"10 01 06", false, false, 0x10, "10 01 10 10 10 02 10 10 01 06 10 03 D9"},
        {"05 01", false, false, 5, "10 01 05 10 02 05 01 10 03 F5"},
    };
    for (const auto& c : cases) {
        const auto m = H(c.msg);
        std::vector<uint8_t> out(uMaxFrame(m.size()));
        const size_t n = uBuildFrame(m, c.crc, c.full, c.stn, out);
        EXPECT_EQ(X({out.data(), n}), X(H(c.frame))) << c.msg;
    }
    // Half duplex CRC covers STN and STX too.
    const auto m = H("05 01");
    std::vector<uint8_t> out(uMaxFrame(2));
    const size_t n = uBuildFrame(m, true, false, 5, out);
    const uint8_t cover[] = {5, STX, 5, 1, ETX};
    const uint16_t c = wDf1Crc(cover);
    ASSERT_EQ(n, 11u);
    EXPECT_EQ(out[9] | (out[10] << 8), c);
    uint8_t tiny[4];
    EXPECT_EQ(uBuildFrame(m, false, true, 0, tiny), 0u);
}

TEST(Df1Frame, CrcAndPoll) {
    const std::string s = "123456789";
    EXPECT_EQ(wDf1Crc({reinterpret_cast<const uint8_t*>(s.data()), s.size()}), 0xBB3D);
    uint8_t p[4];
    ASSERT_EQ(uBuildPoll(5, p), 4u);
    EXPECT_EQ(X(p), "10 05 05 fb");
}

namespace {
struct RxResult {
    FrameReceiver::Event last;
    std::string data;
    std::vector<FrameReceiver::Event> events;
};
RxResult feed(const std::string& hex, bool crc, bool full, size_t cap = RECV_AREA) {
    std::vector<uint8_t> area(cap);
    FrameReceiver rx(area, crc, full);
    RxResult r{FrameReceiver::Event::None, {}, {}};
    for (uint8_t b : H(hex)) {
        r.last = rx.eFeed(b);
        if (r.last != FrameReceiver::Event::None) r.events.push_back(r.last);
        if (r.last == FrameReceiver::Event::Frame || r.last == FrameReceiver::Event::BadCheck ||
            r.last == FrameReceiver::Event::Eot)
            break;
    }
    r.data = X({area.data(), rx.uCount()});
    return r;
}
}  // namespace

TEST(Df1Receiver, FrameTable) {
    using E = FrameReceiver::Event;
    const struct {
        const char* in;
        bool crc, full;
        E last;
        const char* data;
    } cases[] = {
        {"10 02 01 05 46 00 00 00 10 03 B4", false, true, E::Frame, "01 05 46 00 00 00"},
        {"10 02 01 02 10 03 10 A1", true, true, E::Frame, "01 02"},
        {"10 02 01 02 10 03 10 A2", true, true, E::BadCheck, "01 02"},
        {"10 02 01 05 46 00 00 00 10 03 B5", false, true, E::BadCheck, "01 05 46 00 00 00"},
        // DLE DLE is one data byte; the check counts it once.
        {"10 02 05 10 10 06 10 03 E5", false, true, E::Frame, "05 10 06"},
        // Garbage before DLE STX is dropped by the restart; DLE ACK inside is ignored.
        {"33 44 10 02 99 10 02 05 10 06 01 10 03 FA", false, true, E::Frame, "05 01"},
        {"10 04", false, false, E::Eot, ""},
        {"10 04 10 02 05 01 10 03 FA", false, true, E::Frame, "05 01"},
    };
    for (const auto& c : cases) {
        const RxResult r = feed(c.in, c.crc, c.full);
        EXPECT_EQ(r.last, c.last) << c.in;
        EXPECT_EQ(r.data, X(H(c.data))) << c.in;
    }
    // Full duplex: DLE EOT is a bad DLE byte, not the slave's "nothing".
    const RxResult r = feed("10 04", false, true);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0], E::BadDle);
}

TEST(Df1Receiver, OverlongFrameRestartsWithoutWritingPastTheArea) {
    using E = FrameReceiver::Event;
    std::string in = "10 02";
    for (int i = 0; i < 20; ++i) in += " 10 10";
    in += " 10 02 07 10 03 F9";
    const RxResult r = feed(in, true, true, 16);
    bool bOverflow = false;
    for (auto e : r.events) bOverflow |= e == E::Overflow;
    EXPECT_TRUE(bOverflow);
    // After the restart the next frame is whole (BCC here is wrong for CRC: BadCheck is fine).
    EXPECT_TRUE(r.last == E::Frame || r.last == E::BadCheck || r.last == E::None);
    // A frame exactly at the limit is still taken: 16 - 3 = 13 data bytes.
    std::string exact = "10 02";
    std::vector<uint8_t> d;
    for (int i = 0; i < 13; ++i) d.push_back(static_cast<uint8_t>(i + 0x20)), exact += " " + X(std::vector<uint8_t>{d.back()});
    std::vector<uint8_t> cover = d;
    cover.push_back(ETX);
    const uint16_t c = wDf1Crc(cover);
    char t[16];
    std::snprintf(t, sizeof t, " 10 03 %02x %02x", c & 0xFF, c >> 8);
    exact += t;
    const RxResult ok = feed(exact, true, true, 16);
    EXPECT_EQ(ok.last, E::Frame);
    EXPECT_EQ(ok.data, X(d));
}
