// The MQTT RBE publisher family: the publisher headers, their RTU filters
// and the topic-rule (subscription) records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "saltrune/files/mqtt_rbe_config.hpp"
#include "saltrune/files/rbe_rtu_pairs.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

namespace uff {

// An RTU filter: the length word (16-bit words, two per pair) and the
// (channel, RTU) pairs that word covers inside the object, which the writers
// read signed or unsigned. A length of 0 means no filter.
struct RtuFilter {
    uint16_t wWords = 0;
    std::vector<RbeRtuPair> pairs;
};

// A numbered publisher (MqttPublisher2): its header and its own filter.
struct NumberedRbe {
    saltrune::MqttRbeHeader head;
    RtuFilter filter;
};

// One decoded topic-rule object: the record number, then the object's first
// 93 bytes (zero where the object is shorter).
struct RbeSubscriptionRecord {
    static constexpr size_t DATA_SIZE = 93;
    static constexpr size_t HOST_SIZE = 80;

    int32_t lIndex = 0;
    int16_t iSysRule = 0;
    int16_t iCmdRule = 0;
    int16_t iFileRule = 0;
    uint16_t wHealthEcho = 0;   // 0 echoes, 2 follow the STATE topic, else none
    uint16_t wRestartData = 0;  // bit 0 all registers, bit 3 all data before the BIRTH
    uint16_t wTagNames = 0;     // non-zero publish, bit 1 GZIP
    char acStateHost[HOST_SIZE] = {};
    uint8_t bKept = 0;

    static constexpr auto FIELDS = saltrune::fields(
        &RbeSubscriptionRecord::lIndex, &RbeSubscriptionRecord::iSysRule, &RbeSubscriptionRecord::iCmdRule,
        &RbeSubscriptionRecord::iFileRule, &RbeSubscriptionRecord::wHealthEcho, &RbeSubscriptionRecord::wRestartData,
        &RbeSubscriptionRecord::wTagNames, &RbeSubscriptionRecord::acStateHost, &RbeSubscriptionRecord::bKept);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 4 + DATA_SIZE);

    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }

    std::string sStateHost() const { return std::string(acStateHost, strnlen(acStateHost, sizeof acStateHost)); }
};

struct RbeModel {
    static constexpr size_t NUM_SUB_RECORDS = 4;
    using SubRecords = std::array<RbeSubscriptionRecord, NUM_SUB_RECORDS>;
    using SubCounts = std::array<uint16_t, NUM_SUB_RECORDS>;
    static constexpr size_t NUM_NUMBERED = 4;  // MqttPublisher2 instances
    static constexpr size_t NUM_EXTRA = 2;     // MqttPublisherX instances
    static constexpr size_t FILTER_PUBLISHER = 2;  // puXRtuFilter slot of MqttPublisher

    uint16_t wNumMqttPublisher = 0;   // 64 once the publisher object is decoded
    uint16_t wNumMqttPublisherX = 0;  // extra publisher objects (at most NUM_EXTRA)
    uint16_t wNumMQttRbePr = 0;       // numbered publisher objects (at most NUM_NUMBERED)

    saltrune::MqttRbeHeader xMqRbe;
    std::array<saltrune::MqttRbeHeader, NUM_EXTRA> xMqXRbe{};
    std::array<NumberedRbe, NUM_NUMBERED> xMQttRbe{};
    // Slots 0 and 1 the extra publishers, slot 2 the publisher; empty: no filter.
    std::array<std::optional<RtuFilter>, 3> puXRtuFilter{};

    // Records 0 and 1 the extra publishers, record 2 the publisher ("subscribe").
    SubRecords xXMQRbeSub{};
    SubCounts wNumRbeSubs{};
    // One per numbered publisher.
    SubRecords xTarsSub{};
    SubCounts wNumTarsSubs{};
};

// The publisher headers whose HCP identifier is the ${GROUP} of a client record.
enum class RbeHeaderOf : int {
    Publisher,  // the header of MqttPublisher
    Numbered0,  // the first numbered publisher (MqttPublisher2)
    Extra0,     // the first extra publisher (MqttPublisherX)
    Extra1,     // the second extra publisher
};
// The header's HCP identifier, at most 16 characters (empty when none is held).
std::string sRbeGroup(RbeHeaderOf h);

}  // namespace uff
