// Pod functions: RTU and channel control. A pod looks at and steers the
// scans of a channel's scan scheduler, sets an RTU's status there, and
// counts pulses of a free-running 16-bit counter.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fn_rtu_control.hpp"
#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/clients/scan_client.hpp"

namespace saltrune::pod {

using namespace dbm;

namespace {

// Channel control goes on a message type of its own.
constexpr long MT_CHAN_CTRL = 1888;
// Running totals of CountPULS wrap below this.
constexpr int32_t PULSE_TOTAL_WRAP = 100000000;
// A jump this far ahead is a counter reset, not pulses.
constexpr int32_t PULSE_JUMP = 65000;

// The RTU's category is OR-ed into the level, so the log can tell the RTUs apart. Without a served
// RTU only the level is left.
uint16_t uRtuCode(const PodRun& run, uint16_t uLevel) {
    return static_cast<uint16_t>((run.pRtu ? run.pRtu->wCategory : 0) | uLevel);
}
// Address 0 stands in when the run has no RTU, so the reads and writes built from it need no null
// test of their own.
int32_t lServedRtu(const PodRun& run) { return run.pRtu ? run.pRtu->lAddress : 0; }
bool bPaced(const PodRun& run) { return run.pPod && run.pPod->wPace != 0; }

// Channel numbers the scan functions address: the low 16 bits, signed,
// limited to 0 to 15.
int32_t lScanChannel(int32_t l) { return std::clamp<int32_t>(static_cast<int16_t>(l & 0xFFFF), 0, 15); }

}  // namespace

namespace rtu_ctl {

// Sends the read to the database manager's queue and waits on the pod's own queue for its answer.
// m serves both ways: the request in it is gone once the answer is in. A send that fails, an
// answer that does not come and an answer that is refused or malformed each get their own code,
// because the callers turn them into different results.
ssize_t lPodReadRaw(PodRun& run, int32_t lAddress, int32_t lCount, ModuleMessage& m) {
    const DbmReadRequest q{lServedRtu(run), lAddress, lCount};
    const size_t uSend = uReadRequest(m, MT_POD_DBM, xPodExchange().port().iOwnQid(), q, false);
    AskOptions o;
    o.eFull = FullQueue::Retry;
    const ssize_t n = xPodExchange().lAskMatching(
        m, _iDbmMSQID, uSend, MSG_TEXT_MAX,
        [&](const ModuleMessage& a, ssize_t len) {
            if (!bAnswerTo(a, CMD_READ_DATA)) return false;
            // A refusal is taken before its echo is looked at, so the wait ends with it whatever
            // address it carries.
            if (bRefused(a)) return true;
            ByteReader r = a.received(static_cast<size_t>(len));
            DbmReadRequest echo;
            // An answer that echoes another address belongs to another read and is not matched.
            // One whose echo cannot be read is taken all the same and left to eJudge below, so it
            // ends as POD_READ_REFUSED.
            return !echo.bRead(r) || echo.iAddress == lAddress;
        },
        o);
    if (n == ASK_SEND_FAILED) return POD_READ_SEND;
    if (n < 0) return POD_READ_RECV;
    if (eJudge(m, n, DbmReadRequest::SIZE) != Answer::Good) return POD_READ_REFUSED;
    return n;
}

// The answer repeats the request before the data, hence the skip. plOut must hold uCount values.
// They are stored before the length is judged, so after false their content means nothing.
bool bRawWords(const ModuleMessage& m, ssize_t lLen, int32_t* plOut, size_t uCount) {
    ByteReader r = m.received(static_cast<size_t>(lLen));
    if (!r.bSkip(DbmReadRequest::SIZE)) return false;
    for (size_t k = 0; k < uCount; ++k) plOut[k] = r.i32();
    return r.bOk();
}

// The answer stays in run.pMsg, and the refusal code is read from there too. plOut needs lCount
// entries; the limit given to the walk keeps k from running past them.
int32_t lTypedConfig(PodRun& run, int32_t lAddress, int32_t* plOut, int32_t lCount) {
    const ssize_t n = lPodReadTyped(run, lAddress, lCount);
    if (n == POD_READ_SEND) return -4;
    if (n == POD_READ_RECV) return 2;
    if (n == POD_READ_REFUSED) return bRefused(*run.pMsg) ? run.pMsg->iWord0() : 2;
    ByteReader r = run.pMsg->received(static_cast<size_t>(n));
    r.bSkip(DbmReadRequest::SIZE);
    int32_t k = 0;
    eWalkReadTyped(r, [&](const TypedItem& it) {
        ByteReader v(it.value.data(), it.value.size());
        plOut[k++] = v.i32();
        return true;
    }, nullptr, static_cast<size_t>(lCount));
    // A block the answer brought only in part is no configuration.
    return k == lCount ? 0 : 2;
}

// Keeps the part of a unit not yet counted by moving the last count back. With divisor 10, last
// count 65530 and raw 25, the raw count becomes 65561 and the difference 31: 3 units, 1 pulse
// over. The new last count is 65560, stored as 24, so the next call still finds that pulse. The
// divisor must be above 0; eCountPULS tests it before the call.
int32_t lCountPulses(int32_t lRaw, int32_t (&alRegs)[3]) {
    const int32_t lDiv = alRegs[0];
    int32_t lLast = alRegs[1];
    int64_t llRaw = lRaw & 0xFFFF;
    // A raw count below the last one means the 16-bit counter went round, so a full turn is added.
    // Otherwise a jump of more than PULSE_JUMP only sets a new starting point: from 0 to 65100
    // counts no units and 65100 becomes the last count.
    if (lLast > llRaw)
        llRaw += 0x10000;
    else if (llRaw - lLast > PULSE_JUMP)
        lLast = static_cast<int32_t>(llRaw);
    const int64_t llDelta = llRaw - lLast;
    const int32_t lUnits = static_cast<int32_t>(llDelta / lDiv);
    lLast = static_cast<int32_t>(llRaw - llDelta % lDiv);
    int64_t llTotal = static_cast<int64_t>(alRegs[2]) + lUnits;
    // One subtraction is enough for a last count within 16 bits, as a call then adds fewer than
    // 65536 units. 99999998 plus 3 becomes 1.
    if (llTotal > PULSE_TOTAL_WRAP - 1) llTotal -= PULSE_TOTAL_WRAP;
    // After a turn the last count may still lie above 16 bits. It is brought back so that the next
    // raw count can be compared with it.
    if (lLast >= 0x10000) lLast -= 0x10000;
    alRegs[1] = lLast;
    alRegs[2] = static_cast<int32_t>(llTotal);
    return lUnits;
}

// State 1 becomes 0, and -1 becomes 2, the same result as a refusal; other states pass unchanged.
// The length is tested first because without an answer m holds nothing to judge.
int32_t lRtuState(const ModuleMessage& m, ssize_t lLen) {
    if (lLen < 0) return -2;
    if (bRefusedReply(m)) return 2;  // an RTU the scheduler does not know
    scan::ScanRtuStatus s;
    if (!scan::bRtuStatus(m, lLen, s)) return -2;
    if (s.iState == -1) return 2;
    if (s.iState == 1) return 0;
    return s.iState;
}

}  // namespace rtu_ctl

namespace {

using namespace rtu_ctl;

// Slot 0 enables the call and the operand addresses a block with channel, RTU and value. Two
// messages follow: the state for the channel's scan scheduler, then a request to clear the RTU's
// counters. Slot 0 ends as 0 when no send failed, -99 for a wrong type or a zero enable, -3
// without a block and -4 without a channel. -1 is a failed first send; -2 is a failed block
// request or a failed second send.
PodEnd eSetRtuVal(PodRun& run) {
    PodStack& s = _xStack;
    if (s.fLastType != PT_SINT32 || s.alStack[0] == 0) {
        const int t = s.fLastType, bOper = run.row.bOperType();
        if (bPaced(run)) vVxDiagLog(DIAG_DISPLAY, "Not RtuStatSetting %d %d %d", bOper, s.alStack[0], t);
        if (t != PT_SINT32)
            vVxDiagLog(DIAG_STATUS, "POD_SET_RTU_STAT(%u) Enable not an Integer %d", run.uRow, t);
        else if (bOper & 3)
            vVxDiagLog(DIAG_STATUS, "POD_SET_RTU_STAT(%u) Operand a RtdbAddr %d", run.uRow, bOper);
        vPutInt(0, -99);
        return PodEnd::Store;
    }
    ModuleMessage& m = *run.pMsg;
    const ssize_t n = lPodReadRaw(run, s.alStack[SLOT_OPERAND], 4, m);
    int32_t cfg[4] = {};
    if (n == POD_READ_SEND) {
        vVxDiagLog(DIAG_DISPLAY, "SET_RTU_STAT(%u) Could not msgsnd(): %m", run.uRow);
        vPutInt(0, -2);
        return PodEnd::Store;
    }
    if (n < 0 || !bRawWords(m, n, cfg, 3)) {
        vVxDiagLog(DIAG_DISPLAY, "SET_RTU_STAT(%u) Could not msgrcv(): %m", run.uRow);
        vPutInt(0, -3);
        return PodEnd::Store;
    }
    // The block is copied out of m before the next message is built there, since m is the run's
    // one buffer.
    const int32_t lChan = cfg[0], lRtu = cfg[1], lValue = cfg[2];
    const int32_t iScan = iPodFindChannel(lChan, "SCAN");
    if (iScan < 0) {
        vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "SET_RTU_STAT(%u) no Chan-%d ", run.uRow, lChan);
        vPutInt(0, -4);
        return PodEnd::Store;
    }
    if (bPaced(run)) vVxDiagLog(DIAG_DISPLAY, "SetOsVal: Chan=%d Rtu=%d Val=%d", lChan, lRtu, lValue);
    int32_t lResult = 0;
    const size_t uState = scan::uSetRtuState(m, MT_POD_DBM, scan::RtuStateSet{lRtu, lValue});
    // A failure here does not end the function. The second message is still tried, and if that
    // fails too its -2 replaces this -1.
    if (xPodExchange().iTellWithin(m, iScan, uState) != 0) {
        if (bPaced(run)) saltrune::vDiagLogEach(DIAG_STATUS, "SetOsVal: Error Send to Chan=%d", lChan);
        lResult = -1;
    }
    char sTask[16];
    // RTU 7 is looked up as "Rtu00007". Even the longest 32-bit number with its sign takes 15
    // bytes with the terminator, so the name fits.
    std::snprintf(sTask, sizeof sTask, "Rtu%05d", lRtu);
    const int32_t iTask = iPodFindChannel(lChan, sTask);
    // An RTU without a task of its own is no error here: the result of the first send stands.
    if (iTask < 0) {
        vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "SET_RTU_STAT(%u) no %s", run.uRow, sTask);
        vPutInt(0, lResult);
        return PodEnd::Store;
    }
    // The master's control thread clears the RTU's link counters.
    ByteWriter w = wStartRequest(m, MT_CONTROL, CMD_CLEAR_STATS, -1);
    scan::RtuStateSet{lRtu, lValue}.bWrite(w);
    if (xPodExchange().iTellWithin(m, iTask, uSendLen(scan::RtuStateSet::SIZE)) != 0) {
        if (bPaced(run)) vVxDiagLog(DIAG_DISPLAY, "SetOsVal: Error to Chan=%d Rtu=%s", lChan, sTask);
        lResult = -2;
    }
    vPutInt(0, lResult);
    return PodEnd::Store;
}

