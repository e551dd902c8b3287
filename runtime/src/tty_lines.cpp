/*
 * Reads and sets modem control lines on terminal descriptors, falling back to a small NAME=0/1
 * text file when the driver has no modem lines. vTtyLinesAttach ties a descriptor to its file;
 * after that, the get and set calls try the ioctl first and use the file only when it fails with
 * ENOTTY or EINVAL. One mutex guards the descriptor map and another the files; the map's is
 * released before a file is touched, so they are never held together. wTtysRead and wTtysWrite sit
 * on top and log failures.
 */
#include "saltrune/serial/tty_lines.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "saltrune/diag.hpp"

namespace saltrune {

namespace {

// Ties a key in the file to its TIOCM bit. The parser and the writer both walk this table, so a
// line added there is read and written alike.
struct LineName {
    std::string_view sName;
    int iBit;
};
// The file's order.
constexpr LineName kLines[] = {{"RTS", TIOCM_RTS}, {"DTR", TIOCM_DTR}, {"CTS", TIOCM_CTS},
                               {"DCD", TIOCM_CAR}, {"DSR", TIOCM_DSR}, {"RI", TIOCM_RNG}};
constexpr size_t kLinesFileMax = 64 * 1024;  // the file is a few lines; more is ignored

// Serialises read-modify-write of line files within the process. Never
// destroyed: a module thread may still be on a port while exit runs.
std::mutex& linesFileLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Maps each attached descriptor to its file's path; paths may be touched only while m is held.
struct Attached {
    std::mutex m;
    std::unordered_map<int, std::string> paths;
};
Attached& attached() {
    static Attached* a = new Attached;
    return *a;
}

// Dropping '\r' as well lets files with CRLF endings parse. All-blank input gives an empty view.
std::string_view svTrim(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Unknown keys and values that are not whole numbers are ignored.
int iParseLines(std::string_view text) {
    // Lines the text does not name stay off, and a repeated key takes its last valid value:
    // "RTS=1" followed by "RTS=0" ends off.
    int iLines = 0;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = svTrim(line.substr(0, eq));
        const std::string_view val = svTrim(line.substr(eq + 1));
        long long v = 0;
        auto [end, ec] = std::from_chars(val.data(), val.data() + val.size(), v);
        // The number must use up the whole value, so "1x" is skipped, as is one too large for long
        // long. Any non-zero number, even -1, means on.
        if (val.empty() || ec != std::errc() || end != val.data() + val.size()) continue;
        for (const LineName& l : kLines) {
            if (key != l.sName) continue;
            if (v != 0) iLines |= l.iBit;
            else iLines &= ~l.iBit;
        }
    }
    return iLines;
}

ssize_t lReadRetry(int fd, void* p, size_t n) {
    ssize_t r;
    do {
        r = ::read(fd, p, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

int iReadUnlocked(const std::string& sPath, int* piLines) {
    *piLines = 0;
    // Non-blocking, so a FIFO put in its place cannot stall the port.
    const int fd = ::open(sPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // A file that does not exist yet reads as all lines off, not as an error.
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    struct stat st{};
    int e = 0;
    // The check is made on the open descriptor, so it covers the very file that is read next.
    if (fstat(fd, &st) < 0)
        e = errno;
    else if (!S_ISREG(st.st_mode))
        e = EINVAL;
    if (e) {
        ::close(fd);
        // close may overwrite errno, so the first failure's code is put back for the caller.
        errno = e;
        return -1;
    }
    std::string text(kLinesFileMax, '\0');
    size_t n = 0;
    // A read may return less than asked, so the loop runs until end of file or a full buffer.
    while (n < text.size()) {
        const ssize_t r = lReadRetry(fd, text.data() + n, text.size() - n);
        if (r < 0) {
            e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        if (r == 0) break;
        n += static_cast<size_t>(r);
    }
    ::close(fd);
    text.resize(n);
    *piLines = iParseLines(text);
    return 0;
}

// Writes every line in kLines, not just the changed ones: with only TIOCM_DTR set the text starts
// "RTS=0", "DTR=1", "CTS=0".
int iWriteUnlocked(const std::string& sPath, int iLines) {
    std::string text;
    for (const LineName& l : kLines) {
        text += l.sName;
        text += (iLines & l.iBit) ? "=1\n" : "=0\n";
    }
    // The temporary file sits in the same directory, so rename can replace the old one in a single
    // step and a reader sees either the old or the new text whole.
    std::string sTmp = sPath + ".XXXXXX";
    const int fd = mkostemp(sTmp.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    // mkostemp creates the file for its owner alone; this lets other users read it, whatever the
    // umask.
    bool ok = fchmod(fd, 0644) == 0;
    size_t n = 0;
    while (ok && n < text.size()) {
        const ssize_t w = ::write(fd, text.data() + n, text.size() - n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        n += static_cast<size_t>(w);
    }
    int e = errno;
    // A write error may surface only at close, so this too must prevent the rename and keep the
    // old file.
    if (::close(fd) < 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && ::rename(sTmp.c_str(), sPath.c_str()) == 0) return 0;
    // ok still being true here means that the rename itself failed.
    if (ok) e = errno;
    ::unlink(sTmp.c_str());
    errno = e;
    return -1;
}

// Modem ioctls that a pty answers with "not supported".
bool bNoModemLines(int e) { return e == ENOTTY || e == EINVAL; }

}  // namespace

int iReadLinesFile(const std::string& sPath, int* piLines) {
    if (!piLines) {
        errno = EFAULT;
        return -1;
    }
    std::lock_guard<std::mutex> lk(linesFileLock());
    return iReadUnlocked(sPath, piLines);
}

int iSetLinesFile(const std::string& sPath, int iMask, bool bOn) {
    // Held across both read and write, so two threads setting different lines cannot undo each
    // other. The unlocked helpers are used because this mutex cannot be taken twice by one thread.
    std::lock_guard<std::mutex> lk(linesFileLock());
    int iLines = 0;
    // An unreadable old file cannot keep the other lines; the ones being set
    // still have to reach the file, so start from all lines off.
    if (iReadUnlocked(sPath, &iLines) < 0) iLines = 0;
    iLines = bOn ? (iLines | iMask) : (iLines & ~iMask);
    return iWriteUnlocked(sPath, iLines);
}

void vTtyLinesAttach(int fd, const std::string& sLinesPath) {
    Attached& a = attached();
    std::lock_guard<std::mutex> lk(a.m);
    a.paths[fd] = sLinesPath;  // a reused descriptor number starts clean
}

void vTtyLinesDetach(int fd) {
    Attached& a = attached();
    std::lock_guard<std::mutex> lk(a.m);
    a.paths.erase(fd);
}

// Returns a copy, which stays valid if another thread detaches the descriptor. Empty means not
// attached.
std::string sTtyLinesPath(int fd) {
    Attached& a = attached();
    std::lock_guard<std::mutex> lk(a.m);
    auto it = a.paths.find(fd);
    return it == a.paths.end() ? std::string() : it->second;
}

int iTtyGetLines(int fd, int* piLines) {
    if (!piLines) {
        errno = EFAULT;
        return -1;
    }
    if (ioctl(fd, TIOCMGET, piLines) == 0) return 0;
    // Saved at once, since the path lookup may change errno.
    const int e = errno;
    const std::string sPath = bNoModemLines(e) ? sTtyLinesPath(fd) : std::string();
    if (sPath.empty()) {
        errno = e;  // not a port with a side file: TIOCMGET's reason stands
        return -1;
    }
    return iReadLinesFile(sPath, piLines);
}

int iTtySetLines(int fd, int iMask, bool bOn) {
    int bits = iMask;
    // These requests touch only the mask's lines, so no earlier read is needed.
    if (ioctl(fd, bOn ? TIOCMBIS : TIOCMBIC, &bits) == 0) return 0;
    const int e = errno;
    const std::string sPath = bNoModemLines(e) ? sTtyLinesPath(fd) : std::string();
    if (sPath.empty()) {
        errno = e;
        return -1;
    }
    return iSetLinesFile(sPath, iMask, bOn);
}

}  // namespace saltrune

int wTtysRead(int iMask, int fd) {
    if (fd <= 0) {
        vVxDiagLog(DIAG_ERROR, "TtysRead Handle=%d", fd);
        return -1;
    }
    int lines = 0;
    if (saltrune::iTtyGetLines(fd, &lines) != 0) {
        vVxDiagLog(DIAG_ERROR, "ioctl GET error %m");
        return -1;
    }
    // Zero means that all the asked lines are off; -1 is kept for failure.
    return lines & iMask;
}

int wTtysWrite(int iMask, int fd, int bOn) {
    if (fd <= 0) {
        vVxDiagLog(DIAG_ERROR, "TtysWrite Handle %d", fd);
        return -1;
    }
    // TIOCMSET replaces the whole set, so the current lines are read first and merged with the
    // mask.
    int lines = 0;
    if (saltrune::iTtyGetLines(fd, &lines) != 0) {
        vVxDiagLog(DIAG_ERROR, "ioctl GET %m");
        return -1;
    }
    if (bOn) lines |= iMask;
    else lines &= ~iMask;
    if (ioctl(fd, TIOCMSET, &lines) == 0) return 0;
    // A line with a side file changes only the mask's lines there.
    const std::string sPath = saltrune::bNoModemLines(errno) ? saltrune::sTtyLinesPath(fd) : std::string();
    // The merged value is not used for the file: iSetLinesFile rereads it under the lock, keeping
    // changes made since the read above.
    if (sPath.empty() || saltrune::iSetLinesFile(sPath, iMask, bOn != 0) != 0) {
        vVxDiagLog(DIAG_ERROR, "ioctl SET %m");
        return -1;
    }
    return 0;
}
