// Messages from the broker: host state, node commands, device commands.
#pragma once

#include <cstdint>

#include "bridge.hpp"

namespace spbridge {

// Every message the broker delivers (called inside the network loop).
void my_message_callback(Bridge& b, const char* topic, const uint8_t* payload, int len);

}  // namespace spbridge
