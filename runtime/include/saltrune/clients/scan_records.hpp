// Scan scheduler records shared by every program that reads or writes a
// channel's SCAN.1.cfg (the scheduler, the configuration compiler, the
// automation processor, the console, gwtool) or talks to "SCAN" and the
// masters: the table layout with its writer, PollRequest, ScanRtuStatus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::scan {

// ------------------------------------------------------------ entry flags
// Bits 0..8 come from bits 23..31 of a scan record's time-stamp word. The
// compiler names them by what it configured (auto start, not auto started,
// periodic, stamp bit 7 set/clear, 64-bit point); the scheduler by use.
inline constexpr uint32_t STAMP_FLAG_SHIFT = 23;
inline constexpr uint32_t STAMP_ADDR_MASK = 0xFFFFFu;
inline constexpr uint32_t STAMP_FORMAT_SHIFT = 20;
inline constexpr uint32_t STAMP_FORMAT_MASK = 0x7u;

inline constexpr uint32_t SF_ACTIVE = 0x1;
// In memory: switched on for one poll by a request; cleared with SF_ACTIVE
// after its good reply. Only requests set it (see uEntryFlagsFromFile).
inline constexpr uint32_t SF_ONE_SHOT = 0x2;
inline constexpr uint32_t SF_NEVER_SCAN = 0x4;
inline constexpr uint32_t SF_STATUS = 0x8;
inline constexpr uint32_t SF_STAMP_ON_1 = 0x10;
inline constexpr uint32_t SF_STAMP_ON_GOOD = 0x20;
inline constexpr uint32_t SF_STAMP_64 = 0x40;
inline constexpr uint32_t SF_FAILED = 0x4000;
inline constexpr uint32_t SF_HAS_RESULT = 0x8000;

// In the file, flag bit 1 (word bit 24) means "not started automatically":
// the entry waits, inactive, until a request starts it. It is not a one-shot
// mark: an entry that a restart request switches on scans periodically from
// then on, so the bit must not survive the load as SF_ONE_SHOT.
inline constexpr uint32_t SF_FILE_NOT_AUTO_START = 0x2;

// Control-word bits as the compiler sets them (bit 23 + flag bit).
inline constexpr uint32_t CW_AUTO_START = SF_ACTIVE << STAMP_FLAG_SHIFT;                  // bit 23
inline constexpr uint32_t CW_NO_AUTO_START = SF_FILE_NOT_AUTO_START << STAMP_FLAG_SHIFT;  // bit 24
inline constexpr uint32_t CW_NEVER_SCAN = SF_NEVER_SCAN << STAMP_FLAG_SHIFT;              // bit 25
inline constexpr uint32_t CW_PERIODIC = SF_STATUS << STAMP_FLAG_SHIFT;                    // bit 26
inline constexpr uint32_t CW_STAMP_ON_1 = SF_STAMP_ON_1 << STAMP_FLAG_SHIFT;              // bit 27
inline constexpr uint32_t CW_STAMP_ON_GOOD = SF_STAMP_ON_GOOD << STAMP_FLAG_SHIFT;        // bit 28
inline constexpr uint32_t CW_STAMP_64 = SF_STAMP_64 << STAMP_FLAG_SHIFT;                  // bit 29

constexpr uint32_t uControlWord(uint32_t uAddr, uint32_t uFormat, uint32_t uFlags) {
    return (uAddr & STAMP_ADDR_MASK) | ((uFormat & STAMP_FORMAT_MASK) << STAMP_FORMAT_SHIFT) |
           (uFlags << STAMP_FLAG_SHIFT);
}

// The in-memory entry flags of a scan record's time-stamp word: a record
// that does not start by itself loads inactive and without the one-shot mark.
constexpr uint32_t uEntryFlagsFromFile(uint32_t uStampWord) {
    uint32_t f = uStampWord >> STAMP_FLAG_SHIFT;
    if (f & SF_FILE_NOT_AUTO_START) f &= ~(SF_ACTIVE | SF_ONE_SHOT);
    return f;
}

