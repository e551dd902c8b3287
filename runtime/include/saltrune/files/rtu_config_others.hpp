// RTU files of the master programs that the channel launch files name but
// that come from outside this system (AmocamPoller, TankwayPoller, HartPoller
// and the rest): the flags bits and the records the compiler writes and such
// a program reads. Every file has the frame of rtu_config.hpp:
//
//   ModuleConfigHeader (1.1; CaPoller 2.0), RtuFrame, [u32 broadcast delay ms:
//   AmocamPoller, CaPoller, SystronicsPoller], u32 flags, circuit section,
//   P bytes of poll records, then per program:
//     command table (S bytes, the circuit section's S word gives S)
//     spy section: u32 N, N bytes of the channel's spy object
//     HART command definitions (HartPoller, WirelessHartPoller)
//   AmocamPoller and SystronicsPoller carry no S word in the circuit
//   section; with flags bit 31 their command table follows the poll table
//   as u32 S and S bytes. Programs that read no command table get S = 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "saltrune/record.hpp"
#include "saltrune/files/rtu_config.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::rtucfg::other {

// Bits that several programs share (bit 31, where set, is RTUF_COPY_SCAN).
inline constexpr uint32_t FLAG_LISTEN_ONLY = 1u << 0;  // spy receivers: listen, never poll
inline constexpr uint32_t FLAG_VARIANT = 1u << 0;      // the second protocol of a pair
inline constexpr uint32_t FLAG_32BIT_AWARE = 1u << 2;  // HCP_32BIT_AWARE
inline constexpr uint32_t FLAG_LINUX_3XX = 1u << 23;

// AmocamPoller (1, 2, 4, 6, 7 and 2001 ... 2007) and SystronicsPoller (96).
namespace amocam {
inline constexpr char PROGRAM[] = "AmocamPoller";
inline constexpr char PROGRAM_SYSTRONICS[] = "SystronicsPoller";
inline constexpr size_t PROGRAM_WORDS = 1;  // broadcast delay
inline constexpr uint32_t FLAG_BLOCK_ADDRESSING = 1u << 1;  // 2000 range: database-block poll addresses
inline constexpr uint32_t FLAG_MODEL_12 = 1u << 2;          // protocols 1, 2
inline constexpr uint32_t FLAG_MODEL_46 = 1u << 3;          // protocols 4, 6
inline constexpr uint32_t FLAG_MODEL_7 = 1u << 4;           // protocol 7
inline constexpr uint32_t FLAG_SCAN_UPDATE = 1u << 30;      // RTU_FORCE_SCANUPD
inline constexpr uint32_t FLAG_CMD_TABLE = 1u << 31;        // u32 S and the table after the polls

// Poll record (24 bytes): 18 UFF bytes, a u16 that is the poll index, or in
// the 2000 range the block's start address plus the record's offset, and
// the run-time word.
struct PollRecord {
    uint8_t abHead[8] = {};
    uint16_t wOffset = 0;  // offset inside the database block
    uint16_t wBlock = 0;   // database field record number (from 1)
    uint8_t abRest[6] = {};
    uint16_t wAddress = 0;
    uint32_t uRunTime = POLL_RUNTIME_INIT;
    using R = PollRecord;
    static constexpr auto FIELDS =
        fields(&R::abHead, &R::wOffset, &R::wBlock, &R::abRest, &R::wAddress, &R::uRunTime);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 24);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
}  // namespace amocam

// CaPoller (34, 36, 39): its own header version; the flags' low bits name the variant.
namespace ca {
inline constexpr char PROGRAM[] = "CaPoller";
inline constexpr uint16_t VERSION = 2;
inline constexpr uint16_t REVISION = 0;
inline constexpr uint32_t KIND_SPOOF = 0;        // 34
inline constexpr uint32_t KIND_PASS_THROUGH = 1;  // 36
inline constexpr uint32_t KIND_39 = 2;           // 39
}  // namespace ca

// Mt700Poller / SosMt700Poller (60).
namespace mt700 {
inline constexpr uint32_t FLAG_EXACT_LENGTH = 1u << 4;  // SOS_EXACT_LENGTH
inline constexpr uint32_t FLAG_SAVE_CMD2 = 1u << 5;     // SAVE_CMD2_RTDB
}  // namespace mt700

// Ccm2Poller (61).
namespace ccm2 {
inline constexpr uint32_t FLAG_NOT_ENRON_MAP = 1u << 1;  // SRTP_NOT_ENRON_MAP
}  // namespace ccm2

// TankwayPoller / TankwaySosPoller (180 to 187): bit (protocol - 180) names the encoding.
namespace tankway {
inline constexpr int32_t FIRST_PROTOCOL = 180;
inline constexpr uint32_t FLAG_CMD_TABLE = 1u << 29;
inline constexpr uint32_t FLAG_32BIT_AWARE = 1u << 30;
constexpr uint32_t uEncodingBit(int32_t protocol) { return 1u << (protocol - FIRST_PROTOCOL); }
}  // namespace tankway

}  // namespace saltrune::rtucfg::other
