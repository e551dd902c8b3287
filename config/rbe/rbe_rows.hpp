// The rbe family's object bodies and its rows of the object dispatch.
#pragma once

#include <span>

#include "front/uff_object.hpp"

namespace uff {

// Bodies of the MQTT RBE publisher objects.
void vBodyMqPubPr(UffObject& o);    // "mqpubpr": the publisher of MqttPublisher
void vBodyMqXPubPr2(UffObject& o);  // "mqttrbepr0", "mqxpubpr2": numbered publisher record 0
void vBodyMqXPubPr(UffObject& o);   // "mqxpubpr": the extra publishers
// Bodies of the topic-rule objects.
void vBodyXSubscribe2(UffObject& o);  // "mqsubscribe" (numbered by its name), "xsubscribe2"
void vBodyXSubscribe(UffObject& o);   // "xsubscribe" (numbered by its name)
void vBodySubscribe(UffObject& o);    // "subscribe": record 2

// The family's rows: each names a keyword of the front's name table.
std::span<const ObjectRow> rbeObjectRows();

}  // namespace uff
