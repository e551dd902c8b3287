// The broker family's rows of the object dispatch.
#include "broker/broker_rows.hpp"

namespace uff {

namespace {

constexpr ObjectRow kRows[] = {
    {"mosquitto", vBodyMosquitto},
    {"mqttaclist", vBodyMqttAclList},
};

}  // namespace

std::span<const ObjectRow> brokerObjectRows() { return kRows; }

}  // namespace uff
