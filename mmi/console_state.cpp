/*
 * Holds the console's process-wide state and carries the process from start to exit.
 * SAModule_Starter checks the arguments and gets the message buffer, iCreateConsoleIpc makes the
 * queue and the shared segment, and vInitGlobals then fills the globals from files, the root's
 * answers and the host's network data. That order matters, because the question to the root uses
 * both the buffer and the queue. The signal handlers set flags, reap children or release the IPC
 * objects and exit; vDrainConsoleSignals later logs what the flags noted, outside signal context.
 */
#include "console_state.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launch_walk.hpp"
#include "request.hpp"
#include "saltrune/clients/root_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/sys_path.hpp"

char* _pMsg2 = nullptr;
int32_t _iShmHandle = -1;
void* _pShmAttach = nullptr;
uint8_t _abDiagMask[512] = {};
int32_t _lRootMSQID = -1;
int32_t _DirID = 0;
int32_t _alChans[CONSOLE_CHAN_SLOTS];
int32_t _alMSQIDS[CONSOLE_MSQ_MAX];
int32_t _lMSQCOUNT = 0;
char _asMSQNAMES[CONSOLE_MSQ_MAX][CONSOLE_NAME_SIZE] = {};
int32_t _alScans[CONSOLE_SCANS];
int32_t _alRtuAddr[CONSOLE_RTU_MAX] = {};
uint16_t _auRtuIndex[CONSOLE_RTU_MAX] = {};
uint16_t _wNumRtus = 0;
RtuIdPair _alRtuMSQID[CONSOLE_RTU_IDS] = {};
int32_t _lNumRtuIDs = 0;
int32_t _alRtuMsq[CONSOLE_RTU_MAX] = {};
int32_t _lEntryTime = CONSOLE_DEFAULT_ENTRY_S;
volatile sig_atomic_t _lSigAlarm = 0;
int32_t _lWaitRtuCmd = 0;
// 99 means not tested yet; vTestTty works only from this value, so later calls keep the first
// result.
int32_t _fOverTTYS = 99;
const char* _pTargetCPU = "Unknown";
uint8_t _fMoltraze400 = 0;
// iChannelCount adds this to 16, so it acts as a number and not as a plain flag.
uint8_t _f99Channels = 0;
uint8_t _fSerialNumb = 0;
char _sSerialNumb[64] = {};
const int32_t _CodeVer = CONSOLE_CODE_VERSION;
int32_t _lBuild = 0;
char _sTarName[48] = {};
char _sHostName[130] = {};
uint8_t _pMyIP[4] = {};

