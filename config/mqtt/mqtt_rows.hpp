// The mqtt family's object bodies and its rows of the object dispatch.
#pragma once

#include <span>

#include "front/uff_object.hpp"

namespace uff {

// The main client: the record of MqttLegacyClient.1.cfg.
void vBodyMqClient(UffObject& o);
// The extra clients (two records, named by the digit after "mqxclient").
void vBodyMqXClient(UffObject& o);
// The customer client (mqxclient2 and its alias mqttclient0).
void vBodyTarsClient(UffObject& o);
// The older publish objects: the client record in its plain form, and the
// publish forms chosen by size (Solvane, IBM MQ, Drummel-Brask).
void vBodyMqPublish(UffObject& o);
void vBodyPublish(UffObject& o);

// The family's rows: each names a keyword of the front's name table.
std::span<const ObjectRow> mqttObjectRows();

}  // namespace uff
