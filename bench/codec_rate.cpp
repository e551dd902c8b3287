// The segment codec's rate on given inputs, for segment_compress_load.py:
//   codec_rate ROUNDS FILE...
// For each file (at most one frame's bytes) one line:
//   <name> <input bytes> <method> <output bytes> <compress ns per round> <expand ns per round> <round trip ok 0/1>
// Every round compresses a fresh copy of the input and expands the result,
// so both directions are timed on the same bytes.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "saltrune/payload_codec.hpp"

namespace {

constexpr size_t FRAME_MAX = 3048;

int64_t lNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ROUNDS FILE...\n", argv[0]);
        return 2;
    }
    const long lRounds = std::strtol(argv[1], nullptr, 10);
    if (lRounds < 1 || lRounds > 10000000) {
        std::fprintf(stderr, "rounds must be 1 .. 10000000\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        std::ifstream f(argv[i], std::ios::binary);
        const std::vector<uint8_t> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (!f.eof() && !f.good()) {
            std::fprintf(stderr, "%s: cannot read\n", argv[i]);
            return 1;
        }
        if (in.size() > FRAME_MAX) {
            std::fprintf(stderr, "%s: %zu bytes, more than a frame's %zu\n", argv[i], in.size(), FRAME_MAX);
            return 1;
        }
        std::vector<uint8_t> buf(FRAME_MAX + saltrune::uCodecScratch(FRAME_MAX));
        uint8_t uMethod = 0;
        uint16_t uOut = 0;
        int64_t lComp = 0, lExp = 0;
        bool bOk = true;
        for (long r = 0; r < lRounds; ++r) {
            std::memcpy(buf.data(), in.data(), in.size());
            uOut = static_cast<uint16_t>(in.size());
            const int64_t t0 = lNow();
            uMethod = saltrune::uVexilCompress(buf.data(), &uOut);
            const int64_t t1 = lNow();
            const int16_t n = saltrune::wVexilDecompress(buf.data(), uOut, static_cast<uint16_t>(FRAME_MAX), uMethod);
            const int64_t t2 = lNow();
            lComp += t1 - t0;
            lExp += t2 - t1;
            if (r == 0) {
                // Method 0 leaves the bytes as they are; the others must give them back.
                bOk = static_cast<size_t>(n) == in.size() && std::memcmp(buf.data(), in.data(), in.size()) == 0;
                if (uMethod == 0) uOut = static_cast<uint16_t>(in.size());
            }
        }
        const char* sName = std::strrchr(argv[i], '/');
        std::printf("%s %zu %u %u %lld %lld %d\n", sName ? sName + 1 : argv[i], in.size(), unsigned(uMethod >> 6),
                    unsigned(uOut), static_cast<long long>(lComp / lRounds), static_cast<long long>(lExp / lRounds),
                    bOk ? 1 : 0);
    }
    return 0;
}
