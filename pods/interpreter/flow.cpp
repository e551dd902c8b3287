// Flow control: jumps, labels, loops, other pods and sub-pods, leaving the
// run, the poll-result override and clearing the stack.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"

namespace saltrune::pod {

using namespace dbm;

namespace {

// Decides which row a pod run executes next, through handlers that vAddFlowFunctions puts in the
// dispatch table. A handler takes its condition from slot 0 of the shared _xStack and its target
// from SLOT_OPERAND or the row's operand text, with fLastType telling which typed array holds the
// value. To move, it sets the row with vAt or starts another pod, and its PodEnd tells the row
// loop whether to store, go to the next row, resume at the row set or end the run. Loops keep
// their state in xLoop between the loop row and its ENDLOOP label, and returns pop the caller from
// _awPodLink.
constexpr uint8_t FN_LABEL = 26;
constexpr uint8_t FN_FOR_LOOP = 99;

// The RTU's category shifts the log level; a run without an RTU logs at the plain level.
uint16_t uRtuCode(const PodRun& run, uint16_t uLevel) {
    return static_cast<uint16_t>((run.pRtu ? run.pRtu->wCategory : 0) + uLevel);
}
bool bPaced(const PodRun& run) { return run.pPod && run.pPod->wPace != 0; }
uint8_t uType() { return _xStack.fLastType; }

// uRow may be one past the last row, which the jumps use for the end of the pod. The row pointer
// then stays on the old row, so it must not be read as the new one.
void vAt(PodRun& run, uint32_t uRow) {
    run.uRow = uRow;
    if (uRow >= 1 && uRow <= run.pPod->uRows()) run.row.p = run.pPod->pRow(uRow);
}

// LONG-64 in slot 0 (and slot 41 with it) as SINT32; REAL-64 as REAL32.
void vNarrowLong(bool bOperandToo) {
    // The conversion changes the last type, so handlers read uType() after this call and not
    // before.
    if (uType() != PT_LONG64) return;
    vConvertSlot(0, PT_SINT32);
    if (bOperandToo) vConvertSlot(SLOT_OPERAND, PT_SINT32);
}
void vNarrowDouble() {
    if (uType() == PT_REAL64) vConvertSlot(0, PT_REAL32);
}

// ---------------------------------------------------------------- jumps

PodEnd eJumpRel(PodRun& run, bool bWant) {
    // Both values are narrowed first, so a 64-bit row takes the same path as a 32-bit one.
    vNarrowLong(true);
    const uint8_t t = uType();
    if (t == PT_SINT32 || t == PT_REAL32) {
        const int32_t l41 = t == PT_SINT32 ? _xStack.alStack[SLOT_OPERAND] : lTrunc32(_xStack.afStack[SLOT_OPERAND]);
        // A jump of 0 would land on this same row again, so it is logged and the run goes on.
        if (l41 == 0) {
            vVxDiagLog(DIAG_STATUS, "POD_WARN(%u) JumpRel 0 rows?", run.uRow);
            return PodEnd::Store;
        }
        if (bSlotTrue(0) != bWant) return PodEnd::Store;
        // The distance is cut to 16 bits; it is widened again before being negated, so that -32768
        // gives 32768.
        const int16_t n = static_cast<int16_t>(l41);
        uint32_t uTo = run.uRow;
        if (n < 0) {
            const uint32_t uBack = static_cast<uint32_t>(-static_cast<int32_t>(n));
            // A jump back stops at row 1: from row 5, -2 leads to row 3, while -5 or less leads to
            // row 1.
            uTo = uBack >= run.uRow ? 1 : run.uRow - uBack;
        } else {
            const uint32_t uEnd = run.pPod->uRows() + 1;
            // A jump forward stops one past the last row: in a pod of 10 rows, +7 from row 8 gives
            // 11 and not 15.
            uTo = run.uRow + static_cast<uint32_t>(n) > uEnd ? uEnd : run.uRow + static_cast<uint32_t>(n);
        }
        vAt(run, uTo);
        return PodEnd::Resume;
    }
    if (t == PT_STRING256)
        vVxDiagLog(DIAG_STATUS, "POD_ERR(%u): Jump-Rel Strings?", run.uRow);
    else
        vVxDiagLog(DIAG_STATUS, "POD_ERR: LastType = %d? ", t);
    return PodEnd::Store;
}
PodEnd fnJumpRel(PodRun& run) { return eJumpRel(run, true); }
PodEnd fnNotJump(PodRun& run) { return eJumpRel(run, false); }

// The first LABEL row whose Operand is sLabel; 0 when none.
uint32_t uFindLabel(PodRun& run, const char* sLabel, bool bAnyCase, bool bTracePasses) {
    // Searching from the top makes the first of two equal labels win, wherever the jump stands.
    // Rows start at 1, which leaves 0 free for not found.
    for (uint32_t r = 1; r <= run.pPod->uRows(); ++r) {
        RowView v{run.pPod->pRow(r)};
        if (v.bFunction() != FN_LABEL) continue;
        char s[13];
        vOperandText(v, s);
        if (bTracePasses) {
            vVxDiagLog(DIAG_DISPLAY, "LBL? %s : %zu", s, std::strlen(s));
            // Slows the search down at each label it looks at, so tracing is meant for pods with
            // pace 20.
            vPodPause(20);
        }
        if ((bAnyCase ? strcasecmp(s, sLabel) : std::strcmp(s, sLabel)) == 0) return r;
    }
    return 0;
}

// GOTO and its false form share this body; bWant is the truth value of slot 0 that makes the jump
// happen.
PodEnd eGoto(PodRun& run, bool bWant) {
    vNarrowLong(false);
    if (!bWant) vNarrowDouble();
    const uint8_t t = uType();
    char sLabel[13];
    vOperandText(run.row, sLabel);
    const bool bPace = bPaced(run);
    if (t == PT_SINT32 || t == PT_REAL32) {
        const bool bInt = t == PT_SINT32;
        if (bSlotTrue(0) != bWant) {
            if (bInt && bPace)
                vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), bWant ? "POD_GOTO(%u) GOTO disabled" : "POD_FALSE_GOTO(%u) GOTO disabled",
                           run.uRow);
            return PodEnd::NextRow;
        }
        const bool bTrace = bInt && bWant && run.pPod->wPace == 20;
        // Integer conditions find the label in upper or lower case; a REAL-32 condition needs the
        // exact spelling.
        const uint32_t uLabel = uFindLabel(run, sLabel, bInt, bTrace);
        if (uLabel != 0) {
            if (bPace)
                vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), bWant ? "GOing TO Label %s Row-%u" : "FALSE GOing TO Label %s Row-%u",
                           sLabel, uLabel);
            // The run is put on the LABEL row itself and then moves to the next row, so the label
            // is not executed. An ENDLOOP label reached this way therefore does not step its loop.
            vAt(run, uLabel);
            return PodEnd::NextRow;
        }
        if (bInt) {
            if (bWant) vVxDiagLog(DIAG_DISPLAY, "ERR: Label '%s' not found", sLabel);
            else if (bPace) vVxDiagLog(DIAG_DISPLAY, "ERR: Could not find Label <%s> Row=%u", sLabel, run.uRow);
        } else if (!bWant) {
            vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "ERR: Label <%s> not found Row=%u", sLabel, run.uRow);
        }
        return PodEnd::NextRow;
    }
    // With text on the stack slot 0 is not tested. The target is the first row of whatever
    // function whose operand contains the text, and that row itself runs next; without a match the
    // run ends.
    if (t == PT_STRING256) {
        const char* sText = _xStack.aSStack[SLOT_OPERAND];
        for (uint32_t r = 1; r <= run.pPod->uRows(); ++r) {
            char s[13];
            vOperandText(RowView{run.pPod->pRow(r)}, s);
            if (std::strstr(s, sText)) {
                vAt(run, r);
                return PodEnd::Resume;
            }
        }
        vVxDiagLog(DIAG_STATUS, bWant ? "POD_ERR(%u): GOTO %s" : "POD_ERR(%u): FALSE_GOTO %s", run.uRow, sText);
        return PodEnd::EndRun;
    }
    vVxDiagLog(DIAG_STATUS, bWant ? "POD_ERR: GOTO LastType = %d? " : "POD_ERR: FALSE_GOTO LastType = %d? ", t);
    return PodEnd::NextRow;
}
PodEnd fnGoto(PodRun& run) { return eGoto(run, true); }
PodEnd fnNotGoto(PodRun& run) { return eGoto(run, false); }

