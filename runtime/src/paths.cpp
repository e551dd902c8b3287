#include "saltrune/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

#include "saltrune/diag.hpp"

namespace saltrune {

std::string sSysRoot() {
    const char* r = std::getenv("SALTRUNE_ROOT");
    if (!r || !*r) return {};
    std::string s(r);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s == "/" ? std::string() : s;
}

std::string sSysPath(std::string_view sAbsolute) {
    if (sAbsolute.empty() || sAbsolute.front() != '/') return std::string(sAbsolute);
    return sSysRoot() + std::string(sAbsolute);
}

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

int iRunShell(const std::string& sCommand) {
    int st = std::system(sCommand.c_str());
    if (st == -1) {
        vVxDiagLog(DIAG_ERROR, "Shell command failed to start: %m");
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
