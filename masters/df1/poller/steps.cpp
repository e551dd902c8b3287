// The try loops of polls, writes and the Diagnostic Status request, and
// the request loop's part of them: identification first, result mapping.
#include <algorithm>
#include <chrono>
#include <optional>
#include <unistd.h>
#include <vector>

#include "df1.hpp"
#include "df1_poller.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"

namespace df1p {

Program g_program = Program::Df1;
Plc2Hooks g_plc2Hooks;

namespace {

struct HistoryEntry {
    const RtuNode* p;
    PollHistory h;
};
std::vector<HistoryEntry> g_history;  // nodes live as long as the process

uint16_t uDiagOf(const RtuNode* p, uint16_t uLevel) { return df1fam::uDiag(p, uLevel); }
// CspPoller logs at the plain level. The other programs pass the level through uDiagOf, so their
// lines depend on the RTU as well.
uint16_t uStepDiag(const RtuNode* p, uint16_t uLevel) { return bCsp() ? uLevel : uDiagOf(p, uLevel); }

// Gives -1 for CspPoller and for a node without DF1 state. The try loops hand that value to
// vGetRes and vRelRes without testing it, so both calls of a try must use the same lSem.
int32_t lSemOf(RtuNode* p) {
    if (g_program == Program::Csp) return -1;
    const df1fam::Df1State* s = df1fam::pDf1(p);
    return s ? s->iSemId : -1;
}

// The request's values as the message carries them (at most what came).
struct WriteRequest {
    int32_t lA = 0, lN = 0;
    const int32_t* plValues = nullptr;
    int32_t aBuf[MSG_PAYLOAD_ROOM / 4] = {};
};
WriteRequest g_write;

// Skips the first i32, then takes the address, the count and the values. lA and lN are stored
// before the checks, so after a refusal DF1Cmd can still log the count that did not fit.
bool bReadWrite(WriteRequest& w) {
    saltrune::ByteReader r(_pMsg->abData, MSG_PAYLOAD_ROOM);
    r.i32();
    w.lA = r.i32();
    w.lN = r.i32();
    // The comparison comes before the subtraction because the lengths are unsigned: a request
    // shorter than the header plus 12 bytes would otherwise wrap to a huge count. Part of a value
    // is dropped, so 11 bytes after the count give uHave 2, and an lN of 3 is then refused.
    const size_t uHave = master::_uRequestLen > MSG_HEAD_LEN + 12 ? (master::_uRequestLen - MSG_HEAD_LEN - 12) / 4 : 0;
    // Has to stand before the loop below, since it is what keeps lN within aBuf. A zero or
    // negative count is refused too, and testing it first makes the casts to size_t harmless.
    if (w.lN <= 0 || static_cast<size_t>(w.lN) > uHave || static_cast<size_t>(w.lN) > sizeof w.aBuf / 4) return false;
    for (int32_t i = 0; i < w.lN; ++i) w.aBuf[i] = r.i32();
    // Points into the same object, so the values stay good until the next bReadWrite on it. A
    // copied WriteRequest would still point at the buffer of the one it was copied from.
    w.plValues = w.aBuf;
    return r.bOk();
}

const char* sModelName(const RtuNode* p) {
    const df1fam::Df1State* s = df1fam::pDf1(p);
    return s && s->pModel ? s->pModel->acName : nullptr;
}

// The packed-bit values written straight into the channel database.
void vDirectWrite(const RtuNode* p, int32_t lA, int32_t lN, const int32_t* v) {
    // Without a database queue the values are dropped silently. The caller gets no result either
    // way.
    if (master::_iDbmMSQID == -1) return;
    static ModuleMessage m;
    saltrune::dbm::WriteRequest q(m, MT_REQUEST, -1, p->lAddress);
    q.bBlock(lA);
    for (int32_t i = 0; i < lN; ++i) q.bValue(v[i]);
    const size_t uSend = q.uFinish();
    if (uSend) master::xDbm().iTell(m, master::_iDbmMSQID, uSend, true);
}

// CspPoller changes the PLC's shared model row before a bit write, and
// later identifications find rows by their changed codes.
void vCspModelBeforeBits(RtuNode* p, BuildEnv& env) {
    df1fam::Df1State* s = df1fam::pDf1(p);
    PollRec rec;
    if (!s || !bCoveringRecord(env, p, g_write.lA, g_write.lN, rec)) return;
    // Records of other kinds leave the model row as it is. The write must also be covered by one
    // poll record, or the function has already returned.
    if (rec.bKind != dc::KIND_BITS && rec.bKind != dc::KIND_BITS_RMW) return;
    if (s->pModel) {
        // The order of these two tests matters: with FLAG_ONLY_RDMDWRT set, model 2 replaces the
        // 0x77 just stored. A family 3 row without either flag ends at 0x77, and with both flags
        // at 2.
        if (s->pModel->bFamily == 3 && !(env.uFlags & dc::FLAG_BOOL_BY_16)) s->pModel->bModel = 0x77;
        if (env.uFlags & dc::FLAG_ONLY_RDMDWRT) s->pModel->bModel = 2;
        vVxDiagLog(DIAG_DISPLAY, "PLC Family=0x%x Model=0x%x", s->pModel->bFamily, s->pModel->bModel);
    } else if (env.uFlags & dc::FLAG_ONLY_RDMDWRT) {
        s->pModel = &df1fam::tTarselPlc;
    }
    // xEnvFor copied the family and model before this change, so they are copied again here.
    // Without this the write would be built for the old model code.
    if (s->pModel) env.plc = PlcId{s->pModel->bFamily, s->pModel->bModel};
}

// Milliseconds of one try, for the try loops' log lines.
using Clock = std::chrono::steady_clock;
// Counts on the steady clock, so setting the system time does not disturb the figure. Fractions
// are cut off: 12.9 ms is logged as 12.
int iMsSince(Clock::time_point t) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The line held for one exchange of the main thread's where another reader
// shares it (Plc2Poller's spy); given back when the try ends.
class LineHold {
public:
    // b_ is true only if the hook exists and reports the line as taken. With no hook installed the
    // object does nothing, so the loops can create it in every program.
    explicit LineHold(RtuNode* p) : b_(g_plc2Hooks.bLineTake && g_plc2Hooks.bLineTake(p)) {}
    ~LineHold() {
        if (b_ && g_plc2Hooks.vLineGive) g_plc2Hooks.vLineGive();
    }
    // A copy would give the same line back a second time from its own destructor.
    LineHold(const LineHold&) = delete;
    LineHold& operator=(const LineHold&) = delete;

private:
    bool b_;
};

// Build, then send; the send's result, or the build's refusal.
int iSendBuilt(RtuNode* p, int iLen) {
    // A negative length is the builder's refusal and nothing is sent. A lost database becomes -5,
    // which DF1Poll treats like a failed port, while other refusals become -1.
    if (iLen < 0) return iLen == BUILD_DB_GONE ? -5 : -1;
    const int r = df1fam::iSendMsg(p, iLen);
    if (r == df1fam::SEND_PORT_FAILED) return RESULT_PORT;
    // Send failures other than the port's become -2. DF1Poll tries again after it, DF1Cmd does
    // not.
    return r == 0 ? 0 : -2;
}

}  // namespace

// Searches by node pointer and adds an empty entry at the first request for a node, so a lookup
// never fails. The reference points into the vector, and a later call for a new node can move the
// entries, so fetch it again rather than keep it.
PollHistory& xHistory(const RtuNode* p) {
    for (auto& e : g_history)
        if (e.p == p) return e.h;
    g_history.push_back({p, {}});
    return g_history.back().h;
}

// A null node or one without DF1 state counts as having no flags set.
uint32_t uFlagsOf(const RtuNode* p) {
    const df1fam::Df1State* s = p ? df1fam::pDf1(p) : nullptr;
    return s ? s->params.uFlags : 0;
}

// Gathers what the builders need to know about one RTU. The try loops call it once per try, so
// each try takes another number from uNextTransaction. The callbacks hold the bare node pointer,
// so the environment must not outlive the node.
BuildEnv xEnvFor(RtuNode* p) {
    BuildEnv e;
    const df1fam::Df1State* s = df1fam::pDf1(p);
    // Keeps the low 8 bits of the address: 5 stays 5, and 261 would become 5 as well.
    e.bDst = static_cast<uint8_t>(p->lAddress);
    e.bSrc = static_cast<uint8_t>(s ? s->params.uOwnStation : 0);
    e.wTns = df1fam::uNextTransaction();
    e.uFlags = uFlagsOf(p);
    if (s && s->pModel) e.plc = PlcId{s->pModel->bFamily, s->pModel->bModel};
    e.wCategory = p->wDiagCategory;
    e.wType = [p](int32_t a) { return wDF1_GetRtdbRegType(p, a); };
    // wGetPreviousWord returns 0 for success, which is turned into true here.
    e.bPrevWord = [p](int32_t a, uint16_t n, uint16_t& w, uint16_t& h) { return wGetPreviousWord(p, a, n, w, h) == 0; };
    e.vDirectWrite = [p](int32_t a, int32_t n, const int32_t* v) { vDirectWrite(p, a, n, v); };
    return e;
}

// Decides whether a poll may go out: 0 lets it pass, and DF1Poll returns other values to its
// caller without sending. The index counts from 1, so 0 is refused before 1 is subtracted from it.
int iVerifyDF1PollRecord(RtuNode* p, size_t uIndex1) {
    PollRec r;
    if (uIndex1 == 0 || !bPollRecAt(p, uIndex1 - 1, r)) {
        vVxDiagLog(uStepDiag(p, DIAG_DISPLAY), "Poll request not in poll table");
        return -1;
    }
    // A read count of 0 marks a continuation record. It gets its own result, 8, so that it can be
    // told from an invalid record's -1.
    if (r.wRead == 0) {
        vVxDiagLog(uStepDiag(p, DIAG_DUMP), "Refusing to act on continuation poll");
        return 8;
    }
    if (r.wRead >= r.wPoints) return 0;
    // Word records up to point 19999 hold 16 points to a word. A read count of 2 therefore covers
    // 32 points and passes, while 33 points go on to the refusal below.
    if (r.bKind == dc::KIND_WORDS && r.uPoint <= 19999 && r.wRead * 16u >= r.wPoints) return 0;
    vVxDiagLog(uStepDiag(p, DIAG_DUMP), "Read Count (%d) is less than Write Count (%d) - invalid poll record", r.wRead,
               r.wPoints);
    // With FLAG_NO_PRETEST the mismatch is logged but the poll still goes out. CspPoller does not
    // look at the flag and refuses.
    return (!bCsp() && (uFlagsOf(p) & dc::FLAG_NO_PRETEST)) ? 0 : -1;
}

// Checks the record, then makes up to lTries tries of send and receive. Results 0 and 1 end the
// loop as good. A failed port, a lost database or a request that cannot be built ends it early,
// and other results use up the next try.
int DF1Poll(RtuNode* p) {
    saltrune::ByteReader q(_pMsg->abData, 8);
    q.u16();
    const uint16_t wIndex = q.u16();
    master::_iDbmMSQID = q.i32();
    const int32_t lSem = lSemOf(p);
    const int v = iVerifyDF1PollRecord(p, wIndex);
    if (v != 0) return v;
    // Plc2Poller makes one try where the file says none: never a good poll without traffic.
    const int32_t lTries = bPlc2() ? std::max<int32_t>(p->params.lTries, 1) : p->params.lTries;
    int r = -2;
    // Tries left over, for vCountPoll below. With 3 tries and success on the second it is 1, and
    // when all three fail it is 0.
    int32_t lLeft = lTries;
    for (int32_t t = 0; t < lTries; ++t) {
        --lLeft;
        if (t > 0) vVxDiagLog(uStepDiag(p, DIAG_DISPLAY), "Communication Retry #%d", static_cast<int>(t));
        // Taken and released within each try, so the semaphore is not held between retries. Each
        // way out of the loop body must pass one vRelRes.
        master::vGetRes(lSem);
        const Clock::time_point tStart = Clock::now();
        uint8_t* out = master::_pBfr;
        // The hook may handle the poll itself, and NOT_OWN means the request is built here. wIndex
        // is at least 1 at this point, because the check above refused 0, so the subtraction
        // cannot wrap.
        const int iOwn = g_plc2Hooks.iSendOwnPoll ? g_plc2Hooks.iSendOwnPoll(p, wIndex - 1u) : NOT_OWN;
        std::optional<LineHold> hold;  // raw polls and spy answers take frames from the spy instead
        int iLen = 0;
        if (iOwn != NOT_OWN) {
            r = iOwn;
            // Makes an own poll that was refused look like a failed build: no transmit message is
            // logged and it is not tried again.
            if (iOwn == -1) iLen = -1;
        } else {
            hold.emplace(p);
            iLen = iBuildPoll(xEnvFor(p), p, wIndex - 1u, out);
            r = iSendBuilt(p, iLen);
        }
        // Another try would not help here, so the loop ends without the completion messages. The
        // serial poll count after the loop is still kept.
        if (r == RESULT_PORT || r == -5) {
            master::vRelRes(lSem);
            break;
        }
        if (r != 0) {
            if (iLen >= 0) vVxDiagLog(uStepDiag(p, DIAG_DISPLAY), "Poll transmit timeout trying RTU %d", static_cast<int>(p->lAddress));
        } else {
            // The record index, from 0, tells iRecv which poll the answer belongs to. Writes pass
            // -1 and the Diagnostic Status request -2 in its place.
            r = iRecv(p, wIndex - 1);
        }
        master::vRelRes(lSem);
        const int iMs = iMsSince(tStart);
        if (r == 0 || r == 1) {
            if (bPlc2())
                vVxDiagLog(uStepDiag(p, DIAG_DISPLAY), "Poll Successfully Completed (%d mSec)", iMs);
            else
                vVxDiagLog(uStepDiag(p, DIAG_DISPLAY), "Poll Successfully Completed");
            break;
        }
        if (iLen < 0) break;  // a request that cannot be built is not tried again
        if (r < 0) {
            if (bPlc2())
                vVxDiagLog(uStepDiag(p, DIAG_DISPLAY), "Poll Completed with ERRORS (%d mSec)", iMs);
            else
                vVxDiagLog(uStepDiag(p, DIAG_DISPLAY), "Poll Completed with ERRORS");
        }
    }
    if (p->lCircuitType == master::CIRCUIT_SERIAL) master::vCountPoll(p, lLeft);
    return r;
}

// Unpacks the message into g_write once, then builds and sends it anew for each try. Only a failed
// receive leads to another try: a build or send that fails ends the loop at once.
int DF1Cmd(RtuNode* p) {
    if (!bReadWrite(g_write)) {
        vVxDiagLog(uStepDiag(p, DIAG_ERROR), "Write request of %d values does not fit its message", static_cast<int>(g_write.lN));
        return -1;
    }
    const int32_t lSem = lSemOf(p);
    int r = bPlc2() ? -2 : 0;
    const int32_t lCmdTries = bPlc2() ? std::max<int32_t>(p->params.lTries, 1) : p->params.lTries;
    for (int32_t t = 0; t < lCmdTries; ++t) {
        master::vGetRes(lSem);
        const LineHold hold(p);
        const Clock::time_point tStart = Clock::now();
        BuildOut extra;
        BuildEnv env = xEnvFor(p);
        // Must run before iBuildWrite, since it can change both the shared model row and env.plc.
        if (bCsp()) vCspModelBeforeBits(p, env);
        const int iLen = iBuildWrite(env, p, g_write.lA, g_write.lN, g_write.plValues, master::_pBfr, extra);
        // The builder reports its choice through extra. A node without a model then keeps this
        // row, so the environment of the next request is filled from it.
        if (extra.bTarsel) {
            df1fam::Df1State* s = df1fam::pDf1(p);
            if (s && !s->pModel) s->pModel = &df1fam::tTarselPlc;
        }
        // Waits 20 ms between building and sending when the builder asks for it. The semaphore and
        // the line stay held meanwhile.
        if (extra.bPause20) usleep(20000);
        r = iSendBuilt(p, iLen);
        if (r != 0) {
            if (iLen >= 0) vVxDiagLog(uStepDiag(p, DIAG_STATUS), "Command transmit timeout");
            master::vRelRes(lSem);
            break;
        }
        r = iRecv(p, -1);
        master::vRelRes(lSem);
        if (r == 0) {
            if (bPlc2()) vVxDiagLog(uStepDiag(p, DIAG_DISPLAY), "Command Successfully Sent (%d mSec)", iMsSince(tStart));
            break;
        }
    }
    // Runs after the loop whatever r is. A message refused by bReadWrite has already returned and
    // does not get here.
    if (!bCsp() && (uFlagsOf(p) & dc::FLAG_SAVE_CMD)) wSaveCmdValues(p);
    return r;
}

int DF1DiagStat(RtuNode* p) {
    const int32_t lTries = bPlc2() ? std::max<int32_t>(p->params.lTries, 1) : p->params.lTries;
    // With no tries configured nothing is sent, and the negative result makes iEnginePoll and
    // iEngineWrite count the identification as failed.
    if (lTries <= 0) return -1;
    const int32_t lSem = lSemOf(p);
    int r = -2;
    for (int32_t t = 0; t < lTries; ++t) {
        master::vGetRes(lSem);
        const LineHold hold(p);
        r = df1fam::iSendDiagStatCmd(p);
        if (r != 0) {
            vVxDiagLog(uStepDiag(p, DIAG_DISPLAY), "Diagnostic Status Command transmit timeout");
            master::vRelRes(lSem);
            if (r == df1fam::SEND_PORT_FAILED) r = RESULT_PORT;
            break;
        }
        r = iRecv(p, -2);
        master::vRelRes(lSem);
        if (r == 0) break;
    }
    return r;
}

// Turns a request's result into the error code and text for its sender. Results without a case of
// their own, such as -2, -5 and 8, are reported as a time-out. The port text keeps a %d for the
// RTU number.
master::ResultError xDf1ResultError(int iResult) {
    switch (iResult) {
    case 3: return {ERR_DATA, "Poll response data error"};
    case 4: return {ERR_FRAMING, "Poll response framing error"};
    case -1: return {ERR_INVALID, "Invalid poll request"};
    case RESULT_PORT: return {ERR_DEVICE, "Port of RTU %d could not be opened"};
    default: return {ERR_INVALID, "Poll timeout"};
    }
}

namespace {

// True before the first counted request and after a failed one. An RTU that stopped answering is
// thus identified again before its next poll or write.
bool bUnidentified(const RtuNode* p) {
    const PollHistory& h = xHistory(p);
    return h.lRequests == 0 || h.lLastResult != 0;
}

int iEnginePoll(RtuNode* p) {
    saltrune::ByteReader q(_pMsg->abData, 8);
    q.u16();
    const uint16_t wIndex = q.u16();
    const int32_t iQid = q.i32();
    // The family's queue id is taken from the first request and then kept, while
    // master::_iDbmMSQID below follows each request.
    if (df1fam::_lDbmMSQID == -1) {
        df1fam::_lDbmMSQID = iQid;
        vVxDiagLog(uStepDiag(p, DIAG_DISPLAY), "Storing to DbmMSQID=%d", static_cast<int>(iQid));
    }
    master::_iDbmMSQID = iQid;
    // The test for wIndex above 0 keeps the subtraction from wrapping, because the index has not
    // been verified yet at this point.
    const bool bSkip = g_plc2Hooks.bSkipIdentify && wIndex > 0 && g_plc2Hooks.bSkipIdentify(p, wIndex - 1u);
    if (bUnidentified(p) && !bSkip) {
        vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Diagnostic Status Command to RTU %d", static_cast<int>(p->lAddress));
        const int r = DF1DiagStat(p);
        // Returns before the history is touched, so the RTU still counts as unidentified and the
        // next poll starts with identification again.
        if (r < 0) return r;
    }
    if (const char* sModel = sModelName(p))
        vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Poll Command to RTU %d <%s> (poll index - %d)", static_cast<int>(p->lAddress),
                   sModel, wIndex);
    else
        vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Poll Command to RTU %d (poll index - %d)", static_cast<int>(p->lAddress),
                   wIndex);
    const int r = DF1Poll(p);
    PollHistory& h = xHistory(p);
    // Result 1 is stored as 0, since both are good polls. The caller still receives the 1.
    h.lLastResult = (r == 0 || r == 1) ? 0 : r;
    ++h.lRequests;
    return r;
}

