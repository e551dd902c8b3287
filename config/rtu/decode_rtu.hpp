// The RTU object ("os"): its decoder, the DF1 address rewrite and the
// protocol captions of its report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/model.hpp"

namespace uff {

// Name, address, protocol, retries, status register, RBE word, poll length.
inline constexpr size_t RTU_OBJECT_HEADER = 30;

// Fills the node from the RTU object: numbers from the name (which is cut to
// its first four characters in place), the header fields, and the poll table
// converted into the master's record layout (node->pollStore, node->pPoll).
// Rewrites the object's protocol 130 to 129 under CAMP_IS_PROT_129. A poll
// length beyond the object is capped with an "ERROR: " line; an object
// shorter than its header gets an "ERROR: " line and leaves the node alone.
void vSetupRtu(char* name, uint8_t* object, size_t objectSize, RtuConfigNode* node);

// Rewrites a PLC-5 ASCII address ("$N7:10") into its binary logical form
// ("0.7.10.0") in place. capacity is the size of the buffer holding the text,
// its terminator included; a result that would not fit leaves the text as it
// is, with an "ERROR: " line. Texts without the "$" form are left alone.
void vDF1BinFromAscii(char* text, size_t capacity);

// The report's caption after "Protocol    : %d (" (reads QH5_DNP_OBJECTS).
std::string sRtuProtocolCaption(int32_t protocol);

}  // namespace uff
