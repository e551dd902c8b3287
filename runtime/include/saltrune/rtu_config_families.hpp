// Per-RTU configuration files of the DF1, Prot, Totalflow, MELSEC, Valmet,
// BACnet, DNP3 and S7 masters: file names, flags bits, parameter blocks and
// poll-record sizes, shared by the configuration compiler that writes the
// files and the masters that read them.
//
// Every file starts with the ModuleConfigHeader 1.1, the u32 RTU address and
// the 16-byte name. A master sees the rest as one parameter block: tries,
// reply time-out, delay, [program words], flags, [the RTU's extension block],
// circuit length (circuit type word plus record), poll-table length and, for
// some programs, the command-table length; then circuit type, circuit record,
// poll table, command table and the program's tail.
#pragma once

#include <cstddef>
#include <cstdint>

#include "saltrune/rtu_config.hpp"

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
// Parameter block as read: tries, reply time-out, pause, own station, flags,
// circuit length, poll-table length (no command-table word).
inline constexpr size_t PARAMS_SIZE = 28;
inline constexpr size_t PAR_OWN_STATION = 12;
inline constexpr size_t PAR_FLAGS = 16;
inline constexpr size_t PAR_CIRCUIT_BYTES = 20;
inline constexpr size_t PAR_POLL_BYTES = 24;

inline constexpr uint32_t FLAG_CRC16 = 1u << 0;           // CRC-16 instead of BCC
inline constexpr uint32_t FLAG_NEW_POLL_TABLE = 1u << 1;  // 34-byte poll records
inline constexpr uint32_t FLAG_BOOL_BY_16 = 1u << 2;      // booleans packed in words
inline constexpr uint32_t FLAG_MODEL_RECORD = 1u << 3;    // model record after the polls
inline constexpr uint32_t FLAG_ONLY_RDMDWRT = 1u << 5;    // bit writes by read/modify/write
inline constexpr uint32_t FLAG_SAVE_CMD = 1u << 6;        // Df1Poller only
inline constexpr uint32_t FLAG_NO_PRETEST = 1u << 7;      // Df1Poller only
inline constexpr uint32_t FLAG_SPY = 1u << 30;            // Plc2Poller only: spy section follows

// Poll records: the new form carries a point count after the read count.
inline constexpr size_t POLL_RECORD_NEW = 34;
inline constexpr size_t POLL_RECORD_OLD = 32;
inline constexpr size_t POLL_ADDRESS_SIZE = 20;
inline constexpr size_t POLL_OFF_ENCODING = 20;
inline constexpr size_t POLL_OFF_KIND = 21;
inline constexpr size_t POLL_OFF_READ_COUNT = 22;
inline constexpr size_t POLL_OFF_POINT_COUNT = 24;      // new form only
inline constexpr size_t POLL_OFF_POINT_ADDRESS_NEW = 26;
inline constexpr size_t POLL_OFF_POINT_ADDRESS_OLD = 24;
inline constexpr size_t POLL_OFF_DEST_NEW = 30;         // -1: the polled RTU
inline constexpr size_t POLL_OFF_DEST_OLD = 28;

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

// PLC-model record after the poll table (flag bit 3): u32 mark, u32 address
// where the Diagnostic Status words go (status register + 5).
inline constexpr size_t MODEL_RECORD_SIZE = 8;
inline constexpr uint32_t MODEL_RECORD_MARK = 4;
inline constexpr uint32_t MODEL_ADDRESS_OFFSET = 5;
inline constexpr uint32_t MODEL_STATUS_MIN = 30002;
inline constexpr uint32_t MODEL_STATUS_MAX = 39999;

constexpr bool bHasModelRecord(uint32_t uStatusReg) {
    return uStatusReg >= MODEL_STATUS_MIN && uStatusReg <= MODEL_STATUS_MAX;
}

constexpr size_t uPollRecordSize(uint32_t uFlags) {
    return (uFlags & FLAG_NEW_POLL_TABLE) ? POLL_RECORD_NEW : POLL_RECORD_OLD;
}
}  // namespace df1

