// Per-RTU configuration files of the DF1, Prot, Totalflow, MELSEC, Valmet,
// BACnet, DNP3 and S7 masters: file names, flags bits, parameter blocks and
// poll records, shared by the configuration compiler that writes the files
// and the masters that read them.
//
// Every file starts with the ModuleConfigHeader 1.1, the u32 RTU address and
// the 16-byte name. A master sees the rest as one parameter block: tries,
// reply time-out, delay, [program words], flags, [the RTU's extension block],
// circuit length (circuit type word plus record), poll-table length and, for
// some programs, the command-table length; then circuit type, circuit record,
// poll table, command table and the program's tail.
//
// Each program's parameter block is one record (Params, from the tries word
// to the last length word; StandardParams of rtu_config.hpp for the programs
// without program words). The extension block inside it holds the bytes
// that follow the poll records in the RTU object, a record of its own
// (Extension). Poll records are as the RTU decoder leaves them in the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/record.hpp"
#include "saltrune/files/rtu_config.hpp"

namespace saltrune::rtucfg {

// Offset of the parameter block (tries first) from the start of the file.
inline constexpr size_t OFF_PARAMS = ModuleConfigHeader::SIZE + 4 + RTU_NAME_SIZE;
// Bit 31 of every flags word below is RTUF_COPY_SCAN (rtu_config.hpp).

// ------------------------------------------------------------------ DF1
// Df1Poller (protocols 63, 64), CspPoller (66), Plc2Poller (69): one program
// word (own DF1 station), then the flags word.
namespace df1 {
inline constexpr char PROGRAM[] = "Df1Poller";
inline constexpr char PROGRAM_CSP[] = "CspPoller";
inline constexpr char PROGRAM_PLC2[] = "Plc2Poller";
inline constexpr char FILE_FORMAT[] = "%s/Df1Poller%05d.1.cfg";
inline constexpr char FILE_FORMAT_CSP[] = "%s/CspPoller%05d.1.cfg";
inline constexpr char FILE_FORMAT_PLC2[] = "%s/Plc2Poller%05d.1.cfg";

inline constexpr size_t PROGRAM_WORDS = 1;
// As read: the own station is the program word; no command-table word.
struct Params {
    uint32_t uTries = 0;
    uint32_t uTimeout = 0;  // ms
    uint32_t uPause = 0;    // ms
    uint32_t uOwnStation = 0;
    uint32_t uFlags = 0;
    uint32_t uCircuitBytes = 0;
    uint32_t uPollBytes = 0;
    static constexpr auto FIELDS = fields(&Params::uTries, &Params::uTimeout, &Params::uPause, &Params::uOwnStation,
                                          &Params::uFlags, &Params::uCircuitBytes, &Params::uPollBytes);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 28);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

inline constexpr uint32_t FLAG_CRC16 = 1u << 0;           // CRC-16 instead of BCC
inline constexpr uint32_t FLAG_NEW_POLL_TABLE = 1u << 1;  // 34-byte poll records
inline constexpr uint32_t FLAG_BOOL_BY_16 = 1u << 2;      // booleans packed in words
inline constexpr uint32_t FLAG_MODEL_RECORD = 1u << 3;    // model record after the polls
inline constexpr uint32_t FLAG_ONLY_RDMDWRT = 1u << 5;    // bit writes by read/modify/write
inline constexpr uint32_t FLAG_SAVE_CMD = 1u << 6;        // Df1Poller only
inline constexpr uint32_t FLAG_NO_PRETEST = 1u << 7;      // Df1Poller only
inline constexpr uint32_t FLAG_SPY = 1u << 30;            // Plc2Poller only: spy section follows

inline constexpr uint8_t ENC_PLC2_OCTAL = 0;
inline constexpr uint8_t ENC_PLC2_NUMERIC = 1;
inline constexpr uint8_t ENC_LOGICAL_BINARY = 2;
inline constexpr uint8_t ENC_LOGICAL_ASCII = 3;

inline constexpr uint8_t KIND_WORDS = 0;
inline constexpr uint8_t KIND_32BIT = 1;
inline constexpr uint8_t KIND_BITS = 2;
inline constexpr uint8_t KIND_32BIT_LOW_FIRST = 128;
inline constexpr uint8_t KIND_BITS_RMW = 130;
inline constexpr uint8_t KIND_BITS_SLC = 171;
inline constexpr uint8_t KIND_32BIT_HIGH_FIRST = 192;
inline constexpr uint8_t KIND_UNSOLICITED = 254;  // Plc2Poller
inline constexpr uint8_t KIND_COMMAND_LOG = 255;

// Poll records: the new form carries a point count after the read count.
inline constexpr size_t POLL_ADDRESS_SIZE = 20;
struct PollRecordNew {
    char acAddress[POLL_ADDRESS_SIZE] = {};  // data-table address text, NUL-terminated
    uint8_t bEncoding = 0;                   // ENC_*
    uint8_t bKind = 0;                       // KIND_*
    uint16_t wReadCount = 0;
    uint16_t wPointCount = 0;
    uint32_t uPointAddress = 0;              // 16 significant bits
    uint32_t uDest = POLL_RUNTIME_INIT;      // -1: the polled RTU
    using R = PollRecordNew;
    static constexpr auto FIELDS = fields(&R::acAddress, &R::bEncoding, &R::bKind, &R::wReadCount, &R::wPointCount,
                                          &R::uPointAddress, &R::uDest);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 34);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
struct PollRecordOld {
    char acAddress[POLL_ADDRESS_SIZE] = {};
    uint8_t bEncoding = 0;
    uint8_t bKind = 0;
    uint16_t wCount = 0;
    uint32_t uPointAddress = 0;
    uint32_t uDest = POLL_RUNTIME_INIT;
    using R = PollRecordOld;
    static constexpr auto FIELDS =
        fields(&R::acAddress, &R::bEncoding, &R::bKind, &R::wCount, &R::uPointAddress, &R::uDest);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 32);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// PLC-model record after the poll table (flag bit 3): the mark 4, then the
// address where the Diagnostic Status words go (status register + 5).
inline constexpr uint32_t MODEL_RECORD_MARK = 4;
inline constexpr uint32_t MODEL_ADDRESS_OFFSET = 5;
inline constexpr uint32_t MODEL_STATUS_MIN = 30002;
inline constexpr uint32_t MODEL_STATUS_MAX = 39999;
struct ModelRecord {
    uint32_t uStatusAddress = 0;
    static constexpr auto FIELDS = fields(constant<uint32_t, MODEL_RECORD_MARK>, &ModelRecord::uStatusAddress);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 8);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

constexpr bool bHasModelRecord(uint32_t uStatusReg) {
    return uStatusReg >= MODEL_STATUS_MIN && uStatusReg <= MODEL_STATUS_MAX;
}

constexpr size_t uPollRecordSize(uint32_t uFlags) {
    return (uFlags & FLAG_NEW_POLL_TABLE) ? PollRecordNew::SIZE : PollRecordOld::SIZE;
}

// Plc2Poller's spy section (FLAG_SPY), behind the model record: u32 section
// bytes, u16 TTD, u16 TTL (seconds), u16 demarcation, u32 record bytes, the
// 4-byte records. A record-bytes word above SPY_RECORD_BYTES_MAX marks the
// two-property form, read again from the TTD word: u16 TTL (also TTD), u16
// demarcation, u32 record bytes, the records.
struct SpyRecord {
    uint8_t bStation = 0;    // the PLC's RTU address
    uint8_t bPollIndex = 0;  // from 1, of that RTU's poll table
    uint16_t wSpare = 0;
    static constexpr auto FIELDS = fields(&SpyRecord::bStation, &SpyRecord::bPollIndex, &SpyRecord::wSpare);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 4);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
inline constexpr uint32_t SPY_RECORD_BYTES_MAX = 512;
struct SpyConfig {
    uint16_t wTtd = 0, wTtl = 0, wDemark = 0;
    bool bTwoProperties = false;
    uint32_t uFirstRecordBytes = 0;  // the record-bytes word as first read
    std::vector<SpyRecord> records;
    // Records beyond the section's bytes are not read: the reader fails.
    bool bRead(ByteReader& r) {
        r.u32();
        const size_t uAt = r.uPos();
        wTtd = r.u16();
        wTtl = r.u16();
        wDemark = r.u16();
        uint32_t uBytes = uFirstRecordBytes = r.u32();
        if (!r.bOk()) return false;
        if (uBytes > SPY_RECORD_BYTES_MAX) {
            bTwoProperties = true;
            r.bSeek(uAt);
            wTtl = wTtd = r.u16();
            wDemark = r.u16();
            uBytes = r.u32();
        }
        if (!r.bOk() || uBytes > SPY_RECORD_BYTES_MAX || uBytes > r.uLeft()) return false;
        records.assign(uBytes / SpyRecord::SIZE, SpyRecord{});
        for (SpyRecord& x : records) x.bRead(r);
        return r.bOk();
    }
    // The one-property form.
    bool bWrite(ByteWriter& w) const {
        const uint32_t uBytes = static_cast<uint32_t>(records.size() * SpyRecord::SIZE);
        w.u32(10 + uBytes);
        w.u16(wTtd);
        w.u16(wTtl);
        w.u16(wDemark);
        w.u32(uBytes);
        for (const SpyRecord& x : records) x.bWrite(w);
        return w.bOk();
    }
};
}  // namespace df1

// ------------------------------------------------------------------ CIP
// CipPoller (protocol 163): no program words; the circuit section begins with
// the 16-byte extension block (PLC type, route, requests in flight).
namespace cip {
inline constexpr char PROGRAM[] = "CipPoller";
inline constexpr char FILE_FORMAT[] = "%s/CipPoller%05d.1.cfg";
inline constexpr size_t TYPE_SIZE = 8;

struct Extension {
    char acType[TYPE_SIZE] = {};  // PLC type text
    uint16_t wPath = 0;
    uint16_t wInFlight = 0;       // read requests in flight
    uint16_t wVendorId = 0;
    uint16_t wSpare = 0;
    using E = Extension;
    static constexpr auto FIELDS = fields(&E::acType, &E::wPath, &E::wInFlight, &E::wVendorId, &E::wSpare);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 16);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
// Its command-table word is the spy byte count when the channel has a spy object.
using Params = StandardParams<Extension, true>;
static_assert(Params::SIZE == 44);

inline constexpr uint32_t FLAG_SPY = 1u << 0;
inline constexpr uint32_t FLAG_BOOL_BITS = 1u << 2;     // HCP_32BIT_AWARE
inline constexpr uint32_t FLAG_MODEL_RECORD = 1u << 3;  // never set by the compiler
inline constexpr uint32_t FLAG_LINUX_3XX = 1u << 23;

// Logix tag poll, the UFF record unchanged.
inline constexpr size_t TAG_SIZE = 41;
struct PollRecord {
    char acTag[TAG_SIZE] = {};
    uint16_t wType = 0;  // CIP type code
    uint16_t wRead = 0;
    uint16_t wWrite = 0;
    uint32_t uDest = 0;  // point address
    uint16_t awExtra[4] = {};
    using R = PollRecord;
    static constexpr auto FIELDS = fields(&R::acTag, &R::wType, &R::wRead, &R::wWrite, &R::uDest, &R::awExtra);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 59);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
}  // namespace cip

// ----------------------------------------------------------- Prot family
// FinsPoller (174), RocPoller (240), SrtpPoller (120), TanoPoller (280-282):
// no program words; the circuit section carries the command-table length.
namespace prot {
// 16 UFF bytes and the run-time word.
inline constexpr size_t POLL_UFF_BYTES = 16;
struct PollRecord {
    uint8_t abUff[POLL_UFF_BYTES] = {};  // the master's fields
    uint32_t uRunTime = POLL_RUNTIME_INIT;
    static constexpr auto FIELDS = fields(&PollRecord::abUff, &PollRecord::uRunTime);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 20);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// Command table as the Prot masters read it.
inline constexpr int16_t SOS_CONTINUATION_KEY = 999;
inline constexpr size_t SOS_TEXT_SIZE = 130;
struct SosRecord {
    int16_t iKey = 0;  // SOS_CONTINUATION_KEY: goes on with the record before
    uint16_t wUnused = 0;
    char acText[SOS_TEXT_SIZE] = {};  // hexadecimal digit pairs, NUL-terminated when shorter
    static constexpr auto FIELDS = fields(&SosRecord::iKey, &SosRecord::wUnused, &SosRecord::acText);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 134);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// The 10-byte block of FinsPoller (destination network, unit address,
// source network, own node, reserved) and RocPoller (host, destinations
// 1 to 3, spare).
struct Extension {
    uint16_t awWords[5] = {};
    static constexpr auto FIELDS = fields(&Extension::awWords);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 10);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
// FinsPoller and RocPoller.
using Params = StandardParams<Extension, true>;
static_assert(Params::SIZE == 38);
// SrtpPoller and TanoPoller: no extension block.
using ShortParams = StandardParams<NoExtension, true>;
static_assert(ShortParams::SIZE == 28);

inline constexpr uint32_t FLAG_LISTEN_ONLY = 1u << 1;  // Fins, Roc: never set by the compiler

// The 16 UFF bytes and the run-time word as the Prot masters read them
// (FinsPoller, SrtpPoller): one request kind and where its points go.
// The run-time word, written 0xFFFFFFFF, is the global node (-1: the
// requesting point database).
inline constexpr uint16_t POLL_CONTINUATION = 16;  // points go on from the record before
struct ProtPollRecord {
    uint16_t wFunction = 0;    // the protocol's request kind
    uint16_t wDevStart = 0;    // device start address
    uint16_t wDevCount = 0;    // items asked of the device
    uint8_t bDataFlags = 0;    // bit 0 swap bytes of words, bit 1 swap halves of 32-bit words
    uint8_t bUnused = 0;
    uint16_t wDbStart = 0;     // first point
    uint16_t wPoints = 0;      // number of points
    uint16_t wKind = 0;        // 1 bits, 4/5 16-bit, 6/7 24-bit, 8-10 32-bit
    uint16_t wEndCodeAt = 0;   // point for the reply's end code, used above 30000
    int32_t lGlobalNode = -1;  // -1: the requesting database under the RTU's number
    static constexpr auto FIELDS =
        fields(&ProtPollRecord::wFunction, &ProtPollRecord::wDevStart, &ProtPollRecord::wDevCount,
               &ProtPollRecord::bDataFlags, &ProtPollRecord::bUnused, &ProtPollRecord::wDbStart,
               &ProtPollRecord::wPoints, &ProtPollRecord::wKind, &ProtPollRecord::wEndCodeAt,
               &ProtPollRecord::lGlobalNode);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == PollRecord::SIZE);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// The spy section behind the command table of a listen-only RTU: the head
// and one filter per frame kind listened for.
struct SpyHeader {
    uint32_t uUnused = 0;
    uint16_t wKept = 0;
    uint16_t wTtl = 0;       // seconds a stored frame stays fresh
    uint16_t wDemark = 0;    // ms of silence that ends a frame
    uint32_t uFilterBytes = 0;
    static constexpr auto FIELDS = fields(&SpyHeader::uUnused, &SpyHeader::wKept, &SpyHeader::wTtl,
                                          &SpyHeader::wDemark, &SpyHeader::uFilterBytes);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 14);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
struct SpyFilter {
    uint8_t bRtu = 0;
    uint8_t bFunction = 0;
    uint8_t bCheckOffset = 0;
    uint8_t bCheckValue = 0;
    static constexpr auto FIELDS =
        fields(&SpyFilter::bRtu, &SpyFilter::bFunction, &SpyFilter::bCheckOffset, &SpyFilter::bCheckValue);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 4);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
}  // namespace prot

namespace fins {
inline constexpr char PROGRAM[] = "FinsPoller";
inline constexpr char FILE_FORMAT[] = "%s/FinsPoller%05d.1.cfg";
}  // namespace fins

namespace roc {
inline constexpr char PROGRAM[] = "RocPoller";
inline constexpr char FILE_FORMAT[] = "%s/RocPoller%05d.1.cfg";
inline constexpr uint32_t FLAG_32BIT_AWARE = 1u << 2;
// Opcode poll, the UFF record unchanged.
struct PollRecord {
    uint16_t wOpCode = 0;
    uint16_t wHelper = 0;
    char acParams[32] = {};
    uint16_t wCount = 0;
    uint16_t wFloatAddress = 0;
    uint16_t wIntAddress = 0;
    uint16_t wStringAddress = 0;
    uint16_t wDouble = 0;
    uint16_t wSkipRegister = 0;
    uint16_t wSkipTest = 0;
    uint16_t wSkipValue = 0;
    uint16_t wResult = 0;
    char acComment[24] = {};
    using R = PollRecord;
    static constexpr auto FIELDS =
        fields(&R::wOpCode, &R::wHelper, &R::acParams, &R::wCount, &R::wFloatAddress, &R::wIntAddress,
               &R::wStringAddress, &R::wDouble, &R::wSkipRegister, &R::wSkipTest, &R::wSkipValue, &R::wResult,
               &R::acComment);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 78);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
}  // namespace roc

namespace srtp {
inline constexpr char PROGRAM[] = "SrtpPoller";
inline constexpr char FILE_FORMAT[] = "%s/SrtpPoller%05d.1.cfg";
inline constexpr uint32_t FLAG_NOT_ENRON_MAP = 1u << 1;  // 16-bit registers above 45000
inline constexpr uint32_t FLAG_32BIT_AWARE = 1u << 2;
// The 16 UFF bytes and the run-time word as SrtpPoller reads them: one
// segment read, its point-database target, status and trigger points.
inline constexpr uint16_t SELECTOR_NO_REPLY = 255;  // writes through it expect no reply
struct PollRecord {
    uint16_t wSelector = 0;   // segment selector (low byte goes on the wire)
    uint16_t wStart = 0;      // device start address, from 1
    uint16_t wCount = 0;      // device count in units of the segment
    uint8_t bSwapBytes = 0;
    uint8_t bSwapWords = 0;
    uint16_t wDbStart = 0;
    uint16_t wStatusAt = 0;   // time of the last good poll (0: none)
    uint16_t wTriggerAt = 0;
    uint16_t wTriggerValue = 0;
    int32_t lGlobalNode = -1;  // -1: the requesting database under the RTU's number
    using R = PollRecord;
    static constexpr auto FIELDS = fields(&R::wSelector, &R::wStart, &R::wCount, &R::bSwapBytes, &R::bSwapWords,
                                          &R::wDbStart, &R::wStatusAt, &R::wTriggerAt, &R::wTriggerValue,
                                          &R::lGlobalNode);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 20);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
}  // namespace srtp

namespace tano {
inline constexpr char PROGRAM[] = "TanoPoller";
inline constexpr char FILE_FORMAT[] = "%s/TanoPoller%05d.1.cfg";
inline constexpr uint32_t FLAG_LISTEN_ONLY = 1u << 0;  // spy section follows the command table
inline constexpr uint32_t FLAG_32BIT_AWARE = 1u << 2;
// Message poll, the UFF record unchanged.
struct PollRecord {
    uint16_t wMsgType = 0;
    uint16_t wGroup = 0;
    uint16_t wSourceType = 0;
    uint16_t wConvert = 0;
    uint16_t wPointAddress = 0;
    uint16_t wFormat = 0;
    uint16_t wCount = 0;
    uint16_t wTriggerAddress = 0;
    uint16_t wTriggerValue = 0;
    uint16_t wResult = 0;
    using R = PollRecord;
    static constexpr auto FIELDS =
        fields(&R::wMsgType, &R::wGroup, &R::wSourceType, &R::wConvert, &R::wPointAddress, &R::wFormat, &R::wCount,
               &R::wTriggerAddress, &R::wTriggerValue, &R::wResult);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 20);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
}  // namespace tano

// ------------------------------------------------------------- Totalflow
// TotalflowPoller (270, 271): the extension block carries the station data;
// with FLAG_EXTENDED it is the longer form with slot number and comms name.
namespace totalflow {
inline constexpr char PROGRAM[] = "TotalflowPoller";
inline constexpr char FILE_FORMAT[] = "%s/TotalflowPoller%05d.1.cfg";
inline constexpr uint32_t FLAG_LISTEN_ONLY = 1u << 1;  // never set by the compiler
inline constexpr uint32_t FLAG_32BIT_AWARE = 1u << 2;
inline constexpr uint32_t FLAG_EXTENDED = 1u << 3;     // protocol 271

inline constexpr size_t CODE_SIZE = 5;  // 4 characters and the NUL
struct Station {
    char acReadCode[CODE_SIZE] = {};
    char acWriteCode[CODE_SIZE] = {};
    uint8_t bLinkTime = 0;  // seconds
    uint32_t uBaud = 0;
    uint16_t wFloComp = 0;
    uint16_t wCompressed = 0;
    using S = Station;
    static constexpr auto FIELDS =
        fields(&S::acReadCode, &S::acWriteCode, &S::bLinkTime, &S::uBaud, &S::wFloComp, &S::wCompressed);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 19);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
// The alternative station identifier of protocol 271.
inline constexpr size_t COMMS_NAME_SIZE = 11;
struct ExtendedStation {
    Station station;
    uint16_t wSlotReplace = 0;
    char acCommsName[COMMS_NAME_SIZE] = {};  // replaces the RTU name on the wire
    using S = ExtendedStation;
    static constexpr auto FIELDS = fields(&S::station, &S::wSlotReplace, &S::acCommsName);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 32);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
using Params = StandardParams<Station, true>;
static_assert(Params::SIZE == 47);
using ExtendedParams = StandardParams<ExtendedStation, true>;
static_assert(ExtendedParams::SIZE == 60);

// Register poll (protocol 270), the UFF record unchanged.
struct PollRecord {
    uint16_t wOpCode = 0;
    uint16_t wHelper = 0;
    char acParams[32] = {};
    uint16_t wCount = 0;
    uint16_t wFloatAddress = 0;
    uint16_t wIntAddress = 0;
    uint16_t wStringAddress = 0;
    uint16_t wDouble = 0;
    uint16_t wSkipRegister = 0;
    uint16_t wSkipTest = 0;
    uint16_t wSkipValue = 0;
    uint16_t wResult = 0;
    using R = PollRecord;
    static constexpr auto FIELDS =
        fields(&R::wOpCode, &R::wHelper, &R::acParams, &R::wCount, &R::wFloatAddress, &R::wIntAddress,
               &R::wStringAddress, &R::wDouble, &R::wSkipRegister, &R::wSkipTest, &R::wSkipValue, &R::wResult);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 54);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
}  // namespace totalflow

// ---------------------------------------------------------------- MELSEC
namespace melsec {
inline constexpr char PROGRAM[] = "MelsecPoller";
inline constexpr char FILE_FORMAT[] = "%s/MelsecPoller%05d.1.cfg";
inline constexpr uint32_t FLAG_UDP = 1u << 0;  // protocol 310
inline constexpr uint32_t FLAG_32BIT_AWARE = 1u << 2;

struct Extension {
    char acModel[4] = {};   // PLC model
    uint32_t uIoNumber = 0;  // request destination module I/O number
    uint32_t uRange = 0;
    uint32_t uFrame = 0;     // 7 = 3E, 8 = 4E
    uint32_t uFormat = 0;
    uint32_t uNetwork = 0;
    uint32_t uPcNumber = 0;
    using E = Extension;
    static constexpr auto FIELDS =
        fields(&E::acModel, &E::uIoNumber, &E::uRange, &E::uFrame, &E::uFormat, &E::uNetwork, &E::uPcNumber);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 28);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
// The last word is the length of a further table the master does not read.
using Params = StandardParams<Extension, true>;
static_assert(Params::SIZE == 56);

// Device poll, the UFF record unchanged. The compiler's report heads the
// words at 18 and 20 "SkipAdj" and "SkpVal"; the master compares with the
// word at 18 and never reads the one at 20.
inline constexpr uint16_t CMD_NONE = 0;           // polled as batch
inline constexpr uint16_t CMD_BATCH = 0x0401;
inline constexpr uint16_t CMD_RANDOM = 0x0402;
inline constexpr uint16_t CMD_BLOCK = 0x0406;
inline constexpr uint16_t CMD_CONTINUATION = 0x00FF;  // never polled or written
inline constexpr uint16_t SKIP_TEST_OFF = 1u << 2;    // skip test: no test
inline constexpr uint16_t SKIP_TEST_FROM_DB = 8;      // above 7: the value comes from a point
struct PollRecord {
    char acDevice[4] = {};  // NUL-terminated device name ("D", "X", ... "MDL", "LOG")
    uint32_t uDevice = 0;   // first device number
    int16_t iCount = 0;     // device points; negative: never used for writes
    uint16_t wCommand = 0;  // CMD_*
    uint16_t wPointAddress = 0;
    uint16_t wSkipRegister = 0;  // 0: no skip test
    uint16_t wSkipTest = 0;      // bits 0-1 the comparison, SKIP_TEST_OFF, SKIP_TEST_FROM_DB
    uint16_t wSkipValue = 0;     // the constant, or (test above 7) the address of the point holding it
    uint16_t wSpare = 0;
    uint16_t wCodeRegister = 0;  // receives the end code of every answered poll; 0: none
    using R = PollRecord;
    static constexpr auto FIELDS = fields(&R::acDevice, &R::uDevice, &R::iCount, &R::wCommand, &R::wPointAddress,
                                          &R::wSkipRegister, &R::wSkipTest, &R::wSkipValue, &R::wSpare,
                                          &R::wCodeRegister);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 24);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
}  // namespace melsec

// ---------------------------------------------------------------- Valmet
namespace valmet {
inline constexpr char PROGRAM[] = "ValmetPoller";
inline constexpr char FILE_FORMAT[] = "%s/ValmetPoller%05d.1.cfg";
inline constexpr uint32_t FLAG_LRC8 = 1u << 0;  // protocol 101
inline constexpr uint32_t FLAG_TCP_HEADER = 1u << 1;
inline constexpr uint32_t FLAG_32BIT_AWARE = 1u << 2;

// Series5Extra.
struct Extension {
    uint16_t wReplyCount = 0;  // reply-count point address
    uint16_t wDoSelect = 0;
    uint16_t wDoExecute = 0;
    uint8_t abSpare0[4] = {};
    uint16_t wStatusBase = 0;
    uint8_t abSpare1[10] = {};
    using E = Extension;
    static constexpr auto FIELDS =
        fields(&E::wReplyCount, &E::wDoSelect, &E::wDoExecute, &E::abSpare0, &E::wStatusBase, &E::abSpare1);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 22);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
using Params = StandardParams<Extension, false>;
static_assert(Params::SIZE == 46);

struct PollRecord {
    uint16_t wFunction = 0;
    uint16_t wStart = 0;
    uint16_t wCount = 0;
    uint16_t wPointAddress = 0;
    using R = PollRecord;
    static constexpr auto FIELDS = fields(&R::wFunction, &R::wStart, &R::wCount, &R::wPointAddress);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 8);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
}  // namespace valmet

// ---------------------------------------------------------------- BACnet
namespace bacnet {
inline constexpr char PROGRAM[] = "BacnetPoller";
inline constexpr char FILE_FORMAT[] = "%s/BacnetPoller%05d.1.cfg";
inline constexpr uint32_t FLAG_SPY = 1u << 0;  // never set by the compiler
inline constexpr size_t COMMAND_RECORD = 199;

struct Extension {
    uint32_t uDeviceId = 0;  // the device polled
    uint32_t uOwnId = 0;     // the gateway's own device instance
    static constexpr auto FIELDS = fields(&Extension::uDeviceId, &Extension::uOwnId);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 8);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
using Params = StandardParams<Extension, true>;
static_assert(Params::SIZE == 36);

// Object property poll, the UFF record unchanged. The master reads the
// object type, property, object instance (wIndex), the point that takes
// the value and the result register (uSpare2: a point for a status value,
// 0 none); uStatus and uSpare1 are not used by it.
struct PollRecord {
    uint16_t wObjectType = 0;
    uint16_t wProperty = 0;
    uint16_t wIndex = 0;
    uint32_t uPointAddress = 0;
    uint32_t uStatus = 0;
    uint32_t uSpare1 = 0;
    uint32_t uSpare2 = 0;
    uint32_t uResultRegister() const { return uSpare2; }
    using R = PollRecord;
    static constexpr auto FIELDS =
        fields(&R::wObjectType, &R::wProperty, &R::wIndex, &R::uPointAddress, &R::uStatus, &R::uSpare1, &R::uSpare2);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 22);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
}  // namespace bacnet

// ------------------------------------------------------------------ DNP3
namespace dnp {
inline constexpr char PROGRAM[] = "DnpPoller";
inline constexpr char FILE_FORMAT[] = "%s/DnpPoller%05d.1.cfg";
inline constexpr uint32_t FLAG_TCP = 1u << 0;  // protocol 131
inline constexpr uint32_t FLAG_LINUX_3XX = 1u << 30;

struct Extension {
    uint32_t uMasterAddress = 0;
    uint32_t uLinkConfirmTime = 0;
    uint32_t uReserved = 0;
    uint32_t uStartDi = 0;
    uint32_t uStartDo = 0;
    uint32_t uStartAi = 0;
    uint32_t uStartAo = 0;
    uint32_t uStartCount = 0;
    uint32_t uStartFrozen = 0;
    uint32_t uDiEvents = 0;
    uint32_t uAiEvents = 0;
    uint32_t uCountEvents = 0;
    uint32_t uFrozenEvents = 0;
    uint32_t uIinRegister = 0;
    uint16_t wUnused = 0;
    uint16_t wSessionFlags = 0;
    using E = Extension;
    static constexpr auto FIELDS =
        fields(&E::uMasterAddress, &E::uLinkConfirmTime, &E::uReserved, &E::uStartDi, &E::uStartDo, &E::uStartAi,
               &E::uStartAo, &E::uStartCount, &E::uStartFrozen, &E::uDiEvents, &E::uAiEvents, &E::uCountEvents,
               &E::uFrozenEvents, &E::uIinRegister, &E::wUnused, &E::wSessionFlags);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 60);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
using Params = StandardParams<Extension, false>;
static_assert(Params::SIZE == 84);

// Converted from the 6-byte UFF record.
struct PollRecord {
    uint32_t uGroup = 0;
    uint32_t uVariation = 0;
    int32_t iFirst = 0;
    uint16_t wLast = 0;
    uint32_t uRunTime = POLL_RUNTIME_INIT;
    using R = PollRecord;
    static constexpr auto FIELDS = fields(&R::uGroup, &R::uVariation, &R::iFirst, &R::wLast, pad<2>, &R::uRunTime);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 20);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
}  // namespace dnp

// -------------------------------------------------------------------- S7
namespace s7 {
inline constexpr char PROGRAM[] = "S7Poller";
inline constexpr char FILE_FORMAT[] = "%s/S7Poller%05d.1.cfg";
inline constexpr uint32_t FLAG_S7_200 = 1u << 0;  // protocol 299
inline constexpr uint32_t FLAG_TCP_HEADER = 1u << 1;
inline constexpr uint32_t FLAG_32BIT_AWARE = 1u << 2;

inline constexpr size_t TSAP_SIZE = 5;
struct Extension {
    uint16_t wRack = 0;
    uint16_t wSlot = 0;
    uint16_t wMaxPdu = 0;
    char acLocalTsap[TSAP_SIZE] = {};
    char acRemoteTsap[TSAP_SIZE] = {};
    uint16_t wSpeedCode = 0;
    uint16_t wSpare = 0;
    using E = Extension;
    static constexpr auto FIELDS =
        fields(&E::wRack, &E::wSlot, &E::wMaxPdu, &E::acLocalTsap, &E::acRemoteTsap, &E::wSpeedCode, &E::wSpare);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 20);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
using Params = StandardParams<Extension, false>;
static_assert(Params::SIZE == 44);

// Item poll, the UFF record unchanged.
struct PollRecord {
    uint16_t wArea = 0;
    uint16_t wType = 0;
    uint16_t wGroup = 0;
    uint16_t wOffset = 0;
    uint16_t wCount = 0;
    uint32_t uPointAddress = 0;
    uint16_t wSkipRegister = 0;
    uint8_t abSkipTest[2] = {};
    uint16_t wSkipValue = 0;
    uint16_t wLast = 0;
    using R = PollRecord;
    static constexpr auto FIELDS = fields(&R::wArea, &R::wType, &R::wGroup, &R::wOffset, &R::wCount,
                                          &R::uPointAddress, &R::wSkipRegister, &R::abSkipTest, &R::wSkipValue,
                                          &R::wLast);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 22);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
}  // namespace s7

}  // namespace saltrune::rtucfg
