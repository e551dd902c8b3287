// SrtpPoller's process on the Prot-family skeleton: its 28-byte parameter
// block and 20-byte records, the poll step with trigger, point-type question
// and status time, the write step with its record matching and link gate,
// freeze and pulse, and the SIGPIPE flag.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "srtp.hpp"

namespace srtp {

// One session for the process, not one per RTU. Building a request sets the sequence number and
// expected length that the next receive compares with, so a second request must not be built
// between a send and its receive.
Session _xSession;
// Volatile because the signal handler writes it behind the back of the code that reads it.
volatile int32_t lUsedSignal = 0;
int32_t _lMyChanNumb = 0;

// Holds only for nodes whose state came from pNewState, since the cast is not checked.
SrtpRtu& xSrtp(RtuNode* p) { return *static_cast<SrtpRtu*>(p->pState); }

namespace {

uint16_t uCat(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }

// A configured count of 0 or less still gives one try; otherwise the loops would end without
// sending.
int32_t lTries(const RtuNode* p) { return p->params.lTries > 0 ? p->params.lTries : 1; }

void vSleepMs(int32_t lMs) {
    if (lMs <= 0) return;
    timespec t{lMs / 1000, static_cast<long>(lMs % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Reads record i if it lies wholly inside the table. The negative size is ruled out first, because
// the cast to size_t would turn it into a huge one.
bool bRecord(const RtuNode* p, size_t i, SrtpPollRecord& out) {
    if (!p->pPolls || p->params.lPollBytes < 0 || (i + 1) * SrtpPollRecord::SIZE > static_cast<size_t>(p->params.lPollBytes))
        return false;
    saltrune::ByteReader r(p->pPolls + i * SrtpPollRecord::SIZE, SrtpPollRecord::SIZE);
    return out.bRead(r);
}

// Checks no bounds of its own: the index must be one that bRecord has just accepted.
void vStoreRecord(RtuNode* p, size_t i, const SrtpPollRecord& rec) {
    saltrune::ByteWriter w(p->pPolls + i * SrtpPollRecord::SIZE, SrtpPollRecord::SIZE);
    rec.bWrite(w);
}

size_t uRecords(const RtuNode* p) {
    return p->pPolls && p->params.lPollBytes > 0 ? static_cast<size_t>(p->params.lPollBytes) / SrtpPollRecord::SIZE : 0;
}

// The failed poll's points, and those of the selector-255 records behind it.
void vMarkBad(ProtControlBlock& c, RtuNode* p, const SrtpPollRecord& rec) {
    const size_t n = uRecords(p);
    SrtpPollRecord x;
    size_t i = 0;
    while (i < n && !(bRecord(p, i, x) && x.wSelector == rec.wSelector && x.wDbStart == rec.wDbStart)) ++i;
    // The failed record's points are marked even if the search did not find it in the table; only
    // the records behind it depend on the search. That run stops at the first record with another
    // selector.
    master::vMarkNodePointsInvalid(c.lPollQid, c.lPollNode, rec.wDbStart, rec.wCount);
    while (++i < n && bRecord(p, i, x) && x.wSelector == saltrune::rtucfg::srtp::SELECTOR_NO_REPLY)
        master::vMarkNodePointsInvalid(c.lPollQid, c.lPollNode, x.wDbStart, x.wCount);
}

// Builds and sends what the link needs next, which may be the connect frame in place of the poll.
// rec is not const, because a selector-32 record is rewritten on the way and the caller has to
// store it.
int iSendPoll(ProtControlBlock& c, RtuNode* p, SrtpPollRecord& rec) {
    SrtpRtu& st = xSrtp(p);
    const size_t n = uBuildPoll(c.abXmit, st.link, _xSession, rec);
    if (n == 0) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Reply of %zu data bytes to RTU %d exceeds %zu", uReadDataBytes(rec),
                   p->lAddress, DATA_MAX);
        return prot::STEP_INVALID;
    }
    c.uXmitLen = static_cast<uint32_t>(n);
    std::memcpy(c.pCmdBuf, c.abXmit, n);
    c.lReplyLen = 0;
    return prot::iSendMsg(c, p, c.abXmit, n);
}

// The database's bits of the words a bit write touches, so that the write
// keeps their other bits.
bool bWordBits(ProtControlBlock& c, const SrtpPollRecord& rec, int32_t A, int32_t N, int b,
               std::vector<int32_t>& out) {
    const int32_t lWords = (N + b + 14) / 16;
    // Goes back to the first point of the word: with wDbStart 1 and A 20 it reads from 1 + (19 /
    // 16) * 16 = 17.
    const int32_t lFirst = rec.wDbStart + ((A - rec.wDbStart) / 16) * 16;
    const int32_t lCount = lWords * 16;
    // Refused and not read in parts: 63 words need 1008 points and pass, 64 need 1024 and do not.
    if (lCount > 1011) return false;
    static ModuleMessage m;
    const size_t uSend =
        saltrune::dbm::uReadRequest(m, MT_DBM_WRITE, _iMyMSQID, saltrune::dbm::DbmReadRequest{c.lPollNode, lFirst, lCount}, false);
    const ssize_t r = master::lDbmAsk(&m, c.lPollQid, uSend, MSG_TEXT_MAX);
    if (!saltrune::dbm::bGood(m, r, saltrune::dbm::DbmReadRequest::SIZE)) return false;
    saltrune::ByteReader rd = m.received(static_cast<size_t>(r));
    rd.i32();
    rd.i32();
    // The third word of the answer is the count. Anything but the full number is refused, because
    // a missing bit would go to the device as 0.
    if (rd.i32() != lCount) return false;
    out.resize(static_cast<size_t>(lCount));
    for (auto& v : out) v = rd.i32();
    return rd.bOk();
}

// Sends one write over a link that is open, and returns 0 when the frame has gone out. A write of
// single bits in a word first fetches the word's other bits from the database, and is refused if
// they are unknown.
int iSendCmd(ProtControlBlock& c, RtuNode* p, const SrtpPollRecord& rec, WriteRequest& w) {
    SrtpRtu& st = xSrtp(p);
    if (st.link != Link::Opened && st.link != Link::Up) return -1;
    int32_t lDev = 0;
    const int b = iBitPosition(w, rec, &lDev);
    std::vector<int32_t> bits;
    if (b > 0) {
        vVxDiagLog(DIAG_DISPLAY, "Packing Bits2Ints(%d) @ Reg-%d", b, lDev);
        if (!bWordBits(c, rec, w.A, w.N, b, bits)) {
            vVxDiagLog(uCat(p, DIAG_STATUS), "Bits of the words at %d unknown, write to RTU %d refused", w.A,
                       p->lAddress);
            return prot::STEP_DATA;
        }
        // Points into the local vector, so it holds only until this function returns; each try
        // fetches the bits again.
        w.plWordBits = bits.data();
    }
    const uint16_t wSeq = wNextSeq(_xSession.wSeq);
    const size_t n = uBuildWrite(c.abXmit, w, rec, wSeq);
    if (n == 0) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Write of %d values @ %d to RTU %d cannot be framed", w.N, w.A, p->lAddress);
        return prot::STEP_DATA;
    }
    st.link = Link::Up;
    // Stored only after the frame could be built, so a refused write leaves the session's sequence
    // number as it was.
    _xSession.wSeq = wSeq;
    // Whatever the length of the write, its answer is expected to be a bare header.
    _xSession.wExpect = HEADER;
    c.uXmitLen = static_cast<uint32_t>(n);
    std::memcpy(c.pCmdBuf, c.abXmit, n);
    c.lReplyLen = 0;
    return prot::iSendMsg(c, p, c.abXmit, n);
}

// One write through a record: one pass, or two for a record without replies.
int iRunWrite(ProtControlBlock& c, RtuNode* p, const SrtpPollRecord& rec, WriteRequest& w) {
    SrtpRtu& st = xSrtp(p);
    const bool bNoReply = rec.wSelector == saltrune::rtucfg::srtp::SELECTOR_NO_REPLY;
    // Without a reply nothing shows whether the command arrived, so it is sent a second time after
    // lDelay.
    const int nPasses = bNoReply ? 2 : 1;
    int r = prot::STEP_INVALID;
    for (int pass = 0; pass < nPasses; ++pass) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "---Protocol cmd TBL %d Addr %d Data %d Seq %d", rec.wSelector,
                   w.A - rec.wDbStart, w.N > 0 && w.plValues ? w.plValues[0] : 0, pass);
        for (int32_t i = 0; i < lTries(p); ++i) {
            r = iSendCmd(c, p, rec, w);
            // A failed send ends the tries at once; only a missing or bad reply leads to another.
            if (r != 0) {
                vVxDiagLog(uCat(p, DIAG_STATUS), "Command transmit timeout");
                break;
            }
            if (bNoReply) {
                master::vGiveBackPort();
                break;
            }
            r = srtp::iProtRecv(c, p);
            if (r == prot::STEP_GOOD) break;
        }
        if (r != prot::STEP_GOOD) {
            // With the link down, ProtCmd skips further writes until a poll has brought the
            // connection up again.
            st.link = Link::Down;
            vVxDiagLog(uCat(p, DIAG_STATUS), "Command Transmit Failed");
            if (p->iHandle >= 0) st.bReconnect = true;  // read by the TCP sender only
            return r;
        }
        if (pass + 1 < nPasses) vSleepMs(p->params.lDelay);
    }
    return r;
}

