// Telling a module to stop, without letting a full queue hold the sender;
// the queues of modules that ended without removing them.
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

// True when the queue no longer exists or the process whose pid keys it has
// ended: nothing sent there will be answered.
bool bQueueOwnerGone(int32_t iQid);

// A module killed outright leaves its queue (keyed by its pid) behind; its
// launcher removes it once the module is reaped, so that what is still sent
// there fails at once instead of piling up. The queue removed, or -1.
int iRemoveQueueOfEnded(int iPid);

}  // namespace saltrune::core
