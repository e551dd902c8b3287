// Frame lengths by function code, the RTU check and the MBAP head.
#include "saltrune/modbus_pdu.hpp"

#include "saltrune/crc16.hpp"

namespace saltrune::modbus {

namespace {

FrameLen xKnown(size_t n) { return {LenState::Known, n}; }
FrameLen xForeign() { return {LenState::Foreign, 0}; }

// A frame of n bytes whatever follows.
FrameLen xFixed(size_t n) { return xKnown(n); }

// A frame whose byte at uAt counts the data: that byte + uAdd in all.
FrameLen xCounted(std::span<const uint8_t> held, size_t uAt, size_t uAdd) {
    ByteReader r(held);
    r.bSeek(uAt);
    const uint8_t bCount = r.u8();
    // Asks for just enough to reach the count byte: with uAt 6 and 4 bytes held, 3 more.
    if (!r.bOk()) return {LenState::More, uAt + 1 - held.size()};
    // A count of 4 with uAdd 7 makes a frame of 11 bytes.
    return xKnown(bCount + uAdd);
}

// The request forms of RTU framing over TCP; Foreign for a function they
// leave to the common table.
FrameLen xNetRtuRequest(std::span<const uint8_t> held, uint8_t f, bool& bTaken) {
    bTaken = true;
    // Tested first, so the low functions get 6 bytes here even where the common table has another
    // length, as for FC_EXCEPTION_STATUS.
    if (f <= FC_DIAGNOSTICS) return xFixed(6);
    if (f == FC_WRITE_COILS || f == FC_WRITE_REGISTERS || f == 21) return xCounted(held, 6, 7);
    if (f == 22) return xFixed(26);
    if (f >= 28) return xCounted(held, 4, 7);
    // bTaken stays true, so this answer is final and the common table is not asked.
    if ((f >= 9 && f <= 14) || (f >= 18 && f <= 20)) return xForeign();
    bTaken = false;
    return xForeign();
}

}  // namespace

// Lengths count address and function but not the CRC: a read request is 1 + 1 + 2 + 2 = 6 bytes.
// With fewer than two bytes held there is no function code yet, so the answer is how many are
// missing.
FrameLen xRequestLength(std::span<const uint8_t> held, uint32_t uForms) {
    if (held.size() < 2) return {LenState::More, 2 - held.size()};
    const uint8_t f = held[1];
    if (uForms & FORM_NET_RTU) {
        bool bTaken = false;
        const FrameLen x = xNetRtuRequest(held, f, bTaken);
        if (bTaken) return x;
    }
    switch (f) {
        case FC_READ_COILS: case FC_READ_DISCRETE: case FC_READ_HOLDING: case FC_READ_INPUT:
        case FC_WRITE_COIL: case FC_WRITE_REGISTER: case FC_DIAGNOSTICS:
            return xFixed(6);
        case FC_EXCEPTION_STATUS: case FC_REPORT_SLAVE_ID:
            return xFixed(2);
        case FC_WRITE_COILS: case FC_WRITE_REGISTERS:
            return xCounted(held, 6, 7);
        case FC_READ_WRITE:
            // read start, quantity, write start, quantity, then the byte count
            return xCounted(held, 10, 11);
        case FC_FILE_PUT: case FC_FILE_ERASE:
            return (uForms & FORM_FILE) ? xFixed(14) : xForeign();
        case FC_FILE_UPLOAD: case FC_FILE_DIRECTORY:
            return (uForms & FORM_FILE) ? xFixed(6) : xForeign();
        case FC_EMBEDDED_OBJECT:
            return xFixed(12);
        default:
            // Reached only by codes without a case above.
            if (bIsPlcFunction(f) && (uForms & FORM_PLC)) return xCounted(held, 4, 5);
            return xForeign();
    }
}

FrameLen xReplyLength(std::span<const uint8_t> held, uint32_t uForms) {
    if (held.size() < 2) return {LenState::More, 2 - held.size()};
    const uint8_t f = held[1];
    // Before the tables: an exception is address, function and code, whatever function it refuses.
    if (bIsException(f)) return xFixed(3);
    // Also ahead of the common table, so with FORM_FLOW set these two codes get their flow
    // lengths.
    if (uForms & FORM_FLOW) {
        if (f == FC_FLOW_REPORT) return xFixed(134);
        if (f == FC_FLOW_TEMPLATE) return xFixed(6);
    }
    switch (f) {
        case FC_READ_COILS: case FC_READ_DISCRETE: case FC_READ_HOLDING: case FC_READ_INPUT:
        case FC_REPORT_SLAVE_ID: case FC_READ_WRITE:
            // Two registers give a count of 4 and so 7 bytes.
            return xCounted(held, 2, 3);
        case FC_WRITE_COIL: case FC_WRITE_REGISTER: case FC_WRITE_COILS: case FC_WRITE_REGISTERS:
        case FC_DIAGNOSTICS:
            return xFixed(6);
        case FC_EXCEPTION_STATUS:
            return xFixed(3);
        default:
            if (bIsPlcFunction(f) && (uForms & FORM_PLC)) return xCounted(held, 4, 5);
            return xForeign();
    }
}

// Runs the CRC over the frame with its own CRC at the end, which leaves 0 when both agree. The
// upper bound keeps the size within the 16-bit length argument.
bool bRtuCrcGood(std::span<const uint8_t> frame) {
    if (frame.size() < 4 || frame.size() > UINT16_MAX) return false;  // unit, function, CRC
    return uVxCrc16(nullptr, frame.data(), static_cast<uint16_t>(frame.size()), 0xFFFF) == 0;
}

// Puts the CRC right behind the n bytes, so p needs room for n + 2.
size_t uRtuSeal(uint8_t* p, size_t n) {
    uVxCrc16(p + n, p, static_cast<uint16_t>(n), 0xFFFF);
    return n + 2;
}

// Writes no CRC; for RTU the returned 3 is the n that uRtuSeal takes.
size_t uPutException(uint8_t* p, uint8_t bAddr, uint8_t bFunction, uint8_t bCode) {
    p[0] = bAddr;
    p[1] = static_cast<uint8_t>(bFunction | EXCEPTION_BIT);
    p[2] = bCode;
    return 3;
}

// Fills MbapHead::SIZE bytes at p; n goes into the head as 16 bits.
void vPutMbap(uint8_t* p, uint16_t uTransaction, size_t n) {
    ByteWriter w(p, MbapHead::SIZE);
    MbapHead{uTransaction, 0, static_cast<uint16_t>(n)}.bWrite(w);
}

}  // namespace saltrune::modbus
