// Serial pass-through replies without a protocol check: the bytes that come
// until the line is quiet, read through the RTU's line reads.
#include <cerrno>
#include <cstdint>

#include "master.hpp"

namespace master {

namespace {

// The quiet time that ends the reply: 110 ms, or (time-out x 20) us for
// time-outs below one second, in whole milliseconds.
int iGapMs(int32_t lTimeout) {
    if (lTimeout >= 1000) return 110;
    const int32_t us = lTimeout > 0 ? lTimeout * 20 : 0;
    return static_cast<int>((us + 999) / 1000);
}

// A reply whose first bytes announce a terminal-style answer ends as soon
// as the line has nothing more for one read.
bool bEndsAtOnce(const uint8_t* p, size_t n) {
    return n > 2 && static_cast<int8_t>(p[1]) > 40 && (p[0] == 1 || p[0] == 123);
}

}  // namespace

int iComRecvPass(RtuNode* pRtu, uint8_t* pOut, size_t uMax) {
    const LineIo& io = xLineIo(pRtu);
    const int fd = pRtu->iHandle;
    int iResult = RECV_ERROR;
    size_t uHeld = 0;
    enum class State { First, Read, Gap, Done } st = State::First;
    if (fd >= 0) {
        while (st != State::Done) {
            if (st == State::First) {
                const int w = io.iWait(fd, pRtu->params.lTimeout);
                if (w <= 0) {
                    iResult = w == 0 ? RECV_NO_REPLY : RECV_ERROR;
                    break;
                }
                st = State::Read;
            } else if (st == State::Gap) {
                if (io.iWait(fd, iGapMs(pRtu->params.lTimeout)) <= 0) break;
                st = State::Read;
            }
            const ssize_t k = io.lRead(fd, pOut + uHeld, uMax - uHeld);
            if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                iResult = RECV_ERROR;
                uHeld = 0;
                break;
            }
            if (k <= 0) {
                if (uHeld == 0) {
                    // Readable without bytes: a hang-up, counted as no reply.
                    iResult = RECV_NO_REPLY;
                    break;
                }
                st = bEndsAtOnce(pOut, uHeld) ? State::Done : State::Gap;
                continue;
            }
            uHeld += static_cast<size_t>(k);
            if (uHeld >= uMax) st = State::Done;
        }
    }
    vGiveBackPort();
    return uHeld > 0 ? static_cast<int>(uHeld) : iResult;
}

}  // namespace master
