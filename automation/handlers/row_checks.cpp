/*
 * Holds the steps that device handlers share: the checks that decide whether a pass may go on, the
 * transfer status point and the scan request. pRowChecks hands out the RTU entry that the later
 * calls need to reach the database. The sign of row.lParam1 steers vRequestScan and
 * vClearStatusPoint, and vFindScanTableRowParm1 rewrites a poll index there in place, so later
 * requests skip the file search.
 */
#include "handlers/row_checks.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <vector>

#include "rtu/rtu_requests.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/clients/scan_client.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::automation {

namespace {

// A scan table is a few kilobytes; anything past this is not one.
constexpr size_t SCAN_FILE_LIMIT = 4u << 20;
// Two bytes of RTU, two of poll index and eight that the search skips.
constexpr size_t SCAN_RECORD_SIZE = 12;

bool bCommsDown(AutomationContext& ctx, RtuEntry* e) {
    AutomationRow& row = *ctx.pRow;
    RowState& st = *ctx.pState;
    lGetCommsStatus(ctx, e, row, st);
    if (st.CommStatus != 0) return false;
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Chn/Rtu=%d/%d Failed Row=%d", row.lChannel, row.lRtu, ctx.uRowNum);
    return true;
}

}  // namespace

bool bOutputBusy(AutomationContext& ctx, const char* sLabel, const BusyWords& words) {
    const int32_t lSlot = ctx.pState->OutSlot;
    // The range check guards the eight-entry word table; slot 6 has no word in BUSY_WORDS, so with
    // that table it is never busy.
    if (lSlot < 1 || lSlot > 7) return false;
    const char* sWord = words.asWord[lSlot];
    const int k = iSlotIndex(lSlot);
    if (!sWord || k < 0 || !ctx.auSlotBusy[k]) return false;
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "%s %s not Ready Row=%d", sLabel, sWord, ctx.uRowNum);
    return true;
}

RtuEntry* pRowChecks(AutomationContext& ctx, const char* sLabel, CheckOrder eOrder, const BusyWords& words) {
    const bool bBusyTest = sLabel != nullptr;
    // BusyFirst can stop here before the RTU is looked up; the default order refreshes the
    // communication status even when the output is busy.
    if (eOrder == CheckOrder::BusyFirst && bBusyTest && bOutputBusy(ctx, sLabel, words)) return nullptr;
    RtuEntry* e = pFindAddRtu(ctx, *ctx.pRow);
    if (!e) return nullptr;
    if (bCommsDown(ctx, e)) return nullptr;
    if (eOrder == CheckOrder::Default && bBusyTest && bOutputBusy(ctx, sLabel, words)) return nullptr;
    return e;
}

RtuEntry* pRowEntry(AutomationContext& ctx) {
    RtuEntry* e = pFindAddRtu(ctx, *ctx.pRow);
    if (e) lGetCommsStatus(ctx, e, *ctx.pRow, *ctx.pState);
    return e;
}

bool bStrayState(AutomationContext& ctx, const char* sLabel) {
    RowState& st = *ctx.pState;
    if (st.lState == 0) return false;
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "%s hit Default %d state to 00 Row=%d", sLabel, st.lState, ctx.uRowNum);
    st.lState = 0;
    ctx.port().vSleepMs(100);
    return true;
}

void vRequestScan(AutomationContext& ctx, AutomationRow& row, RtuEntry& entry) {
    if (row.lParam1 > 0) {
        wSaveRtuStatus(ctx, entry.dbm.iKnown(), ctx.port().iOwnQid(), row.lRtu, row.lParam1, 1);
        return;
    }
    if (row.lParam1 == 0) return;
    // Values from -1 to -9999 are poll indexes still to translate. Results of a look-up, its
    // failure marks included, are -10000 or below and are not looked up again.
    if (row.lParam1 > PARM1_RECORD_BASE) vFindScanTableRowParm1(ctx, row);
    const int32_t lPos = lScanPosition(row.lParam1);
    const int32_t q = ctx.fnFindChannel ? ctx.fnFindChannel(row.lChannel, "SCAN") : -1;
    if (q <= 0) return;
    ModuleMessage m{};
    if (iSendBounded(ctx, q, m, scan::uScanRequest(m, MT_SCAN_REQUEST, CMD_SCAN_ENTRY, -1, lPos)) != 0)
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                 "ERROR: scan request of record %d to %d not sent %m Row=%d", lPos, q, ctx.uRowNum);
}