// TimeStampFormat
enum TimeStampFormat : uint32_t {
    TSF_NONE = 0,
    TSF_CENTI_2X16 = 1,
    TSF_SECONDS = 2,
    TSF_CALENDAR = 3,
    TSF_CENTI = 4,
    TSF_SECONDS_B = 5,
};

// ----------------------------------------------------------- RTU flags/states
inline constexpr uint16_t RF_ANY_GOOD = 0x4;
inline constexpr uint16_t RF_START_UP = 0x8;

enum RtuState : int32_t {
    RS_UP = 0,
    RS_UP_SET = 1,
    RS_FAILED = 2,
    RS_TIMEOUT = 3,
    RS_FRAMING = 4,
    RS_STOPPED = 5,
    RS_UNCONFIRMED = 6,
    RS_NEVER_POLLED = 7,
};

// Status word: bits 0..19 first address of the statistics block, bits
// 20..26 the values it holds, bit 31 set by the compiler with them.
inline constexpr uint32_t STATUS_ADDR_MASK = 0xFFFFFu;
inline constexpr uint32_t STATUS_BLOCK_BITS = 0xFFF00000u;
inline constexpr uint32_t ST_STATE = 1u << 20;
inline constexpr uint32_t ST_RATE = 1u << 21;
inline constexpr uint32_t ST_TOTAL = 1u << 22;
inline constexpr uint32_t ST_FAILED = 1u << 23;
inline constexpr uint32_t ST_TIMEOUTS = 1u << 24;
inline constexpr uint32_t ST_CMD_REPLIES = 1u << 25;
inline constexpr uint32_t ST_PASS_REPLIES = 1u << 26;

// ------------------------------------------------------------- file records
inline constexpr uint16_t SCAN_TABLE_VERSION = 1;
inline constexpr uint16_t SCAN_TABLE_REVISION = 1;  // what the compiler writes

struct ScanRtuRecord {
    int32_t iRtu = 0;
    uint16_t uRetryDelay = 0;  // seconds after the RTU goes down (net recovery)
    uint16_t uFlags = 0;
    uint16_t uStatusChannel = 0;
    uint16_t uStatusRtu = 0;
    uint32_t uStatusWord = 0;
    static constexpr auto FIELDS =
        fields(&ScanRtuRecord::iRtu, &ScanRtuRecord::uRetryDelay, &ScanRtuRecord::uFlags,
               &ScanRtuRecord::uStatusChannel, &ScanRtuRecord::uStatusRtu, &ScanRtuRecord::uStatusWord);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 16);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

struct ScanRecord {
    uint16_t uRtu = 0;
    uint16_t uPollIndex = 0;  // from 1
    uint16_t uInterval = 0;   // seconds
    uint16_t uUnused = 0xFFFF;
    uint32_t uStampWord = 0;  // address, format, entry flags
    static constexpr auto FIELDS = fields(&ScanRecord::uRtu, &ScanRecord::uPollIndex, &ScanRecord::uInterval,
                                          &ScanRecord::uUnused, &ScanRecord::uStampWord);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 12);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// The whole ordinary-layout file: header, RTU table, scan table.
inline std::vector<uint8_t> vEncodeScanTable(const std::vector<ScanRtuRecord>& rtus,
                                             const std::vector<ScanRecord>& scans,
                                             uint16_t uVersion = SCAN_TABLE_VERSION,
                                             uint16_t uRevision = SCAN_TABLE_REVISION) {
    std::vector<uint8_t> out(ModuleConfigHeader::SIZE + 8 + rtus.size() * ScanRtuRecord::SIZE +
                             scans.size() * ScanRecord::SIZE);
    ByteWriter w(out.data(), out.size());
    ModuleConfigHeader{uVersion, uRevision}.bWrite(w);
    w.u32(static_cast<uint32_t>(rtus.size() * ScanRtuRecord::SIZE));
    for (const auto& r : rtus) r.bWrite(w);
    w.u32(static_cast<uint32_t>(scans.size() * ScanRecord::SIZE));
    for (const auto& s : scans) s.bWrite(w);
    return out;
}

