// The control thread: module control (message type 4000) on the runtime's
// control service, with the virtual RTUs' categories and names; replies
// that belong to a wait of the main thread are put back after a pause.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "pod_master.hpp"
#include "saltrune/control.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/rtos.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"

namespace saltrune::pod {

namespace {

constexpr long kRequeuePauseMs = 40;
constexpr long kStopPauseMs = 3700;  // the request loop finishes the request in hand
constexpr long kGoneGraceMs = 200;
constexpr int kRequeueLogEvery = 10;

size_t uError(ModuleMessage* m, int32_t lCode) { return uMakeError(m, _iMyMSQID, lCode); }

// The RTU named by the uint16 at payload 0, or the not-configured answer.
PodRtu* pControlRtu(ModuleMessage* m, size_t* pLen) {
    const uint16_t w = m->reader().u16();
    PodRtu* p = pFindRtu(w);
    if (!p) {
        saltrune::vDiagLogEachOf(w, DIAG_ERROR, "Cmd failed, RTU %d not configured", w);
        *pLen = uError(m, ERR_NOT_FOUND);
    }
    return p;
}

// Node status and clear: the request's word back, bit 31 when the RTU's
// diagnostics are on; a virtual RTU has no counters to clear.
size_t uNodeStat(ModuleMessage* m) {
    size_t uLen = 0;
    const PodRtu* p = pControlRtu(m, &uLen);
    if (!p) return uLen;
    if (bDiagCategoryOn(p->wCategory / 16u)) m->vSetWord0(static_cast<int32_t>(static_cast<uint32_t>(m->iWord0()) | 0x80000000u));
    return uSendLen(4);
}

void vStrayReply(ModuleMessage* m, size_t uLen) {
    static int s_iRequeued = 0;  // only this thread counts
    if (++s_iRequeued % kRequeueLogEvery == 0)
        vVxDiagLog(DIAG_DISPLAY, "ChkRtuMsgs resending unexpected response 0x%x from %d", m->uCmd, m->iReplyId);
    iMsgSend(_iMyMSQID, m, uLen, true);
    vSleepWholeMs(kRequeuePauseMs);
}

[[noreturn]] void vStop() {
    __atomic_store_n(&_fReconfigure, 0xFF, __ATOMIC_RELEASE);
    vSleepWholeMs(kStopPauseMs);
    iQueueRemove(_iMyMSQID);
    vVxDiagLog(DIAG_STATUS, "Exiting");
    std::fflush(nullptr);
    _exit(0);
}

ControlHooks xHooks() {
    ControlHooks h;
    h.own = [](ModuleMessage* m, size_t) -> size_t {
        const uint32_t c = m->uCmd & ~MSG_REPLY;
        if (c == CMD_NODE_STAT || c == CMD_CLEAR_STATS) return uNodeStat(m);
        return CONTROL_NOT_OWN;
    };
    h.eachCategory = [](const std::function<void(uint32_t)>& f) {
        for (const RtuNode* n = _pRtuList; n; n = n->pNext) f(static_cast<const PodRtu*>(n)->wCategory / 16u);
    };
    h.categoryOf = [](uint16_t w) -> int32_t {
        const PodRtu* p = pFindRtu(w);
        return p ? static_cast<int32_t>(p->wCategory / 16u) : -1;
    };
    h.cfgName = [](ModuleMessage* m) -> size_t {
        size_t uLen = 0;
        const PodRtu* p = pControlRtu(m, &uLen);
        if (!p) return uLen;
        char acName[sizeof p->acName];
        std::memcpy(acName, p->acName, sizeof acName);
        return uSendLen(4) + uPutControlText(m, acName, sizeof acName - 1);
    };
    h.uBadGuardLevel = DIAG_STATUS;
    h.strayReply = vStrayReply;
    h.unanswered = [](ModuleMessage*, size_t) { vSleepWholeMs(kRequeuePauseMs); };
    h.stop = [](ModuleMessage*) { vStop(); };
    return h;
}

}  // namespace

void* pControlThread(void*) {
    static const ControlService svc(xHooks());
    __atomic_store_n(&_iRspMSQID, _iMyMSQID, __ATOMIC_RELEASE);
    // A terminate is carried out even when it wants no answer.
    svc.vRun(true, kGoneGraceMs);
}

}  // namespace saltrune::pod
