// What a module asks of an RTU's protocol task (and of the tasks that take
// the same forms): requests composed here, sent through the exchange.
//
//   request          payload                                send length
//   CMD_PASS_THRU    int32 RTU, int32 frame length, the     uSendLen(8 + length),
//                    frame, optionally the give-up time     + 8 with the trailer
//                    (request_deadline.hpp)
//   CMD_PASS_THRU    (to ModLoad) the slave's frame buffer  the caller's: ModLoad
//                    as it stands                           reads a fixed buffer
//   CMD_READ_DATA    int32 RTU, address, count, and four    uSendLen(16)
//                    zero bytes (a task that counts the
//                    type word into the length)
//   CMD_WRITE_DATA   int32 RTU, address, count, the values, uSendLen(12 + values
//                    end block {0, 0}, four zero bytes      + 12)
//   answer: as the task's own records say; an error answer's code is word 0
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/exchange.hpp"
#include "saltrune/clients/request_deadline.hpp"
#include "saltrune/message.hpp"

namespace saltrune::rtu {

// The head of a pass-through: the RTU word and the frame's length.
inline constexpr size_t PASS_HEAD = 8;

// The pass-through of one frame to the RTU's task. With pGiveUp the task
// drops the request once its requester has stopped waiting; the trailer
// goes only where it fits. The send length, 0 when the frame does not fit.
inline size_t uPassThruRequest(ModuleMessage& m, long lType, int32_t iReplyQid, int32_t iRtu,
                               std::span<const uint8_t> frame, const RequestDeadline* pGiveUp = nullptr) {
    ByteWriter w = wStartRequest(m, lType, CMD_PASS_THRU, iReplyQid);
    w.i32(iRtu);
    w.u32(static_cast<uint32_t>(frame.size()));
    if (!w.bBytes(frame.data(), frame.size())) return 0;
    const size_t uAt = PASS_HEAD + frame.size();
    if (pGiveUp && pGiveUp->bAppend(&m, uAt)) return uSendLen(uAt + RequestDeadline::SIZE);
    return uSendLen(uAt);
}

// The file transfer the Modbus slaves hand to ModLoad: the frame buffer as
// it stands, sent with the length ModLoad has always been given (uSend;
// what lies behind the buffer goes as it is).
inline size_t uFileTransferRequest(ModuleMessage& m, long lType, int32_t iReplyQid, std::span<const uint8_t> frame,
                                   size_t uSend) {
    ByteWriter w = wStartRequest(m, lType, CMD_PASS_THRU, iReplyQid);
    return w.bBytes(frame.data(), frame.size()) ? uSend : 0;
}

// CMD_READ_DATA of q to a task that counts the type word into the length:
// four zero bytes behind the request words.
inline size_t uReadDataRequest(ModuleMessage& m, long lType, int32_t iReplyQid, const dbm::DbmReadRequest& q) {
    ByteWriter w = wStartRequest(m, lType, CMD_READ_DATA, iReplyQid);
    q.bWrite(w);
    w.bZeros(4);
    return uSendLen(dbm::DbmReadRequest::SIZE + 4);
}

// CMD_WRITE_DATA of one block of values (q's count as the task reads it)
// to such a task: the end block and four zero bytes behind the values. The
// send length, 0 when the values do not fit.
inline size_t uWriteDataRequest(ModuleMessage& m, long lType, int32_t iReplyQid, const dbm::DbmReadRequest& q,
                                std::span<const uint8_t> values) {
    ByteWriter w = wStartRequest(m, lType, CMD_WRITE_DATA, iReplyQid);
    q.bWrite(w);
    w.bBytes(values.data(), values.size());
    dbm::DbmWriteBlock{0, 0}.bWrite(w);
    return w.bZeros(4) ? uSendLen(w.uPos()) : 0;
}

}  // namespace saltrune::rtu
