#include "rtdb_screens.hpp"

void vRtdbStatus() {}
void vRtdbDiags() {}
void vRtdbDump() {}
void vRtdbOverride() {}
