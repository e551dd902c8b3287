// CipPoller on the master skeleton: configuration (extension block, tag
// list), the poll and write orchestration (trigger, tries, pipelining,
// structure fragments) and the point-database messages of the replies.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "cip.hpp"
#include "cip_link.hpp"
#include "df1.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/files/tag_names.hpp"

namespace cip {

// Set by vStarted from the customer file and handed by iWriteOnce to xBuildWrite as bMerge.
bool _iCustMerge = false;

namespace {

// Taken from the program arguments in vStarted and used by vLoadTags to find the tag files, so it
// must be set before the first pNewState. It stays 0 without a CIPQRY argument.
int g_iChannel = 0;
// Carries single-bit state between iWalkMulti and the conversion in iWriteRtdb. There is one for
// all RTUs, so two polls must not run at the same time.
SpecialWord g_special;
constexpr long kTypeQuery = 2057, kBlockWrite = 29;
constexpr int32_t kFullQueueMs = 1000;  // a full database queue waited out, no longer

uint16_t uDiagOf(const RtuNode* p, uint16_t l) { return master::uRtuDiag(p->wDiagCategory, l); }

// The result only points into the RTU's poll table and tag list and must not outlive them. A
// negative byte count is raised to 0, since the cast to size_t would otherwise turn it into a huge
// table.
PollEnv xEnv(RtuNode* p) {
    CipRtu* s = pCip(p);
    PollEnv e;
    e.table = std::span<const uint8_t>(p->pPolls, static_cast<size_t>(std::max<int32_t>(p->params.lPollBytes, 0)));
    e.pTags = s ? &s->tags : nullptr;
    e.uFlags = p->params.uFlags;
    return e;
}

// ------------------------------------------------------ point database
// The type of a point and its value; the defaults by address while no
// database is known. Any failure gives UINT16.
int16_t wGetRtdbRegType(RtuNode* p, int32_t a, int32_t* plValue) {
    // For example, 29999 gives BOOLEAN, 30000 gives UINT16 and 42001 gives REAL32. These defaults
    // count only while no database queue is known, and plValue is then left as the caller set it.
    int16_t d = a <= 29999 ? PT_BOOLEAN : a <= 42000 ? PT_UINT16 : a <= 48000 ? PT_REAL32 : a <= 49000 ? 11 : 12;
    if (df1fam::_lDbmMSQID < 0) return d;
    static ModuleMessage m;
    const size_t uSend = saltrune::dbm::uReadRequest(m, kTypeQuery, _iMyMSQID, saltrune::dbm::DataTypeQuery(p->lAddress, a), true);
    const ssize_t n = master::lDbmAsk(&m, df1fam::_lDbmMSQID, uSend, 288);
    switch (saltrune::dbm::eJudge(m, n, 8)) {
    case saltrune::dbm::Answer::Good: break;
    case saltrune::dbm::Answer::None:
        vVxDiagLog(uDiagOf(p, DIAG_STATUS), "ERROR: RtdbGetType MsgSendError @ %d: %m", static_cast<int>(a));
        return PT_UINT16;
    case saltrune::dbm::Answer::Short:
        vVxDiagLog(uDiagOf(p, DIAG_STATUS), "ERROR: RtdbGetType MsgTooShort(%d) @ %d: %m", static_cast<int>(n),
                   static_cast<int>(a));
        return PT_UINT16;
    default:
        vVxDiagLog(uDiagOf(p, DIAG_STATUS), "ERROR: RtdbGetType MsgError(%d) @ %d", m.iWord0(), static_cast<int>(a));
        return PT_UINT16;
    }
    saltrune::ByteReader r = m.received(static_cast<size_t>(n));
    // The type word and the value lie at bytes 12 to 19 of the received data. An answer that
    // passed eJudge but ends before that leaves the reader not ok and gives UINT16.
    r.bSkip(12);
    const uint32_t uDesc = r.u32();
    const uint32_t uVal = r.u32();
    if (!r.bOk()) return PT_UINT16;
    // The type is in the low five bits: 0x2A gives 10, which is PT_REAL32.
    const int16_t t = static_cast<int16_t>(uDesc & 0x1F);
    if (plValue) {
        // A real value arrives as its bit pattern, so it is copied into a float and then cut to a
        // whole number: 12.9 becomes 12. Triggers therefore compare whole numbers only.
        if (t == PT_REAL32) {
            float f;
            std::memcpy(&f, &uVal, 4);
            *plValue = static_cast<int32_t>(f);
        } else {
            *plValue = static_cast<int32_t>(uVal);
        }
    }
    return t ? t : PT_UINT16;
}

// One point, no answer asked (the reply-size point, the bit-write echo).
void vPutPoint(RtuNode* p, int32_t iQid, long lType, int32_t a, int32_t v) {
    if (iQid < 0) return;
    static ModuleMessage m;
    saltrune::dbm::WriteRequest q(m, lType, -1, p->lAddress);
    q.bBlock(a);
    q.bValue(v);
    // A failure is logged and not reported to the caller, so the poll or write goes on without
    // this point.
    if (master::xDbm().iTellWithin(m, iQid, q.uFinish(), kFullQueueMs) == 0) return;
    vVxDiagLog(uDiagOf(p, DIAG_STATUS), "ERROR: RtdbPutTypeReg MsgSendError @ %d: %m", static_cast<int>(a));
}

// A block of values as one (or, when long, several) database writes; the
// change flag, or -1.
int iWriteRtdb(RtuNode* p, int32_t a, uint32_t n, uint16_t t, const uint8_t* d, size_t uBytes) {
    std::vector<uint8_t> v;
    // The conversion comes first because the size of one value follows from its output. Leaving on
    // k == 0 also keeps the division below from dividing by zero.
    const size_t k = uConvertValues(t, n, d, uBytes, g_special, v);
    if (k == 0) return 0;
    const size_t each = v.size() / k;
    // The 24 bytes are kept free for what precedes the values in the message. If 400 bytes were
    // left for 4-byte values, 250 of them would go as 100, 100 and 50.
    const size_t uPerMsg = (MSG_PAYLOAD_ROOM - 24) / each;
    int result = 0;
    // The writes go through _pMsg, the same message iPoll reads its request from, so its header is
    // kept here and put back after each block.
    master::HeaderKeep keep;
    for (size_t done = 0; done < k; done += uPerMsg) {
        const size_t c = std::min(uPerMsg, k - done);
        ModuleMessage* m = _pMsg;
        saltrune::dbm::WriteRequest q(*m, kBlockWrite, _iMyMSQID, p->lAddress);
        q.bBlock(a + static_cast<int32_t>(done));
        q.bPoints(v.data() + done * each, c * each, static_cast<int32_t>(c));
        const size_t uSend = q.uFinish();
        if (uSend == 0) return -1;
        const ssize_t r = master::lDbmAsk(m, master::_iDbmMSQID, uSend, 16);
        const saltrune::dbm::WriteAck ack = saltrune::dbm::xWriteAck(*m, r);
        // Blocks sent before the failing one stay written; nothing is rolled back.
        if (!ack.bOk()) return -1;
        // One changed block is enough for the whole write to count as a change.
        if (ack.iChanged == 1) result = 1;
        keep.vRestore();
    }
    return result;
}

// ------------------------------------------------------------- polls
bool bTriggerMet(RtuNode* p, const Poll& r) {
    // Trigger address 0 means the record has no trigger and is polled every time.
    if (r.wTrigAt == 0) return true;
    int32_t v = 0, c = r.wTrigValue;
    wGetRtdbRegType(p, r.wTrigAt, &v);
    // Bit 8 of the mode turns wTrigValue from a constant into the address of a second point. Mode
    // 11 (8 + 3) thus polls when the two points are equal, mode 3 when the point equals the number
    // itself.
    if (r.wTrigMode & 8) wGetRtdbRegType(p, r.wTrigValue, &c);
    switch (r.wTrigMode & 7) {
    case 0: return v != c;
    case 1: return v <= c;
    case 2: return v >= c;
    case 3: return v == c;
    default: return true;
    }
}

// Checks a record before any traffic: 0 lets the poll go on, while 8 (continuation row) and -1
// (invalid record) become the poll's result in iPoll.
int iVerify(RtuNode* p, const Poll& r) {
    if (r.wRead == 0) {
        vVxDiagLog(uDiagOf(p, DIAG_DUMP), "Refusing to act on continuation poll");
        return 8;
    }
    // Fewer elements than points can only work where each element is spread over several bit
    // points, which is accepted up to point address 19999.
    if (r.wRead >= r.wPoints) return 0;
    if (r.uPoint > 19999) {
        vVxDiagLog(uDiagOf(p, DIAG_DUMP), "Read Count (%d) is less than Write Count (%d) - invalid poll record", r.wRead,
                   r.wPoints);
        return -1;
    }
    unsigned k = 0;
    switch (r.wType) {
    case T_SINT: k = 8; break;
    case T_INT:
    case T_UINT: k = 16; break;
    case T_DINT:
    case T_UDINT: k = 32; break;
    default: return 0;
    }
    // The elements must hold at least one bit for each point: two INTs have 32 bits, so 32 points
    // pass and 33 are refused.
    if (static_cast<unsigned>(r.wRead) * k >= r.wPoints) return 0;
    vVxDiagLog(uDiagOf(p, DIAG_DUMP), "Read SINT%d CountX%d (%d) is less than Write Count (%d) - invalid poll record",
               static_cast<int>(k), static_cast<int>(k), static_cast<int>(r.wRead * k), r.wPoints);
    return -1;
}

// Writes the reply's byte count to the point the record names for it; address 0 means that none is
// wanted.
void vReplySize(RtuNode* p, const Poll& r, int n) {
    if (r.wSizeAt) vPutPoint(p, df1fam::_lDbmMSQID, kTypeQuery, r.wSizeAt, n);
}

// The sink keeps the RTU pointer and hands each block the reply walkers find to iWriteRtdb, whose
// 0, 1 or -1 goes back to the walker.
Sink xSink(RtuNode* p) {
    return [p](int32_t a, uint32_t n, uint16_t t, const uint8_t* d, size_t b) { return iWriteRtdb(p, a, n, t, d, b); };
}

// Single-request mode: up to Flight Read Tags in flight, their replies
// taken in order and matched by sequence count.
int iPollSingle(RtuNode* p, CipRtu& s, size_t uIndex) {
    const PollEnv e = xEnv(p);
    size_t left = uGroupSize(e, uIndex, true);
    // A configured count of 0 is raised to 1, as an empty batch would never bring left down.
    const size_t uFlight = std::max<size_t>(1, s.prm.ext.wInFlight);
    size_t i = uIndex;
    int result = 0;
    while (left > 0) {
        const size_t batch = std::min(uFlight, left);
        uint16_t seq[64];
        // seq has 64 places, so a larger in-flight setting is split. With a setting of 4 and ten
        // records left, the batches are 4, 4 and 2.
        const size_t nb = std::min<size_t>(batch, 64);
        for (size_t k = 0; k < nb; ++k) {
            const int n = iBuildSingleRead(e, i + k, std::span<uint8_t>(link::_pBfr, CIP_AREA));
            if (n < 0) return -1;
            Poll r;
            bPollAt(e.table, i + k, r);
            vVxDiagLog(uDiagOf(p, DIAG_DUMP), "Raw CIP Buffer %d bytes %s / %s", n, "", r.acTag);
            // Replies of earlier requests of this batch may wait: only the
            // first send drains the connection.
            if (link::iSend(p, static_cast<size_t>(n), k == 0) < 0) return -2;
            // The count is taken right after the send, since the next send in the batch moves
            // s.wSeq on and iRecv needs the one that belongs to this request.
            seq[k] = s.wSeq;
            // Pauses 9 ms after every second request of the batch, that is after k = 1, 3, 5 and
            // so on.
            if (k > 0 && (k + 1) % 2 == 0) usleep(9000);
        }
        if (batch == left && nb > 1)
            vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "No more Sending InFlight.  Let DF1Poll receive rest of Replies(%d)",
                       static_cast<int>(nb));
        for (size_t k = 0; k < nb; ++k) {
            // Every reply lands in the same _pBfr, so it has to be walked and stored before the
            // next one is received.
            const int n = link::iRecv(p, seq[k], SVC_READ);
            if (n <= 0) return -2;
            vVxDiagLog(uDiagOf(p, DIAG_DUMP), "iRecv:: -- Received:");
            vVxDiagHex(uDiagOf(p, DIAG_DUMP), link::_pBfr, static_cast<uint16_t>(n));
            Poll r;
            bPollAt(e.table, i + k, r);
            vReplySize(p, r, n);
            const int g = iWalkSingle(e, i + k, link::_pBfr, static_cast<size_t>(n), xSink(p));
            if (g < 0 || g > 1) return g;
            // One changed record makes the whole poll return 1, and later unchanged ones do not
            // undo that.
            if (g == 1) result = 1;
        }
        left -= nb;
        i += nb;
    }
    return result;
}

int iPollGroup(RtuNode* p, CipRtu& s, size_t uIndex) {
    const PollEnv e = xEnv(p);
    const size_t n = uGroupSize(e, uIndex, false);
    size_t uOffAt = 0;
    // The fragment state is shared by all RTUs and may still hold the previous poll's structure
    // read.
    link::_frag.vReset();
    const int iLen = iBuildGroupRead(e, uIndex, n, std::span<uint8_t>(link::_pBfr, CIP_AREA), uOffAt);
    if (iLen < 0) return -1;
    Poll first;
    bPollAt(e.table, uIndex, first);
    vVxDiagLog(uDiagOf(p, DIAG_DUMP), "Raw CIP Buffer %d bytes %s / %s", iLen, "", first.acTag);
    // A nonzero offset position means that the request holds a fragmented read. Its copy must be
    // taken before sending, because the reply overwrites _pBfr. The copy buffer holds 600 bytes
    // while the CIP area holds 766, hence the length check.
    if (uOffAt) {
        if (static_cast<size_t>(iLen) > REQUEST_COPY) return -1;
        link::_frag.bActive = true;
        std::memcpy(link::_frag.abReq, link::_pBfr, static_cast<size_t>(iLen));
        link::_frag.uReqLen = static_cast<size_t>(iLen);
        link::_frag.uOffsetAt = uOffAt;
    }
    if (link::iSend(p, static_cast<size_t>(iLen)) < 0) return -2;
    int r = link::iRecv(p, s.wSeq, SVC_MULTIPLE);
    // Asks for the next part until the link marks the structure finished or a receive fails. This
    // loop only repeats the send with the same length; the byte offset and the assembled data are
    // kept in the link's fragment state. s.wSeq is read anew for each reply.
    while (r > 0 && link::_frag.bActive && !link::_frag.bFinished) {
        if (link::iSend(p, link::_frag.uReqLen) < 0) return -2;
        r = link::iRecv(p, s.wSeq, SVC_MULTIPLE);
    }
    if (r <= 0) {
        if (link::_frag.bActive)
            vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "====> Aborting Fragmented Read %d byte %d/%d Offset=%d",
                       static_cast<int>(link::_frag.uReqLen), static_cast<int>(link::_frag.uHead),
                       static_cast<int>(link::_frag.uHead), static_cast<int>(link::_frag.uOffset));
        link::_frag.vReset();
        return -2;
    }
    // A structure read leaves its data in the fragment buffer, behind a 12-byte head that r
    // includes; any other reply is still in _pBfr.
    const bool bStruct = link::_frag.bActive;
    const uint8_t* d = bStruct ? link::_frag.ab : link::_pBfr;
    if (bStruct && r > 500) vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "FragFinished %d/%d bytes", static_cast<int>(link::_frag.uHead), r);
    vVxDiagLog(uDiagOf(p, DIAG_DUMP), "iRecv:: -- Received:");
    vVxDiagHex(uDiagOf(p, DIAG_DUMP), d, static_cast<uint16_t>(r));
    vReplySize(p, first, r);
    if (r <= 9) {
        // No service reply fits: the poll got no data.
        vVxDiagLog(DIAG_DISPLAY, "Reply too short? Oh, well.");
        // Result 3 is a data error that iPoll may try again, so this pause also spaces out the
        // tries.
        usleep(30000);
        return 3;
    }
    bool bShort = false;
    const int g = iWalkMulti(e, uIndex, d, static_cast<size_t>(r), bStruct, g_special, xSink(p), bShort);
    // Assigned on every reply that gets this far, so a complete one clears the flag left by a
    // short one.
    link::_fNeedTcpFlush = bShort;
    if (bShort) vVxDiagLog(DIAG_DISPLAY, "Potential Short (%d) Reply", r);
    return g;
}

