// Point-database block functions: copies between channels' databases,
// writes through another RTU's protocol task, fills, indirect reads and
// stores, conversions, bit packing and the pulse coil base.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pod_master.hpp"
#include "saltrune/message.hpp"

namespace saltrune::pod {

inline constexpr int CHANNELS = 32;
// A copy is not added to a database with more than this many waiting.
inline constexpr uint32_t COPY_MAX_WAITING = 4;
// A Modbus write is not added to a task with more than this many waiting.
inline constexpr uint32_t MODWRITE_MAX_WAITING = 16;
// Writes handed to another RTU's protocol task go on this message type.
inline constexpr long MT_TASK_WRITE = 2000;


// The payload bytes of a raw read reply of uLen bytes (after the type word)
// up to its last value: at least 4 bytes per register it counts, never
// more than arrived.
size_t uRawReplyEnd(const ModuleMessage& m, size_t uLen);

// The raw read reply in m turned, in place, into a write (message type
// lType, no reply) of its values to lAddress of iRtu, the end block right
// behind them; *plCount gets the reply's count. The send length, or 0
// when the end block would not fit.
size_t uReplyToWrite(ModuleMessage& m, size_t uLen, long lType, int32_t iRtu, int32_t lAddress, int32_t* plCount);

}  // namespace saltrune::pod