// The values a request carries: false when it carries fewer than it counts.
bool bRequestValues(RtuNode* p, int32_t& A, int32_t& N, std::vector<int32_t>& v) {
    // The request holds the address at byte 4, the count at 8 and the values from 12 on.
    saltrune::ByteReader rq(_pMsg->abData + 4, 8);
    A = rq.i32();
    N = rq.i32();
    const size_t uHave = ModuleMessage::uHave(master::_uRequestLen);
    // The count is checked against the bytes received before the vector is sized by it: a request
    // of 20 bytes holds (20 - 12) / 4 = 2 values. A count of 0 passes, so callers that need values
    // must test for it.
    if (N < 0 || uHave < 12 || static_cast<size_t>(N) > (uHave - 12) / 4) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Write of %d values to RTU %d carries %zu bytes", N, p->lAddress,
                   uHave > 12 ? uHave - 12 : 0);
        return false;
    }
    v.resize(static_cast<size_t>(N));
    saltrune::ByteReader rv(_pMsg->abData + 12, static_cast<size_t>(N) * 4);
    for (auto& x : v) x = rv.i32();
    return true;
}

// Decodes the reply and writes it to the database as one block. The result becomes lPollResult: 1
// when points were written, 0 when none were, STEP_DATA on failure.
int wParseReply(ProtControlBlock& c, RtuNode* p, const SrtpPollRecord& rec) {
    Block blk;
    const size_t n = static_cast<size_t>(std::clamp<int32_t>(c.lReplyLen, 0, static_cast<int32_t>(AREA)));
    if (!bDecodeReply(rec, xSrtp(p).uFlags, _xSession.lPointType, c.abRecv, n, blk, p->wDiagCategory)) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Reply of %zu bytes from RTU %d does not hold the record's data", n,
                   p->lAddress);
        return prot::STEP_DATA;
    }
    constexpr size_t kMaxValues = (MSG_PAYLOAD_MAX - 4 - 8 - 12) / 4;
    // The block goes out in a single message, so a reply too large for it is refused whole and no
    // part is stored.
    if (blk.values.size() > kMaxValues) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Reply data of RTU %d exceed one database write", p->lAddress);
        return prot::STEP_DATA;
    }
    static ModuleMessage m;
    saltrune::dbm::WriteRequest q(m, MT_DBM_WRITE, _iMyMSQID, c.lPollNode);
    if (blk.values.empty())
        q.bEmptyBlock(blk.lAddress);
    else
        q.bBlock(blk.lAddress);
    for (int32_t v : blk.values) q.bValue(v);
    const size_t uSend = q.uFinish(4);
    if (uSend == 0) return prot::STEP_DATA;
    const ssize_t r = master::lDbmAsk(&m, c.lPollQid, uSend, 16);
    // SRTP passes on the points written, the answer's second word.
    if (!saltrune::dbm::bGood(m, r, 8)) return prot::STEP_DATA;
    return saltrune::dbm::xWriteAck(m, r).iWritten != 0 ? 1 : 0;
}

