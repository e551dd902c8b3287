#include "saltrune/control.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"

namespace saltrune {

size_t ControlService::uSetDiag(ModuleMessage* m, size_t uLen, int32_t iOwnQid) const {
    if (!h_.eachCategory) {
        _lDiagLevel = uDiagClamp(static_cast<uint32_t>(m->iWord0()));
        vVxDiagSet(static_cast<uint16_t>(_lDiagLevel));
        // The request's payload, as it came.
        if (h_.bEchoRequestLength && uLen > uSendLen(4)) return uLen;
        return uSendLen(4);
    }
    ByteReader r(m->abData, 4);
    const uint8_t bLevel = r.u8() & 0x0F;
    const uint8_t bMode = r.u8() & 0x03;
    const uint16_t wNode = r.u16();
    _lDiagLevel = uDiagClamp(bLevel);
    vVxDiagSet(static_cast<uint16_t>(_lDiagLevel));
    switch (bMode) {
        case DIAG_MODE_ALL_ON:
            h_.eachCategory([](uint32_t c) { vDiagCategorySet(c, true); });
            break;
        case DIAG_MODE_ALL_OFF:
            vDiagCategoriesClear();
            break;
        default: {
            const int32_t c = h_.categoryOf ? h_.categoryOf(wNode) : -1;
            if (c == -1 && h_.bAbsentNodeFails) {
                vVxDiagLog(DIAG_DISPLAY, "Requested node %d not found.", wNode);
                return uMakeError(m, iOwnQid, ERR_NOT_FOUND);
            }
            if (c >= 0) vDiagCategorySet(static_cast<uint32_t>(c), bMode == DIAG_MODE_ONE_ON);
            break;
        }
    }
    return uSendLen(4);
}

size_t ControlService::uGetDiag(ModuleMessage* m) const {
    uint32_t word = _lDiagLevel;
    if (h_.eachCategory) {
        // Counted on the module's own list: a count over the first n bits of
        // the mask misses categories that are not numbered from 0.
        size_t uOn = 0, uAll = 0;
        h_.eachCategory([&](uint32_t c) {
            ++uAll;
            if (bDiagCategoryOn(c)) ++uOn;
        });
        word = (word & h_.uLevelMask) | uDiagOnFlags(uOn, uAll);
    }
    m->vSetWord0(static_cast<int32_t>(word));
    return uSendLen(4);
}

size_t ControlService::uServe(ModuleMessage* m, size_t uLen, int32_t iOwnQid, bool* pbStop) const {
    if (pbStop) *pbStop = false;
    // The whole word: extra bits make it unknown. MSG_REPLY may already be
    // set by a server that made the reply head before it knew the code.
    const uint32_t cmd = m->uCmd & ~MSG_REPLY;
    iMakeReply(m, iOwnQid);
    if (h_.own) {
        const size_t n = h_.own(m, uLen);
        if (n != CONTROL_NOT_OWN) return n;
    }
    switch (cmd) {
        case CMD_TERMINATE: {
            if (!h_.bTerminate) break;
            // A guard that did not arrive is a wrong one.
            ByteReader r = m->received(uLen);
            const uint32_t guard = r.u32();
            if (!r.bOk() || guard != TERMINATE_MAGIC) {
                if (h_.sBadGuard) vVxDiagLog(h_.uBadGuardLevel, "%s 0x%x", h_.sBadGuard, guard);
                return h_.bAnswerBadGuard ? uMakeError(m, iOwnQid, h_.lBadGuardCode) : 0;
            }
            if (h_.stop) h_.stop(m);
            if (pbStop) *pbStop = true;
            return 0;
        }
        case CMD_MOD_STAT:
            if (h_.modStat) return h_.modStat(m);
            m->vSetWord0(0);
            return uSendLen(4);
        case CMD_SET_DIAG: {
            const size_t n = uSetDiag(m, uLen, iOwnQid);
            if (h_.afterSetDiag) h_.afterSetDiag();
            return n;
        }
        case CMD_GET_DIAG:
            return uGetDiag(m);
        case CMD_GET_DIAG_NAME:
            return MSG_LEN_BASE + uPutControlText(m, h_.diagName ? h_.diagName() : _sDiagName);
        case CMD_GET_CFG_NAME:
            if (h_.cfgName) return h_.cfgName(m);
            break;
        default:
            break;
    }
    return uMakeError(m, iOwnQid, ERR_NOT_SUPPORTED);
}

void ControlService::vRun(bool bTerminateWithoutReply, long lGoneGraceMs) const {
    ModuleMessage* m = MSQID_Get_Buffer();
    if (!m) {
        // Nobody asked for this end: a failure, so the module is restarted.
        iQueueRemove(_iMyMSQID);
        vVxDiagLog(DIAG_FATAL, "Could not obtain message buffer: %m");
        std::fflush(nullptr);
        _exit(1);
    }
    for (;;) {
        const ssize_t n = lMsgRecv(_iMyMSQID, m, MSG_TEXT_MAX, MT_CONTROL);
        vDrainSignalLog();
        if (n < 0) {
            // Not our stop: whoever removed the queue decides the status.
            if (bQueueGone(errno)) vEndOnQueueGone(lGoneGraceMs);
            continue;
        }
        if (m->uCmd & MSG_REPLY) {
            if (h_.strayReply) h_.strayReply(m, static_cast<size_t>(n));
            continue;
        }
        const bool bTerm = m->uCmd == CMD_TERMINATE && bTerminateWithoutReply;
        if (m->iReplyId == -1 && !bTerm) {
            if (h_.unanswered) h_.unanswered(m, static_cast<size_t>(n));
            continue;
        }
        const int32_t iTo = m->iReplyId;
        const size_t len = uServe(m, static_cast<size_t>(n), _iMyMSQID);
        // A full or vanished reply queue loses the answer; say so once.
        if (len && iTo != -1 && iMsgSend(iTo, m, len) != 0)
            vVxDiagLog(DIAG_ERROR, "Reply 0x%x to queue %d lost: %m", m->uCmd, iTo);
    }
}

}  // namespace saltrune
