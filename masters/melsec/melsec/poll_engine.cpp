// Polls of the MELSEC master: the skip test, the read request of a poll
// record, the checks of the answer and its values into the point database.
#include <cerrno>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

#include "melsec.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "skeleton.hpp"

namespace master::mc {

namespace {

using namespace saltrune::dbm;

constexpr long MT_SKIP_READ = 59;   // skip-test reads
constexpr long MT_POLL_DATA = 15;   // polled data and its answer
// Code register writes carry the plain request type, and vWriteCodeRegister names -1 as their
// reply queue.
constexpr long MT_CODE_REG = MT_REQUEST;
// Bytes of point values that fit one write message beside its heads. iStoreValues divides this by
// the value width to size its blocks.
constexpr size_t DATA_ROOM = DBM_PAYLOAD_MAX - 4 - DbmWriteBlock::HEAD_SIZE - DbmWriteBlock::HEAD_SIZE;

// The point-database messages of the engine (the main thread's only).
ModuleMessage g_dbm;

uint16_t uCode(const RtuNode* p, uint16_t uLevel) { return uRtuDiag(p->wDiagCategory, uLevel); }

// nanosleep writes the unslept rest back into t, so a signal resumes the wait instead of
// restarting or cutting it. 1500 ms becomes 1 s and 500000000 ns; zero or less returns at once.
void vSleepMs(int32_t lMs) {
    if (lMs <= 0) return;
    timespec t{lMs / 1000, static_cast<long>(lMs % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Outcome of eReadPoint. NoAnswer also covers an answer that is too short or echoes another
// address; only Error leaves the database's code in lValue.
enum class Read { Ok, NotSent, NoAnswer, Error };

// The int32 value of one point of the RTU; the error code of an error answer in lValue.
Read eReadPoint(RtuNode* pRtu, int32_t lAddress, int32_t& lValue) {
    // The answer arrives in the same buffer the request was built in, so each exchange must be
    // finished, and its values copied out, before the next one starts.
    ModuleMessage* m = &g_dbm;
    const size_t uSend = uReadRequest(*m, MT_SKIP_READ, _iMyMSQID, DbmReadRequest{pRtu->lAddress, lAddress, 1}, true);
    const ssize_t n = lDbmAsk(m, _iDbmMSQID, uSend, MSG_TEXT_MAX);
    if (n == DBM_SEND_FAILED) return Read::NotSent;
    const saltrune::dbm::Answer a = eJudge(*m, n);
    // A failed receive gives a negative n; taken as length 0 it leaves the reader empty, where a
    // plain cast would make it huge.
    saltrune::ByteReader r = m->received(n < 0 ? 0 : static_cast<size_t>(n));
    // A refusal carries its code in its first word.
    if (a == saltrune::dbm::Answer::Refused && r.uLeft() >= 4) {
        lValue = r.i32();
        return Read::Error;
    }
    // A refusal too short to hold its code ends up here as well.
    if (a != saltrune::dbm::Answer::Good) return Read::NoAnswer;
    // The echoed request, then the first slot: descriptor and value.
    DbmReadRequest echo;
    echo.bRead(r);
    r.u32();
    lValue = r.i32();
    // The echoed address ties the answer to this request. lValue has already been overwritten by
    // now, so a caller must not use it after NoAnswer.
    if (!r.bOk() || echo.iAddress != lAddress) return Read::NoAnswer;
    return Read::Ok;
}

// True when the record's skip test says the poll is not made.
bool bSkipPoll(RtuNode* pRtu, const cfg::PollRecord& rec, int iPoll) {
    // A skip register that cannot be read never holds a poll back: each failure below returns
    // false and the device is asked.
    int32_t lReg = 0;
    switch (eReadPoint(pRtu, rec.wSkipRegister, lReg)) {
    case Read::Ok: break;
    case Read::NotSent:
        vVxDiagLog(uDbmFailLevel(uCode(pRtu, DIAG_STATUS)), "Couldn't Ask DBM for SkipReg-%d", rec.wSkipRegister);
        return false;
    case Read::NoAnswer:
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "ERROR: Could not get SkipReg-%d for Poll-%d", rec.wSkipRegister, iPoll);
        return false;
    case Read::Error:
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "DBM Error(%d) for SkipReg-%d", lReg, rec.wSkipRegister);
        return false;
    }
    // wSkipValue is the comparison number itself, or, from SKIP_TEST_FROM_DB upward, the address
    // of the point that holds it.
    int32_t lCompare = rec.wSkipValue;
    if (rec.wSkipTest >= cfg::SKIP_TEST_FROM_DB) {
        switch (eReadPoint(pRtu, rec.wSkipValue, lCompare)) {
        case Read::Ok: break;
        case Read::NotSent:
            vVxDiagLog(uDbmFailLevel(uCode(pRtu, DIAG_STATUS)), "ERROR: Can't Send to DBM for SkipVal @%d",
                       rec.wSkipValue);
            // The failed read may have left an error code or a stray value in lCompare. It is
            // replaced by -1, and the test below still runs against that.
            lCompare = -1;
            break;
        case Read::NoAnswer:
            vVxDiagLog(uCode(pRtu, DIAG_STATUS), "ERROR: DBM did not reply to SkipVal @%d", rec.wSkipValue);
            lCompare = -1;
            break;
        case Read::Error:
            vVxDiagLog(uCode(pRtu, DIAG_STATUS), "ERROR(%d): DBM for SkipVal @-%d", lCompare, rec.wSkipValue);
            lCompare = -1;
            break;
        }
    }
    // This bit overrules the comparison: the poll is made whatever the two values are.
    if (rec.wSkipTest & cfg::SKIP_TEST_OFF) return false;
    bool bSkip = false;
    // The low two bits choose the comparison that skips. With register 7 against 5, tests 1
    // (greater) and 3 (unequal) skip the poll, while 0 (equal) and 2 (less) let it run.
    switch (rec.wSkipTest & 3) {
    case 0: bSkip = lReg == lCompare; break;
    case 1: bSkip = lReg > lCompare; break;
    case 2: bSkip = lReg < lCompare; break;
    default: bSkip = lReg != lCompare; break;
    }
    if (bSkip)
        vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Skipping Poll-%d due to @-%d compared to %d", iPoll, rec.wSkipRegister,
                   lCompare);
    return bSkip;
}

// The end code (or, for a code register above 40000, the answer's length)
// into the record's code register; no answer is asked for.
void vWriteCodeRegister(RtuNode* pRtu, const cfg::PollRecord& rec, int32_t lValue) {
    // Register 0 means the record has no code register; without a database queue there is nowhere
    // to write.
    if (rec.wCodeRegister == 0 || _iDbmMSQID <= 0) return;
    ModuleMessage* m = &g_dbm;
    WriteRequest w(*m, MT_CODE_REG, -1, pRtu->lAddress);
    w.bBlock(rec.wCodeRegister);
    w.bValue(lValue);
    xDbm().iTell(*m, _iDbmMSQID, w.uFinish());
}

// One block of values at lAddress, answered on type 15: the database's
// answer word (0 or 1 stored, else its error code), or RESULT_DATA.
int iPutBlock(RtuNode* pRtu, int32_t lAddress, const uint8_t* p, size_t nPoints, uint32_t uWidth) {
    ModuleMessage* m = &g_dbm;
    WriteRequest w(*m, MT_POLL_DATA, _iMyMSQID, pRtu->lAddress);
    w.bBlock(lAddress);
    w.bPoints(p, nPoints * uWidth, static_cast<int32_t>(nPoints));
    const size_t uSend = w.uFinish();
    // A length of 0 is taken as a block that could not be built, and nothing is sent.
    if (uSend == 0) return RESULT_DATA;
    const ssize_t n = lDbmAsk(m, _iDbmMSQID, uSend, MSG_TEXT_MAX);
    if (n == DBM_SEND_FAILED) {
        // The database gone is the channel's stop: a notice, and no RTU down.
        vVxDiagLog(uDbmFailLevel(uCode(pRtu, DIAG_STATUS)), "ERROR: Writing to DBM");
        return RESULT_DATA;
    }
    const WriteAck ack = xWriteAck(*m, n);
    // A refusal carries its code in its first word.
    if (ack.eAnswer == saltrune::dbm::Answer::Refused && ModuleMessage::uHave(static_cast<size_t>(n)) >= 4) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "ERROR: From DBM Value=%d", ack.iError);
        // The database's own code goes up unchanged; iStoreValues stops at it and ModPoll gets it
        // as the poll's result.
        return ack.iError;
    }
    if (!ack.bOk()) {
        vVxDiagLog(uCode(pRtu, DIAG_ERROR), "Point database did not answer");
        return RESULT_DATA;
    }
    return ack.iChanged;
}

