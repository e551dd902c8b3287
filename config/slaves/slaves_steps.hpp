// Build steps of the slave family (with the terminal-server, UDP, SNET,
// console and dial-backup records its port pass matches), in the order the
// driver runs them.
#pragma once

#include "build/build_steps.hpp"

namespace uff {

// Converters and multiplexers take their serial ports.
void vStepMatchSlavePorts(const BuildRun& b);
// BACnet masters rule out the BACnet slave and tool; the tool's file.
void vStepBacnetTool(const BuildRun& b);
void vStepMultiplexers(const BuildRun& b);
void vStepBacnetSlaves(const BuildRun& b);
void vStepSerialSlaves(const BuildRun& b);
void vStepConverters(const BuildRun& b);
void vStepNetworkSlaves(const BuildRun& b);
void vStepDnpOutstations(const BuildRun& b);
// Terminal-server and UDP ports join their ports and servers.
void vStepMatchTermPorts(const BuildRun& b);
void vStepTermServers(const BuildRun& b);
void vStepUdpGateways(const BuildRun& b);
void vStepSnet(const BuildRun& b);
void vStepTermClients(const BuildRun& b);
// The serial console (boot files only).
void vStepSerialConsole(const BuildRun& b);
void vStepDialBackup(const BuildRun& b);

}  // namespace uff
