// Filters, the configuration reader and the forwarding verdicts of the router.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <vector>

#include "router.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Each row gives a packet, a filter code, its value and whether the packet must be dropped. Codes
// 1 to 6 compare the packet length with the value. Codes 7 to 12 pass a packet only if the byte at
// index code minus 7 equals the value: 11 looks at index 4, which is 0x42 in six. Codes 0 and 13
// drop nothing.
TEST(UdpRouterFilter, DropsByLengthAndByByte) {
    const Bytes six = {0x10, 0x11, 0x12, 0x13, 0x42, 0x00};
    const Bytes three = {0x10, 0x11, 0x12};
    struct Row {
        const char* name;
        Bytes packet;
        uint16_t filter, value;
        bool dropped;
    } rows[] = {
        {"no filter", three, 0, 3, false},
        {"unknown filter", three, 13, 3, false},
        {"1: length equal", three, 1, 3, true},
        {"1: length other", six, 1, 3, false},
        {"2: length other", six, 2, 3, true},
        {"2: length equal", three, 2, 3, false},
        {"3: shorter", three, 3, 4, true},
        {"3: not shorter", three, 3, 3, false},
        {"4: at most", three, 4, 3, true},
        {"4: longer", six, 4, 3, false},
        {"5: longer", six, 5, 3, true},
        {"5: not longer", three, 5, 3, false},
        {"6: at least", three, 6, 3, true},
        {"6: shorter", three, 6, 4, false},
        {"7: byte 0 matches", six, 7, 0x10, false},
        {"7: byte 0 differs", six, 7, 0x11, true},
        {"10: byte 3 matches", six, 10, 0x13, false},
        {"11: fifth byte 0x42", six, 11, 0x42, false},
        {"11: fifth byte other", six, 11, 0x43, true},
        {"12: byte 5 matches", six, 12, 0x00, false},
        {"byte filter above 255 never matches", six, 7, 0x110, true},
        {"short packet: the missing byte is a mismatch", three, 12, 0x00, true},
        {"short packet: last byte there", three, 9, 0x12, false},
        {"empty packet", {}, 7, 0x00, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Whatever lies behind the packet in the buffer plays no part.
        Bytes buf = r.packet;
        // The zero fill gives the short rows their point: with filter 12 and value 0, buf[5]
        // behind the three-byte packet would match, so 255 comes back only if the filter goes by
        // the length it is given. It also gives the empty packet a real buffer to point at.
        buf.resize(8, 0x00);
        EXPECT_EQ(udprtr::fFilterPacket(buf.data(), r.packet.size(), r.filter, r.value), r.dropped ? 255 : 0);
    }
}

TEST(UdpRouterFilter, MulticastAddresses) {
    struct Row {
        const char* addr;
        uint8_t mcast;
    } rows[] = {{"224.0.0.1", 255}, {"239.255.255.255", 255}, {"223.255.255.255", 0}, {"240.0.0.1", 0},
                {"10.0.0.1", 0}};
    for (const Row& r : rows) {
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, r.addr, &a), 1);
        EXPECT_EQ(udprtr::fIsMcastAddr(a.s_addr), r.mcast) << r.addr;
    }
}

// Builds a fixed-width text field padded with zeros. Text of n characters or more fills it with no
// terminator.
Bytes field(const char* s, size_t n = 16) {
    Bytes b(n, 0);
    std::memcpy(b.data(), s, std::min(std::strlen(s), n));
    return b;
}

// Appends v with the low byte first. The cast to unsigned comes before the shift, so negative
// values work as well: -1 becomes four bytes of 0xFF, and 0x10002 becomes 02 00 01 00.
void i32(Bytes& b, int32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k)));
}

// Builds a configuration without its file header: 44 bytes for the input (two 16-byte fields,
// three integers), then 48 for each output (two fields, four integers). The count written and the
// records appended are separate arguments, so a test can make them disagree.
Bytes body(int32_t count, size_t records, const char* inAddr = "239.1.2.3") {
    Bytes b = field("lo");
    Bytes a = field(inAddr);
    b.insert(b.end(), a.begin(), a.end());
    i32(b, 0x10000 + 5000);  // low 16 bits are the port
    i32(b, 0x101);           // low byte: forward back 1
    i32(b, count);
    for (size_t k = 0; k < records; ++k) {
        Bytes o = field("lo");
        Bytes d = field("127.0.0.1");
        o.insert(o.end(), d.begin(), d.end());
        // The port rises with the record number, so a test can tell the records apart: the second
        // one has 6001.
        i32(o, 6000 + static_cast<int32_t>(k));
        // The upper half is set on purpose: the TTL read back must be 2, the low 16 bits alone.
        i32(o, 0x10002);
        i32(o, 11);
        i32(o, 0x42);
        b.insert(b.end(), o.begin(), o.end());
    }
    return b;
}

Bytes cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

