/*
 * Executes the tokens of one script line against a row's state and a small int32 stack, and turns
 * some of them into requests to the database, the RTU's task and the scan task. lExecuteTokens
 * builds an Exec for the line, whose lRun feeds each code and its operand to vItem for dispatch.
 * Stack cells, string and clock fields live in the engine and the slots in the RowState, so they
 * outlast the line; float mode, assign mark and end mark do not. Requests and answers share the
 * context's message, so an answer must be used before the next request is built. Most failures set
 * ErrorCode and let the line run on.
 */
#include "scripts/rpn_exec.hpp"

#include <sched.h>
#include <sys/time.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "handlers/row_checks.hpp"
#include "rtu/rtu_requests.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/crc16.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/clients/scan_client.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::automation {

// Hands the tokenizer the tag table and row numbers now set on the engine, so the caller must set
// _psTagNames and pCtx first. Without a context the numbers keep ScanRow's defaults.
ScanRow ScriptEngine::xScanRow() const {
    ScanRow r;
    r.pTags = _psTagNames;
    if (pCtx) {
        r.uRowNum = pCtx->uRowNum;
        r.uRowNdx = pCtx->uRowNdx;
    }
    return r;
}

// One engine is built on the first call and shared by its users, so its pointers and string belong
// to whichever row ran last until a pass sets them again.
ScriptEngine& xModuleEngine() {
    static ScriptEngine eng;
    return eng;
}

namespace {

using dbm::PT_REAL32;
using dbm::PT_STRING256;
using dbm::PT_STRING32;

// The request in m and its answer within the context's bound; the
// answer's length or an ASK_ code. A wait that ran out is logged and
// counted like every other of the main thread.
ssize_t lAsk(AutomationContext& ctx, ModuleMessage& m, int32_t lQid, size_t uSend, size_t uLimit = MSG_TEXT_MAX) {
    AskOptions o;
    o.eFull = FullQueue::Retry;
    o.bHoldRequests = true;
    // Copied out because the answer is received into the same m, while the matcher and the log
    // line still need the command that was asked.
    const uint32_t uCmd = m.uCmd;
    const ssize_t n = ctx.xExchange.lAskMatching(
        m, lQid, uSend, uLimit, [uCmd](const ModuleMessage& a, ssize_t) { return bAnswerFor(a, uCmd); }, o);
    // A failed send goes back uncounted and without a log line here; the other negative results
    // raise uFailedRequests.
    if (n == ASK_SEND_FAILED || n >= 0) return n;
    ++ctx.uFailedRequests;
    vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: script request 0x%x to %d: no answer within %d ms Row=%d", uCmd,
               lQid, ctx.xExchange.lWaitMs(), ctx.uRowNum);
    return n;
}

