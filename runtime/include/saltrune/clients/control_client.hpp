// What a module asks of another module's control thread (type MT_CONTROL,
// served by control.hpp's service): requests composed here, sent through
// the exchange.
//
//   request            payload                          send length
//   CMD_GET_CFG_NAME   RTU (an RTU task; 0 a module)    uSendLen(4); a
//                      module's own name is asked with MSG_LEN_BASE
//   answer: the configuration name, NUL-ended
//   CMD_MOD_STAT       0                                uSendLen(4)
//   answer: the module's statistics (its own record)
//   CMD_TERMINATE      TERMINATE_MAGIC                  uSendLen(4)
//   CMD_CONFIGURE      the configuration file's path    uSendLen(path +
//   (a new module's    and zero bytes (at least its     zeros)
//   start, MT_CONFIGURE) NUL)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "saltrune/commands.hpp"
#include "saltrune/clients/exchange.hpp"
#include "saltrune/message.hpp"

namespace saltrune::control {

inline size_t uCfgNameRequest(ModuleMessage& m, long lType, int32_t iReplyQid, int32_t iRtu = 0) {
    ByteWriter w = wStartRequest(m, lType, CMD_GET_CFG_NAME, iReplyQid);
    w.i32(iRtu);
    return uSendLen(4);
}

// A module's state (its statistics, as its control thread answers them).
inline size_t uModStatRequest(ModuleMessage& m, long lType, int32_t iReplyQid) {
    wStartRequest(m, lType, CMD_MOD_STAT, iReplyQid).i32(0);
    return uSendLen(4);
}

// The stop of a module; the magic word keeps a stray message from stopping it.
inline size_t uTerminateRequest(ModuleMessage& m, long lType, int32_t iReplyQid) {
    wStartRequest(m, lType, CMD_TERMINATE, iReplyQid).u32(TERMINATE_MAGIC);
    return uSendLen(4);
}

// The configuration a module just started is given: its file's path and
// uZeros zero bytes behind it (the launcher has always sent ten, a NUL and
// nine more). The send length, 0 when the path does not fit.
inline size_t uConfigureRequest(ModuleMessage& m, long lType, int32_t iReplyQid, std::string_view sPath,
                                size_t uZeros = 1) {
    ByteWriter w = wStartRequest(m, lType, CMD_CONFIGURE, iReplyQid);
    if (uZeros == 0 || !w.bBytes(sPath.data(), sPath.size()) || !w.bZeros(uZeros)) return 0;
    return uSendLen(w.uPos());
}

// A module's state asked in the short form some requesters send: the word
// is on the queue but not counted (send length MSG_LEN_BASE).
inline size_t uModStatShortRequest(ModuleMessage& m, long lType, int32_t iReplyQid) {
    uModStatRequest(m, lType, iReplyQid);
    return MSG_LEN_BASE;
}

}  // namespace saltrune::control
