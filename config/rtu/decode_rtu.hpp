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
// its first four characters in place), the header fields, the poll table
// converted into the master's record layout (node->poll) and a copy of the
// bytes after it (node->ext). The object is only read; under
// CAMP_IS_PROT_129 the node takes 129 where the object holds 130. A poll
// length beyond the object is capped with an "ERROR: " line; an object
// shorter than its header gets an "ERROR: " line and leaves the node alone.
void vSetupRtu(char* name, const uint8_t* object, size_t objectSize, RtuConfigNode* node);

// Rewrites a PLC-5 ASCII address ("$N7:10") into its binary logical form
// ("0.7.10.0") in place. capacity is the size of the buffer holding the text,
// its terminator included; a result that would not fit leaves the text as it
// is, with an "ERROR: " line. Texts without the "$" form are left alone.
void vDF1BinFromAscii(char* text, size_t capacity);

// The report's caption after "Protocol    : %d (" (reads QH5_DNP_OBJECTS).
std::string sRtuProtocolCaption(int32_t protocol);

}  // namespace uff
