// The rbe family's rows of the object dispatch.
#include "rbe/rbe_rows.hpp"

namespace uff {

std::span<const ObjectRow> rbeObjectRows() { return {}; }

}  // namespace uff
