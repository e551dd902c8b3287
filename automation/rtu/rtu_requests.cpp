#include "rtu/rtu_requests.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::automation {

namespace {

// How one exchange ended.
enum class Got { Answer, NotSent, NoAnswer, RecvFailed };

struct Outcome {
    Got eGot = Got::NoAnswer;
    ssize_t lLen = -1;
};

// Sends the request in m and waits for its answer, both within the bound
// (a full queue is retried rather than waited on without end).
Outcome xAsk(AutomationContext& ctx, ModuleMessage& m, int32_t lQid, size_t uSend) {
    AskOptions o;
    o.eFull = FullQueue::Retry;
    o.bHoldRequests = true;
    const uint32_t uCmd = m.uCmd;
    const ssize_t n = ctx.xExchange.lAskMatching(
        m, lQid, uSend, MSG_TEXT_MAX, [uCmd](const ModuleMessage& a, ssize_t) { return bAnswerFor(a, uCmd); }, o);
    errno = ctx.xExchange.iLastErrno();
    if (n == ASK_SEND_FAILED) return {Got::NotSent, n};
    if (n == ASK_NO_ANSWER) return {Got::NoAnswer, n};
    if (n < 0) return {Got::RecvFailed, n};
    return {Got::Answer, n};
}

// The log line of a wait that ran out or a receive that failed.
void vLogNoAnswer(AutomationContext& ctx, const char* sWho, const Outcome& r, int32_t lRtu, int32_t lAddr,
                  int32_t lQid) {
    if (r.eGot == Got::NoAnswer)
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: %s no answer within %d ms for %d/%d to %d Row=%d", sWho,
                   ctx.xExchange.lWaitMs(), lRtu, lAddr, lQid, ctx.uRowNum);
    else
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: %s msgrcv() failed for %d/%d to %d %m Row=%d", sWho, lRtu,
                   lAddr, lQid, ctx.uRowNum);
}

int32_t lFailed(AutomationContext& ctx) {
    ++ctx.uFailedRequests;
    return -1;
}

// The one CMD_WRITE_DATA to a point database or RTU task that every write
// here sends; the answer judged alike. bText selects the text forms' log
// lines; sText/uLen the text (or the values as bytes) to log and clear.
struct WriteJob {
    const char* sWho;
    uint16_t wAddress;
    uint16_t wRtu;
    int32_t lQid;
    int32_t lPoints;
};

// Outcome of a write: the answer's length or -1 after its log line. The
// caller clears its data on a refusal (bRefusedOut).
int32_t lSendWrite(AutomationContext& ctx, ModuleMessage& m, size_t uSend, const WriteJob& j, bool& bRefusedOut,
                   int32_t& lCodeOut) {
    bRefusedOut = false;
    const Outcome r = xAsk(ctx, m, j.lQid, uSend);
    if (r.eGot == Got::NotSent) {
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: WriteValues2Rtu not send for %d/%d to %d %m Row=%d", j.wRtu,
                   j.wAddress, j.lQid, ctx.uRowNum);
        return lFailed(ctx);
    }
    if (r.eGot != Got::Answer) {
        vLogNoAnswer(ctx, "WriteValues2Rtu", r, j.wRtu, j.wAddress, j.lQid);
        return lFailed(ctx);
    }
    if (r.lLen < 16) {
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: WriteValues2Rtu short msgrcv() for %d/%d to %d Row=%d", j.wRtu,
                   j.wAddress, j.lQid, ctx.uRowNum);
        return lFailed(ctx);
    }
    if (bRefused(m)) {
        bRefusedOut = true;
        lCodeOut = m.received(static_cast<size_t>(r.lLen)).i32();
        return lFailed(ctx);
    }
    return 0;
}

