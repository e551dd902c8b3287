// MasterNodeStatus: a protocol master's answer to CMD_NODE_STAT for one of
// its RTUs (control thread, type 4000), as the master skeleton sends it and
// the console and gwtool show it. Little-endian int32 words:
//
//   0  the request's RTU word, bit 31 set while the RTU's diagnostics are on
//   1  -1 while the circuit is not open, else 0
//   2  attempts of the last poll
//   3  attempts since the last clear     4  polls since the last clear
//   5  attempts since start              6  polls since start
//   7  circuit type (1 direct serial, 3 TCP/IP, 7 PIC modem)
//   8  serial port or TCP port
//   9  the circuit record as the RTU file has it: serial 44 bytes (key,
//      port, SerialSettings: baud rate in word 11, handshake mode in word
//      17), TCP/IP 20 bytes (key, idle seconds, table bytes, the first
//      address: IPv4 bytes in word 12)
//
// A master whose RTUs have no circuit answers with word 0 only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

struct MasterNodeStatus {
    static constexpr size_t RECORD_WORDS = 11;  // the serial record, the longer one

    uint32_t uRtuWord = 0;
    int32_t iCircuitBroken = 0;
    int32_t iLastTries = 0;
    int32_t iTriesSinceClear = 0;
    int32_t iPollsSinceClear = 0;
    int32_t iTriesSinceStart = 0;
    int32_t iPollsSinceStart = 0;
    int32_t iCircuitType = 0;
    int32_t iPort = 0;
    std::array<uint32_t, RECORD_WORDS> auRecord{};  // words 9..19

    static constexpr auto FIELDS =
        fields(&MasterNodeStatus::uRtuWord, &MasterNodeStatus::iCircuitBroken, &MasterNodeStatus::iLastTries,
               &MasterNodeStatus::iTriesSinceClear, &MasterNodeStatus::iPollsSinceClear,
               &MasterNodeStatus::iTriesSinceStart, &MasterNodeStatus::iPollsSinceStart,
               &MasterNodeStatus::iCircuitType, &MasterNodeStatus::iPort, &MasterNodeStatus::auRecord);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 80);
    // The words a reply must hold to carry a circuit (a shorter one: none).
    static constexpr size_t CIRCUIT_WORDS = 9;

    static constexpr int32_t TYPE_SERIAL = 1;
    static constexpr int32_t TYPE_TCP = 3;
    static constexpr int32_t TYPE_PIC_MODEM = 7;

    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }

    // The words that arrived; the record's missing tail reads as zero
    // (a TCP record is shorter than a serial one).
    void vReadPresent(std::span<const uint8_t> payload) {
        uint8_t b[SIZE] = {};
        std::memcpy(b, payload.data(), payload.size() < SIZE ? payload.size() : SIZE);
        ByteReader r(b, SIZE);
        bRead(r);
    }

    // Word k of the reply (9..19 from the record).
    uint32_t uRecordWord(size_t k) const { return k >= 9 && k < 9 + RECORD_WORDS ? auRecord[k - 9] : 0; }
    int32_t iBaudRate() const { return static_cast<int32_t>(uRecordWord(11)); }
    int32_t iHandshake() const { return static_cast<int32_t>(uRecordWord(17)); }
    // The first TCP address's four bytes, as they stand in memory.
    std::array<uint8_t, 4> abAddress() const {
        const uint32_t w = uRecordWord(12);
        return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
                static_cast<uint8_t>(w >> 24)};
    }
};

}  // namespace saltrune
