// Slave service objects: the serial and network Modbus slaves, the DNP3
// outstations, the BACnet/IP slave and the asynchronous Modbus converter.
//
// Each object name is the keyword followed by the decimal instance number.
// The service code of an object selects the slave's mode; a code outside its
// table leaves the mode 0 and is logged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/model.hpp"

namespace uff {

inline constexpr size_t COMSLAVE_RECORD = 4;
inline constexpr size_t NETSLAVE_RECORD = 6;
inline constexpr size_t DNPSLV_RECORD = 26;
inline constexpr size_t DNPSLV_DIAL_RECORD = 118;  // comdnpslv, dial-up form
inline constexpr size_t DNP3CFG_RECORD = 20;
inline constexpr size_t BACNETSLV_RECORD = 14;
inline constexpr size_t BACNETWEB_RECORD = 28;
inline constexpr size_t MBCONVA_FIXED = 8;
inline constexpr size_t MBCONVA_ROW = 28;  // 14 words, as the report prints them

// Mode flags by service code; 0 for a code outside the table.
uint32_t uComSlaveMode(uint32_t service);
uint32_t uNetSlaveMode(uint32_t service);
uint32_t uMbConvMode(uint32_t service);

// The decoders take the COM numbers as they stand; the bodies put the
// renumbered ones into the nodes.
void vSetupComSlave(char* name, const uint8_t* object, size_t objectSize, ComSlaveNode* node);
void vSetupNetSlave(char* name, const uint8_t* object, size_t objectSize, NetSlaveNode* node);
void vSetupDnpOutstation(char* name, const uint8_t* object, size_t objectSize, DnpOutstationNode* node);
void vSetupBacNetSlave(char* name, const uint8_t* object, size_t objectSize, BacnetSlaveNode* node);
// The node keeps a copy of the table; a byte count past the object is cut to it.
void vSetupMbConvA(char* name, const uint8_t* object, size_t objectSize, MbConvNode* node);

}  // namespace uff
