// The MQTT client family: the system's own client's records (main, extra and
// customer clients), the older publish objects and the outside publisher's record.
#pragma once

#include <cstdint>

namespace uff {

struct MqttModel {
    uint16_t wNumMqPub = 0;
    uint16_t wNumTarsPub = 0;
    uint16_t wNumMqXPub = 0;
    uint16_t wNumSolva = 0;
};

}  // namespace uff
