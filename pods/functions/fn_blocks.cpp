// Pod functions: point-database blocks. Configuration blocks come from the
// served RTU's registers; copies between channels reuse the source read's
// reply as the write, its values left in place.
#include "fn_blocks.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "fn_archive.hpp"
#include "pod_model.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/hex.hpp"

namespace saltrune::pod {

using namespace dbm;

// Gives where the payload of a raw read reply ends. The sent length is used, but raised to cover
// the header plus four bytes for each value the reply counts, and never past the bytes held. A
// reply shorter than the header comes back as its short length, so callers can still see that it
// is short.
size_t uRawReplyEnd(const ModuleMessage& m, size_t uLen) {
    const size_t uHave = ModuleMessage::uHave(uLen);
    if (uHave < DbmReadRequest::SIZE) return uHave;
    ByteReader r(m.abData, uHave);
    DbmReadRequest echo;
    echo.bRead(r);
    // The count comes out of the message, so it is bounded before the cast: a negative one would
    // turn into a huge size_t.
    const size_t uLeast = DbmReadRequest::SIZE + 4 * static_cast<size_t>(std::clamp(echo.iCount, 0, 1024));
    // The inner min keeps the lower bound at or below uHave, which std::clamp needs to be defined.
    return std::clamp(ModuleMessage::uSent(uLen), std::min(uLeast, uHave), uHave);
}

// Turns the read reply in m into a write request without moving the values. The RTU number and the
// block head must take up exactly the space of the read header, since the values behind it stay
// where they are. Returns the length to send, or 0 when no request was built; *plCount is set in
// both cases.
size_t uReplyToWrite(ModuleMessage& m, size_t uLen, long lType, int32_t iRtu, int32_t lAddress, int32_t* plCount) {
    const size_t uEnd = uRawReplyEnd(m, uLen);
    ByteReader r(m.abData, uEnd);
    DbmReadRequest echo;
    // A count the values behind it cannot fill is cut to them.
    const int32_t lFit = static_cast<int32_t>(uEnd > DbmReadRequest::SIZE ? (uEnd - DbmReadRequest::SIZE) / 4 : 0);
    // A reply that counts 5 values but carries 12 bytes of them gives 3. The count has to be taken
    // here, before the header is overwritten below.
    const int32_t lCount = echo.bRead(r) ? std::clamp(echo.iCount, 0, lFit) : 0;
    *plCount = lCount;
    // Room is needed for the closing block head as well. Nothing in m has been changed yet when
    // this returns 0.
    if (uEnd < DbmReadRequest::SIZE || uEnd + DbmWriteBlock::HEAD_SIZE > MSG_PAYLOAD_MAX) return 0;
    // The -1 stands where requests that expect an answer pass _iMyMSQID; both callers send the
    // result with iTellWithin and read no reply.
    ByteWriter w = wStartRequest(m, lType, CMD_WRITE_DATA, -1);
    w.i32(iRtu);
    DbmWriteBlock{lAddress, lCount}.bWrite(w);
    w.bSeek(uEnd);
    // A head of address 0 and count 0 follows the last value, and its size is part of the length
    // returned.
    DbmWriteBlock{0, 0}.bWrite(w);
    return w.bOk() ? uSendLen(uEnd + DbmWriteBlock::HEAD_SIZE) : 0;
}

namespace {

// Adds the served RTU's category bits to a diagnostic level; without an RTU the level goes out
// alone.
uint16_t uRtuCode(const PodRun& run, uint16_t uLevel) {
    return static_cast<uint16_t>((run.pRtu ? run.pRtu->wCategory : 0) | uLevel);
}
int32_t lServedRtu(const PodRun& run) { return run.pRtu ? run.pRtu->lAddress : 0; }
// Gates the detailed trace lines: they appear for a pod with a non-zero wPace and stay quiet
// without a pod.
bool bPaced(const PodRun& run) { return run.pPod && run.pPod->wPace != 0; }

// A LONG-64 enable counts by its low 32 bits, and so does the operand.
void vNarrowLong() {
    if (_xStack.fLastType != PT_LONG64) return;
    // The cast through uint64_t keeps the low half: 0x100000005 becomes 5, and an enable of
    // 0x100000000 becomes 0 and so counts as off.
    vPutInt(SLOT_OPERAND, static_cast<int32_t>(static_cast<uint64_t>(_xStack.aLStack[SLOT_OPERAND])));
    vPutInt(0, static_cast<int32_t>(static_cast<uint64_t>(_xStack.aLStack[0])));
}

// A value of another type is off whatever it holds, so vNarrowLong has to run first where a
// LONG-64 enable should count.
bool bEnabled() { return _xStack.fLastType == PT_SINT32 && _xStack.alStack[0] != 0; }

// A raw read of lCount registers of iRtu from the database on iQid, the
// reply in m: 0, -3 not sent (or the queue unusable), -4 no good reply.
int32_t lRawRead(ModuleMessage& m, int32_t iQid, int32_t iRtu, int32_t lAddress, int32_t lCount, size_t& uLen) {
    const size_t n = uReadRequest(m, MT_POD_DBM, _iMyMSQID, DbmReadRequest{iRtu, lAddress, lCount}, false);
    ssize_t lLen = 0;
    const int32_t r = PodMsgExchange(&m, static_cast<int32_t>(n), iQid, &lLen);
    // uLen is set before the result is looked at, so it is also written when the read fails.
    uLen = static_cast<size_t>(lLen);
    // A missing answer stays apart from the other failures, which all fold into -3; callers log
    // and return different codes for the two.
    if (r == -4) return -4;
    if (r != 0) return -3;
    // Success promises a full header and no more: a caller that needs a number of values must
    // check the length or use lValueWord.
    if (ModuleMessage::uHave(uLen) < DbmReadRequest::SIZE) return -4;
    return 0;
}

// The k-th four-byte value behind the reply header, so k = 2 starts 8 bytes after it. A value the
// reply does not carry reads as 0, which cannot be told from a real 0.
int32_t lValueWord(const ModuleMessage& m, size_t uLen, size_t k) {
    ByteReader r(m.abData, ModuleMessage::uHave(uLen));
    r.bSkip(DbmReadRequest::SIZE + 4 * k);
    const int32_t v = r.i32();
    return r.bOk() ? v : 0;
}

// ------------------------------------------------------------- CopyBlok

int32_t lCopyBlock(PodRun& run) {
    const unsigned uRow = run.uRow;
    char sPath[256] = {};
    // Word 0 selects the integer form on entry and is overwritten with the first configuration
    // value; sPath is there for the call's sake and is not used afterwards.
    int32_t v[VAZ_WORDS] = {VAZ_INTEGER_FORM};
    int32_t lCfg = _xStack.alStack[SLOT_OPERAND];
    const int16_t s = wVazSetup(run.pRtu, run.pMsg, &lCfg, sPath, v);
    // Set-up codes -1 to -4 pass straight through as the row's result; the failures found below
    // use the range from -91 to -97.
    if (s < 0) return s;
    // Seven consecutive registers describe the copy: source channel, RTU, address and count, then
    // destination channel, RTU and address.
    const int32_t lSrcChan = v[0], lSrcRtu = v[1], lSrcAddr = v[2], lCount = v[3];
    const int32_t lDstChan = v[4], lDstRtu = v[5], lDstAddr = v[6];

    const int32_t iSrc = iChannelDbm(lSrcChan);
    if (iSrc < 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_COPY_BLK(%u) Could not Find Src Chan %d", uRow, lSrcChan);
        return -97;
    }
    if (bPaced(run))
        vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "FROM CHn=%d Rtu=%d Adr=%d Cnt=%d", lSrcChan, lSrcRtu, lSrcAddr,
                   lCount);
    ModuleMessage& m = *run.pMsg;
    size_t uLen = 0;
    // From here until the send, m holds the reply that becomes the write, so nothing in between
    // may build another message in it.
    const int32_t r = lRawRead(m, iSrc, lSrcRtu, lSrcAddr, lCount, uLen);
    if (r == -3) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_COPY_BLK(%u) Could not msgsnd() %m", uRow);
        return -96;
    }
    if (r != 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_COPY_BLK(%u) Could not msgrcv() %m", uRow);
        return -94;
    }
    const int32_t iDst = iChannelDbm(lDstChan);
    if (iDst < 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_COPY_BLK(%u) Could not Find Dst Chan %d", uRow, lDstChan);
        return -97;
    }
    uint32_t uWaiting = 0;
    // The destination queue is looked at before sending, so that a database that has fallen behind
    // is not loaded further.
    if (lPendingMsgs(iDst, &uWaiting) != 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_COPY_BLK(%u) Could not find DBM-%d", uRow, lDstChan);
        return -92;
    }
    // A queue with exactly COPY_MAX_WAITING messages is still written to; above that the copy is
    // dropped for this run, not kept for later.
    if (uWaiting > COPY_MAX_WAITING) {
        vVxDiagLog(DIAG_STATUS, "POD_COPY_BLK(%u) DBM-%d has %u Msg Pending", uRow, lDstChan, uWaiting);
        return -91;
    }
    // The write carries as many points as the reply brought values.
    int32_t lGot = 0;
    const size_t uSend = uReplyToWrite(m, uLen, MT_POD_DBM, lDstRtu, lDstAddr, &lGot);
    if (uSend == 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_COPY_BLK(%u) Could not msgrcv() %m", uRow);
        return -94;
    }
    if (bPaced(run)) {
        vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "Copy to Chn-%d Rtu%d Adr=%d", lDstChan, lDstRtu, lDstAddr);
        // Message lengths leave out the type word, but the dump starts at it, hence the added
        // size.
        vVxDiagHex(uRtuCode(run, DIAG_DUMP), &m, static_cast<uint16_t>(uSend + sizeof m.lType));
    }
    if (xPodExchange().iTellWithin(m, iDst, uSend) != 0)
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_COPY_BLK(%u) Copy to DBM-%d not sent: %m", uRow, lDstChan);
    if (lGot != lCount)
        vVxDiagLog(DIAG_STATUS, "POD_COPY_BLK(%u) %d of %d registers copied", uRow, lGot, lCount);
    // The result is the count the configuration asked for, not lGot; a shorter copy or a failed
    // send shows in the diagnostics.
    return lCount;
}