namespace {

// The ids the console made, for the one release of every way out.
volatile sig_atomic_t g_iOwnQueue = -1;
// -1 means nothing to release. It is set only once the segment exists.
volatile sig_atomic_t g_iOwnShm = -1;
volatile sig_atomic_t g_fSigPipe = 0;
volatile sig_atomic_t g_fChildGone = 0;

// The order decides: vReadBoardMarkers lets the last marker found win, so HARL stands before
// HARL-3.12 and MOLTRAZE before MOLTRAZE-400. A more specific marker belongs after its general
// one.
const char* const MARKERS[][2] = {
    {"HARL", "HARL"},           {"MOLTRAZE", "MOLTRAZE"}, {"TESSIK-3.12", "TESSIK-3.12"},
    {"HARL-3.12", "HARL-3.12"}, {"MOLTRAZE-400", "MOLTRAZE-400"}, {"ORVANE", "ORVANE"},
    {"ORVANE-2.6", "ORVANE-2.6"},
};

bool bExists(const std::string& s) { return access(s.c_str(), F_OK) == 0; }

std::string sScratch(const char* sName) { return saltrune::sSysPath(std::string(pScratchDir()) + "/" + sName); }

// The text begins with the escape byte 0x1b, which ReportPage::sField tests to tell this hint from
// a real serial number. With another first byte, reports would print the hint as if it were the
// number.
void vDefaultSerial() {
    std::snprintf(_sSerialNumb, sizeof _sSerialNumb, "\x1b[7mUse System Serv Option-%d\x1b[0m",
                  consoleSettings().iSerialNumberCode);
}

void vReadSerial() {
    FILE* fp = std::fopen(saltrune::sSysPath("/usr/saltrune/bin/.serial").c_str(), "r");
    if (!fp) return;
    char s[64] = {};
    // Only a word that was really read replaces the text, so a missing or blank file leaves the
    // default hint in place.
    if (std::fscanf(fp, "%63s", s) == 1) std::snprintf(_sSerialNumb, sizeof _sSerialNumb, "%s", s);
    std::fclose(fp);
}

void vTestTty() {
    if (_fOverTTYS != 99) return;
    const std::string sScript = saltrune::sSysPath("/tmp/testport.sh");
    const std::string sOut = saltrune::sSysPath("/tmp/testport.txt");
    FILE* fp = std::fopen(sScript.c_str(), "w");
    if (!fp) {
        _fOverTTYS = 1;
        return;
    }
    const std::string q = saltrune::sShellQuote(sOut);
    std::fprintf(fp,
                 "#!/bin/sh\ncase \"$(tty)\" in\n/dev/ttyS0|/dev/ttyS1) echo 1 > %s ;;\n*) echo 0 > %s ;;\nesac\n",
                 q.c_str(), q.c_str());
    std::fclose(fp);
    saltrune::iRunShell("sh " + saltrune::sShellQuote(sScript));
    _fOverTTYS = 0;
    if (FILE* in = std::fopen(sOut.c_str(), "r")) {
        int v = 0;
        if (std::fscanf(in, "%d", &v) == 1) _fOverTTYS = v;
        std::fclose(in);
    }
}

// The system number from the root, within the request bound.
void vAskSystemNumber() {
    // Needs _iMyMSQID and _pMsg to be set. When there is no root queue, no answer or a failed
    // send, _DirID keeps its former value.
    _lRootMSQID = MSQID_Get_Root();
    if (_lRootMSQID == -1) return;
    saltrune::Exchange x(CONSOLE_ROOT_WAIT_MS, &xConsolePort());
    ModuleMessage& m = *_pMsg;
    const ssize_t n = x.lAsk(m, _lRootMSQID, saltrune::root::uSysNumberRequest(m, MT_CONSOLE_NAME, _iMyMSQID),
                             MSG_TEXT_MAX);
    if (n == saltrune::ASK_SEND_FAILED) return;
    if (saltrune::bNoAnswer(m, n)) {
        std::printf("\nERROR: no system number from the root");
        return;
    }
    _DirID = m.iWord0();
}

void vFindHost() {
    std::memset(_sHostName, 0, sizeof _sHostName);
    // One byte less than the zeroed buffer, so even a name cut at 129 characters stays terminated.
    gethostname(_sHostName, 129);
    std::memset(_pMyIP, 0, sizeof _pMyIP);
    if (hostent* h = gethostbyname(_sHostName); h && h->h_addrtype == AF_INET && h->h_addr_list[0])
        std::memcpy(_pMyIP, h->h_addr_list[0], 4);
    // A resolved IPv4 address ends the search; four zero bytes mean there was none and lead to the
    // ifconfig text.
    if (_pMyIP[0] || _pMyIP[1] || _pMyIP[2] || _pMyIP[3]) return;
    const std::string sFile = sScratch("MyIPs");
    saltrune::iRunShell("ifconfig eth0 2>/dev/null | grep 'addr:' > " + saltrune::sShellQuote(sFile) +
                        " 2>/dev/null");
    FILE* fp = std::fopen(sFile.c_str(), "r");
    if (!fp) return;
    int c;
    // Skips to the first colon, after which the four numbers are expected. The bytes are stored
    // only when all four were read, so a partial line leaves the address at zero.
    while ((c = std::fgetc(fp)) != EOF && c != ':') {
    }
    int a[4] = {};
    if (c == ':' && std::fscanf(fp, "%d.%d.%d.%d", &a[0], &a[1], &a[2], &a[3]) == 4)
        for (int k = 0; k < 4; ++k) _pMyIP[k] = static_cast<uint8_t>(a[k]);
    std::fclose(fp);
}

void vReadBuild() {
    // Both file names are relative, so the result depends on the working directory at the time of
    // the call. A missing file leaves its global as it was.
    if (FILE* fp = std::fopen("build", "r")) {
        int v = 0;
        if (std::fscanf(fp, "%d", &v) == 1) _lBuild = v;
        std::fclose(fp);
    }
    if (FILE* fp = std::fopen("tarball", "r")) {
        char s[48] = {};
        if (std::fscanf(fp, "%47s", s) == 1) std::snprintf(_sTarName, sizeof _sTarName, "%s", s);
        std::fclose(fp);
    }
}

void vStoreId(int32_t id) {
    // Ids beyond the 199 slots are dropped, so _lMSQCOUNT never passes the end of the array.
    if (_lMSQCOUNT < CONSOLE_MSQ_MAX) _alMSQIDS[_lMSQCOUNT++] = id;
}

int32_t lFindAtRoot(const std::string& s) { return MyMSQID_Find_Channel(MSQID_ROOT_CHANNEL, s.c_str()); }

void vWalkRoot() {
    FILE* fp = std::fopen(saltrune::sSysPath("/usr/saltrune/config/Launch.conf").c_str(), "r");
    if (!fp) return;
    vWalkRootLaunch(fp, lFindAtRoot, vStoreId);
    std::fclose(fp);
}

void vFindChannels() {
    // The reset covers more slots than the loop below looks up: with 16 channels, entries 16 to
    // 131 stay -1, the mark for a channel without a queue.
    for (int k = 0; k < CONSOLE_CHAN_RESET; ++k) _alChans[k] = -1;
    for (int ch = 0; ch < iChannelCount(); ++ch) {
        char s[16];
        std::snprintf(s, sizeof s, "Channel%02d", ch);
        _alChans[ch] = lFindAtRoot(s);
    }
}

void vReadEntryTime() {
    FILE* fp = std::fopen(saltrune::sSysPath("/usr/saltrune/config/init.vexil/SerialMMI.sh").c_str(), "r");
    if (!fp) {
        std::printf("\nERROR: could not open SerialMMI.sh");
        _lEntryTime = lEntryTimeFrom(nullptr);
        return;
    }
    char s[128] = {};
    // Only the first 127 bytes are read, so MMITIMEOUT= counts only when it stands within them.
    const size_t n = std::fread(s, 1, sizeof s - 1, fp);
    s[n] = 0;
    std::fclose(fp);
    _lEntryTime = lEntryTimeFrom(s);
}

}  // namespace

