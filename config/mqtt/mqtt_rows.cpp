// The mqtt family's rows of the object dispatch.
#include "mqtt/mqtt_rows.hpp"

namespace uff {

std::span<const ObjectRow> mqttObjectRows() { return {}; }

}  // namespace uff
