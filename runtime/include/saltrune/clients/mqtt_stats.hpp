// MqttPubStats: the MQTT client's statistics block, kept by its packet codec
// and reported whole by CMD_MOD_STAT. Little-endian, 292 bytes.
//
//   offset  width     field
//   0       uint32    PUBLISH packets built with QoS 0
//   4       uint32    PUBLISH packets built with QoS 1
//   8       uint32    PUBLISH packets built with QoS 2
//   12      uint32    packets received (with a body)
//   16      uint32    packets sent
//   20      uint32    bytes sent
//   24      uint32    bytes received (bodies only)
//   28      uint32    time of the last send, seconds since 1970
//   32      uint32    time of the last receive, seconds since 1970
//   36      char[128] topic of the last built PUBLISH, <= 126 chars, NUL-terminated
//   164     char[128] topic of the last received PUBLISH, same form
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

inline constexpr size_t MQTT_STAT_TOPIC = 128;
inline constexpr size_t MQTT_STAT_TOPIC_MAX = 126;
// Past this many bytes sent the whole block starts again from zero.
inline constexpr uint32_t MQTT_STAT_BYTES_WRAP = 999999999;

struct MqttPubStats {
    uint32_t ulPubQos0 = 0;
    uint32_t ulPubQos1 = 0;
    uint32_t ulPubQos2 = 0;
    uint32_t ulRecvPackets = 0;
    uint32_t ulSentPackets = 0;
    uint32_t ulSentBytes = 0;
    uint32_t ulRecvBytes = 0;
    uint32_t ulLastSend = 0;
    uint32_t ulLastRecv = 0;
    char acLastPubTopic[MQTT_STAT_TOPIC] = {};
    char acLastRecvTopic[MQTT_STAT_TOPIC] = {};

    static constexpr auto FIELDS = saltrune::fields(
        &MqttPubStats::ulPubQos0, &MqttPubStats::ulPubQos1, &MqttPubStats::ulPubQos2,
        &MqttPubStats::ulRecvPackets, &MqttPubStats::ulSentPackets, &MqttPubStats::ulSentBytes,
        &MqttPubStats::ulRecvBytes, &MqttPubStats::ulLastSend, &MqttPubStats::ulLastRecv,
        &MqttPubStats::acLastPubTopic, &MqttPubStats::acLastRecvTopic);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 292);

    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }

    // Keeps at most 126 characters and always a NUL.
    static void vSetTopic(char (&dst)[MQTT_STAT_TOPIC], std::string_view s) {
        size_t n = s.size() < MQTT_STAT_TOPIC_MAX ? s.size() : MQTT_STAT_TOPIC_MAX;
        std::memcpy(dst, s.data(), n);
        std::memset(dst + n, 0, MQTT_STAT_TOPIC - n);
    }
};