// The operand picks the field of the run's poll record. A slot 0 that is no integer is left as it
// is.
PodEnd ePollColum(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32) return PodEnd::Store;
    vPutInt(0, lPollField(run.pPoll, _xStack.alStack[SLOT_OPERAND]));
    return PodEnd::Store;
}

PodEnd eCkRtuStat(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32) return PodEnd::Store;
    // Only the low 16 bits count, and the result is limited: 65541 gives channel 5, 20 gives 15
    // and 65535, which reads as -1, gives 0.
    const int32_t lChan = lScanChannel(_xStack.alStack[0]);
    const int32_t lRtu = _xStack.alStack[SLOT_OPERAND];
    const int32_t iScan = iPodFindChannel(lChan, "SCAN");
    if (iScan < 0) {
        vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "GetRTUSTAT Channel not found");
        vPutInt(0, -1);
        return PodEnd::Store;
    }
    ModuleMessage m{};
    const size_t uSend = scan::uScanRequest(m, MT_POD_DBM, CMD_NODE_STAT, xPodExchange().port().iOwnQid(), lRtu);
    AskOptions o;
    o.eFull = FullQueue::Retry;
    const ssize_t n = xPodExchange().lAskMatching(
        m, iScan, uSend, 128, [](const ModuleMessage& a, ssize_t) { return bAnswerTo(a, CMD_NODE_STAT); }, o);
    const int32_t lState = lRtuState(m, n);
    // -2 means no usable answer, so there is no state to log. The pod still gets it as its result.
    if (lState != -2)
        vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), " Channel[%d] Rtu[%d] Current-Status[%d]", lChan, lRtu, lState);
    vPutInt(0, lState);
    return PodEnd::Store;
}