// Stores lCopyBlock's count or error code. A row that is off stores -99 on each run, where the
// fill function leaves its enable value in slot 0.
PodEnd eCopyBlok(PodRun& run) {
    vNarrowLong();
    if (bEnabled()) {
        vPutInt(0, lCopyBlock(run));
        return PodEnd::Store;
    }
    // The enable and its type are kept for the messages below, which tell why the row did not
    // copy.
    const int bOper = run.row.bOperType();
    const int32_t lWas = _xStack.alStack[0];
    const int t = _xStack.fLastType;
    if (bPaced(run)) vVxDiagLog(DIAG_STATUS, "No CopyBlock %d %d %d", bOper, lWas, t);
    if (t != PT_SINT32)
        vVxDiagLog(DIAG_STATUS, "POD_COPY_BLK(%u) Enable not an Integer %d", run.uRow, t);
    else if (bOper & 3)
        vVxDiagLog(DIAG_STATUS, "POD_COPY_BLK(%u) Operand a RtdbAddr %d", run.uRow, bOper);
    vPutInt(0, -99);
    return PodEnd::Store;
}

// ------------------------------------------------------------ ModbsWrit

int32_t lModbusWrite(PodRun& run) {
    const unsigned uRow = run.uRow;
    ModuleMessage& m = *run.pMsg;
    const int32_t iRtu = lServedRtu(run);
    size_t uLen = 0;
    int32_t r = lRawRead(m, iPodDbm(), iRtu, _xStack.alStack[SLOT_OPERAND], 5, uLen);
    if (r == -3) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_MODWRITE(%u) Could not msgsnd(): %m", uRow);
        return -2;
    }
    // Five values of four bytes each are needed. Without this test lValueWord would turn missing
    // ones into zeros, and a write to RTU 0 could follow.
    if (r != 0 || ModuleMessage::uHave(uLen) < DbmReadRequest::SIZE + 20) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_MODWRITE(%u) Could not msgrcv(%d): %m", uRow, m.iWord0());
        return -3;
    }
    const int32_t lFirst = lValueWord(m, uLen, 0);
    // Count, channel and target RTU are cut to signed 16 bits, so 65535 becomes -1; the two
    // addresses keep all 32 bits.
    const int32_t lCount = static_cast<int16_t>(lValueWord(m, uLen, 1));
    const int32_t lChannel = static_cast<int16_t>(lValueWord(m, uLen, 2));
    const int32_t lTarget = static_cast<int16_t>(lValueWord(m, uLen, 3));
    const int32_t lTargetAddr = lValueWord(m, uLen, 4);

    char sTask[16];
    // Tasks are looked up by name: RTU 7 gives "Rtu00007". The longest case, "Rtu-32768", is nine
    // characters and fits the buffer.
    std::snprintf(sTask, sizeof sTask, "Rtu%05d", lTarget);
    const int32_t iTask = iPodFindChannel(lChannel, sTask);
    if (iTask < 0) {
        vVxDiagLog(DIAG_STATUS, "POD_MODWRITE(%u) Cound not find %s", uRow, sTask);
        return -4;
    }
    // A task whose queue cannot be looked at is not written to either.
    uint32_t uWaiting = 0;
    if (lPendingMsgs(iTask, &uWaiting) != 0 || uWaiting > MODWRITE_MAX_WAITING) {
        vVxDiagLog(DIAG_STATUS, "POD_MODWRITE(%u) Not Writing DstQsize=%u", uRow, uWaiting);
        return -5;
    }
    // This read reuses m and overwrites the configuration reply, so all five words have been
    // copied out before it.
    r = lRawRead(m, iPodDbm(), iRtu, lFirst, lCount, uLen);
    if (r == -3) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_MODWRITE(%u) Could not msgsnd(): %m", uRow);
        return -2;
    }
    if (r != 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_MODWRITE(%u) Could not get_data(%d)", uRow, m.iWord0());
        return -3;
    }
    // The first two values are taken for the trace line while m is still a read reply; with fewer
    // than two, the missing ones show as 0.
    const int32_t w0 = lValueWord(m, uLen, 0), w1 = lValueWord(m, uLen, 1);
    int32_t lGot = 0;
    // MT_TASK_WRITE replaces the database's message type because the request goes to the RTU
    // task's own queue.
    const size_t uSend = uReplyToWrite(m, uLen, MT_TASK_WRITE, lTarget, lTargetAddr, &lGot);
    if (uSend == 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_MODWRITE(%u) Could not get_data(%d)", uRow, lGot);
        return -3;
    }
    if (xPodExchange().iTellWithin(m, iTask, uSend) != 0)
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_MODWRITE(%u) Write to %s not sent: %m", uRow, sTask);
    if (bPaced(run)) vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "POD_MODWRITE(%u) %d Values [%d,%d]", uRow, lGot, w0, w1);
    // Slot 0 gets the number of values put in the request, which is below lCount when the reply
    // brought fewer.
    return lGot;
}

