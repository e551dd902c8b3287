// How much work waits in another process's queue, from the queue's own
// status: requesters that must not flood a server (gwtool's publish
// commands, the automation processor) ask before they send.
#pragma once

#include <cstdint>

// Stores the number of messages waiting in the queue and returns 0; -9 for
// an id below -1, -8 when the queue's status cannot be read (no such queue,
// no right to it).
int32_t lPendingMsgs(int32_t iMsqid, int32_t* plCount);
