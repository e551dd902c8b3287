// One request to any server under the rules its requester keeps, with the
// requester's own log texts.
#include <algorithm>

#include "saltrune/diag.hpp"
#include "saltrune/clients/exchange.hpp"

// The texts are the callers' own formats, each taking the arguments its
// field names.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace saltrune {

ssize_t lAskServer(Exchange& x, const ServerRules& r, const ModuleMessage& q, ModuleMessage& a, int iQid,
                   size_t uSend, size_t uLimit, const AnswerFilter& bAccept) {
    if (r.lRefuseWaiting > 0) {
        int32_t lCount = 0;
        // Below -1 is no queue id at all, as the waiting count's query says.
        const int32_t lErr = iQid == -1 ? r.lNoTargetCode : iQid < -1 ? -9 : x.port().lPending(iQid, &lCount);
        if (lErr != 0 || lCount >= r.lRefuseWaiting) {
            if (r.sRefused) vVxDiagLog(DIAG_ERROR, r.sRefused, iQid, lErr, lCount);
            return ASK_REFUSED_TARGET;
        }
    }
    const uint32_t uCmd = q.uCmd;
    const ssize_t n = x.lAskInto(
        q, a, iQid, uSend, uLimit,
        [&](const ModuleMessage& m, ssize_t n) {
            if (r.bErrorFromAny && bRefused(m)) return true;
            if (r.bOnlyServer && m.iReplyId != iQid) {
                if (r.vPassedOver)
                    r.vPassedOver(m);
                else if (r.sOtherQueue)
                    vVxDiagLog(r.uLogCode, r.sOtherQueue, m.uCmd, m.iReplyId);
                return false;
            }
            // A refusal ends the wait whatever command it names.
            if (bRefused(m)) return !r.bFilterRefusals || !bAccept || bAccept(m, n);
            if (r.bOnlyCommand && (m.uCmd & ~MSG_REPLY) != uCmd) {
                if (r.vPassedOver)
                    r.vPassedOver(m);
                else if (r.sOtherCommand)
                    vVxDiagLog(r.uLogCode, r.sOtherCommand, m.uCmd, uCmd, m.iReplyId);
                return false;
            }
            return !bAccept || bAccept(m, n);
        },
        r.ask, r.bClearLate);
    if (n == ASK_SEND_FAILED && r.sSendFailed) {
        vVxDiagLog(DIAG_ERROR, r.sSendFailed, iQid);
        vVxDiagHex(DIAG_ERROR, &q, static_cast<uint16_t>(std::min(uSend, MSG_BUFFER_SIZE)));
    }
    return n;
}

}  // namespace saltrune