// Only a SINT32 enable is taken: a LONG-64 is not narrowed here and ends as -1 like any other
// type. An enable of 0 leaves slot 0 at 0.
PodEnd eModbsWrit(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32) {
        vVxDiagLog(DIAG_STATUS, "POD_MODWRITE(%u) Src not Integer %d?", run.uRow, _xStack.fLastType);
        vPutInt(0, -1);
        return PodEnd::Store;
    }
    if (_xStack.alStack[0] == 0) return PodEnd::Store;
    vPutInt(0, lModbusWrite(run));
    return PodEnd::Store;
}

// ------------------------------------------------------------ FilRgsVal

// The value a fill writes: its bytes as the database takes them.
struct FillValue {
    // Starts zeroed, and the functions below copy just the value's own bytes, so a short text goes
    // out padded with zeros.
    uint8_t abBytes[TEXT_SIZE] = {};
    size_t uWidth = 4;
    int32_t lMax = 1000;  // points one message holds
    // Read by the trace line in lFill alone; the request itself is shaped by uWidth.
    uint32_t uKind = PT_SINT32;
};

// f must be fresh, as no terminator is written. For the narrow form the caller makes sure the text
// is under 32 characters, since only the first 32 bytes go into the message.
void vFillText(FillValue& f, const char* s, size_t uMax, bool bWide) {
    const size_t n = strnlen(s, uMax);
    std::memcpy(f.abBytes, s, n);
    f.uWidth = bWide ? TEXT_SIZE : 32;
    f.lMax = bWide ? 15 : 125;
    f.uKind = bWide ? PT_STRING256 : PT_STRING32;
}

