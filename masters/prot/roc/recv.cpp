// ROC Plus replies: the byte-wise search for the reply to the request in
// the command buffer (direct, or relayed through hops), its CRC and error
// replies, on serial lines and in UDP datagrams.
#include <cerrno>
#include <cstring>

#include "roc.hpp"
#include "saltrune/crc16.hpp"
#include "saltrune/diag.hpp"

namespace roc {

namespace {

// Finds the reply to the request in the command buffer, one byte at a time. Receiver keeps the
// bytes that fit and starts over on one that does not; iCheckFrame then judges the complete frame
// by its CRC and error opcode. The serial path feeds bytes as they arrive, while the datagram path
// demands that a single datagram be exactly one reply. An intact reply overwrites the request in
// the command buffer, so the search must be over by then. iRocRecv and iCheckDatagram choose
// direct or relayed matching by the RTU's hop count.
uint16_t uCat(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }

// Opcodes whose reply echoes leading request data at positions 6 to 9.
bool bEchoes(uint8_t op, size_t k) {
    // k is the position in the frame, where data start at 6. Opcode 10, for example, must repeat
    // three data bytes of the request, opcode 139 only the first.
    switch (k) {
    case 6: return op == 10 || op == 105 || op == 108 || op == 139 || op == 167 || op == 180;
    case 7: return op == 10 || op == 105 || op == 108 || op == 167 || op == 180;
    case 8: return op == 10 || op == 167;
    case 9: return op == 167;
    default: return false;
    }
}

void vLogError(RtuNode* p, uint8_t code, uint8_t at) {
    const uint16_t cat = uCat(p, DIAG_STATUS);
    switch (code) {
    case 1: vVxDiagLog(cat, "Invalid OpCode Request @%d", at); break;
    case 2: vVxDiagLog(cat, "Invalid Parameter Number @%d", at); break;
    case 3: vVxDiagLog(cat, "Invalid Logical Number @%d", at); break;
    case 4: vVxDiagLog(cat, "Invalid Point Type @%d", at); break;
    case 5: vVxDiagLog(cat, "Received too many bytes @%d", at); break;
    case 6: vVxDiagLog(cat, "Received too few bytes @%d", at); break;
    case 13: vVxDiagLog(cat, "Outside valid Address @%d", at); break;
    case 14: vVxDiagLog(cat, "Invalid history request @%d", at); break;
    default: vVxDiagLog(cat, "Error Code ?%d? @%d", code, at); break;
    }
}

}  // namespace

void Receiver::vRestartWith(uint8_t b) {
    // The refused byte may begin the reply itself.
    if (b == q_[2]) {
        ab_[0] = b;
        k_ = 1;
        bFirst_ = true;
    } else {
        k_ = 0;
    }
}

// Decides whether b fits at position k_. A reply swaps the request's address pairs, so positions 0
// and 1 must match q_[2] and q_[3], and positions 2 and 3 must match q_[0] and q_[1]. On
// acceptance k_ is left for bFeed to advance; on refusal it is already set for the next byte.
bool Receiver::bAccept(uint8_t b) {
    bFirst_ = false;
    switch (k_) {
    case 0:
        if (b != q_[2]) return false;
        bError_ = false;
        bFirst_ = true;
        return true;
    case 1:
        if (b != q_[3]) {
            vRestartWith(b);
            return false;
        }
        bError_ = false;
        // The second byte raises the flag too, so the serial path stamps firstByte again here.
        bFirst_ = true;
        return true;
    case 2:
    case 3:
        if (b != q_[k_ - 2]) {
            vRestartWith(b);
            return false;
        }
        return true;
    case 4:
        if (b == q_[4]) return true;
        // A direct error reply carries 255 in place of the request's opcode. In a relayed reply
        // the outer opcode must match, and the error shows at position 16 instead.
        if (!bRelayed_ && b == OP_ERROR) {
            vVxDiagLog(DIAG_DISPLAY, "WARNING: Possible ERROR Code");
            bError_ = true;
            return true;
        }
        k_ = 0;
        return false;
    case 5:
        // Six head bytes, the data and two CRC bytes: a length byte of 4 gives 12, and 255 gives
        // 263, which fits ab_. The sum is at least 8, so a length left from an abandoned frame
        // cannot complete a new one before this position sets it again.
        uLen_ = static_cast<size_t>(b) + 8;
        return true;
    default:
        break;
    }
    if (bRelayed_) {
        // Six head bytes and the five route pairs put the inner opcode at position 16.
        if (k_ == 16 && b != q_[16] && b != OP_ERROR) {
            k_ = 0;
            return false;
        }
        return true;
    }
    // Only data bytes are compared, never the CRC of a short reply.
    if (k_ < uLen_ - 2 && bEchoes(ab_[4], k_) && b != q_[k_]) {
        k_ = 0;
        return false;
    }
    return true;
}

bool Receiver::bFeed(uint8_t b) {
    if (k_ >= sizeof ab_) k_ = 0;
    // The position is saved first because bAccept may change k_ when it refuses the byte.
    const size_t at = k_;
    if (!bAccept(b)) return false;
    ab_[at] = b;
    k_ = at + 1;
    // Callers must stop feeding at true, as further bytes would be appended to the finished frame.
    return k_ == uLen_;
}

int iCheckFrame(RtuNode* p, const uint8_t* f, size_t n, bool bRelayed) {
    // The CRC runs over the frame including its own CRC bytes, low byte first, so an intact frame
    // gives 0.
    const uint16_t crc = uVxCrc16(nullptr, f, static_cast<uint16_t>(n), 0);
    if (crc != 0) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Bad CheckSum 0x%x/%x", crc, static_cast<unsigned>(n));
        if (!bRelayed) master::vDumpFrame(p, uCat(p, DIAG_DUMP), f, n);
        return prot::STEP_DATA;
    }
    if (bRelayed) {
        if (n > 16 && f[16] == OP_ERROR) {
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Problem Code=%d", OP_ERROR);
            return prot::STEP_DATA;
        }
        return prot::STEP_GOOD;
    }
    if (f[4] == OP_ERROR) {
        master::vDumpFrame(p, uCat(p, DIAG_DISPLAY), f, n);
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Problem Code=%d, %d Bytes: First Error is...", f[4], f[5]);
        // Nine bytes is the shortest frame with one data byte and ten with two. The length checks
        // keep CRC bytes from being taken for the code or its position.
        const uint8_t code = n > 8 ? f[6] : 0, at = n > 9 ? f[7] : 0;
        vLogError(p, code, at);
        return prot::STEP_DATA;
    }
    return prot::STEP_GOOD;
}

