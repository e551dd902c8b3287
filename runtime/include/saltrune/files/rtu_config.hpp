// RtuConfigFile: the per-RTU configuration file of a field master, written
// by the configuration compiler into ChannelNN/<Program>NNNNN.1.cfg and read
// by the master that owns the RTU (one CMD_CONFIGURE per file).
//
// Layout (little-endian, packed):
//   ModuleConfigHeader
//   int32 RTU address, char[16] name, u32 tries, u32 response time-out (ms),
//   u32 inter-poll delay (ms), k program words, u32 flags word
//   circuit section: [extension block], u32 record length L, u32 poll bytes P,
//     [u32 command-table bytes S], u32 path count, L - 4 bytes of circuit fields
//   P bytes poll table, [S bytes command table], program tail
//
// A Modbus master reads the frame as its 24-byte parameter block: tries,
// time-out, delay, flags, L ("circuit bytes": the path-count word and the
// fields) and P; the path-count word is its circuit type (1 serial, 3 TCP,
// 4 Modbus Plus).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "saltrune/files/config_header.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::rtucfg {

inline constexpr uint16_t RTU_FILE_VERSION = 1;
inline constexpr uint16_t RTU_FILE_REVISION = 1;
inline constexpr size_t RTU_NAME_SIZE = 16;
inline constexpr char RTU_FILE_FORMAT[] = "%s/%s%05d.1.cfg";  // directory, program, RTU address

// ------------------------------------------------------------------- frame
// The fixed start of every file up to the program words.
struct RtuFrame {
    int32_t iAddress = 0;
    char acName[RTU_NAME_SIZE] = {};  // not necessarily NUL-terminated
    uint32_t uTries = 0;
    uint32_t uTimeout = 0;    // ms
    uint32_t uInterpoll = 0;  // ms
    static constexpr auto FIELDS = fields(&RtuFrame::iAddress, &RtuFrame::acName, &RtuFrame::uTries,
                                          &RtuFrame::uTimeout, &RtuFrame::uInterpoll);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 4 + RTU_NAME_SIZE + 12);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// The framing words of the circuit section, after the extension block.
struct CircuitHead {
    uint32_t uLength = 0;     // L: path-count word plus the circuit fields
    uint32_t uPollBytes = 0;  // P
    uint32_t uCmdBytes = 0;   // S, present only where the program's file carries the word
    uint32_t uPaths = 0;      // path count, fixed per circuit type
    // The two forms, with and without the command-table word.
    using H = CircuitHead;
    static constexpr auto FIELDS_CMD = fields(&H::uLength, &H::uPollBytes, &H::uCmdBytes, &H::uPaths);
    static constexpr auto FIELDS_NO_CMD = fields(&H::uLength, &H::uPollBytes, &H::uPaths);
    static_assert(uFieldsSize(FIELDS_CMD) == 16 && uFieldsSize(FIELDS_NO_CMD) == 12);
    bool bRead(ByteReader& r, bool bWithCmdWord) {
        uCmdBytes = 0;
        const bool ok = bWithCmdWord ? bReadFields(r, *this, FIELDS_CMD) : bReadFields(r, *this, FIELDS_NO_CMD);
        return ok && uLength >= 4;
    }
    bool bWrite(ByteWriter& w, bool bWithCmdWord) const {
        return bWithCmdWord ? bWriteFields(w, *this, FIELDS_CMD) : bWriteFields(w, *this, FIELDS_NO_CMD);
    }
    // Bytes of circuit fields after the path-count word.
    size_t uFieldBytes() const { return uLength >= 4 ? uLength - 4 : 0; }
};

// The parameter block of a program without program words: frame words,
// flags, the extension block Ext, the circuit and poll-table lengths and,
// with bCmdWord, the command-table length.
template <class Ext, bool bCmdWord>
struct StandardParams {
    uint32_t uTries = 0;
    uint32_t uTimeout = 0;    // ms
    uint32_t uInterpoll = 0;  // ms
    uint32_t uFlags = 0;
    Ext ext;
    uint32_t uCircuitBytes = 0;
    uint32_t uPollBytes = 0;
    uint32_t uCmdBytes = 0;  // only with bCmdWord

