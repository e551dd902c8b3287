// Receiving a YMODEM batch: header exchanges, each file's data blocks, up to
// the end-of-batch header. Files are complete or absent, never partial.
#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "crc.hpp"
#include "debug_log.hpp"
#include "protocol.hpp"
#include "saltrune/file_record.hpp"

namespace xfer {

namespace {

constexpr int kSilence = -2;

// The start byte of the next block: SOH, STX or EOT; -1 with the result
// set; with bSilenceEnds, kSilence when the first 40 reads bring nothing.
int wXmodemGetFirstCharacter(XferState& s, bool bSilenceEnds) {
    for (;;) {
        int c = -1;
        for (int iSilent = 0; iSilent < kWaitReads;) {
            if (bStopRequested(s)) return -1;
            c = s.pLine->wVxGetcTimed(kTimedTicks);
            if (c >= 0) break;
            // Until data flows the sender may not have started: ask again.
            if (++iSilent < kWaitReads && s.lBlkNo <= 1) wXmodemSendNAK(s);
        }
        if (c >= 0) {
            if (bSecondCan(s, c)) return -1;
            if (c == SOH || c == STX || c == EOT) return c;
        } else if (bSilenceEnds && s.bErrors == 0) {
            return kSilence;
        }
        if (++s.bErrors >= kErrorLimit) {
            s.wResult = XFER_WAIT_ERRORS;
            return -1;
        }
        if (c == CAN) continue;  // a first CAN counts, but is not answered
        // Stray bytes come in bursts (a block whose start was lost): one
        // error for the burst, and the peer is asked once it has passed.
        if (c >= 0 && bPurgeCancelled(s)) return -1;
        wXmodemSendNAK(s);
    }
}

// One byte of a block. The sender's cancel may come in place of the rest
// of a block: two CANs as the last bytes before a silence end the phase.
struct BlockReader {
    XferState& s;
    int iPrev = -1;
    int iLast = -1;