// Sequence layout (the sequence scheduler's SCAN.1.cfg): header, channel
// net-recovery time and scan period, 12-byte RTU records, sequence records
// in the scan-record form.
struct SeqRtuRecord {
    int32_t iRtu = 0;
    uint16_t uStatusChannel = 0;
    uint16_t uStatusRtu = 0;
    uint32_t uStatusWord = 0;
    static constexpr auto FIELDS = fields(&SeqRtuRecord::iRtu, &SeqRtuRecord::uStatusChannel,
                                          &SeqRtuRecord::uStatusRtu, &SeqRtuRecord::uStatusWord);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 12);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

inline std::vector<uint8_t> vEncodeSequenceTable(uint32_t uNetRecover, uint32_t uScanPeriod,
                                                 const std::vector<SeqRtuRecord>& rtus,
                                                 const std::vector<ScanRecord>& seqs,
                                                 uint16_t uVersion = SCAN_TABLE_VERSION,
                                                 uint16_t uRevision = SCAN_TABLE_REVISION) {
    std::vector<uint8_t> out(ModuleConfigHeader::SIZE + 16 + rtus.size() * SeqRtuRecord::SIZE +
                             seqs.size() * ScanRecord::SIZE);
    ByteWriter w(out.data(), out.size());
    ModuleConfigHeader{uVersion, uRevision}.bWrite(w);
    w.u32(uNetRecover);
    w.u32(uScanPeriod);
    w.u32(static_cast<uint32_t>(rtus.size() * SeqRtuRecord::SIZE));
    for (const auto& r : rtus) r.bWrite(w);
    w.u32(static_cast<uint32_t>(seqs.size() * ScanRecord::SIZE));
    for (const auto& s : seqs) s.bWrite(w);
    return out;
}

// ---------------------------------------------------------------- messages
inline constexpr int32_t POLL_RESULT_GOOD = 0;
inline constexpr int32_t POLL_RESULT_GOOD_1 = 1;
inline constexpr int32_t POLL_RESULT_NO_POLL = 8;

// CMD_POLL payload (type 2000). Its send length is 16: command word, reply
// queue id and these eight bytes, without the usual four of padding. In a good reply the queue id
// word carries the result; an error reply has the error code first, then
// the RTU and poll-index words.
struct PollRequest {
    uint16_t uRtu = 0;
    uint16_t uPollIndex = 0;
    int32_t iDbmQid = -1;
    static constexpr auto FIELDS = fields(&PollRequest::uRtu, &PollRequest::uPollIndex, &PollRequest::iDbmQid);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 8);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
inline constexpr size_t POLL_REQUEST_LEN = 16;

// CMD_NODE_STAT reply payload of the scheduler (reply length 48).
inline constexpr uint32_t NS_CATEGORY_ON = 1u << 31;
inline constexpr uint32_t NS_CMD_FAILED = 1u << 30;
inline constexpr uint32_t NS_PASS_FAILED = 1u << 29;

struct ScanRtuStatus {
    int32_t iRtu = 0;
    int32_t iState = 0;
    int32_t iLastResult = 0;
    uint32_t uGood = 0;
    uint32_t uFailed = 0;
    uint32_t uTimeouts = 0;
    uint32_t uFraming = 0;
    uint32_t uCmdReplies = 0;
    uint32_t uPassReplies = 0;
    static constexpr auto FIELDS =
        fields(&ScanRtuStatus::iRtu, &ScanRtuStatus::iState, &ScanRtuStatus::iLastResult, &ScanRtuStatus::uGood,
               &ScanRtuStatus::uFailed, &ScanRtuStatus::uTimeouts, &ScanRtuStatus::uFraming,
               &ScanRtuStatus::uCmdReplies, &ScanRtuStatus::uPassReplies);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 36);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

}  // namespace saltrune::scan
