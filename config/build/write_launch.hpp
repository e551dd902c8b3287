// Launch-instruction records: the pieces of a channel's Launch.conf and the
// values the root Launch.conf needs beyond the model's counters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace uff {

// Slots of the per-channel array that marks master records as written.
inline constexpr size_t MASTER_FLAG_SLOTS = 2048;

// The 8-character log name of the NUSK protocol module for a variant.
std::string sNuskLogName(int32_t variant);

// A template holding one printf integer conversion (%02d, %d, %01x, %x, %0x)
// with that conversion filled by value; the rest is copied as it stands.
std::string sFillLogTemplate(const char* tmpl, long value);

// Channel Launch.conf: header, point-database record, scanner record.
void vWriteChannelLaunchHeader(std::FILE* fp, int channel);
void vWriteChannelDbmRecord(std::FILE* fp, int channel);
void vWriteChannelScanRecord(std::FILE* fp, int channel);

// The master record of slot index (bit 0 to 2 where three programs share the
// slot, else ignored) for the RTU writers: printed once per channel, when its
// flag in flags (MASTER_FLAG_SLOTS bytes) is still clear, then marked. The
// channel fills the log name, the RTU's protocol the NMEA comment. An index
// without a record is reported and writes nothing.
void vWriteMasterLaunchRecord(std::FILE* fp, uint8_t* flags, int index, int bit, int channel, int protocol);

}  // namespace uff
