// The EtherNet/IP transport of CipPoller: RegisterSession, an unconnected
// Forward Open for a class 3 connection, then every request as connected
// data (SendUnitData); replies are matched by the echoed sequence count.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cip.hpp"
#include "cip_link.hpp"
#include "df1.hpp"
#include "enip_session.hpp"
#include "io.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/net_socket.hpp"

namespace cip {

namespace {

constexpr uint16_t kSendUnit = enip::CMD_SEND_UNIT_DATA;

const uint8_t* pContext() { return reinterpret_cast<const uint8_t*>(CONTEXT); }

void vEncap(saltrune::ByteWriter& w, uint16_t wCmd, uint16_t wLen, uint32_t uSession) {
    enip::vHeader(w, wCmd, wLen, uSession, pContext());
}

uint16_t uDiagOf(const RtuNode* p, uint16_t l) { return master::uRtuDiag(p->wDiagCategory, l); }

}  // namespace

size_t uBuildRegister(std::span<uint8_t> out) { return enip::uBuildRegister(out, pContext()); }

// The low two bytes come from the end of the MAC so that different hosts present different
// serials. For 00:11:22:33:44:55 the result is 0x0B004455. A null m keeps the built-in bytes and
// gives 0x0B000C0D.
uint32_t uOriginatorSerial(const uint8_t* m) {
    // Wire bytes: MAC bytes 6 and 5, then 0x00 0x0B.
    uint8_t ab[4] = {0x0D, 0x0C, 0x00, 0x0B};
    if (m) {
        ab[0] = m[5];
        ab[1] = m[4];
    }
    return ab[0] | (ab[1] << 8) | (ab[2] << 16) | (static_cast<uint32_t>(ab[3]) << 24);
}

size_t uBuildForwardOpen(std::span<uint8_t> out, uint32_t uSession, int32_t lRtu, uint8_t bCounter, uint16_t wVendor,
                         uint32_t uSerial, uint16_t wPath) {
    // A path word names the backplane slot (plus one); without it the
    // Message Router of the module connected to.
    const uint8_t abSlot[] = {0x01, static_cast<uint8_t>(wPath - 1), 0x20, 0x02, 0x24, 0x01};
    const uint8_t abRouter[] = {0x20, 0x02, 0x24, 0x01};
    enip::ForwardOpen fo;
    fo.uSession = uSession;
    fo.pContext = pContext();
    fo.wCpfTimeout = 0x0A0A;
    fo.bTimeoutTicks = 0x40;
    // The low byte of the RTU address goes on top and the counter below: RTU 5 with counter 3
    // gives 0x0503. Only eight address bits count, so RTU 261 with the same counter gives the same
    // serial.
    fo.wConnSerial = static_cast<uint16_t>(((static_cast<uint32_t>(lRtu) & 0xFF) << 8) | bCounter);
    fo.wVendor = wVendor;
    fo.uOriginatorSerial = uSerial;
    fo.bMultiplier = 6;
    fo.uRpi = 2064960;
    fo.wParams = 0x43F8;
    // The span only borrows the local arrays, so fo must be used up before this function returns.
    fo.path = wPath != 0 ? std::span<const uint8_t>(abSlot) : std::span<const uint8_t>(abRouter);
    return enip::uBuildForwardOpen(out, fo);
}

// Writes everything that goes in front of uLen bytes of CIP data, and returns the header size, or
// 0 when the data is too long or out is too small. The header takes 46 bytes: 24 of encapsulation
// and 22 of connected-data framing.
size_t uBuildUnitHeader(std::span<uint8_t> out, uint32_t uSession, uint32_t uConnId, uint16_t wSeq, size_t uLen) {
    if (uLen > CIP_AREA) return 0;
    saltrune::ByteWriter w(out);
    // The encapsulation length leaves out its own header but counts the 22 framing bytes below,
    // sequence count included. Ten bytes of CIP data give 32 here and 12 in the data item, whose
    // length covers just the sequence count and the data.
    vEncap(w, kSendUnit, static_cast<uint16_t>(uLen + 22), uSession);
    w.u32(0);
    w.u16(0);
    w.u16(2);
    w.u16(0xA1);
    w.u16(4);
    w.u32(uConnId);
    w.u16(0xB1);
    w.u16(static_cast<uint16_t>(uLen + 2));
    w.u16(wSeq);
    return w.bOk() ? w.uPos() : 0;
}

// Takes the 26 bytes behind the encapsulation header: 22 of framing up to the sequence count, then
// the four-byte head of the CIP reply. Item count, address item length and connection id are
// passed over unchecked, so the caller has to judge the fields that are kept.
bool bParseUnitReply(std::span<const uint8_t> in, UnitReply& o) {
    saltrune::ByteReader r(in);
    r.u32();
    r.u16();
    r.u16();
    o.wAddrType = r.u16();
    r.u16();
    r.u32();
    o.wDataType = r.u16();
    o.wDataLen = r.u16();
    o.wSeq = r.u16();
    o.bService = r.u8();
    r.u8();
    o.bStatus = r.u8();
    o.bAddWords = r.u8();
    return r.bOk();
}

// ------------------------------------------------------------ the link

namespace link {

// Request and reply share this buffer, so a reply overwrites the request that caused it. It must
// point behind real head room before iSend runs, since the header is written at _pBfr - HEAD_ROOM.
uint8_t* _pBfr = nullptr;  // 46 bytes of head room in front of the CIP area
// Carries a fragmented read from one reply to the next. iAssemble advances uHead and uOffset and
// sets bFinished but resets none of them, so whoever starts a read has to set up the state and the
// saved request first.
FragState _frag;
// One-shot request for a 20 ms pause: the next iSend that gets a connection waits once and clears
// it.
bool _fNeedTcpFlush = false;

namespace {

bool bSendAll(RtuNode* p, const uint8_t* b, size_t n) {
    return df1fam::io::bWriteAll(p->iHandle, b, n, p->params.lTimeout + 1000);
}

uint32_t uMacSerial() {
    uint8_t m[6];
    return uOriginatorSerial(saltrune::net::bInterfaceMac("eth0", m) ? m : nullptr);
}

// Tries the configured addresses in order and keeps the first that answers. wAddrIndex is set
// before each attempt, so after a total failure it names the last one tried. An empty list fails
// straight away.
bool bConnect(RtuNode* p) {
    // The time-out counts 10 ms units for the connect.
    const int iMs = p->params.lTimeout > 0x0CCCCCCC ? 0x7FFFFFFF : p->params.lTimeout * 10;
    const auto& list = p->tcp.addresses;
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& e = list[i];
        const int iPort = static_cast<int>(e.port & 0xFFFF);
        vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Attempting TCP %d.%d.%d.%d:%d connection %d to RTU %d", e.ip[0], e.ip[1],
                   e.ip[2], e.ip[3], iPort, static_cast<int>(i), p->lAddress);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(iPort));
        // The address bytes are already in network order and are copied as they stand; only the
        // port needs swapping.
        std::memcpy(&a.sin_addr, e.ip, 4);
        p->health.wAddrIndex = static_cast<uint16_t>(i);
        const int fd = df1fam::iDF1ConnectTcp(a, iMs, p);
        if (fd >= 0) {
            // Pipelined requests are small; without this each waits for the ACK of the one before.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            p->iHandle = fd;
            p->lLastSend = static_cast<int32_t>(std::time(nullptr));
            return true;
        }
    }
    vVxDiagLog(DIAG_DISPLAY, "TCP Connection to RTU %d failed", p->lAddress);
    return false;
}

