// Telling a module to stop, without letting a full queue hold the sender.
#pragma once

#include <cstdint>

namespace saltrune::core {

// How long a full queue is retried before its owner is signalled instead.
inline constexpr int TERMINATE_RETRY_MS = 200;

enum class StopResult { Sent, Signalled, Failed };

// Sends CMD_TERMINATE with TERMINATE_MAGIC on message type 4000 (reply field
// iOwnQid, length 16) to iQid without waiting for room. A queue that stays
// full for TERMINATE_RETRY_MS gets its owner, the process whose pid keys the
// queue, SIGTERM instead; that is logged. Failed leaves errno set (EAGAIN
// when the queue stayed full and no owner could be signalled).
StopResult eTerminateModule(const char* sName, int32_t iQid, int32_t iOwnQid);

// The pid that keys a queue, or 0 when the key names no process that may be
// signalled (a private key, pid 1, or this process).
int iQueueOwner(int32_t iQid);

}  // namespace saltrune::core
