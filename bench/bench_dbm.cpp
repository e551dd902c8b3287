// The point database's busiest requests: a master's CMD_WRITE_DATA of 125
// registers, a host's CMD_READ_DATA of the same registers and a publisher's
// CMD_READ_RBE_TYPED of 100 pending points.
// Once through the queue to the real PointDatabase, started as a child with
// a generated DBM.1.cfg, and once in-process on the same nodes, so the
// difference is the queue's share. bench_queue's round trips give the bare
// queue cost beside these.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dbm.hpp"
#include "dbm_child.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/message.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

namespace {

using namespace std::chrono_literals;
using namespace saltrune::dbm;
using bench::DbmChild;
using bench::kCmdServerGone;
using bench::kType;

constexpr int32_t kWriteRtu = 1;
constexpr int32_t kRbeRtu = 2;
constexpr int32_t kWritePoints = 125;
constexpr int32_t kRbePoints = 100;

// Node 1: 125 UINT16 registers; node 2: 100 UINT16 points with RBE class 0.
std::vector<uint8_t> aConfigBytes() {
    DbmConfigWriter w;
    w.vBeginNode(kWriteRtu, 0);
    w.vRecord(PT_UINT16, 40001, kWritePoints, DESC_BLOCK_START | DESC_RBE0_ENABLE);
    w.vBeginNode(kRbeRtu, 0);
    w.vRecord(PT_UINT16, 1, kRbePoints, DESC_RBE0_ENABLE);
    return w.aBytes();
}

// Payload of a write of all 125 registers; every call changes every value.
size_t uBuildWrite(uint8_t* p, uint32_t uRound) {
    saltrune::ByteWriter w(p, MSG_PAYLOAD_MAX);
    w.i32(kWriteRtu);
    DbmWriteBlock{40001, kWritePoints}.bWrite(w);
    for (int32_t k = 0; k < kWritePoints; ++k) w.u32((uRound + static_cast<uint32_t>(k)) & 0xFFFF);
    DbmWriteBlock{0, 0}.bWrite(w);
    return w.uPos();
}

// The end slot counts against the maximum.
constexpr RbeReadRequest kRbeRead{kRbeRtu, 0, 1, kRbePoints + 1};

// The read's payload, for the core straight.
size_t uBuildRbeRead(uint8_t* p) {
    saltrune::ByteWriter w(p, MSG_PAYLOAD_MAX);
    kRbeRead.bWrite(w);
    return w.uPos();
}

constexpr size_t kRbeReplyLen = 4 + kRbePoints * 8 + 8;

// One round trip per iteration to a PointDatabase child, nothing paused:
// build(abData) gives the request's length, good(rep, got) judges the answer.
template <class Build, class Good>
void vQueueTrips(benchmark::State& state, decltype(ModuleMessage::uCmd) uCmd, Build build, Good good,
                 const char* pBad) {
    DbmChild db(aConfigBytes(), "DBMBENCH");
    if (db.error()) {
        state.SkipWithError(db.error());
        return;
    }
    ModuleMessage req = {};
    ModuleMessage rep = {};
    req.uCmd = uCmd;
    for (auto _ : state) {
        const size_t len = build(req.abData);
        ssize_t got = 0;
        if (!db.bRoundTrip(req, len, rep, got)) {
            state.SkipWithError("server ended or stalled");
            break;
        }
        if (rep.uCmd != (uCmd | MSG_REPLY) || !good(rep, got)) {
            state.SkipWithError(pBad);
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DbmWriteQueue(benchmark::State& state) {
    uint32_t uRound = 0;
    vQueueTrips(
        state, CMD_WRITE_DATA, [&](uint8_t* p) { return uBuildWrite(p, ++uRound); },
        [](const ModuleMessage& rep, ssize_t) { return saltrune::ByteReader(rep.abData, 8).u32() == 1; },
        "bad write reply");
}
BENCHMARK(BM_DbmWriteQueue)->UseRealTime();

size_t uBuildRead(uint8_t* p) {
    saltrune::ByteWriter w(p, MSG_PAYLOAD_MAX);
    DbmReadRequest{kWriteRtu, 40001, kWritePoints}.bWrite(w);
    return w.uPos();
}

constexpr size_t kReadReplyLen = DbmReadRequest::SIZE + kWritePoints * 4;

// The same 125 registers read back: a write's counterpart, measured the same
// way (one round trip per iteration, nothing paused), so that both stand
// beside the bare ping-pong alike.
void BM_DbmReadQueue(benchmark::State& state) {
    vQueueTrips(
        state, CMD_READ_DATA, [](uint8_t* p) { return uBuildRead(p); },
        [](const ModuleMessage&, ssize_t got) { return got == static_cast<ssize_t>(uSendLen(kReadReplyLen)); },
        "bad read reply");
}
BENCHMARK(BM_DbmReadQueue)->UseRealTime();

void BM_DbmRbeTypedQueue(benchmark::State& state) {
    DbmChild db(aConfigBytes(), "DBMBENCH");
    if (db.error()) {
        state.SkipWithError(db.error());
        return;
    }
    ModuleMessage req = {};
    ModuleMessage rep = {};
    for (auto _ : state) {
        // Making 100 points pending again is not part of the figure.
        state.PauseTiming();
        ssize_t got = 0;
        const bool bMarked = db.bAsk(req, uCtrlRbeRequest(req, kType, db.iReply, RbeCtrlRequest{kRbeRtu, 0, 2}), rep, got);
        state.ResumeTiming();
        if (!bMarked || rep.uCmd != (CMD_CTRL_RBE | MSG_REPLY)) {
            state.SkipWithError("re-mark failed");
            break;
        }
        const size_t uRead = uReadRbeRequest(req, kType, db.iReply, kRbeRead);
        if (!db.bAsk(req, uRead, rep, got)) {
            state.SkipWithError("server ended or stalled");
            break;
        }
        if (rep.uCmd != (CMD_READ_RBE_TYPED | MSG_REPLY) || got != static_cast<ssize_t>(uSendLen(kRbeReplyLen))) {
            state.SkipWithError("bad RBE reply");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DbmRbeTypedQueue)->UseRealTime();

// The same nodes loaded in this process; requests go straight to the core.
struct LocalDb {
    DbmTable t;
    DbmNode* pWrite = nullptr;
    DbmNode* pRbe = nullptr;
    LocalDb() {
        std::memset(_abDiagMask, 0, sizeof _abDiagMask);
        _pDiagMask = _abDiagMask;
        const std::vector<uint8_t> cfg = aConfigBytes();
        const std::span<const uint8_t> body(cfg.data() + ModuleConfigHeader::SIZE, cfg.size() - ModuleConfigHeader::SIZE);
        if (iDbmLoad(t, body) == 2) {
            pWrite = DBM_GetHeader(t, kWriteRtu);
            pRbe = DBM_GetHeader(t, kRbeRtu);
        }
    }
};

// One request per iteration straight to the core of a node loaded here:
// call(req, rep) answers true when the request was served as it should be.
template <class Call>
void vLocalRequests(benchmark::State& state, DbmNode* LocalDb::*pNode, Call call, const char* pBad) {
    LocalDb db;
    if (!(db.*pNode)) {
        state.SkipWithError("nodes did not load");
        return;
    }
    std::vector<uint8_t> req(MSG_PAYLOAD_MAX), rep(MSG_PAYLOAD_MAX);
    for (auto _ : state) {
        if (!call(*(db.*pNode), req, rep)) {
            state.SkipWithError(pBad);
            break;
        }
        benchmark::DoNotOptimize(rep.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DbmWriteInProcess(benchmark::State& state) {
    uint32_t uRound = 0;
    vLocalRequests(
        state, &LocalDb::pWrite,
        [&](DbmNode& n, std::vector<uint8_t>& req, std::vector<uint8_t>& rep) {
            const size_t len = uBuildWrite(req.data(), ++uRound);
            return DBM_WriteRequest(n, saltrune::ByteReader(req.data(), len),
                                    saltrune::ByteWriter(rep.data(), rep.size()), 0)
                       .iError == 0;
        },
        "write refused");
}
BENCHMARK(BM_DbmWriteInProcess);

void BM_DbmReadInProcess(benchmark::State& state) {
    vLocalRequests(
        state, &LocalDb::pWrite,
        [](DbmNode& n, std::vector<uint8_t>& req, std::vector<uint8_t>& rep) {
            const size_t len = uBuildRead(req.data());
            const DbmReply r = DBM_ReadRequest(n, saltrune::ByteReader(req.data(), len),
                                               saltrune::ByteWriter(rep.data(), rep.size()));
            return r.iError == 0 && r.uLen == kReadReplyLen;
        },
        "read refused");
}
BENCHMARK(BM_DbmReadInProcess);

void BM_DbmRbeTypedInProcess(benchmark::State& state) {
    LocalDb db;
    if (!db.pRbe) {
        state.SkipWithError("nodes did not load");
        return;
    }
    std::vector<uint8_t> req(MSG_PAYLOAD_MAX), rep(MSG_PAYLOAD_MAX);
    const size_t len = uBuildRbeRead(req.data());
    for (auto _ : state) {
        state.PauseTiming();
        DBM_Rbe_Ctrl(*db.pRbe, 0, 2);
        state.ResumeTiming();
        const DbmReply r = DBM_ReadRbeDataTyped(*db.pRbe, saltrune::ByteReader(req.data(), len),
                                                saltrune::ByteWriter(rep.data(), rep.size()));
        if (r.iError != 0 || r.uLen != kRbeReplyLen) {
            state.SkipWithError("bad RBE collection");
            break;
        }
        benchmark::DoNotOptimize(rep.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DbmRbeTypedInProcess);

}  // namespace
