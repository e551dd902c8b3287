// The channel family's object bodies and its rows of the object dispatch.
#pragma once

#include <span>

#include "front/uff_object.hpp"

namespace uff {

// Bodies of the channel master, serial port and dial-up modem objects.
void vBodyMastChan(UffObject& o);  // "mastchan"
void vBodyPort(UffObject& o);      // "port"
void vBodyPstn(UffObject& o);      // "pstn"

// The family's rows: each names a keyword of the front's name table.
std::span<const ObjectRow> channelObjectRows();

}  // namespace uff
