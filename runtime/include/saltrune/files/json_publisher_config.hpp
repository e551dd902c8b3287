// JsonPublisherConfig: the file of one JSON publisher instance,
// "JsonPublisher%d.1.cfg" (and the legacy family "JSON_Leg%d.1.cfg"), as the
// configuration compiler writes it and JsonPublisher reads it.
// Header-only and free of the runtime library.
//
//   0  ModuleConfigHeader (1, 1)
//   4  char[32]  system name (all 32 bytes)
//  36  JsonPublisherOptions (10): uint16 operation code, uint32 pacing ms,
//      uint16 registers to publish (non-zero: only tagged), uint16 RBE flag set
//  46  uint16 RTU list length in words, then uint16 channel, uint16 RTU per RTU
//   .  uint32 topic table length in bytes, then JsonTopicEntry (130) per topic
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/files/rbe_rtu_pairs.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

// Host dialects of the JSON messages (the operation code).
enum : uint16_t {
    JSON_OP_BLUEMIX = 183,
    JSON_OP_WONDERWARE = 307,
    JSON_OP_AZURE = 354,
    JSON_OP_KESTROW = 373,
    JSON_OP_AWS = 435,
    JSON_OP_SANDC = 566,
};

struct JsonPublisherOptions {
    uint16_t wOpCode = 0;
    uint32_t uPacingMs = 0;
    uint16_t wRegsToPublish = 0;  // non-zero: only registers with tag names
    uint16_t wRbeFlag = 0;        // the RBE flag set (class) read

    static constexpr auto FIELDS =
        saltrune::fields(&JsonPublisherOptions::wOpCode, &JsonPublisherOptions::uPacingMs,
                         &JsonPublisherOptions::wRegsToPublish, &JsonPublisherOptions::wRbeFlag);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 10);

    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};

// One publish or subscribe topic; the text is NUL-terminated inside its field.
struct JsonTopicEntry {
    static constexpr size_t TEXT = 129;
    static constexpr uint8_t SUBSCRIBE = 0x01;  // bit 0 of the kind; clear: publish

    uint8_t uKind = 0;
    char acTopic[TEXT] = {};

    static constexpr auto FIELDS = saltrune::fields(&JsonTopicEntry::uKind, &JsonTopicEntry::acTopic);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 130);

    bool bSubscribe() const { return (uKind & SUBSCRIBE) != 0; }
    // The text up to its NUL, never past the field.
    std::string sTopic() const { return std::string(acTopic, strnlen(acTopic, TEXT)); }

    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};

struct JsonPublisherConfig {
    static constexpr size_t SYSTEM_NAME = 32;

    ModuleConfigHeader header{1, 1};
    char acSystemName[SYSTEM_NAME] = {};
    JsonPublisherOptions opts;
    std::vector<RbeRtuPair> rtus;
    std::vector<JsonTopicEntry> topics;

    static constexpr auto FIXED_FIELDS =
        saltrune::fields(&JsonPublisherConfig::header, &JsonPublisherConfig::acSystemName, &JsonPublisherConfig::opts);
    static constexpr size_t FIXED = saltrune::uFieldsSize(FIXED_FIELDS);
    static_assert(FIXED == 46);

    // The whole file. False for a short file, an odd RTU word count, a topic
    // length that is not whole entries or more than the file holds.
    bool bRead(saltrune::ByteReader& r) {
        rtus.clear();
        topics.clear();
        if (!saltrune::bReadFields(r, *this, FIXED_FIELDS) || !saltrune::bReadRtuPairs(r, rtus)) return false;
        const uint32_t bytes = r.u32();
        if (!r.bOk() || bytes % JsonTopicEntry::SIZE != 0 || bytes > r.uLeft()) return false;
        topics.resize(bytes / JsonTopicEntry::SIZE);
        for (auto& t : topics)
            if (!t.bRead(r)) return false;
        return true;
    }
    bool bWrite(saltrune::ByteWriter& w) const {
        if (!saltrune::bWriteFields(w, *this, FIXED_FIELDS) || !saltrune::bWriteRtuPairs(w, rtus)) return false;
        if (!w.u32(static_cast<uint32_t>(topics.size() * JsonTopicEntry::SIZE))) return false;
        for (const auto& t : topics)
            if (!t.bWrite(w)) return false;
        return true;
    }
    size_t uSize() const { return FIXED + saltrune::uRtuPairsSize(rtus) + 4 + topics.size() * JsonTopicEntry::SIZE; }
    // The file's bytes; empty when the record cannot be written.
    std::vector<uint8_t> vFile() const { return saltrune::vRecordFile(*this, uSize()); }
};
