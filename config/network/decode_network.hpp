// The network family's object decoders (the model's node fillers) and the
// list accessors the build driver walks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/model.hpp"

namespace uff {

inline constexpr size_t ETHER_RECORD = 31;
inline constexpr size_t PCIETHER_RECORD = 23;
inline constexpr size_t SETHER_FIXED = 33;
inline constexpr size_t SERIAL_LINK = 33;
inline constexpr size_t PPP_RECORD = 37;
inline constexpr size_t PPP_NO_MODEM = 41;  // longer objects carry the modem block at 37
inline constexpr size_t ROUTE_RECORD = 23;
inline constexpr size_t VLAN_RECORD = 18;
inline constexpr size_t CELLMNTR_ROW = 67;
inline constexpr size_t SECRET_LINE = 128;

// The decimal number that follows a keyword of len characters in name (0 when none).
int32_t lNumberAfter(const char* name, size_t len);

// Each fills its node from the record (record bytes, their count).
void vSetupEthernet(const char* name, const uint8_t* rec, size_t size, EthernetNode* node);
void vSetupSEthernet(const char* name, const uint8_t* rec, size_t size, SEthernetNode* node);
void vSetupPPP(const char* name, const uint8_t* rec, size_t size, PppNode* node);
void vSetupAuth(const char* name, const uint8_t* rec, size_t size, AuthNode* node);
void vSetupBigAuth(const char* name, const uint8_t* rec, size_t size, AuthNode* node);
void vSetupVaryAuth(const char* name, const uint8_t* rec, size_t size, AuthNode* node);
void vSetupRoutes(const char* name, const uint8_t* rec, RouteNode* node, size_t size);
// The modem block of a "netppp" object (from offset 37) into M.net.cell.
void vSetupCellModem(const PppNode& ppp, const uint8_t* obj, size_t size);

}  // namespace uff
