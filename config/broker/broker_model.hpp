// The MQTT broker family: the broker object with its bridges and shared
// topics, and the broker's password and access list.
#pragma once

#include <cstdint>

namespace uff {

struct BrokerModel {
    uint16_t wNumACLlist = 0;
    uint16_t wNumMosquitto = 0;
};

}  // namespace uff
