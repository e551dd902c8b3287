// MQTT publishing: the steps of the publish, query and RBE command pod
// functions that tests reach without a client or a publisher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/types.h>

#include "fn_archive.hpp"
#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/message.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"

namespace saltrune::pod::mq_pub {

// The client's code of every refusal, given without asking when a request
// could only be refused.
inline constexpr int32_t MQ_REFUSED = 7;
// More than this many waiting in a client's or publisher's queue: no request.
inline constexpr uint32_t MQ_MAX_WAITING = 3;
// The broker step of "MQPubConn" goes on a type of its own.
inline constexpr long MT_MQ_BROKER_STEP = 3000;
// Register +7 of the file form: delete the file once the client took it.
inline constexpr int32_t MQ_DELETE_FILE = 7;

// The module a function code talks to for slot 0's value (codes 18, 42 to
// 46, 102, 145); null for a code of another family.
const char* sTargetName(uint8_t uCode, int32_t lSlot0);

// The payload of a typed read answer of lLen bytes (after the type word)
// packed into out, at most uRoom bytes and at most lCount points: 16- and
// 32-bit values most significant byte first when bMsbFirst, 8-byte values
// least significant first. The bytes written.
size_t uPackValues(const ModuleMessage& a, ssize_t lLen, int32_t lCount, bool bMsbFirst, uint8_t* out,
                   size_t uRoom);
// The same of a block read in runs.
size_t uPackValues(const ArcRun& run, bool bMsbFirst, uint8_t* out, size_t uRoom);

// "MQ-Publsh"'s result from the client's answer of lLen bytes (an ASK_
// code when negative), and whether the file form may delete its file: only
// after the client accepted it.
int32_t lPublishResult(const ModuleMessage& a, ssize_t lLen, bool bFile);
bool bDeleteAfter(const ModuleMessage& a, ssize_t lLen, bool bFile, int32_t lOrderWord);

// The fake "sys/"+host subscription delivery of "MqRbeSysCmd" in m: its
// send size (topic length + 15).
size_t uBuildSysCmd(ModuleMessage& m, std::string_view sHost, uint8_t bCommand);

// "MQPubHost"'s two texts from a connection answer.
void vConnTexts(const MqttConnInfo& c, char (&s0)[TEXT_SIZE], char (&s1)[TEXT_SIZE]);

// The queue look-up at the root the functions use (tests put their own).
using FindRoot = int32_t (*)(const char*);
void vSetFindRoot(FindRoot f);
int32_t lFindRoot(const char* sName);  // through the one set

}  // namespace saltrune::pod::mq_pub
