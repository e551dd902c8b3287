// Items 10 to 16 of the system services and the selections that menu does
// not show.
#pragma once

#include <cstdint>

// True when wSel is one of them (then run, *pCont the continuation value).
// bModem: the cellular modem's files are there; bQuectel: it is a Quectel.
bool bSystemMoreItem(int16_t wSel, bool bModem, bool bQuectel, int16_t* pCont);
