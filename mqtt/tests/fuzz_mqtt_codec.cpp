// Arbitrary bytes through the framer (in chunks chosen by the first byte),
// every complete packet through the parser, and the same stream through the
// receive path over a scripted link that never blocks.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mqtt_codec.hpp"

namespace {

struct Feed {
    const uint8_t* p;
    size_t n;
    size_t pos = 0;
    size_t chunk;
    int iEmpty = 0;
};

MqttParseOps ops() {
    MqttParseOps o;
    o.vDeleteByID = [](void*, uint16_t, uint8_t) {};
    o.vSubAcked = [](void*, uint16_t) {};
    o.wMailData = [](void*, std::string_view t, std::span<const uint8_t> p) {
        // Touch every byte handed over: out-of-range views trip the sanitizer.
        unsigned x = 0;
        for (char ch : t) x += static_cast<uint8_t>(ch);
        for (uint8_t b : p) x += b;
        return (x & 1) ? -1 : 0;
    };
    o.vStopRecvTimer = [](void*) {};
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t chunk = 1 + (data[0] & 0x0F);
    const uint8_t uAwaited = (data[0] & 0x30) == 0x10 ? MQTT_ACK_PUB : (data[0] & 0x30) == 0x20 ? MQTT_ACK_PING : 0;
    data++;
    size--;

    std::vector<uint8_t> work(4096);
    MqttCodec c;
    const MqttParseOps o = ops();
    {
        MqttFramer f(work);
        size_t pos = 0;
        while (pos < size) {
            const size_t k = std::min(chunk, size - pos);
            size_t used = 0;
            const int r = f.iFeed(data + pos, k, used);
            if (used > k) abort();
            pos += used;
            if (r < 0) break;
            if (r == MqttFramer::COMPLETE) {
                if (f.body().size() != f.ulLength()) abort();
                uint16_t id = 0;
                c._fAlreadyPubAckWaiting = uAwaited;
                lParse(c, o, f.uFirst(), f.body(), id);
                f.vReset();
            } else if (used == 0) {
                abort();  // no progress on available bytes
            }
        }
    }
    {
        Feed feed{data, size, 0, chunk};
        MqttLink l;
        l.pCtx = &feed;
        l.iRecv = [](void* ctx, uint8_t* p, size_t n) -> int {
            auto* fd = static_cast<Feed*>(ctx);
            if (fd->pos >= fd->n) return 0;
            // Every other read finds nothing, to walk the waiting paths.
            if (++fd->iEmpty % 3 == 0) return 0;
            size_t k = std::min({n, fd->chunk, fd->n - fd->pos});
            memcpy(p, fd->p + fd->pos, k);
            fd->pos += k;
            return static_cast<int>(k);
        };
        MqttFramer f(work);
        for (int i = 0; i < 64; ++i) {
            uint32_t body = 0;
            const int r = lRecv(c, &l, f, body);
            if (r <= 0) break;
            uint16_t id = 0;
            lParse(c, o, static_cast<uint8_t>(r), f.body(), id);
        }
    }
    return 0;
}
