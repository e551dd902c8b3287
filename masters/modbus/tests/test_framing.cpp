// Modbus framing: ASCII text with LRC, the RTU CRC, and the MBAP header.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "master.hpp"
#include "modbus.hpp"
#include "hex_bytes.hpp"

using namespace master;

namespace {

using master::RtuNode;
using modbus_test::Bytes;
using modbus_test::hex;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The frame buffer as the master allocates it: 6 bytes of head room.
struct FrameBuffer {
    // Zeroed storage with the head room in front, so _pBfr can point past it and a header can be
    // written at negative offsets from _pBfr.
    uint8_t ab[FRAME_HEAD_ROOM + FRAME_SIZE] = {};
    // The member initializer runs before the constructor body moves _pBfr, so this holds the
    // previous pointer. The destructor puts it back, and no later test is left with a pointer into
    // a dead object.
    uint8_t* pSaved = _pBfr;
    FrameBuffer() { _pBfr = ab + FRAME_HEAD_ROOM; }
    ~FrameBuffer() { _pBfr = pSaved; }
    // Copies without a bound check and leaves the bytes behind b as they were, so b must fit in
    // FRAME_SIZE.
    void vLoad(const Bytes& b) { std::memcpy(_pBfr, b.data(), b.size()); }
    Bytes at(const uint8_t* p, size_t n) const { return Bytes(p, p + n); }
};

RtuNode node(int32_t lAddress, uint32_t uFlags = 0) {
    RtuNode n;
    n.lAddress = lAddress;
    n.params.uFlags = uFlags;
    return n;
}

struct AsciiCase {
    const char* sBinary;
    const char* sAscii;
};

const AsciiCase kAscii[] = {
    {"01 03 00 00 00 01", ":010300000001FB\r\n"},
    {"11 03 00 6B 00 03", ":1103006B00037E\r\n"},
    {"01 03 02 00 0A", ":010302000AF0\r\n"},
    {"F7 10 FF FF 00 01 02 AB CD", ":F710FFFF000102ABCD80\r\n"},
    {"00", ":0000\r\n"},
};

TEST(Framing, AsciiFromBinaryCarriesTheLrc) {
    for (const AsciiCase& c : kAscii) {
        SCOPED_TRACE(c.sBinary);
        const Bytes in = hex(c.sBinary);
        uint8_t buf[FRAME_SIZE] = {};
        std::memcpy(buf, in.data(), in.size());
        const uint16_t n = uModtoAscii(buf, static_cast<uint16_t>(in.size()));
        // One colon, two digits per byte, two for the LRC, then CR and LF: 6 bytes give 2 * 6 + 5
        // = 17 characters.
        EXPECT_EQ(n, 2 * in.size() + 5);
        EXPECT_EQ(Bytes(buf, buf + n), text(c.sAscii));
    }
}

TEST(Framing, AsciiBackToBinaryKeepsTheLrcWhereTheCrcWas) {
    for (const AsciiCase& c : kAscii) {
        SCOPED_TRACE(c.sAscii);
        const Bytes in = text(c.sAscii);
        const Bytes bin = hex(c.sBinary);
        uint8_t buf[FRAME_SIZE] = {};
        std::memcpy(buf, in.data(), in.size());
        const uint16_t n = uAsciitoMod(buf, static_cast<uint16_t>(in.size()));
        // The binary form keeps two places for check bytes, as an RTU frame does, so 6 request
        // bytes come back as 8. The LRC fills the first of them.
        ASSERT_EQ(n, bin.size() + 2);
        EXPECT_EQ(Bytes(buf, buf + bin.size()), bin);
        EXPECT_EQ(buf[bin.size()], uLrc(bin.data(), bin.size()));
    }
}

// The LRC is the two's complement of the byte sum modulo 256. For 01 03 00 00 00 01 the sum is 05,
// so the LRC is FB; 80 80 overflows to 00 and needs 00. Empty input gives 00.
TEST(Framing, LrcMakesTheByteSumZero) {
    const struct {
        const char* s;
        uint8_t uLrc;
    } cases[] = {{"", 0x00}, {"01", 0xFF}, {"01 03 00 00 00 01", 0xFB}, {"80 80", 0x00}, {"FF FF FF", 0x03}};
    for (const auto& c : cases) {
        const Bytes b = hex(c.s);
        EXPECT_EQ(uLrc(b.data(), b.size()), c.uLrc) << c.s;
    }
}

TEST(Framing, RequestGetsItsCrcLowByteFirstOrAsciiText) {
    FrameBuffer fb;
    RtuNode rtu = node(1);
    const struct {
        const char* sRequest;
        const char* sFramed;
    } rtuCases[] = {
        {"01 03 00 00 00 01", "01 03 00 00 00 01 84 0A"},
        {"11 03 00 6B 00 03", "11 03 00 6B 00 03 76 87"},
        {"01 06 00 01 00 03", "01 06 00 01 00 03 98 0B"},
    };
    for (const auto& c : rtuCases) {
        const Bytes req = hex(c.sRequest), want = hex(c.sFramed);
        fb.vLoad(req);
        // An RTU frame grows by the two CRC bytes, so 6 becomes 8. The call works in place on
        // _pBfr and returns the new length.
        ASSERT_EQ(iFrameRequest(&rtu, static_cast<int>(req.size())), static_cast<int>(want.size()));
        EXPECT_EQ(fb.at(_pBfr, want.size()), want) << c.sRequest;
    }

    RtuNode ascii = node(1, RTUF_ASCII);
    fb.vLoad(hex("01 03 00 00 00 01"));
    ASSERT_EQ(iFrameRequest(&ascii, 6), 17);
    EXPECT_EQ(fb.at(_pBfr, 17), text(":010300000001FB\r\n"));
}

// The limit applies to the framed length, not the request. RTU passes at 510 + 2 = 512 and fails
// at 513; ASCII passes at 2 * 253 + 5 = 511 and fails at 2 * 254 + 5 = 513. An empty request is
// refused as well.
TEST(Framing, RequestTooLongForTheFrameBufferIsRefused) {
    FrameBuffer fb;
    RtuNode rtu = node(1);
    RtuNode ascii = node(1, RTUF_ASCII);
    EXPECT_EQ(iFrameRequest(&rtu, 510), 512);
    EXPECT_LT(iFrameRequest(&rtu, 511), 0);
    EXPECT_EQ(iFrameRequest(&ascii, 253), 511);
    EXPECT_LT(iFrameRequest(&ascii, 254), 0);
    EXPECT_LT(iFrameRequest(&rtu, 0), 0);
}

TEST(Framing, MbapHeaderReplacesTheCrc) {
    FrameBuffer fb;
    const struct {
        uint16_t wTid;
        const char* sFrame;
        const char* sMbap;
    } cases[] = {
        {1, "01 03 00 00 00 01 84 0A", "00 01 00 00 00 06 01 03 00 00 00 01"},
        {0x1234, "11 03 00 6B 00 03 76 87", "12 34 00 00 00 06 11 03 00 6B 00 03"},
        {0xFFFF, "01 83 02 C0 F1", "FF FF 00 00 00 03 01 83 02"},
    };
    for (const auto& c : cases) {
        RtuNode rtu = node(1);
        // The conversion puts this number into the header as it stands, high byte first: 0x1234
        // becomes 12 34.
        xMbState(&rtu).wTransaction = c.wTid;
        const Bytes frame = hex(c.sFrame), want = hex(c.sMbap);
        fb.vLoad(frame);
        const uint16_t n = uModbusToOpenTcp(&rtu, _pBfr, static_cast<uint16_t>(frame.size()));
        // Six header bytes come in and two CRC bytes go out, so 8 becomes 12. The header's length
        // field counts the rest, from the unit address on: 12 - 6 = 6.
        EXPECT_EQ(n, frame.size() + 4);
        // The header lies in the head room in front of _pBfr, so the unit address and data stay
        // where they were.
        EXPECT_EQ(fb.at(_pBfr - FRAME_HEAD_ROOM, n), want) << c.sFrame;
    }
}

TEST(Framing, MbapReplyIsCheckedAndGetsZeroCheckBytes) {
    const struct {
        const char* sName;
        uint16_t wTid;
        const char* sReceived;
        // A good result counts the frame without its 6 header bytes but with two check bytes: 11 -
        // 6 + 2 = 7. The length field must match exactly, as 6 and 4 are both refused for 5 bytes.
        int iResult;
    } cases[] = {
        {"good", 7, "00 07 00 00 00 05 01 03 02 00 0A", 7},
        {"exception", 7, "00 07 00 00 00 03 01 83 02", 5},
        {"other transaction", 7, "00 08 00 00 00 05 01 03 02 00 0A", -3},
        {"protocol not 0", 7, "00 07 00 01 00 05 01 03 02 00 0A", -3},
        {"length too long", 7, "00 07 00 00 00 06 01 03 02 00 0A", -3},
        {"length too short", 7, "00 07 00 00 00 04 01 03 02 00 0A", -3},
        {"header cut", 7, "00 07 00 00", -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sName);
        RtuNode rtu = node(1);
        xMbState(&rtu).wTransaction = c.wTid;
        Bytes buf = hex(c.sReceived);
        const size_t n = buf.size();
        // Room for the two check bytes, filled with EE so that the zeros expected below can only
        // have been written by the call.
        buf.resize(n + 2, 0xEE);
        EXPECT_EQ(wOpenTcpToModbus(&rtu, buf.data(), static_cast<uint16_t>(n)), c.iResult);
        if (c.iResult > 0) {
            EXPECT_EQ(buf[n], 0);
            EXPECT_EQ(buf[n + 1], 0);
            const Bytes sent = hex(c.sReceived);
            // The frame is not moved to the front: it still starts at offset 6, behind the header.
            EXPECT_EQ(Bytes(buf.begin() + 6, buf.begin() + static_cast<long>(n)), Bytes(sent.begin() + 6, sent.end()));
        }
    }
}

}  // namespace
