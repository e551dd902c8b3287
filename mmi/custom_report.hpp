// The custom report pages of the diagnostic services.
#pragma once

void vCustomReport();