// The values in messages the database takes (a message holds at most 4044
// bytes): 0 or 1 when all were stored, else the first failure.
int iStoreValues(RtuNode* pRtu, int32_t lAddress, const Values& v) {
    // Points per message: as many as the bytes allow, but at most 1000. Where that cap decides,
    // 2500 points go out as 1000, 1000 and 500. The width divides here, so it must not be 0.
    const size_t uPer = DATA_ROOM / v.uWidth < 1000 ? DATA_ROOM / v.uWidth : 1000;
    int iResult = RESULT_GOOD;
    size_t i = 0;
    // The body runs before the test, so an empty set of values still sends one block of no points
    // and returns the database's verdict on it.
    do {
        const size_t k = v.nPoints - i < uPer ? v.nPoints - i : uPer;
        // Address and data offset advance together: i points are i addresses but i * uWidth bytes.
        // Blocks stored before a failing one stay stored.
        const int r = iPutBlock(pRtu, lAddress + static_cast<int32_t>(i), v.ab.data() + i * v.uWidth, k, v.uWidth);
        if (!bResultGood(r)) return r;
        // One block answered with RESULT_GOOD_ALT decides the result of the whole store, even if
        // later blocks return RESULT_GOOD.
        if (r == RESULT_GOOD_ALT) iResult = r;
        i += k;
    } while (i < v.nPoints);
    return iResult;
}

