// The delivery family: store-and-forward, the JSON publishers, the Sparkplug
// publishers and the network monitors. Every object is held as an owned,
// typed copy: the writers never look back into the UFF image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/node_list.hpp"
#include "saltrune/files/json_publisher_config.hpp"
#include "saltrune/files/rbe_rtu_pairs.hpp"
#include "saltrune/files/sparkplug_config.hpp"
#include "saltrune/files/store_forward_config.hpp"

namespace uff {

// One "json_pub" or "json_leg" object.
struct JsonPublisherNode {
    uint16_t wInstance = 0;
    JsonPublisherOptions opts;
    // White-list length in 16-bit words as taken from the object; after the
    // writer ran, the words it wrote into the RTU list.
    uint16_t wWhiteListSize = 0;
    std::vector<RbeRtuPair> whiteList;  // channel and RTU as int16 words
    uint32_t uTopicBytes = 0;           // whole 130-byte entries taken
    std::vector<JsonTopicEntry> topics;
    JsonPublisherNode* pNext = nullptr;
};

// One "netmon." condition.
struct NetMonNode {
    int32_t lNumber = 0;
    uint32_t uInterval = 0;
    std::string sCondition;
    std::string sCriteria;
    uint32_t uValue = 0;
    uint32_t uChannel = 0;
    uint32_t uRtu = 0;
    std::string sIfaceReg;
    uint32_t uPingBytes = 0;            // as configured; the addresses below are the ones taken
    std::vector<std::string> pingAddrs;
    std::string sPath;
    std::string sAction;
    int32_t lPingCount = 0;
    std::string sActionText;
    int32_t lNotifyChan = 0;
    int32_t lNotifyRtu = 0;
    std::string sMonitorReg;
    std::string sActionReg;
    int32_t lDebug = 0;
    NetMonNode* pNext = nullptr;
};

// The "monitor.net" settings object.
struct NetworkMonitorSettings {
    std::string sTestName;
    std::string sIface;
    int32_t lCount = 0;
    int32_t lDelay = 0;
    int32_t lChannel = 0;
    int32_t lRtu = 0;
    int32_t lRegister = 0;
    int32_t lLostNodes = 0;
    int32_t lLostPeriod = 0;
    int32_t lFailLimit = 0;
    int32_t lAction = 0;
    uint32_t uRouterBytes = 0;          // as configured
    std::vector<std::string> routers;   // the lost-node addresses taken
    int32_t lRedundant = 0;
    std::string sAddr1;
    std::string sAddr2;
    uint8_t netA[4] = {}, maskA[4] = {}, gwA[4] = {};
    std::string sIfaceA;
    uint8_t netB[4] = {}, maskB[4] = {}, gwB[4] = {};
    std::string sIfaceB;
};

struct CloudModel {
    uint16_t wNumJSON = 0;
    uint16_t wNumJSONLEG = 0;
    uint16_t wNumSNF = 0;
    uint16_t wNumSparkB = 0;
    uint16_t wNumSparkRBE = 0;
    uint16_t _uNetworkMonitor = 0;
    uint16_t _uNumNetMons = 0;

    // "storeforwd": the record and its white list (pxSNF).
    StoreForwardRecord xSNF;
    uint32_t uSnfOffset = 0;      // where the object sits in its UFF image
    uint16_t wSnfWhiteWords = 0;  // as taken; whole pairs only when the object was short
    std::vector<RbeRtuPair> snfWhiteList;

    NodeList<JsonPublisherNode> pHeadJSON;
    NodeList<JsonPublisherNode> pHeadJSONLEG;

    NodeList<NetMonNode> netMons;          // _pHeadNetMon
    NetworkMonitorSettings xNetworkMonitor;  // _pNetworkMonitor; _uNetworkMonitor holds its size

    // "sparkplugbez": the last object's record (pxSparkB).
    SparkplugEzRecord xSparkB;
    // "sparkpubl": the last object's record and tables (pxSparkRBE).
    SparkplugRbeRecord xSparkRBE;
    uint16_t wSparkRbeWords = 0;
    std::vector<RbeRtuPair> sparkRbeRtus;
    int32_t lSparkRbeUrlBytes = 0;  // whole 128-byte entries taken; below 1: none configured
    std::vector<SparkplugBrokerEntry> sparkRbeUrls;
};

}  // namespace uff
