// The heartbeat row (type 30): a register the device keeps changing; when
// it stands still for TrVal seconds the RBE publisher is told to publish
// the RTU's DEATH, and its first change after that a BIRTH.
#pragma once

#include <cstdint>

#include "rtu/rtu_directory.hpp"

namespace saltrune::automation {

inline constexpr int32_t HEARTBEAT_TYPE = 30;
// The RBE publisher's requests travel on the name look-up's type: the
// runtime's look-up leaves them queued for the publisher's own loop.
inline constexpr long MT_RBE_UPDATE = 2123;
inline constexpr char RBE_PUBLISHER_NAME[] = "MqttPublisher";
// alValue words: the value read now, the value seen last, the alive flag.
inline constexpr int HB_NOW = 0;
inline constexpr int HB_LAST = 1;
inline constexpr int HB_ALIVE = 2;
inline constexpr int32_t HB_ALIVE_START = 7;

// The handler: the row in pRow, its state in pState.
void vHeartbeat_Monitor(AutomationContext& ctx);

}  // namespace saltrune::automation