bool bRecordOf(RtuNode* pRtu, int iIndex, cfg::PollRecord& rec) {
    // Poll numbers count from 1, so number 0 arrives as index -1. It must be refused before the
    // cast, which would turn it into a huge index.
    return iIndex >= 0 && bRecordAt(pRtu, static_cast<size_t>(iIndex), rec);
}

}  // namespace

uint32_t wGetRtdbRegType(RtuNode* pRtu, int32_t lAddress) {
    if (_iDbmMSQID == -1) return uTypeByAddress(lAddress);
    const uint16_t t = wGetRtdbType(pRtu, _iDbmMSQID, lAddress);
    // No answer, the null type and types past the last known one all fall back to PT_UINT16, so a
    // caller gets a usable type even when the database fails.
    if (t == DBM_NO_ANSWER || t == PT_NULL || t > PT_LAST) {
        vVxDiagLog(uDbmFailLevel(uCode(pRtu, DIAG_STATUS)), "ERROR: RtdbGetType MsgError(%d) @ %d",
                   t == DBM_NO_ANSWER ? -1 : t, lAddress);
        return PT_UINT16;
    }
    return t;
}

int iSendMsg(RtuNode* pRtu, int iLen) {
    // This also catches the -1 of an iBuildRequest that did not fit, so iSendPoll can pass its
    // length on unchecked.
    if (iLen < 1 || static_cast<size_t>(iLen) > _uFrameSize || !pRtu->pLink) return RESULT_NOT_SENT;
    vNoteExchange(pRtu);
    if (pRtu->pLink->iSend(pRtu, iLen) != 0) return RESULT_NOT_SENT;
    // Stamped only once the link has taken the frame; a failed send leaves the earlier time
    // standing.
    gettimeofday(&_PollTime, nullptr);
    vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Sending %d bytes", iLen);
    vVxDiagHex(uCode(pRtu, DIAG_DUMP), _pBfr, static_cast<uint16_t>(iLen));
    return 0;
}

