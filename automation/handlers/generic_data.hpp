// The generic data row (type 51): a report from any device when the row's
// trigger condition holds on its registers, then an optional step of the
// trigger counter written back; one mode watches a block of registers
// through its signature.
#pragma once

#include <cstdint>
#include <span>

#include "rtu/rtu_directory.hpp"

namespace saltrune::automation {

inline constexpr int32_t GENERIC_DATA_TYPE = 51;
inline constexpr long MT_GENERIC = 2000;
// TWrp from here on names the register that holds the limit.
inline constexpr int32_t LIMIT_REGISTER_FROM = 20000;

// Signature of a block's value bytes: CRC-16 (Modbus) forward in the low
// half, backward in the high half; no bytes give 0xFFFFFFFF.
uint32_t uBlockSignature(std::span<const uint8_t> values);

// The signature of a CMD_READ_DATA answer of lLen bytes (as received):
// the values behind the echoed request; a refusal carries none.
uint32_t uAnswerSignature(const ModuleMessage& m, size_t uLen);

// The handler: the row in pRow, its state in pState.
void vGeneric_Data(AutomationContext& ctx);

}  // namespace saltrune::automation
