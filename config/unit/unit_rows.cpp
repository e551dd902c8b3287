// The unit family's rows of the object dispatch.
#include "unit/unit_rows.hpp"

namespace uff {

std::span<const ObjectRow> unitObjectRows() { return {}; }

}  // namespace uff
