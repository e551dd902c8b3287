// The MQTT RBE publisher family: the publisher headers, their RTU filters
// and the topic-rule (subscription) records.
#pragma once

#include <cstdint>
#include <string>

namespace uff {

struct RbeModel {
    uint16_t wNumMqttPublisher = 0;
    uint16_t wNumMqttPublisherX = 0;
    uint16_t wNumMQttRbePr = 0;
};

// The publisher headers whose HCP identifier is the ${GROUP} of a client record.
enum class RbeHeaderOf : int {
    Publisher,  // the header of MqttPublisher
    Numbered0,  // the first numbered publisher (MqttPublisher2)
    Extra0,     // the first extra publisher (MqttPublisherX)
    Extra1,     // the second extra publisher
};
// The header's HCP identifier, at most 16 characters (empty when none is held).
std::string sRbeGroup(RbeHeaderOf h);

}  // namespace uff
