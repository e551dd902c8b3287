// The point database's two busiest requests: a master's CMD_WRITE_DATA of
// 125 registers and a publisher's CMD_READ_RBE_TYPED of 100 pending points.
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
#include "saltrune/dbm_records.hpp"
#include "saltrune/message.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

namespace {

using namespace std::chrono_literals;
using namespace saltrune::dbm;

#ifndef POINT_DATABASE_PATH
#define POINT_DATABASE_PATH ""
#endif

constexpr int32_t kWriteRtu = 1;
constexpr int32_t kRbeRtu = 2;
constexpr int32_t kWritePoints = 125;
constexpr int32_t kRbePoints = 100;
constexpr long kType = 77;                      // our replies' selector
constexpr uint32_t kCmdServerGone = 0x7102;     // posted by the watchdog only
constexpr auto kStartLimit = 5s;
constexpr auto kStallLimit = 10s;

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

size_t uBuildRbeRead(uint8_t* p) {
    saltrune::ByteWriter w(p, MSG_PAYLOAD_MAX);
    // The end slot counts against the maximum.
    RbeReadRequest{kRbeRtu, 0, 1, kRbePoints + 1}.bWrite(w);
    return w.uPos();
}

size_t uBuildRemark(uint8_t* p) {
    saltrune::ByteWriter w(p, MSG_PAYLOAD_MAX);
    RbeCtrlRequest{kRbeRtu, 0, 2}.bWrite(w);
    return w.uPos();
}

constexpr size_t kRbeReplyLen = 4 + kRbePoints * 8 + 8;

// The real program as a child, configured by this process acting as its
// launcher. Teardown terminates it with the guard, else kills it and
// removes its queue (keyed by its pid) itself.
class DbmChild {
public:
    DbmChild() {
        const char* env = std::getenv("POINT_DATABASE");
        const std::string prog = env && *env ? env : POINT_DATABASE_PATH;
        if (prog.empty() || access(prog.c_str(), X_OK) != 0) {
            sError_ = "PointDatabase not found (set POINT_DATABASE)";
            return;
        }
        iParent_ = saltrune::iQueueCreate(IPC_PRIVATE);
        iReply = saltrune::iQueueCreate(IPC_PRIVATE);
        if (iParent_ < 0 || iReply < 0) {
            sError_ = "cannot create queues";
            return;
        }
        char tmpl[] = "dbm-bench-XXXXXX";
        const std::string base = (std::filesystem::temp_directory_path() / tmpl).string();
        std::vector<char> dir(base.begin(), base.end());
        dir.push_back(0);
        if (!mkdtemp(dir.data())) {
            sError_ = "cannot make a scratch folder";
            return;
        }
        sDir_ = dir.data();
        sCfg_ = sDir_ + "/DBM.1.cfg";
        const std::vector<uint8_t> cfg = aConfigBytes();
        std::ofstream(sCfg_, std::ios::binary).write(reinterpret_cast<const char*>(cfg.data()),
                                                    static_cast<std::streamsize>(cfg.size()));
        const std::string sParent = std::to_string(iParent_);
        const pid_t self = getpid();
        pid_ = fork();
        if (pid_ < 0) {
            sError_ = "fork failed";
            return;
        }
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // survives exec; never outlive the bench
            if (getppid() != self) _exit(1);
            unsetenv("SALTRUNE_DIAG_STDERR");
            execl(prog.c_str(), prog.c_str(), sParent.c_str(), "DBM", "2", "DBMBENCH", static_cast<char*>(nullptr));
            _exit(127);
        }
        vHandshake();
        if (!sError_) watchdog_ = std::thread([this] { vWatch(); });
    }

    DbmChild(const DbmChild&) = delete;
    DbmChild& operator=(const DbmChild&) = delete;

    ~DbmChild() {
        bStop_.store(true);
        if (watchdog_.joinable()) watchdog_.join();
        if (pid_ > 0) vStop();
        if (iParent_ >= 0) saltrune::iQueueRemove(iParent_);
        if (iReply >= 0) saltrune::iQueueRemove(iReply);
        if (!sDir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(sDir_, ec);
        }
    }

    const char* error() const { return sError_; }
    void vProgress() { progress_.fetch_add(1, std::memory_order_relaxed); }

    // One request and its answer; false when the server is gone or stalled.
    bool bRoundTrip(ModuleMessage& req, size_t uPayload, ModuleMessage& rep, ssize_t& got) {
        req.lType = kType;
        req.iReplyId = iReply;
        if (saltrune::iMsgSend(iDbm, &req, uSendLen(uPayload), true) != 0) return false;
        do {
            got = saltrune::lMsgRecv(iReply, &rep, MSG_TEXT_MAX, kType);
        } while (got < 0 && errno == EINTR);
        vProgress();
        return got >= 0 && rep.uCmd != kCmdServerGone;
    }

