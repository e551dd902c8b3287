// Stand-in until the inbound commands land: messages are counted only.
#include "inbound.hpp"

namespace spbridge {

__attribute__((weak)) void my_message_callback(Bridge&, const char*, const uint8_t*, int) {}

}  // namespace spbridge
