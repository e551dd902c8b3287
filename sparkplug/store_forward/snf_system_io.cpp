/*
 * Carries out the module's file, folder, TCP table and calendar work through direct system calls
 * and holds no state between them. An append runs through iOpenAppend, iAppend and vClose, and the
 * caller owns the descriptor in between. Failures of the file calls come back as -1 or false.
 */
#include "snf_system_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "saltrune/folder_list.hpp"
#include "saltrune/sys_path.hpp"

namespace snf {

int SystemExtraIo::iOpenAppend(const std::string& sPath) {
    if (sPath.empty()) return -1;
    // O_APPEND puts each write at the file's current end, and O_NOFOLLOW makes the open fail when
    // the last part of the path is a symbolic link.
    return open(sPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

int SystemExtraIo::iAppend(int iHandle, std::string_view sText) {
    size_t done = 0;
    // write may take less than asked: if 60 of 100 bytes went out, the next pass sends the 40 from
    // offset 60.
    while (done < sText.size()) {
        const ssize_t k = write(iHandle, sText.data() + done, sText.size() - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return -1;
        done += static_cast<size_t>(k);
    }
    return 0;
}

void SystemExtraIo::vClose(int iHandle) {
    if (iHandle >= 0) close(iHandle);
}

int SystemExtraIo::iMakeDir(const std::string& sPath) {
    if (mkdir(sPath.c_str(), 0755) == 0) return 0;
    struct stat st {};
    // EEXIST also comes for a plain file of that name, so only a folder counts as success.
    return errno == EEXIST && stat(sPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

std::vector<std::string> SystemExtraIo::vListDir(const std::string& sDir) {
    return saltrune::vFolderNames(sDir);
}

bool SystemExtraIo::bReadTail(const std::string& sPath, size_t uMax, std::string& sOut) {
    sOut.clear();
    const int fd = open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        // A 2000-byte file with uMax 512 is read from offset 1488, a file of up to 512 bytes from
        // 0.
        const off_t from = st.st_size > static_cast<off_t>(uMax) ? st.st_size - static_cast<off_t>(uMax) : 0;
        sOut.resize(static_cast<size_t>(st.st_size - from));
        const ssize_t k = pread(fd, sOut.data(), sOut.size(), from);
        ok = k >= 0;
        sOut.resize(ok ? static_cast<size_t>(k) : 0);
    }
    close(fd);
    return ok;
}

int SystemExtraIo::iUnlink(const std::string& sPath) { return unlink(sPath.c_str()); }

bool SystemExtraIo::bTcpTable(std::vector<saltrune::TcpEntry>& out) {
    // Under a scratch root the tables are the root's own when it has them.
    const std::string v4 = saltrune::sSysPath("/proc/net/tcp"), v6 = saltrune::sSysPath("/proc/net/tcp6");
    if (access(v4.c_str(), R_OK) == 0 || access(v6.c_str(), R_OK) == 0) return saltrune::bReadTcpTables(out, v4, v6);
    return saltrune::bReadTcpTables(out);
}

std::tm SystemExtraIo::tmLocal(time_t t) {
    std::tm d {};
    localtime_r(&t, &d);
    return d;
}

}  // namespace snf
