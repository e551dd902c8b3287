/*
 * Runs the bridge as a child process and answers the publisher's questions about processes,
 * queues, sockets, host names and time from the kernel. sFindProgram yields a path for
 * iStartChild, and the pid that comes back ties the later calls together: iSignal stops it,
 * vReapEnded reports its end with the raw wait status, vRemoveQueueOf clears up after it. The
 * class adds no fields, so whoever calls must remember the pid. Socket tables, resolving and the
 * bounded append are handed to saltrune helpers.
 */
#include "system_bridge_io.hpp"

#include <fcntl.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include "saltrune/bounded_log.hpp"
#include "saltrune/tcp_daemon.hpp"

namespace spbpub {

namespace {

// The regular-file test matters because a directory with search permission passes X_OK too.
bool bExecutable(const std::string& p) {
    struct stat st {};
    return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void vExecBridge(const char* sProgram, char* const* argv, pid_t iParent) {
    // SIGINT is the bridge's own orderly stop (it removes its queue).
    prctl(PR_SET_PDEATHSIG, SIGINT);
    // A parent that died before prctl took effect sends no death signal; the changed parent pid is
    // then the one sign of it.
    if (getppid() != iParent) _exit(0);
    // Exec resets caught signals by itself but keeps ignored ones ignored, hence the explicit
    // defaults; the blocked mask survives exec as well.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGCHLD, SIGALRM, SIGIO, SIGUSR1})
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // What the bridge prints is not the module's: discarded.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execv(sProgram, argv);
    _exit(127);
}

}  // namespace

// Returns -1 when fork fails. A pid does not prove that the program ran: a failed exec shows later
// as exit status 127.
pid_t SystemBridgeIo::iStartChild(const std::string& sProgram, const std::vector<std::string>& argv) {
    // Everything the child needs is made before the fork.
    std::vector<char*> av;
    av.reserve(argv.size() + 1);
    for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) vExecBridge(sProgram.c_str(), av.data(), parent);
    return pid;
}

std::string SystemBridgeIo::sFindProgram(const std::string& sName) {
    // Beside this module's own program first (an installed unit and a
    // build's tree alike), then on PATH as the launcher looks.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        // "/opt/bin/pub" becomes "/opt/bin"; "/pub" becomes empty, which still gives "/name"
        // below.
        dir.erase(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
        if (bExecutable(dir + "/" + sName)) return dir + "/" + sName;
    }
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    // The <= visits an empty last element: "/bin:" has size 5, at becomes 5, and that round looks
    // in the current directory.
    while (at <= p.size()) {
        size_t end = p.find(':', at);
        if (end == std::string::npos) end = p.size();
        const std::string dir = end > at ? p.substr(at, end - at) : ".";
        if (bExecutable(dir + "/" + sName)) return dir + "/" + sName;
        at = end + 1;
    }
    return {};
}

// kill takes 0 and negative numbers as process groups or everybody, and 1 is init, so these never
// get through.
int SystemBridgeIo::iSignal(pid_t pid, int iSig) { return pid > 1 ? kill(pid, iSig) : -1; }

std::vector<std::pair<pid_t, int>> SystemBridgeIo::vReapEnded() {
    std::vector<std::pair<pid_t, int>> out;
    // Several ended children can share one SIGCHLD, so it collects until waitpid has no more to
    // give.
    for (;;) {
        int st = 0;
        const pid_t pid = waitpid(-1, &st, WNOHANG);
        if (pid > 0) {
            out.emplace_back(pid, st);
            continue;
        }
        if (pid < 0 && errno == EINTR) continue;
        return out;
    }
}

void SystemBridgeIo::vRemoveQueueOf(pid_t pid) { saltrune::vRemoveChildQueue(pid); }

long SystemBridgeIo::lQueueKey(int32_t iQid) {
    msqid_ds ds {};
    if (iQid < 0 || msgctl(iQid, IPC_STAT, &ds) != 0) return -1;
    return static_cast<long>(ds.msg_perm.__key);
}

bool SystemBridgeIo::bCommandLine(pid_t pid, std::vector<std::string>& argv) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!in) return false;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Arguments end in NUL: "a\0b\0" gives a and b. A zombie's command line is empty and gives
    // false.
    argv.clear();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        argv.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return !argv.empty();
}

bool SystemBridgeIo::bTcpTables(std::vector<saltrune::TcpEntry>& out) { return saltrune::bReadTcpTables(out); }

bool SystemBridgeIo::bSocketsOf(pid_t pid, std::vector<uint64_t>& out) { return saltrune::bSocketInodesOf(pid, out); }

bool SystemBridgeIo::bResolve(const std::string& sHost, std::vector<saltrune::IpAddr>& out) {
    return saltrune::bResolveHost(sHost, out);
}

std::string SystemBridgeIo::sHostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

uint64_t SystemBridgeIo::ulMonoMs() {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 5 s and 250999999 ns give 5250; the fraction is cut, not rounded.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int SystemBridgeIo::iRemoveFile(const std::string& sPath) { return unlink(sPath.c_str()); }

// Only the unit's problem logs are appended to, which outlive reboots.
int SystemBridgeIo::iAppendFile(const std::string& sPath, const std::string& sText) {
    return saltrune::iAppendBounded(sPath, sText, saltrune::HOME_LOG_BOUND);
}

}  // namespace spbpub
