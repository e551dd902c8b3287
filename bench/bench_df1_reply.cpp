// Cutting a DF1 poll reply into point-database blocks: the reply check,
// the block cut by the poll table (with continuation records) and the
// values of each block, for words, 32-bit values and 1000 packed bits.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "df1.hpp"
#include "df1_poller.hpp"
#include "master.hpp"

// Times the path from a raw reply to numbers: check the header, cut the data into blocks by the
// poll table, then expand each block into 32-bit values. A small RTU fixture holds the serialized
// table and the engine state, and one shared routine builds table and reply before the timed loop.
// The benchmarks differ only in point kind, count and number of continuation records.
uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

namespace {

namespace dc = saltrune::rtucfg::df1;

// The node points into this object's own table and state, so it must stay where it was built; a
// copy would still point at the first one.
struct Rtu {
    std::vector<uint8_t> table;
    master::RtuNode node;
    df1fam::Df1State state;
    Rtu() {
        node.lAddress = 5;
        node.pEngine = &df1p::kDf1Engine;
        state.params.uOwnStation = 1;
        state.params.uFlags = dc::FLAG_NEW_POLL_TABLE;
        node.pState = &state;
    }
    void vAdd(uint8_t bKind, uint16_t wRead, uint16_t wPoints, uint32_t uPoint) {
        dc::PollRecordNew n;
        n.acAddress[0] = '0';
        n.bEncoding = 2;
        n.bKind = bKind;
        n.wReadCount = wRead;
        n.wPointCount = wPoints;
        n.uPointAddress = uPoint;
        uint8_t ab[dc::PollRecordNew::SIZE];
        saltrune::ByteWriter w(ab, sizeof ab);
        n.bWrite(w);
        table.insert(table.end(), ab, ab + sizeof ab);
        // Set again after each insert, because a growing vector may move its storage and leave the
        // old pointer dangling.
        node.pPolls = table.data();
        node.params.lPollBytes = static_cast<int32_t>(table.size());
    }
};

void vCut(benchmark::State& st, uint8_t bKind, uint16_t wRead, uint16_t nContinuations) {
    Rtu r;
    const uint16_t wEach = nContinuations ? static_cast<uint16_t>(wRead / nContinuations) : wRead;
    // With continuations the head record carries the read count but no points of its own. For 100
    // words and 4 continuations, each of those takes 100 / 4 = 25 points, starting at 40001,
    // 40101, 40201 and 40301. The division drops any remainder, so the count should divide evenly.
    r.vAdd(bKind, wRead, nContinuations ? 0 : wRead, bKind == 2 ? 1 : 40001);
    for (uint16_t i = 0; i < nContinuations; ++i) r.vAdd(bKind, 0, wEach, 40001u + 100u * i);
    const long lBytes = df1p::lKindBytes(bKind, wRead);
    // Station bytes 1 and 5 and transaction 7, low byte first, must agree with the arguments of
    // xCheckReply below.
    std::vector<uint8_t> reply = {1, 5, 0x4f, 0, 7, 0};
    for (long i = 0; i < lBytes; ++i) reply.push_back(static_cast<uint8_t>(i * 37));
    std::vector<int32_t> values(8192);
    df1p::Block blocks[64];
    for (auto _ : st) {
        size_t n = 0;
        benchmark::DoNotOptimize(df1p::xCheckReply(reply.data(), reply.size(), 1, 5, 7));
        df1p::iCutReply(&r.node, 0, reply.data(), reply.size(), blocks, 64, n);
        size_t k = 0;
        for (size_t i = 0; i < n; ++i) k += df1p::uBlockValues(blocks[i], reply.data(), values.data(), values.size());
        benchmark::DoNotOptimize(k);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * lBytes);
}

void BM_Df1CutWords(benchmark::State& st) { vCut(st, 0, 100, 0); }
void BM_Df1CutWordsContinued(benchmark::State& st) { vCut(st, 0, 100, 4); }
void BM_Df1CutFloats(benchmark::State& st) { vCut(st, 1, 60, 0); }
void BM_Df1CutThousandBits(benchmark::State& st) { vCut(st, 2, 1000, 0); }

BENCHMARK(BM_Df1CutWords);
BENCHMARK(BM_Df1CutWordsContinued);
BENCHMARK(BM_Df1CutFloats);
BENCHMARK(BM_Df1CutThousandBits);

}  // namespace
