// What the pulser's port requests and its run-LED blink do to the output
// image of the I/O-port board. Kept apart from the process so the byte and
// mask rules can be checked against a fake board.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io_port_board.hpp"
#include "saltrune/message.hpp"

// Bits of output byte 0.
inline constexpr uint8_t OUT_RUN_LED = 0x01;
inline constexpr uint8_t OUT_STATUS = 0x02;
inline constexpr uint8_t OUT_HARL_LED = 0x08;

// The last byte written to each output port and, per port, the bits that
// CMD_WRITE_DATA (or CMD_STATUS_OUTPUT) has taken over from the pulser.
struct PortImage {
    uint8_t (&bOutput)[IO_PORT_COUNT];
    uint8_t (&bMask)[IO_PORT_COUNT];
};

// Serves CMD_STATUS_OUTPUT, CMD_WRITE_DATA and CMD_READ_DATA (a null board
// means no port access: the request is echoed without effect); any other
// code is answered with error 1. Turns m into its reply in place (own queue
// in the reply field) and returns the send length. uLen is the received
// length after the type word.
size_t uServePortRequest(ModuleMessage* m, size_t uLen, PortImage x, IoPortBoard* pBoard, int32_t iOwnQid);

// The run-LED blink on the port board: toggles bit 0 of output byte 0 and
// writes it, unless that bit is taken over. False when nothing was done.
bool bBlinkPort(PortImage x, IoPortBoard* pBoard);
