// The S7 layer's calls: one request, one answer, within the interface's
// time-out; reads and writes longer than the negotiated PDU are split.
// The ISO-on-TCP link is here; the MPI link is mpi_link.cpp.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <poll.h>
#include <unistd.h>

#include "line.hpp"
#include "nodave.hpp"

namespace dave {

namespace {

// Gives 1 when a read is due, 0 when nothing came and -1 on failure. A signal counts as nothing,
// so the caller works out the time left and waits again. A hang-up also gives 1; the read that
// follows shows it.
int iSysWait(int fd, int ms) {
    struct pollfd pf{fd, POLLIN, 0};
    const int r = ::poll(&pf, 1, ms);
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r > 0 ? 1 : 0;
}
// Callers look at errno after a negative result, so a replacement table has to set it too.
long lSysRead(int fd, uint8_t* p, size_t n) {
    const ssize_t k = ::read(fd, p, n);
    return k;
}
long lSysWrite(int fd, const uint8_t* p, size_t n) {
    const ssize_t k = ::write(fd, p, n);
    return k;
}

// One table serves all connections and no lock guards it, so it should be changed only while no
// call is running.
const Io* g_io = &kSystemIo;

}  // namespace

namespace line {

const Io& xIo() { return *g_io; }

// The monotonic clock keeps a change of the system time from stretching or cutting short a
// time-out.
long long llNowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000LL + t.tv_nsec / 1000000L;
}

// Rounds up, so 1500 microseconds become 2 ms and a short time-out does not shrink to 0. A missing
// interface or a value of 0 or less gives 1 ms, not an endless wait.
int iTimeoutMs(const daveConnection* dc) {
    const int us = dc->iface ? dc->iface->timeoutUs : 0;
    return us > 0 ? (us + 999) / 1000 : 1;
}

// A write may take only part of the bytes, so the loop goes on from uDone. The interface must be
// set; only the time-out lookup copes without one.
int iSendAll(daveConnection* dc, const uint8_t* p, size_t n) {
    const long long tEnd = llNowMs() + iTimeoutMs(dc);
    size_t uDone = 0;
    while (uDone < n) {
        const long k = g_io->lWrite(dc->iface->fdWrite, p + uDone, n - uDone);
        if (k > 0) {
            uDone += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        // k == 0 is tested first because errno says nothing in that case. Of the real errors only
        // a full send buffer is worth another try.
        if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return daveErrIo;
        if (llNowMs() >= tEnd) return daveErrTimeout;
        // Waits at most 10 ms for room. The result of poll is not needed: the next write shows how
        // things stand, and the deadline is looked at again if it is still blocked.
        struct pollfd pf{dc->iface->fdWrite, POLLOUT, 0};
        ::poll(&pf, 1, 10);
    }
    return 0;
}

}  // namespace line

namespace {

using line::iSendAll;
using line::iTimeoutMs;
using line::llNowMs;

// One whole TPKT into dc->frame before the deadline: its length, or
// negative. Each read takes what has come, up to the buffer: a frame is
// one wait and one read, and bytes behind it wait in dc->ahead for the
// next receive.
int iRecvFrame(daveConnection* dc, long long tEnd) {
    // The receiver fills dc->frame itself, the same buffer the request was built in, so the
    // request is gone once receiving starts.
    frame::TpktReceiver rx(std::span<uint8_t>(dc->frame, sizeof dc->frame));
    if (dc->aheadLen > 0) {
        const size_t k = dc->aheadLen;
        // The kept bytes are marked as used before they are judged, so a bad header among them is
        // not fed in again by the next receive. They may already hold a whole frame, and then the
        // loop below does not run.
        dc->aheadLen = 0;
        std::memcpy(rx.pNext(), dc->ahead, k);
        if (!rx.bAdd(k)) return daveErrFrame;
    }
    while (!rx.bWhole()) {
        // The time left is worked out anew in each round, so a peer that sends byte by byte cannot
        // push the deadline out.
        const long long left = tEnd - llNowMs();
        if (left <= 0) return daveErrTimeout;
        const int w = g_io->iWait(dc->iface->fdRead, static_cast<int>(left));
        if (w < 0) return daveErrIo;
        // Nothing came or a signal cut the wait short; the clock decides at the top of the loop.
        if (w == 0) continue;
        const long k = g_io->lRead(dc->iface->fdRead, rx.pNext(), rx.uRoom());
        if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // A read of 0 bytes means the other end has closed, which is an error in the middle of a
        // frame.
        if (k <= 0) return daveErrIo;
        if (!rx.bAdd(static_cast<size_t>(k))) return daveErrFrame;
    }
    // The surplus has to be saved now, since the next request is built over it in dc->frame.
    const std::span<const uint8_t> more = rx.surplus();
    std::memcpy(dc->ahead, more.data(), more.size());
    dc->aheadLen = more.size();
    return static_cast<int>(rx.frame().size());
}

// Sends the n bytes at dc->frame and takes the S7 answer to the same PDU
// reference; answers to earlier requests that gave up are passed over.
int iExchange(daveConnection* dc, size_t n, frame::Reply& out) {
    const uint16_t ref = dc->pduRef;
    if (const int s = iSendAll(dc, dc->frame, n); s < 0) return s;
    // The answer gets a full time-out of its own after the send. It is set once, outside the loop,
    // so late answers that are passed over do not extend it.
    const long long tEnd = llNowMs() + iTimeoutMs(dc);
    for (;;) {
        const int k = iRecvFrame(dc, tEnd);
        if (k < 0) return k;
        if (!frame::bParseReply(std::span<const uint8_t>(dc->frame, static_cast<size_t>(k)), out))
            return daveErrFrame;
        // If job 7 timed out and its answer turns up while job 8 is waiting, it is dropped here
        // and the next frame is read.
        if (out.ref == ref) return 0;
    }
}

// The views in out point into dc->frame and hold only until the next send or receive on this
// connection. param and data must lie outside that buffer, since the request is built there.
int iIsoJob(daveConnection* dc, uint8_t rosctr, std::span<const uint8_t> param, std::span<const uint8_t> data,
            frame::Reply& out) {
    const size_t n = frame::uS7Frame(std::span<uint8_t>(dc->frame, sizeof dc->frame), rosctr, dc->pduRef, param, data);
    if (n == 0) return daveErrTooLong;
    return iExchange(dc, n, out);
}

// TPKT/COTP connection request and confirm.
int iIsoConnect(daveConnection* dc) {
    frame::Tsaps t = frame::xTsapsFromRack(dc->rack, dc->slot);
    if (dc->iface->protocol == daveProtoISOTCP243) {
        // The CP 243 names its TSAPs; unusable texts keep the rack/slot pair.
        uint16_t wLocal = 0, wRemote = 0;
        // Both texts must be readable before either is used. They go through local variables
        // because the first may succeed when the second fails, and a mixed pair must not be sent.
        if (frame::bTsapFromText(dc->iface->localTsap, wLocal) && frame::bTsapFromText(dc->iface->remoteTsap, wRemote)) {
            t.wLocal = wLocal;
            t.wRemote = wRemote;
        }
    }
    const size_t n = frame::uConnectRequest(std::span<uint8_t>(dc->frame, sizeof dc->frame), t);
    if (const int s = iSendAll(dc, dc->frame, n); s < 0) return s;
    // The confirm carries no S7 PDU reference, so it is received directly and not through
    // iExchange.
    const int k = iRecvFrame(dc, llNowMs() + iTimeoutMs(dc));
    if (k < 0) return k;
    if (!frame::bConnectConfirm(std::span<const uint8_t>(dc->frame, static_cast<size_t>(k)))) return daveErrFrame;
    return 0;
}

// ISO-on-TCP has no disconnect of its own: the caller closes the socket.
int iIsoDisconnect(daveConnection*) { return 0; }

// The one way to the link for every S7 job: checks the connection and the size, numbers the job
// and hands it on. Negative results come from this layer; a refusal by the PLC is still inside out
// and is read by the caller.
int iJob(daveConnection* dc, uint8_t rosctr, std::span<const uint8_t> param, std::span<const uint8_t> data,
         frame::Reply& out) {
    if (!dc || !dc->iface || !dc->iface->link) return daveErrArgs;
    if (!dc->connected) return daveErrNotConnected;
    // The limit covers the whole S7 PDU, including the job header, but not the headers the link
    // puts around it.
    if (frame::S7_JOB_HEAD + param.size() + data.size() > static_cast<size_t>(dc->maxPDUlength)) return daveErrTooLong;
    // Each job gets a new reference before it is sent; this is what lets iExchange tell a late
    // answer from the one it waits for.
    ++dc->pduRef;
    return dc->iface->link->iJob(dc, rosctr, param, data, out);
}

// Called before a read starts, so that after a failure daveGetSeconds cannot take values from an
// older answer.
void vNoAnswer(daveConnection* dc) {
    dc->AnswLen = 0;
    dc->resultPointer = nullptr;
    dc->getPos = 0;
}

// Sends one item and waits for its verdict: 0, negative for a failure on the way, positive for a
// code from the PLC.
int iWriteItem(daveConnection* dc, const frame::Item& it, std::span<const uint8_t> bytes) {
    uint8_t abParam[16];
    uint8_t abData[FRAME_MAX];
    const size_t np = frame::uWriteParam(abParam, it);
    const size_t nd = frame::uWriteData(abData, it, bytes);
    // A length of 0 means that the parameter or the data did not fit.
    if (!np || !nd) return daveErrTooLong;
    frame::Reply r;
    if (const int e = iJob(dc, frame::ROSCTR_JOB, std::span<const uint8_t>(abParam, np),
                           std::span<const uint8_t>(abData, nd), r);
        e < 0)
        return e;
    return frame::iWriteItem(r);
}

}  // namespace

const Io kSystemIo{iSysWait, lSysRead, lSysWrite};
// The last value is the largest S7 PDU this link can carry, the frame buffer less the TPKT and
// COTP headers. daveConnectPLC caps the negotiated length with it.
const LinkOps kIsoTcpLink{iIsoConnect, iIsoJob, iIsoDisconnect,
                          sizeof daveConnection::frame - frame::TPKT_HEAD - frame::COTP_DT_HEAD};
// Null puts the system's calls back.
void vSetIo(const Io* io) { g_io = io ? io : &kSystemIo; }

daveInterface* daveNewInterface(int fdRead, int fdWrite, const char* name, int localMPI, int protocol, int speed) {
    auto* di = new (std::nothrow) daveInterface;
    if (!di) return nullptr;
    di->fdRead = fdRead;
    di->fdWrite = fdWrite;
    std::strncpy(di->name, name ? name : "", sizeof di->name - 1);
    di->localMPI = localMPI;
    di->protocol = protocol;
    di->speed = speed;
    // Every protocol other than MPI gets the ISO-on-TCP link, unknown numbers included.
    di->link = protocol == daveProtoMPI ? &kMpiLink : &kIsoTcpLink;
    return di;
}

void daveFreeInterface(daveInterface* di) { delete di; }

void daveSetTimeout(daveInterface* di, int timeoutUs) {
    if (di) di->timeoutUs = timeoutUs;
}

// Only stores the settings; nothing is sent before daveConnectPLC. The interface is kept as a
// pointer and used by later calls, so it has to outlive the connection.
daveConnection* daveNewConnection(daveInterface* di, int MPI, int rack, int slot) {
    auto* dc = new (std::nothrow) daveConnection;
    if (!dc) return nullptr;
    dc->iface = di;
    dc->MPIAdr = MPI;
    dc->rack = rack;
    dc->slot = slot;
    return dc;
}

void daveFreeConnection(daveConnection* dc) { delete dc; }

int daveSetRoutingDestination(daveConnection* dc, int subnetFirst, int subnetSecond, int addrLen,
                              const uint8_t* plcAddress) {
    if (!dc || addrLen < 0 || (addrLen > 0 && !plcAddress)) return daveErrArgs;
    dc->routingSubnetFirst = subnetFirst;
    dc->routingSubnetSecond = subnetSecond;
    dc->routed = true;
    return 0;
}

// Connects in two steps: the link's own connection first, then the S7 setup job that settles the
// PDU length. The old state is cleared at the start, so a failed attempt does not leave the
// connection marked as usable.
int daveConnectPLC(daveConnection* dc) {
    if (!dc || !dc->iface) return daveErrArgs;
    dc->connected = false;
    dc->maxPDUlength = 0;
    dc->aheadLen = 0;  // a new connection: nothing of the old one is read on
    if (!dc->iface->link) return daveErrArgs;
    if (const int e = dc->iface->link->iConnect(dc); e < 0) return e;
    // Setup Communication: the job may be as long as the smallest PDU.
    dc->connected = true;
    // iJob refuses a job without the connected flag or beyond the PDU length, so both are set
    // provisionally for the setup job. The flag is taken back if the setup fails.
    dc->maxPDUlength = static_cast<int>(MIN_PDU);
    uint8_t abParam[8];
    // The request is kept within what one frame of this layer holds.
    const int iAsk = dc->PDUrequest > 0 ? std::clamp<int>(dc->PDUrequest, static_cast<int>(MIN_PDU), 4096) : static_cast<int>(DEFAULT_PDU);
    // A PDUrequest of 0 or less asks for the default; other values are brought into the range from
    // MIN_PDU to 4096. The parameter fills the 8 bytes exactly, so the array is passed on whole.
    frame::uSetupParam(abParam, static_cast<uint16_t>(iAsk));
    frame::Reply r;
    if (const int e = iJob(dc, frame::ROSCTR_JOB, abParam, {}, r); e < 0) {
        dc->connected = false;
        return e;
    }
    // A refused setup gives 0 here and ends in the same branch as a length that is too small.
    const uint16_t wPdu = frame::wSetupPdu(r);
    // Anything below what one item's header takes cannot carry a job.
    if (wPdu < 64) {
        dc->connected = false;
        dc->maxPDUlength = 0;
        return daveErrFrame;
    }
    // The peer may grant more than the link's buffer can take, so the smaller of the two counts.
    dc->maxPDUlength = std::min<int>(wPdu, static_cast<int>(dc->iface->link->uPduMax));
    return 0;
}

// The link is told only if a connection stands, and its result is not used: the local state is
// cleared either way.
int daveDisconnectPLC(daveConnection* dc) {
    if (!dc) return daveErrArgs;
    if (dc->connected && dc->iface && dc->iface->link) dc->iface->link->iDisconnect(dc);
    dc->connected = false;
    dc->aheadLen = 0;
    vNoAnswer(dc);
    return 0;
}

// Collects the pieces in dc->result and publishes the answer only when all have arrived. After an
// error the caller's buffer is untouched and no answer is set.
int daveReadBytes(daveConnection* dc, int area, int DB, int start, int len, void* buffer) {
    if (!dc) return daveErrArgs;
    vNoAnswer(dc);
    if (len <= 0 || start < 0) return daveErrArgs;
    if (static_cast<size_t>(len) > sizeof dc->result) return daveErrTooLong;
    const bool bTc = frame::bIsTimerOrCounter(area);
    size_t uRoom = frame::uReadRoom(static_cast<size_t>(dc->maxPDUlength));
    // An even room keeps a piece from ending inside a 2-byte element: 221 becomes 220.
    if (bTc) uRoom &= ~size_t{1};
    // Without a connection a room of 0 is let through, so that iJob can report the missing
    // connection and not a length error.
    if (dc->connected && uRoom == 0) return daveErrTooLong;
    size_t uDone = 0;
    while (uDone < static_cast<size_t>(len)) {
        // A room of 0 is replaced by the full length, since a piece of 0 bytes would never advance
        // the loop.
        const size_t uChunk = std::min(uRoom ? uRoom : static_cast<size_t>(len), static_cast<size_t>(len) - uDone);
        frame::Item it;
        it.area = area;
        it.db = DB;
        // Timers and counters are addressed and counted in 2-byte elements.
        it.start = bTc ? start + static_cast<int>(uDone / 2) : start + static_cast<int>(uDone);
        // An odd length is rounded up to whole elements: for 5 bytes, 3 elements are requested.
        // After 220 bytes from timer 10 the next piece starts at timer 10 + 110 = 120.
        it.len = bTc ? static_cast<int>((uChunk + 1) / 2) : static_cast<int>(uChunk);
        uint8_t abParam[16];
        const size_t np = frame::uReadParam(abParam, it);
        frame::Reply r;
        if (const int e = iJob(dc, frame::ROSCTR_JOB, std::span<const uint8_t>(abParam, np), {}, r); e < 0) return e;
        std::span<const uint8_t> bytes;
        const int rc = frame::iReadItem(r, bytes);
        if (rc != 0) return rc;
        // An answer longer than the piece is accepted, because the rounding above can bring one
        // byte extra; only uChunk bytes are copied. A shorter one would leave a gap.
        if (bytes.size() < uChunk || bytes.size() > sizeof dc->result - uDone) return daveErrFrame;
        std::memcpy(dc->result + uDone, bytes.data(), uChunk);
        uDone += uChunk;
    }
    dc->AnswLen = len;
    dc->resultPointer = dc->result;
    dc->getPos = 0;
    if (buffer) std::memcpy(buffer, dc->result, static_cast<size_t>(len));
    return 0;
}

// Long writes go out piece by piece and stop at the first error. Pieces already accepted stay
// written in the PLC, so a failed call may have changed part of the range.
int daveWriteBytes(daveConnection* dc, int area, int DB, int start, int len, const void* buffer) {
    if (!dc || len <= 0 || start < 0 || !buffer) return daveErrArgs;
    const bool bTc = frame::bIsTimerOrCounter(area);
    size_t uRoom = frame::uWriteRoom(static_cast<size_t>(dc->maxPDUlength));
    if (bTc) uRoom &= ~size_t{1};
    if (dc->connected && uRoom == 0) return daveErrTooLong;
    const auto* p = static_cast<const uint8_t*>(buffer);
    size_t uDone = 0;
    while (uDone < static_cast<size_t>(len)) {
        const size_t uChunk = std::min(uRoom ? uRoom : static_cast<size_t>(len), static_cast<size_t>(len) - uDone);
        frame::Item it;
        it.area = area;
        it.db = DB;
        it.start = bTc ? start + static_cast<int>(uDone / 2) : start + static_cast<int>(uDone);
        it.len = bTc ? static_cast<int>((uChunk + 1) / 2) : static_cast<int>(uChunk);
        if (const int rc = iWriteItem(dc, it, std::span<const uint8_t>(p + uDone, uChunk)); rc != 0) return rc;
        uDone += uChunk;
    }
    return 0;
}

namespace {
// The item addresses the single bit, so the byte is not read first and its other bits are not
// sent.
int iBit(daveConnection* dc, int area, int DB, int byteAdr, int bitAdr, uint8_t v) {
    if (!dc || byteAdr < 0 || bitAdr < 0 || bitAdr > 7) return daveErrArgs;
    frame::Item it;
    it.area = area;
    it.db = DB;
    it.start = byteAdr;
    it.bit = bitAdr;
    it.len = 1;
    it.bBit = true;
    return iWriteItem(dc, it, std::span<const uint8_t>(&v, 1));
}
}  // namespace

int daveSetBit(daveConnection* dc, int area, int DB, int byteAdr, int bitAdr) {
    return iBit(dc, area, DB, byteAdr, bitAdr, 1);
}
int daveClrBit(daveConnection* dc, int area, int DB, int byteAdr, int bitAdr) {
    return iBit(dc, area, DB, byteAdr, bitAdr, 0);
}

// The first request names the list; each later one only asks for the next unit by sequence number.
// Reading ends at the last unit, when dc->result is full or after 32 units, and what was gathered
// by then is returned as success.
int daveReadSZL(daveConnection* dc, int ID, int index, void* buffer, int buflen) {
    if (!dc) return daveErrArgs;
    vNoAnswer(dc);
    // Sized for the follow-up parameter of 12 bytes and the first request's 8 bytes of data.
    uint8_t abParam[12], abData[8];
    size_t np = frame::uSzlParam(abParam);
    size_t nd = frame::uSzlData(abData, static_cast<uint16_t>(ID), static_cast<uint16_t>(index));
    size_t uHave = 0;
    // A long list comes in data units; a peer that never ends it is cut off.
    for (int iUnit = 0; iUnit < 32; ++iUnit) {
        frame::Reply r;
        if (const int e = iJob(dc, frame::ROSCTR_USERDATA, std::span<const uint8_t>(abParam, np),
                               std::span<const uint8_t>(abData, nd), r);
            e < 0)
            return e;
        std::span<const uint8_t> bytes;
        bool bMore = false;
        uint8_t seq = 0;
        if (const int rc = frame::iUserDataPayload(r, 4, bytes, &bMore, &seq); rc != 0) return rc;
        // A unit that does not fit is cut at the end of dc->result.
        const size_t k = std::min(bytes.size(), sizeof dc->result - uHave);
        std::memcpy(dc->result + uHave, bytes.data(), k);
        uHave += k;
        if (!bMore || uHave >= sizeof dc->result) break;
        np = frame::uSzlNextParam(abParam, seq);
        nd = frame::uClockData(abData);  // "no data" item
    }
    // This is the length held in dc->result. It can exceed buflen, in which case the caller's
    // buffer has only the beginning.
    dc->AnswLen = static_cast<int>(uHave);
    dc->resultPointer = dc->result;
    dc->getPos = 0;
    if (buffer && buflen > 0) std::memcpy(buffer, dc->result, std::min(uHave, static_cast<size_t>(buflen)));
    return 0;
}

// Leaves the clock's bytes undecoded in dc->result. The read position is already 0 from vNoAnswer.
int daveReadPLCTime(daveConnection* dc) {
    if (!dc) return daveErrArgs;
    vNoAnswer(dc);
    uint8_t abParam[8], abData[4];
    frame::uClockParam(abParam);
    frame::uClockData(abData);
    frame::Reply r;
    if (const int e = iJob(dc, frame::ROSCTR_USERDATA, abParam, abData, r); e < 0) return e;
    std::span<const uint8_t> bytes;
    if (const int rc = frame::iUserDataPayload(r, 7, bytes); rc != 0) return rc;
    const size_t k = std::min(bytes.size(), sizeof dc->result);
    std::memcpy(dc->result, bytes.data(), k);
    dc->AnswLen = static_cast<int>(k);
    dc->resultPointer = dc->result;
    return 0;
}

// Reads a 16-bit S5 time: bits 12 and 13 pick the base, the low 12 bits are three BCD digits.
// 0x2127 has base 2 (1 s) and digits 127, so 127 seconds. Two bytes must be readable at p.
float daveGetSecondsAt(const uint8_t* p) {
    const unsigned w = (static_cast<unsigned>(p[0]) << 8) | p[1];
    static constexpr float kBase[4] = {0.01f, 0.1f, 1.0f, 10.0f};
    const unsigned v = ((w >> 8) & 0xF) * 100 + ((w >> 4) & 0xF) * 10 + (w & 0xF);
    return static_cast<float>(v) * kBase[(w >> 12) & 3];
}

float daveGetSeconds(daveConnection* dc) {
    // With fewer than two bytes left this returns 0, which looks the same as a time of zero; the
    // position then stays where it is.
    if (!dc || !dc->resultPointer || dc->getPos + 2 > static_cast<size_t>(dc->AnswLen)) return 0.0f;
    const float f = daveGetSecondsAt(dc->resultPointer + dc->getPos);
    dc->getPos += 2;
    return f;
}

// Negative codes come from this layer, positive ones from the PLC. Codes without a text of their
// own are told apart by sign alone.
const char* daveStrerror(int code) {
    switch (code) {
    case 0: return "ok";
    case daveErrTimeout: return "no answer in time";
    case daveErrIo: return "connection failed";
    case daveErrFrame: return "unexpected answer";
    case daveErrTooLong: return "request too long";
    case daveErrNotConnected: return "not connected";
    case daveErrProtocol: return "the MPI adapter refused the message";
    case daveErrArgs: return "bad arguments";
    case 0x05: return "address out of range";
    case 0x06: return "data type not supported";
    case 0x07: return "data type inconsistent";
    case 0x0A: return "object does not exist";
    default: return code > 0 ? "the PLC refused the item" : "failed";
    }
}

}  // namespace dave
