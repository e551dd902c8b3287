// The receive bit buffer's cursors and the packing of transmit chunks.
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "hex_bytes.hpp"
#include "saltrune/pic_modem.hpp"

using namespace saltrune::pic;
using modbus_test::Bytes;
using modbus_test::hex;

namespace {

// Checks the bit-level side of the driver with worked bytes: reading received bits through
// separate get and peek cursors, and packing message bits into transmit chunks. The receive tests
// load acRx through vFill, which clears the machine first so that cursors and peek order start
// fresh; its bytes must fit acRx, as it copies them unchecked. The transmit tests fill _pBfr and
// set wTxBitsLeft themselves, then compare what wPicFillSynBfr returns and writes.
void vFill(const Bytes& b) {
    vPicMachineClear();
    std::memcpy(_xPicMac.acRx, b.data(), b.size());
    _xPicMac.uRxCount = uint16_t(b.size());
}

constexpr const saltrune_test::HexText& sHex = saltrune_test::spacedHex;

TEST(PicBits, GetTakesBitsInOrderAndStopsAtTheEnd) {
    vFill(hex("A5 3C"));
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(wPicRxGetStat(), 16);
    EXPECT_EQ(wPicGetBits(8, out), 8);
    EXPECT_EQ(out[0], 0xA5);
    EXPECT_EQ(wPicRxGetStat(), 8);
    EXPECT_EQ(wPicGetBits(8, out), 8);
    EXPECT_EQ(out[0], 0x3C);
    EXPECT_EQ(wPicRxGetStat(), 0);
    EXPECT_EQ(wPicGetBits(8, out), 0);
    EXPECT_EQ(out[0], 0x00);
    // Eight bits into a one-byte output never touch the byte after it.
    EXPECT_EQ(out[1], 0xEE);

    // Bits are taken from the low end of each byte. From A5 3C, four bits give 05; the next eight
    // join the A left over with the C of 3C above it, giving CA. A request beyond the end returns
    // what is there, and a negative one returns 0 without moving the cursor.
    struct Case {
        const char* buffer;
        int16_t first, second;  // two gets in a row
        int16_t got1, got2;
        const char* out1;
        const char* out2;
    } cases[] = {
        {"A5", 12, 1, 8, 0, "A5", "00"},
        {"A5 3C", 4, 8, 4, 8, "05", "CA"},
        {"FF 01 80", 20, 4, 20, 4, "FF 01 00", "08"},
        {"A5", -3, 8, 0, 8, "00", "A5"},
    };
    for (const Case& c : cases) {
        vFill(hex(c.buffer));
        uint8_t a[8] = {}, b[8] = {};
        EXPECT_EQ(wPicGetBits(c.first, a), c.got1) << c.buffer;
        EXPECT_EQ(wPicGetBits(c.second, b), c.got2) << c.buffer;
        EXPECT_EQ(sHex(a, hex(c.out1).size()), c.out1) << c.buffer;
        EXPECT_EQ(sHex(b, hex(c.out2).size()), c.out2) << c.buffer;
    }
}

TEST(PicBits, PeekLooksAheadWithoutConsumingAndRewinds) {
    vFill(hex("01"));
    uint8_t out[2] = {};
    EXPECT_EQ(wPicPeekBits(8, out), 8);
    EXPECT_EQ(out[0], 0x80);  // most significant first by default
    EXPECT_EQ(wPicRxGetStat(), 8);
    EXPECT_EQ(wPicRxPeekStat(), 0);
    wPicPeekRewind(8);
    EXPECT_EQ(wPicRxPeekStat(), 8);

    _xPicMac.wPeekOrder = 1;
    EXPECT_EQ(wPicPeekBits(8, out), 8);
    EXPECT_EQ(out[0], 0x01);

    // A partial rewind steps back bit by bit, a long one by whole bytes.
    vFill(hex("11 22 33 44 55"));
    uint8_t all[8] = {};
    EXPECT_EQ(wPicPeekBits(36, all), 36);
    // 36 bits were looked at, so stepping back 28 leaves the cursor at bit 8 and 32 of the 40 bits
    // ahead.
    wPicPeekRewind(28);  // back to bit 8
    EXPECT_EQ(wPicRxPeekStat(), 32);
    _xPicMac.wPeekOrder = 1;
    EXPECT_EQ(wPicPeekBits(8, out), 8);
    EXPECT_EQ(out[0], 0x22);
    // The cursor goes from bit 16 to 13. The four bits from there are 1, 0, 0 and 1, and with the
    // first one lowest they make 9.
    wPicPeekRewind(3);
    EXPECT_EQ(wPicPeekBits(4, out), 4);
    EXPECT_EQ(out[0], 0x09);  // bits 13..16: bits 5..7 of 0x22, then bit 0 of 0x33

    // The get cursor catches up with the peek cursor.
    vFill(hex("A5 3C"));
    EXPECT_EQ(wPicPeekBits(12, all), 12);
    vPicFlushAllPeek();
    EXPECT_EQ(wPicRxGetStat(), 4);
    EXPECT_EQ(wPicRxPeekStat(), 4);
    // Twelve of the sixteen bits are now skipped, so what remains is the high half of 3C.
    EXPECT_EQ(wPicGetBits(4, out), 4);
    EXPECT_EQ(out[0], 0x03);
}

TEST(PicBits, PeekAfterGetIsLimitedToWhatIsLeft) {
    vFill(hex("A5 3C"));
    uint8_t out[4] = {};
    EXPECT_EQ(wPicGetBits(8, out), 8);
    EXPECT_EQ(wPicPeekBits(16, out), 8);
    EXPECT_EQ(wPicRxPeekStat(), 0);
    // The flush must not take the get cursor back: eight bits are still waiting afterwards, and
    // the next get yields 3C rather than A5.
    vPicFlushAllPeek();  // the peek cursor lies behind the get cursor
    EXPECT_EQ(wPicRxGetStat(), 8);
    EXPECT_EQ(wPicGetBits(8, out), 8);
    EXPECT_EQ(out[0], 0x3C);
}

TEST(PicBits, PacksTransmitChunks) {
    // With LSB first clear, each source byte is taken from its top bit, so 01 becomes 80. A
    // message that ends inside a byte gets its padding in front: 12 bits of AB CD start with four
    // zero bits, giving B0 DA with LSB first, and 50 3D the other way, where the bits of A, B and
    // C follow in order.
    struct Case {
        const char* source;
        uint16_t bits;      // bits of the message
        int16_t lsb;        // Tx LSB to MSB
        int16_t after;      // wAfterBld307
        uint8_t n;          // chunk request, bytes
        int16_t packed;
        const char* data;
    } cases[] = {
        {"01 02 03", 24, 1, 0, 16, 24, "01 02 03"},
        {"01 02 03", 24, 0, 0, 16, 24, "80 40 C0"},
        {"AB CD", 12, 1, 0, 16, 12, "B0 DA"},
        {"AB CD", 12, 0, 0, 16, 12, "50 3D"},
        {"01 02 03", 24, 1, 8, 24, 24, "01 02 03"},
        {"", 0, 1, 0, 16, 0, ""},
    };
    for (const Case& c : cases) {
        vPicMachineClear();
        const Bytes src = hex(c.source);
        std::memcpy(_pBfr, src.data(), src.size());
        _wTxLSBMSB = c.lsb;
        wAfterBld307 = c.after;
        _xPicMac.wTxBitsLeft = int16_t(c.bits);
        uint8_t data[24] = {};
        EXPECT_EQ(wPicFillSynBfr(c.n, data), c.packed) << c.source << " lsb " << c.lsb;
        EXPECT_EQ(sHex(data, hex(c.data).size()), c.data) << c.source << " lsb " << c.lsb;
    }
}

TEST(PicBits, TwentyBytesGoAsSixteenThenFour) {
    for (int16_t after : {int16_t(0), int16_t(8)}) {
        vPicMachineClear();
        for (int k = 0; k < 40; ++k) _pBfr[k] = uint8_t(0x10 + k);
        _wTxLSBMSB = 1;
        wAfterBld307 = after;
        const int16_t total = after ? 40 * 8 : 20 * 8;
        _xPicMac.wTxBitsLeft = total;
        uint8_t data[24] = {};
        const int16_t first = wPicFillSynBfr(uint8_t(16 + after), data);
        EXPECT_EQ(first, (16 + after) * 8);
        EXPECT_EQ(data[0], 0x10);
        EXPECT_EQ(data[15 + after], 0x10 + 15 + after);
        // The remaining count is set by hand between the chunks, and the second must go on where
        // the first stopped. With after at 0, 16 of 20 bytes are gone and 4 follow; with 8, 24 of
        // 40 are gone and the limit of 16 takes the rest.
        _xPicMac.wTxBitsLeft = int16_t(total - first);
        const int rest = (total - first) / 8;
        const uint8_t n = uint8_t(rest < 8 + after ? rest : 8 + after);
        EXPECT_EQ(wPicFillSynBfr(n, data), n * 8);
        EXPECT_EQ(data[0], 0x10 + 16 + after);
        EXPECT_EQ(data[n - 1], 0x10 + 16 + after + n - 1);
    }
}

}  // namespace
