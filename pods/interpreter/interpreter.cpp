// The pod interpreter: run and pod start, the row loop with its
// breakpoint stops, dispatch over the function table, and the store.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/sys_path.hpp"

namespace saltrune::pod {

// Counts rows finished by pods with a wPace of 1. vPaceAfterRow tests its low four bits, so
// wrapping does no harm, and vProcessPod lets it run on from one run to the next.
uint32_t ulLoopCntr = 0;

namespace {

constexpr uint8_t FN_LABEL = 26;
constexpr uint8_t FN_COMMENT = 47;
constexpr int32_t LINK_DEPTH = 16;

// A row number outside 1 to uRows is still recorded, but the row view stays on the row it had, so
// vRowLoop tests the range before it calls this.
void vAt(PodRun& run, uint32_t uRow) {
    run.uRow = uRow;
    if (run.pPod && uRow >= 1 && uRow <= run.pPod->uRows()) run.row.p = run.pPod->pRow(uRow);
}

// -1 means no limit. A limit of 0 gives -1, 1 to 255 give 9000 and larger ones count as they
// stand: 100 becomes 9000, 300 stays 300.
int32_t lCountdownOf(uint16_t wLimit) { return wLimit == 0 ? -1 : wLimit < 256 ? 9000 : wLimit; }

// The loop an ENDLOOP label names, when it runs; -1 otherwise.
int iEndLoopOf(const RowView& row) {
    char s[13];
    vOperandText(row, s);
    if (strncasecmp(s, "ENDLOOP", 7) != 0) return -1;
    const char* d = s + 7;
    if (*d < '0' || *d > '9') return -1;
    int n = 0;
    while (*d >= '0' && *d <= '9' && n < 100) n = n * 10 + (*d++ - '0');
    // The range is tested before the index, so xLoop is read at 0 to 9: "ENDLOOP12" yields 12 and
    // is refused, "ENDLOOP07" yields 7.
    return n <= 9 && xLoop[n].bActive ? n : -1;
}

// The row just finished: an ENDLOOP label of a running loop goes back to
// the loop's own row.
void vEndLoopRewind(PodRun& run) {
    // vRowLoop steps on after this call, so the row run next is the one after wStartRow: for a
    // loop at row 5 the rewind sets 5 and the step makes it 6.
    if (wNumLoopActive <= 0 || run.row.bFunction() != FN_LABEL) return;
    const int n = iEndLoopOf(run.row);
    if (n >= 0) vAt(run, xLoop[n].wStartRow);
}

void vPaceAfterRow(const PodRun& run) {
    const uint16_t wPace = run.pPod ? run.pPod->wPace : 0;
    // A pace of 1 sleeps 1 ms on every sixteenth counted row, a larger one sleeps that many ms
    // after each row, and 0 does not sleep. Skipped comment rows and rows that end in Resume do
    // not get here.
    if (wPace == 1) {
        if ((++ulLoopCntr & 0xF) == 0) vPodPause(1);
    } else if (wPace > 1) {
        vPodPause(wPace);
    }
}

// A slot's hits wrap round rather than overflow.
void vCountHit(PodBreakpoint& b) { b.lHits = static_cast<int32_t>(static_cast<uint32_t>(b.lHits) + 1u); }

// Row breakpoint stop; true when the run stops here.
bool bRowBreakStop(PodRun& run) {
    // A breakpoint puts a marker in place of the function byte in the row itself, so an unmarked
    // row needs no search. The slot, matched on row and the low 16 bits of the pod number, keeps
    // the real code.
    const uint8_t f = run.row.bFunction();
    if (!_fBP_Enabled || f < BP_MARK_254) return false;
    for (PodBreakpoint& b : axBreaks) {
        if (b.iSavedFunction == BP_FREE || b.wPod != static_cast<uint16_t>(run.uPodNumber) ||
            b.iRow != static_cast<int16_t>(run.uRow))
            continue;
        // State 1 makes bPodStartBreakCheck refuse the next start of this pod until the state is
        // changed.
        b.wState = 1;
        vCountHit(b);
        vVxDiagLog(DIAG_STATUS, f == BP_MARK_254 ? "BREAK-POINT! POD-%u, Row=%u Func=%d" : "BREAK-POINT! POD-%u, Row=%u FUNC=%d",
                   run.uPodNumber & 0x3FFF, run.uRow, b.iSavedFunction);
        return true;
    }
    return false;
}

void vRowLoop(PodRun& run) {
    while (run.pPod && run.uRow >= 1 && run.uRow <= run.pPod->uRows()) {
        vAt(run, run.uRow);
        // Tested before it is lowered, so 9000 lets 9000 passes through and stops the next one.
        // Skipped comment and label rows count as well.
        if (run.lCountdown >= 0) {
            if (run.lCountdown == 0) {
                vVxDiagLog(DIAG_STATUS, "POD(%u)_WARN: Infinite Loop Protection Row=%u", run.uPodNumber, run.uRow);
                return;
            }
            --run.lCountdown;
        }
        // Has to come before the function byte is used, because a marked row holds the marker
        // there and not its function.
        if (bRowBreakStop(run)) return;
        const uint8_t f = run.row.bFunction();
        run.bFunctionCode = f;
        if (f == FN_COMMENT || (f == FN_LABEL && wNumLoopActive <= 0)) {
            ++run.uRow;
            continue;
        }
        if (run.pPod->wPace != 0)
            vVxDiagLog(DIAG_DUMP, "Row=%u Func=%d Infin=%d", run.uRow, f, run.lCountdown);
        // The source goes first, since the operand is converted to the type slot 0 has by then.
        // Both fetches also look at bFunctionCode, set just above.
        if (!bFetchSource(run) || !bFetchOperand(run)) return;
        // Store stays the outcome of an unsupported code too, so such a row still copies its
        // source to its destination.
        PodEnd e = PodEnd::Store;
        if (PodFunction fn = _apfnPod[f]) {
            e = fn(run);
        } else {
            vVxDiagLog(DIAG_STATUS, "POD_ERR(%u): Unsupported Function %d", run.uRow, f);
        }
        if (e == PodEnd::EndRun) return;
        // Resume goes on at whatever run.uRow the function left, with no store, loop rewind, step
        // or pause.
        if (e == PodEnd::Resume) continue;
        if (e == PodEnd::Store && !bStoreResult(run)) return;
        vEndLoopRewind(run);
        ++run.uRow;
        vPaceAfterRow(run);
    }
}

// The dump file's line of one slot.
void vDumpLine(FILE* f, int i) {
    // The recorded type picks both the label and the array that is read. A slot shows its number
    // and its negative address, as 07 and -7 for slot 7.
    const uint8_t t = _xStack.abLastType[i];
    std::fprintf(f, "ScratchPAD_%02d        (%5d/", i, -i);
    const int32_t l = _xStack.alStack[i];
    switch (t) {
    case 1: std::fprintf(f, "BOOLN-1) = %s", l != 0 ? "ON" : "OFF"); break;
    case 2: std::fprintf(f, "UCHAR-8) = %c", static_cast<char>(l)); break;
    case 4: std::fprintf(f, "SINT-16) = %d", l); break;
    case 8: std::fprintf(f, "SINT-32) = %d", l); break;
    case 10: std::fprintf(f, "REAL-32) = %g", static_cast<double>(_xStack.afStack[i])); break;
    case 11: std::fprintf(f, "TEXT-32) = %s", _xStack.aSStack[i]); break;
    case 12: std::fprintf(f, "TEXT256) = %s", _xStack.aSStack[i]); break;
    case 15: std::fprintf(f, "REAL-64) = %Lg", static_cast<long double>(_xStack.aFStack[i])); break;
    case 16:
        // Shows the low 32 bits: 4294967301 prints as 5.
        std::fprintf(f, "LONG-32) = %ld", static_cast<long>(static_cast<int32_t>(static_cast<uint64_t>(_xStack.aLStack[i]))));
        break;
    default: std::fprintf(f, "? %d ?) = 0x%x", t, static_cast<uint32_t>(l)); break;
    }
    std::fputc('\n', f);
}

// The dump file, opened below /tmp/saltrune one directory at a time, none
// of them (nor the file) through a symbolic link; -1 when refused.
int iOpenBelowTmp(const char* sPath) {
    static constexpr char kBase[] = "/tmp/saltrune/";
    const size_t uBase = sizeof kBase - 1;
    if (std::strncmp(sPath, kBase, uBase) != 0 || std::strstr(sPath, "..")) return -1;
    const std::string sRest(sPath + uBase);
    if (sRest.empty() || sRest.back() == '/') return -1;
    // O_NOFOLLOW covers just the last component of a path, which is why each directory below gets
    // an openat of its own.
    int dfd = open(sSysPath("/tmp/saltrune").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return -1;
    size_t at = 0;
    // For "a/b.txt" below the base, the loop opens "a" and leaves at on 2, the start of "b.txt".
    // Missing directories are not created.
    for (size_t slash; (slash = sRest.find('/', at)) != std::string::npos; at = slash + 1) {
        const std::string sDir = sRest.substr(at, slash - at);
        if (sDir.empty() || sDir == ".") continue;
        const int next = openat(dfd, sDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dfd);
        if (next < 0) return -1;
        dfd = next;
    }
    const int fd = openat(dfd, sRest.c_str() + at, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    close(dfd);
    return fd;
}

}  // namespace

void vPodPause(int iMs) { xPodExchange().port().vSleepMs(iMs); }

bool bDumpStack(const char* sPath) {
    const int fd = iOpenBelowTmp(sPath);
    if (fd < 0) {
        vVxDiagLog(DIAG_STATUS, "POD_ERR: dump path %s refused", sPath);
        return false;
    }
    FILE* f = fdopen(fd, "w");
    if (!f) {
        // Until fdopen succeeds the descriptor has to be closed here; afterwards fclose closes it
        // along with the stream.
        close(fd);
        return false;
    }
    for (int i = 1; i < STACK_SLOTS; ++i)
        if (_xStack.abLastType[i] != 0) vDumpLine(f, i);
    std::fclose(f);
    return true;
}

bool bPodStartBreakCheck(PodRun& run, bool bMoveRow) {
    const uint16_t wPod = static_cast<uint16_t>(run.uPodNumber);
    const uint32_t uRows = run.pPod ? run.pPod->uRows() : 0;
    for (PodBreakpoint& b : axBreaks) {
        if (b.iSavedFunction == BP_FREE || b.wPod != wPod || b.wState == 0) continue;
        // Without a pod uRows is 0, so no slot passes this test and run.pPod is not followed
        // below.
        if (b.iRow < 1 || static_cast<uint32_t>(b.iRow) > uRows) continue;
        const int16_t iRow = b.iRow;
        if (b.wState == 1) {
            vCountHit(b);
            vVxDiagLog(DIAG_STATUS, "STUCK at BreakPoint POD-%u, Row=%d AutoReset", run.uPodNumber & 0x3FFF, iRow);
            return false;
        }
        if (b.wState == 2) {
            vVxDiagLog(DIAG_STATUS, "CONTINUE from BreakPoint POD-%u, Row=%d AutoReset", run.uPodNumber & 0x3FFF, iRow);
            // Byte 4 of a row is its function code; putting the saved one back takes the marker
            // out.
            run.pPod->pRow(static_cast<uint32_t>(iRow))[4] = static_cast<uint8_t>(b.iSavedFunction);
            // Released slots read as free ones, their count included.
            for (PodBreakpoint& o : axBreaks)
                if (o.iSavedFunction != BP_FREE && o.wPod == wPod && o.iRow == iRow) vFreeBreakpoint(o);
        } else if (b.wMark == 0) {
            vVxDiagLog(DIAG_STATUS, "CONTINUE from BreakPoint POD-%u, Row=%d ManualReset", run.uPodNumber & 0x3FFF, iRow);
            // Unlike AutoReset, this keeps the slot in use, with its hit count raised and its
            // state back at 0.
            b.wState = 0;
            run.pPod->pRow(static_cast<uint32_t>(iRow))[4] = static_cast<uint8_t>(b.iSavedFunction);
            vCountHit(b);
        }
        if (bMoveRow) vAt(run, static_cast<uint32_t>(iRow));
        // Looks at the slots of all pods: once the last is freed the flag drops and rows are no
        // longer checked.
        bool bAny = false;
        for (const PodBreakpoint& o : axBreaks) bAny = bAny || o.iSavedFunction != BP_FREE;
        _fBP_Enabled = bAny ? 1 : 0;
        return true;
    }
    return true;
}

bool bPodStart(PodRun& run, uint32_t uNumber, bool bGoSub) {
    if (bGoSub) {
        ++_wPodLinkLevel;
        // The level was raised first, so level 15 fills link 14 and level 16 is refused.
        // vProcessPod puts it back to 0 for the next run.
        if (_wPodLinkLevel >= LINK_DEPTH) {
            vVxDiagLog(DIAG_STATUS, "Pod(%u) Subroutine depth limited to %d", run.uPodNumber & 0x7FFF, LINK_DEPTH);
            return false;
        }
        // The link has to be saved before the pod number and row are overwritten below.
        _awPodLink[_wPodLinkLevel - 1] = PodLink{static_cast<uint16_t>(run.uPodNumber), static_cast<uint16_t>(run.uRow)};
    }
    run.uPodNumber = uNumber;
    run.uRow = 1;
    const int32_t iRtu = run.pRtu ? run.pRtu->lAddress : 0;
    if (uNumber & POD_ALIAS_BIT)
        vVxDiagLog(uDiagCode(1, DIAG_DISPLAY), "AliasName-Pod[%u] Rtu=%d BP=%s", uNumber & 0x3FFF, iRtu,
                   _fBP_Enabled ? "ON" : "OFF");
    else
        vVxDiagLog(uDiagCode(1, DIAG_DISPLAY), "Pod[%u] Rtu=%d", uNumber, iRtu);
    // Queue ids 0 and 1 are valid: only a negative one is unknown.
    if (_iDbmMSQID < 0) {
        vVxDiagLog(DIAG_STATUS, "POD_ERR: DBM is not yet known");
        _iDbmMSQID = iPodFindLocal(_iParentMSQID, "DBM");
        if (_iDbmMSQID < 0) {
            saltrune::vDiagLogEach(DIAG_STATUS, "Unable to find MSQID for local DBM");
            return false;
        }
    }
    run.pPod = pFindPod(uNumber);
    if (!run.pPod) {
        saltrune::vDiagLogEach(DIAG_STATUS, "Could not find POD[%u/%u]", uNumber, uNumber & 0x3FFF);
        return false;
    }
    vAt(run, 1);
    // Set at each pod start, so a subroutine pod begins with a full countdown of its own.
    run.lCountdown = lCountdownOf(run.pPod->wLoopLimit);
    if (_fBP_Enabled && !bPodStartBreakCheck(run, true)) return false;
    return true;
}

void vProcessPod(PodRtu* pRtu, uint32_t uPodNumber, ModuleMessage* pMsg, const VirtPollRecord* pPoll) {
    // A call without an RTU asks for a stack dump. The path is text from byte 8 of the global
    // _pMsg, not of the pMsg argument, and is cut to fit sPath.
    if (!pRtu) {
        if (_pMsg) {
            char sPath[TEXT_SIZE];
            const char* p = reinterpret_cast<const char*>(_pMsg->abData + 8);
            const size_t n = strnlen(p, sizeof sPath - 1);
            std::memcpy(sPath, p, n);
            sPath[n] = 0;
            bDumpStack(sPath);
        }
        return;
    }
    PodRun run;
    run.pRtu = pRtu;
    run.pMsg = pMsg;
    run.pPoll = pPoll;
    // Link level and loops are global and would otherwise carry over from the last run. The stack
    // slots are not cleared and keep their values.
    _wPodLinkLevel = 0;
    run.bAliasRequest = false;
    wNumLoopActive = 0;
    for (PodLoop& l : xLoop) l = PodLoop{};
    _xStack.fLastType = dbm::PT_SINT32;
    if (!bPodStart(run, uPodNumber, false)) return;
    vRowLoop(run);
}

void vBuildPodDispatch() {
    vAddFlowFunctions(_apfnPod);
    vAddCompareFunctions(_apfnPod);
    vAddArchiveFunctions(_apfnPod);
    vAddMathsFunctions(_apfnPod);
    vAddTimeFunctions(_apfnPod);
    vAddScrambleFunctions(_apfnPod);
    vAddDiagFunctions(_apfnPod);
    vAddTextFunctions(_apfnPod);
    vAddTextFileFunctions(_apfnPod);
    vAddNameFunctions(_apfnPod);
    vAddReportFunctions(_apfnPod);
    vAddBlockFunctions(_apfnPod);
    vAddRtuControlFunctions(_apfnPod);
    vAddQualityFunctions(_apfnPod);
    vAddStatsFunctions(_apfnPod);
    vAddPostFunctions(_apfnPod);
    vAddMqttPublishFunctions(_apfnPod);
    vAddMqttSubscribeFunctions(_apfnPod);
    vAddSerialFunctions(_apfnPod);
    vAddSegmentFunctions(_apfnPod);
    vAddPc104Functions(_apfnPod);
    vAddAnalogBoardFunctions(_apfnPod);
    vAddLoggerFunctions(_apfnPod);
    vAddGasFlowFunctions(_apfnPod);
    vAddPidFunctions(_apfnPod);
    // Named but without a function, and the codes past the names.
    _apfnPod[107] = nullptr;
    _apfnPod[109] = nullptr;
    // Has to follow the calls above, so that these codes end up null whatever was added. vRowLoop
    // reports a null entry as unsupported.
    for (int i = 151; i < 256; ++i) _apfnPod[i] = nullptr;
}

}  // namespace saltrune::pod
