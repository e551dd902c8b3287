// The library's publishing requests: points of a point database or a file
// published through the MQTT client module, its connection and queue
// asked, topics subscribed, the MQTT publisher told to refresh, the host
// and RTU names, and single values written into the module's segment node.
//
//   MQTT client    "MqttLegacyClient" in pChanQ, else asked of the root
//   MQTT publisher "MqttPublisher" at the root (_lRbeMsq, -1 until found)
//   point database "DBM%02d" (channels 0 .. 98) or the root's "DBM", in
//                  pRtdbQ, else asked of the root and kept
//   segment node   (_lSegChannel, _lSegRtuAddr): point address
//                  (segment - 1) x 300 + offset + 1
//
// Message types: 107 the typed read, 2105 the client's answers, 2002 the
// publisher's update, 4000 the RTU name, 2000 the segment write (shared
// with subscription data, which go into the input queue on the way).
// Every wait is bounded by the module's message wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "binding.hpp"

namespace saltrune::plc {

inline constexpr long MT_PUB_READ = 107;
inline constexpr long MT_PUB_CLIENT = 2105;
inline constexpr long MT_PUB_RBE = 2002;
inline constexpr long MT_PUB_CFG_NAME = 4000;
inline constexpr long MT_PUB_SEG = 2000;
inline constexpr size_t PUB_PAYLOAD_MAX = 2048;
// Topic and payload of one publish request from the 4060-byte buffer.
inline constexpr size_t PUB_REQUEST_MAX = 4042;
inline constexpr int32_t PUB_SEGMENT_POINTS = 300;
inline constexpr int32_t PUB_FILE_REMOVE_SEGMENT = 999;
inline constexpr int32_t PUB_LOCAL_DBM_LAST = 98;
inline constexpr int32_t PUB_SEG_GUARD = 6;

inline constexpr char MQTT_CLIENT_NAME[] = "MqttLegacyClient";
inline constexpr char MQTT_PUBLISHER_NAME[] = "MqttPublisher";
inline constexpr char GLOBAL_DBM_NAME[] = "DBM";

// PUB results.
inline constexpr int32_t PUB_NO_CLIENT = -9;
inline constexpr int32_t PUB_NO_FILE = -11;
inline constexpr int32_t PUB_NO_DBM = -8;
inline constexpr int32_t PUB_READ_NOT_SENT = -5;
inline constexpr int32_t PUB_NO_ANSWER = -4;
inline constexpr int32_t PUB_NOT_SENT = -3;

// lPubSupport kinds.
enum PubKind : int32_t {
    PUB_CONN = 1,
    PUB_STATUS = 2,
    PUB_QUEUE = 3,
    PUB_SUBSCRIBE = 4,
    PUB_HOST = 5,
    PUB_RBE_PATH = 6,
};

// The MQTT publisher's queue (-1 until found).
extern int32_t _lRbeMsq;
// MQIPPATH's request body.
inline constexpr size_t SUB_STRING_SIZE = 258;
extern uint8_t _abSubString[SUB_STRING_SIZE];

// What packing a typed read gave.
struct PackedPoints {
    size_t uLen = 0;       // bytes packed
    int32_t lItems = 0;    // items taken from the answer
    int32_t lTexts = 0;    // STRING-32 and STRING-256 items (each costs a pause)
    bool bOverflow = false;  // the packed form would pass the payload: nothing to publish
    bool bShort = false;     // the answer ended before lCount items
};

// Packs up to lCount items of a typed-read answer (the bytes from its
// first item on) into pOut (uRoom bytes, zeroed first), multi-byte values
// most significant first unless bLittle.
PackedPoints xPackPoints(std::span<const uint8_t> items, int32_t lCount, bool bLittle, uint8_t* pOut, size_t uRoom);

// The topic a published file's path names: cut at the first "~~", the
// text after the last '/', every '~' a '/'.
std::string sTopicFromPath(std::string_view sPath);

// The segment node's point address; the arguments count as 16-bit numbers.
int32_t lSegmentAddress(int32_t lSegment, int32_t lOffset);

// The publish request to the client on iClient: the handle, or -3, -4.
int32_t wSendMqttLegacyClient(int32_t iClient, std::string_view sTopic, std::span<const uint8_t> payload,
                              uint8_t bQos, uint8_t bPriority, uint8_t bRetain);
// One question or command to the client (kind 6: the publisher): the
// answer's first 16-bit word, the client's error code, or -1, -2.
int32_t lPubSupport(int32_t lKind, int32_t lArg, const void* pData);
// The same; kind 5 copies lArg answer bytes into pData only from a good
// answer, and says so in *pbCopied.
int32_t lPubSupportInto(int32_t lKind, int32_t lArg, void* pData, bool* pbCopied);
// One value into the segment node: 0, -2 .. -7 or the database's code.
int32_t wPubSeg(int32_t lSegment, int32_t lOffset, const uint8_t* pValue);

// The MQTT client's queue, -1 when nobody knows it.
int32_t lFindMqttClient();

void USP_pub(ArgWord* pFrame);
void USP_getnode(ArgWord* pFrame);
void USP_getunit(ArgWord* pFrame);
void USP_pubconn(ArgWord* pFrame);
void USP_pubque(ArgWord* pFrame);
void USP_questat(ArgWord* pFrame);
void USP_topsub(ArgWord* pFrame);
void USP_mqippath(ArgWord* pFrame);
void USP_rbeupdat(ArgWord* pFrame);
void USP_pushreal(ArgWord* pFrame);
void USP_pushint(ArgWord* pFrame);
UspRoutine uspdef_pub(char* pName);
UspRoutine uspdef_getnode(char* pName);
UspRoutine uspdef_getunit(char* pName);
UspRoutine uspdef_pubconn(char* pName);
UspRoutine uspdef_pubque(char* pName);
UspRoutine uspdef_questat(char* pName);
UspRoutine uspdef_topsub(char* pName);
UspRoutine uspdef_mqippath(char* pName);
UspRoutine uspdef_rbeupdat(char* pName);
UspRoutine uspdef_pushreal(char* pName);
UspRoutine uspdef_pushint(char* pName);

}  // namespace saltrune::plc
