// PCCC over EtherNet/IP: RegisterSession, a class-3 Forward Open, then
// Execute PCCC (0x4B) in connected SendUnitData messages.
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "df1.hpp"
#include "enip_session.hpp"
#include "io.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/net_socket.hpp"
#include "tcp_link.hpp"

namespace df1fam {

using saltrune::ByteReader;
using saltrune::ByteWriter;

// Carries PCCC messages to an RTU over TCP inside EtherNet/IP. Opening connects the socket,
// registers a session and opens a CIP connection, whose ids are kept in Df1State for later
// messages. A send opens on demand and puts its header into the room in front of master::_pBfr;
// the receive reads the reply in three parts and places it so that CMD lands at the same offset as
// in the request. Errors in either direction shut the connection down, because the byte stream
// could no longer be matched to messages.
uint32_t _Serial = SERIAL_DEFAULT;

namespace {
constexpr uint16_t kRegister = enip::CMD_REGISTER_SESSION, kSendRR = enip::CMD_SEND_RR_DATA,
                   kSendUnit = enip::CMD_SEND_UNIT_DATA;
constexpr size_t kFwdOpenDataMax = FORWARD_OPEN_SIZE - ENCAP_HEADER;  // 64
// The 24 header bytes plus these 24 end at offset 48, just behind the connection id at 44 to 47.
constexpr size_t kFwdOpenDataMin = 24;                                // through the connection id
constexpr size_t kPcccReplyMin = 4;  // CMD STS TNS

void vHeader(ByteWriter& w, uint16_t wCmd, uint16_t wLen, uint32_t uSession) {
    enip::vHeader(w, wCmd, wLen, uSession, nullptr);
}
}  // namespace

// Consumes the full 24-byte header; the 12 bytes skipped are the sender context and the options.
bool EnipHeader::bRead(ByteReader& r) {
    wCommand = r.u16();
    wLength = r.u16();
    uSession = r.u32();
    uStatus = r.u32();
    r.bSkip(12);
    return r.bOk();
}

// Uses the last four of the six MAC bytes: 00:11:22:33:44:55 gives 0x22334455. Without a readable
// eth0 address the default serial stands in.
uint32_t uSerialFromMac() {
    uint8_t m[6];
    if (!saltrune::net::bInterfaceMac("eth0", m)) return SERIAL_DEFAULT;
    return (static_cast<uint32_t>(m[2]) << 24) | (static_cast<uint32_t>(m[3]) << 16) | (static_cast<uint32_t>(m[4]) << 8) |
           m[5];
}

bool bParseRegisterReply(std::span<const uint8_t> in, uint32_t& uSession) {
    ByteReader r(in);
    EnipHeader h;
    uint32_t uOptions = 0;
    if (!h.bRead(r)) return false;
    // The header read has already skipped the options, so the reader goes back to offset 20 for
    // them.
    r.bSeek(20);
    uOptions = r.u32();
    const uint16_t wVersion = r.u16(), wFlags = r.u16();
    if (!r.bOk() || h.wCommand != kRegister || h.wLength != 4 || h.uStatus != 0 || uOptions != 0 || wVersion != 1 ||
        wFlags != 0)
        return false;
    // Written only after the checks have passed, so a refused reply leaves the caller's value
    // alone.
    uSession = h.uSession;
    return true;
}

size_t uBuildForwardOpen(std::span<uint8_t> out, uint32_t uSession, int32_t lRtu, uint8_t& bCounter, uint16_t wVendor,
                         uint32_t uSerial, uint8_t bSlot) {
    // Backplane port 1 to the processor's slot, then the Message Router.
    const uint8_t abPath[] = {0x01, bSlot, 0x20, 0x02, 0x24, 0x01};
    enip::ForwardOpen fo;
    fo.uSession = uSession;
    fo.bTimeoutTicks = 14;
    // The low eight bits of the RTU address form the high byte and the counter the low byte: RTU 3
    // with counter 5 gives 773. The counter belongs to the caller and moves on with each build, so
    // a reopened connection gets a different serial.
    fo.wConnSerial = static_cast<uint16_t>(static_cast<uint32_t>(lRtu) * 256u + bCounter);
    ++bCounter;
    fo.wVendor = wVendor;
    fo.uOriginatorSerial = uSerial;
    fo.bMultiplier = 1;
    fo.uRpi = 0x001F8240;
    fo.wParams = 0x4312;
    fo.path = abPath;
    return enip::uBuildForwardOpen(out, fo);
}

// Returns -1 for a header that does not belong to this session's request, -2 for a bad length and
// -3 for a refusal by the target. uConnId is set only when 0 is returned.
int iParseForwardOpenReply(std::span<const uint8_t> in, uint32_t uSession, uint32_t& uConnId) {
    ByteReader r(in);
    EnipHeader h;
    if (!h.bRead(r) || h.wCommand != kSendRR || h.uStatus != 0 || h.uSession != uSession) return -1;
    if (h.wLength > kFwdOpenDataMax || h.wLength < kFwdOpenDataMin || in.size() < ENCAP_HEADER + h.wLength) return -2;
    // Offset 42 is the general status: 24 header bytes, 16 bytes of interface handle, time-out and
    // item fields, then the service and a reserved byte.
    r.bSeek(42);
    const uint8_t bStatus = r.u8();
    r.u8();
    const uint32_t uId = r.u32();
    if (!r.bOk()) return -2;
    if (bStatus != 0) return -3;
    uConnId = uId;
    return 0;
}

// n counts the PCCC message with DST and SRC, although these two do not go out. The header is 59
// bytes long, so n + 57 bytes travel: n - 2 from CMD on, plus 59. Without the 24 encapsulation
// bytes that is n + 33, and the data item, counted from the sequence number, is n + 13. For n = 8
// the packet has 65 bytes and the two lengths are 41 and 21.
size_t uBuildConnectedHeader(std::span<uint8_t> out, uint32_t uSession, uint32_t uConnId, uint16_t wSeq, size_t n) {
    // The upper bound keeps n + 33 within its 16-bit length field.
    if (n < 2 || n > 0xFFFF - 33) return 0;
    ByteWriter w(out);
    vHeader(w, kSendUnit, static_cast<uint16_t>(n + 33), uSession);
    w.u32(0);
    w.u16(0);
    w.u16(2);
    w.u16(0xA1);
    w.u16(4);
    w.u32(uConnId);
    w.u16(0xB1);
    w.u16(static_cast<uint16_t>(n + 13));
    w.u16(wSeq);
    w.u8(0x4B);  // Execute PCCC
    w.u8(2);
    for (uint8_t b : {0x20, 0x67, 0x24, 0x01}) w.u8(b);  // PCCC object, instance 1
    w.u8(7);     // requester id length
    w.u16(0x0001);
    for (uint8_t b : {0x42, 0x00, 0x1C, 0xBC}) w.u8(b);
    return w.bOk() ? w.uPos() : 0;
}

// The fields are read before any is judged, so out.bStatus is filled in when -4 is returned and
// the caller can log it.
int iParseConnectedPost(std::span<const uint8_t> in, ConnectedPost& out) {
    ByteReader r(in);
    r.u32();  // interface handle
    r.u16();  // time-out
    r.u16();  // item count
    const uint16_t wAddrType = r.u16();
    r.u16();
    r.u32();
    const uint16_t wDataType = r.u16();
    out.wDataLen = r.u16();
    r.u16();  // sequence count
    const uint8_t bService = r.u8();
    r.u8();
    out.bStatus = r.u8();
    out.bAddSize = r.u8();
    if (!r.bOk()) return -5;
    if (wAddrType != 0xA1) return -1;
    if (wDataType != 0xB1) return -2;
    // 0xCB is the Execute PCCC service 0x4B with the reply bit 0x80 set.
    if (bService != 0xCB) return -3;
    if (out.bStatus != 0) return -4;
    return 0;
}

int iEnipReplyLayout(const EnipHeader& h, const ConnectedPost& post, size_t& uRest, size_t& uLead) {
    // The 20 bytes are the interface handle, time-out, item count, address item and data item
    // head. The data length itself covers at least the 6 bytes from the sequence count to the
    // additional status size, which have already been read.
    if (post.wDataLen < 6 || h.wLength != 20u + post.wDataLen) return -1;
    uRest = post.wDataLen - 6u;
    // With no additional status this is 5: the 7 requester id bytes start 5 before the buffer and
    // end on the DST and SRC places, leaving CMD at offset 2. Each additional status word moves
    // the start back by 2. A data length of 21 gives uRest 15 and a message of 10 bytes, DST and
    // SRC included.
    uLead = 2u * post.bAddSize + 5u;  // additional status and requester id, less DST and SRC
    // The bytes in front of CMD must fit the head room, the reply the receive area.
    if (uLead > HEAD_ROOM) return -2;
    // The 2 stands for the requester id bytes that fall on DST and SRC; with uLead 5, at least 11
    // bytes must follow.
    if (uRest < uLead + 2 + kPcccReplyMin || uRest - uLead > RECV_AREA) return -3;
    return 0;
}

namespace {

bool bOpenConnection(RtuNode* pRtu, Df1State& s) {
    enip::OpenRules r;
    r.pfSend = tcp::bSendAll;
    r.buildForwardOpen = [&](std::span<uint8_t> out, uint32_t uSession) {
        // The serial is read from the interface again for each Forward Open.
        _Serial = uSerialFromMac();
        return uBuildForwardOpen(out, uSession, pRtu->lAddress, s.bSerialCounter, s.wVendor, _Serial, s.bSlot);
    };
    r.sRegisterNoReply = "Failed receiving Register Session from RTU %d";
    r.sRegisterShort = "recv() = %d vs %d";
    r.sRegistered = "Session with RTU %d registered as %x";
    r.bNoteRefusal = true;
    r.bShowBadOpenReply = true;
    r.wShowCode = uDiag(pRtu, DIAG_DISPLAY);
    r.wDumpCode = uDiag(pRtu, DIAG_DUMP);
    enip::Opened o;
    if (!enip::bOpen(pRtu, r, o)) return false;
    s.uSession = o.uSession;
    s.uConnId = o.uConnId;
    // The first send raises this before use, so a new connection starts with sequence 1.
    s.wSequence = 0;
    return true;
}

}  // namespace

int iEnipOpen(RtuNode* pRtu) {
    Df1State* s = pDf1(pRtu);
    if (!s || !tcp::bConnect(pRtu)) return -1;
    // A connected socket without a session is of no use to a later send, which looks only at the
    // handle, so it is shut down here.
    if (!bOpenConnection(pRtu, *s)) {
        vDF1TcpShutdown(pRtu);
        return -1;
    }
    return 0;
}

int iEnipSendTcp(RtuNode* pRtu, int iLen) {
    Df1State* s = pDf1(pRtu);
    if (!s || iLen < 2 || static_cast<size_t>(iLen) > RECV_AREA) return -1;
    if (pRtu->iHandle < 0 && iEnipOpen(pRtu) < 0) return -1;
    tcp::vTouch(pRtu);
    // Raised for each attempt, so a repeated message goes out under a new sequence number.
    ++s->wSequence;
    uint8_t* p = master::_pBfr;
    // The header overwrites these two bytes. The copy restores them after the send and later
    // supplies the addresses of the reply, which does not carry them.
    s->abLastDstSrc[0] = p[PCCC_DST];
    s->abLastDstSrc[1] = p[PCCC_SRC];
    const size_t n = static_cast<size_t>(iLen);
    // The header ends where CMD starts: its last two bytes take DST and SRC's places.
    uint8_t* pHead = p + 2 - CONNECTED_HEADER;
    uBuildConnectedHeader(std::span<uint8_t>(pHead, CONNECTED_HEADER), s->uSession, s->uConnId, s->wSequence, n);
    vVxDiagLog(uDiag(pRtu, DIAG_DISPLAY), "Send Data Request to RTU %d", pRtu->lAddress);
    vVxDiagHex(uDiag(pRtu, DIAG_DUMP), pHead, static_cast<uint16_t>(n + 57));
    // The length is the 59 header bytes plus the message without DST and SRC.
    const bool bOk = tcp::bSendAll(pRtu, pHead, n + 57);
    // The message stays whole for another try.
    p[PCCC_DST] = s->abLastDstSrc[0];
    p[PCCC_SRC] = s->abLastDstSrc[1];
    if (!bOk) {
        vDF1TcpShutdown(pRtu);
        return -1;
    }
    return 0;
}

// Returns the message length counted with DST and SRC, or -1 after shutting the connection down.
// Each of the three reads gets the full time-out, so a slow reply can take longer than uTimeout in
// total.
int iEnipRecvTcp(RtuNode* pRtu) {
    static const char kFn[] = "iDF1RecvTcp";
    Df1State* s = pDf1(pRtu);
    if (!s || pRtu->iHandle < 0) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Receive requested on closed connection to RTU %d", pRtu ? pRtu->lAddress : 0);
        return -1;
    }
    const int lRtu = pRtu->lAddress;
    const int iMs = static_cast<int>(s->params.uTimeout);
    // bDrain is set where the header or its fields were wrong; after a failed or short read
    // nothing more is awaited.
    auto fail = [&](bool bDrain) {
        // What is read away follows a reply that did not fit the request.
        if (bDrain) master::vNoteFault(pRtu, master::LinkFault::BadReply);
        if (bDrain) io::vDrain(pRtu, 300, 10);
        vDF1TcpShutdown(pRtu);
        return -1;
    };
    uint8_t abHead[ENCAP_HEADER];
    ssize_t k = io::lReadExact(pRtu, abHead, ENCAP_HEADER, iMs);
    if (k < 0) {
        vVxDiagLog(DIAG_DISPLAY, "%s socket receive call fails", kFn);
        return fail(false);
    }
    if (k == 0) {
        vVxDiagLog(DIAG_DISPLAY, "%s: timed out waiting for reply - no data within %ld msec", kFn, static_cast<long>(iMs));
        return fail(false);
    }
    if (k < static_cast<ssize_t>(ENCAP_HEADER)) {
        saltrune::vDiagLogEach(DIAG_ERROR, "%s Invalid response (%d bytes) from the RTU %d - less than ENCAP header", kFn,
                   static_cast<int>(k), lRtu);
        return fail(false);
    }
    ByteReader hr(abHead, ENCAP_HEADER);
    EnipHeader h;
    h.bRead(hr);
    vVxDiagLog(uDiag(pRtu, DIAG_DUMP), "RTU %d CIP/ENIP reply: Cmd=0x%04x MsgLen=%d, Session Handler=0x%08x, Stat=0x%08x",
               lRtu, h.wCommand, h.wLength, h.uSession, h.uStatus);
    // The header checks are collected, so one bad reply may log several lines before the try
    // fails.
    bool bBad = false;
    if (h.uStatus != 0) bBad = true, saltrune::vDiagLogEach(DIAG_ERROR, "RTU %d CIP/ENIP reply error: Status=0x%08x", lRtu, h.uStatus);
    if (h.wCommand != kSendUnit)
        bBad = true, saltrune::vDiagLogEach(DIAG_ERROR, "RTU %d CIP/ENIP reply error: Invalid Command Code - 0x%04x", lRtu, h.wCommand);
    if (h.uSession != s->uSession)
        bBad = true, saltrune::vDiagLogEach(DIAG_ERROR, "RTU %d CIP/ENIP reply error: Session Handler mismatch", lRtu);
    // A length equal to the post header is refused too, as no PCCC bytes would follow it.
    if (h.wLength <= CONNECTED_POST_HEADER) {
        bBad = true;
        if (h.wLength == 0)
            saltrune::vDiagLogEach(DIAG_ERROR, "RTU %d CIP/ENIP reply error: ENCAP length=0, no more data to receive", lRtu);
        else
            saltrune::vDiagLogEach(DIAG_ERROR, "RTU %d CIP/ENIP reply error: Invalid response", lRtu);
    }
    if (bBad) return fail(true);

