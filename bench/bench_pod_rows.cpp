// Pod rows per second through the interpreter: rows on the stack alone,
// and rows whose source and destination are registers of the real
// PointDatabase (a 28-byte typed read and its answer, and a write, per
// row). Beside them the two-process ping-pong of 28- and 4056-byte
// messages, the bare queue cost of one row's read and of the largest
// message.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dbm_child.hpp"
#include "ping_pong.hpp"
#include "pod_model.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/message.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

namespace {

using namespace saltrune::pod;
using saltrune::dbm::DbmConfigWriter;

constexpr int kRows = 100;
constexpr int32_t kRtu = 1;
constexpr uint8_t kAdd = 3;
constexpr uint8_t kSint32Literal = 16;

// One 23-byte row: source, function, a SINT32 literal operand, destination.
void vRow(std::vector<uint8_t>& rows, int32_t lSrc, uint8_t bFunction, int32_t lOperand, int32_t lResult) {
    uint8_t r[saltrune::rtucfg::pods::PodRow::SIZE] = {};
    std::memcpy(r, &lSrc, 4);
    r[4] = bFunction;
    r[5] = kSint32Literal;
    std::memcpy(r + 6, &lOperand, 4);
    std::memcpy(r + 18, &lResult, 4);
    r[22] = saltrune::dbm::PT_SINT32;
    rows.insert(rows.end(), r, r + sizeof r);
}

// A pod of kRows "+ Add 1" rows from lSrc to lDst, the only one loaded,
// run for an RTU with its own reply queue.
class PodBench {
public:
    PodBench(int32_t lSrc, int32_t lDst) {
        for (int k = 0; k < kRows; ++k) vRow(pod_.rows, lSrc, kAdd, 1, lDst);
        pod_.uNumber = 1;
        pod_.uRowBytes = static_cast<uint32_t>(pod_.rows.size());
        _pHeadPod = &pod_;
        _wNumPods = 1;
        vBuildPodDispatch();
        rtu_.lAddress = kRtu;
        iOwn_ = saltrune::iQueueCreate(IPC_PRIVATE);
        _iMyMSQID = iOwn_;
        msg_ = new ModuleMessage{};
    }
    ~PodBench() {
        _pHeadPod = nullptr;
        _wNumPods = 0;
        delete msg_;
        if (iOwn_ >= 0) saltrune::iQueueRemove(iOwn_);
    }
    PodBench(const PodBench&) = delete;
    PodBench& operator=(const PodBench&) = delete;

    bool bOk() const { return iOwn_ >= 0; }
    void vRun() { vProcessPod(&rtu_, 1, msg_); }

private:
    Pod pod_;
    PodRtu rtu_;
    ModuleMessage* msg_ = nullptr;
    int iOwn_ = -1;
};

// Slot 1 counts up by one a row: nothing leaves the process.
void BM_PodRowsStack(benchmark::State& state) {
    PodBench pb(-1, -1);
    if (!pb.bOk()) {
        state.SkipWithError("cannot create the reply queue");
        return;
    }
    _iDbmMSQID = _iMyMSQID;  // known, never asked: the rows read no register
    vPutInt(1, 0);
    int64_t n = 0;
    for (auto _ : state) {
        pb.vRun();
        n += kRows;
    }
    if (_xStack.alStack[1] != static_cast<int32_t>(n)) state.SkipWithError("the rows did not all run");
    state.SetItemsProcessed(n);
}
BENCHMARK(BM_PodRowsStack);

// Register 1 counts up by one a row: each row reads it from the point
// database and writes it back.
void BM_PodRowsRegisters(benchmark::State& state) {
    DbmConfigWriter w;
    w.vBeginNode(kRtu, 0);
    w.vRecord(saltrune::dbm::PT_SINT32, 1, 10);
    bench::DbmChild db(w.aBytes(), "PODBENCH");
    if (db.error()) {
        state.SkipWithError(db.error());
        return;
    }
    PodBench pb(1, 1);
    if (!pb.bOk()) {
        state.SkipWithError("cannot create the reply queue");
        return;
    }
    _iDbmMSQID = db.iDbm;
    int64_t n = 0;
    for (auto _ : state) {
        pb.vRun();
        n += kRows;
        db.vProgress();
    }
    // The last row's sum is the rows run, unless a read failed on the way.
    if (_xStack.fLastType != saltrune::dbm::PT_SINT32 || _xStack.alStack[0] != static_cast<int32_t>(n))
        state.SkipWithError("a row's read or write failed");
    state.SetItemsProcessed(n);
}
BENCHMARK(BM_PodRowsRegisters)->UseRealTime();

// The same queues' cost alone: one request and its echo of that length
// to a forked server.
void BM_PingPong(benchmark::State& state) {
    using namespace bench_ping;
    PingPong pp(false, vServeLibrary);
    if (pp.error()) {
        state.SkipWithError(pp.error());
        return;
    }
    const size_t uLen = static_cast<size_t>(state.range(0));
    ModuleMessage req = {};
    ModuleMessage rep = {};
    req.lType = kType;
    req.uCmd = kCmdPing;
    req.iReplyId = pp.iRep;
    uint64_t k = 0;
    for (auto _ : state) {
        req.vSetWord0(static_cast<int32_t>(++k));
        if (saltrune::iMsgSend(pp.iReq, &req, uLen) != 0) {
            state.SkipWithError("request send failed");
            break;
        }
        ssize_t got;
        do {
            got = saltrune::lMsgRecv(pp.iRep, &rep, MSG_TEXT_MAX, kType);
        } while (got < 0 && errno == EINTR);
        if (got != static_cast<ssize_t>(uLen) || rep.uCmd != (kCmdPing | MSG_REPLY)) {
            state.SkipWithError(rep.uCmd == kCmdServerGone ? "server ended" : "bad reply");
            break;
        }
        pp.vProgress(k);
    }
    state.SetItemsProcessed(static_cast<int64_t>(k));
}
BENCHMARK(BM_PingPong)->Arg(28)->Arg(static_cast<int64_t>(MSG_TEXT_MAX))->UseRealTime();

}  // namespace
