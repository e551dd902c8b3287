#include "saltrune/queue_status.hpp"

#include <sys/ipc.h>
#include <sys/msg.h>

int32_t lPendingMsgs(int32_t iMsqid, int32_t* plCount) {
    if (iMsqid < -1) return -9;
    msqid_ds ds{};
    if (msgctl(iMsqid, IPC_STAT, &ds) != 0) return -8;
    if (plCount) *plCount = static_cast<int32_t>(ds.msg_qnum);
    return 0;
}
