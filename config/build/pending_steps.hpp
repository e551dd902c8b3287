// Build steps of the families whose objects are not decoded yet (network,
// MQTT, pods, automation, ...). Their counters stay 0 until the objects
// arrive, so most of them do nothing today; each moves to its family's
// folder when the family lands.
#pragma once

#include "build/build_steps.hpp"

namespace uff {

// The pods' alias names: AliasNames.txt and AliasRegs.txt in the working directory.
void vStepAliasNames(const BuildRun& b);
void vStepCompilePods(const BuildRun& b);
// The fixed extra address of Ethernet interface 1.
void vStepForceEther1(const BuildRun& b);
void vStepSlip(const BuildRun& b);
// The MQTT broker and its access list.
void vStepBroker(const BuildRun& b);
// Interfaces, DHCP, NTP, DNS, SNMP, firewalls, time zone (boot files only).
void vStepNetServices(const BuildRun& b);
// VLANs, wireless, routes, tunnels, cellular modem.
void vStepRoutes(const BuildRun& b);
void vStepSparkplug(const BuildRun& b);
// HCP servers and client helpers.
void vStepHcp(const BuildRun& b);
// Reports, user scripts and their links.
void vStepReports(const BuildRun& b);
void vStepRbeRefresher(const BuildRun& b);
void vStepIpSec(const BuildRun& b);
void vStepNusk(const BuildRun& b);
void vStepUdpRouters(const BuildRun& b);
void vStepHartCmds(const BuildRun& b);
void vStepKX500(const BuildRun& b);
// Modbus Plus and Data Highway Plus cards.
void vStepCards(const BuildRun& b);
void vStepSolvaPublish(const BuildRun& b);
// The MQTT clients, their templates filled first.
void vStepMqttClients(const BuildRun& b);
// The subscription records, to the debug log.
void vStepSubscriptions(const BuildRun& b);
// The numbered publishers; the extra publishers once more over the same files.
void vStepNumberedPublishers(const BuildRun& b);
// JSON, measurements, automation processor.
void vStepPublishers(const BuildRun& b);
// Network monitors and store-and-forward.
void vStepMonitors(const BuildRun& b);
// Web poster and meters.
void vStepWebMeters(const BuildRun& b);
// Router QOS, security and firewall settings.
void vStepRouterSettings(const BuildRun& b);

}  // namespace uff
