// Captures the diagnostic lines a piece of code writes (with
// SALTRUNE_DIAG_STDERR=1 each line is copied onto standard error as
// "YYYY-MM-DD hh:mm:ss.mmm <priority> NAME: text").
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

inline void vOpenCapturedDiag(const char* sName) {
    setenv("SALTRUNE_DIAG_STDERR", "1", 1);
    vVxDiagInit(sName);
}

// The same with every level and every category on.
inline void vOpenCapturedDiagAll(const char* sName) {
    static uint8_t abMask[DIAG_MASK_BYTES];
    vOpenCapturedDiag(sName);
    vVxDiagSet(DIAG_DUMP);
    _lDiagLevel = DIAG_DUMP;
    for (uint8_t& b : abMask) b = 0xFF;
    _pDiagMask = abMask;
}

// What f writes on standard error, whole lines as written. The per-format
// limiter starts afresh, so each capture sees its own first lines.
template <class F>
std::vector<std::string> captureStderrLines(F f) {
    saltrune::xDiagEachTable().vClear();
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
    size_t pos = 0;
    for (size_t nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(all.substr(pos, nl - pos));
    return lines;
}

// Lines written while f runs, without the time stamp, priority and "NAME: ".
template <class F>
std::vector<std::string> captureDiag(const std::string& sName, F f) {
    std::vector<std::string> lines = captureStderrLines(f);
    const std::string head = " " + sName + ": ";
    for (std::string& l : lines) {
        const size_t at = l.find(head);
        if (at != std::string::npos) l = l.substr(at + head.size());
    }
    return lines;
}
