// Module start-up, configuration hand-shake, control threads and signals.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

#include "saltrune/message.hpp"

inline constexpr size_t CONTROL_THREAD_STACK = 16384;
inline constexpr size_t REGISTER_LEN = 57;     // send length of CMD_REGISTER
inline constexpr size_t REGISTER_NAME_MAX = 47;
inline constexpr size_t CONFIG_REPLY_LEN = 16;

// The head every RTU node of a module starts with; the rest is the program's.
// _pRtuList is the one list of a module's RTUs: the library's threads read
// the head, the program its own fields behind it.
struct RtuNode {
    RtuNode* pNext = nullptr;
    int32_t lAddress = 0;     // the RTU number
    char acName[17] = {};     // NUL-terminated
};

// Defined by the library.
extern int32_t _iMyMSQID;
extern ModuleMessage* _pMsg;
extern uint16_t _uVersion;
extern uint16_t _uRevision;
extern RtuNode* _pRtuList;
extern int32_t* _pSrvrPidTbl;

// Defined by every program that links the library.
extern uint8_t _fReconfigure;
extern const char* _sVersion;

int Module_Starter(int argc, char** argv, FILE** ppConfig);
int32_t Init_Child(int32_t iParentQid, const char* sService);
void Module_Starter_Signal_Handler(int iSig);
// A module whose own handler must see SIGINT, SIGTERM, SIGQUIT and SIGIO
// from the start names it before Module_Starter, which then installs it in
// place of its own (SIGCHLD stays the starter's). The handler ends the
// process on the stop signals as the starter's does.
void Module_Starter_Use_Signal_Handler(void (*pfnHandler)(int));

// Thread bodies; both never return.
void* CheckMessages(void*);
void* CheckRtuMessages(void*);

namespace saltrune {
inline constexpr size_t MODULE_CONFIG_MAX = 1u << 20;
// The rest of the configuration file Module_Starter handed over, at most
// uMax bytes; the file is closed and fp cleared. Empty without a file.
std::vector<uint8_t> vReadModuleConfig(FILE*& fp, size_t uMax = MODULE_CONFIG_MAX);
// A module's start-up file "/tmp/<service>.log" (through sSysPath), the
// service name kept to one path element.
std::string sServiceLogPath(const std::string& sService);
// That file opened for writing and emptied, never through a link planted at
// the name: the descriptor (close-on-exec), or -1 with errno set.
int iOpenServiceLog(const std::string& sService);
// The same as a stream for writing; nullptr with errno set.
std::FILE* pOpenServiceLog(const std::string& sService);
// The diagnostic log named and levelled from the module arguments (log name,
// level text) as Module_Starter does it; for a failure to report before it.
void vDiagFromArgs(const char* sLogName, const char* sLevel);
// Version and revision from a "$Revision: V.R $" text.
void vParseVersion(const char* sText, uint16_t* pVersion, uint16_t* pRevision);
// True when the configuration path names a TCP daemon ("...d.N.cfg").
bool bIsDaemonConfig(const char* sPath);
// Starts a detached thread with the given stack size and argument; 0 or an
// errno value.
int iStartThread(void* (*pBody)(void*), size_t uStack = CONTROL_THREAD_STACK, void* pArg = nullptr);
// Logs what the signal handlers recorded (they must not log themselves).
void vDrainSignalLog();
// Serves one control request (type 4000) already in m as the library's
// control threads do (control.hpp); bRtu selects the RTU thread's codes.
// CMD_TERMINATE is the caller's own. Returns the send length, or 0.
size_t uServeControl(ModuleMessage* m, bool bRtu);

// In a child just forked by iParent: the child gets SIGTERM when its parent
// ends, so no module runs on as an orphan; a parent that ended before this
// took hold ends the child at once (status 0).
void vEndWithParent(pid_t iParent);
// True once the process that started this module has ended (the module is
// an orphan); false in a program that started on its own.
bool bParentGone();
// How a reaped child ended, for the log: "exit status 1", "signal 9 (Killed)".
std::string sHowEnded(int iWaitStatus);
// An end its launcher did not ask for: a signal, or a non-zero status. A
// module that stops on request (CMD_TERMINATE, SIGTERM, its queue removed)
// exits with status 0.
bool bEndedAbnormally(int iWaitStatus);
// A thread of this process that removes the own queue (iQueueRemove) is
// ending the process with a status of its own, often a failure. Another
// thread that then finds the queue gone must not end first with the 0 of a
// stop: it calls this, which waits lGraceMs, then leaves the end to the
// remover (up to OWN_END_WAIT_MS), and ends with status 0 only when the
// queue was removed from outside. A remover that never ends is a failure.
inline constexpr long OWN_END_WAIT_MS = 10000;
[[noreturn]] void vEndOnQueueGone(long lGraceMs = 0);
// True once a thread of this process has removed the own queue; noted by
// iQueueRemove.
bool bOwnQueueRemovedHere();
void vNoteOwnQueueRemoval();
// The remover's own end when it knows its status: notes iStatus, removes the
// own queue and gives the other threads up to lMaxMs to finish what they are
// doing. A thread that then finds the queue gone (vEndOnQueueGone) ends the
// process with iStatus at once instead of waiting for this one; without
// such a thread the process ends from here after lMaxMs.
[[noreturn]] void vEndRemovingOwnQueue(int iStatus, long lMaxMs);
// What the start-up left free in the heap goes back to the system once,
// when the main thread first waits for work on its own queue (type 0 or
// MT_MAIN_LOOP) after Module_Starter took the configuration; the receive
// calls of the library call the second function before they block.
void vArmHeapTrim();
void vTrimHeapBeforeFirstWait(int qid, long type);
// A TCP daemon's connection children end with a listener that dies, but
// live on after one that stops on request: its stop sequence releases them
// (DAEMON_RELEASE_SIGNAL, whose handler the children inherit from here).
int iDaemonReleaseSignal();
void vArmDaemonRelease();
void vReleaseDaemonChildren();
}  // namespace saltrune
