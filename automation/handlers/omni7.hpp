// OMNI 7000 report rows: batch (type 16), snapshot (17) and alarm/event
// (19 to 21). The gateway commands the device to prepare a report, waits
// for it to take the command, and reports when the change marker register
// shows the new data in the point database.
#pragma once

#include <cstdint>

#include "rtu/rtu_directory.hpp"

namespace saltrune::automation {

inline constexpr int32_t OMNI7_BATCH_TYPE = 16;
inline constexpr int32_t OMNI7_SNAP_TYPE = 17;
inline constexpr int32_t OMNI7_ALARM_FIRST = 19;
inline constexpr int32_t OMNI7_ALARM_LAST = 21;

// The database copy of a command or ready register while the device has not answered.
inline constexpr int32_t OMNI7_BUSY_MARK = 999;
inline constexpr int32_t OMNI7_INHIBIT_MARK = 99;
inline constexpr int32_t OMNI7_SNAP_COMMAND = 2;
// The newest batch's inhibit delay when the row gives none, and its cap.
inline constexpr int32_t OMNI_DEFAULT_INHIBIT_S = 20;
inline constexpr int32_t OMNI_INHIBIT_CAP_S = 480;

// The command of an alarm row type (19: 4, 20: 64, 21: 32), 0 for any other.
constexpr int32_t lOmni7AlarmCommand(int32_t lType) {
    switch (lType) {
        case 19: return 4;
        case 20: return 64;
        case 21: return 32;
        default: return 0;
    }
}

// The batch to ask for after lReqst: the next one, never past the newest (lCurr).
int32_t lNextOmni7Batch(int32_t lReqst, int32_t lCurr);

// The handlers: the row in pRow, its state in pState.
void vOmni7_Batch(AutomationContext& ctx);
void vOmni7_Snap(AutomationContext& ctx);
void vOmni7_Alarm(AutomationContext& ctx);

}  // namespace saltrune::automation
