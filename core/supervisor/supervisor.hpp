// The root supervisor's state and the pieces of its start-up, request loop
// and reconfiguration sequence.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "module_health.hpp"
#include "saltrune/message.hpp"
#include "saltrune/msqid.hpp"

// The root name table; null when the launcher found no configuration files.
extern MsqidTable* _pMSQIDTbl;

namespace saltrune::core {

struct CoreState {
    std::string sLogName;     // argument 3, answered to CMD_GET_DIAG_NAME
    std::string sSystemName;  // from CoreConfig
    uint32_t uSystemNumber = 0;
    uint32_t uPortResources = 0;  // N: semaphore sets N + 1 down to 1
};

// Runs one shell command line to its end; iRunShell in the program.
using ShellRunner = std::function<int(const std::string&)>;

// Larger counts are refused: they would exhaust the system's semaphore sets.
inline constexpr uint32_t PORT_RESOURCES_MAX = 1024;

enum class ConfigLoad { Ok, NotOpened, WrongVersion, Short, TooManyPorts };
// Reads CoreConfig and logs the outcome with the supervisor's texts.
ConfigLoad eLoadCoreConfig(const char* sPath, uint16_t uVersion, uint16_t uRevision, CoreState& st);
// The same from the bytes read of the file named sPath (at most
// CoreConfig::SIZE are looked at); st changes only on Ok.
ConfigLoad eReadCoreConfig(std::span<const uint8_t> bytes, const char* sPath, uint16_t uVersion, uint16_t uRevision,
                           CoreState& st);

// What a served request leaves to the loop.
struct Served {
    size_t uLen = 0;            // reply send length; 0: nothing to send
    bool bReconfigure = false;  // right CMD_RECONFIGURE guard: m is untouched
};
// Carries out one received message (uLen bytes after the type word) and
// turns it into its reply in place. Messages without a reply queue and
// replies are dropped without any action.
Served tServeRequest(ModuleMessage* m, size_t uLen, CoreState& st, const ShellRunner& run);

// The date command for a CMD_SET_CLOCK payload; false when the twelve
// characters are not all digits (or did not arrive).
bool bClockCommand(const ModuleMessage* m, size_t uLen, std::string& sCmd);

// Serves the queue until the supervisor ends.
[[noreturn]] void vRequestLoop(CoreState& st);
// Logs the children reaped since the last call.
void vLogChildDeaths();
// The end after a termination signal or the loss of the own queue: SIGTERM
// to every module in the table, queue removed, exit status 0.
[[noreturn]] void vEndSupervisor();
// Ends the supervisor when a termination signal has arrived.
void vCheckStop();

// The reconfiguration sequence for a CMD_RECONFIGURE with the right guard
// from iRequester; ends the process.
[[noreturn]] void vReconfigure(const ModuleMessage* m, size_t uLen, const CoreState& st, int32_t iRequester,
                               const ShellRunner& run);

// Step 10 of the reconfiguration: the watchdog's stop answer is CMD_TERMINATE
// with TERMINATE_MAGIC from the watchdog's own queue; all else is discarded.
bool bWatchdogAnswer(const ModuleMessage* m, size_t uLen, int32_t iWdog);

// N + 1 sets of two semaphores, keys N + 1 down to 1, first semaphore set to
// 1. 0, or -1 when a set could not be made (logged).
int iCreatePortSemaphores(uint32_t n);
// Removes the sets of keys N + 1 down to 1; a missing one is logged.
void vRemovePortSemaphores(uint32_t n);

// The root's modules as the launcher started them, and their ends.
ModuleHealth& xRootHealth();
// Starts the root modules that ended abnormally again, within their budget;
// past it, the unit's restart path. Only the request loop calls it: during
// a reconfiguration ends are expected.
void vRecoverModules();
// The unit's restart path: a reconfiguration request for the watchdog
// pulser, woken at once. Taken once.
void vRestartUnit(const std::string& sWhy);
// A root killed outright leaves its queue (keyed by its pid, named in
// CorePID) behind; the next root removes it. The queue removed, or -1.
int iRemoveStaleRootQueue(const char* sPidFile);

}  // namespace saltrune::core
