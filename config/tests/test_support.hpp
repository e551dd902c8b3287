// Small helpers shared by the compiler's unit tests.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

namespace uff_test {

// The whole content of an open file.
inline std::string sReadAll(std::FILE* f) {
    std::fflush(f);
    std::string s;
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

inline size_t uCount(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

inline std::string sNoCr(std::string s) {
    std::erase(s, '\r');
    return s;
}

// What the console writes to fd 1 while it lives, without carriage returns.
class Capture {
public:
    Capture() {
        std::fflush(nullptr);
        tmp_ = std::tmpfile();
        saved_ = ::dup(1);
        ::dup2(::fileno(tmp_), 1);
    }
    ~Capture() {
        vRestore();
        std::fclose(tmp_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::string sText() {
        vRestore();
        return sNoCr(sReadAll(tmp_));
    }

private:
    void vRestore() {
        if (saved_ < 0) return;
        std::fflush(nullptr);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* tmp_ = nullptr;
    int saved_ = -1;
};

}  // namespace uff_test
