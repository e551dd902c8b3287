// The steps both directions share on the line.
#pragma once

#include "transfer.hpp"

namespace xfer {

// NAK once a data block has arrived (block number above 1), else 'C'.
void wXmodemSendNAK(XferState& s);
void wXmodemSendACK(XferState& s);
void wXmodemSendEOT(XferState& s);

// A termination signal, or a line that has hung up, ends the phase as a
// cancel would (-606).
bool bStopRequested(XferState& s);

// Keeps the byte for the two-CAN rule; true when it is the second CAN in a
// row, which ends the phase with -606.
bool bSecondCan(XferState& s, int c);

// The line's discards; true (result -606) when the peer's cancel was among
// the bytes dropped.
bool bPurgeCancelled(XferState& s);
bool bFlushCancelled(XferState& s);

}  // namespace xfer