int iPollTry(RtuNode* p, CipRtu& s, size_t uIndex) {
    return s.bSingle ? iPollSingle(p, s, uIndex) : iPollGroup(p, s, uIndex);
}

// Serves one poll request from _pMsg. The record is looked up, verified and its trigger tested
// before anything is sent; then it is tried up to lTries times. 0 and 1 (values changed) are good,
// -2 is a failed exchange, -1 a request that cannot be done, and 3 a data error. Everything but 0,
// 1 and -1 is tried again.
int iPoll(RtuNode* p) {
    CipRtu* s = pCip(p);
    if (!s) return -1;
    saltrune::ByteReader q(_pMsg->abData, 8);
    q.u16();
    const uint16_t wIndex = q.u16();
    const int32_t iQid = q.i32();
    // The first queue id seen is kept for the type queries and the reply-size point, while
    // _iDbmMSQID follows each request.
    if (df1fam::_lDbmMSQID == -1) {
        df1fam::_lDbmMSQID = iQid;
        vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Storing to DbmMSQID=%d", static_cast<int>(iQid));
    }
    master::_iDbmMSQID = iQid;
    vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Poll of RTU %d <%s> (poll index - %d)", static_cast<int>(p->lAddress), p->acName,
               wIndex);
    const PollEnv e = xEnv(p);
    Poll r;
    // The index counts from 1, so 0 has to be caught before the subtraction, which would wrap
    // around.
    if (wIndex == 0 || !bPollAt(e.table, wIndex - 1u, r)) {
        vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Poll request not in poll table");
        return -1;
    }
    const int v = iVerify(p, r);
    if (v) return v;
    // Without its trigger the poll causes no traffic and repeats the outcome of the last one;
    // before any poll that is 2.
    if (!bTriggerMet(p, r)) return s->bLastOutcome;
    // A try count of 0 still makes one try: a poll is never good without traffic.
    const int32_t lTries = std::max<int32_t>(p->params.lTries, 1);
    int result = -2;
    for (int32_t t = 0; t < lTries; ++t) {
        if (t > 0) {
            vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Communication Retry #%d", static_cast<int>(t));
            if (p->params.lDelay > 0) usleep(static_cast<useconds_t>(p->params.lDelay) * 1000);
        }
        // Remembered so that a link closed during the try can be told from one that was closed
        // before. Only the first case earns the extra try, which does not use up one of lTries.
        const bool bWasOpen = p->iHandle >= 0;
        master::vNoteExchange(p);  // a try on the device: a refusal or silence is its
        result = iPollTry(p, *s, wIndex - 1u);
        // An idle connection the PLC dropped is opened again at once.
        if (result == -2 && bWasOpen && p->iHandle < 0) result = iPollTry(p, *s, wIndex - 1u);
        if (result == 0 || result == 1) {
            vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Poll Successfully Completed");
            break;
        }
        if (result == -2) vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Poll transmit timeout trying RTU %d", static_cast<int>(p->lAddress));
        if (result < 0) vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Poll Completed with ERRORS");
        if (result == -1) break;  // a request that cannot be built is not tried again
    }
    s->bLastOutcome = static_cast<uint8_t>(result);
    return result;
}

