#include "saltrune/paths.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/tcp_daemon.hpp"

namespace saltrune {

std::string sShellQuote(std::string_view s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    q += '\'';
    return q;
}

namespace {

std::atomic<int> g_iReapHolds{0};
std::atomic<bool> g_bReapDeferred{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Held for the life of one shell; the last release hands what the handlers
// left to them again.
struct ReapHold {
    ReapHold() { g_iReapHolds.fetch_add(1); }
    ~ReapHold() {
        // To the process, not this thread: it may hold SIGCHLD blocked.
        if (g_iReapHolds.fetch_sub(1) == 1 && g_bReapDeferred.exchange(false)) kill(getpid(), SIGCHLD);
    }
};

bool bAwaitReaped(pid_t pid, int* pStatus) {
    for (int i = 0; i < 1000; ++i) {
        if (bReapedStatus(pid, pStatus)) return true;
        usleep(100);
    }
    return false;
}
}  // namespace

bool bReapingHeld() { return g_iReapHolds.load() > 0; }

void vReapingDeferred() { g_bReapDeferred.store(true); }

namespace {

// Spawns and waits. A handler already reaping on another thread when the
// hold began may still take the child; its status is then taken from what
// the handler kept.
int iSpawnAndWait(const char* sPath, bool bSearch, const char* const* argv, const char* sWhat) {
    const ReapHold hold;
    pid_t pid;
    char** av = const_cast<char**>(argv);
    const int rc0 = bSearch ? posix_spawnp(&pid, sPath, nullptr, nullptr, av, environ)
                            : posix_spawn(&pid, sPath, nullptr, nullptr, av, environ);
    if (rc0) {
        errno = rc0;
        vVxDiagLog(DIAG_ERROR, "%s failed to start: %m", sWhat);
        return -1;
    }
    int st = 0;
    for (;;) {
        if (waitpid(pid, &st, 0) == pid) break;
        if (errno == EINTR) continue;
        // Reaped by the handler, which may still be storing the status.
        if (errno == ECHILD && bAwaitReaped(pid, &st)) break;
        vVxDiagLog(DIAG_ERROR, "%s status lost: %m", sWhat);
        return -1;
    }
    if (WIFSIGNALED(st)) {
        vVxDiagLog(DIAG_ERROR, "%s killed by signal %d", sWhat, WTERMSIG(st));
        return -1;
    }
    return WEXITSTATUS(st);
}

}  // namespace

int iRunShell(const std::string& sCommand) {
    // Like system().
    const char* argv[] = {"sh", "-c", sCommand.c_str(), nullptr};
    const int rc = iSpawnAndWait("/bin/sh", false, argv, "Shell command");
    if (rc == 127) vVxDiagLog(DIAG_ERROR, "Shell command not found: %s", sCommand.c_str());
    return rc;
}

int iRunProgram(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return -1;
    std::vector<const char*> av;
    av.reserve(argv.size() + 1);
    for (const std::string& a : argv) av.push_back(a.c_str());
    av.push_back(nullptr);
    const int rc = iSpawnAndWait(argv[0].c_str(), true, av.data(), "Program");
    if (rc == 127) vVxDiagLog(DIAG_ERROR, "Program not found: %s", argv[0].c_str());
    return rc;
}

}  // namespace saltrune
