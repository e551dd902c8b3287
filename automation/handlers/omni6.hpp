// OMNI 6000 report rows: batch (type 18) and five miscellaneous reports
// (22 to 26). A new report shows in five trigger bits (TrgR below 20000)
// or in a report time register (20000 and above).
#pragma once

#include <cstdint>
#include <span>

#include "rtu/rtu_directory.hpp"

namespace saltrune::automation {

inline constexpr int32_t OMNI6_BATCH_TYPE = 18;
inline constexpr int32_t OMNI6_MISC_FIRST = 22;
inline constexpr int32_t OMNI6_MISC_LAST = 26;
// TrgR from here on names registers, below it status bits.
inline constexpr int32_t OMNI6_REGISTER_FROM = 20000;
// The bits of the command register the device clears when it has the command.
inline constexpr int32_t OMNI6_COMMAND_BITS = 0xF80000;
// The database copy of the command register until the device's value comes.
inline constexpr int32_t OMNI6_BITS_BUSY = 0xF00000;
inline constexpr int32_t OMNI6_REGISTER_BUSY = 0xF80000;

// The report code of a miscellaneous row type, 0 for any other.
constexpr int32_t lOmni6MiscCode(int32_t lType) {
    switch (lType) {
        case 22: return 0x100000;
        case 23: return 0x800000;
        case 24: return 0x200000;
        case 25: return 0x400000;
        case 26: return 0x80000;
        default: return 0;
    }
}

// Bit i set when trigger value i is not 0.
constexpr int32_t lChangeWord(std::span<const int32_t, 5> alValues) {
    int32_t w = 0;
    for (size_t i = 0; i < 5; ++i)
        if (alValues[i] != 0) w |= 1 << i;
    return w;
}

// The handlers: the row in pRow, its state in pState.
void vOmni6_Batch(AutomationContext& ctx);
void vOmni6_Misc(AutomationContext& ctx);

}  // namespace saltrune::automation