// Slot 0 holds the raw count and the operand addresses the three registers lCountPulses works on:
// read, counted, written back. The result is the units of this call, not the running total. -1 is
// a request not sent, -2 no usable answer and -3 a divisor of 0 or less.
PodEnd eCountPULS(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32) return PodEnd::Store;
    const int32_t lAddr = _xStack.alStack[SLOT_OPERAND];
    ModuleMessage m{};
    const ssize_t n = lPodReadRaw(run, lAddr, 3, m);
    int32_t regs[3] = {};
    if (n == POD_READ_SEND) {
        vPutInt(0, -1);
        return PodEnd::Store;
    }
    if (n < 0 || !bRawWords(m, n, regs, 3)) {
        vPutInt(0, -2);
        return PodEnd::Store;
    }
    // lCountPulses divides by this register, so 0 must not get through.
    if (regs[0] <= 0) {
        vPutInt(0, -3);
        return PodEnd::Store;
    }
    const int32_t lUnits = lCountPulses(_xStack.alStack[0], regs);
    WriteRequest q(m, MT_POD_DBM, -1, lServedRtu(run));
    q.bBlock(lAddr);
    // All three go back as one block from lAddr, in the order they were read. The divisor is
    // rewritten unchanged because it heads the block.
    for (int32_t v : regs) {
        uint8_t b[4];
        ByteWriter(b, 4).i32(v);
        q.bPoint(b, 4);
    }
    const size_t uLen = q.uFinish();
    if (uLen != 0 && xPodExchange().iTellWithin(m, _iDbmMSQID, uLen) != 0)
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_COUNT_PULSE(%u) msgsnd(): %m", run.uRow);
    vPutInt(0, lUnits);
    return PodEnd::Store;
}