// ---------------------------------------------------------- engine
bool bPollView(const uint8_t* p, master::PollView& out) {
    saltrune::ByteReader r(p, SrtpPollRecord::SIZE);
    SrtpPollRecord rec;
    if (!rec.bRead(r)) return false;
    out.lDbAddress = rec.wDbStart;
    out.lCount = rec.wCount;
    out.lGlobalNode = rec.lGlobalNode;
    return true;
}

// Returns null when memory is short. vFreeState deletes the state as an SrtpRtu, so it has to be
// created with new as exactly that type.
void* pNewState(RtuNode* p) {
    auto* st = new (std::nothrow) SrtpRtu;
    if (!st) return nullptr;
    st->uFlags = p->params.uFlags;
    vVxDiagLog(DIAG_DISPLAY, "Poll table Size %d N %d (%d)", p->params.lPollBytes,
               p->params.lPollBytes / static_cast<int>(SrtpPollRecord::SIZE), static_cast<int>(SrtpPollRecord::SIZE));
    vVxDiagLog(DIAG_DISPLAY, "SOS table Size %d N %d (%d)", p->params.lCmdBytes, p->params.lCmdBytes / 132, 132);
    vVxDiagLog(DIAG_DISPLAY, "CfgNode RETURNING %d", 0);
    return st;
}

