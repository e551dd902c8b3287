// Decoders of the servers family that other code calls: the HCP services'
// decoders and the carriers that an SNET host link over TCP brings along.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/model.hpp"

namespace uff {

// Fill the node from the object (number from the name, 0 without one); a
// service other than the expected one is logged and the node kept.
void vSetupHcpPr(const char* name, const uint8_t* object, size_t size, HcpPrNode* node);
void vSetupHcpRbe(const char* name, const uint8_t* object, size_t size, HcpRbeNode* node);

// SNET over TCP: two serial ports (64 and 65, renumbered 76 and 77), a
// terminal-server port group serving port 76 and terminal server 7 on the
// TCP port, from built-in settings.
void vSnetTcpCarriers(uint16_t tcpPort, uint16_t ttl);

// IPsec connection i (0-based) is in transport mode.
bool bIpSecTransport(int i);

}  // namespace uff