int iEngineWrite(RtuNode* p) {
    // Skips the message's first 4 bytes. The 24 bytes read are the address, the count and up to
    // four values for the failure line.
    saltrune::ByteReader q(_pMsg->abData + 4, 24);
    const int32_t lA = q.i32();
    const int32_t lN = q.i32();
    if (bUnidentified(p)) {
        const PollHistory& h = xHistory(p);
        if (bCsp())
            vVxDiagLog(DIAG_DISPLAY, "Diagnostic Status Command to RTU %d", static_cast<int>(p->lAddress));
        else
            vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Diagnostic Status Command to RTU %d %d/%d", static_cast<int>(p->lAddress),
                       static_cast<int>(h.lRequests), static_cast<int>(h.lLastResult));
        const int r = DF1DiagStat(p);
        if (r < 0) {
            int32_t v[4] = {};
            // A write of two values logs them followed by two zeros.
            for (int i = 0; i < 4 && i < lN; ++i) v[i] = q.i32();
            vVxDiagLog(bCsp() ? DIAG_STATUS : uDiagOf(p, DIAG_STATUS), "FAIL WRITE RTU %d @ %d/%d - x%x,x%x,x%x,x%x",
                       static_cast<int>(p->lAddress), static_cast<int>(lA), static_cast<int>(lN), static_cast<unsigned>(v[0]),
                       static_cast<unsigned>(v[1]), static_cast<unsigned>(v[2]), static_cast<unsigned>(v[3]));
            if (!bPlc2()) return r;
            // Plc2Poller writes all the same: the RTU counts as polled once, so
            // its next request is not held up by another identification.
            const size_t uHave = ModuleMessage::uHave(master::_uRequestLen);
            vVxDiagHex(uDiagOf(p, DIAG_STATUS), _pMsg->abData, static_cast<uint16_t>(std::min<size_t>(uHave, 12 + 16)));
            PollHistory& hw = xHistory(p);
            ++hw.lRequests;
            hw.lLastResult = 0;
        }
    }
    const char* sModel = sModelName(p);
    if (bCsp()) {
        if (sModel)
            vVxDiagLog(DIAG_DISPLAY, "Write data to RTU %d <%s>", static_cast<int>(p->lAddress), sModel);
        else
            vVxDiagLog(DIAG_DISPLAY, "Write data to RTU %d ", static_cast<int>(p->lAddress));
    } else if (sModel) {
        vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Write data to RTU %d <%s> @%d for %d", static_cast<int>(p->lAddress), sModel,
                   static_cast<int>(lA), static_cast<int>(lN));
    } else {
        vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Write data to RTU %d @%d for %d", static_cast<int>(p->lAddress),
                   static_cast<int>(lA), static_cast<int>(lN));
    }
    // The write's own result is not entered in the history, unlike a poll's.
    return DF1Cmd(p);
}

}  // namespace

// Idle TCP connections of the other RTUs are aged around every request.
int iDf1EnginePoll(RtuNode* p) { return df1fam::iAgedRequest(p, iEnginePoll); }
int iDf1EngineWrite(RtuNode* p) { return df1fam::iAgedRequest(p, iEngineWrite); }

}  // namespace df1p
