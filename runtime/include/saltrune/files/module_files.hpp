// Small module configuration files that the configuration compiler writes
// and one module reads: the channel record (ChannelNN.1.cfg, read by the
// channel launcher) and the watchdog pulser's Watchdog.1.cfg.
#pragma once

#include <cstddef>
#include <cstdint>

#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

// ChannelNN.1.cfg: header 1.1, then the channel name in 16 bytes, NUL-padded.
inline constexpr size_t CHANNEL_NAME_SIZE = 16;
inline constexpr char CHANNEL_FILE_FORMAT[] = "%s/Channel%02d.1.cfg";

// The body after the header.
struct ChannelRecord {
    char acName[CHANNEL_NAME_SIZE] = {};
    static constexpr auto FIELDS = fields(&ChannelRecord::acName);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == CHANNEL_NAME_SIZE);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// Watchdog.1.cfg: header 1.1, u32 period word, optional u32 I/O-port address
// (present only when it is not zero).
inline constexpr uint32_t WDOG_BOARD_FLAG = 0x80000000u;  // bit 31 of the period word
inline constexpr char WATCHDOG_FILE_NAME[] = "Watchdog.1.cfg";

// The body after the header: the period word, then the port word when the
// file gives one (the compiler leaves it out when it is zero; without it the
// pulser uses its default port).
struct WatchdogRecord {
    uint32_t uWord = 0;  // period, WDOG_BOARD_FLAG in bit 31
    uint32_t uPort = 0;
    bool bPortGiven = false;
    static constexpr size_t MAX_SIZE = 8;

    bool bRead(ByteReader& r) {
        uWord = r.u32();
        if (!r.bOk()) return false;
        bPortGiven = r.uLeft() >= 4;
        uPort = bPortGiven ? r.u32() : 0;
        return r.bOk();
    }
    bool bWrite(ByteWriter& w) const { return w.u32(uWord) && (!bPortGiven || w.u32(uPort)); }
};

}  // namespace saltrune