    static constexpr bool CMD_WORD = bCmdWord;
    using P = StandardParams;
    static constexpr auto FIELDS = [] {
        if constexpr (bCmdWord)
            return fields(&P::uTries, &P::uTimeout, &P::uInterpoll, &P::uFlags, &P::ext, &P::uCircuitBytes,
                          &P::uPollBytes, &P::uCmdBytes);
        else
            return fields(&P::uTries, &P::uTimeout, &P::uInterpoll, &P::uFlags, &P::ext, &P::uCircuitBytes,
                          &P::uPollBytes);
    }();
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// No extension block.
struct NoExtension {
    static constexpr auto FIELDS = fields();
    static constexpr size_t SIZE = 0;
};

// RtuParams of the ModbusPoller, PasThru and ModbusSpy files; with the
// command-table word, the block of SosPoller.
using ModbusParams = StandardParams<NoExtension, false>;
static_assert(ModbusParams::SIZE == 24);
using SosParams = StandardParams<NoExtension, true>;
static_assert(SosParams::SIZE == 28);

// ------------------------------------------------------ Modbus flags word
inline constexpr uint32_t RTUF_ASCII = 1u << 0;        // Modbus ASCII framing
inline constexpr uint32_t RTUF_MBAP = 1u << 1;         // Modbus/TCP framing
inline constexpr uint32_t RTUF_FRAMING_MASK = 0x3u;
inline constexpr uint32_t RTUF_PAIR_OFFSET = 1u << 2;  // HCP_32BIT_AWARE
inline constexpr uint32_t RTUF_MULTI_COIL = 1u << 3;   // OMNI_COUNT1_STRING
inline constexpr uint32_t RTUF_EXACT_LENGTH = 1u << 4; // SOS_EXACT_LENGTH: reply byte-count check
inline constexpr uint32_t RTUF_SAVE_CMD2 = 1u << 5;    // SAVE_CMD2_RTDB
inline constexpr uint32_t RTUF_COPY_SCAN = 1u << 31;   // copy every reply to "SCAN"
// ModbusSpy
inline constexpr uint32_t RTUF_LISTEN_ONLY = 1u << 0;
inline constexpr uint32_t RTUF_LINUX_3_XX = 1u << 23;

// ------------------------------------------------- Modbus-form poll record
// 16 bytes, in the files of ModbusPoller, SosPoller, the pass-through,
// ModbusSpy, LudsenPoller and their SOS variants.
inline constexpr uint8_t POLL_FORMAT_OFFSET = 0x80;  // bit 7: 40001 added to the register
inline constexpr uint8_t POLL_FORMAT_MASK = 0x7F;
inline constexpr uint8_t POLL_FORMAT_LOG_AREA = 0xFF;  // with high byte 0: the command-log area
inline constexpr uint32_t POLL_RUNTIME_INIT = 0xFFFFFFFFu;

struct ModbusPollRecord {
    uint32_t uRegister = 0;     // Modicon number
    uint8_t bFormat = 0;        // bits 0..6 data format, bit 7 offset form
    uint8_t bFormatHigh = 0;
    int16_t iCount = 0;         // negative: trigger record
    uint32_t uDbAddress = 0;    // point-database address (16 significant bits)
    uint32_t uRunTime = POLL_RUNTIME_INIT;  // the master's: -1 = channel database
    static constexpr auto FIELDS =
        fields(&ModbusPollRecord::uRegister, &ModbusPollRecord::bFormat, &ModbusPollRecord::bFormatHigh,
               &ModbusPollRecord::iCount, &ModbusPollRecord::uDbAddress, &ModbusPollRecord::uRunTime);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 16);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
    bool bLogArea() const { return bFormat == POLL_FORMAT_LOG_AREA && bFormatHigh == 0; }
};

// Whole records in a poll table of n bytes (a remainder is no record).
constexpr size_t uModbusPollCount(size_t n) { return n / ModbusPollRecord::SIZE; }

// Record of poll index (from 1) in a table of n bytes; false when the index
// names no whole record.
inline bool bModbusPollAt(const uint8_t* p, size_t n, size_t uIndex, ModbusPollRecord& out) {
    if (!p || uIndex == 0 || uIndex > uModbusPollCount(n)) return false;
    ByteReader r(p + (uIndex - 1) * ModbusPollRecord::SIZE, ModbusPollRecord::SIZE);
    return out.bRead(r);
}

