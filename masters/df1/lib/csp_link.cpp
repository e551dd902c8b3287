// PCCC in CSP frames over TCP: a session, then data requests with a message
// id; the replies of this session and message id carry the PCCC reply.
#include <cerrno>
#include <cstring>

#include "df1.hpp"
#include "io.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "tcp_link.hpp"

namespace df1fam {

using saltrune::ByteReader;
using saltrune::ByteWriter;

namespace {
// Limits only the wait for the session reply; data replies use the RTU's own time-out.
constexpr int kSessionWaitMs = 2000;
// DST, 5, SRC and 0 stand in front of CMD in the payload, where the PCCC buffer has just DST and
// SRC.
constexpr size_t kAddressBlock = 4;
// A request adds 30 bytes to its message, so the longest one accepted, 539 bytes, needs 569.
constexpr size_t kClientSize = 4123;
// The reply behind its header must fit the receive area.
constexpr size_t kReplyMax = RECV_AREA - CSP_HEADER_SIZE;
}  // namespace

bool CspHeader::bRead(ByteReader& r) {
    bDirection = r.u8();
    bKind = r.u8();
    wLength = r.u16be();
    uSession = r.u32();
    uStatus = r.u32();
    uWord12 = r.u32();
    // The fields above take 16 bytes; these 12 complete the 28-byte header, and bWrite fills them
    // with zeros. Leaving them out would shift the payload.
    r.bSkip(12);
    return r.bOk();
}

bool CspHeader::bWrite(ByteWriter& w) const {
    w.u8(bDirection);
    w.u8(bKind);
    w.u16be(wLength);
    w.u32(uSession);
    w.u32(uStatus);
    w.u32(uWord12);
    return w.bZeros(12);
}

// The result is the full frame size, or 0 if the message has no DST and SRC, is too long, or does
// not fit out. A 13-byte message announces 15 bytes (4 of address block and 11 from CMD on) and
// makes a 43-byte frame.
size_t uBuildCspRequest(std::span<uint8_t> out, uint32_t uSession, uint32_t uMsgId, std::span<const uint8_t> msg) {
    // The upper limit keeps size + 2 within the 16-bit length field.
    if (msg.size() < 2 || msg.size() > 0xFFFF - 2) return 0;
    ByteWriter w(out);
    CspHeader h;
    h.bDirection = CSP_FROM_MASTER;
    h.bKind = CSP_KIND_DATA;
    h.wLength = static_cast<uint16_t>(msg.size() + 2);
    h.uSession = uSession;
    h.uWord12 = uMsgId;
    h.bWrite(w);
    w.u8(msg[PCCC_DST]);
    w.u8(5);
    w.u8(msg[PCCC_SRC]);
    w.u8(0);
    w.bBytes(msg.data() + 2, msg.size() - 2);
    // The writes above go unchecked one by one; this single test covers them all, so a partly
    // written frame is never reported as usable.
    return w.bOk() ? w.uPos() : 0;
}

// The session number is not judged here; the caller takes it from the header once the other fields
// match.
bool bCspSessionReplyOk(const CspHeader& h) {
    return h.bDirection == CSP_FROM_PLC && h.bKind == CSP_KIND_SESSION && h.wLength == 0 &&
           h.uWord12 == CSP_ESTABLISH_WORD && h.uStatus == 0;
}

namespace {

// Exchanges one bare header each way and keeps the session number from the reply. On failure the
// socket stays open, and iCspOpen closes it.
bool bEstablish(RtuNode* pRtu, Df1State& s) {
    const int lRtu = pRtu->lAddress;
    vVxDiagLog(DIAG_DISPLAY, "Attempting to Register session with RTU %d", lRtu);
    uint8_t ab[CSP_HEADER_SIZE] = {};
    ByteWriter w(ab, sizeof ab);
    CspHeader q;
    q.bDirection = CSP_FROM_MASTER;
    q.bKind = CSP_KIND_SESSION;
    q.uWord12 = CSP_ESTABLISH_WORD;
    q.bWrite(w);
    vVxDiagHex(DIAG_DUMP, ab, CSP_HEADER_SIZE);
    if (!tcp::bSendAll(pRtu, ab, CSP_HEADER_SIZE)) {
        saltrune::vDiagLogEach(DIAG_ERROR, "failed to send EstablishSession encapsulation command to RTU ");
        return false;
    }
    std::memset(ab, 0, sizeof ab);
    const ssize_t k = io::lReadExact(pRtu, ab, CSP_HEADER_SIZE, kSessionWaitMs);
    if (k < 0) {
        vVxDiagLog(DIAG_DISPLAY, "%s: socket select call failed with errno=%d on CSP connection stage 2", "iDF1SendTcp",
                   errno);
        return false;
    }
    if (k == 0) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Failed receiving Register Session from RTU %d", lRtu);
        return false;
    }
    vVxDiagHex(DIAG_DUMP, ab, static_cast<uint16_t>(k));
    // The reader sees just the k bytes that arrived, so a partial header fails in bRead instead of
    // being padded with zeros.
    ByteReader r(ab, static_cast<size_t>(k));
    CspHeader h;
    if (!h.bRead(r) || !bCspSessionReplyOk(h)) {
        master::vNoteFault(pRtu, master::LinkFault::BadReply);
        saltrune::vDiagLogEach(DIAG_ERROR, "Failed to register session with RTU %d, got %d bytes", lRtu, static_cast<int>(k));
        vVxDiagHex(DIAG_STATUS, ab, static_cast<uint16_t>(k));
        return false;
    }
    // Every later data request carries this number, and iCspRecvTcp rejects replies that bear
    // another one.
    s.uCspSession = h.uSession;
    vVxDiagLog(DIAG_DISPLAY, "Session with RTU %d registered as 0x%x", lRtu, h.uSession);
    return true;
}

}  // namespace