// Text cut into points of uPoint bytes, each filled up with zeros.
int32_t lWriteText(AutomationContext& ctx, uint16_t wAddress, uint16_t wLen, uint16_t wRtu, std::span<char> sText,
                   int32_t lQid, size_t uPoint) {
    const size_t uLen = wLen;
    const size_t uPoints = uStrPoints(uLen, uPoint);
    if (sText.size() < uLen) {
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: WriteValues2Rtu text of %zu bytes for %u Row=%d", sText.size(),
                   wLen, ctx.uRowNum);
        return lFailed(ctx);
    }
    ModuleMessage& m = ctx.msg();
    bool bOk = true;
    {
        dbm::WriteRequest w(m, MT_DBM_REQUEST, ctx.port().iOwnQid(), wRtu);
        // A length of 0 still goes out as its block head, count 0.
        bOk = uPoints == 0 ? w.bEmptyBlock(wAddress) : w.bBlock(wAddress);
        for (size_t k = 0; bOk && k < uPoints; ++k) {
            uint8_t ab[LONG_STR_POINT] = {};
            const size_t uFrom = k * uPoint;
            std::memcpy(ab, sText.data() + uFrom, std::min(uPoint, uLen - uFrom));
            bOk = w.bPoint(ab, uPoint);
        }
        // The end block and the four bytes the send length counts behind it.
        bOk = bOk && w.uFinish(4) != 0;
    }
    if (!bOk) {
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: WriteValues2Rtu text of %u bytes does not fit a message Row=%d",
                   wLen, ctx.uRowNum);
        return lFailed(ctx);
    }
    bool bRef = false;
    int32_t lCode = 0;
    const WriteJob j{"WriteValues2Rtu", wAddress, wRtu, lQid, static_cast<int32_t>(uPoints)};
    if (lSendWrite(ctx, m, uWriteStrSend(uLen, uPoint), j, bRef, lCode) < 0) {
        if (bRef) {
            if (uPoint == SHORT_STR_POINT)
                vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: WriteValues2Rtu for %d/%d to %d %d / %d Row=%d", wRtu,
                           wAddress, lQid, lCode, static_cast<int>(uPoints), ctx.uRowNum);
            else
                vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: WriteValues2Rtu for %d/%d to %d %d Row=%d", wRtu,
                           wAddress, lQid, lCode, ctx.uRowNum);
            std::fill_n(sText.begin(), uLen, '\0');
        }
        return -1;
    }
    if (uPoint == SHORT_STR_POINT) {
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Wrote to %d/:%d/%d @ %d <%.*s> Row=%d", wRtu, wLen, lQid, wAddress,
                   static_cast<int>(strnlen(sText.data(), uLen)), sText.data(), ctx.uRowNum);
    } else {
        uint8_t ab[4] = {};
        std::memcpy(ab, sText.data(), std::min<size_t>(4, uLen));
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Wrote to %d/:%d/%d @ %d [0x%x] Row=%d", wRtu, wLen, lQid, wAddress,
                   ByteReader(ab, 4).u32(), ctx.uRowNum);
    }
    return wLen;
}

}  // namespace

bool bAnswerFor(const ModuleMessage& m, uint32_t uCmd) {
    // A refusal counts with or without the reply flag.
    return bAnswerTo(m, uCmd) || (bRefused(m) && (m.uCmd & ~MSG_ERROR) == uCmd);
}