// The engine calls with the node alone; these four add the process's one control block.
int iPoll(RtuNode* p) { return srtp::ProtPoll(*prot::_pProtCtl, p); }
int iWrite(RtuNode* p) { return srtp::ProtCmd(*prot::_pProtCtl, p); }
int iFreeze(RtuNode* p) { return srtp::ProtFreeze(*prot::_pProtCtl, p); }
int iPulse(RtuNode* p) { return srtp::ProtPulse(*prot::_pProtCtl, p); }

// The steps do the transport; a TCP link's close shuts its socket.
const master::LinkOps kTcpLink = {master::iSendNothing, master::iRecvNothing, master::iRecvNothing, vTcpShut};
const master::CircuitChoice kCircuits[] = {
    {master::CIRCUIT_SERIAL, &master::kNoLink},
    {master::CIRCUIT_TCP, &kTcpLink},
};

// Does no more than set the flag, as little else is allowed inside a signal handler; iModSendTcp
// logs it later.
void vfMySigHandler(int) { lUsedSignal = 1; }

void vStarted(int argc, char** argv) {
    // "GESRTP%02d": the channel follows the first six characters.
    if (argc > 4 && argv[4] && std::strlen(argv[4]) > 6) _lMyChanNumb = 10 * std::atoi(argv[4] + 6);
    // The flags stay 0, without SA_RESTART, so a signal can end a wait with EINTR; the wait and
    // sleep loops are written for that.
    struct sigaction sa{};
    sa.sa_handler = vfMySigHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

int iNetSend(ProtControlBlock&, RtuNode* p, const uint8_t* f, size_t n) { return iModSendTcp(p, f, n); }

}  // namespace

// Asks the database for the point type at an address and returns its low five bits, or
// TYPE_UNKNOWN when no good answer comes. A word of 0x2A gives 10, one of the types bDecodeReply
// stores as 32-bit values.
int32_t lCheckDataType(ProtControlBlock& c, int32_t lAddress) {
    static ModuleMessage alLocalBfr;
    ModuleMessage& m = alLocalBfr;
    // The query has always gone out with two zero words behind it.
    const size_t uSend = saltrune::dbm::uReadRequest(m, MT_TYPE_QUERY, _iMyMSQID,
                                                     saltrune::dbm::DataTypeQuery(c.lPollNode, lAddress), true, uSendLen(20));
    // The message is static, so these bytes could still hold an earlier answer. They are cleared
    // after the request is built and before it goes out.
    std::memset(m.abData + saltrune::dbm::DbmReadRequest::SIZE, 0, 8);
    vVxDiagLog(DIAG_DISPLAY, "Checking Data Type for %d @ %d", c.lPollNode, lAddress);
    const ssize_t r = master::lDbmAsk(&m, c.lPollQid, uSend, 48);
    if (r == master::DBM_SEND_FAILED) {
        vVxDiagLog(DIAG_DISPLAY, "Could Check Data Type for Addr=%d", lAddress);
        return TYPE_UNKNOWN;
    }
    if (r < 0) {
        vVxDiagLog(DIAG_DISPLAY, "ERROR from DBM for CheckTypeData @ %d", lAddress);
        return TYPE_UNKNOWN;
    }
    if (!saltrune::dbm::bGood(m, r, 16)) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR  %d from Dbm for CheckDataType @ %d", m.iWord0(), lAddress);
        return TYPE_UNKNOWN;
    }
    saltrune::ByteReader rd(m.abData + 12, 4);
    return static_cast<int32_t>(rd.u32() & 0x1F);
}

