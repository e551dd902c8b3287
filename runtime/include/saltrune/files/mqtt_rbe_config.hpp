// MqttRbeConfig: the file of each MQTT report-by-exception publisher, as the
// configuration compiler writes it and MqttPublisher, MqttPublisherX and
// MqttPublisher2 read it. Little-endian, packed.
//
//   "MqttPublisher.1.cfg", "MqttPublisherX%d.1.cfg" (0, 1), "MQttRbePr%d.1.cfg" (0..3)
//   0   ModuleConfigHeader (1, 1)
//   4   MqttRbeHeader (64):
//         +0  uint32 system number        +4  char[32] system name (as stored)
//         +36 uint32 RBE pacing, ms       +40 char[16] HCP identifier (the topics' group)
//         +56 uint32 topic type           +60 uint32 flags (mqrbe:: below)
//   68  uint32 RTU table bytes (4 per RTU: a byte count, not the word count
//       of the other publishers' lists)
//   72  RbeRtuPair entries: uint16 channel, uint16 RTU address
//   then, when the publisher has a topic-rule record, char[80] STATE host name
//       (the publisher reads it only with mqrbe::FOLLOW_STATE set)
//
// Header-only and free of the runtime library: the compiler uses it.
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

namespace saltrune {

inline constexpr char MQTT_PUBLISHER_FILE_NAME[] = "MqttPublisher.1.cfg";
// The files of extra publisher n (MqttPublisherX) and numbered publisher n (MqttPublisher2).
inline std::string sMqttPublisherXFileName(int n) { return "MqttPublisherX" + std::to_string(n) + ".1.cfg"; }
inline std::string sMqttRbePrFileName(int n) { return "MQttRbePr" + std::to_string(n) + ".1.cfg"; }

// The flags word of MqttRbeHeader.
namespace mqrbe {
inline constexpr uint32_t SECONDARY_CLASS = 1u << 0;    // point-database RBE class 1, else 0
inline constexpr uint32_t SHORT_ECHO = 1u << 1;         // health echo without the broker address
inline constexpr uint32_t RETAIN = 1u << 2;             // publish with the MQTT retain flag
inline constexpr uint32_t ALL_DATA = 1u << 3;           // all registers after a restart, zeros included
inline constexpr uint32_t OWN_TIME = 1u << 4;           // host time in a system command leaves the clock alone
inline constexpr uint32_t SET_RTC = 1u << 5;            // a host time update sets the hardware clock too
inline constexpr uint32_t OPC_RELAX = 1u << 6;          // relaxed RBE for OPC hosts
inline constexpr unsigned SYS_RULE_SHIFT = 7;           // bits 7-8: 'sys' topic rule
inline constexpr unsigned CMD_RULE_SHIFT = 9;           // bits 9-10: 'cmd' topic rule
inline constexpr unsigned FILE_RULE_SHIFT = 11;         // bits 11-12: 'file' topic rule
inline constexpr uint32_t RULE_MASK = 3;                // a topic rule, 0-3
inline constexpr uint32_t FOLLOW_STATE = 1u << 13;      // follow the SCADA host's STATE topic
inline constexpr uint32_t TAG_NAMES = 1u << 14;         // publish tag names
inline constexpr uint32_t TAG_GZIP = 1u << 15;          // tag-name files GZIP-compressed
inline constexpr uint32_t ALL_BEFORE_BIRTH = 1u << 16;  // all RBE data before the RTU BIRTH
inline constexpr uint32_t CLASS_GIVEN = 1u << 17;       // the RBE class is in bits 18-19
inline constexpr unsigned CLASS_SHIFT = 18;             // bits 18-19: RBE class 0-3
inline constexpr uint32_t CLASS_MASK = 3;
inline constexpr uint32_t DELAY_UNTIL_ECHO = 1u << 30;  // RBE data only after the first health echo
inline constexpr uint32_t NO_HEALTH_ECHO = 1u << 31;

inline constexpr uint32_t uRule(uint32_t flags, unsigned shift) { return (flags >> shift) & RULE_MASK; }
// The point-database RBE class the publisher reads.
inline constexpr uint32_t uRbeClass(uint32_t flags) {
    return (flags & CLASS_GIVEN) ? (flags >> CLASS_SHIFT) & CLASS_MASK : (flags & SECONDARY_CLASS);
}
}  // namespace mqrbe

// The 64-byte publisher header (file offsets 4 to 67).
struct MqttRbeHeader {
    uint32_t uSystemNumber = 0;
    char acSystemName[32] = {};
    uint32_t uPacingMs = 0;
    char acHcpId[16] = {};
    uint32_t uTopicType = 0;
    uint32_t uFlags = 0;