namespace {

int iSerialRecv(ProtControlBlock& c, RtuNode* p, bool bRelayed) {
    const master::LineIo& io = master::xLineIo(p);
    const int fd = p->iHandle;
    Receiver rx(c.pCmdBuf, bRelayed);
    int r = prot::STEP_INVALID;
    for (;;) {
        // The timeout applies to each wait for a byte, not to the whole reply.
        const int w = fd >= 0 ? io.iWait(fd, p->params.lTimeout) : -1;
        if (w < 0) {
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Invalid 1");
            r = prot::STEP_INVALID;
            break;
        }
        if (w == 0) {
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Timeout 1");
            r = prot::STEP_TIMEOUT;
            if (!bRelayed && rx.uCount() > 5) {
                master::vDumpFrame(p, uCat(p, DIAG_DUMP), rx.pFrame(), rx.uCount());
                // A reply that broke off after its error opcode is reported as a data error, not
                // as silence.
                if (rx.bErrorSeen()) r = prot::STEP_DATA;
            }
            break;
        }
        uint8_t b = 0;
        const ssize_t k = io.lRead(fd, &b, 1);
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (k <= 0) {
            r = prot::STEP_INVALID;
            break;
        }
        const bool bDone = rx.bFeed(b);
        if (rx.bFirstByte()) {
            struct timeval now;
            gettimeofday(&now, nullptr);
            xRoc(p).firstByte = now;
        }
        if (!bDone) continue;
        const size_t n = rx.uCount();
        r = iCheckFrame(p, rx.pFrame(), n, bRelayed);
        // iCheckFrame returns STEP_DATA for a bad CRC and for an error reply alike, so the CRC is
        // tested again. Intact error replies are stored; after a bad CRC the request and lReplyLen
        // stay as they were.
        const uint16_t crc = uVxCrc16(nullptr, rx.pFrame(), static_cast<uint16_t>(n), 0);
        if (crc == 0) {
            std::memcpy(c.abRecv, rx.pFrame(), n);
            std::memcpy(c.pCmdBuf, rx.pFrame(), n);
            c.lReplyLen = static_cast<int32_t>(n);
        }
        break;
    }
    // Every way out of the loop is a break, so the circuit's resource is released on errors and
    // timeouts as well.
    if (p->pCircuit && p->pCircuit->lSemOrCountdown != -1) prot::vRelRes(p->pCircuit->lSemOrCountdown);
    return r;
}

}  // namespace

int iRecvMsgCom(ProtControlBlock& c, RtuNode* p) { return iSerialRecv(c, p, false); }
int iRecvHopMsgCom(ProtControlBlock& c, RtuNode* p) { return iSerialRecv(c, p, true); }

int iCheckDatagram(ProtControlBlock& c, RtuNode* p, const uint8_t* d, size_t n) {
    const bool bRelayed = xRoc(p).bHops != 0;
    Receiver rx(c.pCmdBuf, bRelayed);
    // The whole datagram must be the reply: it completes exactly at its end.
    for (size_t i = 0; i < n; ++i) {
        if (rx.bFeed(d[i])) {
            // Completion before the last byte means trailing data, and the datagram is refused.
            if (i + 1 != n || rx.uCount() != n) break;
            const int r = iCheckFrame(p, rx.pFrame(), n, bRelayed);
            // Unlike the serial path, a bad CRC gives -1 here; an intact error reply is stored and
            // returns STEP_DATA.
            if (uVxCrc16(nullptr, d, static_cast<uint16_t>(n), 0) != 0) return -1;
            std::memcpy(c.pCmdBuf, d, n);
            c.lReplyLen = static_cast<int32_t>(n);
            return r;
        }
        if (rx.uCount() != i + 1) break;  // a byte that does not fit the reply
    }
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "Datagram of %d bytes is no reply to the request", static_cast<int>(n));
    return -1;
}

int iConRecvTcp(ProtControlBlock& c, RtuNode* p) {
    // This exceeds the longest frame of 263 bytes, so an overlong datagram keeps its excess and
    // fails the length check. c.abRecv must hold this many bytes.
    constexpr size_t kUdpMax = 2500;
    const int n = prot::iUdpRecv(p, c.abRecv, kUdpMax);
    if (n <= 0) {
        if (n == 0) vVxDiagLog(uCat(p, DIAG_ERROR), "Failed reading from RTU %d, closing connection", p->lAddress);
        return -1;
    }
    return iCheckDatagram(c, p, c.abRecv, static_cast<size_t>(n));
}

int iRocRecv(ProtControlBlock& c, RtuNode* p) {
    return xRoc(p).bHops ? roc::iRecvHopMsgCom(c, p) : roc::iRecvMsgCom(c, p);
}

}  // namespace roc