int iProtRecv(ProtControlBlock& c, RtuNode* p) {
    const int r = prot::xProtLink(p).iRecv(c, p);
    if (r != prot::STEP_GOOD) return r;
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "Received %d bytes of data in (%dmsec)", c.lReplyLen, prot::iMsSinceSend(c));
    vVxDiagHex(uCat(p, DIAG_DUMP), c.abRecv, static_cast<uint16_t>(std::clamp<int32_t>(c.lReplyLen, 0, AREA)));
    // A good result without bytes is treated as a dead connection: the link starts over and the
    // caller sees a time-out.
    if (c.lReplyLen == 0) {
        SrtpRtu& st = xSrtp(p);
        st.link = Link::Down;
        st.bReconnect = true;
        return prot::STEP_TIMEOUT;
    }
    return r;
}

// Polls one record of the table: picks the database, tests the trigger, sends and receives with
// retries, then stores the values or marks the points bad. On a link that is down, a good exchange
// only opens the session, and the record's data come with a later poll.
int ProtPoll(ProtControlBlock& c, RtuNode* p) {
    saltrune::ByteReader rq(_pMsg->abData, 8);
    rq.u16();
    // The request counts records from 1, so 0 becomes -1 and is refused below.
    const int iIndex = static_cast<int>(rq.u16()) - 1;
    const int32_t lReqQid = rq.i32();
    c.lPollResult = 0;
    SrtpPollRecord rec;
    if (iIndex < 0 || !bRecord(p, static_cast<size_t>(iIndex), rec)) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Scan %d not a Poll", iIndex);
        return prot::STEP_INVALID;
    }
    if (rec.lGlobalNode != -1) {
        // The global database is looked up once; bGdbmAsked keeps a failed lookup from being
        // repeated at each poll.
        if (c.lGdbmQid < 0 && !c.bGdbmAsked) {
            c.lGdbmQid = prot::GetGdbmMSQID();
            c.bGdbmAsked = true;
        }
        c.lPollNode = rec.lGlobalNode;
        c.lPollQid = c.lGdbmQid;
    } else {
        c.lPollNode = p->lAddress;
        // A request with -1 keeps the queue an earlier poll left in the control block.
        if (lReqQid != -1) c.lPollQid = lReqQid;
    }
    // A met trigger: no poll made, which is no failure.
    int32_t lTrig = 0;
    if (rec.wTriggerAt != 0 &&
        prot::wReadTriggerValue(c.lPollQid, _iMyMSQID, c.lPollNode, rec.wTriggerAt, &lTrig) == 0 &&
        lTrig == rec.wTriggerValue) {
        // Returning here also skips the poll count and the status time, so both keep their old
        // values.
        c.lPollResult = 8;
        return prot::STEP_GOOD;
    }
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "*** Poll Index %d TBL %d to RTU %d ", iIndex, rec.wSelector, p->lAddress);
    // Asked once before the tries and kept in the session, where wParseReply picks it up after the
    // reply.
    _xSession.lPointType = lCheckDataType(c, rec.wDbStart);
    SrtpRtu& st = xSrtp(p);
    int32_t lLeft = lTries(p);
    int r = prot::STEP_INVALID;
    while (lLeft > 0) {
        r = iSendPoll(c, p, rec);
        vStoreRecord(p, static_cast<size_t>(iIndex), rec);  // selector 32 rewrites it
        if (r != 0) {
            // A failed send is not repeated within this poll; the next one starts with the connect
            // frame.
            st.link = Link::Down;
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Poll transmit timeout trying RTU %d", p->lAddress);
            break;
        }
        master::vNoteExchange(p);  // sent: a silence from here is the device's
        r = srtp::iProtRecv(c, p);
        // After a close the next send would open a new socket while the link still counts as up,
        // and the request would go out without the connect frame. So the tries end and the link is
        // set to Down below.
        if (r == prot::STEP_GOOD || r == STEP_CLOSED) break;
        --lLeft;
    }
    const bool bGood = r == prot::STEP_GOOD;
    if (!bGood) {
        st.link = Link::Down;
        c.lReplyLen = 0;
        if (p->iHandle >= 0) st.bReconnect = true;  // read by the TCP sender only
    }
    // The link state tells what the good reply answered: Up means record data to store, Opened
    // means the connect frame, which brings none.
    if (bGood && c.lReplyLen >= static_cast<int32_t>(HEADER) && st.link == Link::Up)
        c.lPollResult = wParseReply(c, p, rec);
    else if (bGood && c.lReplyLen >= static_cast<int32_t>(HEADER) && st.link == Link::Opened)
        c.lPollResult = 0;
    else
        c.lPollResult = 3;
    // lLeft is the tries still unused: 0 after all have failed, and 2 of 3 when the second
    // succeeds.
    master::vCountPoll(p, lLeft);
    if (rec.wStatusAt != 0)
        prot::wSaveRtuStatus(c.lPollQid, _iMyMSQID, c.lPollNode, rec.wStatusAt,
                             bGood ? static_cast<int32_t>(c.sendTime.tv_sec - SECONDS_1970_TO_1980) : 0, true);
    if (!bGood) vMarkBad(c, p, rec);
    return r;
}

