// The network family's part of the compiler model: the unit's Ethernet
// interfaces and their second settings, alias tables, SLIP and PPP links with
// the cellular modem, PPP authentication and secrets, routes, VLANs, the
// status-LED command table and the 802.11 interface.
//
// Nodes copy what they keep from their objects (addresses, texts, tables),
// so nothing points into a UFF image.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "model/node_list.hpp"

namespace uff {

using Ip4 = std::array<uint8_t, 4>;

struct EthernetNode {
    int32_t lNumber = 0;
    uint32_t uCardType = 0, uCardAddr = 0, uCardIrq = 0;
    uint32_t uCardDma = 0;
    char acName[10] = {};  // 9 bytes of the record and a NUL
    Ip4 ip{}, mask{}, gw{};
    EthernetNode* pNext = nullptr;
};

// One proxy-ARP (8 bytes: IP, mask) or multi-home (12 bytes: IP, mask,
// gateway) entry; the gateway of a proxy entry stays 0.0.0.0.
struct AliasEntry {
    Ip4 ip{}, mask{}, gw{};
};

struct SEthernetNode {
    int32_t lNumber = 0;
    uint32_t uCardAddr = 0, uPort = 0, uBaud = 0, uParity = 0, uBits = 0, uStop = 0;
    int32_t lWarmUp = 0, lWarmDown = 0;
    char acName[10] = {};
    int32_t lMulticast = 0;
    uint32_t uMHomeLen = 0;  // byte lengths as stored
    std::vector<AliasEntry> mhome;
    uint32_t uProxyLen = 0;
    std::vector<AliasEntry> proxy;
    SEthernetNode* pNext = nullptr;
};

// "proxya" and "mhomes" tables of one interface.
struct AliasNode {
    int32_t lIface = 0;
    uint32_t uLength = 0;  // byte length as stored
    std::vector<AliasEntry> entries;
    AliasNode* pNext = nullptr;
};

// The serial link record of "netslip" and of the first 33 bytes of "netppp".
struct SerialLink {
    uint16_t uPort = 0;
    uint32_t uBaud = 0;
    uint16_t uParity = 0, uData = 0, uStop = 0;
    int16_t iWarmUp = 0, iWarmDown = 0;
    char acDomain[10] = {};
    Ip4 ip{}, mask{};
};

struct SlipNode {
    int32_t lNumber = 0;  // the n of device sln
    int32_t lTimeToTie = 0;
    SerialLink link;
    SlipNode* pNext = nullptr;
};

struct PppNode {
    int32_t lNumber = 0;
    uint32_t uPort = 0, uBaud = 0, uParity = 0, uData = 0, uStop = 0;
    int32_t lWarmUp = 0, lWarmDown = 0;
    uint32_t uTimeToDie = 0;
    char acDomain[10] = {};
    Ip4 ip{}, mask{};
    PppNode* pNext = nullptr;
};

inline constexpr uint32_t PAP_PROTOCOL = 9152;  // the bytes C0 23 read little-endian

struct AuthNode {
    int32_t lNumber = 0;
    uint32_t uProtocol = 0;
    std::string sUser, sPassword;
    uint32_t uAttempts = 0, uTimeout = 0;
    AuthNode* pNext = nullptr;
};

// A converted route entry (28 bytes in the table's byte length).
struct RouteEntry {
    Ip4 dest{}, mask{}, gw{};
    char acDomain[10] = {};
    uint32_t uMetric = 0;
};
inline constexpr uint32_t ROUTE_ENTRY_BYTES = 28;

struct RouteNode {
    uint32_t uLength = 0;  // entries x 28
    std::vector<RouteEntry> entries;
    RouteNode* pNext = nullptr;
};

struct VlanRecord {
    char acPhys[9] = {}, acNew[9] = {};
    uint16_t uId = 0;
};

// The cellular-modem settings: the PPP link's values and the modem block.
struct CellModem {
    int32_t lInstance = 0, lPort = 0, lBaud = 0, lParity = 0, lData = 0, lStop = 0;
    int32_t lWarmUp = 0, lWarmDown = 0, lConnTtd = 0;
    std::string sDomain;
    Ip4 ip{}, mask{};
    std::string sType;
    std::vector<std::string> atInit;
    std::string sConnect, sUseMux, sDefaultGw;
    int32_t lWatchdog = 0;
    std::string sApn, sPeerDns, sAuth, sUser, sPassword;
};

struct CellMonitorRow {
    std::string sCommand;  // upper case, blanks removed
    std::string sConversion;
    int16_t iChannel = 0, iRtu = 0;
    int32_t lAddress = 0;
    int16_t iCount = 0;
};

struct CellMonitor {
    int16_t iTimeout = 0;
    uint32_t uTableSize = 0;
    std::vector<CellMonitorRow> rows;
};

inline constexpr size_t W80211_SIZE = 3102;

struct NetworkModel {
    NodeList<EthernetNode> ethers;
    NodeList<SEthernetNode> sethers;
    NodeList<AliasNode> proxies;
    NodeList<AliasNode> mhomes;
    NodeList<SlipNode> slips;
    NodeList<PppNode> ppps;
    NodeList<AuthNode> auths;
    NodeList<RouteNode> routes;
    std::vector<VlanRecord> vlans;  // sorted by physical device
    CellModem cell;
    std::vector<uint8_t> cellRecord;  // the fixed part of the modem settings, as pCellModemRecord hands it out
    CellMonitor cellMonitor;
    std::vector<std::string> secrets;
    std::vector<uint8_t> w80211;  // W80211_SIZE bytes, zero past the object
    // Files this build has written or started appending to: the first
    // append of a build starts the file afresh, so reruns into an old tree
    // do not pile lines up.
    std::set<std::string> startedFiles;
};

}  // namespace uff
