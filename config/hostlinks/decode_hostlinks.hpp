// Decoders of the terminal-server, terminal-client, Dorvaxe, UDP gateway,
// UDP port-table and multiplexer objects.
//
// Each takes the object's lower-cased name, its bytes with their count, and
// the node the caller has just appended. Port numbers are renumbered to the
// board's numbers; bit 7 of a one-byte port marks a Linux serial device and
// is stripped from the number. Tables that list more entries than the node
// holds keep the first ones, with an "ERROR:" line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/model.hpp"

namespace uff {

// Fixed parts of the objects.
inline constexpr size_t TTYSERVER_RECORD = 6;
inline constexpr size_t TSPORT_FIXED = 10;
inline constexpr size_t TSPORT_MODEM = 24;
inline constexpr size_t TSMODBUS_RECORD = 2;
inline constexpr size_t TSMODBUS_DEFRAG = 4;
inline constexpr size_t REVTNET_RECORD = 11;
inline constexpr size_t REVTNET_TTL_RECORD = 13;
inline constexpr size_t ATHDRVX_RECORD = 70;
inline constexpr size_t AESDRVX_RECORD = 72;
inline constexpr size_t UDPROUT_FIXED = 27;
inline constexpr size_t UDPROUT_OUTPUT = 26;
inline constexpr size_t UDPROUT_OUTPUT_DESC = 58;
inline constexpr size_t UDPGTWY_RECORD = 85;
inline constexpr size_t MCPORT_FIXED = 10;
inline constexpr size_t MUX_FIXED = 14;
inline constexpr size_t MUX_DEVICE = 76;
inline constexpr size_t DIALFB_FIXED = 18;
inline constexpr size_t DIALFB_ROUTE = 75;

// The Dorvaxe scheme word of the plain (non-AES) scheme.
inline constexpr uint32_t DORVAXE_PLAIN_SCHEME = 9158;

// Packet paths of a UDP gateway.
inline constexpr uint32_t UDP_MODE_FRAMED = 0x08;
inline constexpr uint32_t UDP_MODE_FRAMED2 = 0x10;

// Flag bits of a terminal-server port table besides TSP_FLAG_* (slaves_model.hpp).
inline constexpr uint32_t TSP_FLAG_NONE = 0x01;   // no response awaited
inline constexpr uint32_t TSP_FLAG_HALF = 0x02;   // response time-out of 1000 ms or more
inline constexpr uint32_t TSP_FLAG_DEMARK = 0x08;
inline constexpr uint32_t TSP_FLAG_COM3_ECHO = 0x100;
inline constexpr uint32_t MUX_FLAG_TTY = 0x80000000u;

void vSetupTtyServer(char* name, const uint8_t* object, size_t objectSize, TtyServerNode* node);
void vSetupTtyServerPort(char* name, uint8_t* object, size_t objectSize, TtyServerPortNode* node);
void vSetupTtyClient(char* name, const uint8_t* object, size_t objectSize, TtyClientNode* node);
void vSetupDorvaxe(char* name, const uint8_t* object, size_t objectSize, DorvaxeNode* node);
void vSetupAesDorvaxe(char* name, const uint8_t* object, size_t objectSize, AesDorvaxeNode* node);
void vSetupUdpGateway(char* name, const uint8_t* object, size_t objectSize, UdpGatewayNode* node);
void vSetupUdpPort(char* name, const uint8_t* object, size_t objectSize, UdpPortNode* node);
void vSetupMux(char* name, const uint8_t* object, size_t objectSize, MuxNode* node);

// The terminal servers' password is a site setting of the compiler's run,
// never the unit's login password. Without a usable one the servers keep
// their prompt with the sealed password: no text a client can type (a
// typed password ends at its first control byte).
inline constexpr char TTYSERVER_PASSWORD_ENV[] = "SALTRUNE_TSERV_PASSWORD";
inline constexpr char TTYSERVER_SEALED_PASSWORD[16] = {'\x01'};

}  // namespace uff
