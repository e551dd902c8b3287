// SCRAMBLE: the system's keyless reversible byte chain over a block of
// bytes a program holds as hexadecimal text, rewritten in place.
#pragma once

#include "binding.hpp"

namespace saltrune::plc {

// direction (non-zero scrambles), text, characters to use; result: the
// characters written (2 x bytes).
void USP_scramble(ArgWord* pFrame);
UspRoutine uspdef_scramble(char* pName);

}  // namespace saltrune::plc
