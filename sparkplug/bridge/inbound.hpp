// What the bridge receives from the broker: the primary host's state, node
// commands (Rebirth, Next Server, Reboot) and device commands that write
// values into an RTU through its protocol task. Everything here runs inside
// the network call of the main loop (BridgeIo::iMqttLoop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge.hpp"
#include "sparkplug_b.hpp"

namespace spbridge {

// The message callback: statistics, host state, then node or device commands.
void my_message_callback(Bridge& b, const char* topic, const uint8_t* payload, int len);

// The pre-check of an inbound payload: removes an empty property set
// (0x4A 0x00) from the first metric, which some hosts send and nothing
// here needs, fixing the metric's length (one or more bytes) to match.
// Works in place on bytes[0..len); returns the length after the change, or
// len when nothing was removed.
long lPrevalidatePellar(Bridge& b, uint8_t* bytes, long len);
// The cursor after one protobuf field starting at p: a tag (one or two
// bytes), then a varint, 8 or 4 bytes by wire type; for a length-delimited
// field only its length, so the cursor enters the content. Never beyond end.
const uint8_t* pMyUnwindInts(Bridge& b, const uint8_t* p, const uint8_t* end);

// ------------------------------------------------- parts, for the tests

// Host state of a STATE message: offline (a text holding "OFF" where the
// old rule looks, or the JSON form {"online": false}), online, or neither.
enum class HostState { Neither, Online, Offline };
HostState eHostState(const uint8_t* payload, size_t len);

// The RTU a DCMD topic names: the first whose name is the topic's last
// level; none when no RTU matches.
std::optional<size_t> oDcmdRtu(const Bridge& b, std::string_view topic);

// The register a device command metric names: its alias without a name, a
// name of five or more digits, or a tag name of the RTU (as in the tag file,
// or as the host path the birth certificates publish). -1 when none.
int64_t lMetricRegister(Bridge& b, size_t rtu, const SpbMetric& m, bool& bByTag);

// The value words of a write for a metric to a point of the type. Numbers
// are converted to the point's kind (an integer point gets an integer, a
// REAL32 point a float, a REAL-64 point a double); a 64-bit value to a
// point of 32 bits or less keeps its low word. Texts take 8 words for a
// STRING-32 point, else 64, zero-filled.
struct ValueWords {
    std::vector<uint32_t> words;
    bool bNarrowed = false;  // a 64-bit value went into 32 bits
};
ValueWords xValueWords(const SpbMetric& m, uint32_t uPointType);

// Point type of a register from the RTU's point database (8, SINT32, when it
// answers with an error); nullopt when it does not answer in time.
std::optional<uint32_t> oPointType(Bridge& b, size_t rtu, int32_t iRegister);

}  // namespace spbridge
