// SaltruneChan: starts the modules of one channel and serves their names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "saltrune/message.hpp"
#include "saltrune/files/module_files.hpp"
#include "saltrune/msqid.hpp"

namespace saltrune::chan {

// The dial-backup pass-through reads list replies of at most this length.
inline constexpr size_t LIST_REPLY_MAX = 48;
using saltrune::CHANNEL_NAME_SIZE;  // after the header of ChannelNN.1.cfg

// The channel number of a service name "ChannelNN"; -1 when the name is not
// "Channel" followed by one to four digits.
int iChannelNumber(const char* sService);

struct Served {
    size_t uLen = 0;     // reply send length; 0: nothing to send
    bool bStop = false;  // CMD_TERMINATE with the right guard
};
// One received message (uLen bytes after the type word), answered in place
// on the type it came with; CMD_GET_CFG_NAME answers sName, the channel's
// name. Replies and messages without a reply queue are dropped.
Served tServeChannel(ModuleMessage* m, size_t uLen, MsqidTable* pTable, std::string_view sName = {});

}  // namespace saltrune::chan