void vFillWord(FillValue& f, const void* p, size_t w, uint32_t uKind) {
    std::memcpy(f.abBytes, p, w);
    f.uWidth = w;
    // The limits keep the values of one message at 4000 bytes: 500 of eight, 1000 of four, and in
    // vFillText 125 of 32.
    f.lMax = w == 8 ? 500 : 1000;
    f.uKind = uKind;
}

// Picks the stack array by the type kept for slot k itself, not by fLastType, which speaks for the
// last value only.
void vFillFromSlot(FillValue& f, int k) {
    switch (_xStack.abLastType[k]) {
    case PT_REAL32: vFillWord(f, &_xStack.afStack[k], 4, PT_REAL32); break;
    case PT_REAL64: vFillWord(f, &_xStack.aFStack[k], 8, PT_REAL64); break;
    case PT_LONG64: vFillWord(f, &_xStack.aLStack[k], 8, PT_LONG64); break;
    case PT_STRING256: {
        const char* s = _xStack.aSStack[k];
        // A text of 31 characters still goes as STRING-32 with its terminator; from 32 on it goes
        // as STRING-256.
        vFillText(f, s, TEXT_SIZE - 1, strnlen(s, TEXT_SIZE) >= 32);
        break;
    }
    default: vFillWord(f, &_xStack.alStack[k], 4, PT_SINT32); break;  // any other type byte counts as SINT32
    }
}

// The same choice for a value read from a register. False when the item carries fewer bytes than
// its type needs, tested before they are copied; texts have no such minimum.
bool bFillFromItem(FillValue& f, const TypedItem& it) {
    const uint32_t t = it.uType();
    const size_t n = std::min(it.value.size(), sizeof f.abBytes - 1);
    char s[TEXT_SIZE] = {};
    // Integer types up to PT_UINT32 go out as the four-byte word the read carried, all marked
    // SINT32.
    if (t <= PT_UINT32 || t == PT_REAL32) {
        if (it.value.size() < 4) return false;
        vFillWord(f, it.value.data(), 4, t == PT_REAL32 ? PT_REAL32 : PT_SINT32);
    } else if (t == PT_REAL64 || t == PT_LONG64 || t == PT_ULONG64) {
        if (it.value.size() < 8) return false;
        vFillWord(f, it.value.data(), 8, t == PT_REAL64 ? PT_REAL64 : PT_LONG64);
    } else {
        std::memcpy(s, it.value.data(), n);
        // Any type but STRING-256 is cut to 31 characters here, which keeps the narrow form
        // terminated.
        if (t != PT_STRING256) s[31] = '\0';
        vFillText(f, s, TEXT_SIZE - 1, t != PT_STRING32);
    }
    return true;
}

// The first item of a typed read reply of n bytes to q in the run's buffer.
bool bFirstItem(const PodRun& run, ssize_t n, const DbmReadRequest& q, TypedItem* pItems, int iMax, int* piGot) {
    int k = 0;
    // The callback returns false once iMax items are kept, which also guards the array's end.
    const int r = iTypedAnswer(*run.pMsg, n, q, [&](const TypedItem& it) {
        if (k < iMax) pItems[k++] = it;
        return k < iMax;
    });
    *piGot = k;
    // True tells that the answer was good, not that iMax items came; callers compare *piGot
    // themselves.
    return r > 0;
}

