#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"

using namespace saltrune;

namespace {

// Copies a text into the payload; returns its length as carried.
size_t uPutName(ModuleMessage* m, const char* s) {
    const size_t len = s ? std::min(std::strlen(s), MSG_PAYLOAD_MAX - 1) : 0;
    std::memcpy(m->abData, s ? s : "", len);
    m->abData[len] = 0;
    return len;
}

[[noreturn]] void vEndProcess(int status) {
    std::fflush(nullptr);
    _exit(status);
}

[[noreturn]] void vStopSequence(ModuleMessage* pOwn) {
    vVxDiagLog(DIAG_FATAL, "Stopping for Reconfigure");
    _fReconfigure = 255;
    sleep(2);
    // The queue goes first: the main thread may still be waiting to receive
    // into _pMsg, and must see the queue vanish rather than write into freed
    // memory. _pMsg itself is left to the process's end.
    iQueueRemove(_iMyMSQID);
    MSQID_Free_Buffer(pOwn);
    for (int k = 0; k < 8; ++k) usleep(300000);
    vEndProcess(0);
}

void* pServe(bool bRtu) {
    ModuleMessage* m = MSQID_Get_Buffer();
    if (!m) {
        iQueueRemove(_iMyMSQID);
        vVxDiagLog(DIAG_FATAL, "Could not obtain message buffer: %m");
        vEndProcess(0);
    }
    for (;;) {
        ssize_t n = lMsgRecv(_iMyMSQID, m, MSG_TEXT_MAX, MT_CONTROL);
        vDrainSignalLog();
        if (n < 0) {
            if (bQueueGone(errno)) vEndProcess(0);
            continue;
        }
        if (m->iReplyId == -1 || (m->uCmd & MSG_REPLY)) continue;
        if (!bRtu && m->uCmd == CMD_TERMINATE) {
            const uint32_t guard = static_cast<uint32_t>(m->iWord0());
            if (guard != TERMINATE_MAGIC) {
                vVxDiagLog(DIAG_FATAL, "BAD Magic Number 0x%x", guard);
                continue;
            }
            vStopSequence(m);
        }
        const int iTo = m->iReplyId;
        const size_t len = uServeControl(m, bRtu);
        // A full or vanished reply queue loses the answer; say so once.
        if (len && iMsgSend(iTo, m, len) != 0)
            vVxDiagLog(DIAG_ERROR, "Reply 0x%x to queue %d lost: %m", m->uCmd, iTo);
    }
}

}  // namespace

namespace saltrune {

size_t uServeControl(ModuleMessage* m, bool bRtu) {
    const uint32_t cmd = m->uCmd;
    iMakeReply(m, _iMyMSQID);
    switch (cmd) {
        case CMD_MOD_STAT:
            m->vSetWord0(0);
            return uSendLen(4);
        case CMD_SET_DIAG: {
            _lDiagLevel = uDiagClamp(static_cast<uint32_t>(m->iWord0()));
            vVxDiagSet(static_cast<uint16_t>(_lDiagLevel));
            return uSendLen(4);  // the request's payload, as it came
        }
        case CMD_GET_DIAG:
            m->vSetWord0(static_cast<int32_t>(_lDiagLevel));
            return uSendLen(4);
        case CMD_GET_DIAG_NAME:
            return MSG_LEN_BASE + uPutName(m, _sDiagName);
        case CMD_GET_CFG_NAME:
            if (bRtu) {
                const int rtu = m->reader().u16();
                for (const RtuNode* p = _pRtuList; p; p = p->pNext) {
                    if (p->lAddress == rtu) return 16 + uPutName(m, p->acName);
                }
                vVxDiagLog(DIAG_ERROR, "Cmd failed, RTU %d not configured", rtu);
                return uMakeError(m, _iMyMSQID, ERR_NOT_FOUND);
            }
            [[fallthrough]];
        default:
            return uMakeError(m, _iMyMSQID, ERR_NOT_SUPPORTED);
    }
}

int iStartThread(void* (*pBody)(void*), size_t uStack) {
    pthread_attr_t a;
    pthread_attr_init(&a);
    int rc = pthread_attr_setstacksize(&a, uStack);
    if (rc == 0) rc = pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (rc == 0) rc = pthread_create(&t, &a, pBody, nullptr);
    pthread_attr_destroy(&a);
    return rc;
}

}  // namespace saltrune

void* CheckMessages(void*) { return pServe(false); }

void* CheckRtuMessages(void*) { return pServe(true); }
