#include "saltrune/paths.hpp"

#include <cerrno>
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
bool bAwaitReaped(pid_t pid, int* pStatus) {
    for (int i = 0; i < 1000; ++i) {
        if (bReapedStatus(pid, pStatus)) return true;
        usleep(100);
    }
    return false;
}
}  // namespace

int iRunShell(const std::string& sCommand) {
    // Like system(), but a SIGCHLD handler on another thread may reap the
    // shell before we do; its status is then taken from what it kept.
    const char* argv[] = {"sh", "-c", sCommand.c_str(), nullptr};
    pid_t pid;
    if (int rc = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ)) {
        errno = rc;
        vVxDiagLog(DIAG_ERROR, "Shell command failed to start: %m");
        return -1;
    }
    int st = 0;
    for (;;) {
        if (waitpid(pid, &st, 0) == pid) break;
        if (errno == EINTR) continue;
        // Reaped by the handler, which may still be storing the status.
        if (errno == ECHILD && bAwaitReaped(pid, &st)) break;
        vVxDiagLog(DIAG_ERROR, "Shell command status lost: %m");
        return -1;
    }
    if (WIFSIGNALED(st)) {
        vVxDiagLog(DIAG_ERROR, "Shell command killed by signal %d", WTERMSIG(st));
        return -1;
    }
    int rc = WEXITSTATUS(st);
    if (rc == 127) vVxDiagLog(DIAG_ERROR, "Shell command not found: %s", sCommand.c_str());
    return rc;
}

}  // namespace saltrune