int iSendPoll(RtuNode* pRtu) {
    uint16_t wPoll;
    // Bytes 2 and 3 of the message hold the poll number, counted from 1. Copying them avoids a
    // misaligned read.
    std::memcpy(&wPoll, _pMsg->abData + 2, 2);
    const int iIndex = static_cast<int>(wPoll) - 1;
    cfg::PollRecord rec;
    if (!bRecordOf(pRtu, iIndex, rec)) {
        vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Scan %d not a Poll", iIndex);
        return RESULT_NOT_SENT;
    }
    const Device* d = pFindDevice(rec.acDevice);
    if (!d) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "ERROR: Could not find Device for %.4s @%d", rec.acDevice,
                   rec.wPointAddress);
        return RESULT_INVALID;
    }
    // These records have no request of their own, so they are turned away before the 4E serial
    // counter moves.
    if (d->eKind == Kind::Log || rec.wCommand == cfg::CMD_CONTINUATION) return RESULT_INVALID;
    FrameHead h;
    // Each call moves the 4E serial, so every try carries a new one and a late answer to an
    // earlier try no longer matches the expected header. A fresh counter's first read goes out as
    // 23205. 3E frames have no such number.
    if (!bNextHead(pRtu, false, h)) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "ERROR: Unknown Frame Type=%d", static_cast<int>(xState(pRtu).ext.uFrame));
        return RESULT_INVALID;
    }
    int iLen = -1;
    if (d->eKind == Kind::Model) {
        // Read CPU model name: the command alone.
        iLen = iBuildRequest(h, MC_READ_MODEL, 0, nullptr, 0, _pBfr, _uFrameSize);
    } else {
        // Besides keeping to one request, the limits let the count fit the two bytes it gets
        // below: 7168 is 0x1C00, sent as 00 1C.
        const int32_t lMax = d->eKind == Kind::Bit ? BITS_PER_REQUEST : WORDS_PER_REQUEST;
        uint8_t abBody[6];
        uint8_t abNumber[3];
        if (rec.iCount < 1 || rec.iCount > lMax || !bDeviceNumber(*d, rec.uDevice, abNumber)) {
            vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Poll-%d: %d points of %s%u cannot be read in one request",
                       iIndex + 1, rec.iCount, d->sName, rec.uDevice);
            return RESULT_INVALID;
        }
        // The body is device number, device code and count, low bytes first: 10 points from D100
        // give 64 00 00 A8 0A 00. The subcommand is the Kind value itself, 0 for words and 1 for
        // bits, so renumbering that enum would change the frames.
        std::memcpy(abBody, abNumber, 3);
        abBody[3] = d->bCode;
        abBody[4] = static_cast<uint8_t>(rec.iCount);
        abBody[5] = static_cast<uint8_t>(rec.iCount >> 8);
        // Random and block reads of one contiguous range are batch reads.
        iLen = iBuildRequest(h, MC_READ, static_cast<uint16_t>(d->eKind), abBody, sizeof abBody, _pBfr, _uFrameSize);
    }
    // The link's receive searches for this header and iRecv takes its length from it, so it must
    // be set from the same head before the frame leaves.
    xState(pRtu).expect = xExpected(h);
    const int r = iSendMsg(pRtu, iLen);
    // Success returns the record's index, not 0, because ModPoll hands it on to iRecv.
    return r < 0 ? r : iIndex;
}

int iRecv(RtuNode* pRtu, int iIndex) {
    const int L = pRtu->pLink ? pRtu->pLink->iRecv(pRtu) : RECV_ERROR;
    const size_t uHeader = xState(pRtu).expect.n;
    // A length of 0 is an expected header that was cut short; it counts as a time-out, and only
    // RECV_FRAMING is passed on as a framing error.
    if (L < 1) return L == RECV_FRAMING ? RESULT_FRAMING : RESULT_TIMEOUT;
    if (static_cast<size_t>(L) <= uHeader) return L < 1 ? RESULT_TIMEOUT : RESULT_FRAMING;
    vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Received %d bytes in (%dmsec)", L, iMsSincePoll());
    vVxDiagHex(uCode(pRtu, DIAG_DUMP), _pBfr, static_cast<uint16_t>(L));
    Answer a;
    if (!bParseAnswer(_pBfr, static_cast<size_t>(L), uHeader, a)) {
        vNoteFault(pRtu, LinkFault::Framing);
        return RESULT_FRAMING;
    }
    // Without a poll index there is no record to fill, so the end code alone decides.
    if (iIndex < 0) return a.wEndCode == 0 ? RESULT_GOOD : RESULT_DATA;

    cfg::PollRecord rec;
    if (!bRecordOf(pRtu, iIndex, rec)) return RESULT_TIMEOUT;
    vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "PayloadCnt=%d/%d:%d Completion=0x%04x CodeReg@-%d", a.wDataLength, L,
               static_cast<int>(uHeader), a.wEndCode, rec.wCodeRegister);
    // Written before the end code is judged, so that a failure reaches the register too. Register
    // 40001 gets the length L, register 40000 the end code.
    vWriteCodeRegister(pRtu, rec, rec.wCodeRegister > 40000 ? L : a.wEndCode);
    if (a.wEndCode != 0) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Returning Failure Code=%d", a.wEndCode);
        vNoteFault(pRtu, LinkFault::Exception, a.wEndCode);
        return a.wEndCode == 1 ? RESULT_TIMEOUT : RESULT_DATA;
    }
    const Device* d = pFindDevice(rec.acDevice);
    const Kind eKind = d ? d->eKind : Kind::Word;
    // A model answer is finished with its good end code; its data is not stored in the database.
    if (eKind == Kind::Model) return RESULT_GOOD;
    // The type of the record's first point is applied to all its points.
    const uint32_t uType = wGetRtdbRegType(pRtu, rec.wPointAddress);
    vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Type MELSEC=%d, RTDB=%u, i=%d/%.4s", static_cast<int>(eKind), uType, iIndex,
               rec.acDevice);
    Values v;
    // The whole answer is converted before anything is stored, so a short or unconvertible one
    // leaves the database values untouched here.
    switch (iConvertAnswer(eKind, uType, rec.iCount, a.pData, a.uData, v)) {
    case CONVERT_OK: break;
    case CONVERT_SHORT:
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Answer of %zu data bytes is short of %d device points", a.uData,
                   rec.iCount);
        return RESULT_DATA;
    default:
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "No conversion of %s data to RTDB type %u @%d", d ? d->sName : "?", uType,
                   rec.wPointAddress);
        return RESULT_INVALID;
    }
    return iStoreValues(pRtu, rec.wPointAddress, v);
}

