// The configuration reader on the input, then every output's filter over
// the same bytes taken as a datagram.
#include <cstddef>
#include <cstdint>

#include "router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
    udprtr::Router r;
    if (udprtr::bConfigUdpRouter(p, n, r, nullptr)) {
        for (const auto& o : r.out) udprtr::eDecide(r, o, p, n < udprtr::PACKET_MAX ? n : udprtr::PACKET_MAX);
    }
    for (uint16_t f = 0; f < 14; ++f) udprtr::fFilterPacket(p, n, f, n ? p[0] : 0);
    return 0;
}
