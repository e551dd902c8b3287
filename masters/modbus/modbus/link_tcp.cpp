// Link dispatch by circuit type, and Modbus over TCP: RTU frames or MBAP,
// connections through the RTU's address table, shared among RTUs.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "master.hpp"
#include "modbus.hpp"
#include "saltrune/crc16.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/wire.hpp"

namespace master {

namespace {

constexpr int FLUSH_READS_MAX = 100;    // a peer that never stops talking cannot hold the send
constexpr int RECV_PASSES_MAX = 100;    // nor a peer that sends only foreign replies
constexpr int REPLY_GAP_MS = 400;
constexpr int SEND_WAIT_MIN_MS = 1000;  // a send waits for room at least this long in all

// Sends all n bytes or fails: a short send is carried on when the socket
// has room again, within lWaitMs in all.
bool bSendAll(int s, const uint8_t* p, size_t n, int32_t lWaitMs) {
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    size_t uDone = 0;
    while (uDone < n) {
        const ssize_t k = ::send(s, p + uDone, n - uDone, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k > 0) {
            uDone += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long llUsed = (static_cast<long long>(now.tv_sec) - t0.tv_sec) * 1000LL +
                                 (now.tv_nsec - t0.tv_nsec) / 1000000L;
        if (llUsed >= lWaitMs) return false;
        struct pollfd pf{s, POLLOUT, 0};
        const int r = ::poll(&pf, 1, static_cast<int>(lWaitMs - llUsed));
        if (r < 0 && errno != EINTR) return false;
        if (r > 0 && (pf.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    }
    return true;
}

// Length of an RTU frame by its function, 0 while it cannot be told yet or
// for a function of unknown length.
size_t uRtuFrameLength(const uint8_t* b, size_t n) {
    if (n < 2) return 0;
    const uint8_t f = b[1];
    if (f & 0x80) return 5;
    if (f == 5 || f == 6 || f == 15 || f == 16) return 8;
    if (f == 7) return 5;
    if (f >= 1 && f <= 4) return n >= 3 ? static_cast<size_t>(b[2]) + 5 : 0;
    return 0;
}

uint16_t uCat(const RtuNode* p) { return p->wDiagCategory; }

void vSleepMs(long lMs) {
    if (lMs <= 0) return;
    struct timespec ts{lMs / 1000, (lMs % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

size_t uRecordSize(const RtuNode* p) {
    return p->params.lCircuitBytes > 4 ? static_cast<size_t>(p->params.lCircuitBytes) - 4 : 0;
}

struct TcpView {
    int32_t lIdle = 0;
    size_t uEntries = 0;
    const uint8_t* pTable = nullptr;
};

bool bTcpView(const RtuNode* p, TcpView& v) {
    if (!p->pCircuit || !p->pCircuit->pRecord || uRecordSize(p) < TCP_TABLE) return false;
    saltrune::ByteReader r(p->pCircuit->pRecord, uRecordSize(p));
    r.bSeek(TCP_IDLE);
    v.lIdle = r.i32();
    const size_t uTable = r.u32();
    const size_t uRoom = uRecordSize(p) - TCP_TABLE;
    v.uEntries = (uTable < uRoom ? uTable : uRoom) / TCP_ADDR_SIZE;
    v.pTable = p->pCircuit->pRecord + TCP_TABLE;
    return r.bOk();
}

// Closes the RTU's connection for it and every RTU sharing it.
void vDropConnection(RtuNode* p) {
    if (p->iHandle < 0) return;
    const int s = p->iHandle;
    vCloseSameCircuit(p);
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
    p->iHandle = -1;
}

void vRearmIdle(RtuNode* p) {
    TcpView v;
    if (!bTcpView(p, v)) return;
    p->lIdleLeft = v.lIdle;
    p->pCircuit->lSemOrCountdown = v.lIdle;
}

// 1 readable, 0 nothing, -1 failed, -2 exception; iMs bounded by the caller.
int iWaitSocket(int s, int iMs) {
    struct pollfd pf{s, POLLIN | POLLPRI, 0};
    for (;;) {
        const int r = ::poll(&pf, 1, iMs < 0 ? 0 : iMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return 0;
        if ((pf.revents & POLLPRI) && !(pf.revents & POLLIN)) return -2;
        return 1;
    }
}

// One non-blocking connect, waited for twice the reply time-out.
bool bConnectOne(RtuNode* pRtu, int s, const uint8_t abAddr[4], int32_t lPort) {
    const int iFlags = fcntl(s, F_GETFL, 0);
    fcntl(s, F_SETFL, iFlags | O_NONBLOCK);
    struct sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr.s_addr, abAddr, 4);
    sa.sin_port = htons(static_cast<uint16_t>(lPort & 0xFFFF));
    bool bOk = false;
    if (::connect(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0) {
        vVxDiagLog(DIAG_STATUS, "That's funny, it opened immediately");
        bOk = true;
    } else if (errno == EINPROGRESS || errno == EINTR) {
        vVxDiagLog(DIAG_DISPLAY, "TCP connection in progress...");
        const int64_t lWait = 2LL * (pRtu->params.lTimeout > 0 ? pRtu->params.lTimeout : 0);
        struct pollfd pf{s, POLLOUT, 0};
        int r;
        do {
            r = ::poll(&pf, 1, lWait > INT32_MAX ? INT32_MAX : static_cast<int>(lWait));
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            vVxDiagLog(DIAG_ERROR, "Select() call failed on TCP connect: %m");
        } else if (r == 0) {
            errno = ETIMEDOUT;
            vVxDiagLog(DIAG_STATUS, "Timeout connection to RTU :%m");
        } else {
            int iErr = 0;
            socklen_t uLen = sizeof iErr;
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, &iErr, &uLen) < 0) {
                vVxDiagLog(DIAG_DISPLAY, "getsockopt() (SO_ERROR) failed: %m");
                iErr = -1;
            }
            bOk = iErr == 0;
        }
    } else {
        vVxDiagLog(DIAG_ERROR, "TCP connect call failed(%d) with...%m", errno);
    }
    fcntl(s, F_SETFL, iFlags);
    return bOk;
}

int iConnect(RtuNode* pRtu, const TcpView& v) {
    vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "Opening Socket for RTU %d", pRtu->lAddress);
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        vVxDiagLog(DIAG_ERROR, "Unable to open connection to RTU %d", pRtu->lAddress);
        return -1;
    }
    pRtu->wAddrIndex = static_cast<uint16_t>(pRtu->wAddrIndex + 1);
    if (pRtu->wAddrIndex >= v.uEntries) pRtu->wAddrIndex = 0;
    for (size_t i = pRtu->wAddrIndex; i < v.uEntries; ++i) {
        if (s < 0) {
            s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s < 0) {
                vSleepMs(pRtu->params.lTimeout);
                vVxDiagLog(DIAG_ERROR, "Unable to create iSocket. %m");
                continue;
            }
        }
        const uint8_t* e = v.pTable + i * TCP_ADDR_SIZE;
        saltrune::ByteReader r(e + 4, 4);
        const int32_t lPort = r.i32();
        vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "Connection[%d] to RTU %d @ %d.%d.%d.%d : %d",
                   static_cast<int>(i), pRtu->lAddress, e[0], e[1], e[2], e[3], lPort);
        if (bConnectOne(pRtu, s, e, lPort)) {
            pRtu->iHandle = s;
            pRtu->lIdleLeft = v.lIdle;
            pRtu->pCircuit->lSemOrCountdown = v.lIdle;
            vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "Successfully Connected, Socket=%d", s);
            vOpenSameCircuit(pRtu, static_cast<uint16_t>(i), e, lPort);
            vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "vOpenSameCircuit() OK");
            return 0;
        }
        vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_STATUS), "Failed connection loop=%d RTU-%d", static_cast<int>(i),
                   pRtu->lAddress);
        ::close(s);
        s = -1;
    }
    vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_ERROR), "Connection to RTU %d failed", pRtu->lAddress);
    if (s >= 0) ::close(s);
    return -1;
}

