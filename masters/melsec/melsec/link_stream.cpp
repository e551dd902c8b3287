// The receive of one MC answer from a byte stream (a TCP connection or a
// serial line): bytes are gathered until the expected header and the whole
// length it announces are in; bytes in front of the header are dropped.
#include <cstring>

#include "melsec.hpp"
#include "saltrune/diag.hpp"

namespace master::mc {

namespace {

constexpr int kPassesMax = 1000;               // reads of one receive
constexpr size_t kStreamMax = 16 * MC_FRAME_SIZE;  // bytes a line may pour in before it counts as streaming

}  // namespace

int iStreamReceive(const StreamRx& rx) {
    RtuNode* p = rx.pRtu;
    const Expected& e = xState(p).expect;
    size_t uHeld = 0, uTotal = 0;
    bool bHeader = false;
    int iWait = rx.iFirstWaitMs;
    for (int iPass = 0; iPass < kPassesMax; ++iPass) {
        const int w = iPass == 0 ? rx.iFirstWait(p, iWait) : rx.iWait(p, iWait);
        if (w < 0) return RECV_ERROR;
        if (w == 0) break;
        const ssize_t k = rx.lTake(p, _pBfr + uHeld, _uFrameSize - uHeld);
        if (k < 0) return RECV_ERROR;
        if (k == 0) break;
        uHeld += static_cast<size_t>(k);
        uTotal += static_cast<size_t>(k);
        const Scan s = xScan(_pBfr, uHeld, e, _uFrameSize);
        if (s.uDrop) {
            std::memmove(_pBfr, _pBfr + s.uDrop, uHeld - s.uDrop);
            uHeld -= s.uDrop;
        }
        bHeader = s.bHeader;
        if (s.eState == Scan::Whole) {
            vVxDiagLog(uRtuDiag(p->wDiagCategory, DIAG_DISPLAY), "Does LastResp(%d) equal %d ?",
                       static_cast<int>(uHeld), static_cast<int>(s.uTotal));
            return static_cast<int>(s.uTotal);
        }
        if (s.eState == Scan::TooLong) {
            vVxDiagLog(uRtuDiag(p->wDiagCategory, DIAG_STATUS), "Answer of %zu bytes announced, %zu fit",
                       s.uTotal, _uFrameSize);
            vNoteFault(p, LinkFault::Framing);
            return RECV_FRAMING;
        }
        if (uTotal > kStreamMax) break;
        iWait = rx.iGapMs;
    }
    if (uTotal == 0) return RECV_NO_REPLY;
    // The header came without both length bytes: an answer cut short.
    if (bHeader && uHeld < e.n + 2) return 0;
    vNoteFault(p, LinkFault::Framing);
    return RECV_FRAMING;
}

}  // namespace master::mc
