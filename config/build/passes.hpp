// Matching and linking passes of the build, run in the driver's order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "model/model.hpp"

namespace uff {

// The first serial port with that number (list order); onSkip sees every
// port passed over on the way, with its list index.
SerialPortNode* pFindPort(int32_t wanted, const std::function<void(int, const SerialPortNode&)>& onSkip = {});
// pFindPort with the search's own report lines: "Found Com%d for <label>"
// to the log, and the miss to the log and the console.
SerialPortNode* pSearchPorts(int32_t port, std::FILE* log, const char* label);

// Binds port-based circuits to their serial ports and keys.
void vMatchCiruitsToPorts(std::FILE* log);
// Copies master timings into the channel's RTUs, binds circuits and time stamps.
void vMatchMastersToRtus(std::FILE* log);
// Database linking: dead bands, tags, blocks and initial values into the
// field records, then each RTU takes its database and SOS table.
void vMatchRtdbsToDbnds(std::FILE* log);
void vMatchTagsToRtdbs(std::FILE* log);
void vMatchRtdbsToBlocks(std::FILE* log);
void vMatchRtdbsToInits(std::FILE* log);
void vMatchRtusToRtdbs(std::FILE* log);
void vMatchRtusToSos(std::FILE* log);

// Port matching: servers and services take the settings and resource key of
// the serial port they name; terminal servers and UDP gateways join their
// port tables; every slave counts its attachments.
void vMatchMbConvToPorts(std::FILE* log);
void vMatchMuxToPorts(std::FILE* log);
void vMatchBacSlvToAttaches(std::FILE* log);
void vMatchCSlvToPort(std::FILE* log);
void vMatchCSlvToAttaches(std::FILE* log);
void vMatchNSlvToAttaches(std::FILE* log);
void vMatchDnpOutToPort(std::FILE* log);
void vMatchDnpOutToAttaches(std::FILE* log);
void vMatchTsPortToPorts(std::FILE* log);
void vMatchUdpPortToPorts(std::FILE* log);
void vMatchTSrvToTsPort(std::FILE* log);
void vMatchUdpToPort(std::FILE* log);
void vMatchSnetToPorts(std::FILE* log);
void vMatchTtyClientToPorts(std::FILE* log);
void vMatchMmiToPort(std::FILE* log);
void vMatchDialBkupToPort(std::FILE* log);

}  // namespace uff
