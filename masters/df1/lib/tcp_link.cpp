// What the EtherNet/IP and CSP links share: the non-blocking connect, the
// walk over the RTU's address table and the shutdown.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "df1.hpp"
#include "io.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/net_socket.hpp"
#include "tcp_link.hpp"

namespace df1fam {

// Opens, feeds and ends an RTU's TCP connection. The connect walk tries the table's entries in
// order through the single-address connect, and the first descriptor obtained goes into iHandle
// and restarts the idle time. Failed attempts leave a fault on the RTU, except when no local
// socket could be had, and a null RTU gets only the log and the result. A failed send notes its
// fault but leaves the socket open, while the shutdown closes it and sets iHandle to -1, which
// CheckAlarm reads as nothing to age.
int iDF1ConnectTcp(const sockaddr_in& addr, int iTimeoutMs, RtuNode* pRtu) {
    static const char kFn[] = "iDF1ConnectTcp";
    using saltrune::net::ConnectEnd;
    const saltrune::net::ConnectHook hook{[](void*) { vVxDiagLog(DIAG_DISPLAY, "TCP connection in progress ..."); },
                                          nullptr};
    saltrune::net::ConnectOutcome o;
    const int fd = saltrune::net::iTcpConnect(addr, iTimeoutMs, o, {}, &hook);
    if (fd >= 0) return fd;
    switch (o.eEnd) {
    case ConnectEnd::NoSocket: saltrune::vDiagLogEach(DIAG_ERROR, "%s: Unable to open socket", kFn); return -1;
    case ConnectEnd::TimedOut:
        // The fault's detail is the time-out in milliseconds here, with a negative one noted as 0;
        // the other connect faults below carry the errno instead.
        if (pRtu) master::vNoteFault(pRtu, master::LinkFault::ConnectTimeout, iTimeoutMs < 0 ? 0 : iTimeoutMs);
        saltrune::vDiagLogEach(DIAG_STATUS, "%s: Timeout connecting to RTU", kFn);
        return -1;
    default: break;
    }
    if (pRtu)
        master::vNoteFault(pRtu, o.bRefused() ? master::LinkFault::Refused : master::LinkFault::ConnectFailed, o.iErrno);
    if (o.eEnd == ConnectEnd::WaitFailed)
        saltrune::vDiagLogEach(DIAG_ERROR, "%s: select call failed on TCP connect", kFn);
    else if (o.bInProgress)
        vVxDiagLog(DIAG_DISPLAY, "%s: connection error 0x%02x", kFn, o.iErrno);
    else
        vVxDiagLog(DIAG_DISPLAY, "TCP connect call failed with errno=0x%02x", o.iErrno);
    return -1;
}

void vDF1TcpShutdown(RtuNode* pRtu) {
    if (!pRtu) return;
    vVxDiagLog(DIAG_DISPLAY, "shutting down TCP connection to RTU %d", pRtu->lAddress);
    if (pRtu->iHandle >= 0) {
        ::shutdown(pRtu->iHandle, SHUT_RDWR);
        ::close(pRtu->iHandle);
    }
    // With -1 stored, a second shutdown skips the close and cannot hit a descriptor number that
    // the process has since reused.
    pRtu->iHandle = -1;
}

namespace tcp {

// The RTU must already have its Df1State, which is used unchecked, and no open handle, since a new
// descriptor simply overwrites iHandle.
bool bConnect(RtuNode* pRtu) {
    const Df1State* s = pDf1(pRtu);
    // Ten reply time-outs for the connect.
    const int iMs = static_cast<int>(s->params.uTimeout * 10 > 0x7FFFFFFFu ? 0x7FFFFFFF : s->params.uTimeout * 10);
    const auto& list = pRtu->tcp.addresses;
    // The limit applies to each address, not to the walk: with a reply time-out of 3000 ms and two
    // silent addresses, this can block for about 60 seconds.
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& e = list[i];
        const int iPort = static_cast<int>(e.port & 0xFFFF);
        vVxDiagLog(uDiag(pRtu, DIAG_DISPLAY), "Attempting TCP %d.%d.%d.%d:%d connection %d to RTU %d", e.ip[0], e.ip[1],
                   e.ip[2], e.ip[3], iPort, static_cast<int>(i), pRtu->lAddress);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(iPort));
        // The table holds the address bytes in network order already, so they are copied as they
        // are; only the port needs htons.
        std::memcpy(&a.sin_addr, e.ip, 4);
        // Set before the attempt, so it names the entry being tried when a fault is noted; the
        // node's own wAddrIndex changes only on success.
        pRtu->health.wAddrIndex = static_cast<uint16_t>(i);
        const int fd = iDF1ConnectTcp(a, iMs, pRtu);
        if (fd >= 0) {
            pRtu->iHandle = fd;
            pRtu->wAddrIndex = static_cast<uint16_t>(i);
            vTouch(pRtu);
            return true;
        }
    }
    vVxDiagLog(DIAG_DISPLAY, "TCP Connection to RTU %d failed", pRtu->lAddress);
    return false;
}

void vTouch(RtuNode* pRtu) { pRtu->lLastSend = static_cast<int32_t>(std::time(nullptr)); }

bool bSendAll(RtuNode* pRtu, const uint8_t* p, size_t n) {
    const Df1State* s = pDf1(pRtu);
    const int iMs = static_cast<int>(s->params.uTimeout) + 1000;
    if (io::bWriteAll(pRtu->iHandle, p, n, iMs)) return true;
    // errno is tested directly after the write, before another call can change it. Failures other
    // than these two count as not sent.
    const bool bClosed = errno == EPIPE || errno == ECONNRESET;
    master::vNoteFault(pRtu, bClosed ? master::LinkFault::Closed : master::LinkFault::NotSent);
    return false;
}

}  // namespace tcp

}  // namespace df1fam
