// The Modbus frame, once for the master and both slaves: function codes and
// exception codes by name, the length of a request or a reply told from the
// bytes held so far, the MBAP head of Modbus/TCP and the RTU frame's CRC.
//
// Lengths count the unit address, the function code and the data: the RTU
// frame without its two CRC bytes, which is also what the MBAP length field
// counts.
//
// RTU frame:   | unit | function | data ... | CRC low | CRC high |
// MBAP frame:  | transaction (be16) | protocol 0 (be16) | length (be16) | unit | function | data ... |
//
// System function codes beside the published ones:
//   8      diagnostics; only sub-function 0 (echo) is served
//   23     read/write multiple registers
//   24-27  file transfer to "modload": 24 put and 27 erase (16-byte frames),
//          25 upload and 26 directory (8-byte frames)
//   65-72  PLC link messages 'A'..'H': byte 4 counts the data behind a
//          5-byte head
//   65/66  on a flow computer: report (136-byte reply) and template (8-byte
//          reply)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "saltrune/wire.hpp"

namespace saltrune::modbus {

// Function codes.
inline constexpr uint8_t FC_READ_COILS = 1;
inline constexpr uint8_t FC_READ_DISCRETE = 2;
inline constexpr uint8_t FC_READ_HOLDING = 3;
inline constexpr uint8_t FC_READ_INPUT = 4;
inline constexpr uint8_t FC_WRITE_COIL = 5;
inline constexpr uint8_t FC_WRITE_REGISTER = 6;
inline constexpr uint8_t FC_EXCEPTION_STATUS = 7;
inline constexpr uint8_t FC_DIAGNOSTICS = 8;
inline constexpr uint8_t FC_WRITE_COILS = 15;
inline constexpr uint8_t FC_WRITE_REGISTERS = 16;
inline constexpr uint8_t FC_REPORT_SLAVE_ID = 17;
inline constexpr uint8_t FC_READ_WRITE = 23;
inline constexpr uint8_t FC_FILE_PUT = 24;
inline constexpr uint8_t FC_FILE_UPLOAD = 25;
inline constexpr uint8_t FC_FILE_DIRECTORY = 26;
inline constexpr uint8_t FC_FILE_ERASE = 27;
inline constexpr uint8_t FC_PLC_FIRST = 65;  // 'A'
inline constexpr uint8_t FC_PLC_LAST = 72;   // 'H'
inline constexpr uint8_t FC_FLOW_REPORT = 65;
inline constexpr uint8_t FC_FLOW_TEMPLATE = 66;
inline constexpr uint8_t FC_EMBEDDED_OBJECT = 91;

// Set in the function code of an exception reply.
inline constexpr uint8_t EXCEPTION_BIT = 0x80;

// Exception codes.
inline constexpr uint8_t EXC_ILLEGAL_FUNCTION = 1;
inline constexpr uint8_t EXC_ILLEGAL_ADDRESS = 2;
inline constexpr uint8_t EXC_ILLEGAL_VALUE = 3;
inline constexpr uint8_t EXC_DEVICE_FAILURE = 4;
inline constexpr uint8_t EXC_ACKNOWLEDGE = 5;
inline constexpr uint8_t EXC_DEVICE_BUSY = 6;
inline constexpr uint8_t EXC_NEGATIVE_ACK = 7;
inline constexpr uint8_t EXC_MEMORY_PARITY = 8;
inline constexpr uint8_t EXC_GATEWAY_PATH = 10;    // no attachment leads to a device
inline constexpr uint8_t EXC_GATEWAY_TARGET = 11;  // the target did not answer: RTU dead
inline constexpr uint8_t EXC_HARDWARE_WRITE = 12;  // "Failure writing to Hardware"

constexpr bool bIsException(uint8_t bFunction) { return (bFunction & EXCEPTION_BIT) != 0; }
constexpr bool bIsPlcFunction(uint8_t bFunction) { return bFunction >= FC_PLC_FIRST && bFunction <= FC_PLC_LAST; }
constexpr bool bIsFileFunction(uint8_t bFunction) { return bFunction >= FC_FILE_PUT && bFunction <= FC_FILE_ERASE; }

// Frame forms beyond the published function codes; each caller names the
// ones its side of the link speaks.
inline constexpr uint32_t FORM_FILE = 1u << 0;  // 24-27 file-transfer requests
inline constexpr uint32_t FORM_PLC = 1u << 1;   // 65-72 PLC link messages (requests and replies)
inline constexpr uint32_t FORM_FLOW = 1u << 2;  // replies to 65/66 from a flow computer (before FORM_PLC)
// Requests in RTU framing over TCP to the network slave: functions 0 to 8
// are fixed 8-byte frames, 21 is counted like 15 and 16, 22 is a 28-byte
// file request, and every function from 28 up takes the PLC form with two
// more bytes.
inline constexpr uint32_t FORM_NET_RTU = 1u << 3;

// What the bytes held so far tell about a frame's length.
enum class LenState : uint8_t {
    Known,    // uBytes: the frame's length (unit address to last data byte)
    More,     // uBytes: how many more bytes must arrive before it can be told
    Foreign,  // not a frame of a function this side knows
};

struct FrameLen {
    LenState eState = LenState::More;
    size_t uBytes = 0;

    bool operator==(const FrameLen&) const = default;
};

// The length of a request from the bytes held so far (unit address first).
FrameLen xRequestLength(std::span<const uint8_t> held, uint32_t uForms);
// The length of a reply from the bytes held so far (unit address first);
// an exception reply (function | 0x80) is 3 bytes.
FrameLen xReplyLength(std::span<const uint8_t> held, uint32_t uForms);

// The RTU frame's check: CRC-16 from 0xFFFF, low byte first, behind the
// frame. Good when the frame holds at least unit, function and CRC and the
// CRC over all of it, check bytes included, is 0.
bool bRtuCrcGood(std::span<const uint8_t> frame);
// Puts the CRC of the first n bytes of p behind them; returns n + 2.
size_t uRtuSeal(uint8_t* p, size_t n);

// An exception reply of 3 bytes: address, function | 0x80, code. Returns 3.
size_t uPutException(uint8_t* p, uint8_t bAddr, uint8_t bFunction, uint8_t bCode);

// The 6 bytes of the MBAP head in front of the unit address.
struct MbapHead {
    static constexpr size_t SIZE = 6;
    // The most a length field can say: the unit address and a PDU of at most
    // 253 bytes.
    static constexpr uint16_t MAX_LENGTH = 254;
    // At least the unit address and the function code.
    static constexpr uint16_t MIN_LENGTH = 2;

    uint16_t uTransaction = 0;
    uint16_t uProtocol = 0;  // 0 for Modbus
    uint16_t uLength = 0;    // bytes behind the head: unit address, function, data

    bool bRead(ByteReader& r) {
        uTransaction = r.u16be();
        uProtocol = r.u16be();
        uLength = r.u16be();
        return r.bOk();
    }
    bool bWrite(ByteWriter& w) const { return w.u16be(uTransaction) && w.u16be(uProtocol) && w.u16be(uLength); }

    // A head a Modbus request or reply can have: protocol 0 and a length
    // from 2 to uMax (254, or what a receiver's buffer takes).
    bool bPlausible(size_t uMax = MAX_LENGTH) const {
        return uProtocol == 0 && uLength >= MIN_LENGTH && uLength <= uMax;
    }
};

// Writes the head for n bytes behind it into the 6 bytes at p.
void vPutMbap(uint8_t* p, uint16_t uTransaction, size_t n);

}  // namespace saltrune::modbus
