/*
 * Runs one pass of a row's script, line by line, until a jump, an abort, a success or the end of
 * the text. The script text is looked up once and its start and current position stay in the
 * RowState, so a pass can resume where a jump pointed. Before a token runs, the engine is pointed
 * at this row, its RTU entry and its held string, because the engine may serve other rows between
 * passes. After each line the flag and the pending jump pointer decide what follows, and the
 * string is copied back to the row at the end.
 */
#include "scripts/custom_logic.hpp"

#include <cstring>

#include "saltrune/diag.hpp"
#include "scripts/rpn_tokens.hpp"
#include "scripts/script_store.hpp"

namespace saltrune::automation {

namespace {

// The held text is the store's own writable copy; RowState keeps it as
// an opaque position.
char* pHeld(const void* p) { return static_cast<char*>(const_cast<void*>(p)); }

// A label line written in lower or mixed case, made findable by jumps.
void vNormaliseLabel(char* pLineStart, const char* sLine) {
    // The colon of "label_3:" sits at index 7, so the line becomes "LABEL_3:" in the held text.
    // Only five bytes are overwritten, so positions further on stay valid; the search in vJump is
    // case-sensitive and needs the capitals.
    if ((sLine[0] == 'L' || sLine[0] == 'l') && std::strlen(sLine) >= 8 && sLine[7] == ':')
        std::memcpy(pLineStart, "LABEL", 5);
}

}  // namespace

void vCustomLogic(AutomationContext& ctx) { vCustomLogicPass(ctx, xModuleEngine()); }

void vCustomLogicPass(AutomationContext& ctx, ScriptEngine& eng) {
    if (!ctx.pRow || !ctx.pState) return;
    AutomationRow& row = *ctx.pRow;
    RowState& st = *ctx.pState;
    if (!st.ScriptStart) {
        char* pText = eng.pStore ? eng.pStore->pFindOpenScripts(row.lRpnIndex, ctx.uRowNum, ctx.uRowNdx) : nullptr;
        if (pText) {
            st.ScriptStart = pText;
            st.ScriptPos = pText;
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Logic=%s Row=%d", pText, ctx.uRowNum);
            ctx.port().vSleepMs(500);
        } else {
            vVxDiagLog(DIAG_ERROR, "RPN-Logic in 'bash.%03d' not found Row=%d", row.lRpnIndex, ctx.uRowNum);
            // The sentinel makes later passes return at once, so the search and its error line are
            // not repeated.
            st.ScriptStart = SCRIPT_NOT_FOUND;
        }
    }
    if (st.ScriptStart == SCRIPT_NOT_FOUND) return;

    RtuEntry* pEntry = pFindAddRtu(ctx, row);
    if (!pEntry) {
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "Auto-Script Chn/Rtu=%d/%d Failed Row=%d", row.lChannel, row.lRtu,
                   ctx.uRowNum);
        return;
    }
    lGetCommsStatus(ctx, pEntry, row, st);
    // The scripts' $-names are the RTU's tag list.
    st.TagText = pEntry->psTagNames.get();

    char* pStart = pHeld(st.ScriptStart);
    eng.pCtx = &ctx;
    eng.pRow = &row;
    eng.pState = &st;
    eng.pEntry = pEntry;
    eng._pStartLogic = pStart;
    eng._psTagNames = st.TagText ? &pEntry->xTags : nullptr;
    // A jump left over from another row is never this row's.
    eng._pNewCodePtr = nullptr;
    // The literal flag travels with the text, because CALL runs a string only when that flag is
    // set.
    eng._sGlobalString.vSet(st.RowText, strnlen(st.RowText, sizeof st.RowText - 1), st.RowTextLiteral);

    const ScanRow scan = eng.xScanRow();
    char sLine[SCRIPT_LINE_MAX + 1];
    const char* pPos = static_cast<const char*>(st.ScriptPos);
    for (;;) {
        char* pLineStart = pHeld(pPos);
        const char* pNext = pMyGets(sLine, SCRIPT_LINE_MAX, pPos);
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "RPN> %s Row=%d", sLine, ctx.uRowNum);
        // A null return ends the pass without executing sLine; the next pass starts from the top.
        if (!pNext) {
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "EndOf-RPN %s Row=%d", sLine, ctx.uRowNum);
            st.ScriptPos = pStart;
            break;
        }
        pPos = pNext;
        const int32_t n = lScriptTokens(sLine, eng._alTokens, eng._sGlobalString, scan);
        if (n == 0) vNormaliseLabel(pLineStart, sLine);
        uint8_t ucFlag = ROW_FLAG_NEXT;
        lExecuteTokens(eng, n, eng._alTokens, ucFlag);
        if (ucFlag == ROW_FLAG_NEXT) {
            if (!eng._pNewCodePtr) continue;
            // The jump target becomes the next pass's start, so a script that loops by jumps takes
            // one lap per call and does not hold the caller.
            st.ScriptPos = eng._pNewCodePtr;
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "LABEL_x management @ %p, Row=%d",
                       static_cast<const void*>(eng._pNewCodePtr), ctx.uRowNum);
            eng._pNewCodePtr = nullptr;
            break;
        }
        if (ucFlag == ROW_FLAG_REPORT) {
            // The report takes its own definition's file name.
            st.RowText[0] = '\0';
            st.RowTextLiteral = false;
            ctx.sGenerateReport(row, *pEntry);
            continue;
        }
        // ABORT and SUCCESS both rewind the script and drop a jump made on the same line.
        st.ScriptPos = pStart;
        eng._pNewCodePtr = nullptr;
        break;
    }
    // A jump still pending when the text ended (with GENRPT) is dropped.
    eng._pNewCodePtr = nullptr;
    const size_t uLen = strnlen(eng._sGlobalString.s, sizeof st.RowText - 1);
    std::memcpy(st.RowText, eng._sGlobalString.s, uLen);
    st.RowText[uLen] = '\0';
    st.RowTextLiteral = eng._sGlobalString.bFromLiteral;
    eng._sGlobalString.vClear();
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "End Of Loop Row=%d", ctx.uRowNum);
}

}  // namespace saltrune::automation