bool bOpen(RtuNode* p, CipRtu& s) {
    enip::OpenRules r;
    r.pContext = pContext();
    r.pfSend = bSendAll;
    // The counter moves on with each Forward Open built, so a new attempt does not reuse the
    // connection serial of the one just before. The captures are references, which is fine because
    // r lives only as long as this call.
    r.buildForwardOpen = [&](std::span<uint8_t> out, uint32_t uSession) {
        return uBuildForwardOpen(out, uSession, p->lAddress, s.bSerialCounter++, s.prm.ext.wVendorId, uMacSerial(),
                                 s.prm.ext.wPath);
    };
    r.sRegisterNoReply = "iDF1SendTcp: Timed out waiting for Session Handle - no data within 1 sec";
    r.sRegisterGot = "Received %d from RegSession";
    r.sRegistered = "Session with RTU %d registered as 0x%8x";
    r.bShowForwardOpen = s.prm.ext.wPath == 0;
    r.uPauseUs = 33333;
    r.wShowCode = uDiagOf(p, DIAG_DISPLAY);
    r.wDumpCode = uDiagOf(p, DIAG_DUMP);
    enip::Opened o;
    if (!enip::bOpen(p, r, o)) return false;
    // Session and connection id are stored only after the whole exchange succeeded; on failure the
    // old values stay and iSend closes the socket.
    s.uSession = o.uSession;
    s.uConnId = o.uConnId;
    return true;
}

