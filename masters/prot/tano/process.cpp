// TanoPoller's process on the Prot-family skeleton: the 28-byte parameter
// block and 20-byte records, serial and PIC circuits, the poll step with
// trigger and status time, the write step, freeze and pulse refused, the
// serial receiver and the point-database write of a reply.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/sys_path.hpp"
#include "tano.hpp"

namespace tano {

// The cast is unchecked, so the RTU must already hold the TanoRtu that pNewState made. Code that
// may meet an RTU without one, such as xPeers, tests pState first.
TanoRtu& xTano(RtuNode* p) { return *static_cast<TanoRtu*>(p->pState); }
// pPic is filled lazily by pPort in pic.cpp, and its type is known only there, so the delete has
// to go through vFreePic. It stays null for an RTU that never used the modem.
TanoRtu::~TanoRtu() {
    if (pPic) vFreePic(pPic);
}

namespace {

uint16_t uCat(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }
// A configured count of zero or less still gives one attempt, so the retry loops run at least
// once.
int32_t lTries(const RtuNode* p) { return p->params.lTries > 0 ? p->params.lTries : 1; }
bool bListenOnly(const RtuNode* p) { return (p->params.uFlags & saltrune::rtucfg::tano::FLAG_LISTEN_ONLY) != 0; }

// gettimeofday counts in UTC; taking off timezone, the seconds west of UTC, gives local standard
// time. At UTC-5 that subtracts 18000. The modem receiver shifts recvTime the same way.
void vNoteTime(struct timeval& t) {
    gettimeofday(&t, nullptr);
    t.tv_sec -= timezone;
}

// Returns 0 once the poll is out. Besides the frame it leaves the expected reply length in
// c.lReplyLen, which the receivers read as input and later overwrite with the real length.
int iSendPoll(ProtControlBlock& c, RtuNode* p, const TanoPollRecord& rec, size_t uIndex) {
    const size_t n = uBuildPoll(c.abXmit, static_cast<uint8_t>(p->lAddress & 0xFF), rec);
    if (n == 0) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Unknown Poll request %d", rec.wMsgType);
        c.lReplyLen = 7;
        return prot::STEP_DATA;
    }
    c.lReplyLen = static_cast<int32_t>(uExpectedLength(xTano(p).table, uIndex, p->wDiagCategory));
    vVxDiagLog(uCat(p, DIAG_DUMP), "Expected Response Length=%d bytes", c.lReplyLen);
    c.uXmitLen = static_cast<uint32_t>(n);
    std::memcpy(c.pCmdBuf, c.abXmit, n);
    // A listen-only RTU gets its frame and expected length prepared as usual, but nothing is put
    // on the line.
    if (bListenOnly(p)) return 0;
    return prot::iSendMsg(c, p, c.abXmit, n);
}

// iBuildWrite answers with either a frame length or one of two codes, COIL_OFF and 3. The codes
// are passed up before anything is sent, so a caller must test for COIL_OFF before treating a
// non-zero result as a failed transmission.
int iSendCmd(ProtControlBlock& c, RtuNode* p, const TanoPollRecord& rec, int32_t A, int32_t N, const int32_t* v) {
    const int k = iBuildWrite(c.abXmit, static_cast<uint8_t>(p->lAddress & 0xFF), rec, A, N, v);
    if (k == COIL_OFF || k == 3) return k;
    c.uXmitLen = static_cast<uint32_t>(k);
    std::memcpy(c.pCmdBuf, c.abXmit, static_cast<size_t>(k));
    return prot::iSendMsg(c, p, c.abXmit, static_cast<size_t>(k));
}

// The failed poll's points and those of its continuation records.
void vMarkBad(ProtControlBlock& c, RtuNode* p, size_t i) {
    const auto& t = xTano(p).table;
    const size_t n = uPollSpan(t, i);
    // The span includes record i itself: i = 4 with a span of 3 marks records 4, 5 and 6.
    for (size_t k = i; k < i + n; ++k)
        master::vMarkNodePointsInvalid(c.lPollQid, p->lAddress, t[k].wPointAddress, t[k].wCount);
}

// Decodes the reply into blocks and stores them all with one database write, waiting for its
// answer. Returns 1 if the write changed something, 0 if not, STEP_DATA on failure. ProtPoll keeps
// this in lPollResult only; its own return value still tells how the exchange with the RTU went.
int wParseReply(ProtControlBlock& c, RtuNode* p, size_t i) {
    const auto& t = xTano(p).table;
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "ParseReply(%d) Rtu=%d Rtdb=%d", c.lReplyLen, p->lAddress, t[i].wPointAddress);
    std::vector<Block> blocks;
    // A negative length becomes 0 and one above AREA becomes AREA, so the decoder is never told of
    // more bytes than that.
    const size_t n = static_cast<size_t>(std::clamp<int32_t>(c.lReplyLen, 0, static_cast<int32_t>(AREA)));
    if (!bDecodeReply(t, i, c.abRecv, n, blocks)) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Reply of %zu bytes from RTU %d is shorter than its records", n,
                   p->lAddress);
        return prot::STEP_DATA;
    }
    // One static message serves every call, so two writes cannot be under way at once in this
    // process.
    static ModuleMessage m;
    saltrune::dbm::WriteRequest q(m, MT_DBM_WRITE, _iMyMSQID, p->lAddress);
    for (const Block& b : blocks) {
        // A block without values is still announced to the database, through its own call; the
        // value loop below then adds nothing to it.
        if (b.values.empty())
            q.bEmptyBlock(b.lAddress);
        else
            q.bBlock(b.lAddress);
        for (int32_t v : b.values) q.bValue(v);
    }
    const size_t uSend = q.uFinish();
    // Overflow of the message shows up here as a zero length, which is why the single block and
    // value calls above go unchecked.
    if (uSend == 0) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Reply data of RTU %d exceed one database write", p->lAddress);
        return prot::STEP_DATA;
    }
    const saltrune::dbm::WriteAck a = saltrune::dbm::xWriteAck(m, master::lDbmAsk(&m, c.lPollQid, uSend, 16));
    // None means no answer came back at all; the next test handles an answer that reports a failed
    // write.
    if (a.eAnswer == saltrune::dbm::Answer::None) {
        saltrune::vDiagLogEach(DIAG_STATUS, "Problem msgsnd() or msgrcv() RTU=%d", p->lAddress);
        return prot::STEP_DATA;
    }
    if (!a.bOk()) {
        saltrune::vDiagLogEach(DIAG_STATUS, "Write Fail Err %d", m.iWord0());
        return prot::STEP_DATA;
    }
    return a.iChanged != 0 ? 1 : 0;
}

