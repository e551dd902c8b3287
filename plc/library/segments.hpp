// SEGSEND and SEGRECV: one segment of the PLC channel's point database
// moved over a board serial port, typically to and from a satellite modem.
//
// Segment s (from 1) of base b covers the addresses b + 1 + 300 (s - 1)
// onward, all of RTU _lSegRtuAddr in the point database "DBM%02d" of
// _lSegChannel.
//
// Outgoing frame: the points packed in order (booleans eight to a byte
// from bit 0, integers in the byte order asked, texts as stored), bytes 2..
// optionally compressed with the method in bits 6-7 of byte 0, then a
// 16-bit check: CrcKestrow or the byte sum, in the order the flags select.
//
// Incoming frame of length L: with a byte-sum check, a big-endian payload
// length (L - 4), the payload and the sum of the payload; with a CRC check
// CrcKestrow of bytes 0..L-3; or no check. Stored one value word per byte
// (frame-length mode) or point by point by the points' types (typed mode,
// input 4 = 10000 k + point count).
//
// Point-database messages (payload int32 words):
//   SEGSEND read   type 7,    CMD_READ_TYPED {RTU, first, count}, send 28
//   SEGRECV types  type 2763, CMD_READ_TYPED {RTU, first, count}, send 24
//   SEGRECV bytes  type 4,    CMD_WRITE_DATA {RTU, first, L, L words, 0, 0},
//                  send 4 L + 40 (at most the whole message)
//   SEGRECV points type 2765, CMD_WRITE_DATA {RTU, address, 1, value, 0, 0},
//                  no reply; send 36, 64 (STRING-32) or 288 (STRING-256)
// Every wait for the point database is bounded by the module's message wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "binding.hpp"

namespace saltrune::plc {

inline constexpr long MT_SEG_SEND_READ = 7;
inline constexpr long MT_SEG_RECV_TYPES = 2763;
inline constexpr long MT_SEG_RECV_BYTES = 4;
inline constexpr long MT_SEG_RECV_POINT = 2765;
inline constexpr size_t SEG_SEND_READ_SIZE = 28;
inline constexpr size_t SEG_RECV_TYPES_SIZE = 24;

inline constexpr int32_t SEG_POINTS = 300;
inline constexpr size_t SEG_FRAME_BUFFER = 3048;
inline constexpr int32_t SEG_TYPED_BYTES_MAX = 2000;
inline constexpr int32_t SEG_TYPED_MARK = 10000;
// One CMD_WRITE_DATA carries this many value words.
inline constexpr int32_t SEG_WRITE_WORDS_MAX = 1006;

// SEGSEND flags (low byte of input 6).
inline constexpr uint8_t SEG_SUM_LOW_FIRST = 0x01;
inline constexpr uint8_t SEG_COMPRESS = 0x02;
inline constexpr uint8_t SEG_TEST = 0x04;
inline constexpr uint8_t SEG_CRC_LOW_FIRST = 0x08;
inline constexpr uint8_t SEG_CRC_HIGH_FIRST = 0x10;

// Results.
inline constexpr int32_t SEG_SELECT_FAILED = -1;
inline constexpr int32_t SEG_SHORT_FRAME = -2;
inline constexpr int32_t SEG_NO_PORT = -3;    // also SEGRECV's check mismatch
inline constexpr int32_t SEG_BAD_CHECK = -3;
inline constexpr int32_t SEG_DBM_ERROR = -4;
inline constexpr int32_t SEG_SEND_FAILED = -5;
inline constexpr int32_t SEG_NO_DBM = -8;
inline constexpr int32_t SEG_BAD_ANSWER = -10;  // also a length SEGRECV cannot take
inline constexpr int32_t SEG_TYPES_REFUSED = -11;
inline constexpr int32_t SEG_CANNOT_CARRY = -12;

// The first address of segment lSegment of base lBase.
int32_t lSegFirstAddress(int32_t lSegment, int32_t lBase);

// Packs the points of a CMD_READ_TYPED answer (its payload as received:
// the request repeated, then the slots) into pFrame of uCap bytes, keeping
// two for the check: the packed length, or SEG_CANNOT_CARRY when the points
// would pass it. At most lCount points, never more than the answer holds.
int32_t lSegPack(std::span<const uint8_t> reply, int32_t lSegment, int32_t lCount, bool bLittleEndian,
                 uint8_t* pFrame, size_t uCap);

// The check of a SEGRECV frame by its mode: 0 when it holds (a byte-sum
// header that differs from L - 4 only logs), SEG_BAD_CHECK when not.
int32_t lSegCheckFrame(std::span<const uint8_t> frame, int32_t lMode);
// Whether the mode's typed 16- and 32-bit values are little-endian.
bool bSegLittleEndian(int32_t lMode);
// Frame bytes of one incoming typed point of the type; 0 when a typed frame
// cannot carry it.
uint32_t uSegTypedBytes(uint32_t uType);

// 1 COM port; 2 segment; 3 base; 4 count; 5 byte order (0 big-endian);
// 6 flags. Result: the frame length sent (test: without the check), or a
// negative code.
void USP_segsend(ArgWord* pFrame);
UspRoutine uspdef_segsend(char* pName);
// 1 COM port; 2 segment; 3 base; 4 frame length or 10000 k + points;
// 5 check mode; 6 first-byte wait ms; 7 next-byte wait ms. Result: the bytes
// stored, 0 for a typed frame, or a negative code.
void USP_segrecv(ArgWord* pFrame);
UspRoutine uspdef_segrecv(char* pName);

}  // namespace saltrune::plc