// Whatever the peer sent since the last exchange; false when the
// connection is no longer usable.
bool bFlushStale(RtuNode* pRtu) {
    uint8_t ab[FRAME_SIZE];
    long lFlushed = 0;
    for (int i = 0; i < FLUSH_READS_MAX; ++i) {
        const ssize_t n = ::recv(pRtu->iHandle, ab, sizeof ab, MSG_DONTWAIT);
        if (n > 0) {
            lFlushed += n;
            vSleepMs(11);
            continue;
        }
        if (n == 0) {
            vVxDiagLog(DIAG_DISPLAY, "Socket closed while flushing: %m");
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            vVxDiagLog(DIAG_STATUS, "Problem flushing socket: %m");
            return false;
        }
        break;
    }
    if (lFlushed > 1) vVxDiagLog(DIAG_STATUS, "Flushed %ld bytes", lFlushed);
    return true;
}

void vFailSend(RtuNode* pRtu) {
    const int s = pRtu->iHandle;
    vCloseSameCircuit(pRtu);
    vVxDiagLog(DIAG_STATUS, "Closing socket %d", s);
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
    vVxDiagLog(DIAG_STATUS, "Socket %d closed", s);
    pRtu->iHandle = -1;
}

// A receive that ends on a read: -1, with the connection closed unless
// the read only found nothing.
int iReadFailed(RtuNode* pRtu, ssize_t n) {
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        vRearmIdle(pRtu);
        return -1;
    }
    vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_ERROR), "Failed reading from RTU %d, closing connection",
               pRtu->lAddress);
    vDropConnection(pRtu);
    return -1;
}

