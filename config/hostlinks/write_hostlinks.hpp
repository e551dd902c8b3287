// Configuration files of the host links: terminal servers and clients, the
// UDP server and router, the Modbus converter, the multiplexer, dial backup
// and the I/O port script. The ports they serve are collected for the script
// (circuit/io_ports.hpp) in the order the writers run.
#pragma once

#include <cstdio>
#include <string>

#include "model/model.hpp"

namespace uff {

// R/TtyServerNNd.M.cfg (M 2, 5, 7 or 65 from the options and the customer).
void vWriteTtyServer(TtyServerNode* node, const std::string& R, std::FILE* log);
// R/Tty1ServerNN.1.cfg, the single-client form (TSERV_ONLY1).
void vWriteOnly1TS(TtyServerNode* node, const std::string& R, std::FILE* log);
// The M of a terminal server's file name.
int iTtyServerListeners(const TtyServerNode& node);
void vWriteUdpGateway(UdpGatewayNode* node, const std::string& R, std::FILE* log);
void vWriteMbConvA(MbConvNode* node, const std::string& R, std::FILE* log);
void vWriteMux(MuxNode* node, const std::string& R, std::FILE* log);
void vWriteTermClient(TtyClientNode* node, const std::string& R, std::FILE* log);
void vWriteUdpChan(UdpRouterNode* node, const std::string& R, std::FILE* log);
void vWriteDialFallback(const std::string& R, std::FILE* log);
// The I/O port script's text, into an open stream.
void vWriteKX500port(std::FILE* fp, std::FILE* log);

}  // namespace uff
