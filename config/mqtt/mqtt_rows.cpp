// The mqtt family's rows of the object dispatch.
#include "mqtt/mqtt_rows.hpp"

namespace uff {

namespace {

constexpr ObjectRow kRows[] = {
    {"mqpublish", vBodyMqPublish},
    {"publish", vBodyPublish},
    {"mqclient", vBodyMqClient},
    {"mqxclient2", vBodyTarsClient},
    {"mqxclient", vBodyMqXClient},
};

}  // namespace

std::span<const ObjectRow> mqttObjectRows() { return kRows; }

}  // namespace uff
