// Row type 203: protobuf messages of one topic, without a schema, into the
// row's RTU. The field table names the field numbers in arrival order.
#pragma once

#include "rtu/rtu_directory.hpp"

namespace saltrune::automation {

inline constexpr int32_t PBUF_ROW_TYPE = 203;

void vGooglePBuf(AutomationContext& ctx);

}  // namespace saltrune::automation
