// The start-up log of a module run as root: "/tmp/saltrune/<name>.log",
// made afresh with O_EXCL|O_NOFOLLOW so that nobody can aim it elsewhere
// with a link planted under a predictable name.
#pragma once

#include <cstdio>
#include <string>

class StartupLog {
public:
    explicit StartupLog(const char* sName);
    ~StartupLog() { close(); }
    void printf(const char* sFormat, ...) __attribute__((format(printf, 2, 3)));
    void close();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    FILE* fp_ = nullptr;
};
