// What a module asks of the root and its launchers: requests composed
// here, sent through the exchange.
//
//   request             payload                          send length
//   CMD_SYS_CMD         the command text and its NUL     uSendLen(length + 1)
//                       (the PLC's form a fixed area)
//   CMD_GET_SYS_NUMBER  none                             uSendLen(0)
//   CMD_LIST_CHILD      the child's index                uSendLen(4)
//   CMD_STATUS_OUTPUT   the output word (the watchdog)   uSendLen(8)
//   CMD_REGISTER        a started module's name, at      REGISTER_LEN
//   (to its parent)     most REGISTER_NAME_MAX bytes
//   CMD_FIND_NAME       the name and its NUL             uSendLen(length + 4)
//   (to a name table)
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "saltrune/commands.hpp"
#include "saltrune/clients/exchange.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"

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

// A started module names itself to its parent from its new queue. The
// name is cut to REGISTER_NAME_MAX bytes; the rest of the fixed length is
// what the caller cleared.
inline size_t uRegisterRequest(ModuleMessage& m, long lType, int32_t iOwnQid, std::string_view sName) {
    ByteWriter w = wStartRequest(m, lType, CMD_REGISTER, iOwnQid);
    w.bBytes(sName.data(), std::min(sName.size(), REGISTER_NAME_MAX));
    return REGISTER_LEN;
}

// The queue registered under a name. The length counts three bytes
// behind the NUL that carry no meaning. 0 when the name does not fit.
inline size_t uFindNameRequest(ModuleMessage& m, long lType, int32_t iReplyQid, std::string_view sName) {
    ByteWriter w = wStartRequest(m, lType, CMD_FIND_NAME, iReplyQid);
    if (sName.size() + 4 > MSG_PAYLOAD_MAX || !w.sCString(sName)) return 0;
    return uSendLen(sName.size() + 4);
}

}  // namespace saltrune::root
