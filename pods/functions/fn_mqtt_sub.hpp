// MQTT subscriptions and RBE data: the steps of the pod functions that
// tests reach without an MQTT client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>
#include <vector>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/message.hpp"

namespace saltrune::pod::mqtt_sub {

// Subscriptions go on a message type of their own.
inline constexpr long MT_SUBSCRIBE = 1888;
// Routing groups name channels 0 to 31 (the databases _alChanDbm holds).
inline constexpr int32_t ROUTE_CHANNELS = 32;
// The client's publish queue refuses a command above this many entries.
inline constexpr int32_t SENDCMD_QUEUE_MAX = 4;

// The sequence number "MQsavRBEs" expects next.
extern int32_t lsLastSEQ_NUMB;

// The client slot 0 names ("MqttLegacyClient" for any other value).
const char* sClientName(int32_t lTarget);
// "MQsbScrib" with slot 0 = 0: the next number of the sequence ring, the
// last one read again while it is empty.
int32_t lNextSeqNum();
// The RBE command block of a typed-read answer of lLen bytes to q (the
// first lCount points, packed by the first point's type): 0 and the block
// in out, or -7 for a first type that has no block form.
int32_t lPackRbeCommand(const ModuleMessage& m, ssize_t lLen, const dbm::DbmReadRequest& q,
                        std::vector<uint8_t>& out);

}  // namespace saltrune::pod::mqtt_sub
