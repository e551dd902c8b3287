// The MPI link: S7 PDUs through a PC adapter on a serial line (the message
// forms are frame::mpi's). The adapter is initialised once per port, before
// its first connect; each connection then has its own references and
// message numbers. Every message waits at most the interface's time-out.
#include <cerrno>

#include "line.hpp"
#include "nodave.hpp"

namespace dave {

namespace {

using namespace frame::mpi;
using line::iSendAll;
using line::llNowMs;

// The ports whose adapter answered its initialisation, and the last
// connection reference handed out on each. The master's ports stay open
// for the life of the process, so a descriptor names its port.
struct Adapter {
    int fd = -1;
    uint8_t lastRef = 0;
};
constexpr size_t ADAPTERS_MAX = 32;
Adapter g_adapters[ADAPTERS_MAX];

Adapter* pAdapter(int fd) {
    for (Adapter& a : g_adapters)
        if (a.fd == fd) return &a;
    return nullptr;
}

Adapter* pNewAdapter(int fd) {
    for (Adapter& a : g_adapters)
        if (a.fd < 0) {
            a.fd = fd;
            a.lastRef = 0;
            return &a;
        }
    return nullptr;
}

long long llDeadline(const daveConnection* dc) { return llNowMs() + line::iTimeoutMs(dc); }

// The next byte of the line before tEnd, or negative. A read takes what
// has come; the rest waits in dc->ahead.
int iByte(daveConnection* dc, long long tEnd) {
    if (dc->aheadPos >= dc->aheadLen) {
        dc->aheadPos = dc->aheadLen = 0;
        for (;;) {
            const long long left = tEnd - llNowMs();
            if (left <= 0) return daveErrTimeout;
            const int w = line::xIo().iWait(dc->iface->fdRead, static_cast<int>(left));
            if (w < 0) return daveErrIo;
            if (w == 0) continue;
            const long k = line::xIo().lRead(dc->iface->fdRead, dc->ahead, sizeof dc->ahead);
            if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (k <= 0) return daveErrIo;
            dc->aheadLen = static_cast<size_t>(k);
            break;
        }
    }
    return dc->ahead[dc->aheadPos++];
}

int iSendByte(daveConnection* dc, uint8_t b) { return iSendAll(dc, &b, 1); }

// One message with the handshake: STX, the receiver's DLE, the message,
// the receiver's DLE. 0; daveErrProtocol when the adapter refused it.
int iSendMessage(daveConnection* dc, std::span<const uint8_t> body) {
    uint8_t abLine[2 * BODY_MAX + 3];
    const size_t n = uEncode(abLine, body);
    if (n == 0) return daveErrTooLong;
    const long long tEnd = llDeadline(dc);
    if (const int s = iSendByte(dc, STX); s < 0) return s;
    for (;;) {
        const int c = iByte(dc, tEnd);
        if (c < 0) return c;
        if (c == DLE) break;
        if (c == NAK) return daveErrProtocol;
        if (c == STX) return daveErrFrame;  // the adapter began a message of its own
        // anything else is noise before the adapter's answer
    }
    if (const int s = iSendAll(dc, abLine, n); s < 0) return s;
    const int c = iByte(dc, tEnd);
    if (c < 0) return c;
    if (c == DLE) return 0;
    return c == NAK ? daveErrProtocol : daveErrFrame;
}

// One message from the adapter into dc->frame: its length, or negative. A
// message that fails its check is refused with NAK.
int iRecvMessage(daveConnection* dc, long long tEnd) {
    for (;;) {
        const int c = iByte(dc, tEnd);
        if (c < 0) return c;
        if (c == STX) break;
    }
    if (const int s = iSendByte(dc, DLE); s < 0) return s;
    Receiver rx(std::span<uint8_t>(dc->frame, sizeof dc->frame < BODY_MAX ? sizeof dc->frame : BODY_MAX));
    for (;;) {
        const int c = iByte(dc, tEnd);
        if (c < 0) return c;
        if (!rx.bAdd(static_cast<uint8_t>(c))) break;
    }
    if (rx.state() != Receiver::State::Whole) {
        iSendByte(dc, NAK);
        return daveErrFrame;
    }
    if (const int s = iSendByte(dc, DLE); s < 0) return s;
    return static_cast<int>(rx.body().size());
}

Address xAddress(const daveConnection* dc) {
    Address a;
    a.dst = static_cast<uint8_t>(dc->MPIAdr);
    a.src = static_cast<uint8_t>(dc->iface->localMPI);
    a.dstRef = dc->mpiRemoteRef;
    a.srcRef = dc->mpiLocalRef;
    return a;
}

// The next bus message of this connection (from its PLC, to our address
// and reference) before tEnd; messages of other connections are passed over.
int iRecvOwn(daveConnection* dc, long long tEnd, Message& m) {
    for (;;) {
        const int k = iRecvMessage(dc, tEnd);
        if (k < 0) return k;
        if (!bParseMessage(std::span<const uint8_t>(dc->frame, static_cast<size_t>(k)), m)) return daveErrFrame;
        if (m.a.dst == dc->iface->localMPI && m.a.src == dc->MPIAdr && m.a.dstRef == dc->mpiLocalRef) return 0;
    }
}

int iInitAdapter(daveConnection* dc) {
    uint8_t ab[16];
    const size_t n = uInitBody(ab, dc->iface->localMPI, dc->iface->speed);
    if (const int s = iSendMessage(dc, std::span<const uint8_t>(ab, n)); s < 0) return s;
    const int k = iRecvMessage(dc, llDeadline(dc));
    if (k < 0) return k;
    if (iInitAnswer(std::span<const uint8_t>(dc->frame, static_cast<size_t>(k))) != 0) return daveErrFrame;
    return pNewAdapter(dc->iface->fdRead) ? 0 : daveErrTooLong;
}

int iMpiConnect(daveConnection* dc) {
    dc->aheadPos = 0;
    Adapter* ad = pAdapter(dc->iface->fdRead);
    if (!ad) {
        if (const int e = iInitAdapter(dc); e < 0) return e;
        ad = pAdapter(dc->iface->fdRead);
    }
    if (++ad->lastRef == 0) ad->lastRef = 1;  // reference 0 names no connection
    dc->mpiLocalRef = ad->lastRef;
    dc->mpiRemoteRef = 0;
    dc->mpiSendNr = 0;
    uint8_t ab[16];
    const size_t n = uConnectBody(ab, xAddress(dc), dc->rack, dc->slot);
    if (const int s = iSendMessage(dc, std::span<const uint8_t>(ab, n)); s < 0) return s;
    Message m;
    if (const int e = iRecvOwn(dc, llDeadline(dc), m); e < 0) return e;
    if (m.fn != FN_CONFIRM) return daveErrFrame;
    dc->mpiRemoteRef = m.a.srcRef;
    return 0;
}

int iSendAck(daveConnection* dc, uint8_t nr) {
    uint8_t ab[16];
    const size_t n = uAckBody(ab, xAddress(dc), nr);
    return iSendMessage(dc, std::span<const uint8_t>(ab, n));
}

// Our data message, the PLC's acknowledgement of it, the PLC's answer
// and our acknowledgement of that.
int iMpiJobOnce(daveConnection* dc, uint8_t rosctr, std::span<const uint8_t> param, std::span<const uint8_t> data,
            frame::Reply& out) {
    uint8_t abPdu[BODY_MAX];
    const size_t np = frame::uS7Pdu(abPdu, rosctr, dc->pduRef, param, data);
    if (np == 0) return daveErrTooLong;
    if (++dc->mpiSendNr == 0) dc->mpiSendNr = 1;
    uint8_t abBody[BODY_MAX];
    const size_t nb = uDataBody(abBody, xAddress(dc), dc->mpiSendNr, std::span<const uint8_t>(abPdu, np));
    if (nb == 0) return daveErrTooLong;
    if (const int s = iSendMessage(dc, std::span<const uint8_t>(abBody, nb)); s < 0) return s;
    const long long tEnd = llDeadline(dc);
    for (;;) {
        Message m;
        if (const int e = iRecvOwn(dc, tEnd, m); e < 0) return e;
        if (m.fn == FN_ACK) continue;  // the PLC took our job; its answer follows
        if (m.fn == FN_DISCONNECT) {
            dc->connected = false;
            return daveErrNotConnected;
        }
        if (m.fn != FN_DATA) continue;
        if (!frame::bParsePdu(m.pdu, out)) return daveErrFrame;
        if (const int s = iSendAck(dc, m.nr); s < 0) return s;
        if (out.ref == dc->pduRef) return 0;
        // the answer to an earlier job that gave up: acknowledged, passed over
    }
}

// A failed job leaves the connection to be made again at the next
// exchange; a job that got no answer in time may have met an adapter that
// was reset (it answers nothing before its initialisation), so the port's
// adapter is initialised again too.
int iMpiJob(daveConnection* dc, uint8_t rosctr, std::span<const uint8_t> param, std::span<const uint8_t> data,
            frame::Reply& out) {
    const int r = iMpiJobOnce(dc, rosctr, param, data, out);
    if (r < 0) {
        dc->connected = false;
        if (r == daveErrTimeout) daveMpiForgetAdapter(dc->iface->fdRead);
    }
    return r;
}

int iMpiDisconnect(daveConnection* dc) {
    uint8_t ab[16];
    const size_t n = uDisconnectBody(ab, xAddress(dc));
    if (iSendMessage(dc, std::span<const uint8_t>(ab, n)) < 0) return 0;
    const long long tEnd = llDeadline(dc);
    Message m;
    while (iRecvOwn(dc, tEnd, m) == 0 && m.fn != FN_DISCONNECTED) {
    }
    return 0;
}

}  // namespace

const LinkOps kMpiLink{iMpiConnect, iMpiJob, iMpiDisconnect, BODY_MAX - BUS_HEAD - 1};

void daveMpiForgetAdapter(int fd) {
    if (Adapter* a = pAdapter(fd)) *a = Adapter{};
}

}  // namespace dave
