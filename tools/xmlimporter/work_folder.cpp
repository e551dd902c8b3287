/*
 * Empties and recreates one folder, then stores, lists and loads files in it. bPrepare must
 * succeed first: it leaves the open folder in iDir_, and the later operations name their files
 * relative to that descriptor. Links are refused or removed as entries, never followed. Failures
 * come back as false or -1 with errno kept across the clean-up calls, so that callers can print
 * it.
 */
#include "work_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>

#include "saltrune/file_record.hpp"

namespace xmlimporter {

namespace {

// Each level of the recursion holds an open descriptor and a stack frame, so depth has to be
// bounded. The top folder is depth 0, and a folder at depth 64 fails with ELOOP.
constexpr int MAX_DEPTH = 64;

int iFail(int e) {
    errno = e;
    return -1;
}

// Names of a folder's entries, "." and ".." left out; the descriptor stays open.
bool bNames(int iDirFd, std::vector<std::string>& names) {
    // closedir closes the descriptor it was given, so a duplicate is handed over. The duplicate
    // shares its read position with iDirFd, hence the rewind: without it a second listing would
    // start at the end and find nothing.
    const int fd = ::dup(iDirFd);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return false;
    }
    ::rewinddir(d);
    // readdir returns null both at the end and on an error; only an errno cleared before each call
    // tells them apart.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        errno = 0;
    }
    const int e = errno;
    ::closedir(d);
    errno = e;
    return e == 0;
}

// Removes depth first, as a folder can be unlinked only when empty. Each step works from the
// parent's descriptor and a single name, not from a full path.
int iRemoveAt(int iParentFd, const char* sName, dev_t dev, int iDepth) {
    struct stat st;
    // An entry that is already gone counts as removed, so preparing a folder that never existed
    // succeeds.
    if (::fstatat(iParentFd, sName, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(iParentFd, sName, 0);
    if (iDepth >= MAX_DEPTH) return iFail(ELOOP);
    // dev is compared only below the top, where it is the device of the enclosing folder;
    // iRemoveEntry has none to pass.
    if (iDepth > 0 && st.st_dev != dev) return iFail(EXDEV);  // a mount inside: not ours to empty
    const int fd = ::openat(iParentFd, sName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    // The folder opened must be the one looked at, not one swapped in since.
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        ::close(fd);
        return iFail(EAGAIN);
    }
    // All names are read before the first removal, so deleting does not disturb the directory
    // reading. After a failure the remaining names are skipped, but what was removed stays
    // removed.
    std::vector<std::string> names;
    int rc = bNames(fd, names) ? 0 : -1;
    for (const std::string& n : names)
        if (rc == 0) rc = iRemoveAt(fd, n.c_str(), st.st_dev, iDepth + 1);
    const int e = errno;
    ::close(fd);
    if (rc != 0) return iFail(e);
    return ::unlinkat(iParentFd, sName, AT_REMOVEDIR);
}

}  // namespace

int iRemoveEntry(int iParentFd, const char* sName) { return iRemoveAt(iParentFd, sName, 0, 0); }

WorkFolder::~WorkFolder() {
    if (iDir_ >= 0) ::close(iDir_);
}

bool WorkFolder::bPrepare(const std::string& sParent, const std::string& sName, std::FILE* out) {
    sFolder_ = sParent + "/" + sName;
    const int parent = ::open(sParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        std::fprintf(out, "ERROR: Could not open %s: %m\n", sParent.c_str());
        return false;
    }
    bool ok = false;
    if (iRemoveEntry(parent, sName.c_str()) != 0) {
        std::fprintf(out, "ERROR: Could not remove %s: %m\n", sFolder_.c_str());
    } else if (::mkdirat(parent, sName.c_str(), 0755) != 0) {
        std::fprintf(out, "ERROR: Could not create %s: %m\n", sFolder_.c_str());
    } else {
        // mkdirat fails if the name exists, so a folder was just created here; O_NOFOLLOW refuses
        // a link put in its place since. If this fails, iDir_ stays -1.
        iDir_ = ::openat(parent, sName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (iDir_ < 0) std::fprintf(out, "ERROR: Could not open %s: %m\n", sFolder_.c_str());
        ok = iDir_ >= 0;
    }
    ::close(parent);
    return ok;
}

bool WorkFolder::bCreate(const std::string& sName) {
    const int fd = ::openat(iDir_, sName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// A failed save leaves a file already stored as sName untouched, because only the rename replaces
// it. If sName is a link, the rename replaces the link and not its target.
bool WorkFolder::bSave(const std::string& sName, std::span<const uint8_t> data, bool bDurable) {
    // Written beside it under a dot name (never listed) and renamed into place.
    const std::string tmp = "." + sName + ".tmp";
    const int fd = ::openat(iDir_, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // The sync comes before the rename, so a durable file gets its final name only once its bytes
    // have been flushed.
    bool ok = saltrune::bWriteFdBytes(fd, data.data(), data.size()) && (!bDurable || ::fsync(fd) == 0);
    int e = errno;
    // close can report a late write error, which must stop the rename; after an earlier failure
    // the first errno is kept.
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && ::renameat(iDir_, tmp.c_str(), iDir_, sName.c_str()) == 0) return true;
    if (ok) e = errno;
    ::unlinkat(iDir_, tmp.c_str(), 0);
    errno = e;
    return false;
}

bool WorkFolder::bRemove(const std::string& sName) { return ::unlinkat(iDir_, sName.c_str(), 0) == 0; }

std::vector<std::string> WorkFolder::vList() {
    std::vector<std::string> all, files;
    bNames(iDir_, all);
    for (const std::string& n : all) {
        struct stat st;
        // The entry itself is examined, so a link to a regular file is left out, as are folders.
        if (n[0] != '.' && ::fstatat(iDir_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            files.push_back(n);
    }
    std::sort(files.begin(), files.end());  // char_traits<char> compares as unsigned bytes
    return files;
}

// out is to be used only when this returns true, since a read error can leave it partly filled.
// The checks use the opened descriptor, so they hold for the very file that is read.
bool WorkFolder::bLoad(const std::string& sName, std::vector<uint8_t>& out) {
    const int fd = ::openat(iDir_, sName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    int e = 0;
    if (::fstat(fd, &st) != 0) e = errno;
    else if (!S_ISREG(st.st_mode)) e = EINVAL;
    else if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) e = EFBIG;
    if (e) {
        ::close(fd);
        errno = e;
        return false;
    }
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        // A signal before any byte arrived is no error; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            e = errno;
            ::close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;  // cut since it was looked at
        done += static_cast<size_t>(n);
    }
    // If the file ended early, this drops the zero bytes that the first resize added past the data
    // read.
    out.resize(done);
    ::close(fd);
    return true;
}

}  // namespace xmlimporter
