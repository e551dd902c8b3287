// What a module asks of the watchdog pulser's I/O ports (CMD_WRITE_DATA,
// CMD_READ_DATA, served by core/watchdog): one port word each.
//
//   payload: value byte, mask byte (0: the whole byte), port index, 0
//   send length: PORT_REQUEST_SEND; the answer echoes the word (a read
//   carries the port's byte in it), error 2 for a port the board lacks
#pragma once

#include <cstddef>
#include <cstdint>

#include "saltrune/clients/exchange.hpp"
#include "saltrune/message.hpp"

namespace saltrune::watchdog {

// The PLC's send length for a port request, its one word and eight zeros.
inline constexpr size_t PORT_REQUEST_SEND = 16;

struct PortWord {
    uint8_t bValue = 0;
    uint8_t bMask = 0;
    uint8_t bIndex = 0;

    // A short request reads its missing bytes as zeros.
    static PortWord xRead(const ModuleMessage& m) {
        ByteReader r(m.abData, 3);
        PortWord w;
        w.bValue = r.u8();
        w.bMask = r.u8();
        w.bIndex = r.u8();
        return w;
    }
};

inline size_t uPortRequest(ModuleMessage& m, long lType, uint32_t uCmd, int32_t iReplyQid, const PortWord& w) {
    ByteWriter b = wStartRequest(m, lType, uCmd, iReplyQid);
    b.u8(w.bValue);
    b.u8(w.bMask);
    b.u8(w.bIndex);
    b.u8(0);
    return PORT_REQUEST_SEND;
}

}  // namespace saltrune::watchdog
