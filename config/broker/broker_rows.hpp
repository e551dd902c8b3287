// The broker family's object bodies and its rows of the object dispatch.
#pragma once

#include <span>

#include "front/uff_object.hpp"

namespace uff {

void vBodyMosquitto(UffObject& o);    // "mosquitto"
void vBodyMqttAclList(UffObject& o);  // "mqttaclist"

// The family's rows: each names a keyword of the front's name table.
std::span<const ObjectRow> brokerObjectRows();

}  // namespace uff
