// DB2 reply reception: every header byte is checked the moment it arrives
// against the station id sent and the reply form; a byte that fails throws
// the frame away and the search for an SOH starts again. The frame ends at
// the first silence once a header's worth is held, at a write's confirm,
// at a full buffer, or at the reception's overall deadline. Beneath it the
// circuits' tables (serial, TCP): their send, waits and ends.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "saltrune/crc16.hpp"
#include "saltrune/diag.hpp"
#include "totalflow.hpp"

namespace totalflow {

namespace {

// Turns the bytes of a circuit into one checked DB2 reply in c.abRecv, and selects the functions
// that carry requests out and replies in. iProtRecv picks the reply form, iRecvFrame waits for
// bytes and reads them one at a time, and a Db2Receiver judges each byte by its position in the
// frame. The receiver takes the RTU's write phase when it is built, so the phase must be set
// before iProtRecv is called. What differs between serial and TCP sits behind a TfLink, whose vEnd
// runs at the end of iRecvFrame whatever the result.
constexpr uint8_t SOH = 0x01;
// The register form's header fills positions 0 to 23, so 24 bytes is the least that can be a whole
// reply; a silence with fewer held counts as a timeout.
constexpr size_t kMinFrame = 24;
// The gaps are the silence allowed once data has begun to arrive. The wait for the first byte is
// the RTU's own lTimeout instead.
constexpr int kSerialGapMs = 110;
constexpr int kTcpGapMs = 211;
constexpr int kPassGapMs = 110;
constexpr size_t kDumpSlice = 208;

uint16_t uCat(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }

struct ErrorText {
    uint8_t bCode;
    const char* sText;
};
constexpr ErrorText kErrors[] = {
    {101, "Rcv'd Bad X-Frame length"}, {102, "Rcv'd Bad-X-Frame CRC"}, {103, "Rcv'd Bad-X-Frame record length"},
    {104, "Rcv'd Bad-X-Frame record CRC"}, {105, "Rcv'd Invalid X-Frame header type"},
    {106, "Rcv'd Invalid Operation request"}, {107, "Rcv'd Invalid method"}, {108, "Rcv'd Invalid Data Structure"},
    {109, "Rcv'd Invalid Transmit packet number"}, {110, "Rcv'd Invalid block number"},
    {111, "Rcv'd Invalid Event Sequence number"}, {112, "Rcv'd Invalid Day Sequence number"},
    {113, "Rcv'd Invalid Log Sequence number"}, {114, "Rcv'd Invalid Transmit packet size"},
    {115, "Rcv'd insufficient buffer space"}, {116, "Insufficient access privilege"},
    {117, "Invalid state for operation"}, {118, "Database is already locked"}, {119, "Invalid configuration record"},
    {120, "Invalid partition record"}, {121, "Invalid Communication record"}, {122, "Invalid Command record"},
    {123, "Invalid Calibration record"}, {124, "Invalid Date/Time record"}, {125, "Invalid Analysis"},
    {126, "Illegal register read or write"}, {127, "Unable to wait for frame"},
    {128, "Unable to wait for ID durning download"}, {129, "Undefined error"},
    {130, "No application type for remote protocol switch"}, {131, "Invalid protocol switch type"},
    {132, "GELCOM alread in use"}, {133, "Invalid request for DB-2 Record Protocol"},
    {134, "Attempt to read/write Gello application structure"}, {135, "X-Frame protocol terminating"},
    {136, "X-Frame already in use"}, {150, "Invalid application slot"}, {151, "Invalid VCB array"},
    {152, "Invalid VCB start and/or index"}, {153, "Invalid VCB start and/or index"}, {155, "File not found"},
    {156, "File already exists"}, {157, "Insufficient free space"}, {158, "File read error"},
    {159, "File write error"}, {160, "File creation error"}, {161, "File delete error"},
    {162, "File rename error"}, {163, "Memory access fault"},
};
// Adding or removing a row must change this count too. Codes without a row, such as 154, come out
// of sDeviceError as "UNKNOWN".
static_assert(sizeof kErrors / sizeof kErrors[0] == 49);

// The monotonic clock keeps a reception's deadline in place when the wall clock is set while a
// reply is arriving.
long long llNowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A reply that keeps arriving ends here at the latest: the first wait, then
// the full buffer at the line's speed (TCP: a second per 4 KB), and a margin.
long long llDeadlineMs(const RtuNode* p, const TfLink& l) {
    // A negative lTimeout counts as zero. With lTimeout 3000 on TCP the limit is 3000 + 1000 +
    // 2000 = 6000 ms from the start of the reception.
    const long long ms = p->params.lTimeout > 0 ? p->params.lTimeout : 0;
    return ms + l.llCarryMs(p) + 2000;
}

// ------------------------------------------------------------ serial
int iSendSerial(RtuNode* p, const uint8_t* pFrame, size_t n) {
    // iModSendCom is given only a length, so the frame has to be in the shared master::_pBfr
    // first. memmove allows pFrame to overlap that buffer.
    std::memmove(master::_pBfr, pFrame, n);
    const int r = master::iModSendCom(p, static_cast<int>(n));
    // A port that will not open fails this RTU's request; it is tried again at the next.
    if (r != 0) return p->iHandle < 0 ? ST_NO_PORT : -1;
    return 0;
}

// Time for FRAME_MAX bytes at 11 bits each, in ms: at 9600 baud, 1000 bytes would take 1000 *
// 11000 / 9600 = 1145 ms. The floor of 300 baud keeps an unset speed from dividing by zero.
long long llCarrySerial(const RtuNode* p) {
    const long long baud = p->serial.settings.baud >= 300 ? p->serial.settings.baud : 300;
    return static_cast<long long>(FRAME_MAX) * 11000 / baud;
}

void vReadFailedSerial(const RtuNode* p, int, bool bPeerEnd) {
    vVxDiagLog(uCat(p, bPeerEnd ? DIAG_DISPLAY : DIAG_STATUS), "CANNOT READ SERIAL PORT?");
}

// Gives back what the circuit holds in lSemOrCountdown, or passes -1 when the node has no circuit.
// Both serial receivers finish through here on success and on failure, so a new exit path must
// reach it as well.
void vEndSerial(RtuNode* p, int, bool) { master::vRelRes(p->pCircuit ? p->pCircuit->lSemOrCountdown : -1); }

// Collects a raw reply with no look at its contents: the first wait is lTimeout, later ones
// kPassGapMs, and it ends at a silence or at uMax bytes. Returns the byte count or a RECV_ code;
// after an error the bytes already gathered are not reported.
int iRecvPassSerial(RtuNode* p, uint8_t* pOut, size_t uMax) {
    const master::LineIo& io = master::xLineIo(p);
    size_t k = 0;
    int r = 0;
    int iWait = p->params.lTimeout > 0 ? p->params.lTimeout : 0;
    while (k < uMax) {
        const int w = io.iWait(p->iHandle, iWait);
        if (w < 0) {
            r = master::RECV_ERROR;
            break;
        }
        // Silence is a failure only when nothing has come; after at least one byte it is the
        // normal end of the reply.
        if (w == 0) {
            if (k == 0) r = master::RECV_NO_REPLY;
            break;
        }
        iWait = kPassGapMs;
        const ssize_t got = io.lRead(p->iHandle, pOut + k, uMax - k);
        // These errors only mean that no byte could be taken this time, so the loop waits again. A
        // read of 0 falls through to the error below.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (got <= 0) {
            r = master::RECV_ERROR;
            break;
        }
        k += static_cast<size_t>(got);
    }
    vEndSerial(p, p->iHandle, false);
    return r != 0 ? r : static_cast<int>(k);
}

// --------------------------------------------------------------- TCP
int iSendTcp(RtuNode* p, const uint8_t* pFrame, size_t n) {
    // Nothing is sent unless iTcpReady returns 0; its own code goes back to the caller, so a
    // connection that is not ready can be told from a failed send.
    const int r = master::iTcpReady(p);
    return r == 0 ? master::iTcpSendAll(p, pFrame, n) : r;
}

long long llCarryTcp(const RtuNode*) { return 1000; }

// Pass-throughs are taken on serial lines only.
int iRecvPassNone(RtuNode*, uint8_t*, size_t) { return master::RECV_ERROR; }

// The failure text comes from errno through %m, so this has to be called straight after the failed
// read, before another call can change errno.
void vReadFailedTcp(const RtuNode* p, int fd, bool bPeerEnd) {
    // The peer closed (a read of 0): nothing more can come.
    if (bPeerEnd)
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Socket %d closed by the peer", fd);
    else
        vVxDiagLog(uCat(p, DIAG_STATUS), "Read from socket %d failed: %m", fd);
}

// A failed reception drops the connection, since late bytes of the old reply could otherwise be
// read as the next one. After a usable exchange the connection stays open and its idle timing is
// renewed. A negative fd means there was no connection to finish.
void vEndTcp(RtuNode* p, int fd, bool bClose) {
    if (fd < 0) return;
    if (bClose) {
        vVxDiagLog(uCat(p, DIAG_ERROR), "Failed reading from RTU %d, closing connection", p->lAddress);
        master::vTcpClose(p);
    } else {
        master::vTcpRearmIdle(p);
    }
}

// ------------------------------------------------------- no transport
int iSendNone(RtuNode*, const uint8_t*, size_t) { return ST_DATA; }
long long llCarryNone(const RtuNode*) { return 0; }
void vReadFailedNone(const RtuNode*, int, bool) {}
void vEndNone(RtuNode*, int, bool) {}

const TfLink kSerialLink{iSendSerial, true, kSerialGapMs, llCarrySerial, true, false,
                         vReadFailedSerial, vEndSerial, iRecvPassSerial};
const TfLink kTcpLink{iSendTcp, true, kTcpGapMs, llCarryTcp, false, true,
                      vReadFailedTcp, vEndTcp, iRecvPassNone};
// Stands in for a circuit type with no row below, so callers can use the link without a null test.
// Its bReceives is false, which makes iProtRecv return -1 before iRecvFrame starts.
const TfLink kNoneLink{iSendNone, false, kTcpGapMs, llCarryNone, false, false,
                       vReadFailedNone, vEndNone, iRecvPassNone};

struct CircuitLink {
    int32_t lType;
    const TfLink* pLink;
};
constexpr CircuitLink kCircuitLinks[] = {
    {master::CIRCUIT_SERIAL, &kSerialLink},
    {master::CIRCUIT_TCP, &kTcpLink},
};

}  // namespace