bool bClosedForRecv(RtuNode* pRtu) {
    if (pRtu->iHandle >= 0) return false;
    vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_ERROR), "Receive requested on closed connection to RTU %d",
               pRtu->lAddress);
    return true;
}

// The first wait of a receive; false ends it with -1.
bool bFirstWait(RtuNode* pRtu, int iMs) {
    const int w = iWaitSocket(pRtu->iHandle, iMs);
    if (w == -2) vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_STATUS), "ERROR on Socket %d: %m", pRtu->iHandle);
    if (w == 0) vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_STATUS), "No data available from socket");
    return w == 1;
}

}  // namespace

int iSendMsg(RtuNode* pRtu, int iLen) {
    if (iLen < 1 || static_cast<size_t>(iLen) > FRAME_SIZE) {
        vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_ERROR), "Frame of %d bytes not sent to RTU %d", iLen, pRtu->lAddress);
        return -2;
    }
    int r;
    switch (pRtu->lCircuitType) {
    case CIRCUIT_SERIAL:
        r = iModSendCom(pRtu, iLen);
        break;
    case CIRCUIT_TCP:
        r = iModSendTcp(pRtu, iLen);
        break;
    case CIRCUIT_MBPLUS:
        r = iModSendMbp(pRtu, iLen);
        break;
    default:
        r = -1;
        break;
    }
    if (r != 0) return -2;
    gettimeofday(&_PollTime, nullptr);
    int iShown = iLen;
    if (pRtu->params.uFlags & RTUF_ASCII) iShown = uAsciitoMod(_pBfr, static_cast<uint16_t>(iLen));
    vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "Sending %d bytes", iShown);
    vVxDiagHex(uRtuDiag(uCat(pRtu), DIAG_DUMP), _pBfr, static_cast<uint16_t>(iShown));
    return 0;
}