// ------------------------------------------------------------------ CIP
// CipPoller (protocol 163): no program words; the circuit section begins with
// the 16-byte extension block (PLC type, route, requests in flight).
namespace cip {
inline constexpr char PROGRAM[] = "CipPoller";
inline constexpr char FILE_FORMAT[] = "%s/CipPoller%05d.1.cfg";
inline constexpr size_t PARAMS_SIZE = 44;
inline constexpr size_t PAR_TYPE = 16;  // char[8]
inline constexpr size_t TYPE_SIZE = 8;
inline constexpr size_t PAR_PATH = 24;
inline constexpr size_t PAR_FLIGHT = 26;
inline constexpr size_t PAR_SPARE0 = 28;
inline constexpr size_t PAR_SPARE1 = 30;
inline constexpr size_t PAR_CIRCUIT_BYTES = 32;
inline constexpr size_t PAR_POLL_BYTES = 36;
inline constexpr size_t PAR_CMD_BYTES = 40;  // the spy byte count when the channel has a spy object
inline constexpr size_t EXTENSION_SIZE = 16;

inline constexpr uint32_t FLAG_SPY = 1u << 0;
inline constexpr uint32_t FLAG_BOOL_BITS = 1u << 2;     // HCP_32BIT_AWARE
inline constexpr uint32_t FLAG_MODEL_RECORD = 1u << 3;  // never set by the compiler
inline constexpr uint32_t FLAG_LINUX_3XX = 1u << 23;

inline constexpr size_t POLL_RECORD = 59;
}  // namespace cip

// ----------------------------------------------------------- Prot family
// FinsPoller (174), RocPoller (240), SrtpPoller (120), TanoPoller (280-282):
// no program words; the circuit section carries the command-table length.
namespace prot {
inline constexpr size_t POLL_RECORD = 20;  // 16 UFF bytes and the run-time word
inline constexpr size_t POLL_UFF_BYTES = 16;

// Command table as the Prot masters read it.
inline constexpr size_t SOS_RECORD = 134;
inline constexpr size_t SOS_OFF_KEY = 0;
inline constexpr size_t SOS_OFF_TEXT = 4;
inline constexpr size_t SOS_TEXT_SIZE = 130;
inline constexpr int16_t SOS_CONTINUATION_KEY = 999;

// 38-byte block of FinsPoller and RocPoller: 10 extension bytes after the flags.
inline constexpr size_t PARAMS_SIZE = 38;
inline constexpr size_t PAR_FLAGS = 12;
inline constexpr size_t PAR_EXTRA = 16;
inline constexpr size_t EXTENSION_SIZE = 10;
inline constexpr size_t PAR_CIRCUIT_BYTES = 26;
inline constexpr size_t PAR_POLL_BYTES = 30;
inline constexpr size_t PAR_SOS_BYTES = 34;
// 28-byte block of SrtpPoller and TanoPoller: no extension bytes.
inline constexpr size_t SHORT_PARAMS_SIZE = 28;
inline constexpr size_t SHORT_PAR_CIRCUIT_BYTES = 16;
inline constexpr size_t SHORT_PAR_POLL_BYTES = 20;
inline constexpr size_t SHORT_PAR_SOS_BYTES = 24;

inline constexpr uint32_t FLAG_LISTEN_ONLY = 1u << 1;  // Fins, Roc: never set by the compiler
}  // namespace prot

namespace fins {
inline constexpr char PROGRAM[] = "FinsPoller";
inline constexpr char FILE_FORMAT[] = "%s/FinsPoller%05d.1.cfg";
}  // namespace fins

namespace roc {
inline constexpr char PROGRAM[] = "RocPoller";
inline constexpr char FILE_FORMAT[] = "%s/RocPoller%05d.1.cfg";
inline constexpr uint32_t FLAG_32BIT_AWARE = 1u << 2;
inline constexpr size_t POLL_RECORD = 78;
}  // namespace roc

namespace srtp {
inline constexpr char PROGRAM[] = "SrtpPoller";
inline constexpr char FILE_FORMAT[] = "%s/SrtpPoller%05d.1.cfg";
inline constexpr uint32_t FLAG_NOT_ENRON_MAP = 1u << 1;  // 16-bit registers above 45000
inline constexpr uint32_t FLAG_32BIT_AWARE = 1u << 2;
}  // namespace srtp