// -------------------------------------------------------------- writes
int iWriteOnce(RtuNode* p, CipRtu& s, int32_t a, int32_t n, const uint8_t* pv, size_t uBytes) {
    WriteEnv e;
    e.poll = xEnv(p);
    e.bMerge = _iCustMerge;
    e.wType = [p](int32_t x) { return wGetRtdbRegType(p, x, nullptr); };
    // Each pass sends one request with as many values as it can take and then moves on by uUsed.
    // The requests are built in _pBfr, which the replies overwrite, so each exchange is finished
    // before the next request is built.
    while (n > 0) {
        WriteOut o = xBuildWrite(e, a, n, pv, uBytes, std::span<uint8_t>(link::_pBfr, CIP_AREA));
        if (o.iLen == -1) {
            vVxDiagLog(uDiagOf(p, DIAG_DUMP), "poll record not found");
            return -1;
        }
        if (o.iLen == -2) {
            vVxDiagLog(uDiagOf(p, DIAG_STATUS), "ERROR, No BitArray Brackets");
            return -2;
        }
        if (o.iLen < 0) return -1;
        Poll r;
        bPollAt(e.poll.table, o.uRecord, r);
        vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Writing %d Values (0x%x/%d) to %d/%d with Record(%d)", static_cast<int>(n),
                   r.wType, e.wType ? 0 : 0, static_cast<int>(r.uPoint), static_cast<int>(a),
                   static_cast<int>(o.uRecord + 1));
        // The database shows bit writes at once.
        for (const auto& [at, v] : o.echo) vPutPoint(p, master::_iDbmMSQID, MT_REQUEST, at, v);
        if (link::iSend(p, static_cast<size_t>(o.iLen)) < 0) return -2;
        if (link::iRecv(p, s.wSeq, o.bService) <= 0) return -2;
        // A STRING takes two writes: the text first, then its length to the tag in sLenName. If
        // the second fails, the text is already in the controller.
        if (o.bStringLen) {
            const int k = iBuildLenWrite(o.sLenName, o.uTextLen, std::span<uint8_t>(link::_pBfr, CIP_AREA));
            if (k < 0) return -1;
            if (link::iSend(p, static_cast<size_t>(k)) < 0) return -2;
            if (link::iRecv(p, s.wSeq, SVC_WRITE) <= 0) return -2;
        }
        // Worked out anew from what is left. With 10 values in 40 bytes each is 4; if 6 are used,
        // pv moves on 24 bytes, a rises by 6, and 4 values in 16 bytes remain, again 4 each.
        const size_t each = uBytes / static_cast<size_t>(n);
        if (o.uUsed < static_cast<size_t>(n))
            vVxDiagLog(uDiagOf(p, DIAG_DUMP), "MORE CDATA=%d @ %d", static_cast<int>(n - static_cast<int32_t>(o.uUsed)),
                       static_cast<int>(a + static_cast<int32_t>(o.uUsed)));
        pv += o.uUsed * each;
        uBytes -= o.uUsed * each;
        a += static_cast<int32_t>(o.uUsed);
        n -= static_cast<int32_t>(o.uUsed);
    }
    return 0;
}

