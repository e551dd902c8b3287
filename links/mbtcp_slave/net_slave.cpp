/*
 * Receives Modbus requests from a TCP connection, in MBAP or RTU framing, and frames the answers.
 * iRecvMsg waits for the first byte, then RequestCutter cuts one request out of the bytes buffered
 * in the Link, and an accept step answers it on the spot, drops it or hands it to the caller.
 * Bytes behind the request stay in the Link for the next call. The MBAP header also stays there,
 * because the answer needs its transaction number, so an answer must be framed before the next
 * receive.
 */
#include "net_slave.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/rtos.hpp"

namespace mbtcp {

namespace {
// Lines a peer's bytes cause, one a minute per kind.
saltrune::DiagRate xRate_invalid("MbTcpSlaved.invalid", true);
saltrune::DiagRate xRate_cmd("MbTcpSlaved.cmd", true);
saltrune::DiagRate xRate_cmd91("MbTcpSlaved.cmd91", true);
saltrune::DiagRate xRate_unattached("MbTcpSlaved.unattached", true);
saltrune::DiagRate xRate_preamble("MbTcpSlaved.preamble", true);
saltrune::DiagRate xRate_mbap("MbTcpSlaved.mbap", true);
using saltrune::vDiagLogRated;
}  // namespace

using namespace saltrune::modbus;

// ---- the socket below the receiver

int SocketIo::iWait(int iMs) {
    pollfd p{iSock_, POLLIN, 0};
    for (;;) {
        // A negative time would make poll wait without end, so it counts as zero. Hang-ups and
        // errors also give 1; the receive that follows tells which it was.
        const int rc = poll(&p, 1, iMs < 0 ? 0 : iMs);
        if (rc < 0 && errno == EINTR) continue;
        return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
    }
}

ssize_t SocketIo::lRecv(uint8_t* p, size_t n) {
    for (;;) {
        const ssize_t k = recv(iSock_, p, n, MSG_DONTWAIT);
        if (k >= 0) return k;
        if (errno == EINTR) continue;
        // Results below zero are -1 for nothing there yet and -2 for a failure with errno set;
        // zero is the peer's close.
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
    }
}

ssize_t SocketIo::lRecvWithin(uint8_t* p, size_t n, int iMs) {
    if (iMs <= 0) {
        const ssize_t k = lRecv(p, n);
        // Here an empty socket means the time is up, which this method reports as -3. Zero must
        // not reach SO_RCVTIMEO, where it means no time-out at all.
        return k == -1 ? -3 : k;
    }
    if (eTimed_ == Timed::Unknown) {
        const int fl = fcntl(iSock_, F_GETFL);
        // The socket option works only on a blocking socket. A non-blocking one would return
        // EAGAIN at once, and that would be read as an expired wait.
        eTimed_ = fl >= 0 && !(fl & O_NONBLOCK) ? Timed::Yes : Timed::No;
    }
    // The last value set is remembered, which saves a system call while the wait stays the same.
    // For 2500 ms the timeval is 2 s and 500000 us.
    if (eTimed_ == Timed::Yes && iMs != iTimeoutMs_) {
        const timeval tv{iMs / 1000, (iMs % 1000) * 1000};
        if (setsockopt(iSock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0)
            iTimeoutMs_ = iMs;
        else
            eTimed_ = Timed::No;
    }
    if (eTimed_ == Timed::No) return NetIo::lRecvWithin(p, n, iMs);
    for (;;) {
        const ssize_t k = recv(iSock_, p, n, 0);
        if (k >= 0) return k;
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? -3 : -2;
    }
}

bool SocketIo::bSend(const uint8_t* p, size_t n) { return bSendAll(iSock_, p, n); }

int64_t SocketIo::llNowMs() { return llMonoMs(); }

void SocketIo::vPauseMs(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the time left back into t, so a signal does not lengthen the pause.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// ---- cutting a request out of the stream

size_t RequestCutter::uFeed(const uint8_t* p, size_t n) {
    size_t used = 0;
    // Stops as soon as the request has ended, even with input left. The caller advances by the
    // returned count, so a following request is not lost.
    while (used < n && !bEnded()) {
        if (bMbap_ && state_ == RxState::Head) {
            const size_t k = std::min(n - used, MBAP_HEAD - uHeadHeld_);
            std::memcpy(pHead_ + uHeadHeld_, p + used, k);
            uHeadHeld_ += k;
            used += k;
            if (uHeadHeld_ < MBAP_HEAD) break;
            // The header is judged before the function: a length the buffer
            // cannot take, or another protocol, ends the stream here.
            saltrune::ByteReader r(pHead_, MBAP_HEAD);
            MbapHead h;
            h.bRead(r);
            if (h.uProtocol != 0) {
                fault_ = RxFault::NotModbus;
                state_ = RxState::Broken;
            } else if (!h.bPlausible(BUF_SIZE)) {
                fault_ = RxFault::BadLength;
                state_ = RxState::Broken;
            } else {
                // The length field counts from the unit address on, so the body goes to pBuf_ with
                // the address in its first byte.
                uWant_ = h.uLength;
                state_ = RxState::Body;
            }
            continue;
        }
        if (!bMbap_ && state_ == RxState::Head) {
            // Nothing is asked for yet, so vDecideRtu is called before a byte is taken, to say how
            // many it needs.
            if (uNeed_ == 0) {
                vDecideRtu();
                continue;
            }
            const size_t k = std::min(n - used, uNeed_);
            std::memcpy(pBuf_ + uHeld_, p + used, k);
            uHeld_ += k;
            used += k;
            uNeed_ -= k;
            // Deciding at once lets a frame that is already whole end here; waiting for another
            // byte would hold it up until the next request.
            if (uNeed_ == 0) vDecideRtu();
            continue;
        }
        // Body: exactly the rest of this request.
        const size_t k = std::min(n - used, uWant_ - uHeld_);
        std::memcpy(pBuf_ + uHeld_, p + used, k);
        uHeld_ += k;
        used += k;
        if (uHeld_ == uWant_) state_ = RxState::Done;
    }
    return used;
}

// The RTU frame's length from what is held, or how much more it takes.
void RequestCutter::vDecideRtu() {
    const FrameLen x = xRequestLength({pBuf_, uHeld_}, RTU_FORMS);
    switch (x.eState) {
        case LenState::More:
            uNeed_ = x.uBytes;
            return;
        case LenState::Foreign:
            state_ = RxState::Unknown;
            return;
        case LenState::Known:
            // The two bytes added are the CRC. A read of registers has 6 bytes before it, so
            // uWant_ becomes 8.
            uWant_ = x.uBytes + 2;
            if (uWant_ > BUF_SIZE) {
                fault_ = RxFault::TooLong;
                state_ = RxState::Broken;
            } else {
                // Whatever has been held so far counts towards the frame, so the body step copies
                // just the difference.
                state_ = uHeld_ == uWant_ ? RxState::Done : RxState::Body;
            }
            return;
    }
}

namespace {

int iIdleMs(const Link& l) {
    // The product is taken in 64 bits and capped: 3000000 s would be 3000000000 ms, more than an
    // int can hold.
    const uint64_t ms = static_cast<uint64_t>(l.uIdleSeconds) * 1000u;
    return ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// How long the rest of a request may take after its first byte.
int iRestMs(const Link& l) { return std::clamp(iIdleMs(l), FRAG_WAIT_MS, REQUEST_LIMIT_MS); }

// Makes bytes available in the link's input, waiting until llEnd at most.
// False when none came (errno: ETIMEDOUT, ECONNRESET for the peer's close,
// or the failure's own).
bool bFill(Link& l, NetIo& io, int64_t llEnd) {
    for (;;) {
        // Input left from the last receive is used first, so a request sent together with the one
        // before it does not wait for the socket.
        if (l.uInHead < l.uInTail) return true;
        l.uInHead = l.uInTail = 0;
        // The time left is worked out again in each round, so bytes arriving one by one do not
        // extend the deadline.
        const int64_t left = std::max<int64_t>(0, llEnd - io.llNowMs());
        const ssize_t k = io.lRecvWithin(l.abIn, sizeof l.abIn, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (k == -3) {
            errno = ETIMEDOUT;
            return false;
        }
        if (k > 0) {
            l.uInTail = static_cast<size_t>(k);
            continue;
        }
        if (k == 0) {
            l.bPeerClosed = true;
            errno = ECONNRESET;
            return false;
        }
        if (k == -2) {
            // A host that resets instead of closing has ended the connection all the same.
            if (errno == ECONNRESET) l.bPeerClosed = true;
            return false;
        }
        // Reached when the receive had nothing yet but did not report a time-out; the loop goes on
        // until the deadline.
        if (left == 0) {
            errno = ETIMEDOUT;
            return false;
        }
    }
}

// Feeds the cutter until the request has ended or llEnd has passed.
bool bCut(Link& l, NetIo& io, RequestCutter& c, int64_t llEnd) {
    // Keeps the waiting line to one per request, however many pieces it comes in.
    bool bSaid = false;
    for (;;) {
        l.uInHead += c.uFeed(l.abIn + l.uInHead, l.uInTail - l.uInHead);
        if (c.bEnded()) return true;
        if (!bSaid && (c.uHeld() > 0 || c.uHeadHeld() > 0)) {
            vVxDiagLog(DIAG_DISPLAY, "Waiting for remainder of %d byte Frag-Packet",
                       static_cast<int>(c.uHeadHeld() + c.uHeld()));
            bSaid = true;
        }
        if (!bFill(l, io, llEnd)) return false;
    }
}

// Up to n bytes without waiting: what the input holds, topped up by one
// receive when it holds nothing.
size_t uTakeNow(Link& l, NetIo& io, uint8_t* p, size_t n) {
    if (l.uInHead == l.uInTail) {
        l.uInHead = l.uInTail = 0;
        const ssize_t k = io.lRecv(l.abIn, sizeof l.abIn);
        if (k > 0) l.uInTail = static_cast<size_t>(k);
    }
    const size_t take = std::min(n, l.uInTail - l.uInHead);
    std::memcpy(p, l.abIn + l.uInHead, take);
    l.uInHead += take;
    return take;
}

bool bCrcGood(const uint8_t* p, size_t n) { return bRtuCrcGood({p, n}); }

// The transaction number is sent high byte first: 12 34 gives 0x1234. The answer must repeat it so
// that the host can match the two.
uint16_t uTransaction(const Link& l) { return static_cast<uint16_t>(l.abPreamble[0] << 8 | l.abPreamble[1]); }

std::vector<uint8_t> vMbapFrame(const Link& l, const uint8_t* p, size_t n) {
    std::vector<uint8_t> out(MBAP_HEAD + n);
    vPutMbap(out.data(), uTransaction(l), n);
    std::memcpy(out.data() + MBAP_HEAD, p, n);
    return out;
}

std::vector<uint8_t> vException(const Link& l, uint8_t bAddr, uint8_t bFunction, uint8_t bCode) {
    // Three bytes of exception and room for the RTU checksum; uRtuSeal returns the length with the
    // checksum.
    uint8_t e[5];
    const size_t n = uPutException(e, bAddr, bFunction, bCode);
    if (l.bMbap) return vMbapFrame(l, e, n);
    return {e, e + uRtuSeal(e, n)};
}

bool bSend(NetIo& io, const std::vector<uint8_t>& v) {
    vVxDiagHex(DIAG_DUMP, v.data(), static_cast<uint16_t>(v.size()));
    return io.bSend(v.data(), v.size());
}

const uint8_t kIdentity[] = {17, 5, 0, 0xFF, 1, 2, 0};  // after the address

std::vector<uint8_t> vIdentity(const Link& l, uint8_t bAddr) {
    uint8_t a[1 + sizeof kIdentity] = {bAddr};
    std::memcpy(a + 1, kIdentity, sizeof kIdentity);
    if (l.bMbap) return vMbapFrame(l, a, sizeof a);
    std::vector<uint8_t> out(a, a + sizeof a);
    // The address and the table make 8 bytes, and the checksum brings the RTU answer to 10.
    out.resize(out.size() + 2);
    uRtuSeal(out.data(), sizeof a);
    return out;
}

// The request could not be taken whole.
int iFailure(const Link& l, NetIo& io, const uint8_t* buf, size_t uHeld) {
    // The log calls may change errno, and the caller reports it as the reason for closing.
    const int e = errno;
    const bool bLogged =
        vDiagLogRated(xRate_invalid, DIAG_STATUS, "Failed to Receive Valid Packet after %d bytes", static_cast<int>(uHeld));
    // Four bytes are the least that hold address, function and CRC. When the CRC fits, the peer
    // did send a whole frame, just not of the expected length, so it gets an exception and the
    // connection stays open.
    if (!l.bMbap && uHeld > 3 && bCrcGood(buf, uHeld)) {
        if (bLogged) vVxDiagHex(DIAG_STATUS, buf, static_cast<uint16_t>(uHeld));
        if (buf[1] != 17 && buf[1] != 20) vDiagLogRated(xRate_cmd, DIAG_STATUS, "Unexpected Cmd=%d", buf[1]);
        vVxDiagLog(DIAG_DISPLAY, "Sending Error Reply");
        return bSend(io, vException(l, buf[0], buf[1], EXC_ILLEGAL_FUNCTION)) ? 0 : -1;
    }
    errno = e;
    return -1;
}

// The functions a Modbus/TCP request may carry to the engine.
bool bMbapServes(uint8_t f) {
    return (f >= FC_READ_COILS && f <= FC_WRITE_REGISTER) || f == FC_DIAGNOSTICS || f == FC_WRITE_COILS ||
           f == FC_WRITE_REGISTERS || f == FC_READ_WRITE || f == FC_EMBEDDED_OBJECT;
}

int iAcceptMbap(const Link& l, NetIo& io, const SlaveAttach* pAtts, uint8_t* buf, size_t uLen) {
    const uint8_t f = buf[1];
    // Answered before the attachment check, so an address that is not attached gets the identity
    // too. Zero tells the caller that nothing is left for the engine.
    if (f == FC_REPORT_SLAVE_ID) {
        vVxDiagLog(DIAG_DISPLAY, "Sending Fake Cmd-17 Reply as Micro-84 PLC");
        return bSend(io, vIdentity(l, buf[0])) ? 0 : -1;
    }
    if (!bMbapServes(f)) {
        // The whole request has been read: the next one starts clean.
        vVxDiagLog(DIAG_DISPLAY, "Invalid Cmd %d", f);
        return bSend(io, vException(l, buf[0], f, EXC_ILLEGAL_FUNCTION)) ? 0 : -1;
    }
    if (f == FC_EMBEDDED_OBJECT) vDiagLogRated(xRate_cmd91, DIAG_STATUS, "Cmd-91 cAdd=%d", buf[0]);
    // Fewer bytes than the function needs: the header and the request
    // disagree about where the next request starts.
    const FrameLen x = xRequestLength({buf, uLen}, 0);
    // Surplus bytes are accepted, as the header's length has already taken them out of the stream;
    // missing ones end the connection, except for FC_EMBEDDED_OBJECT.
    if (x.eState != LenState::Known || x.uBytes > uLen) {
        vVxDiagLog(DIAG_DISPLAY, "Incorrect Length %d versus %d", static_cast<int>(uLen - 2), static_cast<int>(uLen));
        vVxDiagHex(DIAG_DISPLAY, l.abPreamble, MBAP_HEAD);
        errno = EPROTO;
        return f == FC_EMBEDDED_OBJECT ? 0 : -1;
    }
    if (iAttGetAdr(pAtts, buf[0]) < 0) {
        vDiagLogRated(xRate_unattached, DIAG_STATUS, "RTU %d (Cmd=%d) not attached", buf[0], f);
        // No answer is sent, so the host sees the same silence as from an absent device.
        return 0;
    }
    vVxDiagLog(DIAG_DISPLAY, "Received %d OpenModbus", static_cast<int>(uLen));
    vVxDiagHex(DIAG_DUMP, buf, static_cast<uint16_t>(uLen));
    return static_cast<int>(uLen);
}

int iRecvMbap(Link& l, NetIo& io, const SlaveAttach* pAtts, uint8_t* buf) {
    uint8_t* pre = l.abPreamble;
    RequestCutter c(true, pre, buf);
    // The idle time covers the wait for the first byte. The shorter limit for the rest starts only
    // afterwards, so a long idle spell does not eat into it.
    if (!bFill(l, io, io.llNowMs() + iIdleMs(l))) return -1;
    const bool bWhole = bCut(l, io, c, io.llNowMs() + iRestMs(l));
    // Without a full header there is no request to answer. A single byte is not even logged.
    if (c.uHeadHeld() < MBAP_HEAD) {
        const int e = errno;
        if (c.uHeadHeld() > 1) {
            if (vDiagLogRated(xRate_preamble, DIAG_STATUS, "Did not get full preamble %d bytes",
                              static_cast<int>(c.uHeadHeld())))
                vVxDiagHex(DIAG_STATUS, pre, static_cast<uint16_t>(c.uHeadHeld()));
        }
        errno = e;
        return -1;
    }
    vVxDiagLog(DIAG_DISPLAY, "Rcv Preamble <%02x %02x %02x %02x %02x %02x", pre[0], pre[1], pre[2], pre[3], pre[4],
               pre[5]);
    if (c.eState() == RxState::Broken) {
        if (vDiagLogRated(xRate_mbap, DIAG_STATUS, "Improper MBAP")) vVxDiagHex(DIAG_STATUS, pre, MBAP_HEAD);
        // After a bad header the start of the next request cannot be found, so the connection has
        // to end.
        errno = EPROTO;
        return -1;
    }
    if (!bWhole) return iFailure(l, io, buf, c.uHeld());
    return iAcceptMbap(l, io, pAtts, buf, c.uHeld());
}

// A function of no known length: what arrives within a short pause is
// taken as its frame and refused when its CRC checks.
int iUnknownRtu(Link& l, NetIo& io, uint8_t* buf) {
    const uint8_t f = buf[1];
    io.vPauseMs(UNKNOWN_PAUSE_MS);
    // The cutter has stopped after address and function, which are the 2 bytes counted here. The
    // take is limited to leave one byte of the buffer unused.
    const size_t uHeld = 2 + uTakeNow(l, io, buf + 2, BUF_SIZE - 3);
    if (uHeld == 2) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (bCrcGood(buf, uHeld)) {
        vVxDiagLog(DIAG_DISPLAY, "Sending Error reply for Cmd-%d", f);
        return bSend(io, vException(l, buf[0], f, EXC_ILLEGAL_FUNCTION)) ? 0 : -1;
    }
    vVxDiagLog(DIAG_DISPLAY, "CRC error for Cmd-%d", f);
    // The bytes have been consumed, so the garbled frame is dropped and the connection goes on.
    return 0;
}

// Gives the log text for a file function; nullptr means that no line is written.
const char* sFileText(uint8_t f) {
    switch (f) {
        case 22: return "Ready to Get File";
        case FC_FILE_PUT: return "Ready to Put File";
        case FC_FILE_UPLOAD: return "Uploading File";
        case FC_FILE_DIRECTORY: return "Directory Listing";
        case FC_FILE_ERASE: return "Erase File";
        default: return nullptr;
    }
}

int iAcceptRtu(const Link& l, NetIo& io, const SlaveAttach* pAtts, uint8_t* buf, size_t uFrame) {
    const uint8_t f = buf[1];
    const int iLen = static_cast<int>(uFrame);
    if (f == FC_REPORT_SLAVE_ID) {
        if (bCrcGood(buf, uFrame)) {
            vVxDiagLog(DIAG_DISPLAY, "Sending 10 Fake Cmd-17 Reply as Micro-84 PLC");
            return bSend(io, vIdentity(l, buf[0])) ? 0 : -1;
        }
        vVxDiagLog(DIAG_DISPLAY, "CRC error for Cmd-17");
        return 0;
    }
    if (const char* s = sFileText(f)) vVxDiagLog(DIAG_DISPLAY, "%s", s);
    // File functions are passed on before the attachment check, so they need no attached address,
    // but their CRC must be right.
    if (bIsFileFunction(f)) {
        if (!bCrcGood(buf, uFrame)) return 0;
        vVxDiagLog(DIAG_DISPLAY, "Recvd %d for ModLoad", iLen);
        vVxDiagHex(DIAG_DUMP, buf, static_cast<uint16_t>(uFrame));
        return iLen;
    }
    if (iAttGetAdr(pAtts, buf[0]) < 0) {
        vDiagLogRated(xRate_unattached, DIAG_STATUS, "RTU %d (Cmd=%d) not attached", buf[0], f);
        return 0;
    }
    if (f > FC_FILE_ERASE) {
        vVxDiagLog(DIAG_DISPLAY, "Received Kalvet message (256 bytes total, relevent displayed w/high level diag)");
        vVxDiagHex(DIAG_DUMP, buf, static_cast<uint16_t>(BUF_SIZE));
        return iLen;
    }
    // A damaged frame gets no answer, since its address may be wrong as well; the host's time-out
    // covers it.
    if (!bCrcGood(buf, uFrame)) return 0;
    vVxDiagLog(DIAG_DISPLAY, "Received %d", iLen);
    vVxDiagHex(DIAG_DUMP, buf, static_cast<uint16_t>(uFrame));
    // The length handed on includes the CRC, while an MBAP request has none.
    return iLen;
}

int iRecvRtu(Link& l, NetIo& io, const SlaveAttach* pAtts, uint8_t* buf) {
    RequestCutter c(false, nullptr, buf);
    if (!bFill(l, io, io.llNowMs() + iIdleMs(l))) {
        const int e = errno;
        vVxDiagLog(DIAG_DISPLAY, "No more data? ");
        errno = e;
        return -1;
    }
    const bool bWhole = bCut(l, io, c, io.llNowMs() + iRestMs(l));
    // Tested before bWhole, because an unknown function also ends the cutting and would otherwise
    // pass as a complete request.
    if (c.eState() == RxState::Unknown) return iUnknownRtu(l, io, buf);
    if (c.eState() == RxState::Broken) {
        vVxDiagLog(DIAG_DISPLAY, "Frame of %d bytes too long", static_cast<int>(c.uWant()));
        errno = EMSGSIZE;
        return iFailure(l, io, buf, c.uHeld());
    }
    if (!bWhole) return iFailure(l, io, buf, c.uHeld());
    return iAcceptRtu(l, io, pAtts, buf, c.uHeld());
}

}  // namespace

// Returns the length of a request for the engine, 0 when there is nothing to pass on, or -1 when
// the connection should close, with errno as the reason.
int iRecvMsg(Link& l, NetIo& io, const SlaveAttach* pAtts, uint8_t* buf) {
    // Cleared for each call, so that the caller can tell the peer's close from other failures.
    l.bPeerClosed = false;
    return l.bMbap ? iRecvMbap(l, io, pAtts, buf) : iRecvRtu(l, io, pAtts, buf);
}

int iRecvMsg(Link& l, const SlaveAttach* pAtts, uint8_t* buf) {
    // A new SocketIo forgets the receive time-out it has set; a caller that loops saves calls by
    // keeping its own.
    SocketIo io(l.iSock);
    return iRecvMsg(l, io, pAtts, buf);
}

bool bSendAll(int iSock, const uint8_t* p, size_t n) {
    for (size_t done = 0; done < n;) {
        // send may take fewer bytes than offered, so the loop goes on from done. MSG_NOSIGNAL
        // turns a write to a closed connection into an error return instead of SIGPIPE.
        const ssize_t k = send(iSock, p + done, n - done, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

std::vector<uint8_t> vFrameAnswer(const Link& l, const uint8_t* buf, size_t n) {
    n = std::min(n, BUF_SIZE);
    // These answers go out at the full BUF_SIZE, padded with zeros, with no MBAP header or CRC
    // added. The length test comes first because buf[1] needs two bytes.
    if (n >= 2 && bPlcFunction(buf[1])) {
        std::vector<uint8_t> out(buf, buf + n);
        out.resize(BUF_SIZE, 0);
        return out;
    }
    if (l.bMbap) return vMbapFrame(l, buf, n);
    std::vector<uint8_t> out(buf, buf + n);
    out.resize(n + 2);
    uRtuSeal(out.data(), n);
    return out;
}

std::vector<uint8_t> vEngineErrorAnswer(const Link& l, uint8_t bAddr, uint8_t bFunction) {
    // The exception code depends on the framing: device failure for MBAP, illegal value for RTU.
    return vException(l, bAddr, bFunction, l.bMbap ? EXC_DEVICE_FAILURE : EXC_ILLEGAL_VALUE);
}

size_t uStatusReply(ModuleMessage* m, int32_t lLevel, const Counters& c, const SlaveAttach* pAtts, uint32_t uLocalIp,
                    uint32_t uPeerIp) {
    int32_t n = 0;
    while (pAtts && pAtts[n].lSlaveAddr != -1 && n < 256) ++n;
    // The reply is read by position, so the order of the fields is part of its format. The count n
    // goes before the attachments to tell the reader where they end.
    saltrune::ByteWriter w = m->writer();
    w.i32(0);
    w.i32(lLevel);
    w.i32(c.lPollRecv);
    w.i32(c.lRespSent);
    w.i32(c.lLastPoll);
    w.i32(n);
    for (int32_t k = 0; k < n; ++k) pAtts[k].bWrite(w);
    w.i32(LINK_KIND_TCP);
    w.bBytes(&uLocalIp, 4);  // both already in network order
    w.bBytes(&uPeerIp, 4);
    return uSendLen(w.uPos());
}

}  // namespace mbtcp
