// The channel family's part of the compiler model: channel masters with their
// scan tables, serial ports and dial-up modems, as their objects decode.
#pragma once

#include <cstdint>
#include <vector>

#include "model/node_list.hpp"
#include "saltrune/serial/serial_settings.hpp"

namespace uff {

struct MasterScanRecord {
    uint16_t wRtu = 0;
    uint16_t wPoll = 0;
    uint16_t wInterval = 0;
    uint16_t wSpare = 0xFFFF;
    uint32_t uControl = 0;
};

inline constexpr uint32_t SCAN_AUTO_START = 1u << 23;
inline constexpr uint32_t SCAN_NO_AUTO_START = 1u << 24;
inline constexpr uint32_t SCAN_PERIODIC = 1u << 26;

struct MasterNode {
    int32_t lChannel = 0;
    char acName[16] = {};
    int32_t lType = 0;
    uint32_t uAutoStart = 0;
    uint32_t uTimeout = 0;
    uint32_t uBroadcast = 0;
    uint32_t uInterpoll = 0;
    uint32_t uScanPeriod = 0;
    uint32_t uNetRecover = 0;
    uint32_t uScanBytes = 0;
    uint32_t uSeqBytes = 0;
    std::vector<MasterScanRecord> scan;
    std::vector<MasterScanRecord> seq;
    uint32_t uRtuCount = 0;
};

struct SerialPortNode {
    uint32_t port = 0;
    SerialSettings settings;
    uint32_t rawWord = 0;  // the baud rate as stored
    uint32_t resourceKey = 0;
    // The record after repair, as the report shows it.
    uint16_t uParity = 0, uDataBits = 0, uStopBits = 0;
    int16_t iRxBuffer = 0, iTxBuffer = 0, iWarmUp = 0, iWarmDown = 0;
};

struct PstnNode {
    int32_t lNumber = 0;
    char acInit[32] = {}, acDial[32] = {}, acReserved[16] = {};
    char acPrompt1[16] = {}, acResp1[24] = {};
    char acPrompt2[16] = {}, acResp2[24] = {};
    char acPrompt3[16] = {}, acResp3[24] = {};
    uint32_t uTtl = 0;
    uint32_t uRetries = 0;
};

struct ChannelModel {
    NodeList<MasterNode> masters;
    NodeList<SerialPortNode> serials;  // "port" objects, then the interpreters' PLC links
    NodeList<PstnNode> pstns;
};

}  // namespace uff
