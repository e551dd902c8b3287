// System resources and the task diagnostics of the diagnostic services.
#pragma once

void vSystemResources();
void vTaskDiags();