// Returns a reference to a constant table that lives as long as the program, so a caller may keep
// its address.
const TfLink& xTfLinkFor(int32_t lCircuitType) {
    for (const CircuitLink& e : kCircuitLinks)
        if (e.lType == lCircuitType) return *e.pLink;
    return kNoneLink;
}

// The link stored in the RTU's state wins; the circuit type is looked up only when there is no
// state or no link in it yet.
const TfLink& xTfLink(const RtuNode* p) {
    const auto* st = static_cast<const TotalflowRtu*>(p->pState);
    return st && st->pLink ? *st->pLink : xTfLinkFor(p->lCircuitType);
}

const char* sDeviceError(uint8_t bCode) {
    for (const ErrorText& e : kErrors)
        if (e.bCode == bCode) return e.sText;
    return "UNKNOWN";
}

// Holds the caller's station text and buffer by pointer, so both must outlive the receiver. The
// phase is fixed here: a change of phase during a reception has no effect on it.
Db2Receiver::Db2Receiver(const RtuNode* p, const char* sStation, RxForm form, WritePhase phase, uint8_t* pBuf,
                         size_t uMax)
    : p_(p), sStation_(sStation), form_(form), phase_(phase), buf_(pBuf), max_(uMax) {}

// A byte that breaks the frame may itself be the SOH of the real one, so it is kept as position 0
// rather than lost. bConfirms_ needs no reset here: the callers are at positions 1 to 18, and it
// first rises at 19.
RxStep Db2Receiver::xRestartOrDrop(uint8_t b) {
    if (b == SOH) {
        buf_[0] = SOH;
        n_ = 1;
    } else {
        n_ = 0;
    }
    return RxStep::More;
}

