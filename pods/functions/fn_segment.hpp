// Satellite segments: a block of registers as one compact frame on a serial
// line, the values in register order in the form of their point types,
// then an optional 2-byte check. No header, no addresses: both ends agree
// on the block and the options.
//
//   PodSegmentSendBlock (5 int32 registers)   PodSegmentRecvBlock (7)
//   0 port (low 16 bits, bit 7 terminal)      0 port (0 refused)
//   1 first register to send                  1 first register to write
//   2 count (low 16 bits)                     2 count, 1 to 255
//   3 byte order (low byte): 0 LSB first      3 byte order, also of a byte sum
//   4 check (low byte): 0 none, 1 sum LSB     4 check: 0 none, 1 sum (by 3),
//     first, 2 sum MSB first, 3 CRC LSB         2 CRC LSB first, 3 CRC MSB
//     first, 4 CRC MSB first                    first, other: 2 bytes unchecked
//                                             5 first byte wait + 1 ms
//                                             6 next byte wait + 1 ms
//
//   frame form by point type: BOOLEAN, SINT8, UINT8 1 byte; SINT16, UINT16
//   2; SINT32, UINT32, REAL32 4; REAL-64, LONG-64, ULONG-64 8 (in the byte
//   order); STRING-32 32 and STRING-256 256 bytes as stored; the others
//   have no frame form. Sum: the bytes added, low 16 bits; CRC: CrcKestrow.
#pragma once

#include <cstddef>
#include <cstdint>

#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::pod::seg {

struct PodSegmentSendBlock {
    int32_t lPort = 0;
    int32_t lFirst = 0;
    int32_t lCount = 0;
    int32_t lOrder = 0;
    int32_t lCheck = 0;
    static constexpr auto FIELDS = fields(&PodSegmentSendBlock::lPort, &PodSegmentSendBlock::lFirst,
                                          &PodSegmentSendBlock::lCount, &PodSegmentSendBlock::lOrder,
                                          &PodSegmentSendBlock::lCheck);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 20);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
    int16_t iPort() const { return static_cast<int16_t>(lPort & 0xFFFF); }
    bool bMsbFirst() const { return (lOrder & 0xFF) != 0; }
};

struct PodSegmentRecvBlock {
    int32_t lPort = 0;
    int32_t lFirst = 0;
    int32_t lCount = 0;
    int32_t lOrder = 0;
    int32_t lCheck = 0;
    int32_t lFirstWaitMs = 0;
    int32_t lNextWaitMs = 0;
    static constexpr auto FIELDS =
        fields(&PodSegmentRecvBlock::lPort, &PodSegmentRecvBlock::lFirst, &PodSegmentRecvBlock::lCount,
               &PodSegmentRecvBlock::lOrder, &PodSegmentRecvBlock::lCheck, &PodSegmentRecvBlock::lFirstWaitMs,
               &PodSegmentRecvBlock::lNextWaitMs);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 28);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
    int16_t iPort() const { return static_cast<int16_t>(lPort & 0xFFFF); }
    bool bMsbFirst() const { return (lOrder & 0xFF) != 0; }
};

inline constexpr int32_t SEG_MAX_REGISTERS = 255;
inline constexpr size_t SEG_FRAME_MAX = 1024;  // a receiver's expected length, check bytes included
inline constexpr size_t SEG_RECV_AREA = 1400;

// PodSegmentFrame: bytes of a value of the point type in the frame; 0 for
// a type with no frame form.
constexpr size_t uFrameSize(uint32_t t) {
    using namespace dbm;
    return t == PT_STRING32 || t == PT_STRING256 ? uStoreWidth(t) : uNumberWidth(t);
}

// One typed item (its value as the database stores it) into the frame;
// false for a type with no frame form or no room.
bool bPackValue(ByteWriter& w, uint32_t uType, const uint8_t* pValue, size_t uValueLen, bool bMsbFirst);
// The 16-bit byte sum.
uint16_t uByteSum(const uint8_t* p, size_t n);
// The sender's check bytes by its option (register 4); false for none.
bool bSendCheck(int32_t lOption, const uint8_t* p, size_t n, uint8_t (&ab)[2]);
// The receiver's check over n received bytes (the last two the check); the
// values computed and received when the option checks.
enum class SegCheck : uint8_t { None, Passed, Failed };
SegCheck eRecvCheck(int32_t lOption, bool bMsbFirst, const uint8_t* p, size_t n, uint16_t* puComputed,
                    uint16_t* puReceived);
// One value of the type out of the frame, as the database takes it in a
// write block (uValueWidth(uType) bytes into pOut); false for a type with
// no frame form or a frame too short.
bool bUnpackValue(ByteReader& r, uint32_t uType, bool bMsbFirst, uint8_t* pOut);

}  // namespace saltrune::pod::seg
