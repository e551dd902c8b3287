// The MQTT file command row (type 201): commands that hosts send to flow
// computers as MQTT file messages, one queued file each in /tmp/q_file,
// taken oldest first, one per call, and written to the device (or the
// point database) of the automation row they address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rtu/rtu_directory.hpp"

namespace saltrune::automation {

inline constexpr int32_t MQTT_FILES_TYPE = 201;
inline constexpr char QUEUE_DIR[] = "/tmp/q_file";
// Files that could never be taken are kept here, out of the queue's way.
inline constexpr char QUEUE_REJECTED_DIR[] = "/tmp/q_file/rejected";
inline constexpr char FIRST_NAME_FILE[] = "/tmp/saltrune/1stMQtt";
inline constexpr char HEX_MARK[] = "~zukhex";
inline constexpr char TOPIC_MARK[] = "_file~";
inline constexpr size_t COMMAND_RECORD_MAX = 778;
inline constexpr size_t HEX_PAIRS_MAX = 252;
// A listing (name and line end) of this many bytes or fewer is no command.
inline constexpr size_t QUEUE_LISTING_MIN = 20;
inline constexpr long MT_FILE_WRITE = 2000;

enum FileCommand : int16_t { FILE_ARCHIVE_REQUEST = 0, FILE_WRITE_BLOCK = 1, FILE_NO_ACTION = 2 };

// The command record, little-endian.
struct FileCommandRecord {
    int32_t lKind = 0;    // 2, 3, 4 AutoPILOT PRO / CMS-4302, 5 OMNI
    uint16_t wSeq = 0;    // 18: sequence number, or the meter run (kind 5)
    uint16_t wRecord = 0; // 20: kind 5, the archive record to request
    uint16_t wValue = 0;  // 22: kinds 2 to 4, command 0, the request value
    int16_t iCommand = 0; // 24
    int32_t alValues[25] = {};  // 44: command 1
    static constexpr size_t DUMP_AT = 26;
    static constexpr size_t DUMP_LEN = 84;
    static constexpr size_t VALUES_AT = 44;

    // From the bytes of a record (missing bytes read as 0).
    void vRead(std::span<const uint8_t> b);
};

// Pairs of hexadecimal characters into bytes, in place, from the start
// until a NUL (or the buffer's end), at most 252 pairs; a character that
// is no hexadecimal digit counts as 0. The rest of the buffer is cleared,
// so no text is left behind the bytes; puMade gets their number.
void vAsciiToBinary(std::span<uint8_t> buf, size_t* puMade = nullptr);

// Whether a directory entry is a queued command: "20", then 1 to 3.
bool bQueueName(std::string_view sName);
// Channel and RTU of "~~%d_%d" at the name's first "~~"; none when the
// name carries none that parses.
std::optional<std::pair<int32_t, int32_t>> oxAddressOf(std::string_view sName);
// The name a record queued again gets: the date and time with tenths,
// and the taken name from "_file~" on (from its "~~" when it has none).
std::string sRequeueName(std::string_view sTaken, const std::tm& tm, int iTenths);

// The handler: takes one queued file, if any.
void vMQTT_Files(AutomationContext& ctx);

}  // namespace saltrune::automation