int iCspOpen(RtuNode* pRtu) {
    Df1State* s = pDf1(pRtu);
    if (!s || !tcp::bConnect(pRtu)) return -1;
    if (!bEstablish(pRtu, *s)) {
        // The shutdown also sets the descriptor to -1, which makes the next send connect and
        // register again.
        vDF1TcpShutdown(pRtu);
        return -1;
    }
    return 0;
}

// Opens the connection on demand, so callers need no separate open. The message must already be in
// _pBfr, starting at DST.
int iCspSendTcp(RtuNode* pRtu, int iLen) {
    Df1State* s = pDf1(pRtu);
    // DST and SRC are read below without further checks, hence the minimum of 2.
    if (!s || iLen < 2 || static_cast<size_t>(iLen) > RECV_AREA) return -1;
    if (pRtu->iHandle < 0 && iCspOpen(pRtu) < 0) return -1;
    tcp::vTouch(pRtu);
    // The buffer is shared by all RTUs and must not be used by two sends at once; each call fills
    // it and sends it before returning.
    static uint8_t s_xClient[kClientSize];
    const std::span<const uint8_t> msg(master::_pBfr, static_cast<size_t>(iLen));
    // The reply has no DST and SRC in the PCCC form, so iCspRecvTcp restores them from these two
    // bytes.
    s->abLastDstSrc[0] = msg[PCCC_DST];
    s->abLastDstSrc[1] = msg[PCCC_SRC];
    // The counter moves before use, so it still holds the id of the request in flight when the
    // reply is compared with it. A failed send uses up its number too.
    const size_t n = uBuildCspRequest(s_xClient, s->uCspSession, ++s->uCspMessageId, msg);
    vVxDiagLog(DIAG_DISPLAY, "Send Data Request to RTU %d (%d bytes)", pRtu->lAddress, static_cast<int>(n));
    vVxDiagHex(DIAG_DUMP, s_xClient, static_cast<uint16_t>(n));
    // After a failed or partial send the stream position is unknown, so the connection is given up
    // and the next request starts a new session.
    if (n == 0 || !tcp::bSendAll(pRtu, s_xClient, n)) {
        vDF1TcpShutdown(pRtu);
        return -1;
    }
    return 0;
}

