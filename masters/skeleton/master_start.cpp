// Start-up of a master process: diagnostics, the runtime's hand-shake,
// buffers, signals and the control thread; then the request loop.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "master.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "skeleton.hpp"

namespace master {

namespace {

constexpr size_t kControlStack = 0x4000;

// A signal the handler must not log itself; the main thread logs it.
volatile std::sig_atomic_t g_iPendingSig = 0;

[[noreturn]] void vDie(int iStatus) {
    saltrune::iQueueRemove(_iMyMSQID);
    std::fflush(nullptr);
    _exit(iStatus);
}

}  // namespace

void CheckAlarm() {
    for (RtuNode* p = pFirstRtu(); p; p = p->next()) {
        if (p->lCircuitType != CIRCUIT_TCP || p->iHandle < 0 || !p->pCircuit) continue;
        if (p->pCircuit->lSemOrCountdown != 0) --p->pCircuit->lSemOrCountdown;
    }
}

void AlarmHandler(int iSig) {
    const int saved = errno;
    switch (iSig) {
    case SIGINT: CheckAlarm(); break;
    case SIGPIPE: _bUsedSigPipe = 1; break;
    default: g_iPendingSig = iSig; break;
    }
    errno = saved;
}

void vDrainAlarmLog() {
    if (const int sig = g_iPendingSig) {
        g_iPendingSig = 0;
        vVxDiagLog(DIAG_STATUS, "Handling Signal %d", sig);
    }
}

[[noreturn]] void vMasterMain(int argc, char** argv, const MasterEngine& engine) {
    std::memset(_abDiagMask, 0, sizeof _abDiagMask);
    _pDiagMask = _abDiagMask;
    ::_pRtuList = nullptr;
    _cRtu = 0;

    // Files come one CMD_CONFIGURE at a time in the request loop.
    Module_Starter(argc, argv, nullptr);
    _iParentMSQID = static_cast<int32_t>(std::strtol(argv[1], nullptr, 10));

    _pEngine = &engine;
    _uFrameSize = engine.line.uFrameSize;
    const size_t uHead = engine.line.uHeadRoom;
    auto* pFrame = static_cast<uint8_t*>(std::calloc(1, _uFrameSize + uHead));
    if (!pFrame) {
        // The engine's text names its protocol.
        vVxDiagLog(DIAG_FATAL, "%s: %m", engine.log.sNoBufferText);
        vDie(1);
    }
    _pBfr = pFrame + uHead;  // head room for a transport header

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = AlarmHandler;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGIO, SIGPIPE}) sigaction(s, &sa, nullptr);
    if (engine.calls.vStarted) engine.calls.vStarted(argc, argv);

    vVxDiagLog(DIAG_STATUS, "%s", engine.log.sStartedText);

    if (saltrune::iStartThread(CheckRtuMessagesLocal, kControlStack) != 0) {
        vVxDiagLog(DIAG_FATAL, "Failed to start background thread.");
        vDie(1);
    }

    _pTrig = static_cast<ModuleMessage*>(std::calloc(1, MSG_BUFFER_SIZE));
    if (!_pTrig) {
        vVxDiagLog(DIAG_FATAL, "Failed allocating Negative Trig cmd buf: %m");
        vDie(1);
    }
    vRequestLoop(engine);
}

}  // namespace master
