// A launcher process for the process tests: runs Module_Launcher on a launch
// file, prints the name table, serves names for a while, then ends every
// module of the table as the root does at shutdown.
//
//   launch_driver <launch file> <seconds>
//
// With LAUNCH_DRIVER_ROOT=1 it also writes its queue id to CoreMSQID in the
// working directory, as the root does, so its modules find names through it.
//
// Standard output: the launcher's own prints, then "SIGCHLD ours" (or
// "SIGCHLD changed"), "TABLE <n>", one "name qid" line per entry and "END".
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/launcher.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.0 $";

namespace {

uint8_t g_abDiagMask[DIAG_MASK_BYTES];
volatile sig_atomic_t g_fStop = 0;

void vOnChild(int) {
    const int saved = errno;
    int st;
    while (waitpid(-1, &st, WNOHANG) > 0) {
    }
    errno = saved;
}

void vOnTerm(int) { g_fStop = 1; }

void vCatch(int iSig, void (*pHandler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = pHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: the launcher's waits must see a child end
    sigaction(iSig, &sa, nullptr);
}

void vPrintTable(const MsqidTable* pTable) {
    std::printf("\nTABLE %d\n", saltrune::iTableCount(pTable));
    for (int k = 0; const MsqidEntry* e = MSQID_Index_Lookup(pTable, k); ++k) std::printf("%s %d\n", e->sName, e->iMsqid);
    std::printf("END\n");
    std::fflush(stdout);
}

void vServe(int iOwnQid, MsqidTable* pTable, int iSeconds) {
    ModuleMessage* m = MSQID_Get_Buffer();
    if (!m) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);
    while (!g_fStop && std::chrono::steady_clock::now() < until) {
        const ssize_t n = saltrune::lMsgRecv(iOwnQid, m, MSG_TEXT_MAX, 0, true);
        if (n < 0) {
            if (saltrune::bQueueGone(errno)) break;
            usleep(10000);
            continue;
        }
        if (m->uCmd & MSG_REPLY) continue;
        const int iTo = m->iReplyId;
        size_t len = 0;
        switch (m->uCmd) {
            case CMD_REGISTER:
                saltrune::iTakeRegistration(m, static_cast<size_t>(n), pTable);
                break;
            case CMD_FIND_NAME:
                len = saltrune::uAnswerFindName(m, static_cast<size_t>(n), iOwnQid, pTable);
                break;
            case CMD_LIST_CHILD:
                len = saltrune::uAnswerListChild(m, iOwnQid, pTable);
                break;
            default:
                break;
        }
        if (len && iTo != -1) saltrune::iMsgSend(iTo, m, len);
    }
    MSQID_Free_Buffer(m);
}

// Reaps the modules told to stop, for at most a few seconds.
void vAwaitChildren() {
    for (int k = 0; k < 500; ++k) {
        int st;
        const pid_t w = waitpid(-1, &st, WNOHANG);
        if (w < 0 && errno == ECHILD) return;
        if (w <= 0) usleep(10000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <launch file> <seconds>\n", argv[0]);
        return 2;
    }
    _pDiagMask = g_abDiagMask;
    vVxDiagInit("LAUNCH");
    _lDiagLevel = DIAG_DISPLAY;
    vVxDiagSet(DIAG_DISPLAY);
    vCatch(SIGCHLD, vOnChild);
    vCatch(SIGTERM, vOnTerm);

    _iMyMSQID = saltrune::iQueueCreate(static_cast<key_t>(getpid()));
    if (_iMyMSQID < 0) {
        vVxDiagLog(DIAG_FATAL, "Driver queue: %m");
        return 1;
    }
    if (const char* e = std::getenv("LAUNCH_DRIVER_ROOT"); e && *e == '1') {
        if (FILE* f = std::fopen(CORE_MSQID_FILE, "w")) {
            std::fprintf(f, "%x\n", static_cast<unsigned>(_iMyMSQID));
            std::fclose(f);
        }
    }
    std::string path = argv[1];
    path.resize(path.size() + 16);  // room for the launcher's directory work
    MsqidTable* pTable = nullptr;
    Module_Launcher(&pTable, path.data(), _iMyMSQID);

    struct sigaction now;
    sigaction(SIGCHLD, nullptr, &now);
    std::printf("\nSIGCHLD %s\n", now.sa_handler == vOnChild && !(now.sa_flags & SA_RESTART) ? "ours" : "changed");
    vPrintTable(pTable);

    vServe(_iMyMSQID, pTable, std::atoi(argv[2]));
    MSQID_Kill_Table(pTable);
    saltrune::iQueueRemove(_iMyMSQID);
    vAwaitChildren();
    MSQID_Table_Free(pTable);
    return 0;
}