// ---------------------------------------------------------------- loops

bool bLoopGoesOn(const PodLoop& l) {
    // The mode's sign gives the direction and its size whether the limit itself counts. With index
    // 1, limit 3 and step 1, mode 1 makes three passes and mode 2 makes two.
    switch (l.iMode) {
    case 2: return l.lIndex < l.lLimit;
    case 1: return l.lIndex <= l.lLimit;
    case -1: return l.lIndex >= l.lLimit;
    case -2: return l.lIndex > l.lLimit;
    default: return l.lIndex != l.lLimit;
    }
}

// The ENDLOOP label of a running loop: step, test, write the index.
PodEnd fnLabel(PodRun& run) {
    char s[13];
    vOperandText(run.row, s);
    if (strncasecmp(s, "ENDLOOP", 7) != 0 || s[7] < '0' || s[7] > '9') return PodEnd::NextRow;
    int n = 0;
    // Stopping at 100 keeps n small however many digits follow. ENDLOOP12 gives 12, which names no
    // loop, and passes as an ordinary label.
    for (const char* d = s + 7; *d >= '0' && *d <= '9' && n < 100; ++d) n = n * 10 + (*d - '0');
    if (n > 9 || !xLoop[n].bActive) return PodEnd::NextRow;
    PodLoop& l = xLoop[n];
    // The step comes before the test, and the new index is stored even when the loop ends, so the
    // variable finishes past its last pass: 4 for a loop from 1 to 3 in mode 1.
    l.lIndex += l.lStep;
    if (!bLoopGoesOn(l)) {
        // Cleared together with the count, so a label met again after the loop has ended does not
        // lower the count twice.
        l.bActive = 0;
        --wNumLoopActive;
    }
    vPutInt(0, l.lIndex);
    // Points the row itself at the loop variable, so the store that follows writes the new index
    // there.
    run.row.vSetSource(l.lVarReg);
    run.row.vSetResult(l.lVarReg);
    run.row.vSetCastAs(PT_SINT32);
    return PodEnd::Store;
}

