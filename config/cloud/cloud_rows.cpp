// The cloud family's rows of the object dispatch.
#include "cloud/cloud_rows.hpp"

namespace uff {

std::span<const ObjectRow> cloudObjectRows() { return {}; }

}  // namespace uff
