// The library's entries that drive a channel's scan scheduler and ask its
// point database about changed points, and the copy between ranges of the
// PLC's own Modbus variable map:
//
//   RTUSCAN   block (channel, RTU): output 0 the int16 result
//             0 requested, 2 RTU unknown or refused, -7 not sent
//   HISCAN    (channel): 0 requested, 2 no scheduler, -7 not sent
//   SETOSVAL  (channel, RTU, value): 0 sent, -5 send failed, -8 no scheduler
//   LINUXRBE  (channel, RTU, address, count): points changed below
//             address + count since the last call; -4, -5, -8
//   KALCOPY   (source, destination, count): 0, -8 count, -9 source,
//             -10 destination (or another width)
//
// Messages (payload from message offset 12, sizes as the queue counts):
//   CMD_SCAN_RTU to "SCAN", type 2106, own reply queue: int32 RTU (16)
//   CMD_SCAN_ALL to "SCAN", type 2104, own reply queue: none (12)
//   CMD_CLEAR_STATS | MSG_ERROR to "SCAN", type 2007, no reply: int32 RTU,
//     int32 poll result (24)
//   CMD_CLEAR_STATS to the RTU's task, type 4000 (its control thread takes
//     it there only), no reply: int32 RTU, int32 value (20)
//   CMD_READ_RBE_TYPED to "DBM", type 2007, own reply queue: class 1 from
//     the address for at most count points (28)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "binding.hpp"

namespace saltrune::plc {

inline constexpr long MT_RTUSCAN = 2106;
inline constexpr long MT_HISCAN = 2104;
inline constexpr long MT_SETOSVAL = 2007;
inline constexpr long MT_LINUXRBE = 2007;
// The RTU task's control thread takes CMD_CLEAR_STATS on this type only.
inline constexpr long MT_RTU_CONTROL = 4000;

inline constexpr size_t RTUSCAN_SEND = 16;
inline constexpr size_t HISCAN_SEND = 12;
inline constexpr size_t SETOSVAL_SCAN_SEND = 24;
inline constexpr size_t SETOSVAL_RTU_SEND = 20;
inline constexpr size_t LINUXRBE_SEND = 28;
inline constexpr uint32_t RTUSCAN_INSTANCE = 550;
inline constexpr int32_t LINUXRBE_CLASS = 1;
inline constexpr int32_t KALCOPY_MAX = 200;
inline constexpr size_t KALCOPY_BUFFER = 1024;

inline constexpr int16_t SCAN_OK = 0;
inline constexpr int16_t SCAN_REFUSED = 2;
inline constexpr int16_t SCAN_NOT_SENT = -7;
inline constexpr int32_t SETOSVAL_SEND_FAILED = -5;
inline constexpr int32_t SETOSVAL_NO_SCAN = -8;
inline constexpr int32_t RBE_RECV_FAILED = -4;
inline constexpr int32_t RBE_SEND_FAILED = -5;
inline constexpr int32_t RBE_NO_DBM = -8;
inline constexpr int32_t KALCOPY_COUNT = -8;
inline constexpr int32_t KALCOPY_SOURCE = -9;
inline constexpr int32_t KALCOPY_DESTINATION = -10;

// The poll result the scheduler records for a SETOSVAL value.
int32_t lOsValResult(int32_t lValue);

// The changed points of a CMD_READ_RBE_TYPED reply's payload (what
// arrived, from the RTU word on) that lie below lAddress + lCount: the walk
// stops at the end item, at the reply's end or at the first item above it.
int32_t lCountRbeItems(std::span<const uint8_t> payload, int32_t lAddress, int32_t lCount);

void USP_hiscan(ArgWord* pFrame);
void USP_setosval(ArgWord* pFrame);
void USP_linuxrbe(ArgWord* pFrame);
void USP_kalcopy(ArgWord* pFrame);
UspRoutine uspdef_hiscan(char* pName);
UspRoutine uspdef_setosval(char* pName);
UspRoutine uspdef_linuxrbe(char* pName);
UspRoutine uspdef_kalcopy(char* pName);

uint32_t FBINIT_rtuscan(uint16_t uIndex);
void FBACT_rtuscan(uint16_t uInstance, uint8_t* pData, const void* pArgs);
void FBREAD_rtuscan(uint16_t uInstance, uint8_t* pData, uint16_t uOutput, ArgWord* pResult);
FblAction fbldef_rtuscan(char* pName, FblInit* pInit, FblRead* pRead);

}  // namespace saltrune::plc
