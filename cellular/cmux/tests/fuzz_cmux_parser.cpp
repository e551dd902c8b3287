// Modem-line bytes into the ring and the parser, in reads of the sizes the
// input's first octets choose.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cmux_frame.hpp"

using namespace saltrune::cmux;

namespace {
struct Sink : ParseSink {
    size_t seen = 0;
    void vEvent(ParseEvent, const Frame& f, uint8_t, uint8_t) override {
        if (f.size > MAX_FRAME || f.size < 2) __builtin_trap();
        if (f.size >= 6) seen += f.info()[f.infoSize()];  // the FCS octet: in bounds
    }
};
Ring ring;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ring.vReset();
    FrameParser parser;
    Sink sink;
    size_t at = 0;
    uint8_t step = size ? data[0] : 1;
    while (at < size) {
        size_t k = step ? step : 1;
        if (k > size - at) k = size - at;
        if (k > ring.uFree()) k = ring.uFree();
        std::memcpy(ring.pHead(), data + at, k);
        ring.vAdvance(k);
        ring.vDrain(parser, sink);
        at += k;
        step = static_cast<uint8_t>(step * 7 + 3);
    }
    eSabmAnswer(std::span<const uint8_t>(data, size), 0x03);
    return 0;
}
