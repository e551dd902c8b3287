// AutoPILOT PRO flow computers: archive (type 4) and gas quality (42, 43)
// rows report when their pair of trigger registers changes; the events
// row (32) reads the events buffer out of the point database one
// ten-register event a pass and reports each one.
#pragma once

#include <cstdint>

#include "rtu/rtu_directory.hpp"

namespace saltrune::automation {

inline constexpr int32_t APP2_ARCHIVE_TYPE = 4;
inline constexpr int32_t APP2_EVENTS_TYPE = 32;
inline constexpr int32_t APP2_QUALITY_TYPE = 42;
inline constexpr int32_t APP2_QUALITY_TYPE_2 = 43;

inline constexpr int32_t APP2_EVENT_WORDS = 10;
inline constexpr int32_t APP2_EVENT_BYTES = 20;
// Bytes left above this: another event waits.
inline constexpr int32_t APP2_EVENTS_FROM = 16;
inline constexpr uint32_t APP2_ACK_SECONDS = 60;

enum App2EventState : int32_t { EVT_IDLE = 0, EVT_READING = 2, EVT_WAIT_ACK = 3 };

// The report definition of an event: Rpt, or Rpt+1 when bit lBit of its
// word lWord is set (a bit of 32 on, or a word outside the event: Rpt).
int32_t lEventReport(int32_t lRpt, const int32_t (&alEvent)[10], int32_t lBit, int32_t lWord);

void vApp2_Archive(AutomationContext& ctx);
void vApp2_Quality(AutomationContext& ctx);
void vApp2_Events(AutomationContext& ctx);

}  // namespace saltrune::automation
