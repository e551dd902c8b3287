// System resources and the task diagnostics of the diagnostic services.
#pragma once

#include <cstdint>

void vSystemResources();
void vTaskDiags();

// The level a typed entry sets: the number plus 2, kept within 2 to 6.
int iTaskLevelOf(const char* sEntry);
// The CMD_SET_DIAG mode for a node and the enable answer: all on or off
// for node -1, else one category on or off.
int iTaskDiagMode(int32_t lNode, bool bEnable);
