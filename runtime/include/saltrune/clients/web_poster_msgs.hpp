// The requests of WebPoster ("WebPoster"), shared by it and every module
// that posts through it (pods, the PLC, automation's report delivery).
//
//   request          payload                           send length
//   CMD_FILE_READY   the post (a line or a file's      uSendLen(length + 1)
//                    path) and its NUL
//   CMD_POST_CHECK   none                              uSendLen(0); the PLC's
//                    form goes with 8 zero bytes (16)
//   answers: a post's code in the first word; a check's the last post's
//   result text
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "saltrune/commands.hpp"
#include "saltrune/clients/exchange.hpp"
#include "saltrune/message.hpp"

namespace saltrune::webposter {

// The send length, 0 when the post does not fit one message.
inline size_t uPostRequest(ModuleMessage& m, long lType, int32_t iReplyQid, std::string_view sPost) {
    ByteWriter w = wStartRequest(m, lType, CMD_FILE_READY, iReplyQid);
    return w.bBytes(sPost.data(), sPost.size()) && w.u8(0) ? uSendLen(sPost.size() + 1) : 0;
}

inline size_t uPostCheckRequest(ModuleMessage& m, long lType, int32_t iReplyQid) {
    wStartRequest(m, lType, CMD_POST_CHECK, iReplyQid);
    return uSendLen(0);
}

}  // namespace saltrune::webposter
