// What every device handler does at the start of a pass (the row's RTU
// entry, its communication status, the busy test of its output), the scan
// request that brings fresh values at once, the transfer status point and
// the scan table look-up behind a poll index.
#pragma once

#include <cstdint>
#include <span>

#include "rtu/rtu_directory.hpp"

namespace saltrune::automation {

// Message word of each output slot 0..7 in the busy test; none: no test.
struct BusyWords {
    const char* asWord[8];
};
inline constexpr BusyWords BUSY_WORDS{
    {nullptr, "MQtt", "MQtt-X0", "MQtt-X1", "WebPoster", "SparkPlug-0", nullptr, "MQtt-c0"}};

enum class CheckOrder : uint8_t {
    Default,    // RTU entry, communication status, busy test
    BusyFirst,  // busy test, RTU entry, communication status
};

// Whether the row's output is busy: then "<label> <word> not Ready Row=%d"
// is logged. A slot outside 1..7, or one without a word, is never busy.
bool bOutputBusy(AutomationContext& ctx, const char* sLabel, const BusyWords& words = BUSY_WORDS);

// The shared prologue for the current row: its RTU entry when the pass
// may go on, none when it stops. A null label skips the busy test.
RtuEntry* pRowChecks(AutomationContext& ctx, const char* sLabel, CheckOrder eOrder = CheckOrder::Default,
                     const BusyWords& words = BUSY_WORDS);

// The prologue of rows that run whatever the RTU's state (they tell it
// themselves): the entry with its status refreshed; none without an entry.
RtuEntry* pRowEntry(AutomationContext& ctx);
// A one-state row found in another state: logged as "<label> hit Default",
// set back to 0 after a short pause. True when the pass ends there.
bool bStrayState(AutomationContext& ctx, const char* sLabel);

// Parm1 positive: the status point goes to 1; 0: nothing; negative: the
// scan record it names (a poll index translated first) is asked for at once.
void vRequestScan(AutomationContext& ctx, AutomationRow& row, RtuEntry& entry);
// The end of a transfer: a status point goes back to 0.
void vClearStatusPoint(AutomationContext& ctx, AutomationRow& row, RtuEntry& entry);

inline constexpr int32_t PARM1_RECORD_BASE = -10000;
inline constexpr int32_t PARM1_NO_TABLE = -20000;
inline constexpr int32_t PARM1_NOT_FOUND = -20001;
inline constexpr long MT_SCAN_REQUEST = 2000;

// The scan record position a Parm1 of -10000 and below stands for.
constexpr int32_t lScanPosition(int32_t lParm1) {
    const int64_t v = lParm1 < 0 ? -static_cast<int64_t>(lParm1) : lParm1;
    return static_cast<int32_t>(v + PARM1_RECORD_BASE);
}

// In the bytes of a scan table file, the 0-based position of the first
// scan record of wRtu with poll index lKey; -1 when there is none or the
// file ends before it (bComplete false when it ended early).
int32_t lFindScanRecord(std::span<const uint8_t> file, uint16_t wRtu, int64_t lKey, bool* pbComplete = nullptr);

// Translates the poll index in the row's Parm1 into -10000 - position, or
// marks the failure (-20000 no scan table, -20001 no such record).
void vFindScanTableRowParm1(AutomationContext& ctx, AutomationRow& row);

}  // namespace saltrune::automation
