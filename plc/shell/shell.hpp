// The process shell of PlcEngine: the two ways it starts (a gateway module
// configured by its PlcModuleConfig, or a stand-alone PLC on the command
// line when argument 0 contains "RuvirAri"), the tables it prepares for the
// kernel and the library, the control thread and the debug file channel.
//
// Module-wide state lives here; the main thread writes it during start-up,
// before the control thread exists, and only reads it afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "os_layer.hpp"
#include "saltrune/control.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/files/plc_config.hpp"
#include "saltrune/serial/serial_settings.hpp"

namespace saltrune::plc {

inline constexpr char PLC_VERSION[] = "$Revision: 1.29 $";
inline constexpr char STANDALONE_MARK[] = "RuvirAri";
inline constexpr char PLC_DEBUG_FILE[] = "/tmp/saltrune/plc.dbg";
inline constexpr char KAL_WAIT_FILE[] = "KalWait.txt";
inline constexpr char KAL_PORTS_FILE[] = "KalPorts";
inline constexpr int KAL_WAIT_MAX_S = 899;

// ---- the link context --------------------------------------------------

// The receive part (descriptor, buffer, count, allowance, RTU address, port
// number) is the OS layer's MailLink, so the mail link and the shell never
// hold two copies.
struct Tca {
    int32_t iMyMSQID = -1;
    uint32_t uChannel = 0;
    uint32_t uCircuit = 0;
    char acAppName[16] = "is00000000";
    SerialSettings xLinkSettings;  // module mode only
    MailLink& link() { return xMailLink(); }
};
Tca& xTca();

// ---- tables for the kernel and the library ------------------------------

struct KalBaseEntry {
    uint16_t uOne = 1;
    uint16_t uAlsoOne = 1;
    uint16_t uRtuAddr = 0;   // low 8 bits of the PLC's RTU address
    char acBase[22] = {};    // "%02d%02d0000" of channel and circuit
};
inline constexpr int KAL_INSTANCES = 4;
extern KalBaseEntry* _pKalBaseTbl;
// The four entries _pKalBaseTbl points at once the start has filled them.
KalBaseEntry* pKalBaseStorage();

// The serial ports PLC programs may open: the configuration's records.
using KalPortEntry = PlcSerialPort;
extern KalPortEntry* _pKalCfg;
extern int32_t _lNumKalPorts;
// Replaces the port list (the stand-alone KalPorts file or the configuration).
void vSetKalPorts(std::vector<KalPortEntry> ports);

inline constexpr int CHAN_Q_ENTRIES = 26;
inline constexpr int SCAN_Q_ENTRIES = 18;
inline constexpr int RTDB_Q_ENTRIES = 18;
inline constexpr int PROT_Q_ENTRIES = 1000;
inline constexpr int DISCOVER_CHANNELS = 18;
inline constexpr int DISCOVER_RTUS = 250;
extern MsqidTable* pChanQ;
extern MsqidTable* pScanQ;
extern MsqidTable* pRtdbQ;
extern MsqidTable* pProtQ;

// ---- module globals -----------------------------------------------------

inline constexpr size_t KAL_NAME_MAX = 9;
extern char _sMyKalName[KAL_NAME_MAX + 1];
extern uint8_t _KalRtuAddr;
extern uint32_t _lSegChannel;
extern uint32_t _lSegRtuAddr;
extern int32_t iCoreMSQID;
// The last activity a library function noted before it waited on another
// module (CMD_MOD_STAT).
extern const char* volatile _pLastFunction;
extern volatile uint16_t _uLastLine;

// ---- debug file channel -------------------------------------------------

inline constexpr int DEBUG_CALLS_MAX = 256;
inline constexpr size_t DEBUG_LINE_MAX = 256;   // a stamped line, cut beyond
inline constexpr size_t DEBUG_FORMAT_MAX = 512; // vMyDiagLog's buffer, cut beyond

// The debug file's descriptor (0 or less: none) and the debugging switch.
extern int PipeHandle;
extern bool dbgflg;

// Opens a debug file for writing from its beginning, old content dropped.
// The descriptor or -1. bNoLink refuses a symbolic link at the name.
int iOpenDebugFile(const std::string& sPath, bool bNoLink);
void vCloseDebugFile();
// Starts the call budget afresh (a test's new run).
void vResetDebugBudget();
int iDebugCalls();

void vCommDbg(uint8_t bAlways, uint8_t bStamp, const char* sText);
void vMyDiagLog(uint8_t bAlways, uint8_t bStamp, const char* sFormat, ...) __attribute__((format(printf, 3, 4)));
void vMyDiagHex(uint8_t bAlways, uint8_t bIgnored, const uint8_t* p, int iCount);
void nap(long lMs);
// Messages waiting on the own queue; ends the process when the queue is gone.
int msgnum();

// ---- stand-alone options ------------------------------------------------

struct StandaloneOptions {
    int iBaud = 19200;
    int iParity = 0;        // 0 none, 1 even, 2 odd
    int iBits = 8;
    bool bDebug = false;
    int32_t lIpcId = 0;     // accepted, no further effect
    std::string sAppName = "is00000000";
    uint32_t uCircuit = 0;
    uint32_t uChannel = 0;
    uint32_t uRtuAddr = 1;
    std::string sDebugFile = "/dev/debug_p";
    std::string sDevice = "/dev/ttyS0";
};

// Takes the options in order (argv[1..]); what it prints goes to sOut.
// With no options the usage text is printed.
StandaloneOptions xParseOptions(int argc, const char* const* argv, int32_t lPid, std::string& sOut);
extern const char STANDALONE_USAGE[];

// KalPorts: a count, then that many "port baud" pairs. Lines of what was
// refused go to sOut.
std::vector<KalPortEntry> vReadKalPorts(std::string_view sText, std::string& sOut);

// KalWait.txt: the seconds to wait (0 for none).
int iKalWaitSeconds(std::string_view sText);

// ---- module configuration -----------------------------------------------

struct ShellConfig {
    std::string sAppName;
    uint32_t uChannel = 0;
    uint32_t uCircuit = 0;
    bool bLinux3_12 = false;
    bool bNotHarl = false;
    uint16_t wRtu = 0;
    uint16_t wSegmentRtu = 0;
    uint32_t uLinkPort = PLC_LINK_PORT;
    SerialSettings xLinkSettings;
    std::vector<KalPortEntry> ports;
};

// The fields after the version header, as the module applies them; false
// for a body the reader refuses.
bool bReadShellConfig(std::span<const uint8_t> body, ShellConfig& out);
// Puts a read configuration into the module's globals.
void vApplyShellConfig(const ShellConfig& c);

// ---- control thread -----------------------------------------------------

struct ShellStopSettings {
    long lGraceMs = 3500;  // the main thread parks at its next link poll meanwhile
};

// The control answers of this module; stop is the stop sequence (unset in
// tests that look at the answers only).
ControlHooks xShellControlHooks(bool bWithStop = true);
// The control thread's body.
void* CheckMessagesLocal(void*);

// ---- start-up -----------------------------------------------------------

// The ways the main thread ends; each never returns.
[[noreturn]] void vRunModule(int argc, char** argv);
[[noreturn]] void vRunStandalone(int argc, char** argv);
// The steps after either start; iLinkFd the open link (or -1).
[[noreturn]] void vCommonStart();
// What a signal handler of the shell records (async-signal-safe); the main
// thread logs it at its next link poll.
void vNoteSignal(int iSig);

}  // namespace saltrune::plc
