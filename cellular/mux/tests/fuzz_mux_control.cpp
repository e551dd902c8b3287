// Modem-line bytes through the frame parser into the pump's control
// channel: every good DLCI 0 frame, with the V.24 octets kept across them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cmux_frame.hpp"
#include "mux_control.hpp"

using namespace saltrune::cmux;
using namespace saltrune::mux;

namespace {

struct Io : ControlIo {
    size_t octets = 0;
    void vLine(Kind, const char* s) override { octets += std::strlen(s); }
    void vKillPppd() override {}
    void vToModem(const uint8_t* p, size_t n) override {
        if (n > MAX_FRAME || p[0] != FLAG || p[n - 1] != FLAG) __builtin_trap();
        octets += n;
    }
};

struct Sink : ParseSink {
    Io io;
    uint8_t dce[DLCI_COUNT] = {};
    uint8_t dte[DLCI_COUNT] = {};
    void vEvent(ParseEvent e, const Frame& f, uint8_t, uint8_t) override {
        if (e == ParseEvent::Good && f.dlci() == 0) vControlFrame(f, V24State{dce, dte}, io);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FrameParser parser;
    Sink sink;
    parser.vFeed(std::span<const uint8_t>(data, size), sink);
    parser.bExpire(sink);
    return 0;
}
