// The DNP3 frame parser: where frames start and end and what their headers say.
#include <gtest/gtest.h>

#include <vector>

#include "dnp_frame.hpp"
#include "saltrune/dnp3_crc.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// A frame as the line carries it: header CRC, user data in CRC'd blocks of 16.
Bytes dnp(uint8_t ctl, uint16_t dest, uint16_t src, const Bytes& user = {}) {
    // The length byte counts control, both addresses and the user data but no CRC, so six user
    // bytes give 11 and none gives 5. The two closing zeros hold the place of the header CRC.
    Bytes f = {0x05, 0x64, static_cast<uint8_t>(5 + user.size()), ctl, static_cast<uint8_t>(dest),
               static_cast<uint8_t>(dest >> 8), static_cast<uint8_t>(src), static_cast<uint8_t>(src >> 8), 0, 0};
    saltrune::vDnp3CrcPut(f.data(), 8);
    // Each block carries its own CRC, the last one over what is left: 40 user bytes make blocks of
    // 16, 16 and 8, so the frame is 10 + 40 + 6 = 56 bytes.
    for (size_t k = 0; k < user.size(); k += 16) {
        size_t n = std::min<size_t>(16, user.size() - k);
        f.insert(f.end(), user.begin() + static_cast<long>(k), user.begin() + static_cast<long>(k + n));
        f.resize(f.size() + 2);
        // The resize has already made room for the CRC, so the block starts n + 2 bytes before the
        // end.
        saltrune::vDnp3CrcPut(f.data() + f.size() - n - 2, n);
    }
    return f;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Skipped bytes are those before the frame found. In the later-fragment row, transport byte 0x81
// lacks the first-fragment bit 0x40, so 132 is expected and not the 0x81 lying where a first
// fragment has its function.
TEST(DnpFrame, FindsFramesAndReadsTheirHeaders) {
    const Bytes read = dnp(0xC4, 10, 1, {0xC0, 0xC1, 0x01, 0x3C, 0x01, 0x06});
    Bytes bad = dnp(0xC9, 10, 1);
    // Breaks the header CRC, so the parser must pass over all ten bytes and take the frame behind
    // them.
    bad[8] ^= 0xFF;
    Bytes big(40, 0x11);
    big[0] = 0xC0;
    big[1] = 0xC2;
    big[2] = 0x02;
    const Bytes write = dnp(0xF3, 10, 1, big);
    struct Row {
        const char* name;
        Bytes in;
        uint32_t frame, skipped;
        uint8_t prm, func, confirm;
        uint16_t dest, src;
        uint8_t app;
    } rows[] = {
        {"link status request", dnp(0xC9, 10, 1), 10, 0, 1, 9, 0, 10, 1, 0},
        {"reset link asks a confirm", dnp(0xC0, 10, 1), 10, 0, 1, 0, 1, 10, 1, 0},
        {"secondary ack", dnp(0x00, 1, 10), 10, 0, 0, 0, 0, 1, 10, 0},
        {"read request", read, 18, 0, 1, 4, 0, 10, 1, 1},
        {"junk before a frame", cat({0xAA, 0x05, 0x05}, read), 18, 3, 1, 4, 0, 10, 1, 1},
        {"confirmed data, two blocks", write, static_cast<uint32_t>(write.size()), 0, 1, 3, 1, 10, 1, 2},
        {"application confirm", dnp(0xC4, 10, 1, {0xC0, 0xC0, 0x00}), 15, 0, 1, 4, 0, 10, 1, 0},
        {"cold restart is whole at 15", dnp(0xC4, 10, 1, {0xC0, 0xC0, 0x0D}), 15, 0, 1, 4, 0, 10, 1, 13},
        {"later fragment", dnp(0x44, 1, 10, {0x81, 0xC3, 0x81, 0, 0}), 17, 0, 1, 4, 0, 1, 10, 132},
        {"bad header CRC, good frame after", cat(bad, read), 18, 10, 1, 4, 0, 10, 1, 1},
    };
    for (const Row& r : rows) {
        mux::DnpFrameInfo x;
        const size_t rest = mux::wProcessDNP(r.in.data(), r.in.size(), x);
        SCOPED_TRACE(r.name);
        EXPECT_EQ(x.wFrameLength, r.frame);
        EXPECT_EQ(x.wSkipped, r.skipped);
        EXPECT_EQ(rest, r.in.size() - r.skipped - r.frame);
        EXPECT_EQ(x.bPrm != 0, r.prm != 0);
        EXPECT_EQ(x.bLinkFunc, r.func);
        EXPECT_EQ(x.bLinkConfirm, r.confirm);
        EXPECT_EQ(x.wDest, r.dest);
        EXPECT_EQ(x.wSource, r.src);
        EXPECT_EQ(x.bAppFunc, r.app);
    }
}

// Without a whole frame the parser returns the full count and a zero frame length, whether more
// bytes could help or not. uDnpJunkPrefix tells the cases apart: 0 for a cut frame, 3 when three
// junk bytes precede it, 10 for a broken header.
TEST(DnpFrame, NoWholeFrameGivesTheWholeCount) {
    const Bytes read = dnp(0xC4, 10, 1, {0xC0, 0xC1, 0x01, 0x3C, 0x01, 0x06});
    Bytes bad = dnp(0xC9, 10, 1);
    bad[9] ^= 0x01;
    Bytes shortLen = dnp(0xC9, 10, 1);
    shortLen[2] = 4;
    struct Row {
        const char* name;
        Bytes in;
        size_t junk;  // bytes that can start no frame
    } rows[] = {
        {"frame not all in yet", Bytes(read.begin(), read.end() - 2), 0},
        {"junk, then a frame not all in", cat({1, 2, 3}, Bytes(read.begin(), read.end() - 1)), 3},
        {"header CRC wrong", bad, 10},
        {"length byte below 5", shortLen, 10},
        {"nine bytes", Bytes(read.begin(), read.begin() + 9), 0},
        {"secondary frame with data", dnp(0x08, 1, 10, {1, 2, 3}), 15},
        {"nothing", {}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        mux::DnpFrameInfo x;
        EXPECT_EQ(mux::wProcessDNP(r.in.data(), r.in.size(), x), r.in.size());
        EXPECT_EQ(x.wFrameLength, 0u);
        EXPECT_EQ(mux::uDnpJunkPrefix(r.in.data(), r.in.size()), r.junk);
    }
}

// Control 0x49 is a link status request without the direction bit 0x80, as an outstation sends it.
// The answer 0x8B sets that bit, clears the primary bit and has 2 as destination and 1 as source.
TEST(DnpFrame, LinkStatusAnswerSwapsTheAddresses) {
    // From outstation 2 to master 1.
    const Bytes req = dnp(0x49, 1, 2);
    ASSERT_TRUE(mux::bDnpLinkStatusRequest(req.data()));
    uint8_t a[10];
    mux::vDnpLinkStatusAnswer(req.data(), a);
    EXPECT_EQ(Bytes(a, a + 10), dnp(0x8B, 2, 1));
    Bytes bad = req;
    bad[8] ^= 1;
    EXPECT_FALSE(mux::bDnpLinkStatusRequest(bad.data()));
    EXPECT_FALSE(mux::bDnpLinkStatusRequest(dnp(0xC9, 1, 2).data()));  // from a master
}

}  // namespace