// ------------------------------------------------- SOS command table
// SosPoller's command table (the S bytes behind the poll table): 18-byte
// records of nine little-endian uint16, printed by the compiler as the
// "MODBUS/GH SOS TABLE" with these captions:
//
//   off field    use
//   0   Poll     1-based poll index the record belongs to
//   2   TrigAddr point address of the trigger point
//   4   TrigVal  value compared with the trigger point
//   6   TxByte   1-based request byte where a patch starts
//   8   #Byte    request bytes to patch
//   10  RtdbSrc  first patch source point; counter-up point of a count step
//   12  Control  what the record does before the request (SOS_CTL_*)
//   14  Extra    what it does after the reply (SOS_EXTRA_*)
//   16  SavAddr  status point (0 none); counter-down point of a count step
inline constexpr uint16_t SOS_CTL_MEMCOPY = 0;     // patch words low byte first
inline constexpr uint16_t SOS_CTL_SWAPBYTE = 1;    // patch words high byte first (also 3..0xFFFD)
inline constexpr uint16_t SOS_CTL_SKIPMSB = 2;     // patch one low byte per value
inline constexpr uint16_t SOS_CTL_SKPUNEQL = 0xFFFE;  // skip the poll when the trigger differs
inline constexpr uint16_t SOS_CTL_SKIPPOLL = 0xFFFF;  // skip the poll when the trigger equals
inline constexpr uint16_t SOS_EXTRA_NOT_VALID = 0;    // "!Valid": status record
inline constexpr uint16_t SOS_EXTRA_CHKLEN = 1;       // "ChkLen": status record
inline constexpr uint16_t SOS_EXTRA_INCDEC = 4;       // "IncDec": count step
inline constexpr uint16_t SOS_EXTRA_STEP8 = 8;        // count step as well
inline constexpr uint16_t SOS_EXTRA_APPEND = 16;      // first patched value appended to the poll data
// SosPoller's reply byte-count check is RTUF_EXACT_LENGTH.

struct ModbusSosRecord {
    uint16_t wPoll = 0;
    uint16_t wTrigAddr = 0;
    uint16_t wTrigVal = 0;
    uint16_t wTxByte = 0;
    uint16_t wBytes = 0;
    uint16_t wRtdbSrc = 0;
    uint16_t wControl = 0;
    uint16_t wExtra = 0;
    uint16_t wSavAddr = 0;
    using R = ModbusSosRecord;
    static constexpr auto FIELDS = fields(&R::wPoll, &R::wTrigAddr, &R::wTrigVal, &R::wTxByte, &R::wBytes,
                                          &R::wRtdbSrc, &R::wControl, &R::wExtra, &R::wSavAddr);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 18);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }

    bool bSkipControl() const { return wControl == SOS_CTL_SKIPPOLL || wControl == SOS_CTL_SKPUNEQL; }
    bool bCountStep() const { return wExtra == SOS_EXTRA_INCDEC || wExtra == SOS_EXTRA_STEP8; }
    // A record that writes a status point after the poll.
    bool bStatus() const { return !bCountStep() && wExtra != SOS_EXTRA_APPEND && wSavAddr != 0; }
};

// Whole records in a command table of n bytes (a remainder is no record).
constexpr size_t uSosRecordCount(size_t n) { return n / ModbusSosRecord::SIZE; }

// Record i (from 0) of a table of n bytes; false past the last whole one.
inline bool bSosRecordAt(const uint8_t* p, size_t n, size_t i, ModbusSosRecord& out) {
    if (!p || i >= uSosRecordCount(n)) return false;
    ByteReader r(p + i * ModbusSosRecord::SIZE, ModbusSosRecord::SIZE);
    return out.bRead(r);
}

// Poll-record formats of the flow-computer transfers (bit 6 of the format).
inline constexpr uint8_t POLL_FORMAT_OMNI = 0x40;
inline constexpr uint8_t POLL_FORMAT_OMNI_REPORT_FROM1 = 0x42;  // report upload starting at segment 1
inline constexpr uint8_t POLL_FORMAT_OMNI_SEGMENT = 0x44;       // one report segment by a normal request
inline constexpr uint16_t POLL_HALF_TEMPLATE = 0x45;            // template download (format half-word)
inline constexpr uint16_t POLL_HALF_TEMPLATE_FROM1 = 0x46;      // the same, starting at segment 1

}  // namespace saltrune::rtucfg
