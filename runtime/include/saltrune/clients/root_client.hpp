// What a module asks of the root and its launchers: requests composed
// here, sent through the exchange.
//
//   request             payload                          send length
//   CMD_SYS_CMD         the command text and its NUL     uSendLen(length + 1)
//                       (the PLC's form a fixed area)
//   CMD_GET_SYS_NUMBER  none                             uSendLen(0)
//   CMD_LIST_CHILD      the child's index                uSendLen(4)
//   CMD_STATUS_OUTPUT   the output word (the watchdog)   uSendLen(8)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "saltrune/commands.hpp"
#include "saltrune/clients/exchange.hpp"
#include "saltrune/message.hpp"

namespace saltrune::root {

// The send length, 0 when the text does not fit one message.
inline size_t uSysCmdRequest(ModuleMessage& m, long lType, int32_t iReplyQid, std::string_view sCommand) {
    ByteWriter w = wStartRequest(m, lType, CMD_SYS_CMD, iReplyQid);
    return w.bBytes(sCommand.data(), sCommand.size()) && w.u8(0) ? uSendLen(sCommand.size() + 1) : 0;
}

inline size_t uSysNumberRequest(ModuleMessage& m, long lType, int32_t iReplyQid) {
    wStartRequest(m, lType, CMD_GET_SYS_NUMBER, iReplyQid);
    return uSendLen(0);
}

inline size_t uListChildRequest(ModuleMessage& m, long lType, int32_t iReplyQid, int32_t iIndex) {
    wStartRequest(m, lType, CMD_LIST_CHILD, iReplyQid).i32(iIndex);
    return uSendLen(4);
}

inline size_t uStatusOutputRequest(ModuleMessage& m, long lType, int32_t iReplyQid, int32_t iOutput) {
    wStartRequest(m, lType, CMD_STATUS_OUTPUT, iReplyQid).i32(iOutput);
    return uSendLen(8);
}

}  // namespace saltrune::root
