// The tree's files created with their final mode and owner, each written in
// one call when it is closed (tree_files.hpp).
#include "build/tree_files.hpp"

#include <fcntl.h>
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "build/writers_pending.hpp"
#include "saltrune/file_record.hpp"
#include "model/model.hpp"

namespace uff {

namespace {

constexpr uid_t NO_UID = static_cast<uid_t>(-1);
constexpr gid_t NO_GID = static_cast<gid_t>(-1);
constexpr mode_t DIR_MODE = 0755;
constexpr mode_t RUN_BITS = 04 | 0111;

struct Layout {
    bool bSet = false;
    std::string R, I;
    bool boot = true;
    mode_t m = 0644;     // the UFF file's permission bits
    mode_t chan = 0644;  // the same for the channel folders, all mode bits
    uid_t uid = NO_UID;
    gid_t gid = NO_GID;
    std::string chanDir;
    bool bOwner() const { return uid != NO_UID || gid != NO_GID; }
};

Layout g_xTree;
std::unordered_set<std::string> g_setMadeDirs;
std::unordered_map<std::string, gid_t> g_mapNewGid;  // group a new file of a folder gets

// Read once per build: a umask kept for the whole process would give the
// wrong modes to a later build run under another umask.
bool g_bUmaskKnown = false;
mode_t g_uUmask = 022;

mode_t uUmask() {
    if (!g_bUmaskKnown) {
        g_uUmask = ::umask(0);
        ::umask(g_uUmask);
        g_bUmaskKnown = true;
    }
    return g_uUmask;
}

bool bEndsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Glob "*.c*" on a name that does not start with a dot.
bool bConfigName(std::string_view name) { return name.find(".c", 1) != std::string_view::npos; }

bool bChannelDirName(std::string_view name) { return name.size() == 9 && name.compare(0, 7, "Channel") == 0; }

// S<two digits><name>: runnable when it opens "#!".
bool bStartScriptName(std::string_view name) {
    return name.size() >= 4 && name[0] == 'S' && name[1] >= '0' && name[1] <= '9' && name[2] >= '0' && name[2] <= '9';
}

void vSplit(const std::string& path, std::string& dir, std::string& name) {
    const size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? "." : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// What the tree gives a file at its place. mode 0: the writer's.
struct Place {
    mode_t mode = 0;
    mode_t runMode = 0;  // taken instead when the file opens "#!"
    bool bOwn = false;
};

Place xPlace(const std::string& dir, const std::string& name, bool bSecret) {
    Place p;
    const Layout& L = g_xTree;
    if (!L.bSet) return p;
    const bool sh = bEndsWith(name, ".sh"), start = bStartScriptName(name);
    if (dir == L.R && L.boot) {
        p.bOwn = true;
        if (bConfigName(name)) p.mode = bSecret ? 0600 : L.m;
    } else if (dir == L.R || (L.boot && dir == L.I)) {
        // Without boot files the root is also the init folder.
        p.bOwn = true;
        if (bSecret)
            p.mode = 0600;
        else if (sh)
            p.mode = L.m | RUN_BITS;
        else {
            if (dir != L.R)
                p.mode = L.m | 04;
            else if (bConfigName(name))
                p.mode = L.m;
            if (start) p.runMode = L.m | RUN_BITS;
        }
    } else if (!L.chanDir.empty() && dir == L.chanDir) {
        p.bOwn = true;
        p.mode = bSecret ? 0600 : L.chan;
    }
    return p;
}

// The group a file created in dir gets: the folder's under set-group-ID.
gid_t uNewFileGid(const std::string& dir) {
    const auto it = g_mapNewGid.find(dir);
    if (it != g_mapNewGid.end()) return it->second;
    struct stat st {};
    const gid_t g = (::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_ISGID)) ? st.st_gid : ::getegid();
    g_mapNewGid.emplace(dir, g);
    return g;
}

// Owner changes fail without root; that is expected and left alone.
void vOwnFd(int fd, const std::string& dir, bool bNew) {
    const Layout& L = g_xTree;
    if (!L.bOwner()) return;
    const bool differs = !bNew || (L.uid != NO_UID && L.uid != ::geteuid()) ||
                         (L.gid != NO_GID && L.gid != uNewFileGid(dir));
    if (differs) (void)::fchown(fd, L.uid, L.gid);
}

void vOwnPath(const std::string& path) {
    const Layout& L = g_xTree;
    if (L.bOwner()) (void)::lchown(path.c_str(), L.uid, L.gid);
}

// The owner a path has against the tree's; true when a change is due.
bool bOwnerDiffers(const struct stat& st) {
    const Layout& L = g_xTree;
    return (L.uid != NO_UID && L.uid != st.st_uid) || (L.gid != NO_GID && L.gid != st.st_gid);
}

// One open file of the tree: its bytes in memory until it is closed.
struct TreeFile {
    int fd = -1;
    bool bNew = true;
    bool bAppend = false;
    mode_t runMode = 0;
    std::string bytes;
    size_t pos = 0;
};

ssize_t iCookieWrite(void* c, const char* buf, size_t n) {
    TreeFile& f = *static_cast<TreeFile*>(c);
    if (f.bAppend) f.pos = f.bytes.size();
    if (f.pos + n > f.bytes.size()) f.bytes.resize(f.pos + n);
    std::memcpy(f.bytes.data() + f.pos, buf, n);
    f.pos += n;
    return static_cast<ssize_t>(n);
}

int iCookieSeek(void* c, off64_t* off, int whence) {
    TreeFile& f = *static_cast<TreeFile*>(c);
    const off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off64_t>(f.pos)
                                                                     : static_cast<off64_t>(f.bytes.size());
    const off64_t to = base + *off;
    if (to < 0) {
        errno = EINVAL;
        return -1;
    }
    f.pos = static_cast<size_t>(to);
    *off = to;
    return 0;
}

// A start script's mode follows its first bytes, known only once it is written.
void vRunModeByHead(int fd, const TreeFile& f) {
    if (!f.runMode) return;
    char head[2] = {};
    size_t got = 0;
    if (f.bAppend && !f.bNew) {
        const ssize_t k = ::pread(fd, head, sizeof head, 0);
        got = k > 0 ? static_cast<size_t>(k) : 0;
    } else {
        got = std::min(f.bytes.size(), sizeof head);
        std::memcpy(head, f.bytes.data(), got);
    }
    if (got == 2 && head[0] == '#' && head[1] == '!') (void)::fchmod(fd, f.runMode);
}

int iCookieClose(void* c) {
    TreeFile* f = static_cast<TreeFile*>(c);
    bool ok = saltrune::bWriteFdBytes(f->fd, f->bytes.data(), f->bytes.size());
    int err = ok ? 0 : (errno ? errno : EIO);
    vRunModeByHead(f->fd, *f);
    if (::close(f->fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    delete f;
    if (ok) return 0;
    errno = err;
    return -1;
}

// Creates (or cuts) path with its place's mode and owner; -1 with errno.
int iCreate(const std::string& path, bool bAppend, mode_t writerMode, bool bSecret, int extraFlags, mode_t& runMode,
            bool& bNew) {
    std::string dir, name;
    vSplit(path, dir, name);
    bSecret = bSecret || bIsSecretFile(name);
    const Place p = xPlace(dir, name, bSecret);
    // A secret is the owner's from its first byte on.
    const mode_t mode = p.mode ? p.mode : bSecret ? 0600 : writerMode;
    const int base = O_WRONLY | O_CLOEXEC | extraFlags | (bAppend ? O_APPEND : 0);
    bNew = true;
    int fd = ::open(path.c_str(), base | O_CREAT | O_EXCL, mode ? mode : 0666);
    if (fd >= 0) {
        if (mode && (mode & uUmask())) (void)::fchmod(fd, mode);
    } else if (errno == EEXIST) {
        bNew = false;
        fd = ::open(path.c_str(), base | O_CREAT | (bAppend ? 0 : O_TRUNC), mode ? mode : 0666);
        if (fd < 0) return -1;
        // An existing file keeps its mode on open; its place's mode is set.
        if (mode && ::fchmod(fd, mode) != 0 && bSecret) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
    } else {
        return -1;
    }
    if (p.bOwn) vOwnFd(fd, dir, bNew);
    runMode = p.runMode;
    return fd;
}

}  // namespace

void vSetTreeLayout(const std::string& R, bool boot) {
    Layout L;
    L.bSet = true;
    L.R = R;
    L.boot = boot;
    L.I = boot ? R + "/init.vexil" : R;
    const FindRecord& f = S.DosFile;
    L.m = (static_cast<mode_t>(f.mode) & 0777) ? (static_cast<mode_t>(f.mode) & 0777) : 0644;
    L.chan = (f.mode & 07777) ? static_cast<mode_t>(f.mode & 07777) : 0644;
    if (f.owner[0])
        if (const passwd* pw = ::getpwnam(f.owner)) L.uid = pw->pw_uid;
    if (f.group[0])
        if (const group* gr = ::getgrnam(f.group)) L.gid = gr->gr_gid;
    g_xTree = L;
    g_setMadeDirs.clear();
    g_mapNewGid.clear();
    g_bUmaskKnown = false;

    // A root the build does not make (the working folder) is set here.
    struct stat st {};
    if (::lstat(R.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if ((st.st_mode & 07777) != DIR_MODE) (void)::chmod(R.c_str(), DIR_MODE);
    if (bOwnerDiffers(st)) vOwnPath(R);
    g_setMadeDirs.insert(R);
    // The run's own files in the working folder belong to the tree there.
    if (R != "." || !g_xTree.bOwner()) return;
    for (const char* name : {"findfirst", "UffCompiler.dbg"})
        if (::lstat(name, &st) == 0 && bOwnerDiffers(st)) vOwnPath(name);
}

void vClearTreeLayout() {
    g_xTree = Layout{};
    g_setMadeDirs.clear();
    g_mapNewGid.clear();
    g_bUmaskKnown = false;
}

void vTightenLeftSecrets(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    const int dfd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' || !bIsSecretFile(e->d_name)) continue;
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if ((st.st_mode & 07777) != 0600) (void)::fchmodat(dfd, e->d_name, 0600, 0);
    }
    ::closedir(d);
}

void vForgetTreeDirs() {
    g_setMadeDirs.clear();
    g_mapNewGid.clear();
}

void vChannelFilesBegin(const std::string& dir) { g_xTree.chanDir = dir; }
void vChannelFilesEnd() { g_xTree.chanDir.clear(); }

std::FILE* pOpenTreeFile(const std::string& path, const char* how, mode_t mode, bool bSecret) {
    const bool bAppend = how && how[0] == 'a';
    mode_t runMode = 0;
    bool bNew = true;
    const int fd = iCreate(path, bAppend, mode, bSecret, 0, runMode, bNew);
    if (fd < 0) return nullptr;
    auto* f = new TreeFile;
    f->fd = fd;
    f->bNew = bNew;
    f->bAppend = bAppend;
    f->runMode = runMode;
    static const cookie_io_functions_t kIo = {nullptr, iCookieWrite, iCookieSeek, iCookieClose};
    std::FILE* fp = ::fopencookie(f, "w", kIo);
    if (!fp) {
        const int e = errno;
        ::close(fd);
        delete f;
        errno = e;
    }
    return fp;
}

bool bWriteTreeBytes(const std::string& path, const void* data, size_t size, mode_t mode, bool bNoFollow) {
    mode_t runMode = 0;
    bool bNew = true;
    const int fd = iCreate(path, false, mode, false, bNoFollow ? O_NOFOLLOW : 0, runMode, bNew);
    if (fd < 0) return false;
    TreeFile f;
    f.bNew = bNew;
    f.runMode = runMode;
    const bool ok = saltrune::bWriteFdBytes(fd, data, size);
    if (runMode) {
        f.bytes.assign(static_cast<const char*>(data), std::min<size_t>(size, 2));
        vRunModeByHead(fd, f);
    }
    const int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}

void vMakeTreeDirOnce(const std::string& path) {
    if (!g_setMadeDirs.insert(path).second) return;
    const Layout& L = g_xTree;
    std::string dir, name;
    vSplit(path, dir, name);
    // The tree owns its root, the root's entries and the init folder's entries;
    // channel folders, the init folder and its entries are 0755 whatever they were.
    const bool bOwned = L.bSet && (path == L.R || dir == L.R || (L.boot && dir == L.I));
    const bool bModeSet = L.bSet && (path == L.R || path == L.I || (dir == L.R && bChannelDirName(name)) ||
                                     (L.boot && dir == L.I));
    if (::mkdir(path.c_str(), DIR_MODE) == 0) {
        if (DIR_MODE & uUmask()) (void)::chmod(path.c_str(), DIR_MODE);
        if (bOwned && L.bOwner()) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && bOwnerDiffers(st)) vOwnPath(path);
        }
        return;
    }
    if (errno != EEXIST) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (bModeSet && (st.st_mode & 07777) != DIR_MODE) (void)::chmod(path.c_str(), DIR_MODE);
    if (bOwned && bOwnerDiffers(st)) vOwnPath(path);
}

bool bTreeOwnsPath(const std::string& path) {
    std::string dir, name;
    vSplit(path, dir, name);
    return g_xTree.bOwner() && xPlace(dir, name, bIsSecretFile(name)).bOwn;
}

}  // namespace uff
