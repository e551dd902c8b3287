// The circuit record of an RTU configuration file: how a master reaches one
// RTU. The compiler writes it and the masters read it; both use these layouts.
//
// Section in the file, after the program's flags word:
//   [extension block]                  the RTU object's extra bytes (internal masters excepted)
//   u32 L                              bytes from the path-count word to the end of the fields
//   u32 poll-table bytes
//   [u32 command-table bytes]          see bCirCmdWord()
//   u32 path count                     the circuit type the master dispatches on
//   L - 4 bytes of fields              per kind, below
//
// Fields per circuit kind (all little-endian, packed):
//   1   serial         key, port, SerialSettings                                 L 48, paths 1
//   3   redundant      key A, key B, redundancy, port A, settings A,
//                      port B, settings B                                        L 96, paths 2
//   4   TCP            key, idle seconds, 8, one TcpAddress
//                      [+ u16 slot, u16 126 for EtherNet/IP]                     L 24/28, paths 3
//   8   PLC virtual    program word, char[32] "Kalvet%02d"                       L 40, paths 5
//   20  Bell 202       key, int16[12] modem settings, SerialSettings             L 68, paths 7
//   32  null           nothing                                                   L 4,  paths 0
//   64  Modbus Plus    key, 5 path bytes, 3 zero bytes, int32 card number        L 20, paths 4
//   104 TCP list       key, idle seconds, n * 8, n TcpAddress
//                      [+ u16 slot, u16 126 for EtherNet/IP]                     L (n+2)*8 [+4], paths 3
//   128 DH+            key, three time-outs (ms), option bits                    L 24, paths 5
//   256 DH RS-232      key, port, SerialSettings, RX time-out, message
//                      time-outs, poll time-out, poll time-outs, checksum mode   L 68, paths 1
// Any other kind (16, the bit-synchronous line, among them) has no record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "saltrune/record.hpp"
#include "saltrune/serial/serial_settings.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

// Circuit kinds as the compiler's model and the writer know them.
inline constexpr uint32_t CIR_KIND_SERIAL = 1;
inline constexpr uint32_t CIR_KIND_REDUNDANT = 3;
inline constexpr uint32_t CIR_KIND_TCP = 4;
inline constexpr uint32_t CIR_KIND_VIRTUAL = 8;
inline constexpr uint32_t CIR_KIND_BITSYNC = 16;
inline constexpr uint32_t CIR_KIND_BELL202 = 20;
inline constexpr uint32_t CIR_KIND_NULL = 32;
inline constexpr uint32_t CIR_KIND_MBPLUS = 64;
inline constexpr uint32_t CIR_KIND_TCP_LIST = 104;
inline constexpr uint32_t CIR_KIND_DHPLUS = 128;
inline constexpr uint32_t CIR_KIND_DH232 = 256;

// Path counts: the circuit type word the masters read.
inline constexpr uint32_t CIR_PATHS_NULL = 0;
inline constexpr uint32_t CIR_PATHS_SERIAL = 1;
inline constexpr uint32_t CIR_PATHS_REDUNDANT = 2;
inline constexpr uint32_t CIR_PATHS_TCP = 3;
inline constexpr uint32_t CIR_PATHS_MBPLUS = 4;
inline constexpr uint32_t CIR_PATHS_VIRTUAL = 5;
inline constexpr uint32_t CIR_PATHS_DHPLUS = 5;
inline constexpr uint32_t CIR_PATHS_BELL202 = 7;
inline constexpr uint32_t CIR_PATHS_DH232 = 1;

// Record lengths L (path-count word included).
inline constexpr uint32_t CIR_L_SERIAL = 48;
inline constexpr uint32_t CIR_L_REDUNDANT = 96;
inline constexpr uint32_t CIR_L_TCP = 24;
inline constexpr uint32_t CIR_L_TCP_EIP = 28;
inline constexpr uint32_t CIR_L_VIRTUAL = 40;
inline constexpr uint32_t CIR_L_BELL202 = 68;
inline constexpr uint32_t CIR_L_NULL = 4;
inline constexpr uint32_t CIR_L_MBPLUS = 20;
inline constexpr uint32_t CIR_L_DHPLUS = 24;
inline constexpr uint32_t CIR_L_DH232 = 68;

inline constexpr size_t CIR_TCP_ADDRESS = 8;   // IPv4 (network order) + u32 port
inline constexpr size_t CIR_TCP_HEAD = 12;     // key, idle seconds, table bytes
inline constexpr size_t CIR_EIP_TAIL = 4;      // u16 slot, u16 126
inline constexpr size_t CIR_BELL202_MODEM = 24;
inline constexpr size_t CIR_VIRTUAL_NAME = 32;
inline constexpr size_t CIR_MBPLUS_PATH = 5;

