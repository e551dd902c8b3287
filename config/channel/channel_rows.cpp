// The channel family's rows of the object dispatch.
#include "channel/channel_rows.hpp"

namespace uff {

namespace {

constexpr ObjectRow kRows[] = {
    {"mastchan", vBodyMastChan},
    {"port", vBodyPort},
    {"pstn", vBodyPstn},
};

}  // namespace

std::span<const ObjectRow> channelObjectRows() { return kRows; }

}  // namespace uff
