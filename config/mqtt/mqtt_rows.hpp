// The mqtt family's object bodies and its rows of the object dispatch.
#pragma once

#include <span>

#include "front/uff_object.hpp"

namespace uff {

// The family's rows: each names a keyword of the front's name table.
std::span<const ObjectRow> mqttObjectRows();

}  // namespace uff
