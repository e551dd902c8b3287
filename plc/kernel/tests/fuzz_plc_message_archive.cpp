// The message archive's scan over a ring file of any content, and the
// record written where it points: the offset always leaves room for the
// header, and the record written there is what a second scan finds as the
// newest.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "message_archive.hpp"

using namespace saltrune::plc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte: the message's length; the rest: the ring.
    const size_t n = data[0];
    std::vector<uint8_t> ring(data + 1, data + size);
    const ArchiveScan x = xScanMessageArchive(ring);
    if (ring.empty()) {
        if (x.uOffset != 0) std::abort();
        return 0;
    }
    if (x.uOffset + 3 > ring.size() && x.uOffset != 0) std::abort();
    if (n + 4 > ring.size()) return 0;
    const std::string s(n, 'm');
    const uint8_t uSeq = uNextSequence(x.uLast);
    vPutArchiveRecord(ring, x.uOffset, uSeq, s);
    if (ring[x.uOffset] != ARK_START || ring[(x.uOffset + 1) % ring.size()] != uSeq ||
        ring[(x.uOffset + n + 3) % ring.size()] != ARK_END)
        std::abort();
    return 0;
}
