// The channel and RTU displays several menus share, and the collection of
// the channels' process queues.
#pragma once

#include <cstdint>
#include <string>

// The child list of a channel's launcher into _alRtuAddr/_auRtuIndex (and
// _alRtuMsq with bWithMsq), sorted by address; the number of RTUs.
int iChildList(int iChannel, bool bWithMsq);
// Neighbour-exchange sort of the first n RTUs, equal addresses kept in order.
void vSortRtus(int n, bool bWithMsq);
// "x%02x%02x" for an address with any bit of 0xFF00 set, else "%5d".
std::string sRtuAddress(int32_t lAddress);

void vInitChannels();
void vDisplayChannels();
int16_t wDisplayRtus(int iChannel);
int16_t wDisplayRtuStatus(int iChannel);
void vDisplayRtdbs();
int16_t wDisplayRtuExtended(int iChannel);
// The channel's "SCAN" queue, -1 when it has none.
int32_t lChannelScanQueue(int iChannel);
// A child of the channel's launcher by its registered name ("DBM",
// "Rtu%05d"), -1 when it has none.
int32_t lChannelChildQueue(int iChannel, const char* sName);
