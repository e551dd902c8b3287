// The Modbus frame module: lengths told from the bytes held so far, as a
// resumable receiver asks, for every form a caller names; the RTU check; the
// MBAP head.
#include <gtest/gtest.h>

#include "hex_bytes.hpp"

#include <string>
#include <vector>

#include "saltrune/modbus_pdu.hpp"

namespace {

using namespace saltrune::modbus;
using Bytes = std::vector<uint8_t>;

using modbus_test::hex;

// The count is the whole frame from the address byte on, without the RTU check: reading holding
// registers is 6, for address, function and two 16-bit fields.
FrameLen known(size_t n) { return {LenState::Known, n}; }
// The count is how many bytes to add to those already held before asking again, not the length of
// the frame.
FrameLen more(size_t n) { return {LenState::More, n}; }
const FrameLen foreign{LenState::Foreign, 0};

// Turns a result into text such as "Known 27", so a failed row prints both state and count.
std::string show(const FrameLen& x) {
    const char* k = x.eState == LenState::Known ? "Known" : x.eState == LenState::More ? "More" : "Foreign";
    return std::string(k) + " " + std::to_string(x.uBytes);
}

// One table row: the forms the caller accepts, the bytes held so far as hex text, and the length
// expected from them.
struct Row {
    const char* name;
    uint32_t forms;
    const char* held;
    FrameLen want;
};

constexpr uint32_t LINE = FORM_FILE | FORM_PLC;                // the serial slave
constexpr uint32_t NET = FORM_FILE | FORM_PLC | FORM_NET_RTU;  // RTU framing over TCP

// Requests with a byte count are known once that count is held. Writing 10 registers has its count
// in the seventh byte: with 5 bytes held the answer is 2 more, and with the count 0x14 it is 7 +
// 20 = 27. Read/write carries its count in the eleventh byte, so 4 data bytes make 15. A PLC
// message has it in the fifth, so 3 data bytes make 8. The same function can differ by form:
// exception status is 2 bytes on the line but 6 under NET, and a PLC message grows by two bytes
// there.
TEST(ModbusPdu, RequestLengthTable) {
    const Row rows[] = {
        {"nothing held", LINE, "", more(2)},
        {"address only", LINE, "01", more(1)},
        {"read holding: fixed", LINE, "01 03", known(6)},
        {"read coils", LINE, "01 01 0000 0010", known(6)},
        {"write coil", LINE, "01 05", known(6)},
        {"diagnostics", LINE, "01 08", known(6)},
        {"exception status", LINE, "01 07", known(2)},
        {"report slave id", LINE, "01 11", known(2)},
        {"write registers before the count", LINE, "01 10 0000 00", more(2)},
        {"write registers, 10 registers", LINE, "01 10 0000 000A 14", known(27)},
        {"write coils, count 0", LINE, "01 0F 0000 0000 00", known(7)},
        {"read/write before the count", LINE, "01 17 0000 0001 0000", more(3)},
        {"read/write, 2 registers written", LINE, "01 17 0000 0001 0000 0002 04", known(15)},
        {"file put", LINE, "01 18", known(14)},
        {"file erase", LINE, "01 1B", known(14)},
        {"file upload", LINE, "01 19", known(6)},
        {"directory", LINE, "01 1A", known(6)},
        {"file transfer without the form", FORM_PLC, "01 18", foreign},
        {"PLC before its count", LINE, "05 41 01", more(2)},
        {"PLC, no data", LINE, "05 41 01 02 00", known(5)},
        {"PLC, 3 data bytes", LINE, "05 48 01 02 03", known(8)},
        {"PLC without the form", FORM_FILE, "05 41 01 02 03", foreign},
        {"embedded object", 0, "01 5B", known(12)},
        {"unknown function", LINE, "01 09", foreign},
        {"function 0", LINE, "01 00", foreign},
        {"function 64", LINE, "01 40", foreign},
        {"function 73", LINE, "01 49 00 00 00", foreign},
        {"exception bit in a request", LINE, "01 83", foreign},
        // RTU framing over TCP
        {"net: function 0 is fixed", NET, "01 00", known(6)},
        {"net: exception status is fixed", NET, "01 07", known(6)},
        {"net: read holding", NET, "01 03", known(6)},
        {"net: write registers", NET, "01 10 0000 000A 14", known(27)},
        {"net: function 21 is counted", NET, "01 15 0000 0000 03", known(10)},
        {"net: function 22 is a file request", NET, "01 16", known(26)},
        {"net: read/write", NET, "01 17 0000 0001 0000 0002 04", known(15)},
        {"net: file put", NET, "07 18", known(14)},
        {"net: directory", NET, "01 1A", known(6)},
        {"net: identity", NET, "01 11", known(2)},
        {"net: 9-14 left to the caller", NET, "01 0C", foreign},
        {"net: 18-20 left to the caller", NET, "01 14", foreign},
        {"net: PLC takes two more bytes", NET, "01 41 0000 03", known(10)},
        {"net: any function from 28 up", NET, "01 FF 0000 00", known(7)},
        {"net: PLC before its count", NET, "01 41 00", more(2)},
    };
    for (const auto& r : rows) {
        // Names the row in a failure message, since all rows share one expectation.
        SCOPED_TRACE(r.name);
        const Bytes b = hex(r.held);
        EXPECT_EQ(show(xRequestLength(b, r.forms)), show(r.want));
    }
}

// Read replies carry their count in the third byte: 4 data bytes make 3 + 4 = 7, and a count of
// 255 makes 258, so the sum must not be held in one byte. A function with bit 7 set is an
// exception of 3 bytes, also for PLC codes: 0xC1 is 0x41 with that bit.
TEST(ModbusPdu, ReplyLengthTable) {
    constexpr uint32_t MASTER = FORM_PLC;
    // With both forms set, the flow form decides for functions 0x41 and 0x42, which get fixed
    // lengths of 134 and 6. Function 0x43 still goes by its PLC count, 5 + 2 = 7.
    constexpr uint32_t FLOW = FORM_FLOW | FORM_PLC;
    const Row rows[] = {
        {"nothing held", MASTER, "", more(2)},
        {"read coils before the count", MASTER, "01 01", more(1)},
        {"read holding, 2 registers", MASTER, "01 03 04", known(7)},
        {"read input, 0 bytes", MASTER, "01 04 00", known(3)},
        {"count 255", MASTER, "01 02 FF", known(258)},
        {"write coil echo", MASTER, "01 05", known(6)},
        {"write register echo", MASTER, "01 06", known(6)},
        {"write coils echo", MASTER, "01 0F", known(6)},
        {"write registers echo", MASTER, "01 10", known(6)},
        {"exception status", MASTER, "01 07", known(3)},
        {"exception", MASTER, "01 83", known(3)},
        {"exception of a PLC message", MASTER, "01 C1", known(3)},
        {"PLC reply", MASTER, "01 41 00 00 04", known(9)},
        {"PLC reply before its count", MASTER, "01 43 00", more(2)},
        {"flow report", FLOW, "01 41", known(134)},
        {"flow template", FLOW, "01 42", known(6)},
        {"other PLC messages on a flow computer", FLOW, "01 43 00 00 02", known(7)},
        {"unknown function", MASTER, "01 09 00 00", foreign},
        {"PLC without the form", 0, "01 41 00 00 04", foreign},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const Bytes b = hex(r.held);
        EXPECT_EQ(show(xReplyLength(b, r.forms)), show(r.want));
    }
}

// Fed one byte at a time, a length never goes back on itself: once known it
// stays, and "more" never promises past the point where it is known.
TEST(ModbusPdu, ByteByByteAgreesWithTheWholeFrame) {
    const char* frames[] = {"01 03 0000 000A", "01 10 0000 0002 04 0001 0002", "01 17 0000 0001 0000 0001 02 ABCD",
                            "05 41 01 02 03 AA BB CC", "01 18 0000 0000 0000 0000 0000 0000"};
    for (const char* f : frames) {
        SCOPED_TRACE(f);
        const Bytes b = hex(f);
        const FrameLen whole = xRequestLength(b, LINE);
        ASSERT_EQ(whole.eState, LenState::Known);
        // The frames are written without their check bytes, so the known length must equal the
        // number of bytes listed.
        EXPECT_EQ(whole.uBytes, b.size());
        // Starts at nothing held and includes the full frame, so every point at which a receiver
        // could stop and ask is covered.
        for (size_t n = 0; n <= b.size(); ++n) {
            const FrameLen x = xRequestLength(std::span(b.data(), n), LINE);
            if (x.eState == LenState::Known) EXPECT_EQ(x.uBytes, whole.uBytes) << n;
            else {
                ASSERT_EQ(x.eState, LenState::More) << n;
                EXPECT_GT(x.uBytes, 0u);
                // Asking for too much would make a receiver wait for bytes that never come. For
                // the 11-byte register write, 5 bytes held give 2 more, which reaches the count at
                // 7 and stays within 11.
                EXPECT_LE(n + x.uBytes, whole.uBytes) << n;
            }
        }
    }
}

// The check is sent low byte first, so the same two bytes swapped must fail. FF FF is the awkward
// case: the CRC starts at 0xFFFF, so over no data at all it would match, and only a length test
// can refuse it.
TEST(ModbusPdu, RtuCrc) {
    struct C {
        const char* frame;
        bool good;
    } cases[] = {
        {"01 03 0000 000A C5CD", true},
        {"01 03 0000 000A CDC5", false},
        {"01 83 02 C0F1", true},
        {"01 83 02 C0F0", false},
        {"FF FF", false},  // too short to be a frame whatever its check says
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        const Bytes b = hex(c.frame);
        EXPECT_EQ(bRtuCrcGood(b), c.good);
    }
    uint8_t f[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0, 0};
    // Writes the check behind the 6 bytes given and returns the new length, so the buffer needs
    // two spare bytes.
    EXPECT_EQ(uRtuSeal(f, 6), 8u);
    EXPECT_EQ(Bytes(f, f + 8), hex("01 03 0000 000A C5CD"));
}

TEST(ModbusPdu, ExceptionReply) {
    uint8_t b[5] = {};
    // Fills only address, function with bit 7 set (0x03 becomes 0x83) and the code. The other two
    // bytes of the buffer are room for the check added next.
    ASSERT_EQ(uPutException(b, 1, FC_READ_HOLDING, EXC_ILLEGAL_ADDRESS), 3u);
    EXPECT_EQ(uRtuSeal(b, 3), 5u);
    EXPECT_EQ(Bytes(b, b + 5), hex("01 83 02 C0F1"));
    EXPECT_EQ(EXC_GATEWAY_TARGET, 11);
    EXPECT_EQ(EXC_HARDWARE_WRITE, 12);
}

// The length field counts the unit byte and the PDU. It must be at least 2, for unit and function,
// and by default at most 254, for unit and 253 bytes. Reading does not judge: bRead succeeds on
// every full head, and bPlausible decides afterwards.
TEST(ModbusPdu, MbapHeadTable) {
    struct C {
        const char* head;
        uint16_t tid, proto, len;
        bool plausible;
    } cases[] = {
        {"0001 0000 0006", 1, 0, 6, true},
        {"1234 0000 0002", 0x1234, 0, 2, true},
        {"FFFF 0000 00FE", 0xFFFF, 0, 254, true},
        {"0001 0000 00FF", 1, 0, 255, false},  // longer than unit and a 253-byte PDU
        {"0001 0000 0001", 1, 0, 1, false},    // no room for the function
        {"0001 0000 0000", 1, 0, 0, false},
        {"0001 0001 0006", 1, 1, 6, false},  // not Modbus
        {"0001 0000 FFFF", 1, 0, 0xFFFF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        const Bytes b = hex(c.head);
        saltrune::ByteReader r(b.data(), b.size());
        MbapHead h;
        ASSERT_TRUE(h.bRead(r));
        EXPECT_EQ(h.uTransaction, c.tid);
        EXPECT_EQ(h.uProtocol, c.proto);
        EXPECT_EQ(h.uLength, c.len);
        EXPECT_EQ(h.bPlausible(), c.plausible);
        uint8_t out[MbapHead::SIZE];
        saltrune::ByteWriter w(out, sizeof out);
        ASSERT_TRUE(h.bWrite(w));
        // Writing the head back must give the same six bytes, for implausible heads as well.
        EXPECT_EQ(Bytes(out, out + sizeof out), b);
    }
    // A receiver with a bigger buffer takes longer heads, never another protocol.
    MbapHead big{1, 0, 256};
    EXPECT_FALSE(big.bPlausible());
    // The argument replaces the upper limit on the length field itself: 256 passes and 257 does
    // not. The protocol must still be 0.
    EXPECT_TRUE(big.bPlausible(256));
    EXPECT_FALSE(MbapHead({1, 0, 257}).bPlausible(256));
    EXPECT_FALSE(MbapHead({1, 1, 6}).bPlausible(256));

    const Bytes cut = hex("0001 0000 00");
    saltrune::ByteReader r(cut.data(), cut.size());
    MbapHead h;
    // Five bytes are one short of a head, so the read must report failure.
    EXPECT_FALSE(h.bRead(r));
    uint8_t out[6];
    // Takes only transaction and length; the protocol field between them is written as 0.
    vPutMbap(out, 0xBEEF, 5);
    EXPECT_EQ(Bytes(out, out + 6), hex("BEEF 0000 0005"));
}

}  // namespace
