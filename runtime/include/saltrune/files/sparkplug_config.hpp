// The Sparkplug B publishers' files, as the configuration compiler writes
// them and the modules read them. Header-only and free of the runtime library.
//
// "SparkplugBEz.1.cfg", SparkplugEzConfig (598 bytes), read by SparkplugEz:
//   0 ModuleConfigHeader (1, 1); 4 SparkplugEzRecord (594), the object as configured:
//   uint16 source channel, uint16 source RTU, uint16 RBE instance, uint32 pace ms,
//   char[64] group, char[64] STATE/HOST topic, uint16 only tagged registers,
//   char[64] broker account, char[64] password, uint16 MQTT port, uint16 keep-alive,
//   uint16 connect delay, char[80] x 4 brokers (empty = not used).
//
// "SparkplugPublisher0.1.cfg", SparkplugRbeConfig, read by SparkplugPublisher:
//   0 ModuleConfigHeader (1, 1); 4 SparkplugRbeRecord (660): uint16 RBE instance,
//   uint32 pace ms, uint16 node commands, uint16 device commands, uint16 device
//   files (non-zero: subscribe), char[64] group, char[64] STATE/HOST topic,
//   uint16 only tagged, char[256] account, char[256] password, uint16 MQTT port,
//   uint16 keep-alive, uint16 connect delay;
//   664 uint16 RTU list length in words, then uint16 channel, uint16 RTU per RTU;
//   then, only when there are brokers, int32 broker table length and a
//   char[128] per broker.
//
// Both files hold the broker password: the compiler creates them 0600.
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

struct SparkplugEzRecord {
    static constexpr size_t BROKERS = 4;

    uint16_t wChannel = 0;
    uint16_t wRtu = 0;
    uint16_t wRbeInstance = 0;
    uint32_t uPaceMs = 0;
    char acGroup[64] = {};
    char acStateTopic[64] = {};
    uint16_t wOnlyTagged = 0;
    char acAccount[64] = {};
    char acPassword[64] = {};
    uint16_t wPort = 0;
    uint16_t wKeepAlive = 0;
    uint16_t wConnectDelay = 0;
    char acBroker[BROKERS][80] = {};

    static constexpr auto FIELDS = saltrune::fields(
        &SparkplugEzRecord::wChannel, &SparkplugEzRecord::wRtu, &SparkplugEzRecord::wRbeInstance,
        &SparkplugEzRecord::uPaceMs, &SparkplugEzRecord::acGroup, &SparkplugEzRecord::acStateTopic,
        &SparkplugEzRecord::wOnlyTagged, &SparkplugEzRecord::acAccount, &SparkplugEzRecord::acPassword,
        &SparkplugEzRecord::wPort, &SparkplugEzRecord::wKeepAlive, &SparkplugEzRecord::wConnectDelay,
        &SparkplugEzRecord::acBroker);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 594);

    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};

struct SparkplugEzConfig {
    ModuleConfigHeader header{1, 1};
    SparkplugEzRecord rec;

    static constexpr auto FIELDS = saltrune::fields(&SparkplugEzConfig::header, &SparkplugEzConfig::rec);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 598);

    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
    std::vector<uint8_t> vFile() const { return saltrune::vRecordFile(*this, SIZE); }
};

struct SparkplugRbeRecord {
    uint16_t wRbeInstance = 0;
    uint32_t uPaceMs = 0;
    uint16_t wNodeCmds = 0;
    uint16_t wDeviceCmds = 0;
    uint16_t wDeviceFiles = 0;
    char acGroup[64] = {};
    char acStateTopic[64] = {};
    uint16_t wOnlyTagged = 0;
    char acAccount[256] = {};
    char acPassword[256] = {};
    uint16_t wPort = 0;
    uint16_t wKeepAlive = 0;
    uint16_t wConnectDelay = 0;

    static constexpr auto FIELDS = saltrune::fields(
        &SparkplugRbeRecord::wRbeInstance, &SparkplugRbeRecord::uPaceMs, &SparkplugRbeRecord::wNodeCmds,
        &SparkplugRbeRecord::wDeviceCmds, &SparkplugRbeRecord::wDeviceFiles, &SparkplugRbeRecord::acGroup,
        &SparkplugRbeRecord::acStateTopic, &SparkplugRbeRecord::wOnlyTagged, &SparkplugRbeRecord::acAccount,
        &SparkplugRbeRecord::acPassword, &SparkplugRbeRecord::wPort, &SparkplugRbeRecord::wKeepAlive,
        &SparkplugRbeRecord::wConnectDelay);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 660);

    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};

// One broker of the RBE publisher: host name or address, NUL-padded.
struct SparkplugBrokerEntry {
    char acName[128] = {};

    static constexpr auto FIELDS = saltrune::fields(&SparkplugBrokerEntry::acName);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 128);

    std::string sName() const { return std::string(acName, strnlen(acName, sizeof acName)); }
    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};

struct SparkplugRbeConfig {
    ModuleConfigHeader header{1, 1};
    SparkplugRbeRecord rec;
    std::vector<RbeRtuPair> rtus;
    std::vector<SparkplugBrokerEntry> brokers;  // empty: the file has no broker table

    static constexpr auto FIXED_FIELDS = saltrune::fields(&SparkplugRbeConfig::header, &SparkplugRbeConfig::rec);
    static constexpr size_t FIXED = saltrune::uFieldsSize(FIXED_FIELDS);
    static_assert(FIXED == 664);

    // The whole file. A file that ends after the RTU list has no brokers;
    // a broker length below 1, not whole entries or past the file is refused.
    bool bRead(saltrune::ByteReader& r) {
        rtus.clear();
        brokers.clear();
        if (!saltrune::bReadFields(r, *this, FIXED_FIELDS) || !saltrune::bReadRtuPairs(r, rtus)) return false;
        if (r.uLeft() == 0) return true;
        const auto bytes = static_cast<int32_t>(r.u32());
        if (!r.bOk() || bytes < 1 || bytes % SparkplugBrokerEntry::SIZE != 0 || static_cast<size_t>(bytes) > r.uLeft())
            return false;
        brokers.resize(static_cast<size_t>(bytes) / SparkplugBrokerEntry::SIZE);
        for (auto& b : brokers)
            if (!b.bRead(r)) return false;
        return true;
    }
    bool bWrite(saltrune::ByteWriter& w) const {
        if (!saltrune::bWriteFields(w, *this, FIXED_FIELDS) || !saltrune::bWriteRtuPairs(w, rtus)) return false;
        if (brokers.empty()) return true;
        if (!w.u32(static_cast<uint32_t>(brokers.size() * SparkplugBrokerEntry::SIZE))) return false;
        for (const auto& b : brokers)
            if (!b.bWrite(w)) return false;
        return true;
    }
    size_t uSize() const {
        return FIXED + saltrune::uRtuPairsSize(rtus) + (brokers.empty() ? 0 : 4 + brokers.size() * SparkplugBrokerEntry::SIZE);
    }
    std::vector<uint8_t> vFile() const { return saltrune::vRecordFile(*this, uSize()); }
};
