// The reads and writes every handler, the report writer and the decoders
// send to a point database or an RTU task: one request, one answer within
// the bound of the context's exchange. The caller chooses the queue and
// the RTU; every failure gives -1 and a log line saying which step failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "rtu/rtu_directory.hpp"

namespace saltrune::automation {

inline constexpr size_t SHORT_STR_POINT = 32;
inline constexpr size_t LONG_STR_POINT = 256;
inline constexpr size_t SAVE_STATUS_SEND = 296;

// Send lengths of the requests.
constexpr size_t uWriteValuesSend(size_t uCount) { return 36 + 4 * uCount; }
constexpr size_t uStrPoints(size_t uLen, size_t uPoint) { return (uLen + uPoint - 1) / uPoint; }
constexpr size_t uWriteStrSend(size_t uLen, size_t uPoint) { return 36 + uPoint * uStrPoints(uLen, uPoint); }

// An answer (good or refused) to a request of uCmd: waits that take any
// message of their type pass over another request's answer with it.
bool bAnswerFor(const ModuleMessage& m, uint32_t uCmd);

// One point's type (1..17) with the first four bytes of its value in
// lValue; -1 on failure (lValue 0 when the database refused).
int32_t lGetDataTyped(AutomationContext& ctx, uint16_t wAddress, uint16_t wRtu, int32_t& lValue, int32_t lQid);

// The raw values of wCount points into pDest (never more than its size);
// the count, or -1 (pDest's first wCount words zeroed when refused).
int32_t lGetMultiple(AutomationContext& ctx, uint16_t wAddress, uint16_t wCount, uint16_t wRtu,
                     std::span<uint8_t> pDest, int32_t lQid);

// wCount int32 values from wAddress on; the count, or -1 (the values
// zeroed when refused).
int32_t lWriteValuesToRtu(AutomationContext& ctx, uint16_t wAddress, uint16_t wCount, uint16_t wRtu,
                          std::span<int32_t> alValues, int32_t lQid);

// A text of wLen bytes as STRING-32 or STRING-256 points; the length, or
// -1 (the text zeroed when refused).
int32_t lWriteShortStrToRtu(AutomationContext& ctx, uint16_t wAddress, uint16_t wLen, uint16_t wRtu,
                            std::span<char> sText, int32_t lQid);
int32_t lWriteLongStrToRtu(AutomationContext& ctx, uint16_t wAddress, uint16_t wLen, uint16_t wRtu,
                           std::span<char> sText, int32_t lQid);

// One value in the masters' manner on message type 2, the answer awaited
// on lWaitQid; the points written that the answer reports, or -1.
int32_t wSaveRtuStatus(AutomationContext& ctx, int32_t lSendQid, int32_t lWaitQid, int32_t lRtu, int32_t lAddress,
                       int32_t lValue);

// A request that wants no answer, onto a queue that may be full for a
// moment: room is waited for at most WAIT_MS (then counted as failed); 0 or -1.
int iSendBounded(AutomationContext& ctx, int iQid, const ModuleMessage& m, size_t uLen);

}  // namespace saltrune::automation
