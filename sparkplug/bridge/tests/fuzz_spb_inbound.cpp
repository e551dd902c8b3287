// Broker deliveries through the message callback: the pre-check, the decoder
// and the host-state, node and device command handling, against the
// scripted world. Input: one byte choosing the topic (0 a device command, 1
// a node command, 2 the host state, 3 the topic itself up to a NUL in the
// input), then the payload.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inbound.hpp"
#include "test_inbound_io.hpp"

namespace {

spbtest::ScratchRoot& root() {
    static spbtest::ScratchRoot r;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    root();
    if (size == 0) return 0;
    spbtest::InboundIo io;
    spbridge::Bridge b(io);
    spbtest::vSetUp(b, io, {{1, 5, "RTU-5", "00050,123,4\n40001,Pump_1_,5\n40100,Area.Flow,10\n"}, {2, 7, "Tank 7", ""}});
    b.cfg.sStateTopic = "STATE/primary";
    b.iHostWait = 100;
    for (int32_t a : {1, 50, 40001, 40010, 40020, 40030, 40040, 40100})
        io.pointTypes[a] = static_cast<uint32_t>(a % 18);
    std::string topic;
    const uint8_t* p = data + 1;
    size_t n = size - 1;
    switch (data[0] & 3) {
    case 0: topic = "spBv1.0/G/DCMD/N/RTU-5"; break;
    case 1: topic = "spBv1.0/G/NCMD/N"; break;
    case 2: topic = "spBv1.0/STATE/primary"; break;
    default: {
        const void* z = std::memchr(p, 0, n);
        const size_t t = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - p) : n;
        topic.assign(reinterpret_cast<const char*>(p), t);
        p += t < n ? t + 1 : t;
        n -= t < n ? t + 1 : t;
    }
    }
    // The payload in a buffer of exactly its size, so a read past it is seen.
    std::unique_ptr<uint8_t[]> payload(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(payload.get(), p, n);
    spbridge::my_message_callback(b, topic.c_str(), n ? payload.get() : nullptr, static_cast<int>(n));

    std::vector<uint8_t> copy(payload.get(), payload.get() + n);
    const long k = spbridge::lPrevalidatePellar(b, copy.data(), static_cast<long>(copy.size()));
    if (k < 0 || k > static_cast<long>(n)) __builtin_trap();
    return 0;
}
