/*
 * Carries out the module's requests to the system, mostly as thin calls to the runtime or the
 * kernel. The parts with logic of their own are the bounded send, the interruptible sleep and the
 * recognition of a client process. That recognition takes two steps: a queue's key yields a pid,
 * and the pid's command line must then name both the program and this configuration.
 */
#include "system_io.hpp"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "ez.hpp"
#include "saltrune/client_id.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/clients/spb_bridge.hpp"

namespace spbez {

namespace {
constexpr uint32_t SEND_RETRY_MS = 10;
constexpr size_t CMDLINE_MAX = 8192;
}  // namespace

// With bWait the send is still non-blocking, but repeated every SEND_RETRY_MS until it succeeds,
// fails for good or passes the deadline. One attempt is made before the deadline is looked at. A
// timeout reports EAGAIN, even if the last attempt was interrupted.
int SystemEzIo::iSend(int32_t iQid, const ModuleMessage& m, size_t uLen, bool bWait) {
    if (!bWait) return saltrune::iMsgSend(iQid, &m, uLen, false);
    // A full queue is waited on, but not for ever.
    const uint64_t uDeadline = uNowMs() + WAIT_MS;
    for (;;) {
        if (saltrune::iMsgSend(iQid, &m, uLen, false) == 0) return 0;
        if (errno != EAGAIN && errno != EINTR) return -1;
        if (uNowMs() >= uDeadline) {
            errno = EAGAIN;
            return -1;
        }
        vSleepMs(SEND_RETRY_MS);
    }
}

ssize_t SystemEzIo::lRecv(ModuleMessage& m, size_t uLimit, long lType, bool bNoWait, int iWaitMs) {
    if (bNoWait) return saltrune::lMsgRecv(iOwn_, &m, uLimit, lType, true);
    return saltrune::lMsgRecvWithin(iOwn_, &m, uLimit, lType, iWaitMs);
}

int32_t SystemEzIo::iRootQid() { return MSQID_Get_Root(); }

int32_t SystemEzIo::iFindChannel(int iChannel, const char* sName) { return MyMSQID_Find_Channel(iChannel, sName); }

void SystemEzIo::vSleepMs(uint32_t uMs) {
    // 1500 ms becomes 1 s and 500000000 ns. An interrupted nanosleep writes the remaining time
    // back to t, so the loop sleeps only the rest.
    timespec t{static_cast<time_t>(uMs / 1000), static_cast<long>(uMs % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

uint64_t SystemEzIo::uNowMs() {
    using namespace std::chrono;
    // The steady clock keeps deadlines unaffected when the wall clock is set.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string SystemEzIo::sHostName() {
    // The extra zero byte keeps the name terminated even if gethostname fills all HOSTNAME_MAX
    // bytes.
    char s[HOSTNAME_MAX + 1] = {};
    if (gethostname(s, HOSTNAME_MAX) != 0) return {};
    return s;
}

int SystemEzIo::iWriteFile(const std::string& sPath, const std::string& sText) {
    std::FILE* fp = std::fopen(sPath.c_str(), "w");
    if (!fp) return -1;
    const bool ok = std::fwrite(sText.data(), 1, sText.size(), fp) == sText.size();
    // fclose comes first so that the file is closed after a short write too; it also flushes, so a
    // late write error is still reported.
    return (std::fclose(fp) == 0 && ok) ? 0 : -1;
}

int SystemEzIo::iWriteSecretFile(const std::string& sPath, const std::string& sText) {
    return saltrune::spb::iWriteConfigFile(sPath, sText);
}

int SystemEzIo::iRemove(const std::string& sPath) { return unlink(sPath.c_str()); }

bool SystemEzIo::bReadText(const std::string& sPath, std::string& sOut, size_t uMax) {
    std::ifstream in(sPath, std::ios::binary);
    if (!in) return false;
    sOut.assign(uMax, '\0');
    in.read(sOut.data(), static_cast<std::streamsize>(uMax));
    // Cuts the buffer to the bytes really read. A file longer than uMax is truncated and still
    // counts as success.
    sOut.resize(static_cast<size_t>(in.gcount()));
    return true;
}

bool SystemEzIo::bTcpTables(std::vector<saltrune::TcpEntry>& out) { return saltrune::bReadTcpTables(out); }

bool SystemEzIo::bSocketsOf(pid_t pid, std::vector<uint64_t>& out) { return saltrune::bSocketInodesOf(pid, out); }

bool SystemEzIo::bResolve(const std::string& sHost, std::vector<saltrune::IpAddr>& out) {
    return saltrune::bResolveHost(sHost, out);
}

std::string SystemEzIo::sClientId() { return saltrune::sUnitClientId(); }

pid_t SystemEzIo::iQueueOwnerPid(int32_t iQid) {
    msqid_ds ds{};
    if (iQid < 0 || msgctl(iQid, IPC_STAT, &ds) != 0) return 0;
    if (ds.msg_perm.uid != geteuid()) return 0;
    // The pid is taken from the queue's key, so this works for a client that creates its queue
    // with its own pid as key: key 4242 gives pid 4242. A private queue has key 0 and gives 0, no
    // owner.
    const pid_t pid = static_cast<pid_t>(ds.msg_perm.__key);
    return pid > 1 ? pid : 0;
}

bool SystemEzIo::bQueueExists(int32_t iQid) {
    msqid_ds ds{};
    return iQid >= 0 && msgctl(iQid, IPC_STAT, &ds) == 0;
}

std::vector<std::string> vSplitCmdline(const std::string& sRaw) {
    std::vector<std::string> args;
    size_t at = 0;
    while (at < sRaw.size()) {
        size_t end = sRaw.find('\0', at);
        if (end == std::string::npos) end = sRaw.size();
        args.emplace_back(sRaw, at, end - at);
        // Steps over the terminator: "a\0bc\0" gives "a" and "bc", and at then equals the size, so
        // no empty argument follows. A last piece without a terminator is kept.
        at = end + 1;
    }
    return args;
}

bool bClientArgs(const std::vector<std::string>& args, const std::string& sConfigPath) {
    bool bProgram = false, bConfig = false;
    for (const std::string& a : args) {
        const size_t slash = a.rfind('/');
        // Each argument is tested by its last path component, so a client run through an
        // interpreter or launcher is found too. The configuration path must match in full.
        if ((slash == std::string::npos ? a : a.substr(slash + 1)) == "PellarLink") bProgram = true;
        if (a == sConfigPath) bConfig = true;
    }
    return bProgram && bConfig;
}

bool SystemEzIo::bIsClient(pid_t pid, const std::string& sConfigPath) {
    if (pid <= 1 || pid == getpid()) return false;
    std::string raw;
    // A zombie's command line reads empty.
    if (!bReadText("/proc/" + std::to_string(pid) + "/cmdline", raw, CMDLINE_MAX)) return false;
    return bClientArgs(vSplitCmdline(raw), sConfigPath);
}

// kill reads 0 and negative pids as process groups, so callers must pass a real process id.
int SystemEzIo::iSignal(pid_t pid, int iSig) { return kill(pid, iSig); }

void SystemEzIo::vEnd(int iStatus) {
    // A System V queue outlives its process unless removed. _exit skips the stdio flush, hence the
    // explicit one.
    saltrune::iQueueRemove(iOwn_);
    std::fflush(nullptr);
    _exit(iStatus);
}

}  // namespace spbez
