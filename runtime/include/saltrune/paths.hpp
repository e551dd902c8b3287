// Fixed paths of the unit and the one way the system runs shell commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "saltrune/sys_path.hpp"

namespace saltrune {

// Quotes one argument for /bin/sh, so outside text stays one word.
std::string sShellQuote(std::string_view s);

// Runs a command line through /bin/sh (system()). Returns the command's exit
// status, or -1 when the shell could not be run or the command died by a
// signal. Failures are logged at level 3.
//
// Child reaping is held while the shell runs, so its status goes to the one
// waiting for it and its end is never taken for a module's: every SIGCHLD
// handler asks bReapingHeld() first and, when held, only notes the signal
// with vReapingDeferred(). The signal is raised again when the shell is done,
// for the children that ended meanwhile. The shell's signal mask is the
// caller's, SIGCHLD not blocked.
int iRunShell(const std::string& sCommand);

// Runs a program found on PATH with this argument vector (argv[0] the
// program's name) and waits for it, with no shell between: outside text
// in an argument stays that one argument. Results and reaping as iRunShell.
int iRunProgram(const std::vector<std::string>& argv);

// iRunProgram with the standard input read from the file sStdin and the
// standard output written to sStdout (created or emptied); an empty name
// keeps the caller's. -1 (logged) when a file does not open.
int iRunProgramRedirected(const std::vector<std::string>& argv, const std::string& sStdin,
                          const std::string& sStdout);

// Starts the program (found on PATH, argv as for iRunProgram) in the
// background and returns without waiting for it: 0 once it is on its way,
// -1 (logged) when it is not found or could not be started. It runs as a
// grandchild handed to init, so nobody has to reap it and no SIGCHLD of
// its end reaches the caller; its exit status is not seen.
int iRunProgramNoWait(const std::vector<std::string>& argv);

// iRunProgram with a bound: a program (and every process of its group)
// still running after iLimitMs is killed, logged at level 3, and -1 returned.
// The program runs in a process group of its own.
int iRunProgramWithin(const std::vector<std::string>& argv, int iLimitMs);

// Both safe in a signal handler.
bool bReapingHeld();
void vReapingDeferred();

// iRunShell that waits at most iMs: a command still running then is
// killed with its process group, logged, and -1 is returned.
int iRunShellWithin(const std::string& sCommand, int iMs);

// A shell line run in a process group of its own, for lines that leave
// programs running in the background (a log viewer): they are ended with
// the group, by its id, never by their names. The group's first process
// stays until the group is ended, so the id cannot pass to another group
// meanwhile; it also ends the group when the caller's process dies.
struct ShellGroup {
    int iLeader = -1;   // process (and group) id, -1 when none runs
    int iControl = -1;  // closing it ends the group
};
// Runs the line and waits for the shell at most iMs: its exit status (as
// iRunShell), or -1 (the group ended) when it could not be started or
// took longer. The group stays until vEndShellGroup.
int iRunShellInGroup(const std::string& sCommand, int iMs, ShellGroup* pGroup);
// Ends every process still in the group (SIGTERM, then SIGKILL) and
// takes the leader's status; nothing when none runs.
void vEndShellGroup(ShellGroup* pGroup);

}  // namespace saltrune