// The request holds A at byte 4, N at byte 8 and the values from byte 12, four bytes each. On
// success v has at least one element, which ProtCmd relies on when it logs v[0].
bool bRequestValues(RtuNode* p, int32_t& A, int32_t& N, std::vector<int32_t>& v) {
    saltrune::ByteReader rq(_pMsg->abData + 4, 8);
    A = rq.i32();
    N = rq.i32();
    const size_t uHave = ModuleMessage::uHave(master::_uRequestLen);
    // The order matters: N is known to be positive before it is cast to unsigned, and uHave to be
    // at least 12 before 12 is subtracted. Dividing the room instead of multiplying N avoids
    // overflow. With 24 bytes, (24 - 12) / 4 = 3, so N = 3 passes and N = 4 is refused.
    if (N <= 0 || uHave < 12 || static_cast<size_t>(N) > (uHave - 12) / 4) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Write of %d values to RTU %d carries %zu bytes", N, p->lAddress,
                   uHave > 12 ? uHave - 12 : 0);
        return false;
    }
    v.resize(static_cast<size_t>(N));
    saltrune::ByteReader rv(_pMsg->abData + 12, static_cast<size_t>(N) * 4);
    for (auto& x : v) x = rv.i32();
    return true;
}

// ---------------------------------------------------------- engine
bool bPollView(const uint8_t* p, master::PollView& out) {
    saltrune::ByteReader r(p, TanoPollRecord::SIZE);
    TanoPollRecord rec;
    if (!rec.bRead(r)) return false;
    out.lDbAddress = rec.wPointAddress;
    out.lCount = rec.wCount;
    out.lGlobalNode = -1;
    return true;
}

// pPort and uPicNodeStat in pic.cpp read this many bytes from the circuit record without checking
// its length; pNewState makes that check for them.
constexpr size_t kPicRecord = 64;