// Serves one write command: the payload has a skipped word, the point address and the count, 12
// bytes in all, then the values. Every try starts again from the first value, so values that
// already reached the device are sent once more.
int iWrite(RtuNode* p) {
    CipRtu* s = pCip(p);
    if (!s) return -1;
    vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Write data to RTU %d <%s>", static_cast<int>(p->lAddress), p->acName);
    saltrune::ByteReader q(_pMsg->abData, MSG_PAYLOAD_ROOM);
    q.i32();
    const int32_t a = q.i32(), n = q.i32();
    // Compared before subtracting, because the lengths are unsigned. A request 52 bytes longer
    // than the message head has 40 bytes of values.
    const size_t uHave = master::_uRequestLen > MSG_HEAD_LEN + 12 ? master::_uRequestLen - MSG_HEAD_LEN - 12 : 0;
    if (n <= 0 || uHave == 0) return -1;
    // The values stay as they came while the database is asked for types.
    std::vector<uint8_t> values(_pMsg->abData + 12, _pMsg->abData + 12 + std::min(uHave, MSG_PAYLOAD_ROOM - 12));
    const int32_t lTries = std::max<int32_t>(p->params.lTries, 1);
    int r = -2;
    for (int32_t t = 0; t < lTries; ++t) {
        const bool bWasOpen = p->iHandle >= 0;
        r = iWriteOnce(p, *s, a, n, values.data(), values.size());
        // As in iPoll, a connection that was open and got closed during the try is opened again at
        // once, outside the try count.
        if (r == -2 && bWasOpen && p->iHandle < 0) r = iWriteOnce(p, *s, a, n, values.data(), values.size());
        if (r == 0) break;
        if (r == -1 || r == -2) vVxDiagLog(uDiagOf(p, DIAG_STATUS), "Command transmit timeout");
        if (r == -1) break;
    }
    return r;
}