int iRecvMsg(RtuNode* pRtu) {
    switch (pRtu->lCircuitType) {
    case CIRCUIT_TCP:
        return iModRecvTcp(pRtu);
    case CIRCUIT_MBPLUS:
        return iModRecvMbp(pRtu);
    case CIRCUIT_SERIAL:
        return iModRecvCom(pRtu);
    default:
        return -1;
    }
}

int iModSendTcp(RtuNode* pRtu, int iLen) {
    TcpView v;
    if (!bTcpView(pRtu, v) || v.uEntries == 0) {
        vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_ERROR), "No TCP address for RTU %d", pRtu->lAddress);
        return -1;
    }
    if (iLen < 0 || static_cast<size_t>(iLen) > FRAME_SIZE) return -1;

    const int32_t lNow = static_cast<int32_t>(time(nullptr));
    const int32_t lSince = lNow - pRtu->lLastSend;
    if (lSince >= 1 && lSince <= 3600) pRtu->lIdleLeft -= lSince;
    pRtu->lLastSend = lNow;
    if (pRtu->lIdleLeft < 0) {
        pRtu->lIdleLeft = 0;
        vDropConnection(pRtu);
    }

    if (pRtu->iHandle < 0) {
        if (iConnect(pRtu, v) < 0) return -1;
    } else if (!bFlushStale(pRtu)) {
        vFailSend(pRtu);
        return -1;
    }

    const uint8_t* pOut = _pBfr;
    size_t uOut = static_cast<size_t>(iLen);
    if ((pRtu->params.uFlags & RTUF_MBAP) && !_lPThruCmd) {
        pRtu->wTransaction = static_cast<uint16_t>(pRtu->wTransaction + 1);
        uOut = uModbusToOpenTcp(pRtu, _pBfr, static_cast<uint16_t>(iLen));
        pOut = _pBfr - FRAME_HEAD_ROOM;
        vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "Send SeqNo %d, %d bytes", pRtu->wTransaction,
                   static_cast<int>(uOut));
    }

    bool bFailed = _bUsedSigPipe != 0;
    _bUsedSigPipe = 0;
    // Half a frame on the wire would spoil the next one: all of it, or the
    // connection goes.
    if (!bFailed)
        bFailed = !bSendAll(pRtu->iHandle, pOut, uOut,
                            pRtu->params.lTimeout > SEND_WAIT_MIN_MS ? pRtu->params.lTimeout : SEND_WAIT_MIN_MS);
    if (bFailed) {
        vFailSend(pRtu);
        return -1;
    }
    return 0;
}

