// The per-frame work of the Modbus master on a 256-byte request: CRC-16
// framing, ASCII conversion both ways, and MBAP wrapping and unwrapping.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "master.hpp"
#include "modbus.hpp"

// Times three framing steps of the master, each working in place on one prepared buffer. The
// buffer keeps free space ahead of the message for a header and behind it for growth, so no step
// needs a second buffer. CRC framing finds the message through the global master::_pBfr, while the
// ASCII and MBAP steps are handed the pointer.
uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

namespace {

constexpr uint16_t kLen = 256;

// A frame buffer as the master has it, with room for the ASCII form too.
struct Frame {
    // Each byte becomes two characters in ASCII form, hence 2 * 256. This member must stay
    // declared before p, whose initializer reads it.
    std::vector<uint8_t> ab = std::vector<uint8_t>(master::FRAME_HEAD_ROOM + 2 * kLen + 8);
    uint8_t* p = ab.data() + master::FRAME_HEAD_ROOM;
    Frame() {
        for (uint16_t i = 0; i < kLen; ++i) p[i] = static_cast<uint8_t>(i * 131 + 7);
        p[0] = 1;
        p[1] = 16;
    }
};

void BM_CrcFraming(benchmark::State& state) {
    Frame f;
    master::RtuNode rtu;
    rtu.lAddress = 1;
    master::_pBfr = f.p;
    for (auto _ : state) {
        // The length leaves out the two CRC bytes: 254 of message plus 2 make the 256 counted
        // below.
        benchmark::DoNotOptimize(master::iFrameRequest(&rtu, kLen - 2));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLen);
}
BENCHMARK(BM_CrcFraming);

void BM_AsciiRoundTrip(benchmark::State& state) {
    Frame f;
    const std::vector<uint8_t> orig(f.p, f.p + kLen);
    for (auto _ : state) {
        // The conversions overwrite the buffer, so each pass starts from the saved bytes; this
        // copy is part of the measured time.
        std::memcpy(f.p, orig.data(), kLen);
        const uint16_t n = master::uModtoAscii(f.p, kLen);
        benchmark::DoNotOptimize(master::uAsciitoMod(f.p, n));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLen);
}
BENCHMARK(BM_AsciiRoundTrip);

void BM_MbapWrapUnwrap(benchmark::State& state) {
    Frame f;
    master::RtuNode rtu;
    rtu.lAddress = 1;
    master::ModbusState st;
    rtu.pState = &st;
    for (auto _ : state) {
        ++st.wTransaction;
        const uint16_t n = master::uModbusToOpenTcp(&rtu, f.p, kLen);
        // The wrapped frame starts in the head room, so unwrapping begins there and takes the
        // length that wrapping returned.
        benchmark::DoNotOptimize(master::wOpenTcpToModbus(&rtu, f.p - master::FRAME_HEAD_ROOM, n));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLen);
}
BENCHMARK(BM_MbapWrapUnwrap);

}  // namespace