// -------------------------------------------------------------- config
bool bReadParams(saltrune::ByteReader& r, master::RtuCommon& out) {
    // The copy-scan flag is masked out, so the file cannot set it. The extension is read here only
    // to prove that the block is long enough; pNewState reads it again into the RTU's state.
    out.uFlags = r.u32() & ~master::RTUF_COPY_SCAN;
    cc::Extension x;
    x.bRead(r);
    return r.bOk();
}

bool bPollView(const uint8_t* pRec, master::PollView& out) {
    saltrune::ByteReader r(pRec, cc::PollRecord::SIZE);
    cc::PollRecord rec;
    if (!rec.bRead(r)) return false;
    // Only the last five digits count as the address: 340017 becomes 40017.
    out.lDbAddress = static_cast<int32_t>(rec.uDest % 100000);
    out.lCount = rec.wWrite;
    out.lGlobalNode = -1;
    out.bLogArea = rec.wType == T_LOG;
    return true;
}

std::vector<TagEntry> vLoadTags(int32_t lRtu) {
    const std::string sCfg = saltrune::sTagFilePath(g_iChannel, static_cast<int>(lRtu));
    std::string sPub = sCfg;
    // Swaps the last four characters, so the path must end in a four-character extension such as
    // .cfg.
    sPub.replace(sPub.size() - 4, 4, ".pub");
    std::ifstream pub(sPub, std::ios::binary);
    if (!pub) {
        vVxDiagLog(DIAG_DISPLAY, "Could not open %s: %m Hopefully all Tags in the Poll Table", sPub.c_str());
        return {};
    }
    uint8_t ab[4] = {};
    pub.read(reinterpret_cast<char*>(ab), 4);
    // With fewer than four bytes read the count is 0, and the tag list stays empty.
    const size_t uCount = uPubCount(std::span<const uint8_t>(ab, static_cast<size_t>(pub.gcount())));
    std::ifstream cfg(sCfg, std::ios::binary);
    std::stringstream ss;
    ss << cfg.rdbuf();
    const std::string text = ss.str();
    // The count is a file's word: never more entries than lines present.
    std::vector<TagEntry> v = vParseTagList(std::span<const char>(text.data(), text.size()), uCount);
    for (const TagEntry& t : v)
        vVxDiagLog(DIAG_DUMP, "Rtdb=%d Tag=%s Type=%d", static_cast<int>(t.lAddress), t.sName.c_str(), static_cast<int>(t.lType));
    vVxDiagLog(DIAG_STATUS, "Opened %s for %d Tags", sCfg.c_str(), static_cast<int>(v.size()));
    return v;
}