// A REAL32 as an int32 toward zero, held to the int32 range (NaN gives 0).
int32_t lTrunc(float f) {
    // NaN fails both range comparisons below and would reach the cast, where converting it is
    // undefined.
    if (std::isnan(f)) return 0;
    // 2147483648 is a power of two and exact as a float, while INT32_MAX is not, hence the >=
    // test. So 3.9 gives 3, -3.9 gives -3 and 3e9 gives 2147483647.
    if (f >= 2147483648.0f) return INT32_MAX;
    if (f <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(f);
}
// Stack cells are int32, so a REAL32 lies in one as its bit pattern: 1.0 is held as 1065353216.
// These two convert between the views without changing a bit, unlike lTrunc, which converts the
// value.
float fBits(int32_t l) { return std::bit_cast<float>(l); }
int32_t lBits(float f) { return std::bit_cast<int32_t>(f); }

bool bIntegerType(uint32_t t) { return (t >= 1 && t <= 9) || t == 16 || t == 17; }

// The first four bytes of a value, little-endian (for the 64-bit types
// their low half); 0 when it has fewer.
int32_t lFirstWord(std::span<const uint8_t> v) {
    ByteReader r(v);
    const int32_t l = r.i32();
    return r.bOk() ? l : 0;
}

// The run of a single line. It keeps references into the engine, context, row and state, and its
// constructor dereferences the engine's pointers, so lExecuteTokens checks them before building
// one.
class Exec {
public:
    Exec(ScriptEngine& e, std::span<const int32_t> tok, uint8_t& flag)
        : e_(e), ctx_(*e.pCtx), row_(*e.pRow), st_(*e.pState), tok_(tok), flag_(flag) {}

    int32_t lRun() {
        // Only the depth is reset. The cells keep what the last line left in them, and INHIBTST on
        // an empty stack reads the bottom one.
        e_._lStackNdx = 0;
        for (i_ = 0; i_ < tok_.size() && !bEnd_;) {
            const int32_t lCode = tok_[i_++];
            int32_t lOp = 0;
            // A code that needs an operand but ends the line gets 0 instead of a read past the
            // span.
            if (bHasOperand(lCode)) lOp = i_ < tok_.size() ? tok_[i_++] : 0;
            vItem(lCode, lOp);
        }
        return bFloat_ ? 1 : 0;
    }

private:
    // ------------------------------------------------------------ stack
    size_t uDepth() const {
        // The index lives in the engine as a signed number, so it is held to 0 to STACK_ENTRIES
        // here before it is used to address a cell.
        const int32_t n = e_._lStackNdx;
        return n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), STACK_ENTRIES);
    }
    void vSetDepth(size_t n) { e_._lStackNdx = static_cast<int32_t>(n); }
    // Callers check the depth first; the guard keeps every index inside.
    int32_t& top() { return e_._alStack[uDepth() > 0 ? uDepth() - 1 : 0]; }
    int32_t& second() { return e_._alStack[uDepth() > 1 ? uDepth() - 2 : 0]; }
    // On an empty stack 0 - 1 wraps and is stored as -1, which uDepth reads as 0 again.
    void vPop() { vSetDepth(uDepth() - 1); }
    // On a full stack the value is dropped and ErrorCode set, but the line goes on; callers that
    // must not act without room test the depth beforehand.
    bool bPush(int32_t v) {
        if (uDepth() >= STACK_ENTRIES) {
            vVxDiagLog(ctx_.uRowCode(DIAG_STATUS), "ERR: Stack full (%d entries) Row=%d",
                       static_cast<int>(STACK_ENTRIES), ctx_.uRowNum);
            st_.ErrorCode = ERR_STACK_FULL;
            return false;
        }
        e_._alStack[uDepth()] = v;
        vSetDepth(uDepth() + 1);
        return true;
    }
    // At least n entries for the item, else its error code.
    bool bNeed(size_t n, int32_t lCode) {
        // A shortage makes the item do nothing, while the tokens after it still run.
        if (uDepth() >= n) return true;
        vVxDiagLog(ctx_.uRowCode(DIAG_STATUS), "ERR: Not enough Stack entries (%d) for token %d Row=%d",
                   static_cast<int>(uDepth()), lCode, ctx_.uRowNum);
        st_.ErrorCode = ERR_STACK_LOW;
        return false;
    }
    // Cuts the stack to its bottom entry (one entry, as it was).
    void vCutToOne() { vSetDepth(1); }
    // Takes the assign mark.
    bool bTakeMark() {
        // ASSIGN comes between the value and its target: 5, ASSIGN, VAR 3 pushes 5, sets the mark,
        // and VAR takes it and stores. Taking clears the mark, so one ASSIGN serves one target.
        const bool b = bMark_;
        bMark_ = false;
        return b;
    }
    // A slot index outside 0 to 9 touches nothing.
    bool bSlot(int32_t lIdx, const char* sWhat) {
        if (lIdx >= 0 && lIdx < static_cast<int32_t>(ROW_SLOTS)) return true;
        vVxDiagLog(ctx_.uRowCode(DIAG_STATUS), "ERR: %s index out of range %d Row=%d", sWhat, lIdx, ctx_.uRowNum);
        st_.ErrorCode = ERR_INDEX;
        // The mark is dropped with the refused item, or the next slot in the line would be written
        // instead.
        bMark_ = false;
        return false;
    }
    // Seconds since the epoch, or whatever fnNow supplies when it is set.
    uint32_t uNow() const { return e_.fnNow ? e_.fnNow() : static_cast<uint32_t>(std::time(nullptr)); }
    // With no entry the queue is -1, which wMyGetDataType answers without sending a query.
    int32_t lDbm() const { return e_.pEntry ? e_.pEntry->dbm.iKnown() : -1; }
    int32_t lProt() const { return e_.pEntry ? e_.pEntry->prot.iKnown() : -1; }
    int32_t lRtu() const { return row_.lRtu; }
    uint16_t uCode(uint16_t uLevel) const { return ctx_.uRowCode(uLevel); }
    int iRow() const { return ctx_.uRowNum; }
    // The next tokens, as the GET of a REAL32 looks at them.
    int32_t lAhead(size_t k) const { return i_ + k < tok_.size() ? tok_[i_ + k] : TK_END; }

    // ------------------------------------------------------------ items
    void vItem(int32_t lCode, int32_t lOp) {
        switch (lCode) {
            case TK_INT: bPush(lOp); break;
            case TK_REAL:
                // The bottom entry sets the mode: a REAL that finds the stack empty turns the line
                // to float, and nothing turns it back before the line ends. The operand already
                // holds the float's bits, so it is pushed unchanged.
                if (uDepth() == 0) bFloat_ = true;
                bPush(lOp);
                break;
            case TK_VAR: vIntSlot(st_.Vars, lOp, "VAR", lCode); break;
            case TK_MBUF: vIntSlot(st_.MBuf, lOp, "MBUF", lCode); break;
            case TK_FBUF: vFbuf(lOp, lCode); break;
            case TK_TIMER: vTimer(lOp, lCode); break;
            case TK_TRIG:
                if (!bSlot(lOp, "TRIG")) break;
                // The store is refused but the element is still pushed, so the item acts as a
                // plain read.
                vRefuseStore("ERR: Cannot output to TrigRegs[] element", false);
                bPush(st_.Trigs[lOp]);
                break;
            case TK_PARM:
                // PARM only logs the top entry; the stack stays as it is.
                if (!bSlot(lOp, "PARM") || !bNeed(1, lCode)) break;
                vVxDiagLog(uCode(DIAG_DISPLAY), "PARM=%d=%d Row=%d", lOp, top(), iRow());
                break;
            case TK_STRING:
                // Puts the line's own literal back after something else, such as a GET of a text
                // point, has replaced the string, and marks it as literal again so that CALL
                // accepts it.
                if (e_._sGlobalString.bLineLiteral)
                    e_._sGlobalString.vSet(e_._sGlobalString.sLineLiteral,
                                           strnlen(e_._sGlobalString.sLineLiteral, sizeof e_._sGlobalString.sLineLiteral),
                                           true);
                break;
            case TK_RUN:
            case TK_DOT: break;
            case TK_JUMP: vJump(lOp); break;
            case TK_ABORT:
            case TK_SUCCESS:
                // With an empty stack the item acts unconditionally, otherwise only on a nonzero
                // top. After 7, 5, GT the top is -1 and the line ends; after 3, 5, GT it is 0 and
                // the next token runs.
                if (uDepth() == 0 || top() != 0) {
                    flag_ = lCode == TK_ABORT ? ROW_FLAG_ABORT : ROW_FLAG_SUCCESS;
                    bEnd_ = true;
                }
                break;
            case TK_GENRPT:
                // Takes no condition from the stack. The rest of the line is skipped, and
                // vCustomLogicPass writes the report and goes on with the next line.
                flag_ = ROW_FLAG_REPORT;
                bEnd_ = true;
                break;
            case TK_GET: vGet(); break;
            case TK_PUT: vPut(); break;
            case TK_WRITE: vWrite(); break;
            case TK_MESSAGE:
                vVxDiagLog(uCode(DIAG_DISPLAY), "%s (Var0 to Var9) => %d %d %d %d %d %d %d %d %d %d Row=%d",
                           e_._sGlobalString.s, st_.Vars[0], st_.Vars[1], st_.Vars[2], st_.Vars[3], st_.Vars[4],
                           st_.Vars[5], st_.Vars[6], st_.Vars[7], st_.Vars[8], st_.Vars[9], iRow());
                break;
            case TK_ADD:
            case TK_SUB:
            case TK_MUL:
            case TK_DIV:
            case TK_EQ:
            case TK_NE:
            case TK_GT:
            case TK_LT:
            case TK_GE:
            case TK_LE:
            case TK_BAND:
            case TK_BOR:
            case TK_LAND:
            case TK_LOR: vBinary(lCode); break;
            case TK_ASSIGN: bMark_ = true; break;
            case TK_NOT:
                // True is -1, as in the comparisons, so a second NOT turns any nonzero value into
                // -1 and not back into itself.
                if (bNeed(1, lCode)) top() = top() == 0 ? -1 : 0;
                break;
            case TK_CALL: vCall(); break;
            case TK_DEBUG: {
                // Prints the five lowest cells whatever the depth, so those above the current
                // depth show leftovers of earlier work.
                const int32_t* s = e_._alStack;
                vVxDiagLog(uCode(DIAG_STATUS), "< %s, Stack=> %d, %d, %d, %d, %d > Row=%d", e_._sGlobalString.s, s[0],
                           s[1], s[2], s[3], s[4], iRow());
                sched_yield();
                break;
            }
            case TK_ERROR:
                // No item clears ErrorCode when it succeeds, so a code stays until another failure
                // replaces it or the script stores over it, for example with 0, ASSIGN, ERROR.
                if (bTakeMark()) {
                    if (bNeed(1, lCode)) st_.ErrorCode = top();
                } else {
                    bPush(st_.ErrorCode);
                }
                break;
            case TK_MGET: vMget(); break;
            case TK_DIFF: vDiff(); break;
            case TK_COPY:
                // Takes the snapshot that DIFF later compares MBUF with. The top entry is
                // overwritten by the slot count, 10, and an empty stack gets one entry to hold it.
                std::copy_n(st_.MBuf, ROW_SLOTS, st_.PBuf);
                if (uDepth() == 0) vSetDepth(1);
                top() = static_cast<int32_t>(ROW_SLOTS);
                break;
            case TK_DATREG: vRowValue(row_.lData, "ERR: Cannot output to DataReg Table element", true); break;
            case TK_TRIGWRAP: vRowValue(row_.lTimeWrap, "ERR: Cannot output to TrigWrap Table element", true); break;
            case TK_INHIBREG: vRowValue(row_.lInhibit, "ERR: Cannot output to InhibReg Table Element", true); break;
            case TK_RPTNDX: vRowValue(row_.lReport, "ERR: Cannot output to ReportNdx Table element", true); break;
            case TK_TRIGVAL: vRowValue(row_.lTrigVal, "ERR: Cannot output to TrigVal Table element", false); break;
            case TK_TRIGREG: vRowValue(row_.lTrigReg, "ERR: Cannot output to TrigRegs Table element", false); break;
            case TK_INHIBTST: vInhibitTest(); break;
            case TK_TGET: vTget(); break;
            case TK_CRC: vCrc(); break;
            case TK_SHIFT: vShift(); break;
            case TK_MBWRITE: vMbWrite(); break;
            // The clock items read the fields filled by the last CLOCK item, not the present time.
            // The fields sit in the engine, so they stay until the next CLOCK, whichever row runs
            // it.
            case TK_YEAR: vClockField(CK_YEAR); break;
            case TK_MONTH: vClockField(CK_MONTH); break;
            case TK_DAY: vClockField(CK_DAY); break;
            case TK_HOUR: vClockField(CK_HOUR); break;
            case TK_MINUTE: vClockField(CK_MINUTE); break;
            case TK_SECOND: vClockField(CK_SECOND); break;
            case TK_MSEC: vClockField(CK_MSEC); break;
            case TK_EPOCH: vClockField(CK_EPOCH); break;
            case TK_WDAY: vClockField(CK_WDAY); break;
            case TK_CLOCK: vClock(); break;
            case TK_POLL: vPoll(); break;
            default: break;  // an unknown code does nothing
        }
    }

    // VAR, MBUF: push, or store the top after "=".
    void vIntSlot(int32_t* alSlots, int32_t lIdx, const char* sWhat, int32_t lCode) {
        if (!bSlot(lIdx, sWhat)) return;
        if (bTakeMark()) {
            if (bNeed(1, lCode)) alSlots[lIdx] = top();
        } else {
            bPush(alSlots[lIdx]);
        }
    }

    void vFbuf(int32_t lIdx, int32_t lCode) {
        if (!bSlot(lIdx, "FBUF")) return;
        // The mode is settled before the value is touched, since both branches below depend on it.
        if (uDepth() == 0) bFloat_ = true;
        if (bTakeMark()) {
            // In float mode the cell's bits are the value; in integer mode the number is
            // converted, so 7 is stored as 7.0. Reading mirrors this, and 2.9 comes back as 2 in
            // integer mode.
            if (bNeed(1, lCode)) st_.FBuf[lIdx] = bFloat_ ? fBits(top()) : static_cast<float>(top());
        } else {
            bPush(bFloat_ ? lBits(st_.FBuf[lIdx]) : lTrunc(st_.FBuf[lIdx]));
        }
    }

    // A slot holds the end time, not the remaining time. Storing 30 at second 1000 keeps 1030; a
    // read at 1010 pushes 20, and from 1030 on it pushes 0.
    void vTimer(int32_t lIdx, int32_t lCode) {
        if (!bSlot(lIdx, "TIMER")) return;
        const uint32_t uNowS = uNow();
        if (bTakeMark()) {
            if (bNeed(1, lCode)) st_.Timers[lIdx] = uNowS + static_cast<uint32_t>(top());
        } else {
            const uint32_t uEnd = st_.Timers[lIdx];
            bPush(uEnd >= uNowS ? static_cast<int32_t>(uEnd - uNowS) : 0);
        }
    }

    // Row values are read-only to scripts: a store is refused and logged.
    void vRefuseStore(const char* sMsg, bool bWithRow) {
        // The mark is taken even though nothing is stored, so it can't fall on a later slot.
        // Without a mark this does nothing, and callers push the row's value in either case.
        if (!bTakeMark()) return;
        if (bWithRow)
            vVxDiagLog(uCode(DIAG_STATUS), "%s Row=%d", sMsg, iRow());
        else
            vVxDiagLog(uCode(DIAG_STATUS), "%s", sMsg);
    }
    void vRowValue(int32_t lValue, const char* sMsg, bool bWithRow) {
        vRefuseStore(sMsg, bWithRow);
        bPush(lValue);
    }

    void vClockField(ClockField k) {
        // An assignment to a clock field is ignored: the mark is dropped and nothing is pushed.
        if (bTakeMark()) return;
        bPush(e_._alTimes[k]);
    }

    // Fills the engine's clock fields from a single reading, so date, time and milliseconds belong
    // to the same instant. Fields are local time, with months from 1 to 12 and Sunday as weekday
    // 0.
    void vClock() {
        if (bTakeMark()) return;
        timeval tv{};
        gettimeofday(&tv, nullptr);
        const time_t t = tv.tv_sec;
        tm lt{};
        localtime_r(&t, &lt);
        e_._alTimes[CK_YEAR] = lt.tm_year + 1900;
        e_._alTimes[CK_MONTH] = lt.tm_mon + 1;
        e_._alTimes[CK_DAY] = lt.tm_mday;
        e_._alTimes[CK_HOUR] = lt.tm_hour;
        e_._alTimes[CK_MINUTE] = lt.tm_min;
        e_._alTimes[CK_SECOND] = lt.tm_sec;
        e_._alTimes[CK_MSEC] = static_cast<int32_t>(tv.tv_usec / 1000);
        e_._alTimes[CK_EPOCH] = static_cast<int32_t>(tv.tv_sec);
        e_._alTimes[CK_WDAY] = lt.tm_wday;
        bPush(CK_FIELDS - 1);
    }

    // The left operand is the deeper entry: 7, 2, SUB gives 5. The top is popped and the result
    // overwrites the left operand, so both values are copied before the pop.
    void vBinary(int32_t lCode) {
        if (!bNeed(2, lCode)) return;
        const int32_t a = second();
        const int32_t b = top();
        vPop();
        int32_t& r = top();
        // Relies on ADD, SUB, MUL and DIV having adjacent code numbers in that order. Inserting
        // another code between them would send it down the float path, whose default case divides.
        const bool bArith = lCode >= TK_ADD && lCode <= TK_DIV;
        if (bArith && bFloat_) {
            const float fa = fBits(a), fb = fBits(b);
            switch (lCode) {
                case TK_ADD: r = lBits(fa + fb); break;
                case TK_SUB: r = lBits(fa - fb); break;
                case TK_MUL: r = lBits(fa * fb); break;
                default:
                    // Division by zero gives 0 and an error code instead of an infinity, and -0.0
                    // is caught too because it compares equal to 0.0.
                    if (fb == 0.0f) {
                        r = 0;
                        st_.ErrorCode = ERR_DIV_ZERO;
                    } else {
                        r = lBits(fa / fb);
                    }
                    break;
            }
            return;
        }
        // Integer arithmetic wraps; the one quotient past int32 wraps too.
        const uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
        switch (lCode) {
            case TK_ADD: r = static_cast<int32_t>(ua + ub); break;
            case TK_SUB: r = static_cast<int32_t>(ua - ub); break;
            case TK_MUL: r = static_cast<int32_t>(ua * ub); break;
            case TK_DIV:
                if (b == 0) {
                    r = 0;
                    st_.ErrorCode = ERR_DIV_ZERO;
                } else {
                    // Divided in 64 bits because -2147483648 / -1 is 2147483648, which does not
                    // fit in int32 and would be undefined there. The casts wrap it back to
                    // -2147483648.
                    r = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(a) / b));
                }
                break;
            // True has all bits set, so BAND and BOR also combine comparison results: -1 BAND 5 is
            // 5, and 0 BAND 5 is 0.
            case TK_EQ: r = a == b ? -1 : 0; break;
            case TK_NE: r = a != b ? -1 : 0; break;
            case TK_GT: r = a > b ? -1 : 0; break;
            case TK_LT: r = a < b ? -1 : 0; break;
            case TK_GE: r = a >= b ? -1 : 0; break;
            case TK_LE: r = a <= b ? -1 : 0; break;
            case TK_BAND: r = a & b; break;
            case TK_BOR: r = a | b; break;
            case TK_LAND: r = (a != 0 && b != 0) ? -1 : 0; break;
            case TK_LOR: r = (a != 0 || b != 0) ? -1 : 0; break;
            default: break;
        }
    }

    // Only records the target in _pNewCodePtr; vCustomLogicPass acts on it after the line. The
    // tokens that follow still run, and a later successful JUMP on the same line replaces the
    // target. An empty stack ends the line with no jump, and a zero top lets it run on.
    void vJump(int32_t lLabel) {
        if (uDepth() == 0) {
            bEnd_ = true;
            return;
        }
        if (top() == 0 || !e_._pStartLogic) return;
        char sFind[32];
        std::snprintf(sFind, sizeof sFind, "LABEL_%d:", lLabel);
        // The search begins at the script's start, so labels before and after the jump are both
        // found, and the first match wins. The colon in the pattern keeps LABEL_1 from matching
        // LABEL_12.
        const char* p = std::strstr(e_._pStartLogic, sFind);
        if (!p) {
            vVxDiagLog(DIAG_STATUS, "'%s' Search Failed????", sFind);
            return;
        }
        // Past the label, its colon and one separator, never past the text.
        const size_t uLeft = std::strlen(p);
        // For "LABEL_3:" nine is eight characters plus the separator. If the label ends the text,
        // uLeft is 8 and the pointer rests on the terminating zero.
        e_._pNewCodePtr = p + std::min<size_t>(9, uLeft);
    }

    // ----------------------------------------------------- the database
    void vGet() {
        if (uDepth() == 0) {
            vVxDiagLog(uCode(DIAG_STATUS), "ERR: Stack empty for Read from RTDB Row=%d", iRow());
            st_.ErrorCode = ERR_STACK_EMPTY;
            return;
        }
        const int32_t lAddr = top();
        ModuleMessage& m = ctx_.msg();
        const size_t uSend =
            dbm::uReadRequest(m, MT_SCRIPT, ctx_.port().iOwnQid(), dbm::DbmReadRequest{lRtu(), lAddr, 1}, true);
        const ssize_t n = lAsk(ctx_, m, lDbm(), uSend);
        if (n == ASK_SEND_FAILED) {
            vVxDiagLog(uCode(DIAG_STATUS), "'GET' ERROR msgsnd() to %d/%d", lRtu(), lAddr);
            st_.ErrorCode = ERR_GET_SEND;
            return;
        }
        // The refusal mark is looked at only once the answer is long enough; its first word is
        // then the error code, passed on to the script unchanged.
        if (n >= 16 && bRefused(m)) {
            const int32_t lErr = m.received(static_cast<size_t>(n)).i32();
            vVxDiagLog(uCode(DIAG_STATUS), "'GET' CmdError Flag Code=%d", lErr);
            st_.ErrorCode = lErr;
            return;
        }
        // A negative n must not reach the size_t cast, where it would become a huge length; the
        // reader then gets nothing and bOk fails below.
        ByteReader rd(m.abData, n > 0 ? ModuleMessage::uSent(static_cast<size_t>(n)) : 0);
        // The answer repeats the request ahead of the data, so the type descriptor is found only
        // after skipping it.
        rd.bSkip(dbm::DbmReadRequest::SIZE);
        const uint32_t uType = dbm::PointDescriptor::uType(rd.u32());
        if (n < 16 || !rd.bOk()) {
            vVxDiagLog(uCode(DIAG_STATUS), "'GET' ERROR msgrcv(%d) from %d/%d", static_cast<int>(n), lRtu(), lAddr);
            st_.ErrorCode = ERR_GET_SHORT;
            return;
        }
        if (bIntegerType(uType)) {
            top() = lFirstWord(rd.sView(std::min<size_t>(4, rd.uLeft())));
        } else if (uType == PT_REAL32) {
            const float f = fBits(lFirstWord(rd.sView(std::min<size_t>(4, rd.uLeft()))));
            // The fraction survives only when the value goes straight into an FBUF. With 2.75
            // read, ASSIGN and FBUF next keep 2.75 and turn the line to float; otherwise the top
            // becomes 2.
            if (lAhead(0) == TK_ASSIGN && lAhead(1) == TK_FBUF) {
                bFloat_ = true;
                top() = lBits(f);
            } else {
                top() = lTrunc(f);
            }
        } else if (uType == PT_STRING32 || uType == PT_STRING256) {
            const size_t uMax = uType == PT_STRING32 ? 32 : 256;
            const std::span<const uint8_t> v = rd.sView(std::min(uMax, rd.uLeft()));
            const char* p = reinterpret_cast<const char*>(v.data());
            // The length is limited by the type and by the bytes received, as a full field may
            // have no terminating zero. The false marks the text as data, which CALL will not run.
            e_._sGlobalString.vSet(p, strnlen(p, v.size()), false);
            // The text itself goes to the engine's string; the script sees -32 or -256 on the
            // stack, telling which kind of text arrived.
            top() = uType == PT_STRING32 ? -32 : -256;
        } else {
            vVxDiagLog(uCode(DIAG_DISPLAY), "WARN: Expected INTEGER,REAL32,STRING but got %d Row=%d",
                       static_cast<int>(uType), iRow());
            st_.ErrorCode = ERR_GET_TYPE;
        }
    }

    // The value word of a write: a REAL32 point takes the integer as REAL32.
    int32_t lValueFor(int32_t lAddr, int32_t lValue) {
        // The type query is an exchange of its own in the shared message, so this must finish
        // before the write is built. If the type can't be learned the value goes out unchanged.
        if (wMyGetDataType(ctx_, lRtu(), lAddr, lDbm()) == PT_REAL32) return lBits(static_cast<float>(lValue));
        return lValue;
    }

    // One CMD_WRITE_DATA of one value; the answer's length or an ASK_ code.
    ssize_t lWriteOne(int32_t lQid, int32_t lAddr, int32_t lValue) {
        ModuleMessage& m = ctx_.msg();
        dbm::WriteRequest w(m, MT_SCRIPT, ctx_.port().iOwnQid(), lRtu());
        w.bBlock(lAddr);
        w.bValue(lValue);
        return lAsk(ctx_, m, lQid, w.uFinish());
    }

    // Expects the address below the value. The value is popped before the exchange, which leaves
    // the address on top for the failure paths, and success replaces it with 0.
    void vPut() {
        if (uDepth() < 2) {
            vVxDiagLog(uCode(DIAG_STATUS), "ERR: Not enough Stack Parms (Addr, Value) for PUT to RTDB Row=%d", iRow());
            st_.ErrorCode = ERR_PUT_STACK;
            return;
        }
        const int32_t lAddr = second();
        const int32_t lValue = lValueFor(lAddr, top());
        vPop();
        const ssize_t n = lWriteOne(lDbm(), lAddr, lValue);
        if (n == ASK_SEND_FAILED) {
            st_.ErrorCode = ERR_PUT_SEND;
            return;
        }
        // A refusal is no reply: the address stays, as for a short one.
        if (n < 16 || bRefused(ctx_.msg())) {
            vVxDiagLog(uCode(DIAG_STATUS), "ERR: PUT data to RTDB was BAD Row=%d", iRow());
            st_.ErrorCode = ERR_PUT_SHORT;
            return;
        }
        top() = 0;
    }

    // Like PUT, but sent to the RTU's protocol task, while the point's type is still asked of the
    // database. Afterwards a single entry is left: 0 on success, the address after a bad answer,
    // and the old bottom entry when the send failed.
    void vWrite() {
        if (uDepth() < 2) {
            vVxDiagLog(uCode(DIAG_STATUS), "ERR: Not enough Stack Parms(%d) for Write to RTU Row=%d",
                       static_cast<int>(uDepth()), iRow());
            st_.ErrorCode = ERR_WRITE;
            return;
        }
        const int32_t lAddr = second();
        const int32_t lValue = lValueFor(lAddr, top());
        const ssize_t n = lWriteOne(lProt(), lAddr, lValue);
        vCutToOne();
        if (n == ASK_SEND_FAILED) {
            st_.ErrorCode = ERR_WRITE;
            return;
        }
        if (n < 16 || bRefused(ctx_.msg())) {
            vVxDiagLog(uCode(DIAG_STATUS), "ERR: WRITE of %d/%d to RTU task %d was BAD Row=%d", lRtu(), lAddr, lProt(),
                       iRow());
            st_.ErrorCode = ERR_WRITE_SHORT;
            top() = lAddr;
            return;
        }
        top() = 0;
    }

    // The order is the reverse of PUT's: the address is on top and the count below it. Both are
    // read before the cut to one entry, which would otherwise lose the address.
    void vMbWrite() {
        if (uDepth() < 2) {
            std::printf("ERR: Not enough Stack Parms(%d) for MBF-Write to RTU\n", static_cast<int>(uDepth()));
            std::fflush(stdout);
            st_.ErrorCode = ERR_MBWRITE_STACK;
            return;
        }
        const int32_t lAddr = top();
        const int32_t lCount = second();
        vCutToOne();
        // MBUF holds ten values: a longer write would send what is not there.
        if (lCount < 0 || lCount > static_cast<int32_t>(ROW_SLOTS)) {
            vVxDiagLog(uCode(DIAG_STATUS), "ERR: MBF-Write of %d values, MBUF holds %d Row=%d", lCount,
                       static_cast<int>(ROW_SLOTS), iRow());
            st_.ErrorCode = ERR_MBWRITE_COUNT;
            return;
        }
        ModuleMessage& m = ctx_.msg();
        dbm::WriteRequest w(m, MT_SCRIPT, ctx_.port().iOwnQid(), lRtu());
        size_t uSend = 0;
        // A count of 0 still sends a request, with an empty block at the address and a length
        // computed by uFinishOpen from the given minimum.
        if (lCount > 0) {
            w.bBlock(lAddr);
            for (int32_t k = 0; k < lCount; ++k) w.bValue(st_.MBuf[k]);
            uSend = w.uFinish(4);
        } else {
            w.bEmptyBlock(lAddr);
            uSend = w.uFinishOpen(uWriteSendAtLeast);
        }
        const ssize_t n = lAsk(ctx_, m, lProt(), uSend);
        if (n == ASK_SEND_FAILED) {
            st_.ErrorCode = ERR_MBWRITE_SEND;
            return;
        }
        if (n < 16 || bRefused(m)) {
            std::printf("MBF-Write data to RTU was BAD!\n");
            std::fflush(stdout);
            st_.ErrorCode = ERR_MBWRITE_SHORT;
            top() = lAddr;
            return;
        }
        top() = 0;
    }

    // A typed read of up to ten points into alDest; the points returned,
    // or -1 after the item's error code.
    int32_t lReadInto(int32_t lAddr, int32_t lCount, int32_t* alDest) {
        // The slot arrays hold ten values, so a larger count is lowered here and the request asks
        // for no more than fits.
        if (lCount > static_cast<int32_t>(ROW_SLOTS)) lCount = static_cast<int32_t>(ROW_SLOTS);
        vVxDiagLog(uCode(DIAG_DISPLAY), "MultREAD of %d @ %d from %d Row=%d", lCount, lAddr, lDbm(), iRow());
        ModuleMessage& m = ctx_.msg();
        const dbm::DbmReadRequest q{lRtu(), lAddr, lCount};
        const size_t uSend = dbm::uReadRequest(m, MT_SCRIPT, ctx_.port().iOwnQid(), q, true);
        const ssize_t n = lAsk(ctx_, m, lDbm(), uSend);
        if (n == ASK_SEND_FAILED) {
            st_.ErrorCode = ERR_MGET_SEND;
            return -1;
        }
        if (n < 16) {
            st_.ErrorCode = ERR_MGET_SHORT;
            return -1;
        }
        // Checked before the data is walked, since a refusal carries an error code where the
        // points would be.
        if (bRefused(m)) {
            st_.ErrorCode = m.received(static_cast<size_t>(n)).i32();
            return -1;
        }
        ByteReader rd(m.abData, ModuleMessage::uSent(static_cast<size_t>(n)));
        rd.bSkip(dbm::DbmReadRequest::SIZE);
        // Points are collected here first, so a failed or wrongly typed answer leaves the caller's
        // slots as they were. When fewer points arrive, only that many slots change.
        int32_t alGot[ROW_SLOTS] = {};
        size_t uGot = 0;
        uint32_t uFirst = 0;
        bool bBadType = false;
        dbm::eWalkReadTyped(
            rd,
            [&](const dbm::TypedItem& it) {
                // The first point's type governs the whole answer: it decides whether the words
                // are truncated from REAL32 or taken as integers.
                if (uGot == 0) uFirst = it.uType();
                if (!bIntegerType(uFirst) && uFirst != PT_REAL32) {
                    bBadType = true;
                    return false;
                }
                const int32_t l = lFirstWord(it.value);
                alGot[uGot++] = uFirst == PT_REAL32 ? lTrunc(fBits(l)) : l;
                // Returning false stops the walk, which keeps uGot within alGot.
                return uGot < ROW_SLOTS;
            },
            nullptr, static_cast<size_t>(lCount > 0 ? lCount : 0));
        if (bBadType) {
            vVxDiagLog(uCode(DIAG_DISPLAY), "WARN: Expected INTEGER but got %d Row=%d", static_cast<int>(uFirst),
                       iRow());
            st_.ErrorCode = ERR_MGET_TYPE;
            return -1;
        }
        std::copy_n(alGot, uGot, alDest);
        return static_cast<int32_t>(uGot);
    }

    void vMget() {
        if (uDepth() < 2) {
            vVxDiagLog(uCode(DIAG_STATUS), "ERR: Stack empty for Read from RTDB Row=%d", iRow());
            return;
        }
        const int32_t lCount = top();
        vPop();
        const int32_t lGot = lReadInto(top(), lCount, st_.MBuf);
        // The count was popped, so the top is the address. It is replaced by the number of points
        // read, or left in place when the read failed.
        if (lGot >= 0) top() = lGot;
    }

    void vTget() {
        if (uDepth() == 0) {
            vVxDiagLog(uCode(DIAG_STATUS), "ERR: Stack empty for Read from RTDB Row=%d", iRow());
            return;
        }
        // Tested before the read because TRIG slots would otherwise be refilled with no room to
        // report the count.
        if (uDepth() >= STACK_ENTRIES) {
            bPush(0);  // logs and sets the code; nothing is read
            return;
        }
        const int32_t lGot = lReadInto(row_.lTrigReg, static_cast<int32_t>(ROW_SLOTS), st_.Trigs);
        // Unlike MGET this adds an entry: the number of points read, or the row's trigger register
        // when the read failed.
        bPush(lGot >= 0 ? lGot : row_.lTrigReg);
    }

    // Computes two CRCs over the same points, one on the bytes as received and one on them in
    // reverse order. On a failed read the address and count both stay on the stack and ErrorCode
    // is left alone.
    void vCrc() {
        if (uDepth() < 2) {
            vVxDiagLog(uCode(DIAG_STATUS), "ERR: Stack empty for Read from RTDB Row=%d", iRow());
            return;
        }
        const int32_t lAddr = second();
        const int32_t lCount = top();
        ModuleMessage& m = ctx_.msg();
        const size_t uSend =
            dbm::uReadRequest(m, MT_SCRIPT, ctx_.port().iOwnQid(), dbm::DbmReadRequest{lRtu(), lAddr, lCount}, false);
        const ssize_t n = lAsk(ctx_, m, lDbm(), uSend);
        if (n < 16 || bRefused(m)) return;
        const size_t uSent = ModuleMessage::uSent(static_cast<size_t>(n));
        // Drops the echoed request and rounds down to whole four-byte words, so 10 data bytes
        // count as 8. An answer no longer than the echo gives 0.
        const size_t uBytes = uSent > dbm::DbmReadRequest::SIZE ? (uSent - dbm::DbmReadRequest::SIZE) / 4 * 4 : 0;
        const uint8_t* p = m.abData + dbm::DbmReadRequest::SIZE;
        uint8_t abRev[MSG_PAYLOAD_ROOM];
        for (size_t k = 0; k < uBytes; ++k) abRev[k] = p[uBytes - 1 - k];
        const uint16_t uFwd = uVxCrc16(nullptr, p, static_cast<uint16_t>(uBytes), 0xFFFF);
        const uint16_t uBack = uVxCrc16(nullptr, abRev, static_cast<uint16_t>(uBytes), 0xFFFF);
        vPop();
        // The reversed CRC fills the high half: 0x1234 reversed and 0xABCD forward give
        // 0x1234ABCD. The shift is done unsigned so that a set top bit can't overflow.
        top() = static_cast<int32_t>((static_cast<uint32_t>(uBack) << 16) | uFwd);
    }

    // Copies points from one database address to another by a read followed by a write, with
    // source, count and destination pushed in that order. The outcome goes on the stack, not into
    // ErrorCode: -3333 for too few entries, -9999 for a failed send, -1 for a bad answer,
    // otherwise the echoed point count.
    void vShift() {
        if (uDepth() < 3) {
            vVxDiagLog(uCode(DIAG_STATUS),
                       "ERR: Not enough Stack Elements(%d) for SHIFT from RTDB-src to RTDB-dst Row=%d",
                       static_cast<int>(uDepth()), iRow());
            // Also opens an entry when the stack was empty, so the result has a cell to go to.
            vSetDepth(1);
            top() = -3333;
            return;
        }
        const int32_t lDest = top();
        const int32_t lCount = second();
        // All three parameters are read before the depth drops to one, since second() and this
        // index depend on the depth.
        const int32_t lSrc = e_._alStack[uDepth() - 3];
        vSetDepth(1);
        ModuleMessage& m = ctx_.msg();
        const size_t uSend =
            dbm::uReadRequest(m, MT_SCRIPT, ctx_.port().iOwnQid(), dbm::DbmReadRequest{lRtu(), lSrc, lCount}, false);
        const ssize_t n = lAsk(ctx_, m, lDbm(), uSend);
        if (n == ASK_SEND_FAILED) {
            top() = -9999;
            return;
        }
        if (n < 16 || bRefused(m)) {
            top() = -1;
            return;
        }
        // The values as returned, whatever their width, then the end block.
        ByteReader rd(m.abData, ModuleMessage::uSent(static_cast<size_t>(n)));
        dbm::DbmReadRequest echo;
        echo.bRead(rd);
        uint8_t abValues[MSG_PAYLOAD_ROOM];
        const size_t uValues = rd.uLeft();
        // The values must leave m here, because the write request below is built in the same
        // message and would overwrite them.
        rd.bBytes(abValues, uValues);
        dbm::WriteRequest w(m, MT_SCRIPT, -1, lRtu());
        w.bBlock(lDest);
        w.bPoints(abValues, uValues, echo.iCount);
        const size_t uWrite = w.uFinish();
        // The write is sent without waiting for an answer. The count put on the stack afterwards
        // comes from the read, and a write that couldn't be sent shows only in the log.
        if (uWrite == 0 || ctx_.xExchange.iTellWithin(m, lDbm(), uWrite) != 0)
            vVxDiagLog(uCode(DIAG_STATUS), "ERR: SHIFT write of %d points to %d not sent Row=%d", echo.iCount, lDest,
                       iRow());
        top() = echo.iCount;
    }

    // Asks the scan task to poll one record now. The top entry becomes 0, -1 when the send failed,
    // or -2 for a record below 1, which is rejected before any lookup.
    void vPoll() {
        if (uDepth() == 0) {
            vVxDiagLog(uCode(DIAG_STATUS), "ERR: Not enough Stack Parms (POLL RECORD) for POLL NOW Row=%d", iRow());
            st_.ErrorCode = ERR_POLL_STACK;
            return;
        }
        const int32_t lRecord = top();
        int32_t lResult = 0;
        if (lRecord < 1) {
            vVxDiagLog(uCode(DIAG_DISPLAY), "POLL ERR: PollRcd=%d Row=%d", lRecord, iRow());
            st_.ErrorCode = ERR_STACK_EMPTY;
            lResult = -2;
        } else {
            // A lookup supplied in fnScanRecord takes precedence over the search of the scan
            // table.
            const int32_t k = e_.fnScanRecord ? e_.fnScanRecord(ctx_, row_, lRecord) : lScanRecordOf(lRecord);
            const int32_t q = ctx_.fnFindChannel ? ctx_.fnFindChannel(row_.lChannel, "SCAN") : -1;
            if (q >= 0) {
                ModuleMessage& m = ctx_.msg();
                const size_t uSend = scan::uScanRequest(m, MT_SCRIPT, CMD_SCAN_ENTRY, -1, k);
                if (ctx_.xExchange.iTell(m, q, uSend, false) == 0) {
                    vVxDiagLog(uCode(DIAG_DISPLAY), "POLL Success PollRcd=%d Row=%d", k, iRow());
                } else {
                    vVxDiagLog(uCode(DIAG_DISPLAY), "POLL FAILED PollRcd=%d Row=%d", k, iRow());
                    lResult = -1;
                    st_.ErrorCode = ERR_POLL_SEND;
                }
            }
        }
        top() = lResult;
    }

    // The scan table's record of the row's RTU with that poll index, looked
    // up on a copy: the row's own Parm1 stays as configured.
    int32_t lScanRecordOf(int32_t lRecord) {
        AutomationRow probe = row_;
        // The index goes in negated and the answer is read back from the same field. vPoll has
        // already refused values below 1, so the negation can't overflow.
        probe.lParam1 = -lRecord;
        vFindScanTableRowParm1(ctx_, probe);
        return lScanPosition(probe.lParam1);
    }

    // Compares the first lCount slots of MBUF with the PBUF snapshot and pushes -1 if any differ.
    // The count is optional: an empty stack means all ten, more than ten is cut to ten, and zero
    // or less compares nothing and gives 0.
    void vDiff() {
        int32_t lCount = static_cast<int32_t>(ROW_SLOTS);
        if (uDepth() > 0) {
            lCount = top();
            vPop();
        }
        if (lCount > static_cast<int32_t>(ROW_SLOTS)) lCount = static_cast<int32_t>(ROW_SLOTS);
        bool bDiffer = false;
        for (int32_t k = 0; k < lCount; ++k) bDiffer = bDiffer || st_.MBuf[k] != st_.PBuf[k];
        bPush(bDiffer ? -1 : 0);
    }

    // Applies the row's own test text to the top entry and replaces it with -1 or 0. With ">=5" a
    // top of 7 gives -1 and a top of 4 gives 0. The operator must be the first character;
    // otherwise the entry stays and an error code is set.
    void vInhibitTest() {
        vRefuseStore("ERR: Cannot output to InhibTst Table element", true);
        if (uDepth() == 0) vSetDepth(1);  // the entry left in the bottom slot
        // One byte longer than the field, so the text ends in a zero even when acTest is filled
        // completely.
        char s[sizeof row_.acTest + 1] = {};
        std::memcpy(s, row_.acTest, sizeof row_.acTest);
        const char* p = s;
        enum { NE, LT, LE, EQ, GT, GE } eOp;
        switch (*p) {
            case '!':
                eOp = NE;
                // "!5" and "!=5" mean the same; the second character is skipped only when it is
                // there.
                p += p[1] == '=' ? 2 : 1;
                break;
            case '<':
                eOp = p[1] == '=' ? LE : LT;
                p += p[1] == '=' ? 2 : 1;
                break;
            case '>':
                eOp = p[1] == '=' ? GE : GT;
                p += p[1] == '=' ? 2 : 1;
                break;
            case '=':
                eOp = EQ;
                p += 1;  // "==5" is "=" and a number that reads as 0
                break;
            default:
                vVxDiagLog(uCode(DIAG_STATUS), "ERROR Bad InibTest %s", s);
                st_.ErrorCode = ERR_INHIBIT_TEST;
                return;
        }
        const long long llN = std::strtoll(p, nullptr, 10);
        // strtoll stops at its own limits on overflow and gives 0 without digits; the clamp then
        // brings the number into the range a stack entry can have.
        const int64_t n = std::clamp<long long>(llN, INT32_MIN, INT32_MAX);
        const int64_t v = top();
        bool b = false;
        switch (eOp) {
            case NE: b = v != n; break;
            case LT: b = v < n; break;
            case LE: b = v <= n; break;
            case EQ: b = v == n; break;
            case GT: b = v > n; break;
            case GE: b = v >= n; break;
        }
        top() = b ? -1 : 0;
    }

    // Writes the row's values to a text file, runs the engine's string as a shell command and
    // pushes the status. The file comes first so that the command can read current values.
    void vCall() {
        // Tested before anything runs, because a command's status could not be pushed afterwards.
        if (uDepth() >= STACK_ENTRIES) {
            bPush(0);  // logs and sets the code; nothing is run
            return;
        }
        const std::string sPath = sSysPath("/tmp/saltrune/ProcScript.txt");
        if (std::FILE* fp = std::fopen(sPath.c_str(), "w")) {
            const std::string s = sProcScriptText(row_, st_);
            std::fwrite(s.data(), 1, s.size(), fp);
            std::fclose(fp);
        } else {
            // Only logged: the command below still runs, with whatever file is there.
            vVxDiagLog(uCode(DIAG_STATUS), "ERR: Could not write %s %m Row=%d", sPath.c_str(), iRow());
        }
        // Only a text of the script itself is a command; a point's text never is.
        int32_t lStatus = -1;
        if (e_._sGlobalString.bFromLiteral) {
            const int rc = e_.fnShell ? e_.fnShell(e_._sGlobalString.s)
                                      : iRunShellWithin(e_._sGlobalString.s, e_.lCallWaitMs);
            // Scaled to the layout of a wait status, so exit code 3 is pushed as 768. A negative
            // result, or a string that isn't literal, gives -1.
            lStatus = rc >= 0 ? rc * 256 : -1;
        }
        bPush(lStatus);
    }

    static constexpr size_t uWriteSendAtLeast = 36;

    ScriptEngine& e_;
    AutomationContext& ctx_;
    AutomationRow& row_;
    RowState& st_;
    std::span<const int32_t> tok_;
    uint8_t& flag_;
    // Index of the next token to read; during an item it already points past that item's operand.
    size_t i_ = 0;
    // True when cells are to be read as REAL32 bits in arithmetic and by FBUF. Once set it holds
    // to the end of the line and becomes lRun's return value.
    bool bFloat_ = false;
    // Set by ASSIGN and cleared by the next item that takes it; items that don't look at it leave
    // it waiting.
    bool bMark_ = false;
    bool bEnd_ = false;
};

}  // namespace