int iModRecvTcp(RtuNode* pRtu) {
    if (bClosedForRecv(pRtu)) return -1;
    const bool bMbap = (pRtu->params.uFlags & RTUF_MBAP) != 0;
    uint8_t* const pBase = bMbap ? _pBfr - FRAME_HEAD_ROOM : _pBfr;
    const size_t uHdr = bMbap ? FRAME_HEAD_ROOM : 0;
    const uint8_t bUnit = static_cast<uint8_t>(pRtu->lAddress);
    const uint8_t bFunc = static_cast<uint8_t>(pRtu->bLastFunction & 0x7F);

    size_t uHave = 0;
    int iWait = pRtu->params.lTimeout;
    bool bFirst = true;
    for (int iPass = 0;; ++iPass) {
        if (iPass >= RECV_PASSES_MAX) {
            vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_STATUS), "No reply from RTU %d among the traffic", pRtu->lAddress);
            return -1;
        }
        if (bFirst) {
            if (!bFirstWait(pRtu, iWait)) return -1;
        } else if (iWaitSocket(pRtu->iHandle, iWait) != 1) {
            return -1;
        }
        const ssize_t n = ::recv(pRtu->iHandle, pBase + uHave, FRAME_SIZE - uHave, MSG_DONTWAIT);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return iReadFailed(pRtu, n);
        }
        uHave += static_cast<size_t>(n);
        const size_t uBody = uHave > uHdr ? uHave - uHdr : 0;
        const uint8_t* b = pBase + uHdr;
        if ((uBody >= 1 && b[0] != bUnit) || (uBody >= 2 && (b[1] & 0x7F) != bFunc)) {
            uHave = 0;
            bFirst = true;
            iWait = pRtu->params.lTimeout;
            continue;
        }
        // A header or an address alone is not a reply yet.
        bool bDone = uBody == 2 || (uBody > 2 && (b[1] > 4 || uBody >= static_cast<size_t>(b[2]) + 3));
        if (bDone && bMbap) {
            // The length field tells when the whole reply is in.
            const size_t uWant = uHdr + ((static_cast<size_t>(pBase[4]) << 8) | pBase[5]);
            if (uWant > uHave && uWant <= FRAME_SIZE) bDone = false;
        } else if (!bMbap) {
            // An RTU frame is whole with its check bytes.
            const uint8_t f = uBody >= 2 ? b[1] : 0;
            const bool bKnown = (f & 0x80) || (f >= 1 && f <= 7) || f == 15 || f == 16;
            if (bKnown) {
                const size_t uWant = uRtuFrameLength(b, uBody);
                bDone = uWant != 0 && uBody >= uWant;
            }
        }
        if (bDone || uHave >= FRAME_SIZE) break;
        bFirst = false;
        iWait = REPLY_GAP_MS;
    }

    int iResult = static_cast<int>(uHave);
    if (!bMbap) {
        const size_t uWant = uRtuFrameLength(pBase, uHave);
        const size_t uFrame = uWant && uWant <= uHave ? uWant : uHave;
        if (uFrame < 4 || uVxCrc16(nullptr, pBase, static_cast<uint16_t>(uFrame), 0xFFFF) != 0) {
            vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "CRC error in reply of %d bytes from RTU %d",
                       static_cast<int>(uHave), pRtu->lAddress);
            vVxDiagHex(uRtuDiag(uCat(pRtu), DIAG_DUMP), pBase, static_cast<uint16_t>(uHave));
            wGarbage = static_cast<uint16_t>(uHave < sizeof abGarbage ? uHave : sizeof abGarbage);
            std::memcpy(abGarbage, pBase, wGarbage);
            vRearmIdle(pRtu);
            return -4;
        }
        iResult = static_cast<int>(uFrame);
    }
    if (bMbap) {
        iResult = wOpenTcpToModbus(pRtu, pBase, static_cast<uint16_t>(uHave));
        if (iResult >= 0)
            vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "Recv SeqNum %d, %d bytes", pRtu->wTransaction,
                       static_cast<int>(uHave));
    }
    vRearmIdle(pRtu);
    return iResult;
}

int iModRecvPassTcp(RtuNode* pRtu) {
    if (bClosedForRecv(pRtu)) return -1;
    if (!bFirstWait(pRtu, pRtu->params.lTimeout)) return -1;
    const int32_t lTmo = pRtu->params.lTimeout > 0 ? pRtu->params.lTimeout : 0;
    const long lGapUs = static_cast<long>(lTmo / 5000) * 1000000L + static_cast<long>(lTmo % 5000) * 100 + 1;
    size_t uHave = 0;
    for (;;) {
        const ssize_t n = ::recv(pRtu->iHandle, _pBfr + uHave, FRAME_SIZE - uHave, MSG_DONTWAIT);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            // Bytes already held make a reply; a read of nothing after them ends it.
            if (uHave > 0 && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            return iReadFailed(pRtu, n);
        }
        uHave += static_cast<size_t>(n);
        if (uHave <= 6 || uHave >= FRAME_SIZE) break;
        struct pollfd pf{pRtu->iHandle, POLLIN, 0};
        struct timespec ts{lGapUs / 1000000L, (lGapUs % 1000000L) * 1000L};
        int r;
        do {
            r = ::ppoll(&pf, 1, &ts, nullptr);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) break;
    }
    vRearmIdle(pRtu);
    return static_cast<int>(uHave);
}

}  // namespace master
