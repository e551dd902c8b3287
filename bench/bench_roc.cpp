// RocPoller's hot path: an opcode-167 request built with its CRC, and the
// reply to it cut into point-database blocks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "roc.hpp"
#include "saltrune/crc16.hpp"
#include "saltrune/diag.hpp"

// Times the two halves of a poll exchange on one prepared station, with no circuit involved. Rig
// fills a poll record, serializes it into the byte area the node points to, and aims the protocol
// globals at its own control block. Both benchmarks call iProtSendPoll on that setup: one repeats
// it in the loop, the other runs it once before parsing a hand-made reply.
uint8_t _fReconfigure = 0;

namespace {

// node points into state, polls and its own circuitStore, so a Rig has to stay where it was built;
// a copy would still point into the first one.
struct Rig {
    master::RtuNode node;
    roc::RocRtu state;
    std::vector<uint8_t> polls;
    prot::ProtControlBlock* c = prot::pNewControl();
    roc::PollRecord rec;
    Rig() {
        rec.wOpCode = 167;
        std::memcpy(rec.acParams, "108,1,30,12", 11);
        rec.wCount = 30;
        rec.wFloatAddress = 40001;
        rec.wIntAddress = 30001;
        polls.resize(roc::POLL_SIZE);
        saltrune::ByteWriter w(polls.data(), polls.size());
        rec.bWrite(w);
        node.lAddress = 0x0203;
        node.pState = static_cast<prot::ProtRtu*>(&state);
        node.pPolls = polls.data();
        node.params.lPollBytes = static_cast<int32_t>(polls.size());
        node.lCircuitType = 7;  // built, never sent
        node.pCircuit = &node.circuitStore;
        state.bHostUnit = 1;
        roc::pProt = c;
        prot::_pProtocol = &roc::kRocProtocol;
        _lDiagLevel = 2;
    }
    ~Rig() { prot::vFreeControl(c); }
};

void BM_BuildParameterRead(benchmark::State& s) {
    Rig r;
    for (auto _ : s) {
        roc::iProtSendPoll(*r.c, &r.node, 0);
        benchmark::DoNotOptimize(r.c->pCmdBuf[r.c->uXmitLen - 1]);
    }
}
BENCHMARK(BM_BuildParameterRead);

void BM_ParseParameterReply(benchmark::State& s) {
    Rig r;
    roc::iProtSendPoll(*r.c, &r.node, 0);  // loads the definitions of parameters 12 to 41
    std::vector<uint8_t> f = {1, 0, 3, 2, 167, 0, 108, 1, 30, 12};
    for (int i = 0; i < 30 * 4; ++i) f.push_back(static_cast<uint8_t>(i));
    // The length leaves out the first six bytes: 10 + 30 * 4 = 130 bytes so far, so 124 is stored.
    // It is set before the CRC is computed, because the CRC covers it.
    f[5] = static_cast<uint8_t>(f.size() - 6);
    uint8_t crc[2];
    uVxCrc16(crc, f.data(), static_cast<uint16_t>(f.size()), 0);
    f.push_back(crc[0]);
    f.push_back(crc[1]);
    static ModuleMessage out;
    for (auto _ : s) {
        bool noAck = false, send = false;
        benchmark::DoNotOptimize(roc::uBuildReplyWrite(&r.node, r.rec, f.data(), f.size(), out, &noAck, &send));
    }
}
BENCHMARK(BM_ParseParameterReply);

}  // namespace
