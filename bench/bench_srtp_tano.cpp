// The TANO poll frame with its CRC and a reply decoded through its records;
// the SRTP read header built and a reply checked and decoded.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "srtp.hpp"
#include "tano.hpp"

// Runs the frame code of two protocols on memory buffers, with no link or station. For each
// protocol one loop builds a poll from a record, and another takes a hand-made reply through its
// check and then its decoder. Records and session values are set up outside the timed loops and
// have to fit the reply bytes written beside them.
uint8_t _fReconfigure = 0;

namespace {

void BM_TanoPollFrame(benchmark::State& st) {
    tano::TanoPollRecord rec;
    rec.wMsgType = 9;
    rec.wGroup = 1;
    uint8_t out[tano::AREA];
    for (auto _ : st) benchmark::DoNotOptimize(tano::uBuildPoll(out, 5, rec));
}
BENCHMARK(BM_TanoPollFrame);

void BM_TanoReplyDecode(benchmark::State& st) {
    std::vector<tano::TanoPollRecord> t(3);
    t[0].wMsgType = 9;
    t[0].wFormat = 4;
    t[0].wSourceType = 2;
    t[0].wCount = 32;
    t[1].wMsgType = 255;
    t[1].wFormat = 1;
    t[1].wCount = 64;
    t[2].wMsgType = 255;
    t[2].wFormat = 4;
    t[2].wSourceType = 2;
    t[2].wConvert = 4;
    t[2].wCount = 16;
    std::vector<uint8_t> f = {1, 5, 0, 0x89, 104};
    for (int i = 0; i < 104; ++i) f.push_back(static_cast<uint8_t>(i));
    const uint16_t c = tano::uTanoCrc(f.data(), f.size());
    // Low CRC byte first. The CRC was taken before either byte was added, over 5 + 104 = 109
    // bytes, which makes a frame of 111.
    f.push_back(c & 0xFF);
    f.push_back(c >> 8);
    std::vector<uint8_t> work(f.size());
    std::vector<tano::Block> out;
    for (auto _ : st) {
        // Each pass starts from the same bytes, whatever the decoder does to work; the cost of the
        // copy is part of the measured time.
        std::memcpy(work.data(), f.data(), f.size());
        benchmark::DoNotOptimize(tano::uTanoCrc(work.data(), work.size()));
        benchmark::DoNotOptimize(tano::bDecodeReply(t, 0, work.data(), work.size(), out));
    }
}
BENCHMARK(BM_TanoReplyDecode);

void BM_SrtpReadHeader(benchmark::State& st) {
    srtp::Session s;
    srtp::Link link = srtp::Link::Up;
    srtp::SrtpPollRecord rec;
    rec.wSelector = 8;
    rec.wStart = 1;
    rec.wCount = 64;
    rec.wDbStart = 40001;
    uint8_t out[srtp::AREA];
    for (auto _ : st) benchmark::DoNotOptimize(srtp::uBuildPoll(out, link, s, rec));
}
BENCHMARK(BM_SrtpReadHeader);

void BM_SrtpReplyParse(benchmark::State& st) {
    srtp::Session s;
    s.wSeq = 7;
    // The record's 64 points take two bytes each here, so 128 bytes follow the header.
    s.wExpect = srtp::HEADER + 128;
    srtp::SrtpPollRecord rec;
    rec.wSelector = 8;
    rec.wStart = 1;
    rec.wCount = 64;
    rec.wDbStart = 40001;
    std::vector<uint8_t> r(srtp::AREA, 0);
    r[0] = 3;
    // Same number as s.wSeq, so that the reply matches the session's request.
    r[2] = 7;
    r[31] = 0xD4;
    srtp::Block b;
    for (auto _ : st) {
        benchmark::DoNotOptimize(srtp::iCheckReply(r.data(), s.wExpect, srtp::Link::Up, s, 0));
        benchmark::DoNotOptimize(srtp::bDecodeReply(rec, 0, 5, r.data(), s.wExpect, b, 0));
    }
}
BENCHMARK(BM_SrtpReplyParse);

}  // namespace
