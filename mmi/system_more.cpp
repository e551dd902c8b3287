#include "system_more.hpp"

bool bSystemMoreItem(int16_t, bool, int16_t*) { return false; }