    int32_t iDbm = -1;
    int32_t iReply = -1;

private:
    // Waits without blocking for one message of a type, for a bounded time.
    bool bAwait(int qid, ModuleMessage& m, long type) {
        const auto end = std::chrono::steady_clock::now() + kStartLimit;
        while (std::chrono::steady_clock::now() < end) {
            if (saltrune::lMsgRecv(qid, &m, MSG_TEXT_MAX, type, true) >= 0) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    void vHandshake() {
        ModuleMessage m = {};
        if (!bAwait(iParent_, m, MT_REGISTER) || m.uCmd != CMD_REGISTER) {
            sError_ = "PointDatabase did not register";
            return;
        }
        iDbm = m.iReplyId;
        m = {};
        m.lType = MT_CONFIGURE;
        m.uCmd = CMD_CONFIGURE;
        m.iReplyId = iParent_;
        std::memcpy(m.abData, sCfg_.c_str(), sCfg_.size() + 1);
        if (saltrune::iMsgSend(iDbm, &m, uSendLen(sCfg_.size() + 1)) != 0 || !bAwait(iParent_, m, MT_CONFIGURE)) {
            sError_ = "PointDatabase refused its configuration";
        }
    }

    void vWatch() {
        uint64_t uLast = progress_.load();
        auto tLast = std::chrono::steady_clock::now();
        while (!bStop_.load()) {
            siginfo_t si = {};
            const bool bEnded = waitid(P_PID, pid_, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_;
            const uint64_t uNow = progress_.load();
            const auto tNow = std::chrono::steady_clock::now();
            if (uNow != uLast) {
                uLast = uNow;
                tLast = tNow;
            }
            if (bEnded || tNow - tLast > kStallLimit) {
                ModuleMessage gone = {};
                gone.lType = kType;
                gone.uCmd = kCmdServerGone;
                saltrune::iMsgSend(iReply, &gone, uSendLen(4));
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    void vStop() {
        ModuleMessage m = {};
        m.lType = MT_CONTROL;
        m.uCmd = CMD_TERMINATE;
        m.iReplyId = iReply;
        m.vSetWord0(static_cast<int32_t>(TERMINATE_MAGIC));
        if (iDbm >= 0) saltrune::iMsgSend(iDbm, &m, uSendLen(4));
        const auto end = std::chrono::steady_clock::now() + 2s;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR)) return;
            std::this_thread::sleep_for(1ms);
        }
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        const int q = msgget(static_cast<key_t>(pid_), 0);
        if (q >= 0) saltrune::iQueueRemove(q);
    }

    int iParent_ = -1;
    pid_t pid_ = -1;
    std::string sDir_;
    std::string sCfg_;
    const char* sError_ = nullptr;
    std::thread watchdog_;
    std::atomic<bool> bStop_{false};
    std::atomic<uint64_t> progress_{0};
};

void BM_DbmWriteQueue(benchmark::State& state) {
    DbmChild db;
    if (db.error()) {
        state.SkipWithError(db.error());
        return;
    }
    ModuleMessage req = {};
    ModuleMessage rep = {};
    req.uCmd = CMD_WRITE_DATA;
    uint32_t uRound = 0;
    for (auto _ : state) {
        const size_t len = uBuildWrite(req.abData, ++uRound);
        ssize_t got = 0;
        if (!db.bRoundTrip(req, len, rep, got)) {
            state.SkipWithError("server ended or stalled");
            break;
        }
        if (rep.uCmd != (CMD_WRITE_DATA | MSG_REPLY) || saltrune::ByteReader(rep.abData, 8).u32() != 1) {
            state.SkipWithError("bad write reply");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DbmWriteQueue)->UseRealTime();

void BM_DbmRbeTypedQueue(benchmark::State& state) {
    DbmChild db;
    if (db.error()) {
        state.SkipWithError(db.error());
        return;
    }
    ModuleMessage req = {};
    ModuleMessage rep = {};
    for (auto _ : state) {
        // Making 100 points pending again is not part of the figure.
        state.PauseTiming();
        req.uCmd = CMD_CTRL_RBE;
        ssize_t got = 0;
        const bool bMarked = db.bRoundTrip(req, uBuildRemark(req.abData), rep, got);
        state.ResumeTiming();
        if (!bMarked || rep.uCmd != (CMD_CTRL_RBE | MSG_REPLY)) {
            state.SkipWithError("re-mark failed");
            break;
        }
        req.uCmd = CMD_READ_RBE_TYPED;
        if (!db.bRoundTrip(req, uBuildRbeRead(req.abData), rep, got)) {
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

void BM_DbmWriteInProcess(benchmark::State& state) {
    LocalDb db;
    if (!db.pWrite) {
        state.SkipWithError("nodes did not load");
        return;
    }
    std::vector<uint8_t> req(MSG_PAYLOAD_MAX), rep(MSG_PAYLOAD_MAX);
    uint32_t uRound = 0;
    for (auto _ : state) {
        const size_t len = uBuildWrite(req.data(), ++uRound);
        const DbmReply r = DBM_WriteRequest(*db.pWrite, saltrune::ByteReader(req.data(), len),
                                            saltrune::ByteWriter(rep.data(), rep.size()), 0);
        if (r.iError != 0) {
            state.SkipWithError("write refused");
            break;
        }
        benchmark::DoNotOptimize(rep.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DbmWriteInProcess);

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