// Reads two outputs and checks the second, so a wrong record stride would show up in its port, TTL
// and filter. The last check needs a host whose interface lo has 127.0.0.1.
TEST(UdpRouterConfig, ReadsInputAndOutputs) {
    const Bytes b = body(2, 2);
    udprtr::Router r;
    ASSERT_TRUE(udprtr::bConfigUdpRouter(b.data(), b.size(), r, nullptr));
    EXPECT_STREQ(r.in.acName, "lo");
    EXPECT_EQ(r.in.wPort, 5000);
    EXPECT_EQ(r.in.fMulticast, 255);
    EXPECT_EQ(r.in.fOutput, 0);
    EXPECT_EQ(r.fForwardBack, 1);
    ASSERT_EQ(r.out.size(), 2u);
    EXPECT_EQ(r.out[1].wPort, 6001);
    EXPECT_EQ(r.out[1].wTtl, 2);
    EXPECT_EQ(r.out[1].wFilter, 11);
    EXPECT_EQ(r.out[1].wFilterValue, 0x42);
    EXPECT_EQ(r.out[1].fOutput, 1);
    EXPECT_EQ(r.out[1].uAddr, htonl(0x7F000001));
    EXPECT_EQ(r.out[1].iSocket, -1);
    EXPECT_EQ(r.in.uOwnAddr, htonl(0x7F000001));  // what the system says of lo
}

// The first row leaves 40 of the 44 input bytes. The last row carries all of its 49 records, so it
// has to fail on the count itself and not for want of data.
TEST(UdpRouterConfig, ShortOrOverlongFilesFail) {
    struct Row {
        const char* name;
        Bytes b;
    } rows[] = {
        {"input record cut", cut(body(0, 0), 40)},
        {"fewer outputs than counted", body(3, 2)},
        {"negative count", body(-1, 0)},
        {"more outputs than the compiler writes", body(49, 49)},
    };
    for (const Row& row : rows) {
        udprtr::Router r;
        EXPECT_FALSE(udprtr::bConfigUdpRouter(row.b.data(), row.b.size(), r, nullptr)) << row.name;
    }
    // A count of zero with a complete input record is valid and gives a router without outputs.
    const Bytes none = body(0, 0);
    udprtr::Router r;
    EXPECT_TRUE(udprtr::bConfigUdpRouter(none.data(), none.size(), r, nullptr));
    EXPECT_TRUE(r.out.empty());
}

// Back means that the output has the input's own address while fForwardBack is 0; setting the flag
// turns the same output to Send. At the end the output is both down and filtered, which fixes the
// order of the checks.
TEST(UdpRouterForward, VerdictPerOutput) {
    udprtr::Router r;
    r.in.uOwnAddr = htonl(0x0A000001);
    udprtr::UdpIfaceState same, other;
    same.uOwnAddr = r.in.uOwnAddr;
    same.fUp = 255;
    other.uOwnAddr = htonl(0x0A000101);
    other.fUp = 255;
    const Bytes p = {1, 2, 3};
    using V = udprtr::Verdict;
    EXPECT_EQ(udprtr::eDecide(r, other, p.data(), p.size()), V::Send);
    EXPECT_EQ(udprtr::eDecide(r, same, p.data(), p.size()), V::Back);
    r.fForwardBack = 1;
    EXPECT_EQ(udprtr::eDecide(r, same, p.data(), p.size()), V::Send);
    other.fUp = 0;
    EXPECT_EQ(udprtr::eDecide(r, other, p.data(), p.size()), V::Down);
    other.wFilter = 1;
    other.wFilterValue = 3;
    EXPECT_EQ(udprtr::eDecide(r, other, p.data(), p.size()), V::Filtered);  // the filter is asked first
}

// A peer sending long datagrams at any rate gets one line, then one line
// with the count per interval; every cut datagram is counted.
TEST(UdpRouterForward, CutDatagramsCountedAndLinesBounded) {
    // The first line is due at 5000 although less than CUT_LINE_MS has passed since the initial 0,
    // so bLogged has to count and not just the elapsed time. After that the interval runs from the
    // last line: 14999 is too early, 15000 is due.
    udprtr::CutCount c;
    struct Row {
        long lNowMs;
        bool bLine;
        uint64_t uTotal;
    } rows[] = {
        {5000, true, 1},                              // the first always
        {5001, false, 2},
        {5000 + udprtr::CUT_LINE_MS - 1, false, 3},
        {5000 + udprtr::CUT_LINE_MS, true, 4},        // one interval on
        {5000 + udprtr::CUT_LINE_MS + 1, false, 5},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(udprtr::bCountCut(c, row.lNowMs), row.bLine) << row.lNowMs;
        EXPECT_EQ(c.uTotal, row.uTotal);
        // The test plays the caller here, which clears the unlogged count once its line is out.
        // Only the datagram at 15001 is then left over.
        if (row.bLine) c.uUnlogged = 0;
    }
    EXPECT_EQ(c.uUnlogged, 1u);
}

}  // namespace
