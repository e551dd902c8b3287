// The debugger services: one workbench request (code, parameters) in, its
// answer (code, 0, status, data) out, big-endian throughout. Called by the
// main loop between the programs and the output scan, at most once a
// cycle, and between the waits while no application runs.
//
// Every service that reaches the application (its variables, timers,
// charts, resources, CRC or version) answers status 1 while none runs: in
// the waits its tables do not exist, or were freed by the last reset.
// Object numbers beyond their kind's count are never read or written, and
// a request shorter than its parameters is refused before anything changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace saltrune::plc {

class Kernel;

inline constexpr size_t SRV_DATA_MAX = 1021;
inline constexpr uint8_t SRV_DONE = 0;
inline constexpr uint8_t SRV_REFUSED = 1;
inline constexpr uint8_t SRV_RES_SIZE = 2;   // resource read longer than allowed
inline constexpr uint8_t SRV_RES_RANGE = 3;  // resource read past the resource's end

// Service codes.
inline constexpr uint8_t SRV_BKP_SET = 23;
inline constexpr uint8_t SRV_WRITE_BOO = 25;
inline constexpr uint8_t SRV_WRITE_ANA = 26;
inline constexpr uint8_t SRV_WRITE_TMR = 27;
inline constexpr uint8_t SRV_WRITE_MSG = 28;
inline constexpr uint8_t SRV_TMR_START = 30;
inline constexpr uint8_t SRV_TMR_STOP = 31;
inline constexpr uint8_t SRV_HOLD = 32;
inline constexpr uint8_t SRV_RESUME = 33;
inline constexpr uint8_t SRV_ONE_CYCLE = 34;
inline constexpr uint8_t SRV_TRS_UCC = 35;
inline constexpr uint8_t SRV_TRS_CC = 36;
inline constexpr uint8_t SRV_BKP_DEL = 40;
inline constexpr uint8_t SRV_SET_TCY = 43;
inline constexpr uint8_t SRV_TCY = 44;
inline constexpr uint8_t SRV_SFC_START = 45;  // 46 freeze, 47 kill, 48 restart
inline constexpr uint8_t SRV_SFC_RESTART = 48;
inline constexpr uint8_t SRV_READ_ERROR = 53;
inline constexpr uint8_t SRV_UNLOCK = 55;
inline constexpr uint8_t SRV_LOCK = 57;
inline constexpr uint8_t SRV_LINK_APP = 63;
inline constexpr uint8_t SRV_RESOURCE = 64;
inline constexpr uint8_t SRV_CRC = 69;
inline constexpr uint8_t SRV_LIST_LOCKS = 70;
inline constexpr uint8_t SRV_VERSION = 72;
inline constexpr uint8_t SRV_READ = 80;
inline constexpr uint8_t SRV_WRITE = 83;
inline constexpr uint8_t SRV_READ_LONG = 85;
inline constexpr uint8_t SRV_WRITE_LONG = 86;
inline constexpr uint8_t SRV_SPACE = 90;

// Write modes: 0 to 2 write; 3 write and drive the output; long form also
// 4 lock, 5 unlock, 6 lock and write, 7 lock, write and drive; timers 8
// start, 9 stop, 10 start and write, 11 stop and write.
inline constexpr uint8_t WM_DRIVE = 3;
inline constexpr uint8_t WM_LOCK = 4;
inline constexpr uint8_t WM_UNLOCK = 5;
inline constexpr uint8_t WM_LOCK_WRITE = 6;
inline constexpr uint8_t WM_LOCK_DRIVE = 7;
inline constexpr uint8_t WM_START = 8;
inline constexpr uint8_t WM_STOP = 9;
inline constexpr uint8_t WM_START_WRITE = 10;
inline constexpr uint8_t WM_STOP_WRITE = 11;

// Object identifiers: kind in bits 15-12, number in 11-0.
inline constexpr uint8_t OBJ_BOO = 1, OBJ_ANA = 2, OBJ_TMR = 3, OBJ_MSG = 4, OBJ_PROGRAM = 5, OBJ_STEP = 7,
                         OBJ_TRANS = 8, OBJ_ERRORS = 15;
inline constexpr uint8_t OBJ_LOCKED = 0x80;  // kind byte of a locked I/O variable in a long read

// Object read answers start with this mark, then the count answered.
inline constexpr uint8_t SRV_READ_MARK_1 = 0xAB;
inline constexpr uint8_t SRV_READ_MARK_2 = 0xCD;
// A read list stops while no more than this many answer bytes are free.
inline constexpr size_t SRV_READ_RESERVE = 4;
inline constexpr size_t SRV_RES_MAX = 128;      // bytes of one resource read
inline constexpr size_t SRV_RES_ECHO = 32;      // the name echoed, NUL included
inline constexpr char SRV_RES_PREFIX[] = "R:";

// The answer's length (3 + data); 0 only for an answer buffer too short to
// hold the head.
size_t srv_dsp(Kernel& k, std::span<const uint8_t> request, std::span<uint8_t> answer);

}  // namespace saltrune::plc