int32_t lGetDataTyped(AutomationContext& ctx, uint16_t wAddress, uint16_t wRtu, int32_t& lValue, int32_t lQid) {
    ModuleMessage& m = ctx.msg();
    const size_t uSend =
        dbm::uReadRequest(m, MT_DBM_REQUEST, ctx.port().iOwnQid(), dbm::DbmReadRequest{wRtu, wAddress, 1}, true);
    const Outcome r = xAsk(ctx, m, lQid, uSend);
    if (r.eGot == Got::NotSent) {
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: GetTypDat not send for %d/%d to %d %m Row=%d Row=%d", wRtu,
                   wAddress, lQid, ctx.uRowNum, ctx.uRowNum);
        return lFailed(ctx);
    }
    if (r.eGot != Got::Answer) {
        vLogNoAnswer(ctx, "GetTypDat", r, wRtu, wAddress, lQid);
        return lFailed(ctx);
    }
    const size_t uLen = static_cast<size_t>(r.lLen);
    if (uLen >= 16 && bRefused(m)) {
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: GetTypDat for %d/%d to %d %d Row=%d", wRtu, wAddress, lQid,
                   m.received(uLen).i32(), ctx.uRowNum);
        lValue = 0;
        return lFailed(ctx);
    }
    // The first slot's descriptor and value must be inside what the
    // database sent, never the bytes of an earlier message.
    ByteReader rd(m.abData, ModuleMessage::uSent(uLen));
    rd.bSkip(dbm::DbmReadRequest::SIZE);
    const uint32_t uDesc = rd.u32();
    const int32_t lRead = rd.i32();
    if (uLen < 16 || !rd.bOk()) {
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: GetTypDat short msgrcv() for %d/%d to %d Row=%d", wRtu, wAddress,
                   lQid, ctx.uRowNum);
        return lFailed(ctx);
    }
    lValue = lRead;
    return static_cast<int32_t>(uDesc & 31);
}

int32_t lGetMultiple(AutomationContext& ctx, uint16_t wAddress, uint16_t wCount, uint16_t wRtu,
                     std::span<uint8_t> pDest, int32_t lQid) {
    ModuleMessage& m = ctx.msg();
    const size_t uSend =
        dbm::uReadRequest(m, MT_DBM_REQUEST, ctx.port().iOwnQid(), dbm::DbmReadRequest{wRtu, wAddress, wCount}, false);
    const Outcome r = xAsk(ctx, m, lQid, uSend);
    if (r.eGot == Got::NotSent) {
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: GetTypDat not send for %d/%d to %d %m Row=%d", wRtu, wAddress,
                   lQid, ctx.uRowNum);
        return lFailed(ctx);
    }
    if (r.eGot != Got::Answer) {
        vLogNoAnswer(ctx, "GetMultiple", r, wRtu, wAddress, lQid);
        return lFailed(ctx);
    }
    const size_t uLen = static_cast<size_t>(r.lLen);
    // A refusal carries only its code: it is judged before the length a
    // good answer needs, so that it clears the destination as refusals do.
    if (uLen >= 16 && bRefused(m)) {
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: GetMultiple for %d/%d to %d %d Row=%d", wRtu, wAddress, lQid,
                   m.received(uLen).i32(), ctx.uRowNum);
        std::fill_n(pDest.begin(), std::min(pDest.size(), size_t{4} * wCount), uint8_t{0});
        return lFailed(ctx);
    }
    if (uLen < 25) {
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: GetTypDat short msgrcv() for %d/%d to %d Row=%d", wRtu, wAddress,
                   lQid, ctx.uRowNum);
        return lFailed(ctx);
    }
    // The values behind the echoed request, as many as the answer brought
    // and the destination holds.
    ByteReader rd(m.abData, ModuleMessage::uSent(uLen));
    rd.bSkip(dbm::DbmReadRequest::SIZE);
    size_t uValues = rd.uLeft();
    if (uValues > pDest.size()) {
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: GetMultiple %zu value bytes for %zu of room %d/%d Row=%d",
                   uValues, pDest.size(), wRtu, wAddress, ctx.uRowNum);
        uValues = pDest.size();
    }
    rd.bBytes(pDest.data(), uValues);
    return wCount;
}

