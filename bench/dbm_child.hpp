// The real PointDatabase as a child of a benchmark, configured with a
// generated DBM.1.cfg by the benchmark acting as its launcher. A watchdog
// thread posts a "server gone" reply when the child ends or stalls, so a
// benchmark loop never waits for ever. Teardown terminates it with the
// guard, else kills it and removes its queue (keyed by its pid) itself.
#pragma once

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

#include "saltrune/clients/control_client.hpp"
#include "saltrune/message.hpp"

#ifndef POINT_DATABASE_PATH
// Runs a server process for the length of one object and passes requests to it over message
// queues. The constructor makes the queues and a scratch folder, forks the server and goes through
// register and configure; only then does the watchdog start. After that, bRoundTrip or bAsk sends
// to iDbm and waits on iReply, and each finished wait advances a counter that the watchdog
// compares with its last reading. Callers check error() first, since a failed start leaves an
// object that can only be destroyed.
#define POINT_DATABASE_PATH ""
#endif

namespace bench {

using namespace std::chrono_literals;

// Real answers and the watchdog's message share this type, so one blocking receive wakes on
// either.
inline constexpr long kType = 77;                   // our replies' selector
inline constexpr uint32_t kCmdServerGone = 0x7102;  // posted by the watchdog only
// Applies to each awaited message separately, so registering and configuring may take up to 10 s
// together.
inline constexpr auto kStartLimit = 5s;
// Counted from the last progress the watchdog saw. Code that uses the queues without bAsk has to
// call vProgress itself, or iReply gets the "server gone" message after 10 s.
inline constexpr auto kStallLimit = 10s;

class DbmChild {
public:
    DbmChild(const std::vector<uint8_t>& cfg, const char* sLogName) {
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
        // mkdtemp writes the final name over the XXXXXX, so it needs a writable, zero-terminated
        // copy.
        std::vector<char> dir(base.begin(), base.end());
        dir.push_back(0);
        if (!mkdtemp(dir.data())) {
            sError_ = "cannot make a scratch folder";
            return;
        }
        sDir_ = dir.data();
        sCfg_ = sDir_ + "/DBM.1.cfg";
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the server is forked.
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
            // If the parent died before prctl took effect, no death signal will come; the changed
            // parent pid reveals that.
            if (getppid() != self) _exit(1);
            unsetenv("SALTRUNE_DIAG_STDERR");
            execl(prog.c_str(), prog.c_str(), sParent.c_str(), "DBM", "2", sLogName, static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit leaves out the exit handlers and stdio buffers
            // inherited from the benchmark.
            _exit(127);
        }
        vHandshake();
        if (!sError_) watchdog_ = std::thread([this] { vWatch(); });
    }

    DbmChild(const DbmChild&) = delete;
    DbmChild& operator=(const DbmChild&) = delete;

    ~DbmChild() {
        // The watchdog is joined first because it uses pid_ and iReply: the child may be reaped
        // and the queue removed only once it has ended.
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
    // Relaxed order is enough: the watchdog only asks whether the number changed and reads no
    // other data through it.
    void vProgress() { progress_.fetch_add(1, std::memory_order_relaxed); }

    // One request and its answer; false when the server is gone or stalled.
    bool bRoundTrip(ModuleMessage& req, size_t uPayload, ModuleMessage& rep, ssize_t& got) {
        req.lType = kType;
        req.iReplyId = iReply;
        return bAsk(req, uSendLen(uPayload), rep, got);
    }
    // The same for a request built whole (type kType, reply queue iReply), uSend bytes.
    bool bAsk(const ModuleMessage& req, size_t uSend, ModuleMessage& rep, ssize_t& got) {
        if (saltrune::iMsgSend(iDbm, &req, uSend, true) != 0) return false;
        do {
            // Has no time limit of its own; the watchdog's message ends the wait if the server
            // cannot answer. A signal merely restarts it.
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
        // Kept before configuring, so that vStop can still ask the server to terminate if that
        // step fails.
        iDbm = m.iReplyId;
        m = {};
        const size_t uSend = saltrune::control::uConfigureRequest(m, MT_CONFIGURE, iParent_, sCfg_);
        if (saltrune::iMsgSend(iDbm, &m, uSend) != 0 || !bAwait(iParent_, m, MT_CONFIGURE)) {
            sError_ = "PointDatabase refused its configuration";
        }
    }

    void vWatch() {
        uint64_t uLast = progress_.load();
        auto tLast = std::chrono::steady_clock::now();
        while (!bStop_.load()) {
            siginfo_t si = {};
            // WNOWAIT leaves an ended child unreaped, so its pid cannot be reused before vStop
            // collects it. With WNOHANG the call also returns 0 while the child runs; si_pid then
            // stays 0, hence the second test.
            const bool bEnded = waitid(P_PID, pid_, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_;
            const uint64_t uNow = progress_.load();
            const auto tNow = std::chrono::steady_clock::now();
            if (uNow != uLast) {
                uLast = uNow;
                tLast = tNow;
            }
            // With the last progress seen at 3 s, the message goes out just after 13 s. It is sent
            // once, then the thread ends.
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
        const size_t uSend = saltrune::control::uTerminateRequest(m, MT_CONTROL, iReply);
        // Without a registration there is no queue to ask, so a child still running is killed
        // after the 2 s wait.
        if (iDbm >= 0) saltrune::iMsgSend(iDbm, &m, uSend);
        const auto end = std::chrono::steady_clock::now() + 2s;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            // An error other than EINTR means there is no child left to wait for.
            if (r == pid_ || (r < 0 && errno != EINTR)) return;
            std::this_thread::sleep_for(1ms);
        }
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // System V queues outlive their process, so a killed server leaves its own behind. Flags
        // of 0 only look up an existing queue and never create one.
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

}  // namespace bench