namespace tano {
inline constexpr char PROGRAM[] = "TanoPoller";
inline constexpr char FILE_FORMAT[] = "%s/TanoPoller%05d.1.cfg";
inline constexpr uint32_t FLAG_LISTEN_ONLY = 1u << 0;  // spy section follows the command table
inline constexpr uint32_t FLAG_32BIT_AWARE = 1u << 2;
inline constexpr size_t POLL_RECORD = 20;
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
inline constexpr size_t PARAMS_SIZE = 47;
inline constexpr size_t EXTENDED_PARAMS_SIZE = 60;
inline constexpr size_t PAR_CIRCUIT_BYTES = 35;        // in the 47-byte form
inline constexpr size_t PAR_POLL_BYTES = 39;
inline constexpr size_t PAR_SOS_BYTES = 43;
inline constexpr size_t POLL_RECORD = 54;
}  // namespace totalflow

// ---------------------------------------------------------------- MELSEC
namespace melsec {
inline constexpr char PROGRAM[] = "MelsecPoller";
inline constexpr char FILE_FORMAT[] = "%s/MelsecPoller%05d.1.cfg";
inline constexpr uint32_t FLAG_UDP = 1u << 0;  // protocol 310
inline constexpr uint32_t FLAG_32BIT_AWARE = 1u << 2;
inline constexpr size_t PARAMS_SIZE = 56;
inline constexpr size_t EXTENSION_SIZE = 28;   // model, I/O number, range, frame, format, network, PC
inline constexpr size_t PAR_CIRCUIT_BYTES = 44;
inline constexpr size_t PAR_POLL_BYTES = 48;
inline constexpr size_t PAR_TABLE_BYTES = 52;
inline constexpr size_t POLL_RECORD = 24;
}  // namespace melsec

// ---------------------------------------------------------------- Valmet
namespace valmet {
inline constexpr char PROGRAM[] = "ValmetPoller";
inline constexpr char FILE_FORMAT[] = "%s/ValmetPoller%05d.1.cfg";
inline constexpr uint32_t FLAG_LRC8 = 1u << 0;  // protocol 101
inline constexpr uint32_t FLAG_TCP_HEADER = 1u << 1;
inline constexpr uint32_t FLAG_32BIT_AWARE = 1u << 2;
inline constexpr size_t PARAMS_SIZE = 46;
inline constexpr size_t EXTENSION_SIZE = 22;    // Series5Extra
inline constexpr size_t PAR_CIRCUIT_BYTES = 38;
inline constexpr size_t PAR_POLL_BYTES = 42;
inline constexpr size_t POLL_RECORD = 8;
}  // namespace valmet

// ---------------------------------------------------------------- BACnet
namespace bacnet {
inline constexpr char PROGRAM[] = "BacnetPoller";
inline constexpr char FILE_FORMAT[] = "%s/BacnetPoller%05d.1.cfg";
inline constexpr uint32_t FLAG_SPY = 1u << 0;  // never set by the compiler
inline constexpr size_t PARAMS_SIZE = 36;
inline constexpr size_t POLL_RECORD = 22;
inline constexpr size_t COMMAND_RECORD = 199;
}  // namespace bacnet

// ------------------------------------------------------------------ DNP3
namespace dnp {
inline constexpr char PROGRAM[] = "DnpPoller";
inline constexpr char FILE_FORMAT[] = "%s/DnpPoller%05d.1.cfg";
inline constexpr uint32_t FLAG_TCP = 1u << 0;  // protocol 131
inline constexpr uint32_t FLAG_LINUX_3XX = 1u << 30;
inline constexpr size_t PARAMS_SIZE = 84;
// Converted poll record: u32 group, u32 variation, i32 first index,
// u16 last index, two zero bytes, run-time word.
inline constexpr size_t POLL_RECORD = 20;
inline constexpr size_t POLL_OFF_GROUP = 0;
inline constexpr size_t POLL_OFF_VARIATION = 4;
inline constexpr size_t POLL_OFF_FIRST = 8;
inline constexpr size_t POLL_OFF_LAST = 12;
inline constexpr size_t POLL_OFF_RUNTIME = 16;
}  // namespace dnp

// -------------------------------------------------------------------- S7
namespace s7 {
inline constexpr char PROGRAM[] = "S7Poller";
inline constexpr char FILE_FORMAT[] = "%s/S7Poller%05d.1.cfg";
inline constexpr uint32_t FLAG_S7_200 = 1u << 0;  // protocol 299
inline constexpr uint32_t FLAG_TCP_HEADER = 1u << 1;
inline constexpr uint32_t FLAG_32BIT_AWARE = 1u << 2;
inline constexpr size_t PARAMS_SIZE = 44;
inline constexpr size_t PAR_RACK = 16;
}  // namespace s7

}  // namespace saltrune::rtucfg
