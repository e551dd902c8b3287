#include "diag_tasks.hpp"

void vSystemResources() {}
void vTaskDiags() {}
