/*
 * Keeps append-only text files near a size bound. The size is tested before the write, so a file
 * can pass the bound by the last text; the next call then empties it and starts it again with an
 * optional first line. A second entry only empties a regular file by its path.
 */
#include "saltrune/bounded_log.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace saltrune {

namespace {

int iWriteAll(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        s.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

}  // namespace

int iAppendBounded(const std::string& sPath, std::string_view sText, long lBound, const char* sRestart) {
    const int fd = ::open(sPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return -1;
    struct stat st {};
    int rc = fstat(fd, &st);
    // O_APPEND writes at the end, which the truncation moves to 0.
    if (rc == 0 && st.st_size > lBound) {
        // A size equal to the bound still appends: with lBound 1000, 1000 bytes stay and 1001 are
        // cut.
        rc = ftruncate(fd, 0);
        if (rc == 0 && sRestart) rc = iWriteAll(fd, std::string(sRestart) + "\n");
    }
    if (rc == 0) rc = iWriteAll(fd, sText);
    // close may change errno, so the first failure's value is kept for the caller.
    const int e = errno;
    if (::close(fd) != 0 && rc == 0) return -1;
    errno = e;
    return rc;
}

bool bRestartIfOver(const std::string& sPath, long lBound) {
    struct stat st {};
    if (::stat(sPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= lBound) return false;
    return ::truncate(sPath.c_str(), 0) == 0;
}

}  // namespace saltrune