// EtherNet/IP encapsulation: the fixed port and the word after the slot.
inline constexpr uint32_t CIR_EIP_PORT = 44818;
inline constexpr uint16_t CIR_EIP_TAIL_WORD = 126;
inline constexpr uint32_t CIR_CSP_PORT = 2222;

// Protocols whose records carry EtherNet/IP routing (port 44818, slot tail).
constexpr bool bCirEipProtocol(int32_t p) { return p == 63 || p == 64; }
// The CSP protocol, which keeps its configured TCP port.
constexpr bool bCirCspProtocol(int32_t p) { return p == 66; }

// Protocols whose serial records always carry the command-table word.
inline constexpr int32_t CIR_CMD_SET_A[] = {16,  17,  18,  31,  32,  33,  61,  67,  77,  90,  140, 141,
                                            144, 145, 150, 151, 155, 156, 163, 168, 169, 173, 174, 240,
                                            250, 260, 270, 271, 280, 281, 282, 283, 310, 311, 1279};
// The same for TCP records: set A without 61 and 67, plus 120 and 205.
constexpr bool bCirCmdSetA(int32_t p) {
    for (int32_t q : CIR_CMD_SET_A)
        if (q == p) return true;
    return false;
}
constexpr bool bCirCmdSetB(int32_t p) {
    if (p == 61 || p == 67) return false;
    return p == 120 || p == 205 || bCirCmdSetA(p);
}

// Whether the command-table word follows the poll-table word.
constexpr bool bCirCmdWord(uint32_t kind, int32_t protocol, uint32_t cmdBytes) {
    switch (kind) {
    case CIR_KIND_NULL:
    case CIR_KIND_DHPLUS:
    case CIR_KIND_DH232:
        return false;
    case CIR_KIND_BELL202:
        return true;
    case CIR_KIND_SERIAL:
        // BacnetPoller (205) and SrtpPoller (120) always read the word, whatever their circuit.
        return cmdBytes != 0 || bCirCmdSetA(protocol) || protocol == 205 || protocol == 120;
    case CIR_KIND_TCP:
    case CIR_KIND_TCP_LIST:
        return cmdBytes != 0 || bCirCmdSetB(protocol);
    default:
        return cmdBytes != 0;
    }
}

// Whether a kind has a record at all.
constexpr bool bCirHasRecord(uint32_t kind) {
    switch (kind) {
    case CIR_KIND_SERIAL:
    case CIR_KIND_REDUNDANT:
    case CIR_KIND_TCP:
    case CIR_KIND_VIRTUAL:
    case CIR_KIND_BELL202:
    case CIR_KIND_NULL:
    case CIR_KIND_MBPLUS:
    case CIR_KIND_TCP_LIST:
    case CIR_KIND_DHPLUS:
    case CIR_KIND_DH232:
        return true;
    default:
        return false;
    }
}

constexpr uint32_t uCirPathCount(uint32_t kind) {
    switch (kind) {
    case CIR_KIND_SERIAL: return CIR_PATHS_SERIAL;
    case CIR_KIND_REDUNDANT: return CIR_PATHS_REDUNDANT;
    case CIR_KIND_TCP: return CIR_PATHS_TCP;
    case CIR_KIND_VIRTUAL: return CIR_PATHS_VIRTUAL;
    case CIR_KIND_BELL202: return CIR_PATHS_BELL202;
    case CIR_KIND_MBPLUS: return CIR_PATHS_MBPLUS;
    case CIR_KIND_TCP_LIST: return CIR_PATHS_TCP;
    case CIR_KIND_DHPLUS: return CIR_PATHS_DHPLUS;
    case CIR_KIND_DH232: return CIR_PATHS_DH232;
    default: return CIR_PATHS_NULL;
    }
}

// L of a TCP record with n addresses; the EtherNet/IP form adds the slot tail.
// The one-address record (kind 4) is the n = 1 case.
constexpr uint32_t uCirTcpLength(size_t n, bool eip) {
    return static_cast<uint32_t>(4 + CIR_TCP_HEAD + n * CIR_TCP_ADDRESS + (eip ? CIR_EIP_TAIL : 0));
}

// ------------------------------------------------------------------ records

struct CirTcpAddress {
    uint8_t ip[4] = {};   // first octet first
    uint32_t port = 0;    // low 16 bits used

    static constexpr auto FIELDS = fields(&CirTcpAddress::ip, &CirTcpAddress::port);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == CIR_TCP_ADDRESS);
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
};

// Kinds 1 (path count 1).
struct CirSerial {
    uint32_t key = 0;
    int32_t port = 0;
    SerialSettings settings;

    static constexpr auto FIELDS = fields(&CirSerial::key, &CirSerial::port, &CirSerial::settings);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == CIR_L_SERIAL - 4);
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
};

// Kind 3 (path count 2).
struct CirRedundant {
    uint32_t keyA = 0, keyB = 0;
    int32_t redundancy = 0;
    int32_t portA = 0;
    SerialSettings settingsA;
    int32_t portB = 0;
    SerialSettings settingsB;

