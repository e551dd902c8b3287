// Breakpoints and the console's pod runs and stack dumps.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/clients/pod_console.hpp"
#include "saltrune/sys_path.hpp"

namespace saltrune::pod {

// Plants breakpoints in loaded pods by saving a row's function code, its byte 4, in a slot of
// axBreaks and writing a marker over it; clearing puts the saved code back. Console requests enter
// through vConsoleBreakpoint, which has vBreakpointRequest choose the slots and wBreakPoints patch
// the rows. A slot stopped at its row is not restored at once but turned to state 2, and _xBP can
// remember it so that vReactivateBreakpoint plants it again after a later run or dump. The slots,
// _fBP_Enabled and the row bytes must change together, as the saved code is what restores the row.
PodReactivate _xBP;

namespace {

constexpr uint16_t CODE_POD_DISPLAY = uDiagCode(1, DIAG_DISPLAY);
// The console's answers: the request's words back, 44 bytes of text.
constexpr size_t ANSWER_LEN = uSendLen(32);

// The saved function doubles as the in-use mark, so writing a code into a slot claims it and
// vFreeBreakpoint gives it up.
bool bInUse(const PodBreakpoint& b) { return b.iSavedFunction != BP_FREE; }
// Both numbers are cut to 16 bits before the compare, and the pod's flag bits count: pod 0x8005
// and pod 5 are different here, although both print as 5 under the 0x3FFF mask.
bool bNames(const PodBreakpoint& b, int32_t lPod, int32_t lRow) {
    return bInUse(b) && b.wPod == static_cast<uint16_t>(lPod) && b.iRow == static_cast<int16_t>(lRow);
}
// Derives the flag from the table instead of counting sets and clears, so it stays right when
// several slots go in one request or a set fails.
void vEnableWhenAnyInUse() {
    bool bAny = false;
    for (const PodBreakpoint& b : axBreaks) bAny = bAny || bInUse(b);
    _fBP_Enabled = bAny ? 1 : 0;
}
// Pointer difference, so b has to be an element of axBreaks itself and not a copy.
int iSlotIndex(const PodBreakpoint& b) { return static_cast<int>(&b - axBreaks); }

// The words of a request, as many as came (the rest 0).
template <size_t N>
void vReadWords(const ModuleMessage& m, size_t uLen, int32_t (&al)[N]) {
    // A cut-off last word counts as absent: 10 received bytes give two words, then 2 bytes are
    // left and the remaining words read as 0.
    ByteReader r = m.received(uLen);
    for (int32_t& l : al) l = r.uLeft() >= 4 ? r.i32() : 0;
}
template <size_t N>
void vWriteWords(ModuleMessage& m, const int32_t (&al)[N]) {
    ByteWriter w(m.abData, sizeof m.abData);
    for (int32_t l : al) w.i32(l);
}

// The request's buffer becomes the answer, so the caller must have put its result words in m
// first. A negative queue id means nobody waits and m is left as it is.
void vAnswer(ModuleMessage& m, long lType, int32_t iReplyQid, int32_t iAnswerFrom) {
    if (iReplyQid < 0) return;
    m.lType = lType;
    // Or-ing keeps the command, so the console can match the answer to what it asked.
    m.uCmd |= MSG_REPLY;
    m.iReplyId = iAnswerFrom;
    xPodExchange().iTellWithin(m, iReplyQid, ANSWER_LEN);
}

const char* sStateText(uint16_t w) {
    switch (w) {
    case 0: return "Running";
    case 1: return "At Break Point";
    case 2: return "Clearing";
    default: return "";
    }
}

// Clears the slot through wBreakPoints for its own pod and row.
int32_t lClearOwn(PodBreakpoint& b, int32_t lSub) {
    // A private set of words in BW_ order, so that clearing many slots leaves the request's own
    // words, which go back in the answer, untouched.
    int32_t al[BW_COUNT] = {lSub, 0, b.wPod, b.iRow, 0, 0, -1};
    return wBreakPoints(al, b);
}

// Carries out one request and leaves its outcome in al, which is also the answer. lSub is copied
// out first because the branches below overwrite al[BW_SUB] to steer wBreakPoints.
void vBreakpointRequest(int32_t (&al)[BW_COUNT]) {
    const int32_t lPod = al[BW_POD], lRow = al[BW_ROW], lSub = al[BW_SUB];
    al[BW_RESULT] = -1;
    bool bFound = false;
    for (PodBreakpoint& b : axBreaks) {
        if (!bNames(b, lPod, lRow)) continue;
        // 47 is what the set branch puts in a slot whose real code is not yet known, so it is
        // logged but not reported as the row's function.
        if (b.iSavedFunction == 47) {
            vVxDiagLog(DIAG_STATUS, "DARN! axBreak[%d]wFunct=%d at Row=%d", iSlotIndex(b), b.iSavedFunction, lRow);
        } else if (!bFound) {
            bFound = true;
            al[BW_RESULT] = b.iSavedFunction;
            vVxDiagLog(DIAG_STATUS, "Found axBreak[%d].wFunc=%d at Row=%d", iSlotIndex(b), b.iSavedFunction, lRow);
        }
    }
    // The flag is down while slots and row bytes are being changed, and is worked out again at the
    // end of the branch.
    if (lSub == BP_DELETE) {
        _fBP_Enabled = 0;
        for (PodBreakpoint& b : axBreaks)
            if (bNames(b, lPod, lRow)) {
                wBreakPoints(al, b);
                vFreeBreakpoint(b);
            }
        vEnableWhenAnyInUse();
    } else if (lSub == BP_CLEAR_ALL) {
        _fBP_Enabled = 0;
        for (PodBreakpoint& b : axBreaks) {
            if (!bInUse(b)) continue;
            // A run is stopped at this row, so the slot keeps its saved code and is marked as
            // clearing instead of being freed under it.
            if (b.wState == 1) {
                b.wState = 2;
                continue;
            }
            // Each slot restores its own row, whatever row the request named.
            if (b.iRow > 0) lClearOwn(b, BP_CLEAR_ALL);
            vFreeBreakpoint(b);
        }
        // Stopped slots now clearing are released by the next run.
        vEnableWhenAnyInUse();
    } else if (lSub == BP_CLEAR || lSub == BP_CLEAR_REACTIVATE) {
        _fBP_Enabled = 0;
        bool bDone = false, bCleared = false;
        for (PodBreakpoint& b : axBreaks) {
            if (!bNames(b, lPod, lRow)) continue;
            // For a stopped slot the clear means continue: the state change is all that happens
            // now, and the row byte keeps its marker until the slot is released.
            if (b.wState == 1) {
                b.wState = 2;
                if (lSub == BP_CLEAR_REACTIVATE) {
                    al[BW_SUB] = BP_CLEAR;
                    // One request can be pending at a time; a later one replaces it. It is noted
                    // just for a stopped slot, since a slot cleared at once is simply gone.
                    _xBP = PodReactivate{1, static_cast<uint16_t>(lPod), static_cast<uint16_t>(lRow)};
                }
                vVxDiagLog(DIAG_STATUS, "Enabling CONTINUE of Row=%d", lRow);
                bDone = true;
                break;
            }
            if (b.wState == 2) {
                vVxDiagLog(DIAG_STATUS, "Skip over pending BreakPoint[%d]", iSlotIndex(b));
                continue;
            }
            al[BW_SUB] = BP_CLEAR;
            const int32_t r = wBreakPoints(al, b);
            // wBreakPoints returns the code plus one, so code 0 comes back as 1 and still passes
            // this test; 0 and negatives mean nothing was restored.
            if (r > 0) {
                vFreeBreakpoint(b);
                al[BW_RESULT] = r - 1;
                vVxDiagLog(DIAG_STATUS, "Clear Func=%d at Row=%d", r - 1, lRow);
                bDone = bCleared = true;
                break;
            }
            vVxDiagLog(DIAG_STATUS, "Error Clearing Row=%d (%d)", lRow, r);
        }
        // Reached when the first pass released nothing, for instance when the row's one slot was
        // already in state 2 and skipped. This pass ignores the state and restores the row
        // regardless.
        if (!bDone) {
            for (PodBreakpoint& b : axBreaks) {
                if (!bNames(b, lPod, lRow)) continue;
                al[BW_SUB] = BP_CLEAR;
                const int32_t r = wBreakPoints(al, b);
                if (r > 0) {
                    vFreeBreakpoint(b);
                    al[BW_RESULT] = r - 1;
                    vVxDiagLog(DIAG_STATUS, "2nd CLEAR Func=%d at Row=%d", r - 1, lRow);
                    bCleared = true;
                    break;
                }
                vVxDiagLog(DIAG_STATUS, "Error 2nd-Clearing Row=%d (%d)", lRow, r);
            }
        }
        // Restoring the row byte also took away the marker that another slot on the same row
        // relies on. The first such slot is cleared to learn its code, filled in again and set,
        // which puts the marker back with mark and hit count 0.
        if (bCleared) {
            for (PodBreakpoint& b : axBreaks) {
                if (!bNames(b, lPod, lRow)) continue;
                vVxDiagLog(DIAG_STATUS, "Delete[%d] Pending Pod=%d, Row=%d, Func=%d", iSlotIndex(b), lPod, lRow,
                           b.iSavedFunction);
                al[BW_SUB] = BP_CLEAR;
                const int32_t r = wBreakPoints(al, b);
                b.wPod = static_cast<uint16_t>(lPod);
                b.iRow = static_cast<int16_t>(lRow);
                b.iSavedFunction = static_cast<int16_t>(r - 1);
                b.wState = 0;
                al[BW_SUB] = BP_SET;
                al[BW_MARK] = 0;
                al[BW_HITS] = 0;
                al[BW_RESULT] = r - 1;
                wBreakPoints(al, b);
                vVxDiagLog(DIAG_STATUS, "Re-Insert[%d] Pod=%d, Row=%d, Func=%d", iSlotIndex(b), lPod, lRow, r - 1);
                break;
            }
        }
        vEnableWhenAnyInUse();
    } else if (lSub == BP_SET) {
        _fBP_Enabled = 1;
        // If the row already has a breakpoint its byte holds a marker, so the real code has to
        // come from the earlier slot. With code 12 saved there, the new slot gets 12 as well.
        for (const PodBreakpoint& b : axBreaks)
            if (bNames(b, lPod, lRow) && b.iSavedFunction < BP_MARK_254) {
                al[BW_RESULT] = b.iSavedFunction;
                break;
            }
        // Takes the first free slot and stops; with a full table no slot changes.
        for (PodBreakpoint& b : axBreaks) {
            if (bInUse(b)) continue;
            b.wPod = static_cast<uint16_t>(lPod);
            b.iSavedFunction = static_cast<int16_t>(al[BW_RESULT] >= 0 ? al[BW_RESULT] : 47);
            b.iRow = static_cast<int16_t>(lRow);
            b.wMark = static_cast<uint16_t>(al[BW_MARK]);
            b.lHits = al[BW_HITS];
            b.wState = 0;
            vVxDiagLog(DIAG_STATUS, "Inserted BreakPoint @ %d for %d", iSlotIndex(b), b.iSavedFunction);
            // The slot is filled before the call because wBreakPoints keeps the saved code given
            // here when the row is already marked, and replaces it with the row's byte otherwise.
            // A negative return means pod or row was not found, so the slot is given back.
            if (wBreakPoints(al, b) < 0) {
                vVxDiagLog(DIAG_STATUS, "ERR: BreakPoint for Func=%d", b.iSavedFunction);
                vFreeBreakpoint(b);
            }
            break;
        }
        vEnableWhenAnyInUse();
    }
}

}  // namespace

// Empties the slots, the flag and the pending reactivation together, so that none of them refers
// to a breakpoint the others no longer hold.
void vInitBreakpoints() {
    for (PodBreakpoint& b : axBreaks) vFreeBreakpoint(b);
    _fBP_Enabled = 0;
    _xBP = PodReactivate{};
}

// Patches one row for one slot, and what it returns depends on the request: 0 for a pod without
// the alias bit, -1 for an unknown pod or row, the saved code for a delete, the code plus one or
// -98 for a clear. A sub-command other than delete or the clears is taken as a set.
int32_t wBreakPoints(int32_t (&al)[BW_COUNT], PodBreakpoint& slot) {
    const int32_t lPod = al[BW_POD], lRow = al[BW_ROW], lSub = al[BW_SUB];
    if (!(lPod & POD_ALIAS_BIT)) {
        vVxDiagLog(CODE_POD_DISPLAY, "ERROR: Debug Pod[%d]?", lPod);
        return 0;
    }
    vVxDiagLog(CODE_POD_DISPLAY, "Debug AliasName-Pod[%d] pSI32[0]=%d", lPod & 0x3FFF, lSub);
    Pod* p = pFindPod(static_cast<uint32_t>(lPod));
    if (!p) {
        vVxDiagLog(DIAG_STATUS, "BreakPoint did not find POD[%d/%d]", lPod, lPod & 0x3FFF);
        return -1;
    }
    // Rows count from 1 to uRows(), and the check must come before pRow() is used to reach the
    // byte.
    if (lRow < 1 || static_cast<uint32_t>(lRow) > p->uRows()) {
        vVxDiagLog(DIAG_STATUS, "Row Number %d is too high", lRow);
        return -1;
    }
    // A reference into the pod's row, so assigning to bFn changes what the pod executes.
    uint8_t& bFn = p->pRow(static_cast<uint32_t>(lRow))[4];
    // Copied before vFreeBreakpoint resets the slot, as the log and the return value still need
    // it.
    const int16_t iSaved = slot.iSavedFunction;
    // Keeps a marker or a negative value from being written into the row as if it were a function.
    const bool bRealCode = iSaved >= 0 && iSaved < BP_MARK_254;
    if (lSub == BP_DELETE) {
        vVxDiagLog(DIAG_STATUS, "Manual Clear BrkPnt of Row=%d Func=%d", slot.iRow, iSaved);
        // A slot still being filled holds no code of the row.
        if (bRealCode && iSaved != 47) bFn = static_cast<uint8_t>(iSaved);
        vFreeBreakpoint(slot);
        return iSaved;
    }
    if (lSub == BP_CLEAR || lSub == BP_CLEAR_REACTIVATE || lSub == BP_CLEAR_ALL) {
        // The slot must belong to the row named in the request, or one row would receive another
        // row's function.
        if (slot.iRow == lRow && bRealCode) {
            vVxDiagLog(DIAG_STATUS, "Clear BrkPnt of Row=%d Func=%d", slot.iRow, iSaved);
            bFn = static_cast<uint8_t>(iSaved);
            vVxDiagLog(DIAG_STATUS, "CBP Row=%d Func=%d", lRow, iSaved);
            vFreeBreakpoint(slot);
            al[BW_RESULT] = iSaved;
            return iSaved + 1;
        }
        vVxDiagLog(DIAG_STATUS, "ERR: CBP Row=%d Func=%d", lRow, iSaved);
        return -98;
    }
    // Set.
    slot.wPod = static_cast<uint16_t>(lPod);
    slot.iRow = static_cast<int16_t>(lRow);
    // On a row that is already marked the byte no longer tells the function, so the code the
    // caller put in the slot stands.
    const bool bMarked = bFn >= BP_MARK_254;
    if (!bMarked) {
        slot.iSavedFunction = bFn;
        slot.wState = 0;
        vVxDiagLog(DIAG_STATUS, "Set BrkPnt of Row=%d Func=%d", lRow, bFn);
    } else {
        slot.wState = 0;
        vVxDiagLog(DIAG_STATUS, "Set POD w/PreExist BrkPnt of Row=%d Func=%d/%d", lRow, slot.iSavedFunction, bFn);
    }
    const uint8_t bMark = al[BW_MARK] != 0 ? BP_MARK_255 : BP_MARK_254;
    bFn = bMark;
    slot.wMark = bMark;
    slot.lHits = al[BW_HITS];
    if (bMarked) return al[BW_RESULT];
    // The bytes from this row to the end of the pod: with 10 rows and row 8 that is 3 times
    // PodRow::SIZE.
    return static_cast<int32_t>((p->uRows() - static_cast<uint32_t>(lRow) + 1) * rtucfg::pods::PodRow::SIZE);
}

// Writes the whole table, free slots included, whatever pod was named; channel and pod serve just
// for the file name.
bool bWriteBreakpointList(int32_t lChannel, int32_t lPod) {
    char sName[64];
    std::snprintf(sName, sizeof sName, "/tmp/saltrune/BPs_%d_%d.txt", lChannel, lPod);
    FILE* f = std::fopen(sSysPath(sName).c_str(), "w");
    if (!f) return false;
    std::fputs("POD# Row Function   NumBrk Stopped?\n", f);
    for (const PodBreakpoint& b : axBreaks) {
        std::fprintf(f, "%4d,%3d,", b.wPod & 0x3FFF, b.iRow);
        // Codes 0 to 160 print by name, other values below the markers as a number, and a marker
        // as blanks.
        if (b.iSavedFunction >= 0 && b.iSavedFunction < 161)
            std::fprintf(f, "%-10s,", PodFunctionNames[b.iSavedFunction]);
        else if (b.iSavedFunction < BP_MARK_254)
            std::fprintf(f, "%-10d,", b.iSavedFunction);
        else
            std::fprintf(f, "%10s,", " ");
        std::fprintf(f, "%6d,%s\n", b.lHits, sStateText(b.wState));
    }
    // Buffered text may reach the disk only at the close, so a failed write can show up here.
    return std::fclose(f) == 0;
}

// Plants the breakpoint remembered in _xBP again, once its pod has been run or dumped. The trigger
// decides how pod numbers are compared, which marker is used and what is logged.
void vReactivateBreakpoint(Reactivation e, uint32_t uRunPod) {
    if (!_xBP.wActive) return;
    const uint32_t uBpPod = _xBP.wPod;
    // A poll must name the same number, flag bits included; the console triggers compare the low
    // 14 bits. For a breakpoint on 0x8005, a poll of pod 5 does not agree but a console run of
    // 0x4005 does. On a mismatch the request stays pending.
    const bool bAgree = e == Reactivation::PodPoll ? uRunPod == uBpPod : (uRunPod & 0x3FFF) == (uBpPod & 0x3FFF);
    if (!bAgree) return;
    const char* sVariant = e == Reactivation::ConsoleRun ? "CMD_LOCK_DB"
                           : e == Reactivation::StackDump ? "DATA_GET_TYPED"
                                                          : "POLL_VNPOD_INDEX";
    if (e == Reactivation::PodPoll)
        vVxDiagLog(CODE_POD_DISPLAY, "Reactivate Breakpoint Pod=%u/%u Row=%d %s", uBpPod, uBpPod & 0x3FFF, _xBP.wRow,
                   sVariant);
    else
        vVxDiagLog(CODE_POD_DISPLAY, "Reactivate Breakpoint Pod=%u Row=%d %s", uBpPod, _xBP.wRow, sVariant);
    Pod* p = _pHeadPod;
    int i = 0;
    // Bounded by the list's end and by the pod count. Leaving on the count can keep p on a pod
    // that was not matched, which is why p is dropped below when i reaches _wNumPods.
    for (; p && i < _wNumPods; ++i, p = p->pNext) {
        const bool bMatch = e == Reactivation::ConsoleRun  ? (p->uNumber & 0x3FFF) == (uBpPod & 0x3FFF)
                            : e == Reactivation::StackDump ? p->uNumber == (uBpPod & 0x3FFF)
                                                           : p->uNumber == uBpPod;
        if (e == Reactivation::ConsoleRun)
            vVxDiagLog(DIAG_STATUS, "i=%d bpPod=%u/%u bpRow=%d", i, p->uNumber, uBpPod, _xBP.wRow);
        if (bMatch) break;
    }
    const uint32_t uRow = _xBP.wRow;
    int j = POD_BREAKS;
    bool bSet = false;
    if (i >= _wNumPods) p = nullptr;
    if (p && (uRow == 0 || uRow > p->uRows())) {
        vVxDiagLog(DIAG_STATUS, "BRKPNT-ERROR: Row%u not in POD-%u", uRow, uBpPod & 0x3FFF);
    } else if (p) {
        // Stops at the first free slot; j equal to POD_BREAKS afterwards means the table is full.
        for (j = 0; j < POD_BREAKS && bInUse(axBreaks[j]); ++j) {
            if (e == Reactivation::ConsoleRun)
                vVxDiagLog(DIAG_STATUS, "j=%d wFunc=%d AtBreak=%d bFunc=%d", j, axBreaks[j].iSavedFunction,
                           axBreaks[j].wState, axBreaks[j].wMark);
        }
        if (j < POD_BREAKS) {
            PodBreakpoint& b = axBreaks[j];
            uint8_t& bFn = p->pRow(uRow)[4];
            // The function must be saved before the marker overwrites it a few lines down.
            b.iSavedFunction = bFn;
            b.wState = 0;
            b.iRow = static_cast<int16_t>(uRow);
            b.lHits = 0;
            b.wMark = 0;
            b.wPod = static_cast<uint16_t>(e == Reactivation::ConsoleRun ? uBpPod
                                           : e == Reactivation::StackDump ? (uBpPod & 0x3FFF)
                                                                          : (uBpPod | POD_ALIAS_BIT));
            bFn = e == Reactivation::StackDump ? BP_MARK_255 : BP_MARK_254;
            _fBP_Enabled = 1;
            bSet = true;
            if (e == Reactivation::ConsoleRun)
                vVxDiagLog(DIAG_STATUS, "j=%d Func=%d BP_Enbl=%d Pod=%u", j, b.iSavedFunction, _fBP_Enabled, b.wPod);
        } else {
            vVxDiagLog(DIAG_STATUS, "BRKPNT-ERROR: No free slot for Pod-%u Row-%u", uBpPod & 0x3FFF, uRow);
        }
    }
    if (e == Reactivation::ConsoleRun)
        vVxDiagLog(CODE_POD_DISPLAY, "(%d/%d)After Activate Brkpnt Pod=%u Row=%u CMD_LOCK_DB", i, j, uBpPod, uRow);
    else if (e == Reactivation::PodPoll) {
        if (bSet)
            vVxDiagLog(CODE_POD_DISPLAY, "Reactivate Breakpoint Pod=%u Row=%u POLL_VNPOD_INDEX", uBpPod, uRow);
        else
            vVxDiagLog(DIAG_STATUS, "ERROR POD-%u BRK-PNT Reactivate Row=%u i=%d, j=%d", uBpPod, uRow, i, j);
    }
    // The request is spent even when no breakpoint could be planted, so it is not tried again on
    // the next run.
    _xBP = PodReactivate{};
}

// The list file is written before the answer goes out, so a console that waits for the answer
// finds the new table in it.
void vConsoleBreakpoint(ModuleMessage* m, size_t uLen, long lType, int32_t iReplyQid) {
    int32_t al[BW_COUNT];
    vReadWords(*m, uLen, al);
    vBreakpointRequest(al);
    bWriteBreakpointList(al[BW_CHANNEL], al[BW_POD] & 0x3FFF);
    vWriteWords(*m, al);
    vAnswer(*m, lType, iReplyQid, -1);
}

void vConsolePodRun(ModuleMessage* m, size_t uLen, long lType, int32_t iReplyQid) {
    // The console's record; words a short request lacks read as 0.
    saltrune::podcon::FakePollRecord x;
    {
        uint8_t ab[saltrune::podcon::FakePollRecord::SIZE] = {};
        // Rounded down to whole words: 10 bytes give 8, and the rest of the zeroed record stays 0.
        const size_t uHave = ModuleMessage::uHave(uLen) / 4 * 4;
        std::memcpy(ab, m->abData, uHave < sizeof ab ? uHave : sizeof ab);
        ByteReader r(ab, sizeof ab);
        x.bRead(r);
    }
    // The console's simulated poll record is the run's poll record.
    VirtPollRecord xPoll;
    xPoll.wSrcChannel = static_cast<uint16_t>(x.iSrcChannel);
    xPoll.wSrcRtu = static_cast<uint16_t>(x.iSrcRtu);
    xPoll.uSrcAddr = static_cast<uint32_t>(x.iSrcRegister);
    xPoll.wType = static_cast<uint16_t>(x.iPollType);
    xPoll.iCount = static_cast<int16_t>(x.iRunPod | static_cast<int32_t>(POD_ALIAS_BIT));
    xPoll.uDstAddr = static_cast<uint32_t>(x.iDstRegister);
    const uint32_t uPod = static_cast<uint32_t>(x.iPod) | POD_ALIAS_BIT;
    // With an unknown RTU the pod is not run, but the reactivation and the answer below still
    // follow.
    if (PodRtu* pRtu = pFindRtu(static_cast<uint32_t>(x.iRtu))) {
        vVxDiagLog(DIAG_STATUS, "MMI Running POD-%d w/RTU=%d", x.iPod, x.iRtu);
        // The run gets a message buffer of its own, so m still holds the request's words for the
        // answer.
        auto pBuf = std::make_unique<ModuleMessage>();
        vProcessPod(pRtu, uPod, pBuf.get(), &xPoll);
    } else {
        vVxDiagLog(DIAG_STATUS, "ERROR: MMI Trying to Run POD-%d w/RTU=%d", x.iPod, x.iRtu);
    }
    vReactivateBreakpoint(Reactivation::ConsoleRun, uPod);
    vVxDiagLog(DIAG_STATUS, "RUN-POD From %d Run POD=%d RTU=%d", iReplyQid, x.iPod & 0x7FFF, x.iRtu);
    vAnswer(*m, lType, iReplyQid, _iMyMSQID);
}

void vConsoleDump(ModuleMessage* m, size_t uLen, long lType, int32_t iReplyQid) {
    ByteReader r = m->received(uLen);
    podcon::ScratchPadRequest q;
    q.vRead(r);
    char sPath[TEXT_SIZE] = {};
    // At most TEXT_SIZE - 1 bytes are copied into a zeroed array, so a longer path is cut and
    // still ends in a zero; an empty one leaves sPath empty.
    if (!q.sPath.empty()) std::memcpy(sPath, q.sPath.data(), std::min(q.sPath.size(), sizeof sPath - 1));
    bDumpStack(sPath);
    vReactivateBreakpoint(Reactivation::StackDump, static_cast<uint32_t>(q.iPodWord) | POD_ALIAS_BIT);
    // The command is set outright here, unlike the other console answers, which keep the one
    // received.
    m->uCmd = CMD_READ_TYPED | MSG_REPLY;
    vAnswer(*m, lType, iReplyQid, _iMyMSQID);
}

}  // namespace saltrune::pod
