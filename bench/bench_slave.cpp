// A host's busiest Modbus request, function 3 of 125 registers, through the
// slave engine and the real PointDatabase (range check, then the read), and
// beside it the bare CMD_READ_DATA of the same 125 points to the same
// database with a plain blocking receive: the difference is the engine's
// share (its range check, its bounded polling receive and the answer). runtime_bench's queue
// round trips give the bare queue cost.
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

#include "saltrune/commands.hpp"
#include "saltrune/dbm_records.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/slave_engine.hpp"

#ifndef POINT_DATABASE_PATH
#define POINT_DATABASE_PATH ""
#endif

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kRtu = 7;
constexpr int32_t kPoints = 125;

// The database as a child configured by this process; the bench process
// is the engine's module (its own queue and main buffer).
class SlaveRig {
public:
    SlaveRig() {
        const char* env = std::getenv("POINT_DATABASE");
        const std::string prog = env && *env ? env : POINT_DATABASE_PATH;
        if (prog.empty() || access(prog.c_str(), X_OK) != 0) {
            sError = "PointDatabase not found (set POINT_DATABASE)";
            return;
        }
        iParent_ = saltrune::iQueueCreate(IPC_PRIVATE);
        iOwn_ = saltrune::iQueueCreate(IPC_PRIVATE);
        if (iParent_ < 0 || iOwn_ < 0) {
            sError = "cannot create queues";
            return;
        }
        char tmpl[] = "slave-bench-XXXXXX";
        std::string base = (std::filesystem::temp_directory_path() / tmpl).string();
        if (!mkdtemp(base.data())) {
            sError = "cannot make a scratch folder";
            return;
        }
        sDir_ = base;
        const std::string cfg = sDir_ + "/DBM.1.cfg";
        saltrune::dbm::DbmConfigWriter w;
        w.vBeginNode(kRtu, 0);
        w.vRecord(saltrune::dbm::PT_UINT16, 40001, kPoints);
        const std::vector<uint8_t> bytes = w.aBytes();
        std::ofstream(cfg, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
        const std::string sParent = std::to_string(iParent_);
        const pid_t self = getpid();
        pid_ = fork();
        if (pid_ < 0) {
            sError = "fork failed";
            return;
        }
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != self) _exit(1);
            unsetenv("SALTRUNE_DIAG_STDERR");
            execl(prog.c_str(), prog.c_str(), sParent.c_str(), "DBM", "2", "SLVBENCH", static_cast<char*>(nullptr));
            _exit(127);
        }
        ModuleMessage m = {};
        if (!bAwait(iParent_, m, MT_REGISTER)) {
            sError = "PointDatabase did not register";
            return;
        }
        iDbm = m.iReplyId;
        m = {};
        m.lType = MT_CONFIGURE;
        m.uCmd = CMD_CONFIGURE;
        m.iReplyId = iParent_;
        std::memcpy(m.abData, cfg.c_str(), cfg.size() + 1);
        if (saltrune::iMsgSend(iDbm, &m, uSendLen(cfg.size() + 1)) != 0 || !bAwait(iParent_, m, MT_CONFIGURE)) {
            sError = "PointDatabase refused its configuration";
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
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int st = 0;
            while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            const int q = msgget(static_cast<key_t>(pid_), 0);
            if (q >= 0) saltrune::iQueueRemove(q);
        }
        if (iParent_ >= 0) saltrune::iQueueRemove(iParent_);
        if (iOwn_ >= 0) saltrune::iQueueRemove(iOwn_);
        if (!sDir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(sDir_, ec);
        }
    }

    const char* sError = nullptr;
    int32_t iDbm = -1;
    SlaveAttach table[2];

private:
    static bool bAwait(int qid, ModuleMessage& m, long type) {
        return saltrune::slave::lRecvReply(qid, &m, MSG_TEXT_MAX, type, 5000) >= 0;
    }

    int iParent_ = -1;
    int iOwn_ = -1;
    pid_t pid_ = -1;
    std::string sDir_;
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
        m.lType = MT_REQUEST;
        m.uCmd = CMD_READ_DATA;
        m.iReplyId = _iMyMSQID;
        auto w = m.writer();
        saltrune::dbm::DbmReadRequest{kRtu, 40001, kPoints}.bWrite(w);
        if (saltrune::iMsgSend(rig.iDbm, &m, uSendLen(w.uPos())) != 0 ||
            saltrune::lMsgRecv(_iMyMSQID, &m, MSG_TEXT_MAX, MT_REQUEST) < 0 || (m.uCmd & MSG_ERROR)) {
            state.SkipWithError("database read failed");
            return;
        }
    }
    state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DbmRead125Direct)->UseRealTime();

}  // namespace