    static constexpr auto FIELDS =
        saltrune::fields(&MqttRbeHeader::uSystemNumber, &MqttRbeHeader::acSystemName, &MqttRbeHeader::uPacingMs,
                         &MqttRbeHeader::acHcpId, &MqttRbeHeader::uTopicType, &MqttRbeHeader::uFlags);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 64);

    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }

    // The HCP identifier up to its first NUL (16 characters when it has none).
    std::string sHcpId() const { return std::string(acHcpId, strnlen(acHcpId, sizeof acHcpId)); }
    std::string sSystemName() const { return std::string(acSystemName, strnlen(acSystemName, sizeof acSystemName)); }
};

// A whole publisher file.
struct MqttRbeConfig {
    static constexpr size_t STATE_HOST_SIZE = 80;
    static constexpr size_t FIXED = ModuleConfigHeader::SIZE + MqttRbeHeader::SIZE + 4;
    static_assert(FIXED == 72);

    ModuleConfigHeader header{1, 1};
    MqttRbeHeader head;
    std::vector<RbeRtuPair> rtus;
    bool bStateHost = false;                 // the file carries the STATE host name
    char acStateHost[STATE_HOST_SIZE] = {};  // as stored

    std::string sStateHost() const {
        return bStateHost ? std::string(acStateHost, strnlen(acStateHost, sizeof acStateHost)) : std::string();
    }

    // The part after the module header, where the module start-up leaves the
    // file. False for a short header, an RTU byte count that is not a
    // multiple of 4 or runs past the file, or bytes after the table that are
    // not exactly one STATE host name.
    bool bReadBody(saltrune::ByteReader& r) {
        rtus.clear();
        bStateHost = false;
        std::memset(acStateHost, 0, sizeof acStateHost);
        if (!head.bRead(r)) return false;
        const uint32_t uBytes = r.u32();
        if (!r.bOk() || uBytes % RbeRtuPair::SIZE != 0 || uBytes > r.uLeft()) return false;
        rtus.resize(uBytes / RbeRtuPair::SIZE);
        for (RbeRtuPair& e : rtus)
            if (!e.bRead(r)) return false;
        if (r.uLeft() == 0) return true;
        if (r.uLeft() != STATE_HOST_SIZE || !r.bBytes(acStateHost, STATE_HOST_SIZE)) {
            rtus.clear();
            return false;
        }
        bStateHost = true;
        return true;
    }
    bool bRead(saltrune::ByteReader& r) { return header.bRead(r) && bReadBody(r); }

    size_t uSize() const { return FIXED + rtus.size() * RbeRtuPair::SIZE + (bStateHost ? STATE_HOST_SIZE : 0); }

    bool bWrite(saltrune::ByteWriter& w) const {
        if (!(header.bWrite(w) && head.bWrite(w) && w.u32(static_cast<uint32_t>(rtus.size() * RbeRtuPair::SIZE))))
            return false;
        for (const RbeRtuPair& e : rtus)
            if (!e.bWrite(w)) return false;
        return !bStateHost || w.bBytes(acStateHost, STATE_HOST_SIZE);
    }
    // The file's bytes (empty if the write fails).
    std::vector<uint8_t> vFile() const { return saltrune::vRecordFile(*this, uSize()); }
};

}  // namespace saltrune
