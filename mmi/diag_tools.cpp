#include "diag_tools.hpp"

void vTrendPoint() {}
void vModbusPoll(bool) {}