void* pNewState(RtuNode* p) {
    // Four of the circuit bytes are not part of the record: 68 leaves 64 and passes, 67 leaves 63
    // and is refused. The comparison is signed so that a count below 4 turns negative and fails,
    // instead of wrapping to a huge value.
    if (p->lCircuitType == CIRCUIT_PIC && p->params.lCircuitBytes - 4 < static_cast<int32_t>(kPicRecord)) {
        saltrune::vDiagLogEach(DIAG_ERROR, "PIC circuit record of RTU %d holds %d bytes, not %zu", p->lAddress,
                   p->params.lCircuitBytes - 4, kPicRecord);
        return nullptr;
    }
    auto* st = new (std::nothrow) TanoRtu;
    if (!st) return nullptr;
    // A negative size gives an empty table and a trailing partial record is dropped: 50 bytes at
    // 20 per record make 2 records.
    const size_t n = static_cast<size_t>(std::max(p->params.lPollBytes, 0)) / TanoPollRecord::SIZE;
    st->table.resize(n);
    for (size_t i = 0; i < n; ++i) {
        saltrune::ByteReader r(p->pPolls + i * TanoPollRecord::SIZE, TanoPollRecord::SIZE);
        st->table[i].bRead(r);
    }
    vVxDiagLog(DIAG_DISPLAY, "SOS table Size %d N %d (%d)", p->params.lCmdBytes, p->params.lCmdBytes / 132, 132);
    // Done only while the RTU count is still zero. The result is ignored, so a sample file that
    // cannot be written does not keep the RTU from starting.
    if (master::_cRtu == 0 && prot::_pProtCtl) bWriteFakeTano();
    return st;
}

// Only a listen-only RTU needs the tail, and once pSpy is set it is not read again. In the other
// cases true means there was nothing to do.
bool bReadTail(RtuNode* p, const uint8_t* pTail, size_t n) {
    if (!bListenOnly(p) || !prot::_pProtCtl || prot::_pProtCtl->pSpy) return true;
    return bReadSpy(*prot::_pProtCtl, pTail, n);
}

int iPoll(RtuNode* p) { return tano::ProtPoll(*prot::_pProtCtl, p); }
int iWrite(RtuNode* p) { return tano::ProtCmd(*prot::_pProtCtl, p); }

// TANO has neither: nothing reaches the RTU.
int iFreeze(RtuNode*) {
    saltrune::vDiagLogEach(DIAG_ERROR, "Unknown command request %d", FN_CONTINUATION);
    saltrune::vDiagLogEach(DIAG_STATUS, "Command transmit timeout");
    return prot::STEP_DATA;
}

// The fields are decoded only for the log. Both paths end in STEP_DATA, the second through
// iFreeze.
int iPulse(RtuNode* p) {
    saltrune::ByteReader r(_pMsg->abData + 4, 20);
    const int32_t lPoint = r.i32(), lNum = r.i32(), lCnt = r.i32(), lOn = r.i32(), lOff = r.i32();
    if (lCnt < 0) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Cannot send a TRIP pulse in Quantum Protocol");
        return prot::STEP_DATA;
    }
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "Pnt=%d Num=%d iCnt=%d On=%d Off=%d", lPoint, lNum, lCnt, lOn, lOff);
    return iFreeze(p);
}

// The family's transport dispatch reaches the modem through these; it
// calls them for PIC RTUs only.
int iSendPic(ProtControlBlock&, RtuNode* p, const uint8_t* pFrame, size_t n) { return iSendMsgPic(p, pFrame, n); }

// A reply of the length the send step expects (0: as its length byte says).
int iRecvPic(ProtControlBlock& c, RtuNode* p) {
    return iRecvMsgPic(c, p, static_cast<size_t>(std::max<int32_t>(c.lReplyLen, 0)));
}

// A pass-through to a modem RTU takes no reply: the port the send kept is
// given back and the request fails.
int iPassEndPic(ProtControlBlock&, RtuNode* p) {
    if (p->pCircuit) prot::vRelRes(p->pCircuit->lSemOrCountdown);
    return prot::STEP_INVALID;
}

// Codes without a case of their own are reported with the timeout text.
master::ResultError xResultError(int r) {
    switch (r) {
    case prot::STEP_DATA: return {ERR_DATA, "Poll response data error from RTU %d"};
    case prot::STEP_FRAMING: return {ERR_FRAMING, "Poll response framing error from RTU %d"};
    case prot::STEP_INVALID: return {ERR_INVALID, "Invalid poll request to RTU %d"};
    default: return {ERR_INVALID, "Poll timeout from RTU %d"};
    }
}