const char* pScratchDir() { return _fMoltraze400 ? "/tmp/moltraze" : "/tmp/saltrune"; }

// Turns minutes into seconds: MMITIMEOUT=5 gives 5 * 60 = 300. A null text, a missing key, zero or
// a negative number stays below 60 and yields the default of 240. The offset 11 is the length of
// the key with its equals sign.
int32_t lEntryTimeFrom(const char* sText) {
    int32_t t = 0;
    if (sText)
        if (const char* p = std::strstr(sText, "MMITIMEOUT=")) t = std::atoi(p + 11) * 60;
    return t < 60 ? CONSOLE_DEFAULT_ENTRY_S : t;
}

void vReadBoardMarkers(const char* sBinDir) {
    _pTargetCPU = "Unknown";
    _fMoltraze400 = 0;
    for (const auto& m : MARKERS) {
        if (!bExists(std::string(sBinDir) + "/" + m[0])) continue;
        _pTargetCPU = m[1];
        // Set anew for each marker found, so name and flag describe the same marker: an ORVANE
        // file found after MOLTRAZE-400 clears the flag again.
        _fMoltraze400 = std::strcmp(m[0], "MOLTRAZE-400") == 0;
    }
}

void vReadCustomer(const char* sPath) {
    FILE* fp = std::fopen(sPath, "r");
    if (!fp) return;
    char line[128];
    while (std::fgets(line, sizeof line, fp)) {
        if (std::strstr(line, "ALLOW_99_CHANNELS=1")) {
            std::printf("99 Channels\n");
            std::fflush(stdout);
            sleep(2);
            // 'T' is 84 as a number, so iChannelCount becomes 84 + 16 = 100. It has to be set
            // before vInitGlobals, whose vFindChannels looks up just that many channels.
            _f99Channels = 'T';
        }
        if (std::strstr(line, "ENABLE_SERNUMB=1")) _fSerialNumb = 1;
    }
    std::fclose(fp);
}

// The board markers come before vFindHost, because its scratch file lies in the folder that
// pScratchDir picks from _fMoltraze400. _lMSQCOUNT is zeroed before vWalkRoot, so a second call
// refills the id list instead of adding to it.
void vInitGlobals() {
    if (!_sSerialNumb[0]) vDefaultSerial();
    vReadSerial();
    vReadBoardMarkers(saltrune::sSysPath("/usr/saltrune/bin").c_str());
    vTestTty();
    _lMSQCOUNT = 0;
    vAskSystemNumber();
    vFindHost();
    vReadBuild();
    vWalkRoot();
    vFindChannels();
    vReadEntryTime();
    vDrainConsoleSignals();
}

// A server gone for good breaks every write of every refresh: logged once,
// then counted.
void vDrainConsoleSignals() {
    if (g_fSigPipe) {
        // Cleared before logging, so a signal arriving during the log call sets it again and is
        // reported by the next drain.
        g_fSigPipe = 0;
        saltrune::vDiagLogEach(DIAG_STATUS, "Detected SIGPIPE");
    }
    if (g_fChildGone) {
        g_fChildGone = 0;
        saltrune::vDiagLogEach(DIAG_ERROR, "Unknown server shutdown indicated.");
    }
}

void vReleaseConsoleIpc() {
    // Only system calls: also run from the signal handlers.
    const int q = g_iOwnQueue;
    // Each id is copied and cleared before its system call, so a stop signal arriving during that
    // call finds -1 or null and does not release the same object again.
    g_iOwnQueue = -1;
    if (q != -1) msgctl(q, IPC_RMID, nullptr);
    if (_pShmAttach) {
        void* p = _pShmAttach;
        _pShmAttach = nullptr;
        shmdt(p);
    }
    const int s = g_iOwnShm;
    g_iOwnShm = -1;
    if (s != -1) shmctl(s, IPC_RMID, nullptr);
}