// An operand other than 0 restarts the channel's stopped scans, and 0 stops them all. The result
// is the operand itself, or -1 when the channel is not found; it does not tell whether the send
// worked.
PodEnd eChanCtrl(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32) return PodEnd::Store;
    const int32_t lChan = lScanChannel(_xStack.alStack[0]);
    const int32_t lOn = _xStack.alStack[SLOT_OPERAND];
    const int32_t iScan = iPodFindChannel(lChan, "SCAN");
    if (iScan < 0) {
        vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "Chan En/Disable not found");
        vPutInt(0, -1);
        return PodEnd::Store;
    }
    ModuleMessage m{};
    const size_t uSend =
        scan::uScanRequest(m, MT_CHAN_CTRL, lOn != 0 ? CMD_RESTART_STOPPED : CMD_STOP_ALL, -1, lOn);
    vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "%s Sent to Channel[%d]", lOn != 0 ? "ENABLE" : "DISABLE", lChan);
    xPodExchange().iTellWithin(m, iScan, uSend);
    vPutInt(0, lOn);
    return PodEnd::Store;
}

// Slot 0 enables the call, and a 0 there stays as the result. Errors of lTypedConfig are handed on
// unchanged, so -4, 2 or a refusal code can appear beside the -3 and -5 set here.
PodEnd eScnChnROW(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32) {
        vPutInt(0, -5);
        return PodEnd::Store;
    }
    if (_xStack.alStack[0] == 0) return PodEnd::Store;
    int32_t cfg[2] = {};
    const int32_t r = lTypedConfig(run, _xStack.alStack[SLOT_OPERAND], cfg, 2);
    if (r != 0) {
        vPutInt(0, r);
        return PodEnd::Store;
    }
    const int32_t lChan = std::clamp(cfg[0], 0, 15);
    // Rows are configured from 1 and asked for from 0: row 5 gives index 4. Row 0 or a negative
    // one gives the first entry.
    const int32_t lIndex = cfg[1] > 0 ? cfg[1] - 1 : 0;
    const int32_t iScan = iPodFindChannel(lChan, "SCAN");
    if (iScan < 0) {
        vPutInt(0, -3);
        return PodEnd::Store;
    }
    ModuleMessage& m = *run.pMsg;
    const size_t uSend = scan::uScanRequest(m, MT_POD_DBM, CMD_SCAN_ENTRY, -1, lIndex);
    if (xPodExchange().iTellWithin(m, iScan, uSend) != 0) {
        vVxDiagLog(DIAG_DISPLAY, "ERROR: SCANNING ROW-%d Channel=%d", lIndex, lChan);
        vPutInt(0, -5);
    } else {
        vVxDiagLog(DIAG_DISPLAY, "Success SCANNING A ROW-%d Channel=%d", lIndex, lChan);
        vPutInt(0, 0);
    }
    return PodEnd::Store;
}

}  // namespace

// The field numbers are what pods carry in their operands, so an existing number must keep its
// field.
int32_t rtu_ctl::lPollField(const VirtPollRecord* p, int32_t lField) {
    if (!p) return -1;
    switch (lField) {
    case 0: return p->wSrcChannel;
    case 1: return p->wSrcRtu;
    case 2: return static_cast<int32_t>(p->uSrcAddr);
    case 3: return p->wType;
    case 4: return p->iCount;
    case 5: return static_cast<int32_t>(p->uDstAddr);
    default: return -1;
    }
}

// The index is the function number a pod calls by, so t needs at least 140 entries.
void vAddRtuControlFunctions(PodFunction* t) {
    t[101] = eSetRtuVal;
    t[103] = ePollColum;
    t[108] = eCkRtuStat;
    t[110] = eCountPULS;
    t[121] = eChanCtrl;
    t[139] = eScnChnROW;
}

}  // namespace saltrune::pod
