// Build steps of the families whose objects are not decoded yet (network,
// pods, HCP, ...). Their counters stay 0 until the objects
// arrive, so most of them do nothing today; each moves to its family's
// folder when the family lands.
#pragma once

#include "build/build_steps.hpp"

namespace uff {

// The fixed extra address of Ethernet interface 1.
void vStepForceEther1(const BuildRun& b);
void vStepSlip(const BuildRun& b);
// Interfaces, DHCP, NTP, DNS, SNMP, firewalls, time zone (boot files only).
void vStepNetServices(const BuildRun& b);
// VLANs, wireless, routes, tunnels, cellular modem.
void vStepRoutes(const BuildRun& b);
void vStepIpSec(const BuildRun& b);
// The network monitors.
void vStepNetworkMonitors(const BuildRun& b);
// Router QOS, security and firewall settings.
void vStepRouterSettings(const BuildRun& b);

}  // namespace uff
