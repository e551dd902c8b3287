// Writers of the servers family; each takes its node (where it has one), its
// output directory and the report stream.
#pragma once

#include <cstdio>
#include <string>

#include "model/model.hpp"

namespace uff {

// NuskProt.1.cfg and the four TCP and four UDP server files of the NUSK module.
void vWriteNusk(const std::string& dir, std::FILE* log);
// The MCP emulation file of the SNET record's kind.
void vWriteSnet(SnetRecord* node, const std::string& dir, std::FILE* log);
// HcpRbeServerN.1.cfg; its ports go to the I/O port list.
void vWriteHcpRbe(HcpRbeNode* node, const std::string& dir, std::FILE* log);
// No file: reports a poll-response service without its RBE server.
void vWriteHcpPr(HcpPrNode* node, const std::string& dir, std::FILE* log);
// ClientHelpN.2.cfg.
void vWriteHelper(ClientHelperNode* node, const std::string& dir, std::FILE* log);
// dir/BACnetIpTool.sh, the start script of the BACnet/IP web tool.
void vWriteBACnetIpTool(const std::string& dir, std::FILE* log);

// HartCmds.def in dir, or the definitions appended to fp when it is given.
void vWriteHartCmds(std::FILE* fp, const std::string& dir, std::FILE* log);
// SerialMMI.sh and the console's getty line in dir/inittab.
void vWriteMMI(const std::string& dir, std::FILE* log);
// LYNUXSYS.txt.
void vWriteLinSys(const std::string& dir, std::FILE* log);
// The shell settings of the Modbus Plus (mbplus) and DH+ (sd5136) cards.
void vWriteModbusPlus(const std::string& dir, std::FILE* log);
void vWriteDataHWPlus(const std::string& dir, std::FILE* log);

}  // namespace uff
