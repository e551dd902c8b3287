// Items 10 to 16 of the system services and the selections that menu does
// not show.
#pragma once

#include <cstdint>

// True when wSel is one of them (then run, *pCont the continuation value).
bool bSystemMoreItem(int16_t wSel, bool bModem, int16_t* pCont);