// Whatever waits on the connection (late replies) is not the answer to
// the request about to go.
void vDrainStale(RtuNode* p) {
    uint8_t ab[32];
    // The round limit stops a peer that keeps sending from holding the request back for ever; at
    // 32 bytes a round it covers at most 32000 bytes.
    for (int i = 0; i < 1000; ++i) {
        const ssize_t k = ::recv(p->iHandle, ab, sizeof ab, MSG_DONTWAIT);
        if (k <= 0) return;
        // A short read means the queue ran empty, so the rest of a late reply gets 10 ms to
        // arrive. A full read goes round again at once.
        if (k < static_cast<ssize_t>(sizeof ab)) usleep(10000);
    }
}

}  // namespace

void vShutdown(RtuNode* p) { df1fam::vDF1TcpShutdown(p); }

// Sends the uLen bytes of CIP data already lying at _pBfr, opening the connection first if there
// is none. Returns 0 or -1; a failed write also closes the connection.
int iSend(RtuNode* p, size_t uLen, bool bDrain) {
    CipRtu* s = pCip(p);
    if (!s || uLen == 0 || uLen > CIP_AREA) return -1;
    if (p->iHandle < 0) {
        if (!bConnect(p)) return -1;
        // A socket without a session is closed again, so that a handle of zero or more means
        // registered and connected for the calls that follow.
        if (!bOpen(p, *s)) {
            vShutdown(p);
            return -1;
        }
    }
    p->lLastSend = static_cast<int32_t>(std::time(nullptr));
    // Advanced before the header is built, so after the call s->wSeq is the number on the wire,
    // the one iRecv has to be given for this request.
    ++s->wSeq;
    // The header goes directly in front of the data, so the frame leaves in one write without
    // copying the data.
    uint8_t* pHead = _pBfr - HEAD_ROOM;
    uBuildUnitHeader(std::span<uint8_t>(pHead, HEAD_ROOM), s->uSession, s->uConnId, s->wSeq, uLen);
    vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Ethernet/IP Payload %d total bytes", static_cast<int>(uLen + HEAD_ROOM));
    if (_fNeedTcpFlush) usleep(20000);
    _fNeedTcpFlush = false;
    // Draining throws away whatever has arrived, including replies to earlier requests still
    // awaited, so a caller with several requests under way must pass bDrain false.
    if (bDrain) vDrainStale(p);
    if (!bSendAll(p, pHead, uLen + HEAD_ROOM)) {
        vShutdown(p);
        return -1;
    }
    return 0;
}