// Creates the RTU's state, which vDeleteState<CipRtu> releases. Null means that memory ran out.
// The tag files are read here once, so later changes to them do not reach this state.
void* pNewState(RtuNode* p) {
    auto* s = new (std::nothrow) CipRtu;
    if (!s) return nullptr;
    saltrune::ByteReader r(p->pParams, cc::Params::SIZE);
    s->prm.bRead(r);
    const cc::Extension& x = s->prm.ext;
    // One byte longer than the field and zeroed, so a name that fills the whole field still ends
    // for strcmp. Only an exact match with SINGLE_MODE_TYPE selects single requests; every other
    // type is polled in groups.
    char acType[cc::TYPE_SIZE + 1] = {};
    std::memcpy(acType, x.acType, cc::TYPE_SIZE);
    s->bSingle = std::strcmp(acType, SINGLE_MODE_TYPE) == 0;
    vVxDiagLog(DIAG_DUMP, "Type=%s Path=%d Flight=%d Spare[]=%d/%d Size=%d/%d", acType, x.wPath, x.wInFlight, x.wVendorId,
               x.wSpare, static_cast<int>(s->prm.uCircuitBytes), static_cast<int>(s->prm.uPollBytes));
    s->tags = vLoadTags(p->lAddress);
    return s;
}

