// Captures the diagnostic lines a piece of code writes (the channel is
// opened with LOG_PERROR, so each line also goes to standard error).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "saltrune/diag.hpp"

inline void vOpenCapturedDiag(const char* sName) {
    setenv("SALTRUNE_DIAG_STDERR", "1", 1);
    vVxDiagInit(sName);
}

// Lines written while f runs, without the "NAME: " prefix.
template <class F>
std::vector<std::string> captureDiag(const std::string& sName, F f) {
    char tmpl[] = "/tmp/diagcapXXXXXX";
    const int fd = mkstemp(tmpl);
    unlink(tmpl);
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(fd, 2);
    f();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string all;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    close(fd);
    std::vector<std::string> lines;
    const std::string head = sName + ": ";
    size_t pos = 0;
    for (size_t nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        std::string l = all.substr(pos, nl - pos);
        if (l.rfind(head, 0) == 0) l = l.substr(head.size());
        lines.push_back(l);
    }
    return lines;
}
