// The RTU family's part of the compiler model: one node per RTU object ("os"),
// completed by the matching and linking passes, and what the RTUs tell the
// rest of the unit (interpreter links, the segment and system RTUs).
#pragma once

#include <cstdint>
#include <vector>

#include "database/database_model.hpp"
#include "model/node_list.hpp"

namespace uff {

inline constexpr int MAX_CHANNELS = 99;

struct CircuitNode;

// The tables are the node's own copies: the poll table converted into its
// master's record layout, the command table, the time-stamp entries and the
// bytes after the poll table. uPollBytes and uCmdBytes are the lengths the
// RTU file gets, never more than the copies hold (a writer may cut them to
// whole records for the time of one file).
struct RtuConfigNode {
    int32_t lInstance = 0;
    int32_t lCircuit = 0;
    int32_t lChannel = 0;
    int32_t lAddress = 0;
    char acName[16] = {};
    int32_t lProtocol = 0;
    uint32_t uTries = 0;
    uint32_t uTimeout = 0;
    uint32_t uInterpoll = 0;
    uint32_t uFlags = 0;
    uint32_t uStatusReg = 0;
    uint32_t uRbeEnable = 0;
    uint32_t uBroadcast = 0;
    uint32_t uNetRecover = 0;
    uint32_t uCircuitKind = 0;
    CircuitNode* pCircuit = nullptr;
    uint32_t uPollBytes = 0;
    std::vector<uint8_t> poll;
    uint32_t uCmdBytes = 0;
    std::vector<uint8_t> cmd;
    uint32_t uRecordBytes = 0;
    RtdbFieldRecord* pRecords = nullptr;  // shared with its RTDB node
    uint16_t wRecordCount = 0;
    uint32_t uPointCount = 0;
    uint32_t uDbndOption = 0;
    uint32_t uInitOption = 0;
    uint32_t uStringBytes = 0;
    uint32_t uTsBytes = 0;            // the time-stamp table's length word
    std::vector<TimeStampEntry> ts;   // the entries that length covers
    std::vector<uint8_t> ext;      // the object's bytes after the poll table
    bool bPassThru = false;  // a protocol-40 RTU written as protocol 12
};

struct RtuModel {
    NodeList<RtuConfigNode> rtus;
    // Per channel, the address of its Kalvet interpreter RTU (0: none).
    uint16_t wNumKalvet[MAX_CHANNELS] = {};
    uint16_t u2ndKalCirChannel = 999;  // channel of the interpreter on the second link
    uint16_t wSegmentRtuAddr = 0;
    uint16_t uSystemChan = 0;  // channel and address of the system status/control RTU
    uint16_t uSystemRtu = 0;
};

}  // namespace uff