int32_t lWriteValuesToRtu(AutomationContext& ctx, uint16_t wAddress, uint16_t wCount, uint16_t wRtu,
                          std::span<int32_t> alValues, int32_t lQid) {
    if (alValues.size() < wCount) {
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: WriteValues2Rtu %zu values for %u Row=%d", alValues.size(),
                   wCount, ctx.uRowNum);
        return lFailed(ctx);
    }
    ModuleMessage& m = ctx.msg();
    bool bOk = true;
    {
        dbm::WriteRequest w(m, MT_RTU_WRITE, ctx.port().iOwnQid(), wRtu);
        bOk = wCount == 0 ? w.bEmptyBlock(wAddress) : w.bBlock(wAddress);
        for (size_t k = 0; bOk && k < wCount; ++k) bOk = w.bValue(alValues[k]);
        bOk = bOk && w.uFinish(4) != 0;
    }
    if (!bOk) {
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: WriteValues2Rtu %u values do not fit a message Row=%d", wCount,
                   ctx.uRowNum);
        return lFailed(ctx);
    }
    bool bRef = false;
    int32_t lCode = 0;
    const WriteJob j{"WriteValues2Rtu", wAddress, wRtu, lQid, wCount};
    if (lSendWrite(ctx, m, uWriteValuesSend(wCount), j, bRef, lCode) < 0) {
        if (bRef) {
            vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: WriteValues2Rtu for %d/%d to %d %d Row=%d", wRtu, wAddress,
                       lQid, lCode, ctx.uRowNum);
            std::fill_n(alValues.begin(), wCount, 0);
        }
        return -1;
    }
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Wrote to %d/:%d/%d @ %d [0x%x] Row=%d", wRtu, wCount, lQid, wAddress,
               wCount > 0 ? static_cast<unsigned>(alValues[0]) : 0u, ctx.uRowNum);
    return wCount;
}

int32_t lWriteShortStrToRtu(AutomationContext& ctx, uint16_t wAddress, uint16_t wLen, uint16_t wRtu,
                            std::span<char> sText, int32_t lQid) {
    return lWriteText(ctx, wAddress, wLen, wRtu, sText, lQid, SHORT_STR_POINT);
}

int32_t lWriteLongStrToRtu(AutomationContext& ctx, uint16_t wAddress, uint16_t wLen, uint16_t wRtu,
                           std::span<char> sText, int32_t lQid) {
    return lWriteText(ctx, wAddress, wLen, wRtu, sText, lQid, LONG_STR_POINT);
}

int32_t wSaveRtuStatus(AutomationContext& ctx, int32_t lSendQid, int32_t lWaitQid, int32_t lRtu, int32_t lAddress,
                       int32_t lValue) {
    // A message of its own: the caller's answer in pMsg stays as it was.
    ModuleMessage m{};
    dbm::WriteRequest w(m, MT_SAVE_STATUS, lWaitQid, lRtu);
    w.bBlock(lAddress, std::span<const uint32_t>({static_cast<uint32_t>(lValue)}));
    w.uFinish(4);
    // An answer whose wait ran out must not pass for this one's: the
    // exchange clears it.
    AskOptions o;
    o.iAnswerQid = lWaitQid;
    const ssize_t n = ctx.xExchange.lAsk(m, lSendQid, SAVE_STATUS_SEND, 16, o);
    if (n < 0) {
        if (n == ASK_NO_ANSWER)
            vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: PutDatatoRTDB no answer within %d ms for %d/%d to %d Row=%d",
                       ctx.xExchange.lWaitMs(), lRtu, lAddress, lSendQid, ctx.uRowNum);
        return lFailed(ctx);
    }
    // The first word only when it came with the answer.
    ByteReader rd(m.abData, ModuleMessage::uHave(static_cast<size_t>(n)));
    const int32_t lWord = rd.i32();
    if (bGood(m, n)) return lWord;
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "PutDatatoRTDB Fail %d ID %x Cmd %x Row=%d", rd.bOk() ? lWord : 0,
               static_cast<unsigned>(m.iReplyId), m.uCmd, ctx.uRowNum);
    return lFailed(ctx);
}

int iSendBounded(AutomationContext& ctx, int iQid, const ModuleMessage& m, size_t uLen) {
    // A full queue is tried again within the main thread's bound, on the
    // port's clock.
    if (ctx.xExchange.iTellWithin(m, iQid, uLen, WAIT_MS) == 0) return 0;
    if (errno != EAGAIN) return -1;
    ++ctx.uFailedRequests;
    vVxDiagLog(DIAG_STATUS, "ERROR: queue %d full for %d ms, request 0x%x not sent", iQid, WAIT_MS, m.uCmd);
    errno = EAGAIN;
    return -1;
}

}  // namespace saltrune::automation
