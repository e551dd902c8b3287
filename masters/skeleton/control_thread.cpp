// The control thread: module-control messages (type 4000) answered while
// the main thread may be busy with a slow device.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "master.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/wire.hpp"
#include "skeleton.hpp"

namespace master {

namespace {

constexpr size_t kSerialStatus = 95;
constexpr size_t kTcpStatus = 71;
constexpr size_t kNameMax = 1024;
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
        vVxDiagLog(DIAG_ERROR, "Cmd failed, RTU %d not configured", w);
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
    if ((p->lCircuitType != CIRCUIT_SERIAL && p->lCircuitType != CIRCUIT_TCP) || !p->pCircuit || !p->pCircuit->pRecord)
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

size_t uSetDiag(ModuleMessage* m) {
    const uint8_t bLevel = m->abData[0] & 0x0F;
    const uint8_t bMode = m->abData[1] & 0x03;
    saltrune::ByteReader r(m->abData + 2, 2);
    const uint16_t wRtu = r.u16();
    _lDiagLevel = uDiagClamp(bLevel);
    vVxDiagSet(static_cast<uint16_t>(_lDiagLevel));
    switch (bMode) {
    case 0:
        for (const RtuNode* p = pFirstRtu(); p; p = p->next())
            if (p->wDiagCategory) vSetCategoryBit(p->wDiagCategory, true);
        break;
    case 1: std::memset(_abDiagMask, 0, sizeof _abDiagMask); break;
    default:
        if (const RtuNode* p = pFindRtu(wRtu); p && p->wDiagCategory) vSetCategoryBit(p->wDiagCategory, bMode == 2);
        break;
    }
    return uSendLen(4);
}

size_t uGetDiag(ModuleMessage* m) {
    // Counted on the list itself: RTU n has bit n, which a count over the
    // first n bits of the mask would miss.
    int32_t lOn = 0, lAll = 0;
    for (const RtuNode* p = pFirstRtu(); p; p = p->next()) {
        ++lAll;
        if (bCategoryBit(p->wDiagCategory)) ++lOn;
    }
    uint32_t word = _lDiagLevel & 0x00FFFFFFu;
    // Nothing configured gives no flag, as a count over no bits does.
    if (lAll > 0 && lOn == 0)
        word |= 0x80000000u;
    else if (lOn > 0 && lOn < lAll)
        word |= 0x40000000u;
    vI32At(m, 0, static_cast<int32_t>(word));
    return uSendLen(4);
}

size_t uPutText(ModuleMessage* m, const char* s, size_t uMax, size_t uBase) {
    size_t len = 0;
    if (s)
        while (len < uMax && s[len]) ++len;
    std::memcpy(m->abData, s ? s : "", len);
    m->abData[len] = 0;
    return uBase + len;
}

size_t uClearStats(ModuleMessage* m) {
    size_t uSize = 0;
    RtuNode* p = pRtuOf(m, &uSize);
    if (!p) return uSize;
    if ((p->lCircuitType == CIRCUIT_SERIAL || p->lCircuitType == CIRCUIT_TCP) && p->pCircuit) {
        p->pCircuit->lTries = 0;
        p->pCircuit->lPolls = 0;
    }
    return uSendLen(4);
}

[[noreturn]] void vStop() {
    __atomic_store_n(&_fReconfigure, 0xFF, __ATOMIC_RELEASE);
    // Time for the main thread to finish its exchange and see the flag.
    timespec t{4, 500000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
    saltrune::iQueueRemove(_iMyMSQID);
    vVxDiagLog(DIAG_STATUS, "Exiting");
    // The buffers stay: the main thread may still be inside an exchange.
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace

size_t uControlAnswer(ModuleMessage* m, bool* pbStop) {
    if (pbStop) *pbStop = false;
    const uint32_t uCmd = m->uCmd;
    if (uCmd != CMD_TERMINATE && (m->iReplyId == -1 || (uCmd & MSG_REPLY))) return 0;
    saltrune::iMakeReply(m, _iMyMSQID);
    switch (uCmd) {
    case CMD_TERMINATE:
        if (static_cast<uint32_t>(m->iWord0()) == TERMINATE_MAGIC) {
            if (pbStop) *pbStop = true;
            return 0;
        }
        return uError(m, ERR_BAD_MAGIC);
    case CMD_MOD_STAT: vI32At(m, 0, 0); return uSendLen(4);
    case CMD_NODE_STAT: return uNodeStat(m);
    case CMD_SET_DIAG: return uSetDiag(m);
    case CMD_GET_DIAG: return uGetDiag(m);
    case CMD_GET_DIAG_NAME: return uPutText(m, _sDiagName, kNameMax, MSG_LEN_BASE);
    case CMD_GET_CFG_NAME: {
        size_t uSize = 0;
        const RtuNode* p = pRtuOf(m, &uSize);
        if (!p) return uSize;
        char acName[sizeof p->acName];
        std::memcpy(acName, p->acName, sizeof acName);
        return uPutText(m, acName, sizeof acName - 1, uSendLen(4));
    }
    case CMD_CLEAR_STATS: return uClearStats(m);
    default: return uError(m, ERR_NOT_SUPPORTED);
    }
}

void* CheckRtuMessagesLocal(void*) {
    ModuleMessage* m = MSQID_Get_Buffer();
    if (!m) {
        saltrune::iQueueRemove(_iMyMSQID);
        vVxDiagLog(DIAG_FATAL, "Could not obtain message buffer: %m");
        std::fflush(nullptr);
        _exit(0);
    }
    for (;;) {
        const ssize_t n = saltrune::lMsgRecv(_iMyMSQID, m, MSG_TEXT_MAX, MT_CONTROL);
        if (n < 0) {
            if (saltrune::bQueueGone(errno)) {
                // Not our stop: the main thread may be sending the reply that
                // went with removing the queue; give it the moment it needs.
                timespec t{0, kGoneGraceMs * 1000000L};
                while (nanosleep(&t, &t) != 0 && errno == EINTR) {
                }
                std::fflush(nullptr);
                _exit(0);
            }
            continue;
        }
        const int32_t iTo = m->iReplyId;
        bool bStop = false;
        const size_t uSize = uControlAnswer(m, &bStop);
        if (bStop) vStop();
        if (uSize && iTo != -1) saltrune::iMsgSend(iTo, m, uSize, false);
    }
}

}  // namespace master