// Writes values through the first poll record that covers them all, or through a default record
// when none does. Skipped unless the link is fully up: unlike a poll, a write does not open the
// session.
int ProtCmd(ProtControlBlock& c, RtuNode* p) {
    SrtpRtu& st = xSrtp(p);
    if (st.link != Link::Up) {
        saltrune::vDiagLogEach(DIAG_STATUS, "Skipping Command, RTU-%d not Connected", p->lAddress);
        return prot::STEP_TIMEOUT;
    }
    WriteRequest w;
    std::vector<int32_t> v;
    if (!bRequestValues(p, w.A, w.N, v) || w.N == 0) return prot::STEP_INVALID;
    w.plValues = v.data();
    w.uFlags = st.uFlags;
    w.T = lCheckDataType(c, w.A);
    SrtpPollRecord rec;
    bool bFound = false;
    // Computed in 64 bits so that a large address plus count cannot overflow.
    const int64_t llEnd = static_cast<int64_t>(w.A) + w.N;
    for (size_t i = 0; i < uRecords(p) && !bFound; ++i) {
        if (!bRecord(p, i, rec) || rec.wDbStart > w.A) continue;
        // Points the record covers: half the count for 32-bit types, 16 times the count for words
        // holding single points. Four words from address 1 cover 64 points, so five values at 60
        // fit, as 1 + 64 reaches 65, and six do not.
        int64_t llCover = rec.wCount;
        if (w.T >= 9)
            llCover = rec.wCount / 2;
        else if (w.A <= 39999 && rec.wSelector <= 12)
            llCover = 16 * static_cast<int64_t>(rec.wCount);
        bFound = rec.wDbStart + llCover >= llEnd;
    }
    if (!bFound) {
        // Resets the record first, as it still holds the last one the search read, with that one's
        // swap settings.
        rec = SrtpPollRecord{};
        rec.wStart = 1;
        rec.wCount = 9999;
        // Single points go to selector 72 counted from 1, registers to selector 8 counted from
        // 40001: address 40010 has offset 9 and is written at device address 9.
        rec.wSelector = w.A <= 40000 ? 72 : 8;
        rec.wDbStart = w.A <= 40000 ? 1 : 40001;
    }
    return iRunWrite(c, p, rec, w);
}