bool bReadTail(RtuNode* p, const uint8_t* pTail, size_t n) {
    // The tail matters only with the model flag. Its second word is just logged, and a tail too
    // short for it does not fail the configuration.
    if (!(p->params.uFlags & cc::FLAG_MODEL_RECORD)) return true;
    saltrune::ByteReader r(pTail, n);
    r.u32();
    const uint32_t u = r.u32();
    if (r.bOk()) vVxDiagLog(DIAG_STATUS, "Store PLC Model Info to %d", static_cast<int>(u));
    return true;
}

// Prepares what all RTUs share: the channel number, the merge option and the buffer. It must run
// before the first request, as _pBfr is set here. An argument CIPQRY07 gives channel 7.
void vStarted(int argc, char** argv) {
    // "CIPQRY%02d": the channel follows the first six characters.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "CIPQRY", 6) == 0) g_iChannel = std::atoi(argv[i] + 6);
    vVxDiagLog(DIAG_DISPLAY, "EIP/CIP master(%d) protocol started", g_iChannel);
    // The customer option, read in-process.
    std::ifstream f(saltrune::sSysPath("/usr/saltrune/config/customer"));
    std::string line;
    while (std::getline(f, line))
        if (line.find("MERGE_2INT_AS_REAL=1") != std::string::npos) _iCustMerge = true;
    if (_iCustMerge) saltrune::vDiagLogEach(DIAG_STATUS, "MERGE_2INT_AS_REAL option on");
    // Static, so _pBfr stays valid for the life of the process. It points 46 bytes into the
    // buffer, which leaves room to put the frame headers in front of a request without moving it.
    static std::vector<uint8_t> buf(BUFFER_SIZE, 0);
    link::_pBfr = buf.data() + HEAD_ROOM;
}

