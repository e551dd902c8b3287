#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "saltrune/control.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"

using namespace saltrune;

// Each module defines its flag. This weak default serves programs that link
// the runtime only for the C++ library it carries (tests of a library that
// never run the control thread); a module's own definition wins.
__attribute__((weak)) uint8_t _fReconfigure = 0;

namespace {

[[noreturn]] void vEndProcess(int status) {
    std::fflush(nullptr);
    _exit(status);
}

[[noreturn]] void vStopSequence(ModuleMessage* pOwn) {
    vVxDiagLog(DIAG_DISPLAY, "Stopping for Reconfigure");
    _fReconfigure = 255;
    vReleaseDaemonChildren();  // a listener's connections end on their own
    sleep(2);
    // The queue goes first: the main thread may still be waiting to receive
    // into _pMsg, and must see the queue vanish rather than write into freed
    // memory. _pMsg itself is left to the process's end.
    iQueueRemove(_iMyMSQID);
    MSQID_Free_Buffer(pOwn);
    for (int k = 0; k < 8; ++k) usleep(300000);
    vReleaseDaemonChildren();  // one forked meanwhile
    vEndProcess(0);
}

// The RTU thread answers a configuration name from the module's RTU list.
size_t uRtuName(ModuleMessage* m) {
    const int rtu = m->reader().u16();
    for (const RtuNode* p = _pRtuList; p; p = p->pNext) {
        if (p->lAddress == rtu) return 16 + uPutControlText(m, p->acName);
    }
    vVxDiagLog(DIAG_ERROR, "Cmd failed, RTU %d not configured", rtu);
    return uMakeError(m, _iMyMSQID, ERR_NOT_FOUND);
}

const ControlService& xLibraryService(bool bRtu) {
    // The library's own thread: a wrong guard is logged, never answered.
    static const ControlService plain([] {
        ControlHooks h;
        h.bAnswerBadGuard = false;
        h.stop = vStopSequence;
        return h;
    }());
    static const ControlService rtu([] {
        ControlHooks h;
        h.bTerminate = false;
        h.cfgName = uRtuName;
        return h;
    }());
    return bRtu ? rtu : plain;
}

}  // namespace

namespace saltrune {

size_t uServeControl(ModuleMessage* m, bool bRtu) {
    // Codes other than the stop read fixed words: the whole buffer counts.
    if (!bRtu && m->uCmd == CMD_TERMINATE) return uMakeError(m, _iMyMSQID, ERR_NOT_SUPPORTED);
    return xLibraryService(bRtu).uServe(m, MSG_TEXT_MAX, _iMyMSQID);
}

int iStartThread(void* (*pBody)(void*), size_t uStack, void* pArg) {
    pthread_attr_t a;
    pthread_attr_init(&a);
    int rc = pthread_attr_setstacksize(&a, uStack);
    if (rc == 0) rc = pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (rc == 0) rc = pthread_create(&t, &a, pBody, pArg);
    pthread_attr_destroy(&a);
    return rc;
}

}  // namespace saltrune

void* CheckMessages(void*) { xLibraryService(false).vRun(); }

void* CheckRtuMessages(void*) { xLibraryService(true).vRun(); }