// The five loop registers as one typed read.
struct LoopRegs {
    // al holds loop number, index, limit, mode and step in that order. f0 and s0 are the first
    // value's bytes read as a real and as text, for registers that turn out not to hold a loop
    // number.
    bool bOk = false;
    uint32_t uType0 = 0;
    int32_t al[5] = {};
    float f0 = 0;
    char s0[TEXT_SIZE] = {};
};

LoopRegs xReadLoopRegs(PodRun& run, int32_t lAddr) {
    LoopRegs x;
    const ssize_t n = lPodReadTyped(run, lAddr, 5);
    if (n < 0) return x;
    const DbmReadRequest q{run.pRtu ? run.pRtu->lAddress : 0, lAddr, 5};
    int k = 0;
    const int got = iTypedAnswer(*run.pMsg, n, q, [&](const TypedItem& it) {
        ByteReader r(it.value);
        x.al[k] = r.i32();
        if (k == 0) {
            x.uType0 = it.uType();
            ByteReader rf(it.value);
            x.f0 = rf.f32();
            // The text is capped to the buffer and ended at its first zero or at the copied width,
            // as the value need not carry a terminator.
            const size_t w = it.value.size() < TEXT_SIZE - 1 ? it.value.size() : TEXT_SIZE - 1;
            std::memcpy(x.s0, it.value.data(), w);
            x.s0[strnlen(x.s0, w)] = 0;
        }
        return ++k < 5;
    });
    // One value is enough to count as read; those that did not arrive stay 0.
    x.bOk = got >= 1;
    return x;
}

// The range test depends on the order of the PT_ codes between PT_BOOLEAN and PT_UINT16.
bool bIntegerType(uint32_t t) { return (t >= PT_BOOLEAN && t <= PT_UINT16) || t == PT_SINT32 || t == PT_UINT32; }