// Idle connections of the other RTUs are aged around every request, as in
// the PCCC masters.
int iPollAged(RtuNode* p) { return df1fam::iAgedRequest(p, iPoll); }
int iWriteAged(RtuNode* p) { return df1fam::iAgedRequest(p, iWrite); }

// The skeleton's send and receive hooks do nothing, because the poll and write functions call
// link::iSend and link::iRecv themselves. Only the shutdown does real work.
const master::LinkOps kCipLink = {master::iSendNothing, master::iRecvNothing, master::iRecvNothing, link::vShutdown};
const master::CircuitChoice kCircuits[] = {{master::CIRCUIT_TCP, &kCipLink, false, false}};

// Turns a failed result into the error reported for it. -2 and every code not listed go out as a
// timeout.
master::ResultError xResultError(int r) {
    switch (r) {
    case 3: return {ERR_DATA, "Poll response data error"};
    case 4: return {ERR_FRAMING, "Poll response framing error"};
    case -1: return {ERR_INVALID, "Invalid poll request"};
    default: return {ERR_INVALID, "Poll timeout"};
    }
}

int32_t lExchangeMs(const RtuNode* p) { return 3 * master::lTriesExchangeMs(p, 2); }

}  // namespace

// Hands the functions above to the master skeleton. The two record sizes must stay those that
// pNewState and bPollView read with, or their readers would run past the data they are given.
const master::MasterEngine kCipEngine{
    .calls = {.iPoll = iPollAged, .iWrite = iWriteAged, .pNewState = pNewState,
              .vFreeState = master::vDeleteState<CipRtu>, .lExchangeMs = lExchangeMs, .vStarted = vStarted},
    .file = {.uParamsSize = cc::Params::SIZE, .bCmdWord = true, .bReadParams = bReadParams, .circuits = kCircuits,
             .uPollRecordSize = cc::PollRecord::SIZE, .bPollView = bPollView, .bReadTail = bReadTail},
    .log = {.sStartedText = "EIP/CIP master ready", .sNoBufferText = "Failed allocating EIP/CIP Comms buf",
            .sPassLine = nullptr, .bOwnDeviceLines = true},
    .loop = {.uErrorReplySize = 16, .xResultError = xResultError, .bQuietLoop = true},
    .control = {.lStopPauseMs = 2000},
};

}  // namespace cip