// Reads header and payload separately until a reply matches the session and message id in
// Df1State. It expects a preceding iCspSendTcp, which sets the id and the saved DST and SRC.
int iCspRecvTcp(RtuNode* pRtu) {
    static const char kFn[] = "iDF1RecvTcp";
    Df1State* s = pDf1(pRtu);
    if (!s || pRtu->iHandle < 0) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Receive requested on closed connection to RTU %d", pRtu ? pRtu->lAddress : 0);
        return -1;
    }
    const int lRtu = pRtu->lAddress;
    const int iMs = static_cast<int>(s->params.uTimeout);
    // One deadline covers the header waits of all passes, so a stream of foreign replies cannot
    // extend them. A payload read gets iMs of its own.
    const int64_t lEnd = io::lNowMs() + iMs;
    // Closing on each failure keeps a late reply or the rest of a broken one from being read as
    // the next header.
    auto fail = [&]() {
        vDF1TcpShutdown(pRtu);
        return -1;
    };
    // Replies of another session or message (or with a status) are read
    // away like foreign replies; the wait goes on within the time-out.
    for (;;) {
        const int64_t lLeft = lEnd - io::lNowMs();
        const int iLeft = lLeft > 0 ? static_cast<int>(lLeft) : 0;
        uint8_t ab[CSP_HEADER_SIZE + kReplyMax];
        ssize_t k = io::lReadExact(pRtu, ab, CSP_HEADER_SIZE, iLeft);
        if (k < 0) {
            saltrune::vDiagLogEach(DIAG_ERROR, "%s socket receive CSP-Header call fails", kFn);
            return fail();
        }
        if (k == 0) {
            vVxDiagLog(DIAG_DISPLAY, "%s: timed out waiting for reply - no data within %ld msec", kFn, static_cast<long>(iMs));
            return fail();
        }
        if (k < static_cast<ssize_t>(CSP_HEADER_SIZE)) {
            saltrune::vDiagLogEach(DIAG_ERROR, "%s Invalid response (%d bytes) from the RTU %d - less than ENCAP header", kFn,
                       static_cast<int>(k), lRtu);
            return fail();
        }
        ByteReader hr(ab, CSP_HEADER_SIZE);
        CspHeader h;
        // The result can be ignored because the length check above guarantees all 28 bytes.
        h.bRead(hr);
        vVxDiagLog(DIAG_DUMP, "CSP Header Srv2=%x, Acq=%x Len=%d/%04x SesID=%x MsgID=%x, Rtu=%d", h.bDirection, h.bKind,
                   static_cast<int>(k), static_cast<unsigned>(ab[2] | (ab[3] << 8)), h.uSession, h.uWord12, lRtu);
        vVxDiagHex(master::uRtuDiag(pRtu->wDiagCategory, DIAG_DUMP), ab, CSP_HEADER_SIZE);
        const size_t L = h.wLength;
        // A mismatch is only noted here. The payload must still be taken off the stream, or the
        // next pass would read its bytes as a header.
        bool bForeign = h.bDirection != CSP_FROM_PLC || h.bKind != CSP_KIND_DATA;
        if (h.uStatus != 0)
            bForeign = true, saltrune::vDiagLogEach(DIAG_ERROR, "RTU %d CSP/PCCC reply error: Status=0x%08x", lRtu, h.uStatus);
        if (h.uSession != s->uCspSession)
            bForeign = true,
            saltrune::vDiagLogEach(DIAG_ERROR, "RTU %d CSP/PCCC error: Bad Session ID %x/%x", lRtu, s->uCspSession, h.uSession);
        if (h.uWord12 != s->uCspMessageId)
            bForeign = true,
            saltrune::vDiagLogEach(DIAG_ERROR, "RTU %d CSP/PCCC error: Bad Message ID %x/%x", lRtu, s->uCspMessageId, h.uWord12);
        // This must come before the payload read, because ab has room for exactly kReplyMax (539 -
        // 28 = 511) bytes behind the header.
        if (L > kReplyMax) {
            // More than the receive area holds: read away, the try fails.
            saltrune::vDiagLogEach(DIAG_ERROR, "RTU %d CSP payload too large %d bytes", lRtu, static_cast<int>(L));
            master::vNoteFault(pRtu, master::LinkFault::BadReply);
            io::vDrain(pRtu, L, iMs);
            return fail();
        }
        if (L == 0) {
            saltrune::vDiagLogEach(DIAG_ERROR, "Failed reading PCCC from RTU %d", lRtu);
            // A foreign reply without payload is already consumed, so the wait can go on at once;
            // an empty reply to our own request is a failure.
            if (bForeign) continue;
            return fail();
        }
        k = io::lReadExact(pRtu, ab + CSP_HEADER_SIZE, L, iMs);
        if (k < 0) {
            vVxDiagLog(DIAG_DISPLAY, "%s socket receive call fails", kFn);
            return fail();
        }
        if (k == 0) {
            saltrune::vDiagLogEach(DIAG_ERROR, "%s: timed out waiting PostHeader - no data in %ld msec", kFn, static_cast<long>(iMs));
            vVxDiagHex(DIAG_DUMP, ab, 24);
            return fail();
        }
        if (static_cast<size_t>(k) < L) {
            saltrune::vDiagLogEach(DIAG_ERROR, "%s Invalid response from the RTU %d", kFn, lRtu);
            return fail();
        }
        // The payload is now off the stream and the next read starts at a header, so the reply can
        // be dropped.
        if (bForeign) continue;
        if (L < kAddressBlock + 4) {
            // Not even CMD STS TNS behind the address block.
            saltrune::vDiagLogEach(DIAG_ERROR, "RTU %d CSP payload too small %d bytes", lRtu, static_cast<int>(L));
            master::vNoteFault(pRtu, master::LinkFault::BadReply);
            return fail();
        }
        uint8_t* p = master::_pBfr;
        // The answer travels the other way, so the request's source becomes the destination and
        // its destination the source.
        p[PCCC_DST] = s->abLastDstSrc[1];
        p[PCCC_SRC] = s->abLastDstSrc[0];
        // CMD lands at offset 2, as the PCCC layout requires. With L = 12, 8 bytes move and the
        // result is 10, counting DST and SRC. The largest L, 511, fills 509 of the 539 bytes.
        std::memmove(p + 2, ab + CSP_HEADER_SIZE + kAddressBlock, L - kAddressBlock);
        return static_cast<int>(L - 2);
    }
}

}  // namespace df1fam
