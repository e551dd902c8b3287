// Small module configuration files that the configuration compiler writes
// and one module reads: the channel record (ChannelNN.1.cfg, read by the
// channel launcher) and the watchdog pulser's Watchdog.1.cfg.
#pragma once

#include <cstddef>
#include <cstdint>

namespace saltrune {

// ChannelNN.1.cfg: header 1.1, then the channel name in 16 bytes, NUL-padded.
inline constexpr size_t CHANNEL_NAME_SIZE = 16;
inline constexpr char CHANNEL_FILE_FORMAT[] = "%s/Channel%02d.1.cfg";

// Watchdog.1.cfg: header 1.1, u32 period word, optional u32 I/O-port address
// (present only when it is not zero).
inline constexpr uint32_t WDOG_BOARD_FLAG = 0x80000000u;  // bit 31 of the period word
inline constexpr char WATCHDOG_FILE_NAME[] = "Watchdog.1.cfg";

}  // namespace saltrune
