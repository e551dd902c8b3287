// UdpRouter: datagrams taken on one input interface go out, unchanged, to
// every output whose filter passes them: unicast, multicast or broadcast,
// each output bound to its own interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "saltrune/files/udp_router_config.hpp"

namespace udprtr {

inline constexpr size_t PACKET_MAX = 2048;
inline constexpr size_t PACKET_BUFFER = 2058;

struct UdpIfaceState {
    char acName[17] = {};
    uint32_t uOwnAddr = 0;  // network order; 0 when unknown
    uint32_t uAddr = 0;     // network order
    uint16_t wPort = 0;
    uint16_t wTtl = 0;
    int iSocket = -1;
    uint8_t fMulticast = 0;
    uint8_t fOutput = 0;
    uint8_t fUp = 0;
    uint16_t wFilter = 0;
    uint16_t wFilterValue = 0;
};

// Datagrams longer than PACKET_MAX reach the outputs cut; a peer can send
// them at any rate, so the line about them comes once, then with the count
// at most every CUT_LINE_MS.
inline constexpr long CUT_LINE_MS = 10000;

struct CutCount {
    uint64_t uTotal = 0;      // every cut datagram since start
    uint64_t uUnlogged = 0;   // cut since the last line
    long lLastLineMs = 0;
    bool bLogged = false;
};

// Counts one cut datagram; true when a line is due now.
bool bCountCut(CutCount& c, long lNowMs);

struct Router {
    saltrune::UdpRouterConfig cfg;
    std::vector<uint8_t> packet = std::vector<uint8_t>(PACKET_BUFFER, 0);
    uint8_t fForwardBack = 0;
    UdpIfaceState in;
    std::vector<UdpIfaceState> out;
    CutCount cut;
};

// 255 drops the packet for the output, 0 passes it. A byte filter on a
// packet too short for its byte counts as a mismatch.
uint8_t fFilterPacket(const uint8_t* pPacket, size_t uLen, uint16_t wFilter, uint16_t wValue);
uint8_t fIsMcastAddr(uint32_t uAddrNet);
uint32_t xGetIfaceIpAddress(const char* sName);

// The configuration after its header into the run-time structure; false
// after the failure text went to the log file and the diagnostic log.
bool bConfigUdpRouter(const uint8_t* p, size_t n, Router& r, std::FILE* fLog);
void vLogConfiguration(const saltrune::UdpRouterConfig& c, std::FILE* fLog);

int iOpenIfaceSocket(UdpIfaceState& s, std::FILE* fLog);
// 0 all open, 1 some outputs down, -1 input or every output failed.
int iOpenUdpRouter(Router& r, std::FILE* fLog);

enum class Verdict { Send, Filtered, Down, Back };
Verdict eDecide(const Router& r, const UdpIfaceState& o, const uint8_t* p, size_t n);
// One received datagram to every output; uReal is its length on the wire,
// above n when the receive cut it.
void vForward(Router& r, size_t n, size_t uReal, long lNowMs);

}  // namespace udprtr
