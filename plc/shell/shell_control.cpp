// The control thread: message type 4000 on the module's queue, answered
// through the runtime's ControlService with this module's hooks.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "saltrune/commands.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "shell.hpp"

namespace saltrune::plc {

namespace {

ShellStopSettings g_stop;
constexpr long STRAY_PAUSE_MS = 11;
constexpr int STRAY_RETURNS_MAX = 64;  // about 0.7 s of returns
constexpr size_t MOD_STAT_HEAD = 6;  // int32 0, u16 last line

size_t uModStat(ModuleMessage* m) {
    const char* s = _pLastFunction ? _pLastFunction : "";
    const uint16_t uLine = _uLastLine;
    const size_t uText = strnlen(s, MSG_PAYLOAD_MAX - MOD_STAT_HEAD - 1);
    ByteWriter w = m->writer();
    w.u32(0);
    w.u16(uLine);
    w.bBytes(s, uText);
    w.u8(0);
    const size_t uPayload = MOD_STAT_HEAD + uText + 1;
    vVxDiagLog(DIAG_STATUS, "Func=%.*s Line=%d", static_cast<int>(uText), s, uLine);
    vVxDiagHex(DIAG_STATUS, m->abData, static_cast<uint16_t>(uPayload));
    return uSendLen(uPayload);
}

// A reply is for a wait of the main thread: back on the queue for it. One
// that nobody takes would come round for ever; after STRAY_RETURNS_MAX
// returns in a row it is dropped.
void vStrayReply(ModuleMessage* m, size_t uLen) {
    static uint32_t s_uCmd = 0;
    static int32_t s_iFrom = 0;
    static int s_iReturns = 0;
    if (s_iReturns > 0 && m->uCmd == s_uCmd && m->iReplyId == s_iFrom) {
        if (++s_iReturns > STRAY_RETURNS_MAX) {
            saltrune::vDiagLogEach(DIAG_ERROR, "Reply 0x%x from %d taken by nobody, dropped", m->uCmd, m->iReplyId);
            s_iReturns = 0;
            return;
        }
    } else {
        s_uCmd = m->uCmd;
        s_iFrom = m->iReplyId;
        s_iReturns = 1;
    }
    if (iMsgSend(_iMyMSQID, m, uLen) != 0)
        saltrune::vDiagLogEach(DIAG_ERROR, "Reply 0x%x could not be put back on the queue: %m", m->uCmd);
    nap(STRAY_PAUSE_MS);
}

void vUnanswered(ModuleMessage* m, size_t) { saltrune::vDiagLogEach(DIAG_STATUS,
                                                                    "Captured a PRIORITY_LOW Reply = 0x%0x", m->uCmd); }

[[noreturn]] void vStop(ModuleMessage*) {
    _fReconfigure = 1;
    nap(g_stop.lGraceMs);
    // Detached before they go, so a late reader finds no table rather than a freed one.
    MsqidTable* a[] = {pChanQ, pScanQ, pRtdbQ, pProtQ};
    pChanQ = pScanQ = pRtdbQ = pProtQ = nullptr;
    for (MsqidTable* t : a) MSQID_Table_Free(t);
    _pKalBaseTbl = nullptr;
    _pKalCfg = nullptr;
    _lNumKalPorts = 0;
    iQueueRemove(_iMyMSQID);
    vVxDiagLog(DIAG_STATUS, "Exiting");
    std::fflush(nullptr);
    // _pMsg stays: the main thread may still be in a bounded wait on it,
    // and the process ends here anyway.
    _exit(0);
}

}  // namespace

ControlHooks xShellControlHooks(bool bWithStop) {
    ControlHooks h;
    h.modStat = uModStat;
    h.strayReply = vStrayReply;
    h.unanswered = vUnanswered;
    h.sBadGuard = "BAD Magic Number";
    h.uBadGuardLevel = DIAG_STATUS;
    h.bAnswerBadGuard = true;
    h.lBadGuardCode = ERR_BAD_MAGIC;
    if (bWithStop) h.stop = [](ModuleMessage* m) { vStop(m); };
    return h;
}

void* CheckMessagesLocal(void*) {
    static const ControlService svc(xShellControlHooks(true));
    svc.vRun();
}

}  // namespace saltrune::plc
