// The OMNI archive row (type 0): walks the device's request register one
// archive record at a time up to its newest record, one report each.
#pragma once

#include <cstdint>

#include "rtu/rtu_directory.hpp"

namespace saltrune::automation {

inline constexpr int32_t OMNI_ARCHIVE_TYPE = 0;

// The record after lReqst, back to 1 past lMax.
constexpr int32_t lNextArchiveRecord(int32_t lReqst, int32_t lMax) {
    const int64_t lNext = static_cast<int64_t>(lReqst) + 1;
    return lNext > lMax ? 1 : static_cast<int32_t>(lNext);
}

// The handler: the row in pRow, its state in pState.
void vOmni_Archive(AutomationContext& ctx);

}  // namespace saltrune::automation
