// SRTP requests, reply checks and reply decoding as bytes in and out; the
// bit routines; the connection's time-to-live and address rotation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "saltrune/crc16.hpp"
#include "srtp.hpp"

uint8_t _fReconfigure = 0;

namespace {

using srtp::HEADER;
using srtp::Link;
using srtp::SrtpPollRecord;

std::vector<uint8_t> Hex(const std::string& s) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        v.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return v;
}

SrtpPollRecord Rec(uint16_t sel, uint16_t start, uint16_t count, uint16_t db) {
    SrtpPollRecord r;
    r.wSelector = sel;
    r.wStart = start;
    r.wCount = count;
    r.wDbStart = db;
    return r;
}

TEST(SrtpBits, PadWidenCollapseReverse) {
    struct Case {
        int a, n;
        std::string in, out;
        uint16_t len;
    } cases[] = {
        {3, 5, "1F 00", "F8 00", 1},
        {6, 3, "07 00", "C0 01", 2},
        {1, 8, "FF 00", "FE 01", 2},
    };
    for (const auto& c : cases) {
        auto b = Hex(c.in);
        EXPECT_EQ(prot::wPad1stBits(c.a, c.n, b.data()), c.len) << c.in;
        EXPECT_EQ(b, Hex(c.out)) << c.in;
    }
    uint8_t w[10] = {0x05, 0x02};
    prot::vWidenBits(10, w);
    EXPECT_EQ(std::vector<uint8_t>(w, w + 10), (std::vector<uint8_t>{1, 0, 1, 0, 0, 0, 0, 0, 0, 1}));
    prot::vCollapseBits(10, w);
    EXPECT_EQ(w[0], 0x05);
    EXPECT_EQ(w[1], 0x02);
    uint8_t r[3] = {0x01, 0x0F, 0xA0};
    prot::vReverseBits(r, 3);
    EXPECT_EQ(r[0], 0x80);
    EXPECT_EQ(r[1], 0xF0);
    EXPECT_EQ(r[2], 0x05);
}

