// Subscribed MQTT data taken apart by PLC programs, the MQTT client's
// broker connection, and the two requests to the publisher module
// "Solvane".
//
//   POPTOPIC  pops the oldest subscription message: topic, payload length
//   POPINT    an unsigned big-endian number of 8, 16 or 32 bits at the
//             payload cursor, which moves on past it
//   POPREAL   a big-endian IEEE single at the cursor (width 32 only)
//   PUBHOST   the client's broker connection (the last good answer kept)
//   PUBWNAME  type 46, command 0x2031: nine int32, int32 name length
//             (15 when the name is longer than 16), the name and a NUL;
//             send 72; answer int32 at offset 12
//   PUBCHECK  type 2048, command 0x2032: int32 0; send 16; answer at
//             most 16 bytes, int32 status at offset 12
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "binding.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"

namespace saltrune::plc {

inline constexpr long MT_YRN_NAME = 46;
inline constexpr long MT_YRN_CHECK = 2048;
inline constexpr char SOLVANE_NAME[] = "Solvane";
inline constexpr size_t YRN_NAME_SEND = 72;
inline constexpr size_t YRN_CHECK_SEND = 16;
inline constexpr size_t YRN_CHECK_ANSWER = 16;
inline constexpr size_t YRN_BUFFER = 96;
inline constexpr size_t BROKER_INFO_SIZE = 34;

// The client's last good connection answer.
extern MqttConnInfo xBrokerInfo;
// Solvane's queue (-1 until found).
extern int32_t _lYrnMsq;

// A big-endian number of lBits (8, 16, 32) at uAt of payload: the bytes
// taken (0 for another width or too few bytes left) and the value.
size_t uTakeBigEndian(std::span<const uint8_t> payload, size_t uAt, int32_t lBits, uint32_t* puValue);
// The name length PUBWNAME sends.
int32_t lYrnNameLength(const char* sName);

void USP_pubwname(ArgWord* pFrame);
void USP_pubcheck(ArgWord* pFrame);
UspRoutine uspdef_pubwname(char* pName);
UspRoutine uspdef_pubcheck(char* pName);

uint32_t FBINIT_poptopic(uint16_t uIndex);
void FBACT_poptopic(uint16_t uInstance, uint8_t* pData, const void* pArgs);
void FBREAD_poptopic(uint16_t uInstance, uint8_t* pData, uint16_t uOutput, ArgWord* pResult);
FblAction fbldef_poptopic(char* pName, FblInit* pInit, FblRead* pRead);
uint32_t FBINIT_popint(uint16_t uIndex);
void FBACT_popint(uint16_t uInstance, uint8_t* pData, const void* pArgs);
void FBREAD_popint(uint16_t uInstance, uint8_t* pData, uint16_t uOutput, ArgWord* pResult);
FblAction fbldef_popint(char* pName, FblInit* pInit, FblRead* pRead);
uint32_t FBINIT_popreal(uint16_t uIndex);
void FBACT_popreal(uint16_t uInstance, uint8_t* pData, const void* pArgs);
void FBREAD_popreal(uint16_t uInstance, uint8_t* pData, uint16_t uOutput, ArgWord* pResult);
FblAction fbldef_popreal(char* pName, FblInit* pInit, FblRead* pRead);
uint32_t FBINIT_pubhost(uint16_t uIndex);
void FBACT_pubhost(uint16_t uInstance, uint8_t* pData, const void* pArgs);
void FBREAD_pubhost(uint16_t uInstance, uint8_t* pData, uint16_t uOutput, ArgWord* pResult);
FblAction fbldef_pubhost(char* pName, FblInit* pInit, FblRead* pRead);

}  // namespace saltrune::plc