int ModPoll(RtuNode* pRtu) {
    // The message names the database queue in bytes 4 to 7. It must be set first: the skip test,
    // the type lookup and the stores below all use it.
    std::memcpy(&_iDbmMSQID, _pMsg->abData + 4, 4);
    uint16_t wPoll;
    std::memcpy(&wPoll, _pMsg->abData + 2, 2);
    McState& s = xState(pRtu);
    cfg::PollRecord rec;
    const bool bRecord = bRecordOf(pRtu, static_cast<int>(wPoll) - 1, rec);
    // A skipped poll returns the result of the last one made and leaves early, without counting a
    // poll or marking points.
    if (bRecord && rec.wSkipRegister != 0 && bSkipPoll(pRtu, rec, wPoll)) return s.lLastResult;

    int iResult = RESULT_TIMEOUT;
    // No tries at all still asks the device once.
    int32_t lLeft = pRtu->params.lTries > 0 ? pRtu->params.lTries : 1;
    while (lLeft > 0) {
        --lLeft;
        const int iIndex = iSendPoll(pRtu);
        // A request that could not be built or sent ends the poll at once; further tries are only
        // for failed answers.
        if (iIndex < 0) {
            if (iIndex == RESULT_NOT_SENT && bRecord)
                vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Poll transmit timeout trying RTU %d", pRtu->lAddress);
            // A message that names no poll record reports a time-out, whatever iSendPoll returned.
            iResult = bRecord ? iIndex : RESULT_TIMEOUT;
            break;
        }
        iResult = iRecv(pRtu, iIndex);
        // A database or a record that fails is not mended by asking the device again.
        if (bResultGood(iResult) || iResult < 0) break;
        // The delay lies only between tries: three failing tries wait twice, and nothing follows
        // the last.
        if (lLeft > 0) vSleepMs(pRtu->params.lDelay);
    }
    if (!bResultGood(iResult) && bRecord) {
        const Device* d = pFindDevice(rec.acDevice);
        const Kind eKind = d ? d->eKind : Kind::Word;
        // Bits of words fill 16 points a word: all of them lose their quality.
        if (eKind == Kind::Word && rec.iCount > 0 && wGetRtdbRegType(pRtu, rec.wPointAddress) == PT_BOOLEAN)
            vMarkPointsInvalid(pRtu, _iDbmMSQID, rec.wPointAddress, lPointsOf(eKind, PT_BOOLEAN, rec.iCount));
        else
            vMarkPollInvalid(pRtu, wPoll);
    }
    // lLeft is the number of unused tries: with three allowed, an answer to the first leaves 2.
    vCountPoll(pRtu, lLeft);
    // Kept for later polls that are skipped, which return this value.
    s.lLastResult = iResult;
    return iResult;
}

}  // namespace master::mc
