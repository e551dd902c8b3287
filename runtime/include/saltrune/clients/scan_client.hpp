// The requests of a scan-scheduler client: scans of an entry, an RTU or
// all, stops and restarts, counters, an RTU's status, and the RTU state a
// program other than the RTU's master sets. Composed into a message the
// caller sends (Exchange::lAsk or iTell); every request but the state
// carries one word, the RTU or the entry's row, and goes out as uSendLen(4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/clients/exchange.hpp"
#include "saltrune/message.hpp"
#include "saltrune/record.hpp"
#include "saltrune/clients/scan_records.hpp"

namespace saltrune::scan {

// CMD_SET_RTU_STATE payload: the RTU and its state (0 and 1 good, 3 time-out,
// 4 framing, any other a failure); no answer.
struct RtuStateSet {
    int32_t iRtu = 0;
    int32_t iState = 0;
    static constexpr auto FIELDS = fields(&RtuStateSet::iRtu, &RtuStateSet::iState);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 8);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// True for the one-word requests the scheduler serves.
constexpr bool bWordRequest(uint32_t uCmd) {
    switch (uCmd) {
        case CMD_NODE_STAT:
        case CMD_SCAN_ENTRY:
        case CMD_SCAN_RTU:
        case CMD_SCAN_ALL:
        case CMD_RESTART_STOPPED:
        case CMD_RESTART_RTU:
        case CMD_RESTART_ALL:
        case CMD_STOP_RTU:
        case CMD_STOP_ALL:
        case CMD_CLEAR_STATS:
        case CMD_CLEAR_ALL: return true;
        default: return false;
    }
}

// A poll's result for an RTU as the PLC's SETOSVAL sends it (the error bit
// on a counter clear): the RTU, the result, one word of zeros.
inline constexpr uint32_t CMD_RECORD_POLL = CMD_CLEAR_STATS | MSG_ERROR;

// One of the one-word requests (iWord: the RTU, or the entry's row for
// CMD_SCAN_ENTRY; 0 for the "all" forms); the send length.
inline size_t uScanRequest(ModuleMessage& m, long lType, uint32_t uCmd, int32_t iReplyQid, int32_t iWord = 0) {
    ByteWriter w = wStartRequest(m, lType, uCmd, iReplyQid);
    w.i32(iWord);
    return uSendLen(4);
}

inline size_t uSetRtuState(ModuleMessage& m, long lType, const RtuStateSet& s) {
    ByteWriter w = wStartRequest(m, lType, CMD_SET_RTU_STATE, -1);
    s.bWrite(w);
    return uSendLen(RtuStateSet::SIZE);
}

// A good poll reply of uPollIndex for uRtu, the result in the queue-id
// word, as a master also sends one unasked (a report its RTU made by
// itself); it goes out as uSendLen(8).
inline size_t uPollReply(ModuleMessage& m, long lType, int32_t iReplyQid, uint16_t uRtu, uint16_t uPollIndex,
                         int32_t iResult) {
    ByteWriter w = wStartRequest(m, lType, CMD_POLL | MSG_REPLY, iReplyQid);
    PollRequest{uRtu, uPollIndex, iResult}.bWrite(w);
    return uSendLen(PollRequest::SIZE);
}

// A poll of q to an RTU's task, as the scheduler's own (no padding: 16).
inline size_t uPollRequest(ModuleMessage& m, long lType, int32_t iReplyQid, const PollRequest& q) {
    ByteWriter w = wStartRequest(m, lType, CMD_POLL, iReplyQid);
    q.bWrite(w);
    return MSG_HEAD_LEN + PollRequest::SIZE;
}

// CMD_RECORD_POLL of iResult for iRtu; no answer.
inline size_t uRecordPollRequest(ModuleMessage& m, long lType, int32_t iRtu, int32_t iResult) {
    ByteWriter w = wStartRequest(m, lType, CMD_RECORD_POLL, -1);
    w.i32(iRtu);
    w.i32(iResult);
    w.i32(0);
    return uSendLen(12);
}

// An RTU's status from the answer to CMD_NODE_STAT; false for a refusal
// (no such RTU) or a short answer.
inline bool bRtuStatus(const ModuleMessage& m, ssize_t lLen, ScanRtuStatus& out) {
    if (!dbm::bGood(m, lLen, ScanRtuStatus::SIZE)) return false;
    ByteReader r = m.received(static_cast<size_t>(lLen));
    return out.bRead(r);
}

// The RTU word of a status without the scheduler's flag bits.
constexpr int32_t iStatusRtu(const ScanRtuStatus& s) {
    return static_cast<int32_t>(static_cast<uint32_t>(s.iRtu) & ~(NS_CATEGORY_ON | NS_CMD_FAILED | NS_PASS_FAILED));
}

}  // namespace saltrune::scan
