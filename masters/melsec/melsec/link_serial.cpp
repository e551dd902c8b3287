// MC frames on a serial circuit: the skeleton's serial send with the
// port's semaphore; the answer is complete at the length its header
// announces, and the semaphore goes back however the receive ends.
#include <cerrno>
#include <cstring>

#include "melsec.hpp"
#include "saltrune/diag.hpp"

namespace master::mc {

namespace {

constexpr int kGapMs = 110;

void vKeep(const uint8_t* p, size_t n) {
    const size_t uRoom = sizeof abGarbage - wGarbage;
    const size_t k = n < uRoom ? n : uRoom;
    std::memcpy(abGarbage + wGarbage, p, k);
    wGarbage = static_cast<uint16_t>(wGarbage + k);
}

ssize_t lTake(RtuNode* p, uint8_t* pOut, size_t n) {
    for (;;) {
        const ssize_t k = xLineIo(p).lRead(p->iHandle, pOut, n);
        if (k > 0) {
            vKeep(pOut, static_cast<size_t>(k));
            return k;
        }
        if (k == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        vNoteFault(p, LinkFault::LineError, errno);
        return -1;
    }
}

int iWait(RtuNode* p, int iMs) {
    const int w = xLineIo(p).iWait(p->iHandle, iMs);
    return w == -2 ? 1 : w;
}

int iSerialRecvPass(RtuNode* pRtu) { return iComRecvPass(pRtu, _pBfr, FRAME_SIZE); }

}  // namespace

int iModRecvCom(RtuNode* pRtu) {
    wGarbage = 0;
    int n = RECV_ERROR;
    if (pRtu->iHandle >= 0) {
        n = iStreamReceive({pRtu, lTake, iWait, iWait, pRtu->params.lTimeout, kGapMs});
        if (n == RECV_NO_REPLY) vNoteFault(pRtu, LinkFault::NoAnswer, pRtu->params.lTimeout);
    }
    vGiveBackPort();
    return n;
}

const LinkOps kSerialLink = {iModSendCom, iModRecvCom, iSerialRecvPass, vCloseNothing};

}  // namespace master::mc
