// The point-database screens: status, diagnostics, the dump and the override.
#pragma once

void vRtdbStatus();
void vRtdbDiags();
void vRtdbDump();
void vRtdbOverride();