// The count of bytes held, n, is also the position of the new byte, and each block below covers
// one stretch of positions. More is returned both for a byte kept and for a frame dropped. Done
// and Refused come only in the write phases; a poll's reply has no end of its own here, and
// iRecvFrame ends it.
RxStep Db2Receiver::xFeed(uint8_t b) {
    const size_t n = n_;
    const bool bReg = form_ == RxForm::Register;
    const bool bWriting = phase_ != WritePhase::Poll;
    // Stores without a bounds check. Header positions run up to 41 in the record form and are
    // reached before the test of max_ at the end, so the buffer must hold at least 42 bytes.
    auto accept = [&] {
        buf_[n_++] = b;
        return RxStep::More;
    };
    if (n == 0) {
        if (b != SOH) return RxStep::More;
        vVxDiagLog(DIAG_DISPLAY, "<<< SOH >>>");
        bConfirms_ = 0;
        return accept();
    }
    // Positions 1 to 10 hold the station id, padded with spaces. For the id "AB1", positions 1 to
    // 3 must be A, B, 1 and positions 4 to 10 must be spaces.
    if (n <= 10) {
        const size_t k = n - 1;
        const size_t uLen = strnlen(sStation_, STATION_ID_SIZE);
        if (k < uLen) {
            if (static_cast<uint8_t>(sStation_[k]) == b) return accept();
            if (b == SOH) return xRestartOrDrop(b);
            vVxDiagLog(uCat(p_, DIAG_STATUS), "STATION-ID failed @ %d <%x,%x>", static_cast<int>(n),
                       static_cast<uint8_t>(sStation_[k]), b);
            vDrop();
            return RxStep::More;
        }
        if (b == ' ') return accept();
        vVxDiagLog(uCat(p_, DIAG_STATUS), "NO PADDING @ %d", static_cast<int>(n));
        return xRestartOrDrop(b);
    }
    if (n == 11) {
        if (b == 'X') return accept();
        if (b == SOH) return xRestartOrDrop(b);
        vVxDiagLog(uCat(p_, DIAG_STATUS), "NO 'X' at %d (0x%x)", static_cast<int>(n), b);
        vDrop();
        return RxStep::More;
    }
    // Unlike the positions before it, an SOH here does not start a new frame: it is dropped with
    // the rest, and the search waits for the next one.
    if (n == 12) {
        if (b == 0xFF || b == 0x00) return accept();
        vVxDiagLog(uCat(p_, DIAG_STATUS), "(0x%x) NOT FF or 00 Byte-12", b);
        vDrop();
        return RxStep::More;
    }
    if (n == 13) return accept();
    if (n == 14) {
        buf_[14] = b;
        // This CRC arrives high byte first, so 0x12 then 0x34 is 0x1234; the one that closes the
        // header is low byte first. It covers positions 0 to 12.
        const uint16_t wGot = static_cast<uint16_t>((buf_[13] << 8) | b);
        uint16_t wCrc = 0;
        bool bGood = false;
        // A record-form reply is first checked with the seed made from the read code, then with
        // seed 0, and either match will do. The register form is checked with seed 0 alone.
        if (!bReg) {
            wCrc = uVxCrc16(nullptr, buf_, 13, wSecureSeed(xTf(p_).station.acReadCode));
            bGood = wCrc == wGot;
        }
        if (!bGood) {
            wCrc = uVxCrc16(nullptr, buf_, 13, 0);
            bGood = wCrc == wGot;
        }
        if (!bGood) {
            vVxDiagLog(uCat(p_, DIAG_STATUS), "Recv Bad SupervisCRC %x/%x", wCrc, wGot);
            vDrop();
            return RxStep::More;
        }
        vVxDiagLog(DIAG_DISPLAY, "SUPER CRC GOOD");
        return accept();
    }
    // Four fixed bytes per form, the last two being the complements of the first two: 0x03 and
    // 0xFC, 0x00 and 0xFF, 0x15 and 0xEA. A reply of the other form therefore fails at position
    // 15.
    if (n >= 15 && n <= 18) {
        static constexpr uint8_t kReg[4] = {0x03, 0x00, 0xFC, 0xFF};
        static constexpr uint8_t kRec[4] = {0x15, 0x00, 0xEA, 0xFF};
        if ((bReg ? kReg : kRec)[n - 15] == b) return accept();
        vVxDiagLog(uCat(p_, DIAG_STATUS), "X_SINGLE[%d] = 0x%x?", static_cast<int>(n), b);
        return xRestartOrDrop(b);
    }
    // While writing, any value is kept and the verdict waits for the CRC; a 1 here and a 0 at
    // position 20 each add one confirm. In a poll, a 1 is logged as a NAK but kept, so that the
    // error code at position 21 can still be read.
    if (n == 19) {
        if (bReg ? b == 0 : (b == 2 || b == 3)) return accept();
        if (bWriting) {
            if (b == 1) ++bConfirms_;
            return accept();
        }
        if (b == 1) {
            vVxDiagLog(uCat(p_, DIAG_STATUS), "NAK in X_Single_Hdr");
            return accept();
        }
        vDrop();
        return RxStep::More;
    }
    if (n == 20) {
        if (bWriting) {
            if (b == 0) ++bConfirms_;
            return accept();
        }
        if (b <= 2) return accept();
        vVxDiagLog(uCat(p_, DIAG_STATUS), "X_SINGLE[20] = 0x%x?", b);
        vDrop();
        return RxStep::More;
    }
    // Positions 19 and 20 decide what this byte means. In the register form 0,0 makes it a number
    // of frames, while 1,2 makes it an error code: 1,2,118 logs "Database is already locked". It
    // is logged only; the frame goes on either way.
    if (n == 21) {
        const uint8_t b19 = buf_[19], b20 = buf_[20];
        if (bReg ? (b19 == 0 && b20 == 0) : (b19 == 2 && b20 == 2))
            vVxDiagLog(uCat(p_, DIAG_DISPLAY), "X_SINGLE[21] = %d Number FRAMES", b);
        else if (bReg ? (b19 == 1 && b20 == 2) : (b19 == 3 && b20 == 2))
            vVxDiagLog(uCat(p_, DIAG_STATUS), "Error Code[21] = %s, %d", sDeviceError(b), b);
        return accept();
    }
    const size_t uCrcAt = bReg ? 23 : 41;
    if (n < uCrcAt) return accept();
    if (n == uCrcAt) {
        buf_[n] = b;
        // Covers position 15 up to the byte before the CRC: 7 bytes (15 to 21) in the register
        // form, 25 bytes (15 to 39) in the record form.
        const uint16_t wCrc = uVxCrc16(nullptr, buf_ + 15, static_cast<uint16_t>(uCrcAt - 1 - 15), 0);
        const uint16_t wGot = static_cast<uint16_t>(buf_[uCrcAt - 1] | (b << 8));
        if (wCrc != wGot) {
            vVxDiagLog(uCat(p_, DIAG_STATUS), "Single-Hdr CRC16 failed %04x/%04x", wCrc, wGot);
            vDrop();
            return RxStep::More;
        }
        vVxDiagLog(uCat(p_, DIAG_DISPLAY), bReg ? "X_SINGLE[23] = CRC GOOD (Confirm=%d)" : "X_SINGLE[41] = CRC GOOD (Confirm=%d)",
                   bConfirms_);
        if (!bWriting) return accept();
        // A write request needs both marks, a payload just one. Bytes 1,0 at positions 19 and 20
        // give 2 and confirm either phase; 0,0 gives 1 and confirms only a payload; 0,2 gives 0
        // and is refused.
        const bool bConfirm = bConfirms_ >= 2 || (bConfirms_ == 1 && phase_ == WritePhase::Payload);
        if (!bConfirm) return RxStep::Refused;
        // The byte was stored before the CRC test, so only the count still has to move.
        ++n_;
        return RxStep::Done;
    }
    if (n_ >= max_) return RxStep::More;  // the caller decides what a full buffer means
    return accept();
}