// Writes one value into a run of registers. Four registers at the operand give the RTU, first
// address, source and count. Returns 0 when the fill was taken, -5 when no value or request could
// be made, -2 not sent, -4 not answered, or the database's refusal code. An unusable configuration
// also gives 0 and is told by the log.
int32_t lFill(PodRun& run) {
    const unsigned uRow = run.uRow;
    const int32_t iRtu = lServedRtu(run);
    const int32_t lCfg = _xStack.alStack[SLOT_OPERAND];
    ssize_t n = lPodReadTyped(run, lCfg, 4);
    TypedItem cfg[4];
    int iGot = 0;
    if (n < 0 || !bFirstItem(run, n, DbmReadRequest{iRtu, lCfg, 4}, cfg, 4, &iGot) || iGot < 4) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR(%u) Reading 3 Regs @ %d", uRow, lCfg);
        return 0;
    }
    // The type test covers the first register only; the other three are taken by their bytes.
    if (cfg[0].uType() < PT_UINT16 || cfg[0].uType() > PT_UINT32) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR(%u) Bad DTYPE(%u) for FORCE REGs to VALUE CFGs", uRow,
                               cfg[0].uType());
        return 0;
    }
    int32_t w[4];
    for (int k = 0; k < 4; ++k) {
        ByteReader r(cfg[k].value.data(), cfg[k].value.size());
        // An item with fewer than four bytes counts as 0 instead of failing the row.
        w[k] = r.i32();
        if (!r.bOk()) w[k] = 0;
    }
    const int32_t lFillRtu = w[0], lFirst = w[1], lSource = w[2];
    FillValue f;
    // Source -3 means stack slot 3. Numbers from 0 up, and those below -USER_SLOTS, are read as
    // register addresses.
    if (lSource <= -1 && lSource >= -USER_SLOTS) {
        vFillFromSlot(f, -lSource);
    } else {
        n = lPodReadTyped(run, lSource, 1);
        TypedItem it;
        if (n < 0 || !bFirstItem(run, n, DbmReadRequest{iRtu, lSource, 1}, &it, 1, &iGot) || iGot < 1 ||
            !bFillFromItem(f, it))
            return -5;
    }
    // One message is all that is sent: a count of 2000 SINT32 values is cut to 1000, and a
    // negative count writes no points.
    const int32_t lCount = std::clamp(w[3], 0, f.lMax);

    ModuleMessage& m = *run.pMsg;
    // The request is built over the buffer the source reply came in, which works because f holds
    // its own copy of the value.
    WriteRequest q(m, MT_POD_DBM, _iMyMSQID, lFillRtu);
    q.bBlock(lFirst);
    for (int32_t k = 0; k < lCount; ++k) q.bPoint(f.abBytes, f.uWidth);
    const size_t uSend = q.uFinish();
    if (uSend == 0) return -5;
    if (bPaced(run))
        vVxDiagLog(DIAG_STATUS, "FORCE RTU-%d %d @ %d to from %d:%zu j=%u", lFillRtu, lCount, lFirst, lSource, uSend,
                   f.uKind);
    ssize_t lLen = 0;
    const int32_t r = PodMsgExchange(&m, static_cast<int32_t>(uSend), iPodDbm(), &lLen);
    // The answer's first word says whether a value changed: a fill that
    // was taken is 0, a refusal the database's code. A write not sent is
    // not waited for.
    const WriteAck ack = xWriteAck(m, r == -3 || r == -5 ? -1 : lLen);
    if (ack.bOk()) return 0;
    if (ack.eAnswer == Answer::Refused) return ack.iError;
    saltrune::vDiagLogEach(DIAG_STATUS, "ERROR(%u) FORCE RTU-%d @ %d not %s", uRow, lFillRtu, lFirst,
                           r == -4 ? "answered" : "sent");
    return r == -4 ? -4 : -2;
}

// An enable that is off returns without a new result, so slot 0 keeps the enable, narrowed if it
// was a LONG-64.
PodEnd eFilRgsVal(PodRun& run) {
    vNarrowLong();
    if (!bEnabled()) return PodEnd::Store;
    vPutInt(0, lFill(run));
    return PodEnd::Store;
}

// ------------------------------------------------ IndexdGet, IndexSave