// FOR tests the loop before the first pass, while REPEAT enters it whenever slot 0 is not 0. Both
// fill the same xLoop entry, and fnLabel does the stepping for both.
PodEnd eLoop(PodRun& run, bool bFor) {
    const uint8_t t = uType();
    if (t == PT_REAL32) return PodEnd::Store;
    if (t == PT_STRING256) {
        vVxDiagLog(DIAG_STATUS, bFor ? "POD_ERR(%u): REPEAT %s" : "POD_ERR(%u): LOOP %s", run.uRow,
                   _xStack.aSStack[SLOT_OPERAND]);
        return PodEnd::EndRun;
    }
    if (t != PT_SINT32) {
        vVxDiagLog(DIAG_STATUS, "POD_ERR: LastType = %d? ", t);
        return PodEnd::Store;
    }
    const int32_t lAddr = _xStack.alStack[SLOT_OPERAND];
    const LoopRegs x = xReadLoopRegs(run, lAddr);
    if (!x.bOk) return PodEnd::Store;
    bool bSkip = _xStack.alStack[0] == 0;
    if (!bSkip) {
        // A first register holding a real or text is no loop number; its value becomes the row's
        // result and no loop starts.
        if (x.uType0 == PT_REAL32) {
            vPutReal(0, x.f0);
            return PodEnd::Store;
        }
        if (x.uType0 == PT_STRING32 || x.uType0 == PT_STRING256) {
            vPutText(0, x.s0);
            return PodEnd::Store;
        }
        if (!bIntegerType(x.uType0)) {
            vVxDiagLog(DIAG_STATUS, bFor ? "FOR_LOOP(%u) Unsupported type %u" : "REPEAT_UNTIL(%u) Unsupported type %u",
                       run.uRow, x.uType0);
            return PodEnd::Store;
        }
        const int32_t n = x.al[0];
        vPutInt(0, n);
        // xLoop is indexed by this number, and fnLabel accepts 0 to 9 as well.
        if (n < 0 || n > 9) {
            vVxDiagLog(DIAG_STATUS, bFor ? "FOR_LOOP[%u@%u] Illegal Index=%d" : "REPEAT_UNTIL[%u@%u] Illegal Index=%d",
                       run.uPodNumber, run.uRow, n);
            return PodEnd::Store;
        }
        PodLoop& l = xLoop[n];
        // Running the loop row again while its loop is active restarts the loop without counting
        // it a second time.
        const bool bWasActive = l.bActive != 0;
        l.lIndex = x.al[1];
        l.lLimit = x.al[2];
        l.iMode = static_cast<int16_t>(x.al[3]);
        l.lStep = x.al[4];
        l.wStartRow = static_cast<uint16_t>(run.uRow);
        // The index register follows the loop number: for a block at 100 it is 101, and fnLabel
        // writes the stepped index there.
        l.lVarReg = lAddr + 1;
        // A loop with no pass to make is skipped: index 5, limit 3 and mode 1 fail at once.
        if (bFor && !bLoopGoesOn(l)) {
            bSkip = true;
        } else {
            if (!bWasActive) ++wNumLoopActive;
            l.bActive = 1;
            return PodEnd::Store;
        }
    }
    // Skip to the row after the loop's ENDLOOP label; the row's own
    // destination takes slot 0, not the label's (which an earlier pass
    // pointed at the loop variable).
    vPutInt(0, x.al[0]);
    char sLabel[16];
    std::snprintf(sLabel, sizeof sLabel, "ENDLOOP%d", x.al[0]);
    const uint32_t uLabel = uFindLabel(run, sLabel, true, false);
    // Stored before vAt, as the result belongs to the loop row and vAt moves run.row away from it.
    if (!bStoreResult(run)) return PodEnd::EndRun;
    if (uLabel != 0) {
        if (bPaced(run))
            vVxDiagLog(uRtuCode(run, DIAG_DISPLAY),
                       bFor ? "FOR_LOOP Skipping TO Label %s Row-%u" : "REPEAT_UNTIL Jump TO Label %s Row-%u", sLabel, uLabel);
        // One past the label, so fnLabel does not step a loop that was not entered.
        vAt(run, uLabel + 1);
        return PodEnd::Resume;
    }
    return PodEnd::NextRow;
}
PodEnd fnForLoop(PodRun& run) { return eLoop(run, true); }
PodEnd fnRepeat(PodRun& run) { return eLoop(run, false); }

