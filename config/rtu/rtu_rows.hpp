// The rtu family's object bodies and its rows of the object dispatch.
#pragma once

#include <span>

#include "front/uff_object.hpp"

namespace uff {

// Bodies of the RTU object.
void vBodyRtu(UffObject& o);  // "os"

// The family's rows: each names a keyword of the front's name table.
std::span<const ObjectRow> rtuObjectRows();

}  // namespace uff