PodEnd eIndexdGet(PodRun& run) {
    const unsigned uRow = run.uRow;
    const uint8_t t = _xStack.fLastType;
    if (!bStackType(t)) {
        vVxDiagLog(DIAG_STATUS, "POD_NDX_REG(%u) Invalid Src Type %d", uRow, t);
        return PodEnd::Store;
    }
    // Slot 0 holds a register address on entry and that register's value on exit. When the read
    // fails, or the type is not handled, the address stays there.
    const int32_t lAddr = lSlotInt(0);
    const ssize_t n = lPodReadTyped(run, lAddr, 1);
    TypedItem it;
    int iGot = 0;
    if (n < 0 || !bFirstItem(run, n, DbmReadRequest{lServedRtu(run), lAddr, 1}, &it, 1, &iGot) || iGot < 1) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_NDX_REG(%u) Could not Read from %d because %d", uRow,
                               _xStack.alStack[0], static_cast<int>(n < 0 ? n : -4));
        return PodEnd::Store;
    }
    ByteReader r(it.value.data(), it.value.size());
    switch (it.uType()) {
    case PT_BOOLEAN:
    case PT_SINT8:
    case PT_UINT8:
    case PT_UINT16:
    case PT_SINT32:
    case PT_UINT32: {
        const int32_t v = r.i32();
        // A value too short for its type is not put, so slot 0 is left as it was instead of
        // getting a 0.
        if (r.bOk()) vPutInt(0, v);
        break;
    }
    case PT_SINT16: {
        const int32_t v = r.i32();
        // The cast restores the sign of a 16-bit value: a word of 0x0000FFFF becomes -1. SINT8 has
        // no such step and takes the word as carried.
        if (r.bOk()) vPutInt(0, static_cast<int16_t>(v));
        break;
    }
    case PT_REAL32: {
        const float v = r.f32();
        if (r.bOk()) vPutReal(0, v);
        break;
    }
    case PT_STRING32:
    case PT_STRING256: {
        char s[TEXT_SIZE] = {};
        // The copy stops at 32 bytes for STRING-32 and one short of the buffer otherwise; s starts
        // zeroed, so the text is terminated either way.
        std::memcpy(s, it.value.data(), std::min(it.value.size(), it.uType() == PT_STRING32 ? size_t{32} : TEXT_SIZE - 1));
        vPutText(0, s);
        break;
    }
    case PT_REAL64: {
        const double v = r.f64();
        if (r.bOk()) vPutDouble(0, v);
        break;
    }
    case PT_LONG64:
    case PT_ULONG64: {
        const int64_t v = r.i64();
        // ULONG-64 shares the signed slot, so a value with its top bit set reads as negative.
        if (r.bOk()) vPutLong(0, v);
        break;
    }
    default: vVxDiagLog(DIAG_STATUS, "POD_NDX_REG(%u) Unsupported type %u", uRow, it.uType()); break;
    }
    return PodEnd::Store;
}

// The destination of this row, from now on, is the operand's number.
PodEnd eIndexSave(PodRun& run) {
    // This changes the row itself, and nothing here puts the old destination back. Slot 0 is not
    // touched.
    run.row.vSetResult(lSlotInt(SLOT_OPERAND));
    return PodEnd::Store;
}

// ------------------------------------------------------------ AssignVal

// A text's integer for the word types: "x" then hexadecimal digits, else
// its leading decimal number.
int32_t lTextWord(const char* s) {
    // Just a lower-case x in first place selects hexadecimal; "0x1F" goes the decimal way.
    if (s[0] != 'x') return lTextToInt(s);
    uint32_t u = 0;
    for (const char* p = s + 1; *p; ++p) {
        const int d = saltrune::iHexValue(*p);
        // Digits count up to the first character that is not one: "x1Fz" gives 31 and a lone "x"
        // gives 0. Beyond eight digits the upper ones shift out, so "x123456789" gives 0x23456789.
        if (d < 0) break;
        u = (u << 4) | static_cast<uint32_t>(d);
    }
    return static_cast<int32_t>(u);
}

// Types that all land in the integer slot. No narrowing to the type's width takes place: 300
// assigned as UINT8 stays 300 in slot 0.
bool bWordCast(uint8_t c) {
    return c == PT_BOOLEAN || c == PT_SINT8 || c == PT_UINT8 || c == PT_SINT16 || c == PT_UINT16 || c == PT_SINT32 ||
           c == PT_UINT32;
}

// Slot 41 converted to CastAs into slot 0; false when CastAs is none the
// table produces.
bool bAssign(uint8_t uFrom, uint8_t c) {
    const int O = SLOT_OPERAND;
    char s[TEXT_SIZE] = {};
    const bool bText = c == PT_STRING32 || c == PT_STRING256;
    const bool bLong = c == PT_LONG64 || c == PT_ULONG64;
    // The source type selects which stack array slot 41 is read from; the target type then selects
    // the vPut call, which sets slot 0.
    switch (uFrom) {
    case PT_SINT32: {
        const int32_t v = _xStack.alStack[O];
        if (bWordCast(c)) vPutInt(0, v);
        else if (c == PT_REAL32) vPutReal(0, static_cast<float>(v));
        else if (bText) std::snprintf(s, sizeof s, "%d", v), vPutText(0, s);
        else if (c == PT_REAL64) vPutDouble(0, v);
        else if (bLong) vPutLong(0, v);
        else return false;
        return true;
    }
    case PT_REAL32: {
        const float v = _xStack.afStack[O];
        // Reals go to integers through the truncating helpers, not a plain cast, which is
        // undefined in C++ for values out of range. As text, %g keeps six significant digits:
        // 1234567 becomes "1.23457e+06".
        if (bWordCast(c)) vPutInt(0, lTrunc32(v));
        else if (c == PT_REAL32) vPutReal(0, v);
        else if (bText) std::snprintf(s, sizeof s, "%g", static_cast<double>(v)), vPutText(0, s);
        else if (c == PT_REAL64) vPutDouble(0, v);
        else if (bLong) vPutLong(0, llTrunc64(v));
        else return false;
        return true;
    }
    case PT_STRING256: {
        const char* t = _xStack.aSStack[O];
        // A text gives a BOOLEAN by its number, but a SINT8 or UINT8 by the code of its first
        // character: "7" gives 7 for the first and 55 for the others.
        if (c == PT_BOOLEAN) vPutInt(0, lTextToInt(t));
        else if (c == PT_SINT8 || c == PT_UINT8) vPutInt(0, static_cast<uint8_t>(t[0]));
        else if (bWordCast(c)) vPutInt(0, lTextWord(t));
        else if (c == PT_REAL32) vPutReal(0, static_cast<float>(dTextToReal(t)));
        else if (bText) std::memcpy(s, t, TEXT_SIZE - 1), vPutText(0, s);
        else if (c == PT_REAL64) vPutDouble(0, dTextToReal(t));
        else if (bLong) vPutLong(0, lTextWord(t));
        else return false;
        return true;
    }
    case PT_REAL64: {
        const double v = _xStack.aFStack[O];
        if (bWordCast(c)) vPutInt(0, lTrunc32(v));
        else if (c == PT_REAL32) vPutReal(0, static_cast<float>(v));
        else if (bText) std::snprintf(s, sizeof s, "%G", v), vPutText(0, s);
        else if (c == PT_REAL64) vPutDouble(0, v);
        else if (bLong) vPutLong(0, llTrunc64(v));
        return true;  // any other CastAs leaves slot 0 without a word
    }
    case PT_LONG64: {
        const int64_t v = _xStack.aLStack[O];
        // The low 32 bits are kept, so 0x100000001 becomes 1.
        if (bWordCast(c)) vPutInt(0, static_cast<int32_t>(static_cast<uint64_t>(v)));
        else if (c == PT_REAL32) vPutReal(0, static_cast<float>(v));
        else if (bText) std::snprintf(s, sizeof s, "%" PRId64, v), vPutText(0, s);
        else if (c == PT_REAL64) vPutDouble(0, static_cast<double>(v));
        else if (bLong) vPutLong(0, v);
        return true;
    }
    default: return false;
    }
}

