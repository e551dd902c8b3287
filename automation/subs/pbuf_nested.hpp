// Row type 204: protobuf messages with embedded messages and arrays; values
// to the RTU task (mode 11) or into the point database (any other mode).
#pragma once

#include "rtu/rtu_directory.hpp"

namespace saltrune::automation {

inline constexpr int32_t PBUF_NESTED_ROW_TYPE = 204;
inline constexpr int PBUF_LEVELS = 6;
inline constexpr size_t CHAR_CHUNK = 800;

void vGooglePBufV2(AutomationContext& ctx);

}  // namespace saltrune::automation
