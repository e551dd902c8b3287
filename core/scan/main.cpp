// ScanScheduler: polls the RTUs of one channel, one poll at a time, and
// keeps their communication status. Single-threaded: the control codes
// are served in the main loop.
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "saltrune/module.hpp"
#include "saltrune/paths.hpp"
#include "scan.hpp"
#include "scan_io.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.39 $";

namespace {

volatile std::sig_atomic_t g_iTicks = 0;

// Only counts: the main loop advances the scan clock. The signal also
// interrupts a blocking receive, so the loop gets to see the tick.
void Scan_Alarm_Handler(int) { g_iTicks = g_iTicks + 1; }

void vTakeTicks(saltrune::scan::ScanScheduler& s) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    sigprocmask(SIG_BLOCK, &block, &old);
    const uint32_t n = static_cast<uint32_t>(g_iTicks);
    g_iTicks = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (n) s.vTick(n);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace saltrune::scan;
    std::FILE* fp = nullptr;
    Module_Starter(argc, argv, &fp);
    const int32_t iParent = static_cast<int32_t>(std::strtol(argv[1], nullptr, 10));

    static QueueIo io;
    static ScanScheduler sched(io, _iMyMSQID, iParent);
    const int loaded = sched.iLoadFile(fp);
    if (fp) std::fclose(fp);
    if (loaded < 0) {
        saltrune::iQueueRemove(_iMyMSQID);
        return 1;
    }
    // The option files sit in the configuration folder beside bin.
    sched.opt = oReadScanOptions(saltrune::sSysPath("/usr/saltrune/config").c_str());

    struct sigaction sa {};
    sa.sa_handler = Scan_Alarm_Handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, nullptr);
    itimerval it{};
    it.it_interval.tv_sec = 1;
    it.it_value.tv_sec = 1;
    setitimer(ITIMER_REAL, &it, nullptr);

    ModuleMessage* m = _pMsg;
    for (;;) {
        vTakeTicks(sched);
        ssize_t n = saltrune::lMsgRecv(_iMyMSQID, m, MSG_TEXT_MAX, MT_MAIN_LOOP, true);
        if (n < 0 && errno == ENOMSG) n = saltrune::lMsgRecv(_iMyMSQID, m, MSG_TEXT_MAX, 0, false);
        if (n < 0) {
            if (saltrune::bQueueGone(errno)) return 0;
            continue;
        }
        vTakeTicks(sched);
        size_t uLen = 0;
        int32_t iTo = -1;
        switch (sched.eHandle(*m, static_cast<size_t>(n), &uLen, &iTo)) {
        case ServeResult::Reply:
            saltrune::iMsgSend(iTo, m, uLen, false);
            break;
        case ServeResult::Exit:
            sched.aEntries.clear();
            sched.aRtus.clear();
            saltrune::iQueueRemove(_iMyMSQID);
            vVxDiagLog(DIAG_DISPLAY, "Exiting");
            std::exit(0);
        case ServeResult::None:
            break;
        }
    }
}
