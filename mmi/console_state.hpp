// The console's process-wide state, shared by every screen, and its start-up
// and ends.
#pragma once

#include <csignal>
#include <cstdint>

#include "console_settings.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"  // _iMyMSQID, _pMsg

inline constexpr int32_t CONSOLE_CODE_VERSION = 5;
inline constexpr size_t CONSOLE_SHM_SIZE = 4056;
inline constexpr size_t CONSOLE_MSG2_SIZE = 4097;
inline constexpr int CONSOLE_CHAN_SLOTS = 133;
inline constexpr int CONSOLE_CHAN_RESET = 132;  // entries cleared by vInitGlobals
inline constexpr int CONSOLE_MSQ_MAX = 199;
inline constexpr int CONSOLE_RTU_MAX = 256;
inline constexpr int CONSOLE_RTU_IDS = 255;
inline constexpr int CONSOLE_SCANS = 99;
inline constexpr int CONSOLE_NAME_SIZE = 32;
inline constexpr int CONSOLE_DEFAULT_ENTRY_S = 240;
// The root's answer to the system-number question may never come (a root
// that hangs or is gone): the wait is bounded like every other request.
inline constexpr int CONSOLE_ROOT_WAIT_MS = 6000;

struct RtuIdPair {
    int32_t lMsqid;
    int32_t lAddress;
};

extern char* _pMsg2;
extern int32_t _iShmHandle;
extern void* _pShmAttach;
extern uint8_t _abDiagMask[512];
extern int32_t _lRootMSQID;
extern int32_t _DirID;
extern int32_t _alChans[CONSOLE_CHAN_SLOTS];
extern int32_t _alMSQIDS[CONSOLE_MSQ_MAX];
extern int32_t _lMSQCOUNT;
extern char _asMSQNAMES[CONSOLE_MSQ_MAX][CONSOLE_NAME_SIZE];
extern int32_t _alScans[CONSOLE_SCANS];
extern int32_t _alRtuAddr[CONSOLE_RTU_MAX];
extern uint16_t _auRtuIndex[CONSOLE_RTU_MAX];
extern uint16_t _wNumRtus;
extern RtuIdPair _alRtuMSQID[CONSOLE_RTU_IDS];
extern int32_t _lNumRtuIDs;
extern int32_t _alRtuMsq[CONSOLE_RTU_MAX];
extern int32_t _lEntryTime;
extern volatile sig_atomic_t _lSigAlarm;
extern int32_t _lWaitRtuCmd;
extern int32_t _fOverTTYS;
extern const char* _pTargetCPU;
extern uint8_t _fMoltraze400;
extern uint8_t _f99Channels;
extern uint8_t _fSerialNumb;
extern char _sSerialNumb[64];
extern const int32_t _CodeVer;
extern int32_t _lBuild;
extern char _sTarName[48];
extern char _sHostName[130];
extern uint8_t _pMyIP[4];

// Channels the console walks: 16, or 100 with the 99-channel option.
inline int iChannelCount() { return _f99Channels + 16; }

// The scratch folder of the board: /tmp/moltraze on a MOLTRAZE-400.
const char* pScratchDir();

int SAModule_Starter(int argc, char** argv);
void Module_Starter_Signal_Handler(int iSig);
void vfMySigHandler(int iSig);
// The console's handlers: the stop signals end it through CleanShutdown.
void vInstallConsoleSignals();
[[noreturn]] void CleanShutdown();
// Removes the queue and the segment (each once); safe to call twice.
void vReleaseConsoleIpc();

void vInitGlobals();
// Logs what the signal handlers noted (they must not log themselves).
void vDrainConsoleSignals();
void vReadCustomer(const char* sPath);
// Sets _pTargetCPU and _fMoltraze400 from the marker files in sBinDir.
void vReadBoardMarkers(const char* sBinDir);
// The entry time-out from the text of SerialMMI.sh (null: no file).
int32_t lEntryTimeFrom(const char* sText);
// The own queue and segment, keyed by the process id, and the handlers.
int iCreateConsoleIpc();