// Returns 0 with c.lRecvCount set, ST_TIMEOUT, ST_DATA for a refusal or bad contents, or -1 when
// the line fails. The exits leave the loop instead of returning, so that vEnd runs once for each
// of them.
int iRecvFrame(TotalflowContext& c, RtuNode* p, RxForm form) {
    const TfLink& l = xTfLink(p);
    const master::LineIo& io = master::xLineIo(p);
    const int fd = p->iHandle;
    Db2Receiver rx(p, c.acStation, form, xTf(p).phase, c.abRecv, RECV_KEEP_MAX);
    int iResult = 0;
    bool bEnd = false, bClose = false;
    int iWaitMs = p->params.lTimeout > 0 ? p->params.lTimeout : 0;
    const long long llEnd = llNowMs() + llDeadlineMs(p, l);
    // No read is tried on a closed handle, yet vEnd is still reached, because a serial circuit has
    // to be given back even then.
    if (fd < 0) {
        vVxDiagLog(uCat(p, DIAG_ERROR), "Receive requested on closed connection to RTU %d", p->lAddress);
        iResult = -1;
        bEnd = true;
    }
    while (!bEnd) {
        const long long llLeft = llEnd - llNowMs();
        if (llLeft <= 0) {
            vVxDiagLog(uCat(p, DIAG_STATUS), "Reply from RTU %d still arriving at its deadline", p->lAddress);
            break;  // judged like a silence
        }
        // The wait never runs past the deadline: with a gap of 211 ms and 40 ms left, it waits 40.
        // A wait cut short this way is not a true silence, so the zero case below checks the clock
        // again.
        const int w = io.iWait(fd, static_cast<int>(iWaitMs < llLeft ? iWaitMs : llLeft));
        if (w == -1) {
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Invalid 1");
            iResult = -1;
            break;
        }
        if (w == 0) {
            if (llNowMs() >= llEnd) continue;  // the deadline, logged above
            break;                             // silence
        }
        iWaitMs = l.iGapMs;
        if (w == -2) {
            vVxDiagLog(uCat(p, DIAG_STATUS), "No data available from socket");
            bClose = true;
            iResult = -1;
            break;
        }
        uint8_t b = 0;
        // One byte per read lets the receiver stop exactly at a write's confirm, leaving anything
        // after it unread.
        const ssize_t k = io.lRead(fd, &b, 1);
        if (k == 0) {
            // The peer closed (or the line reports an end): nothing more can come.
            l.vReadFailed(p, fd, true);
            bClose = l.bCloseOnFail;
            iResult = -1;
            break;
        }
        if (k < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            l.vReadFailed(p, fd, false);
            bClose = l.bCloseOnFail;
            iResult = -1;
            break;
        }
        if (rx.bFull()) {
            if (l.bEndAtFull) {
                // Such receivers end at a full buffer (handled below, after the byte that filled it).
            } else {
                vVxDiagLog(uCat(p, DIAG_STATUS), "Too many bytes(%d) recv'd", static_cast<int>(RECV_KEEP_MAX));
                vVxDiagHex(uCat(p, DIAG_STATUS), c.abRecv, 255);
                // The oversized frame is thrown away and a fresh receiver gets the current byte,
                // which may be the SOH of a good frame. The overall deadline is not renewed, so
                // endless data still comes to an end.
                rx = Db2Receiver(p, c.acStation, form, xTf(p).phase, c.abRecv, RECV_KEEP_MAX);
                rx.xFeed(b);
                continue;
            }
        }
        const RxStep st = rx.xFeed(b);
        if (st == RxStep::Done) {
            c.lRecvCount = static_cast<int32_t>(rx.uHeaderLen());
            bEnd = true;
            break;
        }
        if (st == RxStep::Refused) {
            iResult = ST_DATA;
            bEnd = true;
            break;
        }
        if (l.bEndAtFull && rx.bFull()) {
            const uint16_t wCrc = uVxCrc16(nullptr, c.abRecv, static_cast<uint16_t>(RECV_KEEP_MAX), 0);
            if (wCrc != 0) {
                vVxDiagLog(uCat(p, DIAG_DISPLAY), "Bad CheckSum 0x%x/%x", wCrc, static_cast<int>(RECV_KEEP_MAX));
                iResult = ST_DATA;
            } else if (c.abRecv[4] == 0xFF) {
                vVxDiagLog(uCat(p, DIAG_DISPLAY), "Problem Code=%d, %d Bytes: First Error is...", c.abRecv[4],
                           c.abRecv[5]);
                iResult = ST_DATA;
            } else {
                c.lRecvCount = static_cast<int32_t>(RECV_KEEP_MAX);
            }
            bEnd = true;
        }
    }
    // Only a silence or the deadline gets here with bEnd false and iResult 0. What is held by then
    // is the whole reply, or too little to be one.
    if (!bEnd && iResult == 0) {
        if (rx.uKept() >= kMinFrame) {
            vVxDiagLog(DIAG_DISPLAY, "'So Far' Absorbed %d bytes", static_cast<int>(rx.uKept()));
            c.lRecvCount = static_cast<int32_t>(rx.uKept());
            // Address 99 gets its whole reply dumped in slices: 500 bytes are shown from offsets
            // 0, 208 and 416, the last slice being 84 bytes long.
            if (p->lAddress == 99) {
                for (size_t off = 0; off < rx.uKept(); off += kDumpSlice) {
                    vVxDiagLog(DIAG_DUMP, "i=%d", static_cast<int>(off));
                    const size_t n = rx.uKept() - off < kDumpSlice ? rx.uKept() - off : kDumpSlice;
                    vVxDiagHex(DIAG_DUMP, c.abRecv + off, static_cast<uint16_t>(n));
                }
            }
        } else {
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Timeout 1");
            if (rx.uKept() > 5) vVxDiagHex(uCat(p, DIAG_DUMP), c.abRecv, static_cast<uint16_t>(rx.uKept()));
            iResult = ST_TIMEOUT;
        }
    }
    l.vEnd(p, fd, bClose);
    return iResult;
}

