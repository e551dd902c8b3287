// What the OMNI handlers do to a device and its point database: a block
// of registers read as int32 words, one value written to the device, one
// point set in the database, and deadlines in epoch seconds.
#pragma once

#include <cstdint>
#include <span>

#include "rtu/rtu_directory.hpp"

namespace saltrune::automation {

// Waits for the device on the way to a report.
inline constexpr uint32_t OMNI_WAIT_S = 120;

// Registers into alOut from lAddress on: the count read or -1. A refused
// read leaves zeros, an unanswered one leaves alOut as it was. An address
// no register has (outside 1..65535) is refused here with a log line.
int32_t lOmniRead(AutomationContext& ctx, RtuEntry& e, int32_t lAddress, std::span<int32_t> alOut);
// One register; false when it could not be read (lValue as lOmniRead leaves it).
bool bOmniRead1(AutomationContext& ctx, RtuEntry& e, int32_t lAddress, int32_t& lValue);
// One value to the device through the RTU's protocol task.
void vOmniWrite(AutomationContext& ctx, RtuEntry& e, int32_t lAddress, int32_t lValue);
// One point of the database only (the device does not see it).
void vOmniSetPoint(AutomationContext& ctx, RtuEntry& e, int32_t lAddress, int32_t lValue);

// The deadline lSeconds from now (never before now).
uint32_t uDeadlineIn(AutomationContext& ctx, int64_t lSeconds);
// Whether the row's deadline has come, compared as unsigned seconds.
bool bDeadlinePassed(AutomationContext& ctx, const RowState& st);
// Seconds left to the row's deadline (0 when passed).
int32_t lSecondsLeft(AutomationContext& ctx, const RowState& st);

// A transfer's change marker at TrVal against the one reported last
// (lTrigger), the pair logged with sSeen ("...%x...%x Row=%d"). GaveUp
// (logged) when it could not be read or the deadline passed unchanged.
enum class Marker : uint8_t { Same, Changed, GaveUp };
Marker eOmniMarker(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e, const char* sSeen,
                   int32_t& lMarker);
// A batch's wait for its data: the change marker at TrVal against the one
// reported last (lTrigger). A change makes the report and goes to
// lSettleState for uSettleS; a failed read or the deadline back to lIdleState.
void vOmniBatchData(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e, int32_t lIdleState,
                    int32_t lSettleState, uint32_t uSettleS);

}  // namespace saltrune::automation
