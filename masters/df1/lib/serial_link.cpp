// DF1 on a serial line: the master's send with its link acknowledgement and
// the receive of one reply frame, full or half duplex, BCC or CRC-16.
#include <cerrno>
#include <sys/ipc.h>
#include <sys/sem.h>

#include "df1.hpp"
#include "io.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/serial/serial.hpp"
#include "skeleton.hpp"

namespace df1fam {

namespace {

// Shared by all serial RTUs and asked by port number, so the fatal message is tied to the port and
// not to each RTU that tries it.
master::OpenFailures s_openFailures;

bool bSend(RtuNode* pRtu, const uint8_t* p, size_t n) {
    // A few character times at the slowest line speed suffice.
    return io::bWriteAll(pRtu->iHandle, p, n, 1000 + static_cast<int>(n) * 10);
}

// Sends a link control pair. The callers go on whatever it returns: a pair that is lost shows up
// as silence or a repeated frame.
bool bSendPair(RtuNode* pRtu, uint8_t b) {
    const uint8_t ab[2] = {DLE, b};
    return bSend(pRtu, ab, 2);
}

// Shares the descriptor of another RTU on the same port or opens it; false
// when the port cannot be opened (this request fails, the next tries again).
bool bOpenPort(RtuNode* pRtu, Df1State& s) {
    for (RtuNode* p = master::pFirstRtu(); p; p = p->next()) {
        const Df1State* o = pDf1(p);
        // Only another serial RTU with an open descriptor can lend it.
        if (p == pRtu || !o || p->lCircuitType != saltrune::CIR_PATHS_SERIAL || p->iHandle < 0) continue;
        if (o->lComPort != s.lComPort) continue;
        // Both RTUs now hold the same descriptor number, so closing it for one closes it for the
        // other. The port keeps the settings of the RTU that opened it; this one's are not
        // applied.
        pRtu->iHandle = p->iHandle;
        // May still be -1 when the other RTU got no semaphore set; the lookup below then tries for
        // this one.
        if (!s.bCsp) s.iSemId = o->iSemId;
        break;
    }
    if (pRtu->iHandle < 0) {
        const int fd = iVxOpenCom(s.lComPort);
        if (fd < 0) {
            master::vNoteFault(pRtu, master::LinkFault::PortUnavailable, errno);
            if (s_openFailures.bFirst(s.lComPort)) vVxDiagLog(DIAG_FATAL, "Failed to open com port: %m");
            return false;
        }
        s_openFailures.vOpened(s.lComPort);
        // The configuration call gets a copy, so the RTU's stored settings stay as they were
        // configured.
        SerialSettings st = s.settings;
        iVxObnConfig(fd, &st);
        // A line signal that cannot be raised is logged, but the port stays in use.
        if (iVxRts(fd, 1) < 0) saltrune::vDiagLogEach(DIAG_ERROR, "Could not Raise RTS on com port: %m");
        if (iVxDtr(fd, 1) < 0) saltrune::vDiagLogEach(DIAG_ERROR, "Could not Raise DTR on com port: %m");
        pRtu->iHandle = fd;
    }
    // A missing semaphore set does not fail the open. As the port is then open, the lookup is not
    // repeated until this RTU needs the port opened again.
    if (!s.bCsp && s.iSemId < 0) {
        // Key 0 would make a private set nobody else takes.
        const key_t key = static_cast<key_t>(s.uComKey);
        // Without IPC_CREAT this finds an existing set of at least two semaphores and never makes
        // one.
        const int iSem = key != IPC_PRIVATE ? semget(key, 2, 0666) : -1;
        if (iSem < 0) {
            vVxDiagLog(uDiag(pRtu, DIAG_ERROR), "Could not get COM%d resource", s.lComPort);
        } else {
            s.iSemId = iSem;
            vVxDiagLog(uDiag(pRtu, DIAG_DISPLAY), "Got ResourceHandle=%d for COM%d-(%d)", iSem, s.lComPort,
                       static_cast<int>(s.uComKey));
        }
    }
    return true;
}

// One byte within iMs: 1, 0 none in time, -1 failed wait, -2 failed read.
int iByte(RtuNode* pRtu, int iMs, uint8_t& b) {
    const master::LineIo& lio = master::xLineIo(pRtu);
    // The deadline is fixed before the loop, so interrupted waits and empty reads do not lengthen
    // it. With iMs 0 or less nothing is read.
    const int64_t lEnd = io::lNowMs() + iMs;
    for (;;) {
        const int64_t lLeft = lEnd - io::lNowMs();
        if (lLeft <= 0) return 0;
        const int w = lio.iWait(pRtu->iHandle, static_cast<int>(lLeft));
        if (w == 0) return 0;
        if (w < 0) return -1;
        const ssize_t k = lio.lRead(pRtu->iHandle, &b, 1);
        if (k == 1) return 1;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        // A read of 0 bytes ends here too, although errno then says nothing about it.
        return -2;
    }
}

enum class AckResult { Ack, Nak, None, WriteFailed };

// Reads until DLE ACK or DLE NAK arrives. The time-out starts anew for each byte, so it measures
// silence on the line and not the whole wait. A failed wait or read gives None like silence does,
// which sends the caller on to another try or the recovery.
AckResult eAwaitAck(RtuNode* pRtu, const Df1State& s) {
    const uint16_t c6 = uDiag(pRtu, DIAG_DUMP);
    bool bAfterDle = false;
    for (;;) {
        uint8_t b = 0;
        const int r = iByte(pRtu, static_cast<int>(s.link.uAckMs), b);
        if (r == 0) {
            vVxDiagLog(c6, "[DF1 DLL] no characters available");
            return AckResult::None;
        }
        if (r == -1) {
            vVxDiagLog(c6, "[DF1 DLL] select call error (errno=%d)", errno);
            return AckResult::None;
        }
        if (r < 0) {
            vVxDiagLog(c6, "[DF1 DLL] read error");
            return AckResult::None;
        }
        if (!bAfterDle) {
            // Bytes outside a DLE pair are dropped; only the one after a DLE is looked at.
            bAfterDle = b == DLE;
            continue;
        }
        bAfterDle = false;
        if (b == ACK) {
            vVxDiagLog(c6, "[DF1 DLL] DLE ACK received");
            return AckResult::Ack;
        }
        if (b == NAK) {
            vVxDiagLog(c6, "[DF1 DLL] DLE NAK received of %d retries", static_cast<int>(s.link.uSendTries));
            io::vSleepMs(pRtu, 10);
            return AckResult::Nak;
        }
        // The slave started its reply before acknowledging. That frame is read away here, as the
        // search goes on for ACK or NAK.
        if (b == STX) vVxDiagLog(uDiag(pRtu, DIAG_DISPLAY), "Premature STX. Wanted ACK/NAK");
    }
}

}  // namespace

// Sends the message that the caller left in master::_pBfr and waits for its link acknowledgement.
// Returns 0 only after a DLE ACK, SEND_PORT_FAILED when the port did not open and -1 for the rest.
// The recovery after a missing ACK receives into the same buffer, so after -1 the request may be
// gone from it and must be built again.
int iDF1SendCom(RtuNode* pRtu, int iLen) {
    Df1State* ps = pDf1(pRtu);
    // The upper limit matches the size abFrame is laid out for, a RECV_AREA message with its
    // framing.
    if (!ps || iLen <= 0 || static_cast<size_t>(iLen) > RECV_AREA) return -1;
    Df1State& s = *ps;
    const uint16_t c5 = uDiag(pRtu, DIAG_DISPLAY), c6 = uDiag(pRtu, DIAG_DUMP);
    if (pRtu->iHandle < 0 && !bOpenPort(pRtu, s)) return SEND_PORT_FAILED;
    if (s.link.bDefaults && !s.bDefaultsLogged) {
        s.bDefaultsLogged = true;
        vVxDiagLog(uDiag(pRtu, DIAG_STATUS),
                   "RTU %d has no DF1 link parameters: full duplex, %s, time-outs %u ms, 3 send and 3 receive tries",
                   pRtu->lAddress, s.link.bCrc() ? "CRC" : "BCC", s.link.uAckMs);
    }
    iVxRxFlsh(pRtu->iHandle);

    // Built once and sent unchanged on each try. It is static, so two sends must not run at the
    // same time.
    static uint8_t abFrame[uMaxFrame(RECV_AREA)];
    const std::span<const uint8_t> msg(master::_pBfr, static_cast<size_t>(iLen));
    const size_t uFrame = uBuildFrame(msg, s.link.bCrc(), s.link.bFull(), msg[PCCC_DST], abFrame);
    if (uFrame == 0) return -1;

    // Holds the outcome of the latest try only: NAK, NAK, silence goes on to the recovery, while
    // silence, silence, NAK returns as refused.
    AckResult last = AckResult::None;
    for (uint32_t t = 0; t < s.link.uSendTries; ++t) {
        if (t > 0) {
            // A repeat is led by a DLE ACK and a short pause; the flush after it drops whatever
            // the slave sent meanwhile.
            bSendPair(pRtu, ACK);
            if (!s.bCsp) vVxDiagLog(c5, "[DF1 DLL] Sent DLE-ACK");
            io::vSleepMs(pRtu, 10);
        }
        // Flushed before each try, or a late answer to the previous one would be taken for this
        // one's.
        iVxRxFlsh(pRtu->iHandle);
        if (!bSend(pRtu, abFrame, uFrame)) {
            master::vNoteFault(pRtu, master::LinkFault::LineError, errno);
            saltrune::vDiagLogEach(DIAG_ERROR, "[DF1 DLL] Error sending message");
            return -1;
        }
        vVxDiagLog(c6, "[DF1 DLL] Message sent");
        vVxDiagHex(c6, abFrame, static_cast<uint16_t>(uFrame));
        vVxDiagLog(c6, "[DF1 DLL] Waiting for DLE ACK ...");
        last = eAwaitAck(pRtu, s);
        if (last == AckResult::Ack) return 0;
    }
    if (last == AckResult::Nak) {
        // The slave refused every try of the frame.
        master::vNoteFault(pRtu, master::LinkFault::NotSent);
        return -1;
    }

    vVxDiagLog(c6, "Crude recovery attempt ....");
    if (s.link.bFull()) {
        // DLE ENQ asks the slave to repeat its last link answer. What the receive brings in is not
        // used, and the send fails all the same.
        const uint8_t ab[4] = {DLE, ACK, DLE, ENQ};
        vVxDiagLog(c6, s.bCsp ? "Sending DLE ENQ" : "[DF1 DLL] Sending DLE ENQ");
        if (bSend(pRtu, ab, 4))
            iDF1RecvCom(pRtu);
        else
            saltrune::vDiagLogEach(DIAG_ERROR, "[DF1 DLL] DLE ENQ write error");
    } else {
        vVxDiagLog(c6, "Perform receives until a timeout response");
        // Polls the slave until it has nothing more to give, so that an old reply is not taken for
        // the next request's. -2 means no more came; the number of send tries bounds the loop.
        for (uint32_t i = 0; i < s.link.uSendTries; ++i)
            if (iDF1RecvCom(pRtu) == -2) break;
    }
    // The recovery's receives noted their own reason; the try failed for want of the ACK.
    master::vNoteFault(pRtu, master::LinkFault::NoAnswer, static_cast<int32_t>(s.link.uAckMs));
    return -1;
}

// Receives one frame into master::_pBfr and returns its data length, without ETX and check bytes.
// -1 means a failed poll write or read, -2 that the tries ran out or the slave still had nothing
// when the reply time was over. Each try has its own timer; in half duplex it may poll several
// times within it.
int iDF1RecvCom(RtuNode* pRtu) {
    Df1State* ps = pDf1(pRtu);
    if (!ps || pRtu->iHandle < 0) return -1;
    const Df1State& s = *ps;
    const bool bFull = s.link.bFull(), bCrc = s.link.bCrc(), bQuiet = s.bCsp;
    const uint16_t c5 = uDiag(pRtu, DIAG_DISPLAY), c6 = uDiag(pRtu, DIAG_DUMP);
    const int iReplyMs = static_cast<int>(s.link.uReplyMs);
    // Polls go to the low byte of the RTU's address: 261 polls station 5.
    const uint8_t bStn = static_cast<uint8_t>(pRtu->lAddress);

    for (uint32_t t = 0; t < s.link.uRecvTries; ++t) {
        const bool bLast = t + 1 == s.link.uRecvTries;
        // The reply timer of this try: a deadline, so no signal outlives it.
        _lTimeout = 0;
        // Set once per try. A new poll after DLE EOT does not restart it, or a slave with nothing
        // to say would be polled forever.
        const int64_t lTimerEnd = io::lNowMs() + iReplyMs;
        bool bTryFailed = false;
        bool bPoll = true;
        while (!bTryFailed) {
            // True at the start of a try and after a DLE EOT. Full duplex sends nothing here and
            // just listens.
            if (bPoll) {
                bPoll = false;
                if (!bFull) {
                    uint8_t ab[4];
                    uBuildPoll(bStn, ab);
                    vVxDiagLog(c6, "[DF DLL] Sending Polling Packet: DLE ENQ STN BCC");
                    vVxDiagHex(c6, ab, 4);
                    if (!bSend(pRtu, ab, 4)) {
                        master::vNoteFault(pRtu, master::LinkFault::LineError, errno);
                        saltrune::vDiagLogEach(DIAG_ERROR, "[DF1 DLL] DLE ENQ STN BCC write error");
                        return -1;
                    }
                }
                vVxDiagLog(c6, "[DF1 DLL] Waiting for reply ...");
            }
            // A fresh receiver for each poll, so that part of an earlier frame is not joined to
            // the next. It stores straight into the shared message buffer.
            FrameReceiver rx(std::span<uint8_t>(master::_pBfr, RECV_AREA), bCrc, bFull);
            for (;;) {
                const int64_t lNow = io::lNowMs();
                if (lNow >= lTimerEnd) _lTimeout = 1;
                // Half duplex: the answer to a poll sent before the timer ran
                // out is still awaited; DLE EOT then ends the receive.
                const int64_t lLeft = (bFull ? lTimerEnd : lTimerEnd + iReplyMs) - lNow;
                uint8_t b = 0;
                const int r = lLeft <= 0 ? 0 : iByte(pRtu, lLeft < iReplyMs ? static_cast<int>(lLeft) : iReplyMs, b);
                if (r == 0) {
                    vVxDiagLog(c6, "[DF1 DLL] no characters available");
                    master::vNoteFault(pRtu, master::LinkFault::NoAnswer, iReplyMs);
                    bTryFailed = true;
                    break;
                }
                // A failed wait costs this try only, while a failed read below ends the whole
                // receive.
                if (r == -1) {
                    vVxDiagLog(c6, "[DF1 DLL] select call error (errno=%d)", errno);
                    master::vNoteFault(pRtu, master::LinkFault::LineError, errno);
                    bTryFailed = true;
                    break;
                }
                if (r < 0) {
                    master::vNoteFault(pRtu, master::LinkFault::LineError, errno);
                    vVxDiagLog(c6, "[DF1 DLL] read error");
                    return -1;
                }
                const FrameReceiver::Event e = rx.eFeed(b);
                using E = FrameReceiver::Event;
                if (e == E::None) continue;
                if (e == E::Stx) {
                    if (!bQuiet) vVxDiagLog(c5, "Got STX");
                } else if (e == E::Etx) {
                    if (!bQuiet) vVxDiagLog(c5, "Got ETX. Recvd=%d", static_cast<int>(rx.uCount()));
                } else if (e == E::LinkAck) {
                    vVxDiagLog(c6, b == ACK ? "[DF1 DLL] <DLE ACK> received" : "[DF1 DLL] <DLE NAK> received");
                } else if (e == E::BadDle) {
                    vVxDiagLog(c5, "Bad DLE byte 0x%x", b);
                } else if (e == E::Overflow) {
                    vVxDiagLog(uDiag(pRtu, DIAG_STATUS), "Too many bytes(%d). Restart Buffer", static_cast<int>(RECV_AREA));
                } else if (e == E::Eot) {
                    vVxDiagLog(c6, "[DF1 DLL] DLE EOT received");
                    // DLE EOT means the slave has no reply ready. With a reply time of 1000 ms, an
                    // EOT at 300 leads to another poll about 50 ms later; one at 1020 ends the
                    // receive with -2, even if tries are left.
                    if (io::lNowMs() >= lTimerEnd) {
                        _lTimeout = 1;
                        master::vNoteFault(pRtu, master::LinkFault::NoAnswer, iReplyMs);
                        vVxDiagLog(c6, "[DF1 DLL] DLE EOT timeout");
                        return -2;
                    }
                    vVxDiagLog(c6, "[DF1 DLL] will retry ENQ");
                    io::vSleepMs(pRtu, 50);
                    bPoll = true;
                    break;
                } else if (e == E::Frame) {
                    // The ACK vouches for the link check only. It goes out before the caller has
                    // looked at the message.
                    bSendPair(pRtu, ACK);
                    if (!bQuiet) vVxDiagLog(c5, bCrc ? "[++DF1 DLL++] Sent DLE-ACK" : "[++ DF1 DLL ++]Sent DLE-ACK");
                    return static_cast<int>(rx.uCount());
                } else if (e == E::BadCheck) {
                    // The BCC is a longitudinal check, the text an LRC's. The RTU's
                    // down line tells the reason once; the try's own line is a notice.
                    master::vNoteFault(pRtu, master::LinkFault::Crc, bCrc ? 0 : 1);
                    if (bCrc) {
                        // The 3 bytes more are ETX and the two CRC bytes, which the receiver
                        // placed behind the data for its check, so the dump shows them too.
                        vVxDiagLog(c5, "Recv failed CRC check %d bytes", static_cast<int>(rx.uCount() + 3));
                        vVxDiagHex(c6, master::_pBfr, static_cast<uint16_t>(rx.uCount() + 3));
                        if (!bFull) {
                            // Half duplex: the frame is taken off the slave; the next poll asks again.
                            io::vSleepMs(pRtu, 20);
                            bSendPair(pRtu, ACK);
                            if (!bQuiet) vVxDiagLog(c5, "[?? DF1 DLL ??] Giving up. Send DLE-ACK");
                            io::vSleepMs(pRtu, 20);
                        }
                        // Full duplex: the DLE NAK below asks the slave to send it again.
                    } else {
                        vVxDiagLog(c5, "Recv failed BCC check");
                    }
                    bTryFailed = true;
                    break;
                }
            }
        }
        // Any failed try in full duplex gets a NAK, silence included. After the last try none is
        // sent, because nobody would read the repeated frame.
        if (bFull && !bLast) {
            bSendPair(pRtu, NAK);
            if (!bQuiet) vVxDiagLog(c5, "[-- DF1 DLL --] Sent DLE-NAK");
            io::vSleepMs(pRtu, 10);
        }
    }
    return -2;
}

}  // namespace df1fam

namespace df1fam {

// Opens the port ahead of a send. A handle already held counts as open and is not tested.
int iDF1OpenCom(RtuNode* pRtu) {
    Df1State* s = pRtu ? pDf1(pRtu) : nullptr;
    if (!s || pRtu->lCircuitType != saltrune::CIR_PATHS_SERIAL) return SEND_PORT_FAILED;
    if (pRtu->iHandle >= 0) return 0;
    return bOpenPort(pRtu, *s) ? 0 : SEND_PORT_FAILED;
}

// Sends the bytes as they are, with no framing, no retry and no wait for an ACK. It does not open
// the port, so iDF1OpenCom or a send must have done so before.
int iDF1WriteRaw(RtuNode* pRtu, const uint8_t* p, size_t n) {
    if (!pRtu || pRtu->iHandle < 0) return -1;
    // Raw bytes go to the device as a request does: its silence from now is its own.
    master::vNoteExchange(pRtu);
    if (bSend(pRtu, p, n)) return 0;
    master::vNoteFault(pRtu, master::LinkFault::LineError, errno);
    return -1;
}

}  // namespace df1fam
