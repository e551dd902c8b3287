// The data moves of PLC programs: point values between the channels' point
// databases, the protocol tasks of RTUs and the PLC's own variables (through
// the link port's Modbus variable map), and one poll of an RTU task.
//
// Messages (little-endian, payload from message offset 12; the sizes are
// those handed to the send):
//   read     type 104, CMD_READ_TYPED, reply own queue: RTU, address, count
//            (1 for a count below 1), size 28, no wait; the answer carries
//            RTU, address, count, then each point's descriptor and value.
//            The database cuts a run (error 9) at a change of storage kind
//            and at a reply's room: the rest is asked from the next address.
//            A text (count -3) is read with CMD_READ_DATA: RTU, address,
//            count, then the text bytes.
//   write    CMD_WRITE_DATA, reply -1, one point a message: RTU, address,
//            count 1, value, end block 0 0. To a point database type 2102,
//            size 36 (text 288 / 64, count 0 32); to an RTU task type 2000,
//            size 36 (text 296 / 72, count 0 40). Sent waiting for room.
//   poll     type 2102, CMD_POLL, reply -1: u16 RTU, u16 poll index, int32
//            the point database's queue; size 20, waiting for room.
//
// Results: 0 moved or handed over; 1 PLC range of mixed widths; 2 PLC range
// not served (or a count below 1 where no text is moved); -1 RTU task
// unknown or destination queue unreadable; -2 point database unknown; -3
// too many points (more than 1002), read not sent; -4 the read failed or
// was refused, or a source point lacks quality (nothing moved); -7 destination queue full (6 waiting at a point database,
// 128 at an RTU task). SENDPOLL: -1 send failed, -2 RTU task unknown, -3
// point database unknown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding.hpp"
#include "saltrune/message.hpp"

namespace saltrune::plc {

inline constexpr int32_t DM_SRC_DBM = 0;
inline constexpr int32_t DM_SRC_PLC = 1;
inline constexpr int32_t DM_DST_RTU = 0;
inline constexpr int32_t DM_DST_DBM = 1;
inline constexpr int32_t DM_DST_PLC = 2;

// Text codes in place of a count.
inline constexpr int32_t DM_TEXT_LONG = -1;   // STRING-256
inline constexpr int32_t DM_TEXT_SHORT = -2;  // STRING-32
inline constexpr int32_t DM_TEXT_READ = -3;

inline constexpr long MT_DM_READ = 104;
inline constexpr long MT_DM_WRITE_DBM = 2102;
inline constexpr long MT_DM_WRITE_RTU = 2000;
inline constexpr long MT_DM_POLL = 2102;

inline constexpr size_t DM_READ_SEND = 28;
inline constexpr size_t DM_POINT_SEND = 36;
inline constexpr size_t DM_DBM_LONG_SEND = 288, DM_DBM_SHORT_SEND = 64, DM_DBM_NONE_SEND = 32;
inline constexpr size_t DM_RTU_LONG_SEND = 296, DM_RTU_SHORT_SEND = 72, DM_RTU_NONE_SEND = 40;
inline constexpr size_t DM_POLL_SEND = 20;

inline constexpr int32_t DM_MAX_POINTS = 1002;    // 4008 bytes of values
inline constexpr size_t DM_VALUE_ROOM = 4040;     // behind RTU, address, count
inline constexpr size_t DM_WORK_BUFFER = 1024;    // a PLC range in Modbus form
inline constexpr int32_t DM_DBM_GUARD = 6;
inline constexpr int32_t DM_RTU_GUARD = 128;
inline constexpr size_t DM_LONG_TEXT = 256, DM_SHORT_TEXT = 32;
inline constexpr size_t DM_TEXT_MAX = 255;        // a PLC message's capacity

struct DataMoveRequest {
    int32_t lSrcKind = DM_SRC_DBM;
    int32_t lSrcChannel = 0;
    int32_t lSrcRtu = 0;
    int32_t lSrcAddress = 0;  // a point address, or a PLC variable reference
    char* pText = nullptr;    // text to write, or the buffer of a text read (256 bytes)
    int32_t lCount = 0;       // points, or a text code
    int32_t lDstKind = DM_DST_DBM;
    int32_t lDstChannel = 0;
    int32_t lDstRtu = 0;
    int32_t lDstAddress = 0;
    int32_t lResult = 0;
};

void data_moves(DataMoveRequest* pRequest);

// Copies whole 4-byte groups, b0 b1 b2 b3 becoming b1 b0 b3 b2 (Modbus
// form of 32-bit values, low register first, to and from the value).
void big_endian32(const uint8_t* pSource, uint8_t* pDestination, size_t uBytes);

// The read answer's values (or text bytes) into pOut, read within the
// answer's length uLen: the bytes taken, or -1 for an answer too short for
// what was asked (lCount points of 4 bytes; for bText whatever text came).
int32_t lTakeReadReply(const ModuleMessage& m, size_t uLen, int32_t lCount, bool bText, uint8_t* pOut,
                       size_t uOutMax);

// The PLC range's Modbus form (width 1, 8, 16 or 32 bits) as one 32-bit
// value a variable, and back: the bytes written.
size_t uModbusToValues(const uint8_t* pIn, uint8_t uWidth, int32_t lCount, uint8_t* pOut);
size_t uValuesToModbus(const uint8_t* pIn, uint8_t uWidth, int32_t lCount, uint8_t* pOut);

void USP_mbwrite(ArgWord* pFrame);
void USP_dmov(ArgWord* pFrame);
void USP_kalread(ArgWord* pFrame);
void USP_kalwrite(ArgWord* pFrame);
void USP_kalmov(ArgWord* pFrame);
void USP_txtwritl(ArgWord* pFrame);
void USP_txtwrits(ArgWord* pFrame);
void USP_txtreadl(ArgWord* pFrame);
void USP_sendpoll(ArgWord* pFrame);
UspRoutine uspdef_mbwrite(char* pName);
UspRoutine uspdef_dmov(char* pName);
UspRoutine uspdef_kalread(char* pName);
UspRoutine uspdef_kalwrite(char* pName);
UspRoutine uspdef_kalmov(char* pName);
UspRoutine uspdef_txtwritl(char* pName);
UspRoutine uspdef_txtwrits(char* pName);
UspRoutine uspdef_txtreadl(char* pName);
UspRoutine uspdef_sendpoll(char* pName);

}  // namespace saltrune::plc
