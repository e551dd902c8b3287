// Configuration files of the slave-side servers: the serial Modbus slave,
// the network Modbus slave daemons, the BACnet/IP slave and the DNP3
// outstations. Each is called once per node, after the passes have matched
// its port and counted its attachments; each adds its option bits to the
// node's flags word.
#pragma once

#include <cstdio>
#include <string>

#include "model/model.hpp"

namespace uff {

// R/ModbusSlaveNN.1.cfg.
void vWriteComSlave(ComSlaveNode* node, const std::string& R, std::FILE* log);
// R/MbTcpSlaveNNd.5.cfg (.7.cfg with EXTRA_TSERV_SOCKS); the TCP port joins auPortS.
void vWriteNetSlave(NetSlaveNode* node, const std::string& R, std::FILE* log);
// R/BacnetServerN.1.cfg.
void vWriteBacNetSlave(BacnetSlaveNode* node, const std::string& R, std::FILE* log);
// R/DnpOutstationN.1.cfg, or DnpOutstationNN.1.cfg once the unit has ten or more.
void vWriteDnpOutstation(DnpOutstationNode* node, const std::string& R, std::FILE* log);

}  // namespace uff