TEST(SrtpPoll, ConnectThenReadsSizedBySelector) {
    srtp::Session s;
    Link link = Link::Down;
    uint8_t out[srtp::AREA];
    auto rec = Rec(8, 1, 3, 40001);
    ASSERT_EQ(srtp::uBuildPoll(out, link, s, rec), HEADER);
    EXPECT_EQ(std::vector<uint8_t>(out, out + HEADER), std::vector<uint8_t>(HEADER, 0));
    EXPECT_EQ(link, Link::Opened);

    ASSERT_EQ(srtp::uBuildPoll(out, link, s, rec), HEADER);
    EXPECT_EQ(link, Link::Up);
    EXPECT_EQ(s.wSeq, 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + HEADER),
              Hex("02 00 01 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 "
                  "06 C0 00 00 00 00 10 0E 00 00 01 01 04 08 00 00 03 00 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(s.wExpect, HEADER);

    struct Case {
        SrtpPollRecord rec;
        uint16_t expect;
    } cases[] = {
        {Rec(8, 1, 4, 40001), 64},   // 8 data bytes behind the header
        {Rec(70, 3, 10, 1), 56},     // (10 + 2 + 7) / 8 = 2 bytes, inside the header
        {Rec(70, 3, 60, 1), 56 + 8},
        {Rec(16, 1, 7, 20001), 63},
        {Rec(99, 1, 7, 20001), 56},  // unknown selector: the header alone
    };
    for (auto& c : cases) {
        srtp::uBuildPoll(out, link, s, c.rec);
        EXPECT_EQ(s.wExpect, c.expect) << c.rec.wSelector << " " << c.rec.wCount;
    }
    EXPECT_EQ(srtp::uReadDataBytes(Rec(70, 3, 10, 1)), 2u);

    s.wSeq = 65535;
    srtp::uBuildPoll(out, link, s, rec);
    EXPECT_EQ(s.wSeq, 1);
    EXPECT_EQ(out[2], 1);

    // A reply that cannot fit the receive area is never asked for.
    auto big = Rec(8, 1, 1100, 40001);
    EXPECT_EQ(srtp::uBuildPoll(out, link, s, big), 0u);
}

TEST(SrtpPoll, HeaderPollRewritesItsRecord) {
    srtp::Session s;
    Link link = Link::Up;
    uint8_t out[srtp::AREA];
    auto rec = Rec(32, 5, 2, 20001);
    srtp::uBuildPoll(out, link, s, rec);
    EXPECT_EQ(out[43], 8);
    EXPECT_EQ(out[44], 4);
    EXPECT_EQ(out[46], 1);
    EXPECT_EQ(rec.wStart, 1);
    EXPECT_EQ(rec.wCount, 9);
    srtp::uBuildPoll(out, link, s, rec);
    EXPECT_EQ(out[44], 0);
}

TEST(SrtpReply, Checks) {
    srtp::Session s;
    s.wSeq = 0x1234;
    s.wExpect = HEADER;
    auto ack = [&](uint8_t b31, uint8_t b42, uint16_t seq) {
        std::vector<uint8_t> v(HEADER, 0);
        v[0] = 3;
        v[2] = seq & 0xFF;
        v[3] = seq >> 8;
        v[31] = b31;
        v[42] = b42;
        return v;
    };
    std::vector<uint8_t> conn(HEADER, 0);
    struct Case {
        const char* name;
        std::vector<uint8_t> b;
        Link link;
        int want;
    } cases[] = {
        {"connect 1", [&] { auto v = conn; v[0] = 1; return v; }(), Link::Opened, 0},
        {"connect 5", [&] { auto v = conn; v[0] = 5; return v; }(), Link::Opened, 0},
        {"connect 2", [&] { auto v = conn; v[0] = 2; return v; }(), Link::Opened, 3},
        {"connect byte 3", [&] { auto v = conn; v[0] = 1; v[3] = 1; return v; }(), Link::Opened, 3},
        {"ack D4", ack(0xD4, 0, 0x1234), Link::Up, 0},
        {"ack 94", ack(0x94, 0, 0x1234), Link::Up, 0},
        {"busy", ack(0xD1, 7, 0x1234), Link::Up, srtp::STEP_BUSY},
        {"refused", ack(0xD1, 5, 0x1234), Link::Up, 3},
        {"sequence", ack(0xD4, 0, 0x1235), Link::Up, 3},
        {"too long", [&] { auto v = ack(0xD4, 0, 0x1234); v.resize(60); return v; }(), Link::Up, 3},
        {"short", std::vector<uint8_t>(40, 0), Link::Up, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(srtp::iCheckReply(c.b.data(), c.b.size(), c.link, s, 0), c.want) << c.name;
}

TEST(SrtpReply, DecodeWordsBitsAndBytes) {
    uint8_t area[srtp::AREA] = {};
    srtp::Block b;
    // Three registers inside the header (copied behind it by the receiver).
    const uint8_t words[] = {0x34, 0x12, 0x01, 0x00, 0xFF, 0xFF};
    std::memcpy(area + HEADER, words, 6);
    ASSERT_TRUE(srtp::bDecodeReply(Rec(8, 1, 3, 40001), 0, 5, area, HEADER, b, 0));
    EXPECT_EQ(b.lAddress, 40001);
    EXPECT_EQ(b.values, (std::vector<int32_t>{0x1234, 1, 0xFFFF}));

    // Bits from device bit 3: the reply's byte starts at bit 1 of the table.
    area[HEADER] = 0x0C;  // bits 2 and 3 -> points 0 and 1
    area[HEADER + 1] = 0x08;  // bit 11 -> point 9
    ASSERT_TRUE(srtp::bDecodeReply(Rec(70, 3, 10, 1), 0, 1, area, HEADER, b, 0));
    EXPECT_EQ(b.values, (std::vector<int32_t>{1, 1, 0, 0, 0, 0, 0, 0, 0, 1}));

    // Registers above 45000 are 32-bit unless the RTU says otherwise.
    const uint8_t longs[] = {0x01, 0x00, 0x02, 0x00};
    std::memcpy(area + HEADER, longs, 4);
    ASSERT_TRUE(srtp::bDecodeReply(Rec(8, 1, 2, 45001), 0, 5, area, HEADER, b, 0));
    EXPECT_EQ(b.values, (std::vector<int32_t>{0x00020001}));
    ASSERT_TRUE(srtp::bDecodeReply(Rec(8, 1, 2, 45001), saltrune::rtucfg::srtp::FLAG_NOT_ENRON_MAP, 5, area,
                                   HEADER, b, 0));
    EXPECT_EQ(b.values, (std::vector<int32_t>{1, 2}));

    // A reply shorter than its record's data is refused, not read past.
    EXPECT_FALSE(srtp::bDecodeReply(Rec(8, 1, 40, 40001), 0, 5, area, HEADER + 10, b, 0));
}

TEST(SrtpWrite, Frames) {
    uint8_t out[srtp::AREA];
    // REAL32 of two points: one 32-bit value as two registers.
    int32_t f[] = {0x41200000, 0};
    srtp::WriteRequest w;
    w.A = 40003;
    w.N = 2;
    w.plValues = f;
    w.T = 10;
    ASSERT_EQ(srtp::uBuildWrite(out, w, Rec(8, 1, 10, 40001), 9), HEADER);
    EXPECT_EQ(std::vector<uint8_t>(out + 30, out + 56),
              Hex("08 C0 00 00 00 00 10 0E 00 00 01 01 07 08 04 00 02 00 00 00 20 41 03 00 04 00"));
    EXPECT_EQ(out[2], 9);

    // A bit inside a register keeps the database's other bits of that word.
    int32_t one[] = {1};
    std::vector<int32_t> bits(16, 0);
    bits[0] = bits[15] = 1;
    w = srtp::WriteRequest{};
    w.A = 3;
    w.N = 1;
    w.plValues = one;
    w.plWordBits = bits.data();
    ASSERT_EQ(srtp::uBuildWrite(out, w, Rec(8, 1, 4, 1), 1), HEADER);
    EXPECT_EQ(std::vector<uint8_t>(out + 43, out + 50), Hex("08 00 00 01 00 05 80"));

    // Bits into a bit table from device bit 5: moved up behind the address.
    int32_t v3[] = {1, 0, 1};
    w = srtp::WriteRequest{};
    w.A = 6;
    w.N = 3;
    w.plValues = v3;
    ASSERT_EQ(srtp::uBuildWrite(out, w, Rec(72, 1, 16, 1), 2), HEADER);
    EXPECT_EQ(std::vector<uint8_t>(out + 43, out + 49), Hex("48 05 00 03 00 A0"));

    // More than eight data bytes: the long form with the data behind the header.
    int32_t regs[5] = {1, 2, 3, 4, 5};
    w = srtp::WriteRequest{};
    w.A = 40001;
    w.N = 5;
    w.plValues = regs;
    ASSERT_EQ(srtp::uBuildWrite(out, w, Rec(8, 1, 10, 40001), 3), HEADER + 10);
    EXPECT_EQ(std::vector<uint8_t>(out + 42, out + 66),
              Hex("0A 00 00 00 00 00 01 01 07 08 00 00 05 00 01 00 02 00 03 00 04 00 05 00"));
    EXPECT_EQ(out[4], 10);
}

TEST(SrtpLink, TimeToLiveAndAddressRotation) {
    int32_t T = 1000, R = 60;  // connected at 1000 with 60 s
    int iClosedAt = 0;
    for (int send = 1; send <= 10 && !iClosedAt; ++send)
        if (srtp::bTtlExpired(60, 1000 + 10 * send, T, R)) iClosedAt = send;
    EXPECT_EQ(iClosedAt, 7);

    uint16_t idx = 0;
    std::vector<size_t> starts;
    for (int i = 0; i < 4; ++i) starts.push_back(srtp::uAttemptStart(idx, 3));
    EXPECT_EQ(starts, (std::vector<size_t>{1, 2, 0, 1}));  // tries 1,2 / 2 / 0,1,2 / 1,2
    idx = 0;
    EXPECT_EQ(srtp::uAttemptStart(idx, 1), 0u);
    EXPECT_EQ(srtp::uAttemptStart(idx, 1), 0u);
}

TEST(SrtpSerial, FrameWithTwoCheckWords) {
    // F0 6F DE, length, 2 bytes, head check; data, body check (each high byte first).
    std::vector<uint8_t> f = {0xF0, 0x6F, 0xDE, 0x03, 0x00, 0x00, 0, 0, 0x11, 0x22, 0x33, 0, 0};
    uint16_t c = uVxCrc16(nullptr, f.data(), 6, 0xFFFF);
    f[6] = c >> 8;
    f[7] = c & 0xFF;
    c = uVxCrc16(nullptr, f.data() + 8, 3, 0xFFFF);
    f[11] = c >> 8;
    f[12] = c & 0xFF;
    EXPECT_TRUE(srtp::bSerialFrameOk(f.data(), f.size()));
    // Noise in front and a second F0 are passed over.
    std::vector<uint8_t> line = {0x55, 0xF0};
    line.insert(line.end(), f.begin(), f.end());
    srtp::SerialRx rx;
    uint8_t buf[32];
    int got = 0;
    for (uint8_t b : line) got = rx.iFeed(buf, f.size(), b, 0);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + f.size()), f);
    f[9] ^= 1;
    EXPECT_FALSE(srtp::bSerialFrameOk(f.data(), f.size()));
}

}  // namespace
