// StoreForwardConfig: the store-and-forward module's file
// "StoreAndForward0.1.cfg", as the configuration compiler writes it and
// StoreAndForward reads it. Header-only and free of the runtime library.
//
//   0  ModuleConfigHeader (1, 1)
//   4  StoreForwardRecord (229): uint16 operation mode, char[16] process to
//      monitor, uint16 port to monitor, uint16 RBE flag set, uint32 pacing s,
//      uint16 registers to store, char[64] storage device, uint16 days to
//      retain, uint16 delivery mode, char[129] reconnect script, uint16 QoS,
//      uint16 delivery format
//  233 uint16 RTU list length in words, then uint16 channel, uint16 RTU per RTU
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/files/rbe_rtu_pairs.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

// Delivery modes.
enum : uint16_t {
    SNF_DELIVER_USER = 0,         // the user retrieves the files
    SNF_DELIVER_FILE_TOPIC = 1,   // publish as file/Topic/#
    SNF_DELIVER_REGS = 2,         // publish consecutive registers independently
    SNF_DELIVER_FTP = 3,          // FTP to a URL
    SNF_DELIVER_SCRIPT = 4,       // run the reconnect script
};

// Delivery formats.
enum : uint16_t {
    SNF_FORMAT_SPARKPLUG_B = 0,
    SNF_FORMAT_BLUEMIX = 1,
    SNF_FORMAT_AZURE = 2,
    SNF_FORMAT_SANDC = 3,
    SNF_FORMAT_RAW = 4,
    SNF_FORMAT_MAGIC = 5,
    SNF_FORMAT_JSON_RBE_0 = 6,
    SNF_FORMAT_JSON_RBE_1 = 7,
};

struct StoreForwardRecord {
    uint16_t wOperationMode = 0;  // non-zero: store constantly; 0: only while the link has failed
    char acProcess[16] = {};
    uint16_t wPort = 0;
    uint16_t wRbeFlags = 0;
    uint32_t uPacingSec = 0;
    uint16_t wRegsToStore = 0;    // non-zero: only registers with tag names
    char acStorage[64] = {};
    uint16_t wDaysToRetain = 0;
    uint16_t wDeliveryMode = 0;
    char acReconnectScript[129] = {};
    uint16_t wQos = 0;
    uint16_t wFormat = 0;

    static constexpr auto FIELDS = saltrune::fields(
        &StoreForwardRecord::wOperationMode, &StoreForwardRecord::acProcess, &StoreForwardRecord::wPort,
        &StoreForwardRecord::wRbeFlags, &StoreForwardRecord::uPacingSec, &StoreForwardRecord::wRegsToStore,
        &StoreForwardRecord::acStorage, &StoreForwardRecord::wDaysToRetain, &StoreForwardRecord::wDeliveryMode,
        &StoreForwardRecord::acReconnectScript, &StoreForwardRecord::wQos, &StoreForwardRecord::wFormat);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 229);

    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};

struct StoreForwardConfig {
    ModuleConfigHeader header{1, 1};
    StoreForwardRecord rec;
    std::vector<RbeRtuPair> rtus;

    static constexpr auto FIXED_FIELDS = saltrune::fields(&StoreForwardConfig::header, &StoreForwardConfig::rec);
    static constexpr size_t FIXED = saltrune::uFieldsSize(FIXED_FIELDS);
    static_assert(FIXED == 233);

    // The whole file; false for a short file or an RTU list it does not hold.
    bool bRead(saltrune::ByteReader& r) {
        return saltrune::bReadFields(r, *this, FIXED_FIELDS) && saltrune::bReadRtuPairs(r, rtus);
    }
    bool bWrite(saltrune::ByteWriter& w) const {
        return saltrune::bWriteFields(w, *this, FIXED_FIELDS) && saltrune::bWriteRtuPairs(w, rtus);
    }
    size_t uSize() const { return FIXED + saltrune::uRtuPairsSize(rtus); }
    std::vector<uint8_t> vFile() const { return saltrune::vRecordFile(*this, uSize()); }
};
