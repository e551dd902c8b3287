// TCP-daemon mode: a listener that forks one child per connection, and the
// slot table it shares with the SIGCHLD handler.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <string>
#include <string_view>

#include "saltrune/diag_rate.hpp"

namespace saltrune {

inline constexpr int DAEMON_SLOTS = 8;
inline constexpr int32_t SLOT_UNUSED = -2;    // not among the N - 1 slots
inline constexpr int32_t SLOT_FREE = -1;
inline constexpr int32_t SLOT_STARTING = -3;  // fork under way, or failed
inline constexpr unsigned DAEMON_CHILD_SETTLE_MS = 100;

// N: the digit just before the last "." of the path; 0 when there is none.
int iDaemonSlotCount(const char* sPath);
// All slots unused, then slots 0 to N - 2 free.
void vInitSlots(int32_t* pTable, int iCount);
// One connection at a time when slot 1 is unused (N of 2 or less).
bool bPreemptive(const int32_t* pTable);
// The name with its last "d" replaced by the slot's digit ("1" for slot 0);
// a name without "d" is kept.
std::string sDaemonChildName(std::string_view sName, int iSlot);

// Frees the slots whose children are known to be gone: starting slots left
// by a failed fork, children that have ended (reaped here) and pids that are
// no longer children of this process. A running child keeps its slot.
void vSweepSlots(int32_t* pTable);

// "Server instance N shutdown (pid)." for the connection child of slot
// iSlot (from 0) that ended. Every connection ends one, so a flood of peers
// would grow the log by a line each: limited per daemon like the lines peers
// cause (the first, then a count each interval).
void vLogSlotEnded(int iSlot, pid_t pid);
// That line's limiter, for tests that need their own interval.
DiagRate& xSlotEndRate();

// Removes the queue a connection child made (keyed by its pid), which a
// child killed outright leaves behind. Called for every child reaped while
// its pid is still in a slot, before the pid can be reused; async-signal-
// safe, errno kept.
void vRemoveChildQueue(pid_t pid);

// A flood of connections while every slot is busy is logged once, when it
// starts, and counted when the next connection gets a slot.
class RefusalRun {
public:
    // A connection was refused: true for the first of a run.
    bool bRefused();
    // A connection got a slot: the refusals of the run that ended (0: none).
    unsigned uServed();

private:
    unsigned uRefused_ = 0;
};

// Entered by Module_Starter once the parent has been answered. The listener
// never returns; each child returns its connected socket, with *ppConfig
// standing at offset 8 of its own handle on the configuration file.
int iTcpDaemon(int32_t iParentQid, const char* sService, const char* sLogName, const char* sPath,
               FILE** ppConfig);

// One-connection daemons whose clients must log in first: called before
// Module_Starter, the listener no longer ends the running connection when
// the next one is accepted (up to DAEMON_SLOTS run side by side); the new
// connection's child ends the earlier ones itself, once its client got in,
// with vPreemptEarlierConnections.
void vDeferPreemption();
// In a connection child of such a daemon: ends (SIGTERM, then SIGKILL after
// a second) the connections that were running when this one was accepted,
// and removes their queues. Does nothing in any other process.
void vPreemptEarlierConnections();

// The name this process registered with its parent (Init_Child); a daemon
// child's carries its slot digit. Empty before registration.
const char* sServiceName();

// Reaps every ended child and keeps the slot table (when there is one) in
// step, recording what happened for vDrainSignalLog. Async-signal-safe; the
// SIGCHLD handler runs it, and so may a thread that has SIGCHLD blocked.
void vReapChildren();
// The exit status of a child that vReapChildren took, for the thread that
// started it; false when it was not reaped there (or too long ago).
bool bReapedStatus(pid_t pid, int* pStatus);
// In a freshly forked child: forget the parent's unlogged notes.
void vSignalLogAfterFork();

}  // namespace saltrune