void CleanShutdown() {
    // For the normal flow only: flushing and exit are not async-signal-safe, which is why the
    // handlers release the IPC objects and call _exit instead.
    std::fflush(stdout);
    vReleaseConsoleIpc();
    std::exit(0);
}

void Module_Starter_Signal_Handler(int iSig) {
    switch (iSig) {
    case SIGINT:
    case SIGQUIT:
    case SIGHUP:
    case SIGTERM:
        // Every way out takes the queue and the segment with it.
        vReleaseConsoleIpc();
        _exit(0);
    case SIGCHLD:
        // While reaping is held the child is left alone and only the deferral is noted. Otherwise
        // WNOHANG keeps the handler from blocking, and only a child really reaped sets the flag.
        if (saltrune::bReapingHeld()) {
            saltrune::vReapingDeferred();
            return;
        }
        if (waitpid(-1, nullptr, WNOHANG) > 0) g_fChildGone = 1;
        return;
    default: return;
    }
}

void vfMySigHandler(int iSig) {
    switch (iSig) {
    case SIGALRM: _lSigAlarm = 1; return;
    case SIGPIPE: g_fSigPipe = 1; return;
    case SIGTERM: vReleaseConsoleIpc(); _exit(0);
    default: return;
    }
}

void vInstallConsoleSignals() {
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = Module_Starter_Signal_Handler;
    for (int s : {SIGINT, SIGQUIT, SIGHUP}) sigaction(s, &sa, nullptr);
    // Meant for SIGCHLD alone: the end of a child then does not cut short a restartable call such
    // as a terminal read. The flag is taken back before the next handlers are installed.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &sa, nullptr);
    sa.sa_flags = 0;
    sa.sa_handler = SIG_IGN;
    sigaction(SIGIO, &sa, nullptr);
    // No SA_RESTART: the alarm must end a blocking send.
    sa.sa_handler = vfMySigHandler;
    for (int s : {SIGPIPE, SIGALRM, SIGTERM}) sigaction(s, &sa, nullptr);
}

int SAModule_Starter(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        uint16_t v = 0, r = 0;
        saltrune::vParseVersion(_sVersion, &v, &r);
        const char* base = std::strrchr(argv[0], '/');
        std::printf("%s version %d.%d\n", base ? base + 1 : argv[0], v, r);
        std::exit(0);
    }
    // The program name plus four arguments. The level goes through uDiagClamp, and text that is no
    // number enters it as 0.
    if (argc != 5) {
        std::printf("The command line parameters should be as follows...\n"
                    "Instance of this process.\n"
                    "Config Text file (e.g. /tmp/saltrune/nameXX.txt).\n"
                    "Initial diagnostic service level.\n"
                    "Diagnostic logging module name.\n");
        std::exit(1);
    }
    // Logging is set up before the buffer is requested, so that a failure there can be logged.
    vVxDiagInit(argv[4]);
    vVxDiagSet(static_cast<uint16_t>(uDiagClamp(static_cast<uint32_t>(std::atoi(argv[3])))));
    _pMsg = MSQID_Get_Buffer();
    if (!_pMsg) {
        vVxDiagLog(DIAG_FATAL, "Could not obtain message buffer: %m");
        std::exit(1);
    }
    return 0;
}

// The start-up steps of main that set the ids above.
int iCreateConsoleIpc() {
    // The function returns 0 on each path; a failed segment shows as a negative _iShmHandle or a
    // null _pShmAttach.
    const key_t key = getpid();
    // Owner and group only, as every module's: through the queue and the
    // segment another local user could feed the console answers.
    _iMyMSQID = saltrune::iQueueCreate(key);
    // Noted before the handlers are installed, so a stop signal they catch already finds the queue
    // to remove.
    g_iOwnQueue = _iMyMSQID;
    vInstallConsoleSignals();
    _iShmHandle = saltrune::iShmCreate(key, CONSOLE_SHM_SIZE);
    if (_iShmHandle < 0) {
        std::printf("Could not get ShmHandle %m\n");
        return 0;
    }
    // Noted before attaching, so the segment is still removed at the end when shmat fails.
    g_iOwnShm = _iShmHandle;
    void* p = shmat(_iShmHandle, nullptr, 0);
    // shmat reports failure as -1 and not as null. _pShmAttach is set only after this test, so the
    // release never detaches a bad address.
    if (p == reinterpret_cast<void*>(-1)) {
        std::printf("Could not attach SharedMem from %d\n", _iShmHandle);
        return 0;
    }
    _pShmAttach = p;
    return 0;
}
