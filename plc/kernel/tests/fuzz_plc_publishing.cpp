// The typed-read packing of PUB and the payload readers of POPINT and
// POPREAL on any bytes: the packed form never passes its room, a refused
// one is empty, and a read never passes the payload.
// Input: flags byte (bit 0 little-endian, bits 1..7 the room in 32-byte
// steps), count byte, cursor byte, width byte, then the answer's items,
// which the POP readers take as a payload as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "publishing.hpp"
#include "subscriptions.hpp"

using namespace saltrune::plc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const bool bLittle = data[0] & 1;
    const size_t uRoom = data[0] >> 1 == 127 ? PUB_PAYLOAD_MAX : (data[0] >> 1) * 32u;
    const int32_t lCount = static_cast<int8_t>(data[1]) * 8;
    const size_t uAt = data[2];
    const int32_t lBits = data[3];
    const std::span<const uint8_t> items(data + 4, size - 4);

    // One guard byte behind the room catches a write past it.
    std::vector<uint8_t> out(uRoom + 1, 0xA5);
    const PackedPoints p = xPackPoints(items, lCount, bLittle, out.data(), uRoom);
    if (p.uLen > uRoom || out[uRoom] != 0xA5) std::abort();
    if (p.bOverflow && p.uLen != 0) std::abort();
    if (p.lItems < 0 || (lCount > 0 && p.lItems > lCount)) std::abort();

    uint32_t v = 0;
    const size_t n = uTakeBigEndian(items, uAt, lBits, &v);
    if (n != 0 && (uAt + n > items.size() || (n != 1 && n != 2 && n != 4))) std::abort();
    (void)sTopicFromPath(std::string_view(reinterpret_cast<const char*>(items.data()), items.size()));
    return 0;
}
