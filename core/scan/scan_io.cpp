/*
 * Passes the scheduler's ScanIo calls straight on to the message queues, the name look-ups,
 * gettimeofday and the check on a queue's owner, and keeps no state of its own.
 */
#include "scan_io.hpp"

#include "module_stop.hpp"
#include "saltrune/msqid.hpp"

namespace saltrune::scan {

int QueueIo::iSend(int32_t iQid, const ModuleMessage& m, size_t uLen) {
    return iMsgSend(iQid, &m, uLen, false);
}
int32_t QueueIo::iFindLocal(int32_t iAt, const char* sName) { return MSQID_Find_Local(iAt, sName); }
int32_t QueueIo::iFindChannel(int iChannel, const char* sName) { return MSQID_Find_Channel(iChannel, sName); }
bool QueueIo::bTimeOfDay(timeval& tv) { return gettimeofday(&tv, nullptr) == 0; }

bool QueueIo::bTaskGone(int32_t iQid) { return core::bQueueOwnerGone(iQid); }

}  // namespace saltrune::scan