// Returns the number of reply bytes, or -1. Once a connection is there, each failure also closes
// it, because after a broken or doubtful frame the next header can no longer be located in the
// stream.
int iRecv(RtuNode* p, uint16_t wSeq, uint8_t bWanted) {
    static const char kFn[] = "iDF1RecvTcp";
    CipRtu* s = pCip(p);
    if (!s || p->iHandle < 0) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Receive requested on closed connection to RTU %d", p ? p->lAddress : 0);
        return -1;
    }
    const int lRtu = p->lAddress;
    const int iMs = p->params.lTimeout;
    // One deadline covers the wait for all headers, so skipped replies do not extend it: with a
    // time-out of 2000 ms and a stray reply at 1500, the next header has 500 left. Reads behind a
    // header get the full time-out again.
    const int64_t lEnd = df1fam::io::lNowMs() + iMs;
    // Drain is asked for when a frame arrived but was refused, to take away some of what is
    // pending before the close. After a failed read there is nothing worth waiting for.
    auto fail = [&](bool bDrain) {
        if (bDrain) df1fam::io::vDrain(p, 300, 10);
        vShutdown(p);
        return -1;
    };
    // Replies to earlier requests are read away until ours comes.
    for (;;) {
        const int iLeft = static_cast<int>(std::max<int64_t>(lEnd - df1fam::io::lNowMs(), 0));
        uint8_t h[ENCAP];
        ssize_t k = df1fam::io::lReadExact(p, h, ENCAP, iLeft);
        if (k < 0) {
            vVxDiagLog(DIAG_DISPLAY, "%s socket receive call fails", kFn);
            return fail(false);
        }
        if (k == 0 && df1fam::io::lNowMs() >= lEnd) {
            vVxDiagLog(DIAG_DISPLAY, "%s: timed out waiting for reply - no data within %ld msec", kFn, static_cast<long>(iMs));
            return fail(false);
        }
        if (k == 0) {
            // Nothing, and not for want of time: the RTU closed the connection.
            vVxDiagLog(DIAG_DISPLAY, "%s connection closed by the RTU %d", kFn, lRtu);
            return fail(false);
        }
        if (k < static_cast<ssize_t>(ENCAP)) {
            saltrune::vDiagLogEach(DIAG_ERROR, "%s Invalid response (%d bytes) from the RTU %d - less than ENCAP header", kFn,
                       static_cast<int>(k), lRtu);
            return fail(false);
        }
        saltrune::ByteReader hr(h, ENCAP);
        const uint16_t wCmd = hr.u16(), wLen = hr.u16();
        const uint32_t uSess = hr.u32(), uStat = hr.u32();
        vVxDiagLog(uDiagOf(p, DIAG_DUMP), "RTU %d CIP/ENIP reply: Cmd=0x%04x MsgLen=%d, Session Handler=0x%08x, Stat=0x%08x",
                   lRtu, wCmd, wLen, uSess, uStat);
        // The header checks all run before the verdict, so a reply wrong in both command and
        // session logs both.
        bool bBad = false;
        if (uStat) bBad = true, saltrune::vDiagLogEach(DIAG_ERROR, "RTU %d EIP err[0x%02x] %s", lRtu, std::min(uStat, 47u),
                                           sGeneralStatus(uStat));
        if (wCmd != kSendUnit)
            bBad = true, saltrune::vDiagLogEach(DIAG_ERROR, "RTU %d CIP/ENIP reply error: Invalid Command Code - 0x%04x", lRtu, wCmd);
        if (uSess != s->uSession)
            bBad = true, saltrune::vDiagLogEach(DIAG_ERROR, "RTU %d CIP/ENIP reply error: Session Handler mismatch", lRtu);
        // 26 is the 22 framing bytes plus service, reserved byte, status and additional status
        // size. Shorter frames must stop here, or the subtraction for uRest below would wrap.
        if (wLen < 26) {
            bBad = true;
            if (wLen == 0)
                saltrune::vDiagLogEach(DIAG_ERROR, "RTU %d CIP/ENIP reply error: ENCAP length=0, no more data to receive", lRtu);
            else
                saltrune::vDiagLogEach(DIAG_ERROR, "RTU %d CIP/ENIP reply error: Invalid response (uLen=%d, uSize=%d)", lRtu, wLen, 26);
        }
        if (bBad) return fail(true);
        uint8_t post[26];
        k = df1fam::io::lReadExact(p, post, sizeof post, iMs);
        if (k != static_cast<ssize_t>(sizeof post)) {
            if (k < 0)
                vVxDiagLog(DIAG_DISPLAY, "%s socket receive call fails", kFn);
            else if (k == 0)
                saltrune::vDiagLogEach(DIAG_ERROR, "%s: timed out waiting PostHeader - no data in %ld msec", kFn, static_cast<long>(iMs));
            else
                saltrune::vDiagLogEach(DIAG_ERROR, "%s Invalid response from the RTU %d", kFn, lRtu);
            return fail(false);
        }
        UnitReply u;
        bParseUnitReply(post, u);
        if (u.wAddrType != 0xA1) {
            saltrune::vDiagLogEach(DIAG_ERROR, "Invalid AddressItemType in response from RTU %d", lRtu);
            return fail(true);
        }
        if (u.wDataType != 0xB1) {
            saltrune::vDiagLogEach(DIAG_ERROR, "Invalid DataItemType in response from RTU %d", lRtu);
            return fail(true);
        }
        // What the encapsulation announces behind the 26 bytes, bounded.
        const size_t uRest = wLen - 26u;
        // The data item also counts the sequence count and the four-byte reply head, six bytes in
        // all. With 12 bytes behind them wLen is 38, uRest 12 and wDataLen 18. The test for less
        // than 6 comes first to keep the subtraction from wrapping.
        if (u.wDataLen < 6 || u.wDataLen - 6u != uRest) {
            saltrune::vDiagLogEach(DIAG_ERROR, "RTU %d CIP/ENIP reply lengths disagree (%d/%d)", lRtu, u.wDataLen, wLen);
            return fail(true);
        }
        const size_t uAdd = 2u * u.bAddWords;
        // The most a valid reply can hold is a full CIP area behind 255 words of additional
        // status.
        if (uRest > CIP_AREA + 2u * 255u) {
            saltrune::vDiagLogEach(DIAG_ERROR, "RTU %d CIP reply of %d bytes exceeds the CIP area", lRtu, static_cast<int>(uRest));
            return fail(true);
        }
        if (u.wSeq != wSeq) {
            // Another request's reply (late after a retry): read it away.
            vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Reply sequence %d is not the request's %d; skipped", u.wSeq, wSeq);
            // Exactly the rest of this frame is removed, which leaves the stream at the next
            // encapsulation header.
            df1fam::io::vDrain(p, uRest, iMs);
            continue;
        }
        // Additional status first, then the data into the CIP area.
        if (uAdd > uRest) return fail(true);
        df1fam::io::vDrain(p, uAdd, iMs);
        const size_t uData = uRest - uAdd;
        if (uData > CIP_AREA) return fail(true);
        // A CIP reply carries the request's service code with the top bit set.
        const bool bGood = u.bService == (bWanted | 0x80) && u.bStatus == 0;
        if (!bGood) {
            // 0x1E reports an error in an embedded service. During a fragmented read that may just
            // be the embedded "partial transfer" status, so the reply goes on to iAssemble, which
            // looks at the embedded status itself.
            const bool bFragGoesOn = _frag.bActive && u.bStatus == 0x1E && bWanted == SVC_MULTIPLE;
            if (u.bService != (bWanted | 0x80))
                saltrune::vDiagLogEach(DIAG_ERROR, "Bad service(0x%x) response from RTU %d", u.bService, lRtu);
            if (u.bStatus)
                vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "MR Service Response status bad from RTU %d, status: 0x%02x %s", lRtu,
                           u.bStatus, sGeneralStatus(u.bStatus));
            if (!bFragGoesOn) {
                // A grouped reply with a failed service is still read: its
                // walk answers a data error for the whole poll.
                if (bWanted == SVC_MULTIPLE && u.bStatus == 0x1E && uData <= CIP_AREA) {
                    if (df1fam::io::lReadExact(p, _pBfr, uData, iMs) != static_cast<ssize_t>(uData)) return fail(false);
                    return static_cast<int>(uData);
                }
                df1fam::io::vDrain(p, uData, iMs);
                return fail(false);
            }
        }
        if ((u.bService == (SVC_WRITE | 0x80) || u.bService == (SVC_RMW | 0x80)) && bGood) {
            df1fam::io::vDrain(p, uData, iMs);
            vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "CIP WriteOne Successful");
            // A write has no data to return, so the caller gets this marker instead; the 8 bytes
            // include the terminating zero.
            std::memcpy(_pBfr, "SUCCESS", 8);
            return 8;
        }
        if (df1fam::io::lReadExact(p, _pBfr, uData, iMs) != static_cast<ssize_t>(uData)) {
            saltrune::vDiagLogEach(DIAG_ERROR, "Failed reading EIP/CIP from RTU %d", lRtu);
            return fail(false);
        }
        if (_frag.bActive) return iAssemble(p, uData);
        return static_cast<int>(uData);
    }
}

