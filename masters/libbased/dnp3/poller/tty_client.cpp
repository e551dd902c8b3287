// The TCP client thread of a TCP channel: the connection to the
// outstation, the send and receive rings between it and the layer, and the
// answers to the outstation's link-status requests, which never reach the
// layer.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dnp_poller.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/dnp3_crc.hpp"
#include "saltrune/net_socket.hpp"

namespace master::dnp {

// The high and low bytes of the DNP3 CRC table, split by uCrc_init. They hold zeros until the
// client thread has started.
uint8_t XTABLE1[256];
uint8_t XTABLE2[256];

namespace {

uint8_t _abSendBuff[RING_SIZE];
uint8_t _abRecvBuff[RING_SIZE];
std::atomic<uint16_t> _uSendHead{0}, _uSendTail{0};
std::atomic<uint16_t> _uRecvHead{0}, _uRecvTail{0};
// Used by the client thread alone, so it needs no lock. Any value of 0 or less means not
// connected, and the loop then makes a new connection.
int _iSocket = 0;
uint8_t _abCircIpAd[4] = {};
std::atomic<uint16_t> _uCircPort{0};
std::atomic<int32_t> _lCircTTL{30};
std::atomic<int32_t> _lCircDelay{30};
// The connection's state for the RTUs' down lines: connected, and the
// errno of the last failed connect since the connection was lost (0: none
// yet, the outstation closed it).
std::atomic<bool> _bConnected{false};
std::atomic<bool> _bEverConnected{false};
std::atomic<int> _iConnectErr{0};
// A terminal server that never answers the connect cannot hold the thread
// past this; the circuit delay follows as after any failed connect.
constexpr int kConnectWaitMs = 10000;

// Unread bytes between tail and head, also across the wrap: head 3 with tail at RING_SIZE - 2
// gives 5. Equal indexes mean empty.
size_t uFill(uint16_t head, uint16_t tail) { return (head - tail + RING_SIZE) % RING_SIZE; }

// One writer per ring: a whole chunk goes in and the head is published once
// the bytes are in place; one that would overrun unread bytes is dropped
// with a log line and the unread bytes are kept.
size_t uRingPut(uint8_t* pRing, std::atomic<uint16_t>& head, const std::atomic<uint16_t>& tail, const uint8_t* p,
                size_t n, const char* sWhich) {
    const uint16_t h = head.load(), t = tail.load();
    // One slot stays free, because a completely full ring would have head equal to tail and look
    // empty.
    if (uFill(h, t) + n > RING_SIZE - 1) {
        saltrune::vDiagLogEach(DIAG_ERROR, "%s ring full: %d bytes dropped", sWhich, static_cast<int>(n));
        return 0;
    }
    for (size_t i = 0; i < n; ++i) pRing[(h + i) % RING_SIZE] = p[i];
    head.store(static_cast<uint16_t>((h + n) % RING_SIZE));
    return n;
}

// Matches a header-only frame with the 0x05 0x64 start, length 5 and control 0x49, which is a
// request for link status from the outstation. The caller must have ten bytes at p: eight of
// header and two of CRC.
bool bLinkStatusRequest(const uint8_t* p) {
    return p[0] == 0x05 && p[1] == 0x64 && p[2] == 5 && p[3] == 0x49 && saltrune::bDnp3CrcOk(p, 8);
}

// A short send counts as failure, since the rest of the frame would be lost, and the callers then
// close the connection. MSG_NOSIGNAL turns a broken pipe into an error return instead of SIGPIPE.
int iSendSocket(const uint8_t* p, size_t n) {
    const ssize_t r = send(_iSocket, p, n, MSG_NOSIGNAL);
    return r == static_cast<ssize_t>(n) ? 0 : -1;
}

void vClose() {
    _bConnected = false;
    if (_iSocket > 0) {
        shutdown(_iSocket, SHUT_RDWR);
        close(_iSocket);
    }
    _iSocket = 0;
}

void vSleepMs(long ms) {
    struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

void uCrc_init() {
    for (int i = 0; i < 256; ++i) {
        XTABLE1[i] = static_cast<uint8_t>(saltrune::DNP3_CRC_TABLE[i] >> 8);
        XTABLE2[i] = static_cast<uint8_t>(saltrune::DNP3_CRC_TABLE[i] & 0xFF);
    }
}

// Gives the CRC as two bytes, low byte first as DNP3 sends it.
void uGet_crc(const uint8_t* p, size_t n, uint8_t* pLo, uint8_t* pHi) {
    const uint16_t c = saltrune::uDnp3Crc(p, n);
    *pLo = static_cast<uint8_t>(c & 0xFF);
    *pHi = static_cast<uint8_t>(c >> 8);
}

// Callers hold _lockRecvs. Only whole frames go in.
size_t uWrite_TC_Buff(const uint8_t* p, size_t n) {
    return uRingPut(_abSendBuff, _uSendHead, _uSendTail, p, n, "Send");
}

size_t uRead_TC_Buff(uint8_t* p, size_t wanted) {
    const uint16_t head = _uRecvHead.load(), tail = _uRecvTail.load();
    const size_t n = std::min(wanted, uFill(head, tail));
    for (size_t i = 0; i < n; ++i) p[i] = _abRecvBuff[(tail + i) % RING_SIZE];
    // The tail moves after the copy, so the writer cannot reuse those slots while they are still
    // being read.
    _uRecvTail.store(static_cast<uint16_t>((tail + n) % RING_SIZE));
    return n;
}

// This thread alone writes the receive ring (the layer may fall behind).
size_t uPut_RC_Buff(const uint8_t* p, size_t n) {
    return uRingPut(_abRecvBuff, _uRecvHead, _uRecvTail, p, n, "Receive");
}

size_t uRecvRingFill() { return uFill(_uRecvHead.load(), _uRecvTail.load()); }

// Sends what was queued when head was read; later frames wait for the next pass. With the tail 4
// bytes before the end and head at 6, it sends 4 bytes and then 6. The tail moves after full
// success, so a failed send leaves the ring as it was.
bool bDrainSendRing(int (*sendFn)(const uint8_t*, size_t)) {
    const uint16_t head = _uSendHead.load(), tail = _uSendTail.load();
    if (head == tail) return true;
    bool ok;
    if (tail < head) {
        ok = sendFn(_abSendBuff + tail, head - tail) == 0;
    } else {
        // Past the end of the ring: two pieces, in order.
        ok = sendFn(_abSendBuff + tail, RING_SIZE - tail) == 0;
        if (ok && head != 0) ok = sendFn(_abSendBuff, head) == 0;
    }
    if (ok) _uSendTail.store(head);
    return ok;
}

// Answers a link-status request at the end and one at the front of a read, cuts them out of p, and
// returns the length left for the layer. 30 bytes with a request at each end leave 10. A failed
// send returns size_t(-1), which callers must test before using the length.
size_t uAnswerLinkStatus(uint8_t* p, size_t n, int (*sendFn)(const uint8_t*, size_t)) {
    auto answer = [&](const uint8_t* req) {
        // The reply swaps the address pairs: the request's source in bytes 6 and 7 becomes the
        // destination. Control 0x8B is the link status reply from the master side.
        uint8_t a[10] = {0x05, 0x64, 0x05, 0x8B, req[6], req[7], req[4], req[5], 0, 0};
        uGet_crc(a, 8, &a[8], &a[9]);
        const int r = sendFn(a, sizeof a);
        vVxDiagHex(DIAG_DUMP, a, sizeof a);
        return r;
    };
    // Needs more than ten bytes, so a read that is exactly one request is left to the front check
    // and answered once.
    if (n > 10 && bLinkStatusRequest(p + n - 10)) {
        if (answer(p + n - 10) < 0) return static_cast<size_t>(-1);
        vVxDiagLog(DIAG_DISPLAY, "Sending 10 Link ACK Bytes (End)");
        n -= 10;
    }
    if (n > 9 && bLinkStatusRequest(p)) {
        if (answer(p) < 0) return static_cast<size_t>(-1);
        vVxDiagLog(DIAG_DISPLAY, "Sending 10 Link ACK Bytes (Front) %d", 10);
        std::memmove(p, p + 10, n - 10);
        n -= 10;
    }
    return n;
}

void vSetTcpTarget(const uint8_t ip[4], uint16_t wPort, int32_t lInactivity) {
    // An inactivity of 4 or less becomes 30 seconds; 60 stays 60. The same value serves as idle
    // limit and as delay before reconnecting.
    const int32_t s = lInactivity <= 4 ? 30 : lInactivity;
    _lCircTTL = s;
    _lCircDelay = s;
    std::memcpy(_abCircIpAd, ip, 4);
    // Stored last, because a nonzero port is what releases the client thread. The address and
    // times must be in place by then.
    _uCircPort = wPort;
}

volatile std::sig_atomic_t _bPipeToLog = 0;

// Each pass checks the flags and the idle limit, connects if there is no socket, waits briefly for
// input, and then sends what the layer has queued. Replies and queued frames leave from this one
// thread, so a link-status reply cannot land inside a frame.
void* Dnp_TtyClient(void*) {
    _iSocket = 0;
    uCrc_init();
    int32_t lInactive = 0;
    bool bEverConnected = false;
    uint8_t sShortBuff[402];
    for (;;) {
        if (_bPipeToLog) {
            _bPipeToLog = 0;
            vVxDiagLog(DIAG_DISPLAY, "WRITING on Broken TCP Socket");
        }
        if (_uCircPort.load() == 0) {
            vSleepMs(50);
            continue;
        }
        if (__atomic_load_n(&_fReconfigure, __ATOMIC_ACQUIRE)) {
            if (_iSocket > 0) {
                vVxDiagLog(DIAG_DISPLAY, "Shutting down socket %d, Port=%d", _iSocket, _uCircPort.load());
                vClose();
            }
            // Once reconfiguration is flagged the thread parks here for good, so it makes no new
            // connection.
            for (;;) vSleepMs(750);
        }
        // The count grows by 45 for each pass, whatever the pass really took, and restarts when
        // the socket reports input. Whole-number division means a limit of 30 trips at 31000,
        // after 689 silent passes.
        if (lInactive / 1000 > _lCircTTL.load()) {
            vVxDiagLog(DIAG_DISPLAY, "Inactivity time %d expired", _lCircTTL.load());
            // Sends an idle connection down the same path as a broken pipe: close, wait out the
            // circuit delay, reconnect.
            _bUsedSigPipe = 2;
        }
        if (_bUsedSigPipe != 0) {
            vVxDiagLog(DIAG_DISPLAY, "Close broken pipe connection socket=%d", _iSocket);
            _bUsedSigPipe = 0;
            if (_iSocket > 0) {
                vClose();
                vVxDiagLog(DIAG_DISPLAY, "Connection delay of %d seconds....", _lCircDelay.load());
                vSleepMs(_lCircDelay.load() * 1000L);
                continue;
            }
        }
        if (_iSocket <= 0) {
            lInactive = 0;
            // Frames left from a lost connection are stale; those written
            // while the first connection is being made are not.
            if (bEverConnected) _uSendTail.store(_uSendHead.load());
            vVxDiagLog(DIAG_DISPLAY, "Attempting connection to %d.%d.%d.%d:%d", _abCircIpAd[0], _abCircIpAd[1],
                       _abCircIpAd[2], _abCircIpAd[3], _uCircPort.load());
            saltrune::net::ConnectOutcome o;
            const int s = saltrune::net::iTcpConnect(saltrune::net::xIpv4(_abCircIpAd, _uCircPort.load()),
                                                     kConnectWaitMs, o);
            if (s < 0 && o.eEnd == saltrune::net::ConnectEnd::NoSocket) {
                // Puts the connect's error back into errno so that %m in the log line prints it.
                errno = o.iErrno;
                saltrune::vDiagLogEach(DIAG_ERROR, "Unable to obtain socket for remote connection: %m");
                vSleepMs(_lCircDelay.load() * 1000L);
                continue;
            }
            if (s < 0) {
                _iConnectErr = o.iErrno;
                vSleepMs(30);
                vSleepMs(_lCircDelay.load() * 1000L);
                continue;
            }
            _iSocket = s;
            _iConnectErr = 0;
            _bConnected = true;
            _bEverConnected = true;
            vVxDiagLog(DIAG_DISPLAY, "Got connection to DNP Slave Port %d", _uCircPort.load());
            // Clears the ring again, because the layer may have queued frames during the
            // reconnect. On the first connection the flag is still false here, so the frames that
            // were waiting for it are kept.
            if (bEverConnected) _uSendTail.store(_uSendHead.load());
            bEverConnected = true;
        }
        lInactive += 45;
        struct pollfd pf{_iSocket, POLLIN, 0};
        // The 30 ms limit also paces sending: a frame queued during the wait goes out once poll
        // returns.
        const int pr = poll(&pf, 1, 30);
        if (pr < 0 && errno != EINTR) {
            saltrune::vDiagLogEach(DIAG_ERROR, "Error waiting on data: %m");
            vClose();
            continue;
        }
        if (pr > 0) {
            const ssize_t n = recv(_iSocket, sShortBuff, sizeof sShortBuff, MSG_DONTWAIT);
            // Zero bytes means the outstation closed the connection. An empty socket after a
            // wake-up is not an error and keeps it open.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                vVxDiagLog(DIAG_DISPLAY, "DNP receive failed. iResp=%d: %m", static_cast<int>(n));
                vClose();
                vSleepMs(30);
                continue;
            }
            lInactive = 0;
            if (n > 0) {
                const size_t left = uAnswerLinkStatus(sShortBuff, static_cast<size_t>(n), iSendSocket);
                if (left == static_cast<size_t>(-1)) {
                    vClose();
                    continue;
                }
                uPut_RC_Buff(sShortBuff, left);
            }
        }
        if (!bDrainSendRing(iSendSocket)) vClose();
    }
    return nullptr;
}

// Tells why the channel is down; lDetail carries an errno for ConnectFailed and is 0 otherwise. A
// failed connect is tested before Closed because it is the newer event: the stored errno is
// cleared on each successful connect. Before a target is set or a first attempt has ended, there
// is no fault to report.
LinkFault eTcpLinkFault(int32_t& lDetail) {
    lDetail = 0;
    if (_uCircPort.load() == 0 || _bConnected.load()) return LinkFault::None;
    const int e = _iConnectErr.load();
    if (e == ECONNREFUSED) return LinkFault::Refused;
    if (e != 0) {
        lDetail = e;
        return LinkFault::ConnectFailed;
    }
    return _bEverConnected.load() ? LinkFault::Closed : LinkFault::None;
}

}  // namespace master::dnp