const master::CircuitChoice kCircuits[] = {
    {master::CIRCUIT_SERIAL, &master::kNoLink},
    {CIRCUIT_PIC, &master::kNoLink},
};

}  // namespace

// The entries point into each RTU's own table, so they hold only while that RTU's state lives. An
// RTU without state is skipped but still counts towards _cRtu.
std::vector<Peer> xPeers() {
    std::vector<Peer> v;
    int32_t k = 0;
    for (RtuNode* p = master::pFirstRtu(); p && k < master::_cRtu; p = p->next(), ++k)
        if (p->pState) v.push_back({static_cast<uint8_t>(p->lAddress & 0xFF), &xTano(p).table});
    return v;
}

bool bWriteFakeTano() {
    // The frame proper starts at f[1]: five header bytes, the last being the length 0x20 = 32,
    // then 32 data bytes and 2 of CRC, 39 in all. With the leading byte the file has 40.
    uint8_t f[40] = {0x01, 0x01, 0x01, 0x01, 0x89, 0x20};
    for (int i = 0; i < 32; ++i) f[6 + i] = static_cast<uint8_t>(0x11 + i);
    // The CRC covers the 37 bytes f[1] to f[37], without the leading byte, and is stored low byte
    // first.
    const uint16_t c = uTanoCrc(f + 1, 37);
    f[38] = static_cast<uint8_t>(c & 0xFF);
    f[39] = static_cast<uint8_t>(c >> 8);
    const std::string sDir = saltrune::sSysPath("/tmp/saltrune");
    ::mkdir(sDir.c_str(), 0755);
    const std::string sPath = sDir + "/FakeTano.txt";
    // A link planted in its place is not followed.
    const int fd = ::open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "Cannot write %s: %m", sPath.c_str());
        return false;
    }
    const bool bOk = ::write(fd, f, sizeof f) == static_cast<ssize_t>(sizeof f);
    ::close(fd);
    return bOk;
}

// Feeds the line byte by byte to the Receiver until it reports a whole reply. Every way out of the
// loop is a break, so the port is always given back below; a return inside the loop would keep it
// held. With a closed handle the loop does not run and the result is STEP_TIMEOUT.
int iRecvMsgCom(ProtControlBlock& c, RtuNode* p) {
    std::memset(c.abRecv, 0, AREA - 2);
    // rx keeps a pointer to this vector, so it has to live as long as rx does.
    const std::vector<Peer> peers = xPeers();
    Receiver rx;
    rx.pReq = c.abXmit;
    rx.pPeers = &peers;
    rx.uCat = p->wDiagCategory;
    // 0 (a write's reply): as long as its own length byte says.
    rx.uExpect = static_cast<size_t>(std::max<int32_t>(c.lReplyLen, 0));
    const master::LineIo& io = master::xLineIo(p);
    int r = prot::STEP_TIMEOUT;
    // Bounds a line that never falls silent: after this many bytes without a reply the result is
    // still STEP_TIMEOUT.
    const size_t uMaxBytes = 8 * AREA;
    size_t uBytes = 0;
    while (p->iHandle >= 0 && uBytes < uMaxBytes) {
        // The RTU's own timeout applies to the first byte only. After that a gap of 110 ends the
        // reception, so a reply that breaks off does not cost the full timeout again.
        const int w = io.iWait(p->iHandle, uBytes == 0 ? p->params.lTimeout : 110);
        if (w < 0) {
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Invalid 1");
            r = -1;
            break;
        }
        if (w == 0) {
            r = prot::STEP_TIMEOUT;
            break;
        }
        uint8_t b = 0;
        const ssize_t k = io.lRead(p->iHandle, &b, 1);
        // These errors are passing ones: the loop waits again and the byte count stays as it was.
        // A read of 0 bytes is not among them and ends the reception with -1.
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (k <= 0) {
            r = -1;
            break;
        }
        ++uBytes;
        const int got = rx.iFeed(c.abRecv, b);
        if (rx.bFirst()) vNoteTime(xTano(p).recvTime);
        if (got == 1) {
            c.lReplyLen = static_cast<int32_t>(rx.uHeld);
            r = prot::STEP_GOOD;
            break;
        }
    }
    if (p->pCircuit) prot::vRelRes(p->pCircuit->lSemOrCountdown);
    return r;
}

