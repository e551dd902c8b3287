#include "saltrune/paths.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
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

// The handler that took the child may be descheduled on a loaded machine
// before it stores the status: wait for it up to 2 s, not a fixed count of
// short naps.
bool bAwaitReaped(pid_t pid, int* pStatus) {
    timespec t0 {};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        if (bReapedStatus(pid, pStatus)) return true;
        timespec t {};
        clock_gettime(CLOCK_MONOTONIC, &t);
        if ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000 >= 2000) return false;
        usleep(100);
    }
}

// In a forked child: caught signals back to their defaults, so none of the
// caller's handlers runs there; ignored ones stay ignored, as across exec.
void vDefaultCaughtSignals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int k = 1; k < NSIG; ++k) {
        struct sigaction cur {};
        if (sigaction(k, nullptr, &cur) == 0 && cur.sa_handler != SIG_IGN && cur.sa_handler != SIG_DFL)
            sigaction(k, &dfl, nullptr);
    }
}
}  // namespace

bool bReapingHeld() { return g_iReapHolds.load() > 0; }

void vReapingDeferred() { g_bReapDeferred.store(true); }

namespace {

// The exit status of a child of ours, taken under a reaping hold.
int iAwaitChild(pid_t pid, const char* sWhat) {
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

// The file a program name stands for: the name itself when it holds a
// "/", else the first executable regular file of that name on PATH; empty
// when there is none.
std::string sFindProgram(const std::string& sName) {
    auto bRunnable = [](const std::string& f) {
        struct stat st {};
        return access(f.c_str(), X_OK) == 0 && stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    if (sName.find('/') != std::string::npos) return bRunnable(sName) ? sName : std::string();
    const char* p = std::getenv("PATH");
    const std::string sPath = p && *p ? p : "/usr/local/bin:/usr/bin:/bin";
    for (size_t at = 0;;) {
        const size_t end = sPath.find(':', at);
        std::string dir = sPath.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (dir.empty()) dir = ".";
        const std::string f = dir + "/" + sName;
        if (bRunnable(f)) return f;
        if (end == std::string::npos) return {};
        at = end + 1;
    }
}

// Spawns and waits. A handler already reaping on another thread when the
// hold began may still take the child; its status is then taken from what
// the handler kept.
int iSpawnAndWait(const char* sPath, bool bSearch, const char* const* argv, const char* sWhat,
                  const posix_spawn_file_actions_t* pActions = nullptr) {
    const ReapHold hold;
    pid_t pid;
    char** av = const_cast<char**>(argv);
    const int rc0 = bSearch ? posix_spawnp(&pid, sPath, pActions, nullptr, av, environ)
                            : posix_spawn(&pid, sPath, pActions, nullptr, av, environ);
    if (rc0) {
        errno = rc0;
        vVxDiagLog(DIAG_ERROR, "%s failed to start: %m", sWhat);
        return -1;
    }
    return iAwaitChild(pid, sWhat);
}

}  // namespace

int iRunShell(const std::string& sCommand) {
    // Like system().
    const char* argv[] = {"sh", "-c", sCommand.c_str(), nullptr};
    const int rc = iSpawnAndWait("/bin/sh", false, argv, "Shell command");
    if (rc == 127) vVxDiagLog(DIAG_ERROR, "Shell command not found: %s", sCommand.c_str());
    return rc;
}

int iRunProgramNoWait(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return -1;
    // Everything the children need is ready before the fork: between fork
    // and exec only async-signal-safe calls are made.
    const std::string sFile = sFindProgram(argv[0]);
    if (sFile.empty()) {
        vVxDiagLog(DIAG_ERROR, "Program not found: %s", argv[0].c_str());
        return -1;
    }
    std::vector<char*> av;
    av.reserve(argv.size() + 1);
    for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    char** env = environ;

    const ReapHold hold;
    // The middle child runs with every signal blocked: its handlers are
    // still the caller's (a stop handler would remove the module's queue).
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = fork();
    if (pid == 0) {
        const pid_t g = fork();
        if (g == 0) {
            // Caught signals back to their defaults before the caller's
            // mask returns.
            vDefaultCaughtSignals();
            sigprocmask(SIG_SETMASK, &old, nullptr);
            execve(sFile.c_str(), av.data(), env);
            _exit(127);
        }
        _exit(g < 0 ? 1 : 0);
    }
    const int e = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        errno = e;
        vVxDiagLog(DIAG_ERROR, "Program %s failed to start: %m", argv[0].c_str());
        return -1;
    }
    if (iAwaitChild(pid, "Program") != 0) {
        vVxDiagLog(DIAG_ERROR, "Program %s could not be started in the background", argv[0].c_str());
        return -1;
    }
    return 0;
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

int iRunProgramRedirected(const std::vector<std::string>& argv, const std::string& sStdin,
                          const std::string& sStdout) {
    if (argv.empty() || argv[0].empty()) return -1;
    // The files are opened here first, so a missing one is told apart from
    // a program that failed.
    int fdIn = -1, fdOut = -1;
    if (!sStdin.empty() && (fdIn = open(sStdin.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        vVxDiagLog(DIAG_ERROR, "Program %s: input %s not opened: %m", argv[0].c_str(), sStdin.c_str());
        return -1;
    }
    if (!sStdout.empty() && (fdOut = open(sStdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0) {
        vVxDiagLog(DIAG_ERROR, "Program %s: output %s not opened: %m", argv[0].c_str(), sStdout.c_str());
        if (fdIn >= 0) close(fdIn);
        return -1;
    }
    // A descriptor that took the place of a closed 0 or 1 would keep its
    // close-on-exec through dup2 onto itself: moved above 2 first.
    for (int* pFd : {&fdIn, &fdOut}) {
        if (*pFd >= 0 && *pFd < 3) {
            const int k = fcntl(*pFd, F_DUPFD_CLOEXEC, 3);
            close(*pFd);
            *pFd = k;
        }
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (fdIn >= 0) posix_spawn_file_actions_adddup2(&fa, fdIn, 0);
    if (fdOut >= 0) posix_spawn_file_actions_adddup2(&fa, fdOut, 1);
    std::vector<const char*> av;
    av.reserve(argv.size() + 1);
    for (const std::string& a : argv) av.push_back(a.c_str());
    av.push_back(nullptr);
    const int rc = iSpawnAndWait(argv[0].c_str(), true, av.data(), "Program", &fa);
    posix_spawn_file_actions_destroy(&fa);
    if (fdIn >= 0) close(fdIn);
    if (fdOut >= 0) close(fdOut);
    if (rc == 127) vVxDiagLog(DIAG_ERROR, "Program not found: %s", argv[0].c_str());
    return rc;
}

namespace {

// Starts a program in a group of its own (what it starts goes with it) and
// waits for it at most iMs; past that the group is killed. Its exit status,
// or -1 when it failed to start, died of a signal or was stopped.
int iSpawnWithin(const char* sPath, bool bSearch, char* const* argv, int iMs, const char* sWhat) {
    const ReapHold hold;
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    pid_t pid;
    const int rc0 = bSearch ? posix_spawnp(&pid, sPath, nullptr, &at, argv, environ)
                            : posix_spawn(&pid, sPath, nullptr, &at, argv, environ);
    posix_spawnattr_destroy(&at);
    if (rc0) {
        errno = rc0;
        vVxDiagLog(DIAG_ERROR, "%s %s failed to start: %m", sWhat, argv[0]);
        return -1;
    }
    timespec t0{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        int st = 0;
        const pid_t got = waitpid(pid, &st, WNOHANG);
        if (got == pid || (got < 0 && errno == ECHILD && bAwaitReaped(pid, &st))) {
            if (WIFSIGNALED(st)) {
                vVxDiagLog(DIAG_ERROR, "%s %s killed by signal %d", sWhat, argv[0], WTERMSIG(st));
                return -1;
            }
            return WEXITSTATUS(st);
        }
        if (got < 0 && errno != EINTR) {
            vVxDiagLog(DIAG_ERROR, "%s %s status lost: %m", sWhat, argv[0]);
            return -1;
        }
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        if ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000 >= iMs) break;
        usleep(2000);
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    iAwaitChild(pid, sWhat);
    return -2;
}

}  // namespace

int iRunShellWithin(const std::string& sCommand, int iMs) {
    const char* argv[] = {"sh", "-c", sCommand.c_str(), nullptr};
    const int rc = iSpawnWithin("/bin/sh", false, const_cast<char* const*>(argv), iMs, "Shell command");
    if (rc == -2) {
        vVxDiagLog(DIAG_ERROR, "Shell command stopped after %d ms: %s", iMs, sCommand.c_str());
        return -1;
    }
    if (rc == 127) vVxDiagLog(DIAG_ERROR, "Shell command not found: %s", sCommand.c_str());
    return rc;
}

int iRunProgramWithin(const std::vector<std::string>& argv, int iLimitMs) {
    if (argv.empty() || argv[0].empty()) return -1;
    std::vector<char*> av;
    av.reserve(argv.size() + 1);
    for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    const int rc = iSpawnWithin(av[0], true, av.data(), iLimitMs, "Program");
    if (rc == -2) {
        vVxDiagLog(DIAG_ERROR, "Program %s still running after %d ms: stopped", argv[0].c_str(), iLimitMs);
        return -1;
    }
    if (rc == 127) vVxDiagLog(DIAG_ERROR, "Program not found: %s", argv[0].c_str());
    return rc;
}

int iRunShellInGroup(const std::string& sCommand, int iMs, ShellGroup* pGroup) {
    vEndShellGroup(pGroup);
    int st[2], ctl[2];
    if (pipe2(st, O_CLOEXEC) != 0) {
        vVxDiagLog(DIAG_ERROR, "Shell command failed to start: %m");
        return -1;
    }
    if (pipe2(ctl, O_CLOEXEC) != 0) {
        vVxDiagLog(DIAG_ERROR, "Shell command failed to start: %m");
        close(st[0]);
        close(st[1]);
        return -1;
    }
    const char* argv[] = {"sh", "-c", sCommand.c_str(), nullptr};
    char** env = environ;
    // As in iRunProgramNoWait: the caller's handlers must never run in the
    // children, so every signal stays blocked until they are defaults.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        close(st[0]);
        close(ctl[1]);
        vDefaultCaughtSignals();
        const pid_t sh = fork();
        if (sh == 0) {
            sigprocmask(SIG_SETMASK, &old, nullptr);
            execve("/bin/sh", const_cast<char* const*>(argv), env);
            _exit(127);
        }
        int s = 127 << 8;
        if (sh > 0)
            while (waitpid(sh, &s, 0) < 0 && errno == EINTR) {
            }
        (void)!write(st[1], &s, sizeof s);
        // The leader (every signal still blocked) waits for the end of the
        // group: the caller closing its end, or the caller gone.
        char b;
        while (read(ctl[0], &b, 1) < 0 && errno == EINTR) {
        }
        kill(0, SIGTERM);
        const timespec grace{0, 100000000};
        nanosleep(&grace, nullptr);
        kill(0, SIGKILL);
        _exit(0);
    }
    const int e = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(st[1]);
    close(ctl[0]);
    if (pid < 0) {
        close(st[0]);
        close(ctl[1]);
        errno = e;
        vVxDiagLog(DIAG_ERROR, "Shell command failed to start: %m");
        return -1;
    }
    // Also here, so the group exists before anything is sent to it.
    setpgid(pid, pid);
    pGroup->iLeader = pid;
    pGroup->iControl = ctl[1];

    timespec t0{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int s = 0;
    ssize_t n = -1;
    for (;;) {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        const long lLeft = iMs - ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000);
        if (lLeft <= 0) break;
        pollfd p{st[0], POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(lLeft));
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) {
            while ((n = read(st[0], &s, sizeof s)) < 0 && errno == EINTR) {
            }
        }
        break;
    }
    close(st[0]);
    if (n != static_cast<ssize_t>(sizeof s)) {
        vVxDiagLog(DIAG_ERROR, "Shell command stopped after %d ms: %s", iMs, sCommand.c_str());
        vEndShellGroup(pGroup);
        return -1;
    }
    if (WIFSIGNALED(s)) {
        vVxDiagLog(DIAG_ERROR, "Shell command killed by signal %d", WTERMSIG(s));
        return -1;
    }
    const int rc = WEXITSTATUS(s);
    if (rc == 127) vVxDiagLog(DIAG_ERROR, "Shell command not found: %s", sCommand.c_str());
    return rc;
}

void vEndShellGroup(ShellGroup* pGroup) {
    if (pGroup->iLeader < 0) return;
    const ReapHold hold;
    const pid_t g = pGroup->iLeader;
    // The leader blocks SIGTERM and outlives the others, so the group's id
    // is still ours while it is signalled.
    kill(-g, SIGTERM);
    close(pGroup->iControl);
    int st = 0;
    bool bDone = false;
    for (int i = 0; i < 100 && !bDone; ++i) {
        const pid_t r = waitpid(g, &st, WNOHANG);
        // ECHILD: it ended early and a handler took it already.
        bDone = r == g || (r < 0 && errno != EINTR);
        if (!bDone) usleep(10000);
    }
    if (!bDone) {
        kill(-g, SIGKILL);
        while (waitpid(g, &st, 0) < 0 && errno == EINTR) {
        }
    }
    pGroup->iLeader = -1;
    pGroup->iControl = -1;
}

}  // namespace saltrune
