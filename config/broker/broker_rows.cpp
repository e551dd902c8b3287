// The broker family's rows of the object dispatch.
#include "broker/broker_rows.hpp"

namespace uff {

std::span<const ObjectRow> brokerObjectRows() { return {}; }

}  // namespace uff