// Converts the operand to the row's CastAs type in slot 0. The source type is taken first, because
// the vPut calls in bAssign may change what fLastType says.
PodEnd eAssignVal(PodRun& run) {
    const uint8_t uFrom = _xStack.fLastType;
    const uint8_t c = run.row.bCastAs();
    if (!bStackType(uFrom)) {
        vVxDiagLog(DIAG_STATUS, "POD_ASSIGN(%u) Invalid SrcType %d?", run.uRow, uFrom);
        return PodEnd::Store;
    }
    // A text bound for a register goes as it is: the store converts it.
    if (uFrom == PT_STRING256 && run.row.lResult() >= 0) {
        vPutText(0, _xStack.aSStack[SLOT_OPERAND]);
        return PodEnd::Store;
    }
    // Slot 0 keeps its own value where no conversion applies.
    const uint8_t uLast = _xStack.fLastType;
    if (!bAssign(uFrom, c)) {
        _xStack.fLastType = uLast;
        vVxDiagLog(DIAG_STATUS, "POD_ASSIGN(%u) dstType=%d?", run.uRow, c);
    }
    return PodEnd::Store;
}

// ---------------------------------------------------- BitUnPack, BitPack

bool bBitCount(const PodRun& run, const char* sFn, int32_t& lN) {
    // The size of the number is the bit count and its sign the order. Out of -16 to 16, slot 0
    // already holds -4 and the caller just stores it.
    lN = _xStack.alStack[SLOT_OPERAND];
    if (lN >= -16 && lN <= 16) return true;
    vVxDiagLog(DIAG_STATUS, "POD_%s(%u) Bad BitCount %d", sFn, run.uRow, lN);
    vPutInt(0, -4);
    return false;
}

// Spreads slot 0 over consecutive registers, one bit or one byte each, in a single write request.
// On success the row ends with NextRow, since the registers are written already; failures store a
// code in slot 0.
PodEnd eBitUnPack(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32) {
        vPutInt(0, -1);
        return PodEnd::Store;
    }
    int32_t lN = 0;
    if (!bBitCount(run, "BITUNPAK", lN)) return PodEnd::Store;
    const uint32_t v = static_cast<uint32_t>(_xStack.alStack[0]);
    const int n = lN < 0 ? -lN : lN;
    const uint8_t c = run.row.bCastAs();
    // A 32-bit value has four bytes, so a byte cast with a larger count falls back to single bits.
    const bool bBytes = (c == PT_SINT8 || c == PT_UINT8) && n <= 4;
    const int32_t lDst = run.row.lResult();
    if (lDst < 1) return PodEnd::NextRow;

    ModuleMessage& m = *run.pMsg;
    WriteRequest q(m, MT_POD_DBM, -1, lServedRtu(run));
    // A count of 0 still sends a request, with a block that has no points.
    if (n == 0) q.bEmptyBlock(lDst);
    else q.bBlock(lDst);
    // For bits, a positive count goes from the lowest bit up: the value 6 with count 3 gives 0, 1,
    // 1, and with count -3 gives 1, 1, 0.
    for (int k = 0; k < n; ++k) {
        uint32_t x;
        // For bytes the sign works the other way round: 0x01020304 gives 1, 2, 3, 4 with count 4
        // and 4, 3, 2, 1 with count -4.
        if (bBytes) x = (v >> (8 * (lN > 0 ? n - 1 - k : k))) & 0xFFu;
        else x = (v >> (lN > 0 ? k : n - 1 - k)) & 1u;
        q.bValue(x);
    }
    const size_t uSend = q.uFinish();
    if (uSend == 0 || xPodExchange().iTellWithin(m, _iDbmMSQID, uSend) != 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_BITUNPAK(%u) Could not msgsnd(): %m", run.uRow);
        vPutInt(0, -2);
        return PodEnd::Store;
    }
    return PodEnd::NextRow;
}

