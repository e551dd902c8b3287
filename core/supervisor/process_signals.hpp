// Signal handling shared by the root supervisor and the channel launchers.
//
// Handlers do async-signal-safe work only: the termination signals remove
// the process's own queue and note the signal; SIGCHLD reaps every ended
// child and notes its pid. The main line then sees its receive fail (the
// queue is gone, so no wake-up can be missed) and does the logging, the
// killing of its modules and the exit.
#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>
#include <string>

namespace saltrune::core {

// Installs h for the signals with an empty mask and no flags, so a signal
// interrupts a blocking receive instead of restarting it.
void vInstallHandler(void (*h)(int), std::initializer_list<int> signals);

// The queue the termination signals remove; set once the queue exists.
// Before that a termination signal ends the process at once (status 0).
void vArmStopQueue(int iQid);
// Signal-safe: removes the armed queue and notes the signal.
void vNoteStopSignal(int iSig);
// The termination signal noted so far, or 0.
int iStopSignal();

// Signal-safe: reaps every ended child without blocking and notes its pid.
void vReapChildren();
// Next noted pid, 0 when none; its wait status into *pStatus.
int iTakeEndedChild(int* pStatus = nullptr);
// Ends reaped since the last call that found no free note slot.
unsigned uTakeLostChildren();
// Logs every noted end ("<sWho> child %d death detected.") and removes the
// queue an ended child left behind; fEnded then hears of each (pid, wait
// status).
void vLogEndedChildren(const char* sWho, const std::function<void(int, int)>& fEnded = {});

// Blocks or unblocks the termination signals around work that must not be
// cut in half (creating and arming the queue).
void vHoldStopSignals(bool bHold);

}  // namespace saltrune::core
