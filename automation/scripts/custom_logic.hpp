// The RPN-Logic rows (type 99): each call one pass of the row's script,
// from its first line or from the label of the jump that ended the last.
#pragma once

#include "rtu/rtu_directory.hpp"
#include "scripts/rpn_exec.hpp"

namespace saltrune::automation {

// The row's script start once its script was not found: it stays idle.
inline const void* const SCRIPT_NOT_FOUND = reinterpret_cast<const void*>(1);

// One pass of the row at pRow / pState on the module's engine.
void vCustomLogic(AutomationContext& ctx);
// The same on a given engine.
void vCustomLogicPass(AutomationContext& ctx, ScriptEngine& eng);

}  // namespace saltrune::automation
