// The kernel's error queue: every part of the kernel records its faults here
// as a code and an argument; the system functions and the debugger read
// them back oldest first. A ring of at most 32 entries; when it is full the
// oldest is dropped, and the debug channel shows every error regardless.
#pragma once

#include <cstdint>

namespace saltrune::plc {

// Kernel error codes (the link's own, 7, 18, 20, 23 and 28, are in link.hpp).
inline constexpr uint16_t KER_STARTUP = 1;            // space not created (0 system, 2 kernel)
inline constexpr uint16_t KER_IMAGE = 2;              // application image refused
inline constexpr uint16_t KER_LEFT_RUNNING = 9;       // application left the running state
inline constexpr uint16_t KER_ACTION_1 = 10;          // chart action errors
inline constexpr uint16_t KER_ACTION_2 = 11;
inline constexpr uint16_t KER_ACTION_3 = 12;
inline constexpr uint16_t KER_INSTRUCTION = 13;       // invalid PBC instruction (the word)
inline constexpr uint16_t KER_CONVERSION = 14;        // invalid conversion (1..7)
inline constexpr uint16_t KER_IO_BOARD_KIND = 30;     // board of a kind this kernel has no driver for
inline constexpr uint16_t KER_IO_BOARD_TYPE = 46;     // board type its family's open does not serve
inline constexpr uint16_t KER_SECOND_BOO = 50;        // output referenced twice in entry actions
inline constexpr uint16_t KER_SECOND_ANA = 51;
inline constexpr uint16_t KER_SECOND_MSG = 52;
inline constexpr uint16_t KER_SYSTEM_FUNCTION = 61;   // unknown system function
inline constexpr uint16_t KER_OVERRUN = 62;           // cycle longer than its target
inline constexpr uint16_t KER_NO_USER_FUNCTION = 63;  // named by the image, not provided
inline constexpr uint16_t KER_DIV_ZERO = 64;          // integer division by zero (divisor)
inline constexpr uint16_t KER_NO_CONVERSION = 65;     // conversion function not provided
inline constexpr uint16_t KER_NO_BLOCK = 66;          // function block not provided
inline constexpr uint16_t KER_STD_FUNCTION = 67;      // unknown standard function
inline constexpr uint16_t KER_REAL_DIV_ZERO = 68;     // REAL division by zero (divisor)
inline constexpr uint16_t KER_IO_TYPE = 69;           // invalid type in an I/O call
inline constexpr uint16_t KER_MSG_TO_REAL = 101;      // message not convertible to REAL

// A variable number in an argument carries its kind.
inline constexpr uint16_t KER_ARG_BOO = 0x1000;
inline constexpr uint16_t KER_ARG_ANA = 0x2000;
inline constexpr uint16_t KER_ARG_MSG = 0x4000;

inline constexpr uint16_t ERR_QUEUE_SLOTS = 32;
inline constexpr uint16_t ERR_QUEUE_START = 16;  // until an application sets its own

struct KernelErrorQueue {
    uint16_t aNum[ERR_QUEUE_SLOTS] = {};
    uint16_t aArg[ERR_QUEUE_SLOTS] = {};
    uint16_t uRead = 0;
    uint16_t uWrite = 0;
    uint16_t uCount = 0;
    uint16_t MAX_COUNT = ERR_QUEUE_START;  // 0: errors neither queued nor logged
};

KernelErrorQueue& xErrorQueue();

// A new length (above 32 taken as 32) empties the queue; the same length
// leaves it as it is.
void sys_init_err(uint16_t uLength);
// Records and logs one error; returns the code.
uint16_t sys_err(uint16_t uCode, uint16_t uArg);
// The oldest entry, taken off the queue; both 0 when it is empty.
void sys_readerr(uint16_t* pCode, uint16_t* pArg);
// 1 when the queue is in use and an entry waits, else 0.
int sys_testerr();

}  // namespace saltrune::plc