// Runs the first lCount tokens and returns 1 if the line ended in float mode, else 0. The flag is
// set to NEXT before the pointer check, so the caller has a valid flag even when nothing runs.
int32_t lExecuteTokens(ScriptEngine& eng, int32_t lCount, std::span<const int32_t> alTokens, uint8_t& ucFlag) {
    ucFlag = ROW_FLAG_NEXT;
    if (!eng.pCtx || !eng.pRow || !eng.pState) return 0;
    // Held to the span's size, and a zero or negative count runs no token, though the stack depth
    // is still reset.
    const size_t n = lCount > 0 ? std::min(static_cast<size_t>(lCount), alTokens.size()) : 0;
    Exec x(eng, alTokens.first(n), ucFlag);
    return x.lRun();
}

// Asks for a point's type, falling back to SINT32 when there is no queue, no usable answer or a
// refusal. It overwrites the context's message, so no half-built request may be in there when it
// is called.
int32_t wMyGetDataType(AutomationContext& ctx, int32_t lRtu, int32_t lAddress, int32_t lQid) {
    if (lQid == -1) return dbm::PT_SINT32;
    ModuleMessage& m = ctx.msg();
    const size_t uSend = dbm::uTypeQuery(m, MT_TYPE_QUERY, ctx.port().iOwnQid(), lRtu, lAddress);
    const ssize_t n = lAsk(ctx, m, lQid, uSend, 128);
    if (n < 13 || bRefused(m)) return dbm::PT_SINT32;
    ByteReader rd(m.abData, ModuleMessage::uSent(static_cast<size_t>(n)));
    rd.bSkip(dbm::DbmReadRequest::SIZE);
    const uint32_t d = rd.u32();
    return rd.bOk() ? static_cast<int32_t>(dbm::PointDescriptor::uType(d)) : dbm::PT_SINT32;
}

