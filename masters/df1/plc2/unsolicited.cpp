// Unsolicited PLC-2 writes: the raw DLE ENQ poll, its receive (ACK and
// write reply for the polled station only) and the mapping of the written
// words onto the poll table.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "df1.hpp"
#include "plc2.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"

namespace plc2 {

namespace {

constexpr size_t kValuesPerMessage = 1000;  // one DbmWriteBlock per message, with room to spare
constexpr int kReadMs = 25;
constexpr int32_t kFullQueueMs = 1000;

uint16_t uDiagOf(const RtuNode* p, uint16_t l) { return df1fam::uDiag(p, l); }

// The channel database's queue may be full for a moment; the send is
// retried for a bounded time, never for ever.
void vSendBlock(int32_t lRtu, int32_t lAt, const int32_t* v, size_t n) {
    if (master::_iDbmMSQID == -1 || n == 0) return;
    static ModuleMessage m;
    saltrune::dbm::WriteRequest q(m, MT_REQUEST, -1, lRtu);
    q.bBlock(lAt);
    for (size_t i = 0; i < n; ++i) q.bValue(v[i]);
    const size_t uSend = q.uFinish();
    if (uSend == 0) return;
    if (master::xDbm().iTellWithin(m, master::_iDbmMSQID, uSend, kFullQueueMs) == 0) return;
    saltrune::vDiagLogEach(DIAG_ERROR, "ERROR: unsolicited write of %d points @ %d not stored: %m", static_cast<int>(n),
               static_cast<int>(lAt));
}

}  // namespace

long lRecordValues(const df1p::PollRec& r, const uint8_t* d, size_t uLeft, int32_t* v, size_t uMax, size_t& uCount) {
    uCount = 0;
    const size_t W = r.wPoints;
    switch (r.bKind) {
    case dc::KIND_WORDS:
    case dc::KIND_BITS:
        if (r.uPoint > 29999) {
            if (2 * W > uLeft) return -1;
            for (size_t i = 0; i < W && uCount < uMax; ++i) v[uCount++] = d[2 * i] | (d[2 * i + 1] << 8);
            return static_cast<long>(2 * W);
        } else {
            // Whole words, bits least significant first.
            const size_t uBytes = W ? 2 * ((W - 1) / 16 + 1) : 0;
            if (uBytes > uLeft) return -1;
            for (size_t i = 0; i < W && uCount < uMax; ++i) {
                const uint16_t word = static_cast<uint16_t>(d[2 * (i / 16)] | (d[2 * (i / 16) + 1] << 8));
                v[uCount++] = (word >> (i % 16)) & 1 ? BIT_ON : 0;
            }
            return static_cast<long>(uBytes);
        }
    case dc::KIND_32BIT_LOW_FIRST:
    case dc::KIND_32BIT_HIGH_FIRST:
        if (4 * W > uLeft) return -1;
        for (size_t i = 0; i < W && uCount < uMax; ++i) {
            const uint8_t* q = d + 4 * i;
            const uint32_t lo = q[0] | (q[1] << 8), hi = q[2] | (q[3] << 8);
            const uint32_t u = r.bKind == dc::KIND_32BIT_LOW_FIRST ? lo | (hi << 16) : hi | (lo << 16);
            v[uCount++] = static_cast<int32_t>(u);
        }
        return static_cast<long>(4 * W);
    default: return 0;
    }
}

int iMapUnsolicited(RtuNode* p, size_t uLen, size_t uIndex0) {
    const uint8_t* m = master::_pBfr;
    if (uLen < 8) return -1;
    const uint16_t wAddr = static_cast<uint16_t>(m[6] | (m[7] << 8));
    vVxDiagLog(uDiagOf(p, DIAG_DUMP), "PLC2 Write Cmd-8 to this Host @ 0x%x matched ", wAddr);
    size_t i = uIndex0;
    df1p::PollRec r;
    if (!df1p::bPollRecAt(p, i, r)) return -1;
    if (r.bKind == dc::KIND_UNSOLICITED) {
        for (size_t k = 0; k < df1p::uPollRecs(p); ++k) {
            df1p::PollRec c;
            if (df1p::bPollRecAt(p, k, c) && !df1p::bLogicalForm(c.bForm) &&
                df1fam::iPlc2AddrEncode(c.acAddress, c.bForm) == wAddr) {
                i = k;
                r = c;
                break;
            }
        }
    }
    size_t uAt = 8;
    static int32_t v[MSG_PAYLOAD_ROOM / 4];
    for (;;) {
        size_t n = 0;
        const long k = lRecordValues(r, m + uAt, uLen - uAt, v, sizeof v / sizeof v[0], n);
        if (k < 0) {
            // Only what arrived is stored.
            vVxDiagLog(uDiagOf(p, DIAG_STATUS), "PLC2 Peer Write of %d bytes is shorter than record %d takes",
                       static_cast<int>(uLen), static_cast<int>(i + 1));
            break;
        }
        if (k == 0 && r.bKind != dc::KIND_WORDS && r.bKind != dc::KIND_BITS) {
            saltrune::vDiagLogEach(DIAG_STATUS, "ERROR PLC2 Peer Write does not support DataType=%d", r.bKind);
        } else {
            for (size_t j = 0; j < n; j += kValuesPerMessage)
                vSendBlock(p->lAddress, static_cast<int32_t>(r.uPoint + j), v + j, std::min(kValuesPerMessage, n - j));
            vVxDiagLog(uDiagOf(p, DIAG_DUMP), "Write %d Regs to DBM @ %d", r.wPoints, static_cast<int>(r.uPoint));
            uAt += static_cast<size_t>(k);
        }
        df1p::PollRec next;
        if (!df1p::bPollRecAt(p, i + 1, next) || next.wRead != 0) break;
        ++i;
        r = next;
    }
    return 1;
}

int iSendRawPoll(RtuNode* p, size_t uIndex0) {
    df1p::PollRec r;
    if (!df1p::bPollRecAt(p, uIndex0, r)) return df1p::NOT_OWN;
    if (bSpyRtu(p)) return 0;  // answered from the capture, nothing sent
    if (r.bKind != dc::KIND_UNSOLICITED) return df1p::NOT_OWN;
    if (p->lCircuitType != master::CIRCUIT_SERIAL) return df1p::NOT_OWN;
    if (df1fam::iDF1OpenCom(p) != 0) return df1p::RESULT_PORT;
    const uint8_t bStn = static_cast<uint8_t>(p->lAddress);
    const uint8_t ab[4] = {df1fam::DLE, df1fam::ENQ, bStn, static_cast<uint8_t>(-bStn)};
    vVxDiagHex(uDiagOf(p, DIAG_DUMP), ab, 4);
    if (bSpyRunning()) vDropHandedFrames();
    return df1fam::iDF1WriteRaw(p, ab, 4) == 0 ? 0 : -2;
}

namespace {

// One frame of the line within about kReadMs of quiet: from the spy thread
// when it owns the port, else from the port through this caller's reader.
int iNextFrame(RtuNode* p, uint8_t* out, size_t uMax, bool bCrc) {
    if (bSpyRunning()) return iTakeHandedFrame(out, uMax, kReadMs);
    // The raw-poll receive's own reader: a frame split by a quiet moment
    // goes on at the next call.
    static uint8_t abMyBuff[512];
    static FrameReader reader(abMyBuff, false);
    static bool bReaderCrc = false;
    if (bCrc != bReaderCrc) {
        reader = FrameReader(abMyBuff, bCrc);
        bReaderCrc = bCrc;
    }
    reader.vNewCall();
    const master::LineIo& lio = master::xLineIo(p);
    for (;;) {
        if (p->iHandle < 0 || reader.bSkippedOut()) return 0;
        const int w = lio.iWait(p->iHandle, kReadMs);
        if (w <= 0) return 0;
        uint8_t b = 0;
        const ssize_t k = lio.lRead(p->iHandle, &b, 1);
        if (k != 1) {
            if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return 0;
        }
        const int r = reader.iFeed(b);
        if (r == FrameReader::NONE) continue;
        if (r == FrameReader::DROPPED) return 0;
        const size_t n = r == FrameReader::LINK ? 2 : static_cast<size_t>(r);
        if (n > uMax) return 0;
        std::memcpy(out, abMyBuff, n);
        if (r == FrameReader::LINK) {
            // The link answer is the frame reader's first two bytes.
            out[0] = df1fam::DLE;
        }
        return static_cast<int>(n);
    }
}

}  // namespace

int iDF1RecvEnq(RtuNode* p) {
    const df1fam::Df1State* s = df1fam::pDf1(p);
    if (!s) return 0;
    const bool bCrc = s->link.bCrc();
    const int iCalls = static_cast<int>(s->link.uReplyMs / 35 + 1);
    uint8_t ab[FrameReader::FRAME_MAX];
    for (int c = 0; c < iCalls; ++c) {
        const int n = iNextFrame(p, ab, sizeof ab, bCrc);
        if (n == 2) {
            if (ab[1] == df1fam::NAK) vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "DF1_NAK in DF1RecvENQ()");
            master::_pBfr[0] = ab[0];
            master::_pBfr[1] = ab[1];
            return 2;
        }
        if (n <= 6) continue;
        AppMessage m;
        if (!bAppMessage(ab, static_cast<size_t>(n), bCrc, m) || m.uLength > df1p::PCCC_AREA || m.uLength < 6) continue;
        const uint8_t* msg = ab + m.uOffset;
        if (m.bMaster || msg[2] != df1p::CMD_UNPROT_WRITE) {
            vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Other unsolicited message from PLC2");
            vVxDiagHex(uDiagOf(p, DIAG_DUMP), ab, static_cast<uint16_t>(n));
            continue;
        }
        if (msg[1] != static_cast<uint8_t>(p->lAddress)) {
            vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "IGNORE wrong PLC(%d vs %d) Unsolicited Write(8)", msg[1],
                       static_cast<int>(p->lAddress));
            vVxDiagHex(uDiagOf(p, DIAG_DUMP), ab, static_cast<uint16_t>(n));
            continue;
        }
        const uint8_t ack[2] = {df1fam::DLE, df1fam::ACK};
        df1fam::iDF1WriteRaw(p, ack, 2);
        uint8_t reply[32];
        const size_t k = uBuildWriteReply(static_cast<uint8_t>(p->lAddress), static_cast<uint8_t>(s->params.uOwnStation),
                                          msg[4], msg[5], bCrc, reply);
        vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "DF1RecvENQ Sending %d Response Message", static_cast<int>(k));
        vVxDiagHex(uDiagOf(p, DIAG_DUMP), reply, static_cast<uint16_t>(k));
        df1fam::iDF1WriteRaw(p, reply, k);
        std::memcpy(master::_pBfr, msg, m.uLength);
        // The PLC's link answer to the reply.
        const int iWait = static_cast<int>(s->link.uReplyMs / 105 + 1);
        for (int j = 0; j < iWait; ++j)
            if (iNextFrame(p, ab, sizeof ab, bCrc) == 2) break;
        return static_cast<int>(m.uLength);
    }
    master::vNoteFault(p, master::LinkFault::NoAnswer, static_cast<int32_t>(s->link.uReplyMs));
    return 0;
}

}  // namespace plc2