    uint8_t abPost[CONNECTED_POST_HEADER];
    k = io::lReadExact(pRtu, abPost, CONNECTED_POST_HEADER, iMs);
    if (k != static_cast<ssize_t>(CONNECTED_POST_HEADER)) {
        if (k < 0)
            vVxDiagLog(DIAG_DISPLAY, "%s socket receive call fails", kFn);
        else if (k == 0) {
            saltrune::vDiagLogEach(DIAG_ERROR, "%s: timed out waiting PostHeader - no data in %ld msec", kFn, static_cast<long>(iMs));
            vVxDiagHex(uDiag(pRtu, DIAG_DUMP), abHead, ENCAP_HEADER);
        } else
            saltrune::vDiagLogEach(DIAG_ERROR, "%s Invalid response from the RTU %d", kFn, lRtu);
        return fail(false);
    }
    ConnectedPost post;
    switch (iParseConnectedPost(abPost, post)) {
    case 0: break;
    case -1: saltrune::vDiagLogEach(DIAG_ERROR, "Invalid AddressItemType in response from RTU %d", lRtu); return fail(true);
    case -2: saltrune::vDiagLogEach(DIAG_ERROR, "Invalid DataItemType in response from RTU %d", lRtu); return fail(true);
    case -3: saltrune::vDiagLogEach(DIAG_ERROR, "Bad service response from RTU %d", lRtu); return fail(true);
    default:
        saltrune::vDiagLogEach(DIAG_ERROR, "MR Service Response status bad from RTU %d, status: 0x%02x %s", lRtu, post.bStatus,
                   post.bStatus == 5 ? "Bad-Card-Slot" : "");
        return fail(true);
    }
    size_t uRest = 0, uLead = 0;
    // Must come before the last read: it bounds both how far that read starts in front of the
    // buffer and how many bytes it stores.
    if (iEnipReplyLayout(h, post, uRest, uLead) != 0) {
        // A reply that does not fit is read away; the try fails.
        saltrune::vDiagLogEach(DIAG_ERROR, "RTU %d CIP/ENIP reply does not fit: data length %d, additional status %d words", lRtu,
                   post.wDataLen, post.bAddSize);
        // The post header has already been read, so only the rest of the announced length is left
        // to take off the socket.
        const size_t uAnnounced = h.wLength > CONNECTED_POST_HEADER ? h.wLength - CONNECTED_POST_HEADER : 0;
        io::vDrain(pRtu, uAnnounced, iMs);
        return fail(false);
    }
    uint8_t* pTo = master::_pBfr - uLead;
    k = io::lReadExact(pRtu, pTo, uRest, iMs);
    if (k != static_cast<ssize_t>(uRest)) {
        if (k == 0)
            saltrune::vDiagLogEach(DIAG_ERROR, "%s: timed out waiting for Part-3 - no data within %ld msec", kFn, static_cast<long>(iMs));
        saltrune::vDiagLogEach(DIAG_ERROR, "Failed reading PCCC from RTU %d", lRtu);
        return fail(false);
    }
    // The reply's DST and SRC: the request's SRC and DST.
    master::_pBfr[PCCC_DST] = s->abLastDstSrc[1];
    master::_pBfr[PCCC_SRC] = s->abLastDstSrc[0];
    return static_cast<int>(uRest - uLead);
}

}  // namespace df1fam