// One NAME=value line per item, such as VAR0=12, in a form a shell script can read in as
// variables.
std::string sProcScriptText(const AutomationRow& row, const RowState& st) {
    std::string s;
    // The longest text is the channel and RTU pair: with two eleven-character numbers it takes 42
    // characters and the zero, so 64 is enough.
    char b[64];
    std::snprintf(b, sizeof b, "RP_CHANNEL=%d\nRP_RTU=%d\n", row.lChannel, row.lRtu);
    s += b;
    const std::pair<const char*, const int32_t*> ints[] = {{"VAR", st.Vars}, {"MBUF", st.MBuf}, {"PBUF", st.PBuf}};
    for (const auto& [sName, al] : ints)
        for (size_t k = 0; k < ROW_SLOTS; ++k) {
            std::snprintf(b, sizeof b, "%s%zu=%d\n", sName, k, al[k]);
            s += b;
        }
    for (size_t k = 0; k < ROW_SLOTS; ++k) {
        // %g keeps six significant digits, so 1234567 is written as 1.23457e+06.
        std::snprintf(b, sizeof b, "FBUF%zu=%g\n", k, static_cast<double>(st.FBuf[k]));
        s += b;
    }
    for (size_t k = 0; k < ROW_SLOTS; ++k) {
        // This is the stored end time in epoch seconds, not the seconds left that a script gets
        // when it reads the timer.
        std::snprintf(b, sizeof b, "TIMER%zu=%d\n", k, static_cast<int>(st.Timers[k]));
        s += b;
    }
    return s;
}

}  // namespace saltrune::automation