// ---------------------------------------------------------- other pods

PodEnd ePodLink(PodRun& run, bool bGoSub, bool bAlias) {
    const uint8_t t = uType();
    if (t == PT_STRING256) {
        vVxDiagLog(DIAG_STATUS, "POD_ERR(%u): Can't use STRING for POD_LINK", run.uRow);
        return PodEnd::Store;
    }
    if (!bSlotTrue(0)) return PodEnd::Store;
    const int S = SLOT_OPERAND;
    uint32_t uNew = static_cast<uint32_t>(lSlotInt(S));
    // Takes the low 32 bits straight from the 64-bit value instead of the number lSlotInt gives.
    if (t == PT_LONG64) uNew = static_cast<uint32_t>(static_cast<uint64_t>(_xStack.aLStack[S]));
    if (bAlias) uNew |= POD_ALIAS_BIT;
    if (bPaced(run)) {
        if (!bGoSub) {
            if (t == PT_REAL32) vVxDiagLog(DIAG_STATUS, "LINKing to POD %f", static_cast<double>(_xStack.afStack[S]));
            else if (t == PT_REAL64) vVxDiagLog(DIAG_STATUS, "LINKing to POD %G", _xStack.aFStack[S]);
            else vVxDiagLog(DIAG_STATUS, "LINKing to POD %d", lSlotInt(S));
        } else {
            if (t == PT_REAL32) vVxDiagLog(DIAG_STATUS, "CALLINGing SubPOD %f", static_cast<double>(_xStack.afStack[S]));
            else if (t == PT_REAL64) vVxDiagLog(DIAG_STATUS, "CALLINGing SubPOD %G", _xStack.aFStack[S]);
            else if (t == PT_LONG64) vVxDiagLog(DIAG_STATUS, "CALLINGing SubPOD %lld", static_cast<long long>(_xStack.aLStack[S]));
            else vVxDiagLog(DIAG_STATUS, "CALLING SubPOD %d", _xStack.alStack[S]);
        }
    }
    run.bAliasRequest = bAlias;
    // The new pod supplies the next row, so this row stores nothing; if the start fails the whole
    // run ends.
    return bPodStart(run, uNew, bGoSub) ? PodEnd::Resume : PodEnd::EndRun;
}
PodEnd fnRunPod(PodRun& run) { return ePodLink(run, false, false); }
PodEnd fnRunAlias(PodRun& run) { return ePodLink(run, false, true); }
PodEnd fnGoSub(PodRun& run) { return ePodLink(run, true, false); }
PodEnd fnSubAlias(PodRun& run) { return ePodLink(run, true, true); }

// A last type that bStackType rejects skips the condition, so such a return is unconditional.
PodEnd eReturn(PodRun& run, bool bWant) {
    const uint8_t t = uType();
    const char* sHead = bWant ? "POD_RETURN" : "POD_NOT_RETURN";
    if (t == PT_STRING256) {
        if (bPaced(run)) vVxDiagLog(DIAG_STATUS, "%s(%u) of TypeString?", sHead, run.uRow);
        return PodEnd::EndRun;
    }
    if (bStackType(t) && bSlotTrue(0) != bWant) return PodEnd::Store;
    if (_wPodLinkLevel <= 0) {
        vVxDiagLog(DIAG_STATUS, "%s(%u) No Caller Information", sHead, run.uRow);
        return PodEnd::EndRun;
    }
    // The entry is popped before its pod is looked up, so it is used up even when the lookup
    // fails. The row after the call runs next: a call made on row 7 comes back to row 8.
    const PodLink link = _awPodLink[--_wPodLinkLevel];
    const uint32_t uRow = static_cast<uint32_t>(link.wRow) + 1;
    if (bPaced(run)) vVxDiagLog(DIAG_STATUS, "%s(%u) To Pod=%u Row=%u", sHead, uRow, link.wPod, uRow);
    // Looked up again by number, since the link keeps no pointer to the caller's pod.
    Pod* p = pFindPod(link.wPod);
    if (!p) {
        vVxDiagLog(DIAG_STATUS, "Could not find POD[%u]", link.wPod);
        return PodEnd::EndRun;
    }
    run.pPod = p;
    run.uPodNumber = link.wPod;
    vAt(run, uRow);
    // Moving here bypasses the normal step from row to row, so the breakpoint check for the row
    // returned to is made here.
    if (_fBP_Enabled && !bPodStartBreakCheck(run, false)) return PodEnd::EndRun;
    return PodEnd::Resume;
}
PodEnd fnReturn(PodRun& run) { return eReturn(run, true); }
PodEnd fnNotReturn(PodRun& run) { return eReturn(run, false); }