// The reverse direction: reads up to 16 registers and joins them into a 16-bit number, or into a
// text when CastAs is a string type.
PodEnd eBitPack(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32) {
        vPutInt(0, -1);
        return PodEnd::Store;
    }
    int32_t lN = 0;
    if (!bBitCount(run, "BITPACK", lN)) return PodEnd::Store;
    const int n = lN < 0 ? -lN : lN;
    const int32_t lSrc = run.row.lSrc();
    // A negative source names the stack slot that holds the first address, so -3 reads it from
    // slot 3; the min keeps the index within USER_SLOTS.
    const int32_t lFirst = lSrc >= 0 ? lSrc : _xStack.alStack[std::min(-lSrc, USER_SLOTS)];
    ModuleMessage& m = *run.pMsg;
    size_t uLen = 0;
    // Built here for the dump alone; lRawRead builds the same request again before it is sent.
    const size_t uReq = uReadRequest(m, MT_POD_DBM, _iMyMSQID, DbmReadRequest{lServedRtu(run), lFirst, n}, false);
    vVxDiagHex(DIAG_DISPLAY, &m, static_cast<uint16_t>(uReq + sizeof m.lType));
    const int32_t r = lRawRead(m, iPodDbm(), lServedRtu(run), lFirst, n, uLen);
    if (r == -3) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_BITPACK(%u) Could not msgsnd(): %m", run.uRow);
        vPutInt(0, -2);
        return PodEnd::Store;
    }
    if (r != 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_BITPACK(%u) Could not msgrcv(): %m", run.uRow);
        vPutInt(0, -3);
        return PodEnd::Store;
    }
    // Values the reply counts and carries, never more than asked for.
    const size_t uValues = (uRawReplyEnd(m, uLen) - DbmReadRequest::SIZE) / 4;
    ByteReader h(m.abData, ModuleMessage::uHave(uLen));
    DbmReadRequest echo;
    echo.bRead(h);
    const int k = std::min({std::max(echo.iCount, 0), n, static_cast<int>(uValues)});
    const uint8_t c = run.row.bCastAs();
    if (c == PT_STRING32 || c == PT_STRING256) {
        vVxDiagHex(DIAG_DISPLAY, &m, static_cast<uint16_t>(std::min(uLen, MSG_TEXT_MAX) + sizeof m.lType));
        char s[TEXT_SIZE] = {};
        size_t at = 0;
        for (int i = 0; i < k; ++i) {
            const uint8_t* p = m.abData + DbmReadRequest::SIZE + 4 * static_cast<size_t>(i);
            // A register that begins with a zero byte ends the text, while a zero further in ends
            // just that register's part: "AB" and "CD" in two registers join to "ABCD".
            if (p[0] == 0) break;
            for (int b = 0; b < 4 && p[b] != 0 && at < TEXT_SIZE - 1; ++b) s[at++] = static_cast<char>(p[b]);
        }
        vVxDiagLog(DIAG_STATUS, "Pack %d/%zu as %s", k, at, s);
        vPutText(0, s);
        return PodEnd::Store;
    }
    uint32_t u = 0;
    // Any non-zero value sets its bit. Registers 1, 0, 1 give bits 0 and 2, so 5, with count 3;
    // with count -3 they fill from bit 15 down, giving 0xA000.
    for (int i = 0; i < k; ++i)
        if (lValueWord(m, uLen, static_cast<size_t>(i)) != 0) u |= 1u << (lN > 0 ? i : 15 - i);
    // The result is signed 16-bit, so a set bit 15 makes it negative: 0xA000 is stored as -24576.
    vPutInt(0, static_cast<int16_t>(u & 0xFFFFu));
    return PodEnd::Store;
}

// ------------------------------------------------------------ DnpCoils@

PodEnd eDnpCoils(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32) {
        vPutInt(0, -1);
        return PodEnd::Store;
    }
    const int32_t lBase = _xStack.alStack[SLOT_OPERAND];
    // Logged on a change only, so a row that runs again with the same base stays quiet.
    if (lBase != _lRtdbPulseAddr) vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "Setting PULSE_CMDS at RTDB=%d", lBase);
    // The base is kept in a variable outside the row and stays in force after it ends, until
    // another value is set.
    _lRtdbPulseAddr = lBase;
    vPutInt(0, lBase);
    return PodEnd::Store;
}

}  // namespace

// Puts each function at its number in t and leaves the other entries alone. The highest index is
// 125, so t must have at least 126 entries.
void vAddBlockFunctions(PodFunction* t) {
    t[15] = eCopyBlok;
    t[24] = eModbsWrit;
    t[125] = eFilRgsVal;
    t[36] = eIndexdGet;
    t[91] = eIndexSave;
    t[41] = eAssignVal;
    t[53] = eBitUnPack;
    t[54] = eBitPack;
    t[114] = eDnpCoils;
}

}  // namespace saltrune::pod
