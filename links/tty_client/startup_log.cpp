/*
 * Opens a fresh log file in the constructor and writes to it through fp_. When a step of the
 * opening fails, fp_ stays null and printf and close do nothing, so callers need no check.
 */
#include "startup_log.hpp"

#include <cstdarg>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "saltrune/sys_path.hpp"

StartupLog::StartupLog(const char* sName) {
    std::string name = sName ? sName : "module";
    // Keeps the file inside the folder: "a/b" becomes "a_b".
    for (char& c : name)
        if (c == '/') c = '_';
    const std::string dir = saltrune::sSysPath("/tmp/saltrune");
    mkdir(dir.c_str(), 0755);
    struct stat st{};
    // The folder must be a real one of ours, not a link someone put there.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return;
    path_ = dir + "/" + name + ".log";
    // O_EXCL refuses an existing name, so the log of an earlier run has to go first.
    unlink(path_.c_str());
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    fp_ = fdopen(fd, "w");
    // Without a stream nothing else owns the descriptor.
    if (!fp_) ::close(fd);
}

void StartupLog::printf(const char* sFormat, ...) {
    if (!fp_) return;
    va_list ap;
    va_start(ap, sFormat);
    std::vfprintf(fp_, sFormat, ap);
    va_end(ap);
}

void StartupLog::close() {
    if (fp_) std::fclose(fp_);
    fp_ = nullptr;
}
