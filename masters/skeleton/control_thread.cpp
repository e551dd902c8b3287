// The control thread: module-control messages (type 4000) answered while
// the main thread may be busy with a slow device.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <unistd.h>

#include "master.hpp"
#include "saltrune/control.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/wire.hpp"
#include "skeleton.hpp"

namespace master {

namespace {

saltrune::DiagRate g_xNoRtu("master.nortu.control");  // as often as a module asks

constexpr size_t kSerialStatus = 95;
constexpr size_t kTcpStatus = 71;
constexpr long kGoneGraceMs = 200;

void vI32At(ModuleMessage* m, size_t off, int32_t v) {
    saltrune::ByteWriter w(m->abData + off, 4);
    w.i32(v);
}

size_t uError(ModuleMessage* m, int32_t lCode) {
    m->uCmd |= MSG_REPLY | MSG_ERROR;
    vI32At(m, 0, lCode);
    return uSendLen(4);
}

// The RTU named by the uint16 at 12, or the not-configured answer.
RtuNode* pRtuOf(ModuleMessage* m, size_t* pSize) {
    const uint16_t w = m->reader().u16();
    RtuNode* p = pFindRtu(w);
    if (!p) {
        saltrune::vDiagLogRated(g_xNoRtu, DIAG_ERROR, "Cmd failed, RTU %d not configured", w);
        *pSize = uError(m, ERR_NOT_FOUND);
        return nullptr;
    }
    // The request's RTU word, marked when the RTU's diagnostics are on.
    if (bCategoryBit(p->wDiagCategory)) {
        const uint32_t word = static_cast<uint32_t>(m->iWord0()) | 0x80000000u;
        vI32At(m, 0, static_cast<int32_t>(word));
    }
    return p;
}

size_t uNodeStat(ModuleMessage* m) {
    size_t uSize = 0;
    const RtuNode* p = pRtuOf(m, &uSize);
    if (!p) return uSize;
    const bool bTcpToo = !xRunningEngine().control.bNodeStatSerialOnly;
    if (p->lCircuitType != CIRCUIT_SERIAL && p->lCircuitType != CIRCUIT_TCP && xRunningEngine().control.uNodeStatOther)
        return _pEngine->control.uNodeStatOther(p, m);
    if ((p->lCircuitType != CIRCUIT_SERIAL && !(bTcpToo && p->lCircuitType == CIRCUIT_TCP)) || !p->pCircuit ||
        !p->pCircuit->pRecord)
        return uSendLen(4);
    const CircuitState& c = *p->pCircuit;
    saltrune::ByteWriter w(m->abData + 4, MSG_PAYLOAD_ROOM - 4);
    w.i32(p->iHandle >= 0 ? 0 : -1);
    w.i32(c.lLastTries);
    w.i32(c.lTries);
    w.i32(c.lPolls);
    w.i32(c.lLifeTries);
    w.i32(c.lLifePolls);
    w.i32(p->lCircuitType);
    // The record as the file has it: the whole serial one, the TCP one up to
    // and including its first address (configuration checked both lengths).
    if (p->lCircuitType == CIRCUIT_SERIAL) {
        w.i32(p->serial.port);
        w.bBytes(c.pRecord, saltrune::CIR_L_SERIAL - 4);
        return kSerialStatus;
    }
    w.u32(p->tcp.addresses.empty() ? 0 : p->tcp.addresses[0].port);
    w.bBytes(c.pRecord, saltrune::CIR_TCP_HEAD + saltrune::CIR_TCP_ADDRESS);
    return kTcpStatus;
}

size_t uClearStats(ModuleMessage* m) {
    size_t uSize = 0;
    RtuNode* p = pRtuOf(m, &uSize);
    if (!p) return uSize;
    const uint32_t uTypes = xRunningEngine().control.uClearStatsCircuits;
    if ((uTypes & uCircuitBit(p->lCircuitType)) && p->pCircuit) {
        p->pCircuit->lTries = 0;
        p->pCircuit->lPolls = 0;
    }
    return uSendLen(4);
}

[[noreturn]] void vStop() {
    __atomic_store_n(&_fReconfigure, 0xFF, __ATOMIC_RELEASE);
    // Time for the main thread to finish its exchange and see the flag.
    const int32_t lMs = xRunningEngine().control.lStopPauseMs;
    timespec t{lMs / 1000, static_cast<long>(lMs % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
    saltrune::iQueueRemove(_iMyMSQID);
    vVxDiagLog(DIAG_DISPLAY, "Exiting");
    // The buffers stay: the main thread may still be inside an exchange.
    std::fflush(nullptr);
    _exit(0);
}

// The skeleton's part of module control: node status and statistics, the
// RTUs' categories and names, and its own stop.
saltrune::ControlHooks xHooks() {
    saltrune::ControlHooks h;
    h.own = [](ModuleMessage* m, size_t) -> size_t {
        switch (m->uCmd & ~MSG_REPLY) {
        case CMD_NODE_STAT: return uNodeStat(m);
        case CMD_CLEAR_STATS: return uClearStats(m);
        default: return saltrune::CONTROL_NOT_OWN;
        }
    };
    // RTU n has the category of its place in the list; 0 is none.
    h.eachCategory = [](const std::function<void(uint32_t)>& f) {
        for (const RtuNode* p = pFirstRtu(); p; p = p->next())
            if (p->wDiagCategory) f(p->wDiagCategory / 16u);
    };
    h.categoryOf = [](uint16_t w) -> int32_t {
        const RtuNode* p = pFindRtu(w);
        if (!p) return -1;
        return p->wDiagCategory ? static_cast<int32_t>(p->wDiagCategory / 16u) : -2;
    };
    h.uLevelMask = 0x00FFFFFFu;
    h.cfgName = [](ModuleMessage* m) -> size_t {
        size_t uSize = 0;
        const RtuNode* p = pRtuOf(m, &uSize);
        if (!p) return uSize;
        char acName[sizeof p->acName];
        std::memcpy(acName, p->acName, sizeof acName);
        return uSendLen(4) + saltrune::uPutControlText(m, acName, sizeof acName - 1);
    };
    // Answered with -99; logged only where the engine names a text.
    h.sBadGuard = xRunningEngine().log.sBadGuard;
    h.uBadGuardLevel = DIAG_STATUS;
    if (xRunningEngine().control.vUnserved)
        h.strayReply = [](ModuleMessage* m, size_t) { _pEngine->control.vUnserved(m); };
    // A counter clear that wants no answer (a pod's, on an RTU's status
    // setting) is carried out all the same.
    h.unanswered = [](ModuleMessage* m, size_t) {
        if ((m->uCmd & ~MSG_REPLY) == CMD_CLEAR_STATS) {
            uClearStats(m);
            return;
        }
        if (_pEngine->control.vUnserved) _pEngine->control.vUnserved(m);
    };
    if (xRunningEngine().control.vStrayReply)
        h.strayReply = [](ModuleMessage* m, size_t uLen) { _pEngine->control.vStrayReply(m, uLen); };
    return h;
}

// Answers only; the thread's own adds the stop.
const saltrune::ControlService& xService() {
    static const saltrune::ControlService svc(xHooks());
    return svc;
}

}  // namespace

size_t uControlAnswer(ModuleMessage* m, bool* pbStop) {
    if (pbStop) *pbStop = false;
    const uint32_t uCmd = m->uCmd;
    if (uCmd != CMD_TERMINATE && (m->iReplyId == -1 || (uCmd & MSG_REPLY))) return 0;
    return xService().uServe(m, MSG_TEXT_MAX, _iMyMSQID, pbStop);
}

void* CheckRtuMessagesLocal(void*) {
    // A stop order is carried out even when it wants no answer.
    static const saltrune::ControlService svc([] {
        saltrune::ControlHooks h = xHooks();
        h.stop = [](ModuleMessage*) { vStop(); };
        return h;
    }());
    svc.vRun(!xRunningEngine().control.bTerminateNeedsReply, kGoneGraceMs);
}

}  // namespace master