    bool bByte(uint8_t& b) {
        const int c = s.pLine->wVxGetcTimed(kTimedTicks);
        if (c < 0) return false;
        iPrev = iLast;
        iLast = c;
        b = static_cast<uint8_t>(c);
        return true;
    }
    bool bCancelled() const { return iPrev == CAN && iLast == CAN; }
};

// A block that has to come again: the rest of it is let pass first, so the
// request is not answered into the middle of the old one. false when the
// peer cancelled meanwhile.
bool bRefuse(XferState& s) {
    if (bPurgeCancelled(s)) return false;
    wXmodemSendNAK(s);
    ++s.bErrors;
    return true;
}

// SOH or STX with the block's data in the buffer and its length to write in
// wBlkLen; EOT; kSilence (see wXmodemGetFirstCharacter); or -1 with the
// result set.
int wXmodemReceiveBlock(XferState& s, bool bSilenceEnds = false) {
    while (s.bErrors < kErrorLimit) {
        const int c = wXmodemGetFirstCharacter(s, bSilenceEnds);
        if (c < 0 || c == EOT) return c;
        if (c != SOH && c != STX) {
            s.wResult = XFER_BAD_START;
            return -1;
        }
        const size_t uLen = c == STX ? 1024 : 128;
        BlockReader rd{s};
        uint8_t bNum = 0, bInv = 0, bHi = 0, bLo = 0;
        bool bWhole = rd.bByte(bNum) && rd.bByte(bInv);
        for (size_t i = 0; i < uLen && bWhole; ++i) bWhole = rd.bByte(s.pBuf[i]);
        bWhole = bWhole && rd.bByte(bHi) && rd.bByte(bLo);
        if (!bWhole && rd.bCancelled()) {
            s.wResult = XFER_CANCELLED;
            return -1;
        }
        if (!bWhole || static_cast<uint8_t>(~bInv) != bNum) {
            if (!bRefuse(s)) return -1;
            continue;
        }
        s.uLineBlk = bNum;
        s.uCrc = static_cast<uint16_t>(bHi << 8 | bLo);
        if (bNum == static_cast<uint8_t>(s.lBlkNo - 1)) {
            // The sender missed our ACK: acknowledge again, keep nothing.
            vVxDiagLog(3, false, "Duplicate blk %02X", bNum);
            if (bPurgeCancelled(s)) return -1;
            wXmodemSendACK(s);
            ++s.bErrors;
            continue;
        }
        if (bNum != static_cast<uint8_t>(s.lBlkNo)) {
            vVxDiagLog(3, false, "Bad blk %02X", bNum);
            if (!bRefuse(s)) return -1;
            continue;
        }
        const uint16_t uMine = uCalcCrc(s.pBuf.get(), uLen);
        if (uMine != s.uCrc) {
            vVxDiagLog(3, false, "Bad CRC %04X %04X", s.uCrc, uMine);
            if (!bRefuse(s)) return -1;
            continue;
        }
        ++s.lBlkNo;
        int64_t lKeep = static_cast<int64_t>(uLen);
        if (s.lFileLen > 0) lKeep = std::clamp<int64_t>(s.lFileLen - std::max<int64_t>(s.lBytes, 0), 0, lKeep);
        s.wBlkLen = static_cast<int16_t>(lKeep);
        return c;
    }
    s.wResult = XFER_BLOCK_ERRORS;
    return -1;
}

// One file's data into its temporary file.
int16_t wXmodemReceive(XferState& s) {
    s.lBlkNo = 1;
    s.lBytes = 0;
    if (wXferOpenFile(s)) return s.wResult;
    wXmodemSendNAK(s);
    bool bEotRefused = false;
    for (;;) {
        const int c = wXmodemReceiveBlock(s);
        if (c < 0) return s.wResult;
        if (c == EOT) {
            // An EOT before the announced length is suspect (line noise):
            // asked once more; a second one leaves the file incomplete.
            const bool bShort = s.lFileLen > 0 && s.lBytes < s.lFileLen;
            if (bShort && !bEotRefused) {
                bEotRefused = true;
                s.pLine->wVxPutc(NAK);
                if (++s.bErrors >= kErrorLimit) return s.wResult = XFER_BLOCK_ERRORS;
                continue;
            }
            if (bShort) return s.wResult = XFER_BLOCK_ERRORS;
            wXmodemSendACK(s);
            return XFER_OK;
        }
        bEotRefused = false;
        wXmodemSendACK(s);
        vVxDiagLog(3, false, "X Writing %d bytes", static_cast<int>(s.wBlkLen));
        if (!saltrune::bWriteFdBytes(s.iFile, s.pBuf.get(), static_cast<size_t>(s.wBlkLen))) return s.wResult = XFER_FILE_IO;
        s.lBytes += s.wBlkLen;
    }
}

}  // namespace

int16_t wYmodemReceive(XferLine& line) {
    for (bool bAfterFile = false;; bAfterFile = true) {
        XferState h;
        if (wXferInitialize(h, line, DIR_RECEIVE)) return h.wResult;
        h.lFileLen = 0;
        h.lBlkNo = 0;
        wXmodemSendNAK(h);
        // A sender that falls silent for good after a complete file has
        // ended its batch, even if its end-of-batch header was lost.
        const int c = wXmodemReceiveBlock(h, bAfterFile);
        if (c == kSilence) {
            vVxDiagLog(3, false, "YMODEM RCV no end of batch");
            vXferCleanup(h);
            return XFER_OK;
        }
        ReceivedHeader hdr;
        std::string sLocal;
        if (c == SOH || c == STX) {
            hdr = tParseHeader(h.pBuf.get(), static_cast<size_t>(h.wBlkLen));
            sLocal = sLocalName(hdr.sName);
            // A name that would leave the working folder or name no file is
            // refused before it is acknowledged.
            if (!hdr.sName.empty() && sLocal.empty()) {
                vVxDiagLog(3, false, "YMODEM RCV File %s refused", hdr.sName.c_str());
                h.wResult = XFER_NO_FILE;
            }
        }
        if (c >= 0 && h.wResult == XFER_OK) wXmodemSendACK(h);
        const int16_t rh = h.wResult;
        vXferCleanup(h);
        if (rh) return rh;
        if (c == EOT || hdr.sName.empty()) return XFER_OK;

        vVxDiagLog(3, false, "YMODEM RCV File %s length %lld", sLocal.c_str(), static_cast<long long>(hdr.lLength));
        XferState d;
        if (wXferInitialize(d, line, DIR_RECEIVE) == XFER_OK) {
            d.sFileName = sLocal;
            d.lFileLen = hdr.lLength;
            if (wXmodemReceive(d) == XFER_OK) wXferKeepFile(d);
        }
        const int16_t rd = d.wResult;
        vXferCleanup(d);
        if (rd) return rd;
    }
}

}  // namespace xfer
