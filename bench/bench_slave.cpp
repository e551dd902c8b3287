// A host's busiest Modbus request, function 3 of 125 registers, through the
// slave engine and the real PointDatabase (one read; holding registers from
// 40001 up take no range check), and beside it the bare CMD_READ_DATA of the
// same 125 points to the same database with a plain blocking receive: the
// difference is the engine's share (its timer-bounded receive and the
// answer). runtime_bench's queue round trips give the bare queue cost.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <csignal>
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

#include "dbm_child.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/slave_engine.hpp"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kRtu = 7;
constexpr int32_t kPoints = 125;

std::vector<uint8_t> aConfigBytes() {
    saltrune::dbm::DbmConfigWriter w;
    w.vBeginNode(kRtu, 0);
    w.vRecord(saltrune::dbm::PT_UINT16, 40001, kPoints);
    return w.aBytes();
}

// The database as a child configured by this process; the bench process
// is the engine's module (its own queue and main buffer).
class SlaveRig {
public:
    SlaveRig() : db_(aConfigBytes(), "SLVBENCH") {
        if ((sError = db_.error())) return;
        iDbm = db_.iDbm;
        iOwn_ = saltrune::iQueueCreate(IPC_PRIVATE);
        if (iOwn_ < 0) {
            sError = "cannot create queues";
            return;
        }
        _iMyMSQID = iOwn_;
        if (!_pMsg) _pMsg = static_cast<ModuleMessage*>(std::calloc(1, MSG_BUFFER_SIZE));
        table[0].lSlaveAddr = 1;
        table[0].wChannel = 1;
        table[0].wRtu = kRtu;
        table[0].iDbmMSQID = iDbm;
        table[0].lFirst32 = table[0].lFirstReal = SLAVE_NO_BOUNDARY;
    }

    SlaveRig(const SlaveRig&) = delete;
    SlaveRig& operator=(const SlaveRig&) = delete;

    ~SlaveRig() {
        if (iOwn_ >= 0) saltrune::iQueueRemove(iOwn_);
    }

    const char* sError = nullptr;
    int32_t iDbm = -1;
    SlaveAttach table[2];

private:
    bench::DbmChild db_;
    int iOwn_ = -1;
};

void BM_SlaveFc3_125Registers(benchmark::State& state) {
    SlaveRig rig;
    if (rig.sError) {
        state.SkipWithError(rig.sError);
        return;
    }
    for (auto _ : state) {
        uint8_t buf[SLAVE_BUF_SIZE] = {1, 3, 0, 0, 0, kPoints};
        const int n = iPollResp(buf, rig.table, 0, 6);
        if (n != 3 + 2 * kPoints) {
            state.SkipWithError("function 3 not answered with 125 registers");
            return;
        }
        benchmark::DoNotOptimize(buf);
    }
    state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SlaveFc3_125Registers)->UseRealTime();

void BM_DbmRead125Direct(benchmark::State& state) {
    SlaveRig rig;
    if (rig.sError) {
        state.SkipWithError(rig.sError);
        return;
    }
    ModuleMessage m = {};
    for (auto _ : state) {
        const size_t uSend = saltrune::dbm::uReadRequest(m, MT_REQUEST, _iMyMSQID, {kRtu, 40001, kPoints}, false);
        if (saltrune::iMsgSend(rig.iDbm, &m, uSend) != 0 ||
            saltrune::lMsgRecv(_iMyMSQID, &m, MSG_TEXT_MAX, MT_REQUEST) < 0 || saltrune::bRefused(m)) {
            state.SkipWithError("database read failed");
            return;
        }
    }
    state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DbmRead125Direct)->UseRealTime();

}  // namespace
