/*
 * Runs one blocking request at a time through the shared _pMsg buffer. wHandleMsgQ stamps command
 * and reply queue, takes a late answer away, sends under an alarm, then waits for a reply that
 * overwrites the request. The caller sets lType and the payload first, and reads bReplyError and
 * lReplyWord before the next request replaces the answer.
 */
#include "request.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "console_state.hpp"

namespace {
saltrune::MsgPort* g_pPort = nullptr;
constexpr size_t STALE_LIMIT = 1200;
}  // namespace

void vSetConsolePort(saltrune::MsgPort* p) { g_pPort = p; }
saltrune::MsgPort& xConsolePort() { return g_pPort ? *g_pPort : saltrune::xSystemPort(); }

saltrune::Exchange& xConsoleExchange() {
    static saltrune::Exchange x;
    // Set on each call, so a port changed by vSetConsolePort reaches the already built exchange.
    x.vSetPort(&xConsolePort());
    return x;
}

int16_t wHandleMsgQ(int32_t lQueue, uint32_t uCmd, int32_t lPayloadLen) {
    if (lQueue == -1) return HANDLE_NO_QUEUE;
    saltrune::Exchange& x = xConsoleExchange();
    const long lType = _pMsg->lType;
    _pMsg->uCmd = uCmd;
    _pMsg->iReplyId = _iMyMSQID;
    const int iWaitMs = _lWaitRtuCmd ? HANDLE_WAIT_RTU_MS : HANDLE_WAIT_MS;
    // The longer wait holds for one request; clearing it here covers the failed send too.
    _lWaitRtuCmd = 0;

    // A late reply to an earlier request of this type must not pass for
    // this one's.
    {
        static ModuleMessage stale;
        x.lAwait(stale, STALE_LIMIT, lType, 0);
    }

    // The send waits while the server's queue is full; the alarm ends that
    // wait (the handlers have no SA_RESTART).
    _lSigAlarm = 0;
    alarm(static_cast<unsigned>(iWaitMs / 1000));
    const size_t uLen = uSendLen(lPayloadLen < 0 ? 0 : static_cast<size_t>(lPayloadLen));
    if (x.iTell(*_pMsg, lQueue, uLen, true) != 0) {
        alarm(0);
        _pMsg->uCmd |= MSG_ERROR;
        _lSigAlarm = 0;
        return HANDLE_SEND_FAILED;
    }
    alarm(0);
    const ssize_t n = x.lAwait(*_pMsg, MSG_TEXT_MAX, lType, iWaitMs);
    if (n > 0) {
        _lSigAlarm = 0;
        return static_cast<int16_t>(n);
    }
    if (n < 0 && x.iLastErrno() == ETIMEDOUT) _lSigAlarm = 1;
    std::printf("Zombie=%d? %x\n", static_cast<int>(_lSigAlarm), static_cast<unsigned>(lQueue));
    _lSigAlarm = 0;
    return HANDLE_NO_REPLY;
}

bool bReplyError() { return saltrune::bRefused(*_pMsg); }

int32_t lReplyWord(size_t uIndex) {
    int32_t v = 0;
    // An index past the payload leaves 0.
    if (uIndex * 4 + 4 <= sizeof _pMsg->abData) std::memcpy(&v, _pMsg->abData + uIndex * 4, 4);
    return v;
}