int iProtRecv(ProtControlBlock& c, RtuNode* p, bool bWrite) {
    // A write's reply is as long as its own length byte says.
    if (bWrite) c.lReplyLen = 0;
    // The link leads to iRecvMsgCom or iRecvPic by circuit. Both release the port before they
    // return, so no path here has to.
    const int r = prot::xProtLink(p).iRecv(c, p);
    if (r != prot::STEP_GOOD) return r;
    // The modem receiver has already matched bytes 1 to 3 against the request; byte 0 is compared
    // here.
    if (c.abRecv[0] != c.abXmit[0]) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "RTU address/function code mismatch");
        return prot::STEP_DATA;
    }
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "Received %d bytes of data in (%dmsec)", c.lReplyLen, prot::iMsSinceSend(c));
    vVxDiagHex(uCat(p, DIAG_DUMP), c.abRecv, static_cast<uint16_t>(std::clamp<int32_t>(c.lReplyLen, 0, AREA)));
    return r;
}

// Runs one poll: checks the index, consults the trigger, sends and receives with retries, then
// stores the data, the statistics and the status time. c.lPollQid must be set first, as the
// database calls on the way use it.
int ProtPoll(ProtControlBlock& c, RtuNode* p) {
    saltrune::ByteReader rq(_pMsg->abData, 8);
    rq.u16();
    // The request counts polls from 1: 3 selects record 2, and 0 becomes -1 and is refused below.
    const int iIndex = static_cast<int>(rq.u16()) - 1;
    c.lPollQid = rq.i32();
    c.lPollNode = p->lAddress;
    c.lPollResult = 0;
    const auto& t = xTano(p).table;
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= t.size()) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Scan %d not a Poll", iIndex);
        return prot::STEP_INVALID;
    }
    const size_t i = static_cast<size_t>(iIndex);
    const TanoPollRecord rec = t[i];
    int32_t lTrig = 0;
    // Address 0 means the record has no trigger. When the trigger is read and equals the
    // configured value, the poll ends as good with result 8 and nothing is sent, counted or
    // time-stamped. If the read fails, the poll goes out.
    if (rec.wTriggerAddress != 0 &&
        prot::wReadTriggerValue(c.lPollQid, _iMyMSQID, p->lAddress, rec.wTriggerAddress, &lTrig) == 0 &&
        lTrig == rec.wTriggerValue) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ProtPoll(iPoll=%d)", 8);
        c.lPollResult = 8;
        return prot::STEP_GOOD;
    }
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "*** Poll Index %d FC %d to RTU %d ", iIndex, rec.wMsgType, p->lAddress);
    // Only a failed reception uses up a try. With 3 tries and success on the second, vCountPoll
    // gets 2; if all fail it gets 0. A failed send leaves the loop at once, without a retry.
    int32_t lLeft = lTries(p);
    int r = prot::STEP_INVALID;
    while (lLeft > 0) {
        r = iSendPoll(c, p, rec, i);
        if (r != 0) {
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Poll transmit timeout trying RTU %d", p->lAddress);
            break;
        }
        master::vNoteExchange(p);  // sent: a silence from here is the device's
        r = bListenOnly(p) ? tano::iProtPollSpy(c, p, iIndex) : tano::iProtRecv(c, p, false);
        if (r == prot::STEP_GOOD) break;
        --lLeft;
    }
    const bool bGood = r == prot::STEP_GOOD;
    // After a failure lReplyLen may still hold the expected length from iSendPoll. Without this
    // reset, old bytes in abRecv could be parsed as a reply.
    if (!bGood) c.lReplyLen = 0;
    // A good reply of fewer than 8 bytes is not parsed and gives result 0.
    c.lPollResult = c.lReplyLen >= 8 ? wParseReply(c, p, i) : 0;
    master::vCountPoll(p, lLeft);
    // Address 0 means no status time is wanted. A good poll stores its send time in seconds since
    // 1980, a failed one stores 0.
    if (rec.wResult != 0)
        prot::wSaveRtuStatus(c.lPollQid, _iMyMSQID, p->lAddress, rec.wResult,
                             bGood ? static_cast<int32_t>(c.sendTime.tv_sec - SECONDS_1970_TO_1980) : 0, true);
    if (!bGood) vMarkBad(c, p, i);
    return r;
}

