// The walk over a point database's RBE reply on any bytes, range start
// and count: the count of changed points is never negative and never more
// than the whole items the reply could hold.
// Input: address and count (32-bit little-endian each), then the reply's
// payload from the RTU word on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "scans.hpp"

using namespace saltrune::plc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
    if (n < 8) return 0;
    auto word = [&](size_t at) {
        return int32_t(uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24);
    };
    const int32_t lAddress = word(0), lCount = word(4);
    const std::span<const uint8_t> reply(p + 8, n - 8);
    const int32_t lChanged = lCountRbeItems(reply, lAddress, lCount);
    // RTU word, then 8 bytes at least per item.
    const size_t uMax = reply.size() < 4 ? 0 : (reply.size() - 4) / 8;
    if (lChanged < 0 || size_t(lChanged) > uMax) std::abort();
    return 0;
}
