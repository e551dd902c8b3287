// The co-processor's state machine and the public operations on it.
#include <cstring>

#include "pic_internal.hpp"
#include "saltrune/diag.hpp"

namespace saltrune::pic {

using detail::kLevel4;
using detail::kLevel5;

namespace {

// Budgets count passes of vPicStateMachine, not milliseconds; a step that sends a command renews
// the budget for its echo.
constexpr int16_t kEchoBudget = 9;
constexpr int16_t kTxBudget = 90;
// Limit on passes within one public operation, since a line that keeps talking could renew the
// budget without end.
constexpr int kStuckMax = 4097;
constexpr int kLoaderWaits = 30;

// What one pass hands to the step functions. bell and idle refer to locals of vPicStateMachine, so
// a Pass must not outlive its run; idle adds up across passes.
struct Pass {
    PicPortHandle* h;
    const Bell202Settings& bell;
    int16_t& idle;
    bool got;  // a whole reply arrived this pass
    bool echo() const { return got && wValidEcho() != 0; }
};

// Builds and writes one command; budget 9 unless the step sets another.
bool bSend(PicPortHandle* h, uint8_t uCmd, std::initializer_list<uint8_t> data) {
    // The list must fit in PIC_CMD_MAX bytes.
    uint8_t d[PIC_CMD_MAX];
    int n = 0;
    for (uint8_t v : data) d[n++] = v;
    const int len = lBldPacket(uCmd, d, n);
    // Overwrites the budget even if the write fails, so a step that wants a different one must set
    // it after calling bSend. The steps ignore the result: a lost command shows up as a missing
    // echo and the budget runs out.
    _xPicMac.wBudget = kEchoBudget;
    return len > 0 && detail::bWriteAll(h->fd, _xPicMac.acCmd, static_cast<size_t>(len));
}

// The extra byte is the bit count in acChunk[0]. Unlike bSend this leaves the budget alone.
bool bSendChunkBuffer(PicPortHandle* h, int iBytes) {
    const int len = lBldPacket(PIC_CMD_SYNC, _xPicMac.acChunk, iBytes + 1);
    return len > 0 && detail::bWriteAll(h->fd, _xPicMac.acCmd, static_cast<size_t>(len));
}

// Packs, inverts and sends one chunk of n bytes' worth of bits.
void vSendChunk(PicPortHandle* h, const Bell202Settings& bell, uint8_t n) {
    PicMachine& m = _xPicMac;
    const int16_t bits = wPicFillSynBfr(n, m.acChunk + 1);
    m.acChunk[0] = static_cast<uint8_t>(bits);
    // The bits leave the queue before the write, whether or not it succeeds; uTxBitsSent grows on
    // success alone, and that is what wPicWrite reports.
    m.wTxBitsLeft = static_cast<int16_t>(m.wTxBitsLeft - bits);
    // Rounds up to whole bytes, so 13 bits need 2.
    const int bytes = (bits + 7) / 8;
    if (bell.wInvertTx)
        for (int k = 1; k <= bytes; ++k) m.acChunk[k] = static_cast<uint8_t>(~m.acChunk[k]);
    if (bSendChunkBuffer(h, bytes)) m.uTxBitsSent = static_cast<uint16_t>(m.uTxBitsSent + bits);
}

// Looks for a stretch of equal 0xFF or 0x00 bytes that ends at index n, the byte just stored. It
// counts pairs, so three equal bytes make a run of 2. When the run is long enough it turns the
// receiver off and trims the stretch from the buffer.
void vStreamingDetector(PicPortHandle* h, uint16_t n) {
    PicMachine& m = _xPicMac;
    if (n == 0) {
        m.uStreamRun = 0;
        return;
    }
    const uint8_t a = m.acRx[n], b = m.acRx[n - 1];
    const bool ff = a == 0xFF && b == 0xFF;
    const bool zz = a == 0x00 && b == 0x00;
    if (!ff && !zz) {
        m.uStreamRun = 0;
        return;
    }
    ++m.uStreamRun;
    // A threshold of 0 switches the detection off.
    if (m.uStreamThreshold == 0) {
        m.uStreamRun = 0;
        return;
    }
    // With threshold 6 and the short-reply slack of 4, a run of 2 is enough; with the long-reply
    // slack of 0 it takes 6.
    if (m.uStreamRun + m.uStreamSlack < m.uStreamThreshold) return;
    const uint16_t run = m.uStreamRun;
    if (ff) {
        vVxDiagLog(kLevel5, "Detected %d Streaming FFs. Disable Receiver", run);
        bSend(h, PIC_CMD_CONTROL, {2, 0});
        m.uRxCount = static_cast<uint16_t>(m.uRxCount > run ? m.uRxCount - run : 0);
    } else {
        vVxDiagLog(kLevel5, "%d STREAMING 00s. Disable Receiver @%d/%d/%d", run, m.uRxCount, m.uPeekIndex,
                   m.uGetIndex);
        bSend(h, PIC_CMD_CONTROL, {2, 0});
        // The zeros are removed if they lie beyond the peek cursor. Otherwise the count drops to
        // halfway between cursor and end: count 10, peek index 6 and run 5 give (10 + 6 + 1) / 2 =
        // 8.
        if (run + m.uPeekIndex < m.uRxCount)
            m.uRxCount = static_cast<uint16_t>(m.uRxCount - run);
        else
            m.uRxCount = static_cast<uint16_t>((m.uRxCount + m.uPeekIndex + 1) / 2);
    }
    m.uStreamRun = 0;
    m.wBudget = kEchoBudget;
    // Sub-state 2 of PIC_RECEIVE waits for the echo of the switch-off and then turns the receiver
    // back on.
    m.wSubState = 2;
}

// Recognises the last command as receiver off, so that a full buffer doesn't repeat it for each
// further byte.
bool bLastWasReceiverOff() {
    const PicMachine& m = _xPicMac;
    return m.wCmdLen == 5 && m.acCmd[1] == PIC_CMD_CONTROL && m.acCmd[2] == 2 && m.acCmd[3] == 0;
}

void vIdlePass(Pass& p) {
    PicMachine& m = _xPicMac;
    ++p.idle;
    // The count covers the whole run and data does not reset it: with a limit of 3, the fourth
    // counted pass ends the run. A budget of 0 takes effect at the top of the next pass.
    if (p.idle > static_cast<int>(m.uIdleLimit)) m.wBudget = 0;
}

void vReceiveStep(Pass& p) {
    PicMachine& m = _xPicMac;
    if (!p.got) {
        // While the buffer is empty the pass isn't counted as idle, so waiting for the first byte
        // is limited by the budget alone.
        if (m.uRxCount > 0) vIdlePass(p);
        return;
    }
    if (m.acReply[1] == PIC_RPL_DATA && m.wReplyLen == 4) {
        m.wBudget = kEchoBudget;
        // Without carrier the byte is dropped, although its arrival has already renewed the
        // budget.
        if (!m.wCarrier) return;
        const uint16_t at = m.uRxCount;
        m.acRx[at] = m.bInvertRx ? static_cast<uint8_t>(~m.acReply[2]) : m.acReply[2];
        ++m.uRxCount;
        if (m.uRxCount > PIC_RX_KEEP) {
            // A byte beyond the keep limit is given up by taking the count back, and the receiver
            // is told to stop.
            --m.uRxCount;
            if (!bLastWasReceiverOff()) bSend(p.h, PIC_CMD_CONTROL, {2, 0});
            return;
        }
        // at is the index of the new byte, taken before the count went up, as the detector
        // expects. A nonzero mode letter turns detection off.
        if (m.wModeLetter == 0) vStreamingDetector(p.h, at);
        vIdlePass(p);
        return;
    }
    // Some other reply came in: if carrier was seen earlier and is now gone with data in the
    // buffer, the message is over and the run ends.
    if (m.wCarrierLatched && m.uRxCount > 0 && !m.wCarrier) m.wBudget = 0;
}

const char* sVersionOf(const PicMachine& m, char* out) {
    // Reply data from offset 1 up to the check byte.
    size_t n = m.wReplyLen > 4 ? static_cast<size_t>(m.wReplyLen - 4) : 0;
    // The caller's buffer must hold PIC_VERSION_TEXT + 1 characters. A reply of 11 bytes gives 7
    // characters of text.
    if (n > PIC_VERSION_TEXT) n = PIC_VERSION_TEXT;
    std::memcpy(out, m.acReply + 3, n);
    out[n] = 0;
    return out;
}

// Identification (PIC_IDENTIFY and PIC_NO_VERSION).
void vIdentify(Pass& p) {
    PicMachine& m = _xPicMac;
    // Sub-state 0 asks for the version and 1 reads it. From there the path is either 17, which
    // loads an image and starts over, or 2 and 3, which lead on to configuration.
    switch (m.wSubState) {
    case 0: {
        // After a restart the co-processor needs about 3 s: its first answer
        // keeps the restart's budget rather than one echo's.
        const int16_t wait = m.wBudget;
        // Old bytes must go before the query, or a leftover reply could be taken for its answer.
        detail::vDiscardInput(p.h->fd);
        bSend(p.h, PIC_CMD_QUERY, {5});
        if (wait > kEchoBudget) m.wBudget = wait;
        vVxDiagLog(static_cast<uint16_t>(kLevel5 | p.h->uDiagBits), "Get PIC Version");
        _wTxLSBMSB = p.bell.wTxLsbToMsb;
        m.wSubState = 1;
        break;
    }
    case 1: {
        if (!p.echo()) break;
        char text[PIC_VERSION_TEXT + 1];
        sVersionOf(m, text);
        ++m.wBudget;
        if (!text[0]) {
            // The sub-state stays 1, so PIC_NO_VERSION goes on waiting for a usable reply in this
            // same step.
            m.wState = PIC_NO_VERSION;
            break;
        }
        m.wBudget = kEchoBudget;
        std::memcpy(m.acVersion, text, sizeof text);
        // On true the image is already open in pImage, and sub-state 17 must reach vSendPicHex,
        // which closes it.
        if (detail::bFirmwareCheck(m.acVersion)) {
            bSend(p.h, PIC_CMD_SET, {9, 1});
            m.wSubState = 17;
        } else {
            bSend(p.h, PIC_CMD_CONTROL, {2, 0});
            m.wSubState = 2;
        }
        break;
    }
    case 17:
        if (!p.echo()) break;
        m.wState = PIC_IDENTIFY;
        m.wSubState = 0;
        bSend(p.h, PIC_CMD_CONTROL, {3, 1});
        // Blocks inside this pass until the loader is done, which can take far longer than a
        // budget suggests.
        vSendPicHex(p.h, kLoaderWaits);
        break;
    case 2:
        if (!p.echo()) break;
        bSend(p.h, PIC_CMD_CONTROL, {1, 0});
        m.wSubState = 3;
        break;
    case 3:
        if (!p.echo()) break;
        bSend(p.h, PIC_CMD_SET, {0, uPicSpeedByte(p.bell.wModemSpeed)});
        m.wState = PIC_CONFIGURE;
        m.wSubState = 4;
        break;
    default:
        break;
    }
}

// Sends one setting per echo, in the order 4, 5, 18, 6, 7, 16. The last step either finishes
// through 9 or, after a mode change, restarts through 15 and identifies again. Without an echo
// nothing is sent again and the budget runs down.
void vConfigure(Pass& p) {
    PicMachine& m = _xPicMac;
    if (!p.echo()) return;
    const Bell202Settings& s = p.bell;
    switch (m.wSubState) {
    case 4:
        bSend(p.h, PIC_CMD_SET, {1, uPicKeyingByte(s)});
        m.wSubState = 5;
        break;
    case 5:
        bSend(p.h, PIC_CMD_SET, {4, static_cast<uint8_t>((s.wCarrierMode >> 8) & 0xFF)});
        m.wSubState = 18;
        break;
    case 18:
        bSend(p.h, PIC_CMD_SET, {2, uPicRxOptionsByte(s)});
        m.wSubState = 6;
        break;
    case 6:
        bSend(p.h, PIC_CMD_SET, {3, static_cast<uint8_t>(s.wRxIdleCount & 0xFF)});
        // Converts the idle count from bits to bytes, rounded up: 20 gives (20 + 7) / 8 = 3.
        m.uStreamThreshold = static_cast<uint16_t>((static_cast<uint16_t>(s.wRxIdleCount) + 7) / 8);
        m.wSubState = 7;
        break;
    case 7:
        m.wModeLetter = wPicModeLetter(s.wUartMode);
        bSend(p.h, PIC_CMD_QUERY, {8});
        m.wSubState = 16;
        break;
    case 16: {
        detail::vPauseMs(30);
        const uint8_t reported = m.acReply[3];
        vVxDiagLog(kLevel5, "Comparing Mode %x to %x", reported, static_cast<unsigned>(m.wModeLetter));
        // The mode is written only when it differs, because a new mode costs a restart and a
        // second round of identification.
        if (reported == m.wModeLetter) {
            bSend(p.h, PIC_CMD_CONTROL, {2, 2});
            m.wSubState = 9;
        } else {
            bSend(p.h, PIC_CMD_SET, {8, static_cast<uint8_t>(m.wModeLetter)});
            m.wSubState = 15;
        }
        break;
    }
    case 15:
        bSend(p.h, PIC_CMD_CONTROL, {3, 1});
        // Must follow bSend, which sets 9. vIdentify carries this larger value over to its version
        // query.
        m.wBudget = 270;  // the restart takes about 3 s
        m.wState = PIC_IDENTIFY;
        m.wSubState = 0;
        break;
    case 9:
        m.wBudget = kEchoBudget;
        m.wState = PIC_READY;
        m.wSubState = 0;
        break;
    default:
        break;
    }
}

// PIC_TX_FLUSH and PIC_RX_FLUSH share their shape.
void vFlush(Pass& p, bool bTransmit) {
    PicMachine& m = _xPicMac;
    // Values other than 9 and 10 mean the flush has not begun. Sub-state 10 waits for the echo of
    // the switch-off and 9 for that of the receiver being enabled, which both kinds of flush end
    // with.
    if (m.wSubState != 9 && m.wSubState != 10) {
        if (bTransmit) m.wTxBitsLeft = 0;
        bSend(p.h, PIC_CMD_CONTROL, {static_cast<uint8_t>(bTransmit ? 1 : 2), 0});
        m.wSubState = 10;
        return;
    }
    if (!p.echo()) return;
    if (m.wSubState == 10) {
        bSend(p.h, PIC_CMD_CONTROL, {2, 2});
        m.wSubState = 9;
    } else {
        // Leaves one more pass, in PIC_READY, before the run ends.
        m.wBudget = 1;
        m.wState = PIC_READY;
        m.wSubState = 0;
    }
}

void vTransmit(Pass& p) {
    PicMachine& m = _xPicMac;
    const int after = wAfterBld307;
    // Starts in the default branch by enabling the receiver, waits for that echo in 9, sends the
    // first chunk in 14 and refills in 12 as status replies arrive.
    switch (m.wSubState) {
    case 9:
        if (!p.echo()) return;
        m.wBudget = kTxBudget;
        m.wSubState = 14;
        return;
    case 14:
        // This size is what wPicFillSynBfr recognises as the first chunk; the refills below are
        // smaller, so they continue where it stopped.
        vSendChunk(p.h, p.bell, static_cast<uint8_t>(16 + after));
        m.wBudget = kTxBudget;
        m.wSubState = 12;
        return;
    case 12: {
        // Waits for a status reply rather than an echo; other replies are skipped and the budget
        // keeps running down.
        if (!p.got || m.wReplyLen < 4 || m.acReply[1] != PIC_CMD_STATUS || m.acReply[2] != 1) return;
        m.wBudget = kEchoBudget;
        const int level = m.wReplyLen >= 5 ? m.acReply[3] : 0;
        if (level > 8 + after) return;
        // Refills when the reported level is exactly 8 + after or 0. With 40 bits left and after =
        // 0, bytes is 5 instead of 8.
        if (m.wTxBitsLeft > 0 && (level == 8 + after || level == 0)) {
            int bytes = 8 + after;
            if (m.wTxBitsLeft / 8 < bytes) bytes = m.wTxBitsLeft / 8;
            if (bytes == 0) bytes = 1;  // a tail shorter than a byte still goes
            vSendChunk(p.h, p.bell, static_cast<uint8_t>(bytes));
            detail::vPauseMs(10);
        } else if (m.wTxBitsLeft <= 0 && level == 0) {
            m.wState = PIC_READY;
            m.wSubState = 0;
            m.uGetMask = 1;
            m.wBudget = 0;
        }
        return;
    }
    default:
        bSend(p.h, PIC_CMD_CONTROL, {2, 2});
        m.wBudget = kTxBudget;
        if (p.bell.wTxLsbToMsb == 0) m.uGetMask = 0x80;
        m.wSubState = 9;
        return;
    }
}

// Returns true when the run ends at once.
bool bReceive(Pass& p) {
    PicMachine& m = _xPicMac;
    // Sub-state 9 is steady reception. 2 and 7 both lead through 6, which waits for the receiver's
    // echo; 7 skips the wait for a switch-off echo. Other values start with an empty buffer.
    switch (m.wSubState) {
    case 9:
        vReceiveStep(p);
        return false;
    case 2:
        if (!p.echo()) return false;
        vVxDiagLog(kLevel5, "Re-enable Receiver");
        bSend(p.h, PIC_CMD_CONTROL, {2, 2});
        m.wSubState = 6;
        return false;
    case 7:
        bSend(p.h, PIC_CMD_CONTROL, {2, 2});
        m.wSubState = 6;
        return false;
    case 6:
        if (!p.echo()) return false;
        m.wBudget = 1;
        m.wSubState = 9;
        // Lets a caller that polls get control back as soon as the receiver is on, rather than
        // after another pass.
        return m.bReturnWhenIdle != 0;
    default:
        vPicRxEmpty();
        m.wSubState = 9;
        return false;
    }
}

void vStatus(Pass& p) {
    PicMachine& m = _xPicMac;
    if (m.wSubState != 20) {
        bSend(p.h, PIC_CMD_STATUS, {4});
        m.wSubState = 20;
        return;
    }
    // Cleared on each waiting pass, so if the echo never comes the result reads as no carrier.
    m.wCarrier = 0;
    m.wCarrierLatched = 0;
    if (!p.echo()) return;
    m.wCarrier = m.wCarrierLatched = static_cast<int16_t>(m.acReply[3] & 1);
    m.wBudget = kEchoBudget;
    m.wState = PIC_READY;
    m.wSubState = 0;
}

void vRun(PicPortHandle* h) { vPicStateMachine(h); }

// The stuck count covers one public operation, including the several runs of wPicWrite, so it is
// cleared here and not in vPicStateMachine.
void vPublicEntry() { _wStuckCount = 0; }

}  // namespace

void vPicStateMachine(PicPortHandle* h) {
    PicMachine& m = _xPicMac;
    if (!h || !h->pCircuit || !h->pCircuit->pSettings) {
        vVxDiagLog(kLevel4, "PIC port handle without settings");
        return;
    }
    // A copy, so the settings stay the same for the whole run.
    const Bell202Settings bell = h->pCircuit->pSettings->bell;
    int16_t idle = 0;
    for (;;) {
        // Leaves 1 rather than 0, so that a run started without a new budget still gets one pass.
        if (m.wBudget < 1) {
            m.wBudget = 1;
            return;
        }
        // Spent before the step runs; steps that make progress set it anew, so a run ends after a
        // number of passes without progress.
        --m.wBudget;
        const bool got = wHandleReceive(h) > 0;
        if (!got && m.bReturnWhenIdle && m.wState == PIC_RECEIVE && m.wSubState == 9) return;
        ++_wStuckCount;
        if (_wStuckCount == 256 || _wStuckCount == 1024 || _wStuckCount == 2048 || _wStuckCount == 3076)
            vVxDiagLog(kLevel4, "PIC Looped %d times", _wStuckCount);
        if (_wStuckCount > kStuckMax) {
            _wStuckCount = 0;
            // If the machine was receiving, this sub-state falls into the default branch of
            // bReceive, so the next run starts with an empty buffer.
            m.wSubState = 1;
            detail::vPauseMs(2000);
            detail::vDiscardInput(h->fd);
            m.wBudget = 0;
            vVxDiagLog(kLevel4, ".... Break streaming data ...");
            m.wBudget = 1;
            return;
        }
        Pass p{h, bell, idle, got};
        switch (m.wState) {
        case PIC_IDENTIFY:
        case PIC_NO_VERSION:
            vIdentify(p);
            break;
        case PIC_CONFIGURE:
            vConfigure(p);
            break;
        case PIC_READY:
            // Nothing to do here: the remaining passes still take in replies until the budget is
            // spent.
            m.wSubState = 0;
            break;
        case PIC_TX_FLUSH:
            vFlush(p, true);
            break;
        case PIC_RX_FLUSH:
            vFlush(p, false);
            break;
        case PIC_TRANSMIT:
            vTransmit(p);
            break;
        case PIC_RECEIVE:
            if (bReceive(p)) return;
            break;
        case PIC_STATUS:
            vStatus(p);
            break;
        default:
            break;
        }
    }
}

// Only records the state; the effect comes with the next run.
void vPicSetState(int16_t wState, int16_t wSubState) {
    _xPicMac.wState = wState;
    _xPicMac.wSubState = wSubState;
}

// Runs identification and configuration and returns the state reached. Callers treat PIC_READY or
// higher as success.
int16_t wPicReset(PicPortHandle* h) {
    vPublicEntry();
    PicMachine& m = _xPicMac;
    m.wState = PIC_IDENTIFY;
    m.wSubState = 0;
    m.wBudget = kEchoBudget;
    vRun(h);
    return m.wState;
}

int iVxPicTxFlsh(PicPortHandle* h) {
    vPublicEntry();
    PicMachine& m = _xPicMac;
    if (!bPicReady()) {
        // The reset takes the place of the flush, so -1 tells the caller to ask again.
        wPicReset(h);
        return -1;
    }
    m.wState = PIC_TX_FLUSH;
    m.wSubState = 0;
    m.wCarrierLatched = 0;
    m.wBudget = 4;
    vRun(h);
    if (m.wState != PIC_READY) {
        // A flush that did not finish sends the machine back to identification on the next run;
        // the return value is still 0.
        m.wState = PIC_NO_VERSION;
        m.wSubState = 0;
    }
    return 0;
}

int iVxPicRxFlsh(PicPortHandle* h) {
    vPublicEntry();
    PicMachine& m = _xPicMac;
    if (!bPicReady()) {
        wPicReset(h);
        return -1;
    }
    // Drops the bytes already held here, while the run below has the co-processor flush its side.
    vPicRxEmpty();
    m.wState = PIC_RX_FLUSH;
    m.wSubState = 0;
    m.wBudget = 4;
    vRun(h);
    return 0;
}

int16_t iVxPicRxFlsh2Recv(PicPortHandle* h) {
    vPublicEntry();
    PicMachine& m = _xPicMac;
    if (!bPicReady()) {
        vVxDiagLog(kLevel4, "2Recv-Calling PicReset(%d/%d)", m.wState, m.wSubState);
        if (wPicReset(h) >= PIC_READY) {
            // Sub-state 7 makes the next run turn the receiver on first. The caller still gets -1,
            // since nothing was received yet.
            m.wState = PIC_RECEIVE;
            m.wSubState = 7;
        }
        return -1;
    }
    if (m.wState != PIC_RECEIVE) m.wSubState = 0;
    m.wBudget = 3;
    // Keeps the bytes from the peek cursor on: count 10 and peek index 7 leave 3, which move to
    // the front. A single leftover byte is dropped.
    const int keep = m.uRxCount > m.uPeekIndex ? m.uRxCount - m.uPeekIndex : 0;
    if (keep < 2) {
        vPicRxEmpty();
    } else {
        // memmove is required because source and target can overlap.
        std::memmove(m.acRx, m.acRx + m.uPeekIndex, static_cast<size_t>(keep));
        m.uRxCount = static_cast<uint16_t>(keep);
        m.uGetIndex = 0;
        m.uPeekIndex = 0;
        m.uBitsTaken = 0;
        m.uBitsPeeked = 0;
        // Both cursors now stand at the same bit of the first byte, which may have been peeked in
        // part.
        m.uGetMask = m.uPeekMask;
    }
    m.wState = PIC_RECEIVE;
    vRun(h);
    return static_cast<int16_t>(m.uRxCount);
}

int16_t wPicWrite(PicPortHandle* h) {
    vPublicEntry();
    PicMachine& m = _xPicMac;
    if (!bPicReady()) {
        wPicReset(h);
        return -1;
    }
    // Input from before the transmission is thrown away, so that an old reply isn't taken for an
    // echo or a status.
    detail::vDiscardInput(h->fd);
    vPicRxEmpty();
    m.acRx[0] = 0;
    m.wState = PIC_TRANSMIT;
    m.wSubState = 0;
    m.wBudget = 45;
    m.uTxIndex = 0;
    // Never more bits than the transmit buffer holds.
    const uint32_t bits = _cXmitBits > PIC_TX_BUFFER * 8 ? PIC_TX_BUFFER * 8 : _cXmitBits;
    m.wTxBitsLeft = static_cast<int16_t>(bits);
    m.uTxBitsSent = 0;
    // The first run has 45 passes to begin with and up to four more have 9, for a co-processor
    // that is slow to report itself empty.
    for (int run = 0; run < 5; ++run) {
        if (run > 0) m.wBudget = kEchoBudget;
        vRun(h);
        if (m.wState == PIC_READY || m.wState == PIC_RECEIVE) break;
    }
    // Counts the bits written, so a smaller number than asked for means the transmission was cut
    // short.
    return static_cast<int16_t>(m.uTxBitsSent);
}

int16_t wPicRead(PicPortHandle* h) {
    vPublicEntry();
    PicMachine& m = _xPicMac;
    if (!bPicReady() && wPicReset(h) < PIC_READY) return -1;
    if (m.wState != PIC_RECEIVE) {
        if (m.uRxCount > 0 && m.uRxCount != m.uGetIndex) vVxDiagLog(kLevel5, "uDstIndex=%d", m.uRxCount);
        m.wState = PIC_RECEIVE;
        m.wSubState = 9;
        // The buffer is emptied only on entry to PIC_RECEIVE. Repeated calls go on adding to it,
        // and the result is the total number of bytes held, not the number of new ones.
        vPicRxEmpty();
    }
    m.wBudget = kEchoBudget;
    vRun(h);
    return static_cast<int16_t>(m.uRxCount);
}

}  // namespace saltrune::pic