PodEnd fnExit(PodRun& run) {
    const uint8_t t = uType();
    if (bSlotTrue(0)) {
        if (bPaced(run)) vVxDiagLog(DIAG_STATUS, "POD_EXIT(%u)", run.uRow);
        return PodEnd::EndRun;
    }
    if (t == PT_STRING256 && bPaced(run)) vVxDiagLog(DIAG_STATUS, "POD_EXIT(%u) Type=%d?", run.uRow, t);
    return PodEnd::Store;
}

// Works on numbers alone after narrowing: a zero ends the run, while text is at most logged and
// the run goes on.
PodEnd fnNotExit(PodRun& run) {
    vNarrowLong(false);
    vNarrowDouble();
    const uint8_t t = uType();
    if ((t == PT_SINT32 || t == PT_REAL32) && !bSlotTrue(0)) {
        if (bPaced(run)) vVxDiagLog(DIAG_DISPLAY, "POD_FALSE_EXIT(%u)", run.uRow);
        return PodEnd::EndRun;
    }
    if (t == PT_STRING256 && bPaced(run)) vVxDiagLog(DIAG_DISPLAY, "POD_FALSE_EXIT(%u) Type=%d?", run.uRow, t);
    return PodEnd::Store;
}

// ------------------------------------------------- override and clear

PodEnd fnOverride(PodRun& run) {
    const uint8_t t = uType();
    if (!((t == PT_SINT32 || t == PT_REAL32) && bSlotTrue(0))) return PodEnd::Store;
    const int32_t l = t == PT_SINT32 ? _xStack.alStack[SLOT_OPERAND] : lTrunc32(_xStack.afStack[SLOT_OPERAND]);
    // The poll result is cut to 16 bits and left on the RTU; without an RTU the row just stores 0.
    if (run.pRtu) {
        run.pRtu->fOverride = 1;
        run.pRtu->iOverrideResult = static_cast<int16_t>(l);
    }
    // Zeroed in the type the slot already had, so the row's store writes 0 in that type.
    if (t == PT_SINT32) vPutInt(0, 0);
    else vPutReal(0, 0.0f);
    return PodEnd::Store;
}

// The condition is the integer view of slot 0, whatever the last type was. The five typed arrays
// are cleared together, while fLastType stays as it was.
PodEnd fnClearStack(PodRun&) {
    if (_xStack.alStack[0] == 0) return PodEnd::Store;
    for (int i = 0; i < STACK_SLOTS; ++i) {
        _xStack.alStack[i] = 0;
        _xStack.afStack[i] = 0.0f;
        _xStack.aFStack[i] = 0.0;
        _xStack.aLStack[i] = 0;
        std::memset(_xStack.aSStack[i], 0, TEXT_SIZE);
    }
    return PodEnd::Store;
}

}  // namespace

// The index is the function code a row carries, so changing one changes what existing pods do. The
// table needs room for at least 150 entries, as 149 is the highest index used here.
void vAddFlowFunctions(PodFunction* t) {
    t[11] = fnJumpRel;
    t[12] = fnGoto;
    t[25] = fnClearStack;
    t[FN_LABEL] = fnLabel;
    t[28] = fnRunPod;
    t[58] = fnExit;
    t[59] = fnReturn;
    t[60] = fnGoSub;
    t[FN_FOR_LOOP] = fnForLoop;
    t[104] = fnOverride;
    t[123] = fnNotGoto;
    t[124] = fnNotExit;
    t[126] = fnRepeat;
    t[146] = fnNotJump;
    t[147] = fnNotReturn;
    t[148] = fnRunAlias;
    t[149] = fnSubAlias;
}

}  // namespace saltrune::pod