    static constexpr auto FIELDS = fields(&CirRedundant::keyA, &CirRedundant::keyB, &CirRedundant::redundancy,
                                          &CirRedundant::portA, &CirRedundant::settingsA, &CirRedundant::portB,
                                          &CirRedundant::settingsB);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == CIR_L_REDUNDANT - 4);
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
};

// Kinds 4 and 104 (path count 3): the master's TcpCircuit.
struct CirTcp {
    uint32_t key = 0;
    uint32_t idle = 0;  // seconds
    std::vector<CirTcpAddress> addresses;
    bool bEip = false;  // slot tail present
    uint16_t slot = 0;
    // The word after the slot; the PCCC link reads the tail as u8 slot,
    // u8 connection serial counter, u16 originator vendor id.
    uint16_t tail = CIR_EIP_TAIL_WORD;

    bool bWrite(ByteWriter& w) const {
        bool ok = w.u32(key) && w.u32(idle) && w.u32(static_cast<uint32_t>(addresses.size() * CIR_TCP_ADDRESS));
        for (const auto& a : addresses) ok = ok && a.bWrite(w);
        if (bEip) ok = ok && w.u16(slot) && w.u16(tail);
        return ok;
    }
    // fieldBytes = L - 4: the tail's presence follows from it.
    bool bRead(ByteReader& r, size_t fieldBytes) {
        key = r.u32();
        idle = r.u32();
        const uint32_t table = r.u32();
        if (!r.bOk() || fieldBytes < CIR_TCP_HEAD || table > fieldBytes - CIR_TCP_HEAD) return false;
        addresses.resize(table / CIR_TCP_ADDRESS);
        for (auto& a : addresses) a.bRead(r);
        bEip = fieldBytes - CIR_TCP_HEAD - table >= CIR_EIP_TAIL;
        if (bEip) {
            slot = r.u16();
            tail = r.u16();
        }
        return r.bOk();
    }
};

// Kind 8 (path count 5).
struct CirVirtual {
    uint32_t word = 0;
    char name[CIR_VIRTUAL_NAME] = {};

    static constexpr auto FIELDS = fields(&CirVirtual::word, &CirVirtual::name);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == CIR_L_VIRTUAL - 4);
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
};

// Kind 20 (path count 7). The modem words: comm port, UART mode, speed,
// carrier mode, soft dekey, RX LSB first, invert RX, carrier lock, frame size,
// RX idle count, TX LSB first, invert TX.
struct CirBell202 {
    uint32_t key = 0;
    uint8_t modem[CIR_BELL202_MODEM] = {};
    SerialSettings settings;

    static constexpr auto FIELDS = fields(&CirBell202::key, &CirBell202::modem, &CirBell202::settings);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == CIR_L_BELL202 - 4);
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
};

// Kind 64 (path count 4): the master's MbPlusCircuit.
struct CirMbPlus {
    uint32_t key = 0;
    uint8_t path[CIR_MBPLUS_PATH] = {};
    int32_t card = 0;  // the circuit's channel number

    static constexpr auto FIELDS = fields(&CirMbPlus::key, &CirMbPlus::path, pad<3>, &CirMbPlus::card);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == CIR_L_MBPLUS - 4);
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
};

// Kind 128 (path count 5). Option bits: bit 0, 1 or 2 for the baud code 0
// (57.6), 1 (115.2) or 2 (230.4); bits 3-10 duplicate check, diagnostics,
// offline RTUs answered, 32k map, remote addresses, multiple on token,
// global data, 512-byte buffers.
struct CirDhPlus {
    uint32_t key = 0;
    uint32_t txReady = 0, rxAvail = 0, reset = 0;  // ms
    uint32_t options = 0;

    static constexpr auto FIELDS =
        fields(&CirDhPlus::key, &CirDhPlus::txReady, &CirDhPlus::rxAvail, &CirDhPlus::reset, &CirDhPlus::options);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == CIR_L_DHPLUS - 4);
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
};

// Kind 256 (path count 1). Checksum mode: 0 LRC, else CRC; bit 1 the
// duplex control of the 386-104 board.
struct CirDh232 {
    uint32_t key = 0;
    uint32_t port = 0;
    SerialSettings settings;
    uint32_t rxTimeout = 0, msgTimeouts = 0, pollTimeout = 0, pollTimeouts = 0;
    uint32_t checksum = 0;

    static constexpr auto FIELDS =
        fields(&CirDh232::key, &CirDh232::port, &CirDh232::settings, &CirDh232::rxTimeout, &CirDh232::msgTimeouts,
               &CirDh232::pollTimeout, &CirDh232::pollTimeouts, &CirDh232::checksum);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == CIR_L_DH232 - 4);
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
};

}  // namespace saltrune