// Appends the data of this reply to _frag.ab and either prepares the next request in _pBfr or
// marks the read finished.
int iAssemble(RtuNode* p, size_t uData) {
    // One Read Tag Fragmented reply in a Multiple Service Packet: count,
    // offset, D2 00 status add, type, handle, data.
    if (uData < 12) {
        _frag.bFinished = true;
        return static_cast<int>(uData);
    }
    const uint8_t bStatus = _pBfr[6];
    // The 12 leading bytes of the newest reply replace those of the one before, while data
    // collects behind them, so the result looks like one unfragmented reply.
    std::memcpy(_frag.ab, _pBfr, 12);
    const size_t uGot = uData - 12;
    // The inner min gives a room of zero, not a wrapped huge one, should uHead ever pass FRAG_MAX.
    const size_t uRoom = FRAG_MAX - std::min(FRAG_MAX, _frag.uHead);
    const size_t uKeep = std::min(uGot, uRoom);
    std::memcpy(_frag.ab + 12 + _frag.uHead, _pBfr + 12, uKeep);
    _frag.uHead += uKeep;
    _frag.uOffset += static_cast<uint32_t>(uGot);
    // Goes on only if this reply brought data and all of it fitted; without the uGot test an empty
    // partial reply would repeat the same request endlessly. A first reply of 492 bytes adds 480,
    // so the next request carries offset 480, written low byte first as E0 01 00 00.
    if (bStatus == 0x06 && uGot > 0 && uKeep == uGot) {
        // Partial transfer: the request goes again with the new offset.
        std::memcpy(_pBfr, _frag.abReq, _frag.uReqLen);
        const uint32_t o = _frag.uOffset;
        for (int i = 0; i < 4; ++i) _pBfr[_frag.uOffsetAt + i] = static_cast<uint8_t>(o >> (8 * i));
        vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "FRAG_MANAGE Head=%d, Size=%d PrevCmdLen=%d FragPrvOfst=%d/%d:%d",
                   static_cast<int>(_frag.uHead), static_cast<int>(_frag.uHead), static_cast<int>(_frag.uReqLen),
                   static_cast<int>(o), static_cast<int>(uGot), static_cast<int>(_frag.uHead + 12));
    } else {
        _frag.bFinished = true;
        // A read cut at the assembly's end counts as whole; another
        // embedded status stays for the walk to refuse.
        _frag.ab[6] = bStatus == 0x06 ? 0 : bStatus;
        usleep(50000);
    }
    // This is the size of the assembly in _frag.ab. After a partial reply it is not the length of
    // the request waiting in _pBfr; that is _frag.uReqLen.
    return static_cast<int>(_frag.uHead + 12);
}

}  // namespace link

}  // namespace cip
