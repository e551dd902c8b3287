// Sending one file as a YMODEM batch: header, data blocks, EOT, and the
// end-of-batch header.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "crc.hpp"
#include "debug_log.hpp"
#include "protocol.hpp"

namespace xfer {

namespace {

constexpr int64_t kLongBlockAbove = 896;  // more left than this goes out in 1K blocks

// The receiver's request: 'C', or NAK once in a data phase. The wait is
// bounded: about 60 s of silence, 40 unacceptable bytes or two CANs end it.
int16_t wXmodemGetFirstNAK(XferState& s) {
    int iSilent = 0;
    for (;;) {
        if (bStopRequested(s)) return s.wResult;
        const int c = s.pLine->wVxGetcTimed(kTimedTicks);
        if (c < 0) {
            if (++iSilent >= kFirstRequestReads) return s.wResult = XFER_WAIT_ERRORS;
            continue;
        }
        if (bSecondCan(s, c)) return s.wResult;
        if (c == CRC_REQUEST || (c == NAK && s.lBlkNo > 0)) return XFER_OK;
        if (c == CAN) continue;  // a first CAN is not counted
        if (++s.bErrors >= kErrorLimit) return s.wResult = XFER_WAIT_ERRORS;
    }
}

enum class Answer { Ack, Refused, Silent, Failed };

// The receiver's answer to a block: ACK; NAK or 'C' (send it again); 40
// silent reads; or a failure with the result set (two CANs, 40 stray bytes).
Answer wXmodemGetACK(XferState& s) {
    s.pLine->wVxAllSent();
    for (int iSilent = 0; iSilent < kWaitReads;) {
        if (bStopRequested(s)) return Answer::Failed;
        const int c = s.pLine->wVxGetcTimed(kTimedTicks);
        if (c < 0) {
            ++iSilent;
            continue;
        }
        if (bSecondCan(s, c)) return Answer::Failed;
        if (c == ACK) return Answer::Ack;
        if (c == NAK || c == CRC_REQUEST) return Answer::Refused;
        if (c == CAN) continue;
        if (++s.bErrors >= kErrorLimit) {
            s.wResult = XFER_WAIT_ERRORS;
            return Answer::Failed;
        }
    }
    return Answer::Silent;
}

// The block in the buffer, framed and sent in one write; false when the
// receiver's cancel was waiting.
bool bXmodemSendBlock(XferState& s) {
    uint8_t frame[3 + 1024 + 2];
    const size_t n = static_cast<size_t>(s.wBlkLen);
    s.uCrc = uCalcCrc(s.pBuf.get(), n);
    frame[0] = n == 1024 ? STX : SOH;
    frame[1] = static_cast<uint8_t>(s.uLineBlk);
    frame[2] = static_cast<uint8_t>(~s.uLineBlk);
    std::memcpy(frame + 3, s.pBuf.get(), n);
    frame[3 + n] = static_cast<uint8_t>(s.uCrc >> 8);
    frame[4 + n] = static_cast<uint8_t>(s.uCrc);
    if (bFlushCancelled(s)) return false;
    s.pLine->wVxBlkTx(frame, n + 5);
    return true;
}

// Sends the block in the buffer (or EOT when its length is 0) until it is
// acknowledged; each miss counts, 40 fail the phase. With bSilenceEnds a
// receiver that stays silent has finished (the end of the batch).
int16_t wSendUntilAcked(XferState& s, bool bSilenceEnds = false) {
    for (;;) {
        if (s.wBlkLen == 0)
            wXmodemSendEOT(s);
        else if (!bXmodemSendBlock(s))
            return s.wResult;
        const Answer a = wXmodemGetACK(s);
        if (a == Answer::Ack) return XFER_OK;
        if (a == Answer::Failed) return s.wResult;
        if (a == Answer::Silent && bSilenceEnds) {
            vVxDiagLog(3, false, "YMODEM end of batch not acknowledged");
            return XFER_OK;
        }
        if (++s.bErrors >= kErrorLimit) return s.wResult = XFER_BLOCK_ERRORS;
    }
}

// The next block from the file: 1K while more than 896 bytes remain, else
// 128; a short last block is padded with zeros; length 0 at the end.
bool bReadBlock(XferState& s) {
    std::memset(s.pBuf.get(), 0, kBufferSize);
    const int64_t lLeft = s.lFileLen - s.lBytes;
    const size_t uWant = lLeft > kLongBlockAbove ? 1024 : 128;
    size_t uGot = 0;
    while (uGot < uWant) {
        const ssize_t r = ::read(s.iFile, s.pBuf.get() + uGot, uWant - uGot);
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        uGot += static_cast<size_t>(r);
    }
    if (uGot == 0) {
        s.wBlkLen = 0;
        return true;
    }
    s.wBlkLen = static_cast<int16_t>(uWant);
    s.uLineBlk = static_cast<uint16_t>(s.lBlkNo & 0xFF);
    ++s.lBlkNo;
    s.lBytes += static_cast<int64_t>(uGot);
    return true;
}

int16_t wXmodemSend(XferState& s) {
    s.lBlkNo = 1;
    s.lBytes = 0;
    if (wXferOpenFile(s)) return s.wResult;
    if (wXmodemGetFirstNAK(s)) return s.wResult;
    for (;;) {
        if (!bReadBlock(s)) {
            vVxDiagLog(3, false, "XMODEM cant read file");
            return s.wResult = XFER_FILE_IO;
        }
        const bool bEot = s.wBlkLen == 0;
        if (wSendUntilAcked(s)) return s.wResult;
        if (bEot) return XFER_OK;
    }
}

// Block 0 with the name and length; an empty name ends the batch.
int16_t wYmodemSendHeader(XferState& s, const std::string& sName, int64_t lLength) {
    s.lBlkNo = 0;
    s.uLineBlk = 0;
    if (wXmodemGetFirstNAK(s)) return s.wResult;
    s.wBlkLen = static_cast<int16_t>(iBuildHeader(s.pBuf.get(), sName, lLength));
    // Every file is acknowledged by now; a receiver that has left without
    // acknowledging the end of the batch has lost nothing.
    return wSendUntilAcked(s, sName.empty());
}

// One phase with its own state; the state is cleaned up on every path.
template <typename Step>
int16_t wPhase(XferLine& line, Step step) {
    XferState s;
    if (wXferInitialize(s, line, DIR_SEND) == XFER_OK) step(s);
    const int16_t r = s.wResult;
    vXferCleanup(s);
    return r;
}

}  // namespace

int16_t wYmodemSend(XferLine& line, const std::string& sFileName) {
    // A file that cannot be opened still ends the receiver's batch cleanly:
    // only the end-of-batch header goes out, and the run counts as failed.
    const int64_t lSize = vx_fgetsize(sFileName);
    const bool bMissing = lSize < 0;
    std::string sName = bMissing ? std::string() : sFileName;
    for (;;) {
        int16_t r = wPhase(line, [&](XferState& s) { wYmodemSendHeader(s, sName, lSize); });
        if (r) return r;
        if (sName.empty()) return bMissing ? XFER_NO_FILE : XFER_OK;
        vVxDiagLog(3, false, "YMODEM SND File %s length %lld", sName.c_str(), static_cast<long long>(lSize));
        r = wPhase(line, [&](XferState& s) {
            s.sFileName = sName;
            wXmodemSend(s);
        });
        if (r) return r;
        sName.clear();
    }
}

}  // namespace xfer
