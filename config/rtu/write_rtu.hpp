// The per-RTU step of a channel: one master configuration file per RTU.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "model/model.hpp"

namespace uff {

struct RtuWriteCtx {
    RtuConfigNode* rtu = nullptr;
    std::string dir;               // the channel directory R/ChannelNN
    int channel = 0;
    std::FILE* log = nullptr;      // the report stream
    std::FILE* launch = nullptr;   // the channel's open Launch.conf
    uint8_t* marks = nullptr;      // the channel's 2048 launch marks
};

// Writes the RTU's file and launch record. False for an unknown protocol
// (Unknown%05d.1.cfg written, no database node is to follow).
bool bWriteRtuFile(RtuWriteCtx& c);

// Shared pieces of every RTU file (write_rtu.cpp).
// Opens "<dir>/<program><address:05d>.1.cfg" and writes the header 1.1 (or the given one).
// bSecret: the file holds passwords or security codes and is created 0600.
std::FILE* pOpenRtuFile(const RtuWriteCtx& c, const char* program, uint16_t version = 1, uint16_t revision = 1,
                        bool bSecret = false);
// Address, name, tries, response time-out, inter-poll delay, then k program words.
void vWriteRtuFrame(std::FILE* fp, const RtuConfigNode& r, const uint32_t* words = nullptr, size_t k = 0);
// The flags word, the circuit section, the poll table and (when present) the command table.
void vWriteRtuTables(std::FILE* fp, RtuWriteCtx& c, bool withCmdTable = true);
// The channel's spy object: the first in list order on the channel; null for none.
const SpyNode* pChannelSpy(int channel);
// u32 byte count and the bytes of the channel's spy object, when it has one.
void vWriteSpySection(std::FILE* fp, const RtuWriteCtx& c);
void vWriteU32(std::FILE* fp, uint32_t v);

// Protocol families of the DF1, Prot, Totalflow, MELSEC, Valmet, BACnet, DNP3
// and S7 masters (write_rtu_families.cpp). Each writes the file and the launch
// record; true when the protocol belongs to one of them.
bool bWriteFamilyRtu(RtuWriteCtx& c);

}  // namespace uff
