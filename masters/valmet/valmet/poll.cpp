// Series 5 polls: the request of the polled record, its reply into the
// point database, the tries and the quality of a failed record.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

#include "master.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "series5.hpp"
#include "skeleton.hpp"

namespace valmet {

namespace {

constexpr size_t ACK_LEN = 16;
constexpr size_t WRITE_HEAD = 4;  // the RTU word in front of the blocks
constexpr int NOT_A_POLL = -5;    // iSendPoll: the index names no record that polls
constexpr useconds_t SYNC_TYPE_PAUSE_US = 99999;

uint16_t uCode(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }

uint32_t uNow() { return static_cast<uint32_t>(std::time(nullptr)); }

bool bRecordAt(const RtuNode* p, int iIndex, rc::PollRecord& rec) {
    if (iIndex < 0 || !p->pPolls || p->params.lPollBytes <= 0) return false;
    const size_t uAt = static_cast<size_t>(iIndex) * rc::PollRecord::SIZE;
    if (uAt + rc::PollRecord::SIZE > static_cast<size_t>(p->params.lPollBytes)) return false;
    saltrune::ByteReader r(p->pPolls + uAt, rc::PollRecord::SIZE);
    return rec.bRead(r);
}

void vStoreRecord(RtuNode* p, int iIndex, const rc::PollRecord& rec) {
    saltrune::ByteWriter w(p->pPolls + static_cast<size_t>(iIndex) * rc::PollRecord::SIZE, rc::PollRecord::SIZE);
    rec.bWrite(w);
}


int32_t lI32(const uint8_t* p) {
    saltrune::ByteReader r(p, 4);
    return r.i32();
}

// The blocks (the parser's, without their end block) to the database in
// _pMsg, waited for; 0 or 1 (the database's "changed" word), -1 when it
// refused or did not answer.
int iWriteBlocks(RtuNode* p, int32_t iQid, const uint8_t* pBlocks, size_t uBlocks) {
    saltrune::dbm::WriteRequest w(*_pMsg, MT_DBM_WRITE, _iMyMSQID, p->lAddress);
    w.bLead(pBlocks, uBlocks);
    const size_t uSend = w.uFinish();
    if (uSend == 0) return master::RESULT_INVALID;
    const ssize_t n = master::lDbmAsk(_pMsg, iQid, uSend, ACK_LEN);
    if (n == master::DBM_SEND_FAILED) {
        // A queue that is gone is the unit's stop, which ends the database first.
        vVxDiagLog(errno == EINVAL || errno == EIDRM ? DIAG_DISPLAY : DIAG_STATUS, "ERROR msgsnd() to DBM %m");
        return master::RESULT_INVALID;
    }
    if (n < 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR msgrcv() from DBM %m");
        return master::RESULT_INVALID;
    }
    const saltrune::dbm::WriteAck ack = saltrune::dbm::xWriteAck(*_pMsg, n);
    if (!ack.bOk()) {
        vVxDiagLog(uCode(p, DIAG_STATUS), "Point database refused the data of RTU %d", p->lAddress);
        return master::RESULT_INVALID;
    }
    return ack.iChanged == 1 ? master::RESULT_GOOD_ALT : master::RESULT_GOOD;
}

// A valid reply's exception or length failure, logged as the RTU's.
void vLogFailedReply(RtuNode* p, const ReplyClass& c, int n) {
    if (n <= 0) return;
    if (c.bException) {
        vVxDiagLog(uCode(p, DIAG_DISPLAY), "Exception Response(%d), Len(%d)", c.bCode, n);
        vVxDiagHex(uCode(p, DIAG_DUMP), _pBfr, static_cast<uint16_t>(n));
        if (c.bCode == 12) vVxDiagLog(DIAG_DISPLAY, "Failure writing to Hardware");
        master::vNoteFault(p, master::LinkFault::Exception, c.bCode);
    } else {
        vVxDiagLog(uCode(p, DIAG_DISPLAY), "Len(%d) received", n);
        vVxDiagHex(uCode(p, DIAG_DUMP), _pBfr, static_cast<uint16_t>(n));
        master::vNoteFault(p, master::LinkFault::BadReply, n);
    }
}

// After a good StatusClr command: the 32 status bits of reply bytes 4 to 7
// from the status base, not awaited.
void vWriteClearedStatus(RtuNode* p, const State& st, int n) {
    if (st.extra.wStatusBase == 0 || _iDbmMSQID < 0 || n < 8) return;
    master::HeaderKeep keep;
    saltrune::dbm::WriteRequest w(*_pMsg, MT_MAIN_LOOP, -1, p->lAddress);
    w.bBlock(st.extra.wStatusBase);
    for (int i = 0; i < 32; ++i) w.bValue(static_cast<uint32_t>((_pBfr[4 + i / 8] >> (i % 8)) & 1));
    master::xDbm().iTell(*_pMsg, _iDbmMSQID, w.uFinish());
}

}  // namespace

int iSendPoll(RtuNode* p) {
    State& st = xState(p);
    st.bSkip = false;
    saltrune::ByteReader req(_pMsg->abData + 2, 2);
    const int iIndex = static_cast<int>(req.u16()) - 1;
    rc::PollRecord rec;
    if (!bRecordAt(p, iIndex, rec)) {
        vVxDiagLog(uCode(p, DIAG_DISPLAY), "Scan %d not a Poll", iIndex);
        return NOT_A_POLL;
    }
    const uint16_t wStart = rec.wStart;
    vVxDiagLog(DIAG_DISPLAY, "%s Strt/Cnt=%d/%d", sOpName(rec.wFunction), rec.wStart, rec.wCount);
    const Built b = eBuildPoll(st, static_cast<uint8_t>(p->lAddress), rec, uNow());
    if (rec.wStart != wStart) vStoreRecord(p, iIndex, rec);
    switch (b) {
    case Built::Skip: return iIndex;
    case Built::NotAPoll:
        vVxDiagLog(uCode(p, DIAG_STATUS), "Scan %d not a Poll: function %d", iIndex, rec.wFunction);
        return NOT_A_POLL;
    case Built::TooLarge:
        vVxDiagLog(uCode(p, DIAG_STATUS), "Scan %d asks %d points, more than one reply carries", iIndex, rec.wCount);
        return NOT_A_POLL;
    case Built::Send: break;
    }
    std::memcpy(_pBfr, st.abTx, st.bTxLen);
    const size_t uLen = uAppendCheck(_pBfr, st.bTxLen, p->params.uFlags);
    if (iSendMsg(p, static_cast<int>(uLen)) < 0) return master::RESULT_NOT_SENT;
    return iIndex;
}

int iRecv(RtuNode* p, int iIndex) {
    State& st = xState(p);
    // A sync to every RTU is answered by none.
    if (st.bBroadcast) return master::RESULT_GOOD;
    const int n = p->pLink ? p->pLink->iRecv(p) : master::RECV_ERROR;
    const ReplyClass c = xClassify(_pBfr, n, p->params.uFlags);
    if (c.iResult != 0) {
        vLogFailedReply(p, c, n);
        return c.iResult;
    }
    vVxDiagLog(uCode(p, DIAG_DISPLAY), "Received %d bytes in (%dmsec)", n, master::iMsSincePoll());
    vVxDiagHex(uCode(p, DIAG_DUMP), _pBfr, static_cast<uint16_t>(n));
    if (iIndex < 0) {
        if ((st.abTx[1] & FUNCTION_MASK) == FN_STATUS_CLR) vWriteClearedStatus(p, st, n);
        return master::RESULT_GOOD;
    }
    rc::PollRecord rec;
    if (!bRecordAt(p, iIndex, rec)) return master::RESULT_INVALID;

    master::HeaderKeep keep;
    const int32_t iQid = lI32(_pMsg->abData + 4);
    if (iQid >= 0) _iDbmMSQID = iQid;
    uint16_t wType = 0;
    if ((st.abTx[1] & FUNCTION_MASK) == FN_TIME_SYNC) {
        usleep(SYNC_TYPE_PAUSE_US);
        wType = master::wGetRtdbType(p, _iDbmMSQID, rec.wPointAddress);
        // No answer: two 16-bit points, as for a 16-bit point.
        if (wType == master::DBM_NO_ANSWER) wType = 5;
    }
    // The parser's blocks, as many as one write message holds.
    uint8_t abBlocks[MSG_PAYLOAD_MAX - WRITE_HEAD];
    BlockSink sink(abBlocks, sizeof abBlocks);
    const int r = iParsePollReply(st, rec, _pBfr, static_cast<size_t>(n), p->params.uFlags, uNow(), wType, sink);
    if (r != master::RESULT_GOOD) {
        vVxDiagLog(uCode(p, DIAG_STATUS), "Reply of %d bytes from RTU %d does not fit its request", n, p->lAddress);
        return r;
    }
    // Only the end block: nothing to store.
    if (sink.uBytes() <= saltrune::dbm::DbmWriteBlock::HEAD_SIZE) return master::RESULT_GOOD;
    if (_iDbmMSQID < 0) return master::RESULT_INVALID;
    return iWriteBlocks(p, _iDbmMSQID, abBlocks, sink.uBytes() - saltrune::dbm::DbmWriteBlock::HEAD_SIZE);
}

int Series5Poll(RtuNode* p) {
    State& st = xState(p);
    saltrune::ByteReader req(_pMsg->abData + 2, 2);
    const uint16_t wPoll = req.u16();
    // No tries at all still asks the RTU once.
    int32_t lLeft = p->params.lTries > 0 ? p->params.lTries : 1;
    int iResult = master::RESULT_GOOD;
    bool bRecord = true;
    while (lLeft > 0) {
        --lLeft;
        const int iIndex = iSendPoll(p);
        if (st.bSkip) {
            st.bSkip = false;
            iResult = st.bLastPollFailed ? master::RESULT_TIMEOUT : master::RESULT_GOOD;
            break;
        }
        if (iIndex == NOT_A_POLL) {
            bRecord = false;
            iResult = master::RESULT_INVALID;
            break;
        }
        if (iIndex < 0) {
            vVxDiagLog(uCode(p, DIAG_DISPLAY), "Poll transmit timeout trying RTU %d", p->lAddress);
            iResult = iIndex;
            break;
        }
        iResult = iRecv(p, iIndex);
        if (master::bResultGood(iResult)) break;
    }
    const bool bGood = master::bResultGood(iResult);
    if (!bGood && bRecord) {
        vVxDiagLog(DIAG_DISPLAY, "Clear Quality Index=%d", wPoll - 1);
        master::vMarkPollInvalid(p, wPoll);
    }
    master::vCountPoll(p, lLeft);
    st.bLastPollFailed = !bGood;
    return iResult;
}

}  // namespace valmet