void vClearStatusPoint(AutomationContext& ctx, AutomationRow& row, RtuEntry& entry) {
    // A negative Parm1 names a scan record, which leaves no point to reset.
    if (row.lParam1 > 0) wSaveRtuStatus(ctx, entry.dbm.iKnown(), ctx.port().iOwnQid(), row.lRtu, row.lParam1, 0);
}

// The layout walked is 4 header bytes, a u32 length with that many bytes of RTU table, a u32
// length of the scan table, then its 12-byte records.
int32_t lFindScanRecord(std::span<const uint8_t> file, uint16_t wRtu, int64_t lKey, bool* pbComplete) {
    ByteReader r(file);
    r.bSkip(4);  // the configuration header
    const uint32_t uRtuTable = r.u32();
    r.bSkip(uRtuTable);
    // The scan table's own length is taken only as far as the file goes.
    int64_t lLeft = r.u32();
    int32_t k = 0;
    // lLeft is signed so that a length not divisible by 12 still ends the loop: 30 goes to 18, 6
    // and -6 after three records.
    for (; lLeft > 0 && r.bOk(); ++k, lLeft -= static_cast<int64_t>(SCAN_RECORD_SIZE)) {
        const uint16_t wRecRtu = r.u16();
        const uint16_t wPoll = r.u16();
        r.bSkip(SCAN_RECORD_SIZE - 4);
        // A record cut off by the end of the file must not reach the comparison.
        if (!r.bOk()) break;
        // lKey stays 64 bits wide, so 65541 matches nothing rather than poll index 5.
        if (wRecRtu == wRtu && wPoll == lKey) {
            if (pbComplete) *pbComplete = true;
            return k;
        }
    }
    if (pbComplete) *pbComplete = r.bOk();
    return -1;
}

void vFindScanTableRowParm1(AutomationContext& ctx, AutomationRow& row) {
    char sName[64];
    std::snprintf(sName, sizeof sName, "/usr/saltrune/config/Channel%02d/SCAN.1.cfg", row.lChannel);
    const std::string sPath = sSysPath(sName);
    std::ifstream in(sPath, std::ios::binary);
    if (!in) {
        saltrune::vDiagLogEachOf(ctx.uRowNum, DIAG_STATUS, "Could not open %s Row=%d", sPath.c_str(), ctx.uRowNum);
        row.lParam1 = PARM1_NO_TABLE;
        return;
    }
    // Sized to the limit, then shrunk to the bytes read; a larger file is searched in its first 4
    // MiB alone.
    std::vector<uint8_t> ab(SCAN_FILE_LIMIT);
    in.read(reinterpret_cast<char*>(ab.data()), static_cast<std::streamsize>(ab.size()));
    ab.resize(static_cast<size_t>(in.gcount()));

    // Widened before the sign change, because the lowest int32_t has no positive counterpart.
    const int64_t lKey = row.lParam1 < 0 ? -static_cast<int64_t>(row.lParam1) : row.lParam1;
    row.lParam1 = PARM1_NOT_FOUND;
    bool bComplete = true;
    const int32_t k = lFindScanRecord(ab, static_cast<uint16_t>(row.lRtu), lKey, &bComplete);
    // Record 0 becomes -10000 and record 3 becomes -10003, which lScanPosition turns back into 0
    // and 3.
    if (k >= 0) row.lParam1 = PARM1_RECORD_BASE - k;
    // A match sets bComplete, so this line appears when the bytes ran out before one was found.
    if (!bComplete)
        saltrune::vDiagLogEachOf(ctx.uRowNum, DIAG_STATUS, "ERROR: %s ends inside its tables (%zu bytes) Row=%d",
                                 sPath.c_str(), ab.size(), ctx.uRowNum);
    if (k >= 0)
        vVxDiagLog(DIAG_DISPLAY, "Scan Record Rtu(%d) is Record(%d) RP_Row=%d", row.lRtu, lScanPosition(row.lParam1),
                   ctx.uRowNum);
    else
        vVxDiagLog(DIAG_DISPLAY, "ERROR: Scan Record Rtu(%d) is Record(%d) Row=%d", row.lRtu,
                   lScanPosition(row.lParam1), ctx.uRowNum);
}

}  // namespace saltrune::automation
