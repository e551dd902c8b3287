// MC frames over TCP on the skeleton's shared connections: the frame goes
// out as it is; the answer is searched for behind stray bytes.
#include <cerrno>

#include "melsec.hpp"
#include "saltrune/diag.hpp"

namespace master::mc {

namespace {

constexpr int kGapMs = 400;

int iTcpSend(RtuNode* pRtu, int iLen) {
    if (iLen < 0 || static_cast<size_t>(iLen) > _uFrameSize) return -1;
    if (iTcpReady(pRtu) != 0) return -1;
    return iTcpSendAll(pRtu, _pBfr, static_cast<size_t>(iLen));
}

ssize_t lTake(RtuNode* p, uint8_t* pOut, size_t n) {
    for (;;) {
        const ssize_t k = xLineIo(p).lRead(p->iHandle, pOut, n);
        if (k > 0) {
            vTcpRearmIdle(p);
            return k;
        }
        const int e = errno;
        if (k < 0 && e == EINTR) continue;
        if (k < 0 && (e == EAGAIN || e == EWOULDBLOCK)) return 0;
        iTcpReadFailed(p, k, e);
        return -1;
    }
}

int iWait(RtuNode* p, int iMs) {
    const int w = iTcpWait(p, iMs);
    return w == -2 ? -1 : w;
}

int iFirstWait(RtuNode* p, int iMs) { return bTcpFirstWait(p, iMs) ? 1 : 0; }

}  // namespace

int iModRecvTcp(RtuNode* pRtu) {
    if (!bTcpOpenForRecv(pRtu)) return RECV_ERROR;
    const int n = iStreamReceive({pRtu, lTake, iFirstWait, iWait, pRtu->params.lTimeout, kGapMs});
    // On TCP bytes without a whole answer among them are no answer at all.
    return n >= 0 ? n : RECV_ERROR;
}

const LinkOps kTcpLink = {iTcpSend, iModRecvTcp, iTcpRecvPass, vTcpClose};

}  // namespace master::mc
