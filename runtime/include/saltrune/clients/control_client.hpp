// What a module asks of another module's control thread (type MT_CONTROL,
// served by control.hpp's service): requests composed here, sent through
// the exchange.
//
//   request            payload                          send length
//   CMD_GET_CFG_NAME   RTU (an RTU task; 0 a module)    uSendLen(4); a
//                      module's own name is asked with MSG_LEN_BASE
//   answer: the configuration name, NUL-ended
#pragma once

#include <cstddef>
#include <cstdint>

#include "saltrune/commands.hpp"
#include "saltrune/clients/exchange.hpp"
#include "saltrune/message.hpp"

namespace saltrune::control {

inline size_t uCfgNameRequest(ModuleMessage& m, long lType, int32_t iReplyQid, int32_t iRtu = 0) {
    ByteWriter w = wStartRequest(m, lType, CMD_GET_CFG_NAME, iReplyQid);
    w.i32(iRtu);
    return uSendLen(4);
}

}  // namespace saltrune::control
