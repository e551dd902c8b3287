/*
 * Sends one modem frame to the first RTU task of several channels and lets one answer back to the
 * modem. vMulticast builds the request, keeps a copy in saved_ and moves the channels to
 * CH_OUTSTANDING or CH_STALE; vHandle takes one message from the own queue and moves them on.
 * bDeliver_ links the two: it is set when a frame goes out and cleared when its answer is written,
 * so a delayed unicast goes out just while the modem still waits.
 */
#include "passthru.hpp"

#include <cstring>

#include "saltrune/commands.hpp"
#include "saltrune/clients/rtu_task.hpp"
#include "saltrune/diag.hpp"

namespace dialfb {

namespace {
// Channel i logs under category i + 1.
uint16_t uCat(size_t i, uint16_t uLevel) { return static_cast<uint16_t>(((i + 1) << 4) | uLevel); }
using saltrune::rtu::PASS_HEAD;
}  // namespace

void PassThru::vMulticast(const uint8_t* p, size_t n) {
    // A longer frame is cut to what fits in the payload behind the head.
    if (n > MSG_PAYLOAD_MAX - PASS_HEAD) n = MSG_PAYLOAD_MAX - PASS_HEAD;
    ModuleMessage m{};
    // The RTU word is each channel's own, put in below.
    const size_t len = saltrune::rtu::uPassThruRequest(m, 4, io_.iOwnQid(), 0, {p, n});
    vVxDiagLog(DIAG_DISPLAY, "Multicasting to %d Channels", static_cast<int>(ch_.size()));
    saved_ = ModuleMessage{};
    uSaved_ = 0;
    for (size_t i = 0; i < ch_.size(); ++i) {
        Channel& c = ch_[i];
        saltrune::ByteWriter rw(m.abData, 4);
        rw.i32(c.lFirstRtu);
        // The copy is taken before the queue check below, so it exists even when the first channel
        // has no queue.
        if (i == 0) {
            saved_ = m;
            uSaved_ = len;
            bDeliver_ = true;
        }
        if (c.lQid == -1) continue;
        if (c.bState == CH_IDLE || c.bState == CH_READY) {
            // The state changes before the send and stays so when the send fails.
            c.bState = CH_OUTSTANDING;
            if (!io_.bSend(c.lQid, m, len, false))
                vVxDiagLog(uCat(i, DIAG_DISPLAY), "Could not send to Channel%02d", c.lNumber);
        } else if (c.bState == CH_OUTSTANDING && io_.bTakeUnread(c.lQid)) {
            vVxDiagLog(uCat(i, DIAG_DISPLAY), "Replacing previous passthru");
            if (!io_.bSend(c.lQid, m, len, false))
                vVxDiagLog(uCat(i, DIAG_DISPLAY), "Could not send to Channel%02d", c.lNumber);
        } else {
            // The task already holds an older request. Its next message ends that one, and vHandle
            // then sends the saved frame.
            c.bState = CH_STALE;
            vVxDiagLog(uCat(i, DIAG_DISPLAY), "Chan(%02d) busy, unicast poll delayed", c.lNumber);
        }
    }
}

void PassThru::vHandle(const ModuleMessage& m, size_t uLen) {
    size_t i = 0;
    while (i < ch_.size() && (ch_[i].lQid == -1 || ch_[i].lQid != m.iReplyId)) ++i;
    if (i == ch_.size()) {
        // An unknown sender changes no channel state.
        vVxDiagLog(DIAG_DISPLAY, "That's strange... %d sent me a Command %d", m.iReplyId, static_cast<int>(m.uCmd));
        return;
    }
    Channel& c = ch_[i];
    if (i == 0) io_.vReport(0);
    const uint16_t txt = uCat(i, DIAG_DISPLAY);
    bool bWritten = false;
    saltrune::ByteReader r = m.received(uLen);
    const uint32_t code = m.uCmd & ~(MSG_REPLY | MSG_ERROR);
    if (saltrune::bRefused(m)) {
        const int32_t e = r.i32();
        if (e == 5) vVxDiagLog(txt, "Timeout from Channel-%02d", c.lNumber);
        else vVxDiagLog(txt, "ERROR %d from Channel-%02d", e, c.lNumber);
    } else if (!(m.uCmd & MSG_REPLY)) {
        vVxDiagLog(txt, "Not a Reply message from %d", m.iReplyId);
    } else if (c.bState == CH_STALE) {
        vVxDiagLog(txt, "Stale Channel[%d] replied", c.lNumber);
    } else if (code == CMD_PASS_THRU || code == CMD_PASS_THRU_DATA) {
        r.i32();
        const uint32_t n = r.u32();
        const size_t got = ModuleMessage::uSent(uLen) >= PASS_HEAD ? ModuleMessage::uSent(uLen) - PASS_HEAD : 0;
        // The stated length must match both the received size and what the reader has left,
        // because n bytes are copied to the modem below.
        if (!r.bOk() || got != n || r.uLeft() < n) {
            // With a stated 5 and 4 received, nothing is written, yet the channel is still
            // released below.
            vVxDiagLog(txt, "Number of bytes don't jive %d vs %d", static_cast<int>(got), static_cast<int>(n));
        } else if (static_cast<int64_t>(n) >= lMin_ && c.bState == CH_OUTSTANDING) {
            const uint8_t* d = m.abData + PASS_HEAD;
            io_.vModemWrite(d, n);
            bDeliver_ = false;
            c.bState = CH_ANSWERED;
            bWritten = true;
            if (code == CMD_PASS_THRU) vVxDiagHex(uCat(i, DIAG_DUMP), d, static_cast<uint16_t>(n));
            else vVxDiagLog(uCat(i, DIAG_DUMP), "%.*s", static_cast<int>(n), reinterpret_cast<const char*>(d));
        }
    } else {
        vVxDiagLog(txt, "Unexpected Command 0x%x from %d", m.uCmd, m.iReplyId);
    }
    // This runs after refusals and odd messages too, since the task has finished with its request
    // either way. Channels sharing the queue are released together.
    for (size_t k = 0; k < ch_.size(); ++k) {
        Channel& o = ch_[k];
        if (o.lQid != m.iReplyId || o.lQid == -1) continue;
        if (o.bState == CH_STALE) {
            o.bState = CH_IDLE;
            if (bDeliver_ && uSaved_) {
                ModuleMessage u = saved_;
                saltrune::ByteWriter rw(u.abData, 4);
                rw.i32(o.lFirstRtu);
                vVxDiagLog(uCat(k, DIAG_DISPLAY), "Unicast %d bytes to Channel-%02d",
                           static_cast<int>(uSaved_ - uSendLen(PASS_HEAD)), o.lNumber);
                io_.bSend(o.lQid, u, uSaved_, true);
                o.bState = CH_OUTSTANDING;
            }
        } else {
            o.bState = CH_READY;
        }
    }
    // The sweep comes last: the answering channel is CH_READY by now, while the others still owe
    // an answer that must be dropped when it comes.
    if (bWritten)
        for (auto& o : ch_)
            if (o.bState == CH_OUTSTANDING) o.bState = CH_STALE;
}

}  // namespace dialfb