// Sends the request's values through a made-up record of the no-reply selector, so iRunWrite
// transmits them twice and waits for no answer.
int ProtFreeze(ProtControlBlock& c, RtuNode* p) {
    SrtpPollRecord rec;
    rec.wSelector = saltrune::rtucfg::srtp::SELECTOR_NO_REPLY;
    rec.wDbStart = 1;
    WriteRequest w;
    std::vector<int32_t> v;
    if (!bRequestValues(p, w.A, w.N, v)) return prot::STEP_INVALID;
    w.plValues = v.data();
    w.uFlags = xSrtp(p).uFlags;
    return iRunWrite(c, p, rec, w);
}

// Refuses a negative count, the trip pulse, and sends anything else as a no-reply write in the way
// ProtFreeze does.
int ProtPulse(ProtControlBlock& c, RtuNode* p) {
    saltrune::ByteReader r(_pMsg->abData + 4, 20);
    // Separate declarators are evaluated from left to right, so the reads follow the order of the
    // message.
    const int32_t lPoint = r.i32(), lNum = r.i32(), lCnt = r.i32(), lOn = r.i32(), lOff = r.i32();
    if (lCnt < 0) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Cannot send a TRIP pulse in SRTP Protocol");
        return prot::STEP_DATA;
    }
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "Pnt=%d Num=%d iCnt=%d On=%d Off=%d", lPoint, lNum, lCnt, lOn, lOff);
    SrtpPollRecord rec;
    rec.wSelector = saltrune::rtucfg::srtp::SELECTOR_NO_REPLY;
    rec.bSwapBytes = 1;
    // uBuildWrite refuses addresses below the record's start, so a pulse at a point under 256 is
    // not sent.
    rec.wDbStart = 256;
    WriteRequest w;
    std::vector<int32_t> v;
    // Reads the same bytes from offset 4 again: lPoint and lNum become address and count, and the
    // values begin with lCnt, lOn and lOff.
    if (!bRequestValues(p, w.A, w.N, v)) return prot::STEP_INVALID;
    w.plValues = v.data();
    w.uFlags = xSrtp(p).uFlags;
    return iRunWrite(c, p, rec, w);
}

// Busy on every try is a time-out to the scan scheduler.
master::ResultError xResultError(int r) {
    switch (r) {
    case prot::STEP_TIMEOUT:
    case STEP_BUSY: return {ERR_INVALID, "Poll timeout from RTU %d"};
    case prot::STEP_DATA: return {ERR_DATA, "Poll response data error from RTU %d"};
    case STEP_CLOSED: return {ERR_FRAMING, "Poll response framing error from RTU %d"};
    default: return {ERR_INVALID, "Invalid poll request to RTU %d"};
    }
}

// Fills in the engine's hooks and file layout for this protocol. The record size given here has to
// agree with the one bPollView and bRecord read by, or the table would be cut at the wrong places.
void vAdjustEngine(master::MasterEngine& e) {
    e.calls.iPoll = iPoll;
    e.calls.iWrite = iWrite;
    e.calls.iFreeze = iFreeze;
    e.calls.iPulse = iPulse;
    e.calls.pNewState = pNewState;
    e.calls.vFreeState = master::vDeleteState<SrtpRtu>;
    e.calls.vStarted = vStarted;
    e.file.uParamsSize = saltrune::rtucfg::prot::ShortParams::SIZE;
    e.file.bReadParams = master::bReadFlagsOnly;
    e.file.circuits = kCircuits;
    e.file.uPollRecordSize = SrtpPollRecord::SIZE;
    e.file.bPollView = bPollView;
    e.file.bReadTail = nullptr;
    e.loop.xResultError = xResultError;
    e.control.bTerminateNeedsReply = false;
    e.control.uClearStatsCircuits =
        master::uCircuitBit(master::CIRCUIT_SERIAL) | master::uCircuitBit(master::CIRCUIT_TCP);
}

// Filled by position: the TCP and serial receivers have the same signature, so exchanging them
// would still compile. The order must follow the struct's members.
const prot::ProtProtocol kSrtpProtocol = {
    "SRTP master protocol started",
    nullptr,
    nullptr,
    nullptr,
    iNetSend,
    iRecvMsgTcp,
    nullptr,
    iRecvMsgCom,
    nullptr,
    nullptr,
};

}  // namespace srtp