int iProtRecv(TotalflowContext& c, RtuNode* p, int iPollIndex) {
    // Record-form polls get the record-form receiver; writes, freezes and
    // pulses always the register form, whatever the last poll left.
    const bool bRecord = iPollIndex >= 0 && c.wReplySelector >= 5 && c.wReplySelector <= 8;
    if (!xTfLink(p).bReceives) {
        vVxDiagLog(uCat(p, DIAG_ERROR), "RCV Invalid circuit type");
        return -1;
    }
    const int r = iRecvFrame(c, p, bRecord ? RxForm::Record : RxForm::Register);
    if (r == 0) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        // c.sendTime is kept with timezone subtracted, so the same is done to now before the two
        // are compared. From 10.9 s to 12.1 s gives 2 * 1000 - 800 = 1200 ms. The figure is only
        // logged.
        const long long ms = (static_cast<long long>(now.tv_sec - timezone) - c.sendTime.tv_sec) * 1000 +
                             (now.tv_usec - c.sendTime.tv_usec) / 1000;
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Received %d bytes of data in (%dmsec)", static_cast<int>(c.lRecvCount),
                   static_cast<int>(ms));
        vVxDiagHex(uCat(p, DIAG_DUMP), c.abRecv, static_cast<uint16_t>(c.lRecvCount));
    }
    return r;
}

}  // namespace totalflow