// The first record that covers the whole range decides how the write is sent, and is tried once.
// If none does, a stand-alone record is made up from the address and the write is repeated up to
// the RTU's try count.
int ProtCmd(ProtControlBlock& c, RtuNode* p) {
    int32_t A = 0, N = 0;
    std::vector<int32_t> v;
    if (!bRequestValues(p, A, N, v)) return prot::STEP_INVALID;
    const auto& t = xTano(p).table;
    // The end is exclusive and 64 bits wide, so an address near the 32-bit limit cannot overflow.
    // A record at 100 with count 10 covers A = 105 with N = 5, as 110 >= 110, but not N = 6.
    const int64_t llEnd = static_cast<int64_t>(A) + N;
    for (const TanoPollRecord& rec : t) {
        if (!(rec.wPointAddress <= A && rec.wPointAddress + static_cast<int64_t>(rec.wCount) >= llEnd)) continue;
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "---Protocol cmd FC %d Addr %d Data %d Seq %d", rec.wMsgType,
                   A - rec.wPointAddress, v[0], 0);
        // Such a record ends the write as good without sending a frame.
        if (rec.wMsgType == FN_SKIP) {
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Skipping command");
            return prot::STEP_GOOD;
        }
        const int r = iSendCmd(c, p, rec, A, N, v.data());
        if (r == COIL_OFF) {
            // Nothing was written: the requester must not take it as done.
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "SKIPPING Modbus Coil DE-energize to TANO");
            return prot::STEP_INVALID;
        }
        if (r != 0) {
            vVxDiagLog(uCat(p, DIAG_STATUS), "Command transmit timeout");
            return r;
        }
        return tano::iProtRecv(c, p, true);
    }
    TanoPollRecord rec;
    rec.wMsgType = FN_WRITE;
    // Addresses above 40000 get a record spanning 40001 to 40056, the others one spanning 1 to
    // 256. For A = 40005 the logged offset is 4.
    rec.wPointAddress = A > 40000 ? 40001 : 1;
    rec.wFormat = A > 40000 ? 4 : 1;
    rec.wCount = A > 40000 ? 56 : 256;
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "---Protocol XTRA-CMD FC %d Addr %d Data %d Seq %d", FN_WRITE,
               A - rec.wPointAddress, v[0], 0);
    int r = prot::STEP_INVALID;
    // Only a failed reception is repeated; a refused coil or a failed send returns at once.
    for (int32_t k = 0; k < lTries(p); ++k) {
        r = iSendCmd(c, p, rec, A, N, v.data());
        if (r == COIL_OFF) {
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "SKIPPING Modbus Coil DE-energize to TANO");
            return prot::STEP_INVALID;
        }
        if (r != 0) {
            vVxDiagLog(uCat(p, DIAG_STATUS), "Command transmit timeout");
            return r;
        }
        r = tano::iProtRecv(c, p, true);
        if (r == prot::STEP_GOOD) break;  // one write, not one per try
    }
    return r;
}

void vAdjustEngine(master::MasterEngine& e) {
    e.calls.iPoll = iPoll;
    e.calls.iWrite = iWrite;
    e.calls.iFreeze = iFreeze;
    e.calls.iPulse = iPulse;
    e.calls.pNewState = pNewState;
    // Has to name the type that pNewState allocates, since the engine holds the state as an
    // untyped pointer.
    e.calls.vFreeState = master::vDeleteState<TanoRtu>;
    e.file.uParamsSize = saltrune::rtucfg::prot::ShortParams::SIZE;
    e.file.bReadParams = master::bReadFlagsOnly;
    e.file.circuits = kCircuits;
    e.file.uPollRecordSize = TanoPollRecord::SIZE;
    e.file.bPollView = bPollView;
    e.file.bReadTail = bReadTail;
    e.line.uCountedCircuits = master::uCircuitBit(master::CIRCUIT_SERIAL) | master::uCircuitBit(CIRCUIT_PIC);
    e.log.sPollLine = "Poll-%d Command to RTU %d ";
    e.loop.xResultError = xResultError;
    e.loop.bPassFailInvalid = true;
    e.control.uNodeStatOther = uPicNodeStat;
    // Copies the mask assigned to e.line above, so it must stay after that line.
    e.control.uClearStatsCircuits = e.line.uCountedCircuits;
}

// Serial supplies only its receiver here; the modem brings its own send, receive and end of a
// pass-through.
const prot::ProtProtocol kTanoProtocol = {
    .sStarted = "TANO-100 master protocol started",
    .iSerialRecv = tano::iRecvMsgCom,
    .iOwnSend = iSendPic,
    .iOwnRecv = iRecvPic,
    .iOwnPassEnd = iPassEndPic,
};

}  // namespace tano
