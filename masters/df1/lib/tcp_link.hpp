// Inner helpers of the TCP links.
#pragma once

#include "df1.hpp"

namespace df1fam::tcp {

// Connects through the RTU's address table in order; false (logged) when
// every entry failed.
bool bConnect(RtuNode* pRtu);
// The idle time starts again.
void vTouch(RtuNode* pRtu);
// The whole buffer without SIGPIPE, bounded by the reply time-out.
bool bSendAll(RtuNode* pRtu, const uint8_t* p, size_t n);

}  // namespace df1fam::tcp
