#include "system_io.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>

#include "saltrune/msqid.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/queue_status.hpp"
#include "saltrune/wall_clock.hpp"

namespace rbepub {

namespace {
// A waiting send gives a full queue this long to make room.
constexpr int SEND_WAIT_MS = 10000;
constexpr size_t COPY_MAX = 16u << 20;

void vNap(long lNs) {
    timespec t{lNs / 1000000000L, lNs % 1000000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

bool bWriteAll(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t k = write(fd, bytes.data() + done, bytes.size() - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += static_cast<size_t>(k);
    }
    return true;
}
}  // namespace

int SystemIo::iSend(int32_t iQid, const ModuleMessage& m, size_t uLen, bool bWait) {
    for (int waited = 0;; waited += 10) {
        if (saltrune::iMsgSend(iQid, &m, uLen, false) == 0) return 0;
        if (!bWait || (errno != EAGAIN && errno != EINTR) || waited >= SEND_WAIT_MS) return -1;
        vNap(10 * 1000000L);
    }
}

ssize_t SystemIo::lRecv(ModuleMessage& m, size_t uLimit, long lType, bool bNoWait, int iWaitMs) {
    if (bNoWait) return saltrune::lMsgRecv(iOwn_, &m, uLimit, lType, true);
    return saltrune::lMsgRecvWithin(iOwn_, &m, uLimit, lType, iWaitMs);
}

int SystemIo::iQueueDepth(int32_t iQid) {
    int32_t n = 0;
    return lPendingMsgs(iQid, &n) == 0 ? static_cast<int>(n) : -1;
}

int32_t SystemIo::iRootQid() { return MSQID_Get_Root(); }
int32_t SystemIo::iFindRoot(const char* sName) { return MSQID_Find_Root(sName); }
int32_t SystemIo::iFindChannel(int iChannel, const char* sName) { return MyMSQID_Find_Channel(iChannel, sName); }

timeval SystemIo::tvNow() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv;
}

int SystemIo::iSetClock(const timeval& tv) { return saltrune::iSetWallClock(tv); }
void SystemIo::vSleepMs(uint32_t uMs) { vNap(static_cast<long>(uMs) * 1000000L); }
void SystemIo::vSleepUs(uint32_t uUs) { vNap(static_cast<long>(uUs) * 1000L); }

int SystemIo::iWriteFile(const std::string& sPath, std::span<const uint8_t> bytes, mode_t mode, bool bGroupSaltrune) {
    // Written aside under a hidden name and renamed into place: a reader of
    // the folder never sees half a file.
    const size_t slash = sPath.rfind('/');
    const std::string sTmp = slash == std::string::npos ? "." + sPath + ".part"
                                                        : sPath.substr(0, slash + 1) + "." + sPath.substr(slash + 1) + ".part";
    unlink(sTmp.c_str());
    const int fd = open(sTmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return -1;
    bool ok = bWriteAll(fd, bytes) && fchmod(fd, mode) == 0;
    if (ok && bGroupSaltrune) {
        if (const group* g = getgrnam("saltrune")) {
            if (fchown(fd, static_cast<uid_t>(-1), g->gr_gid) != 0) {
                // Kept with the writer's group.
            }
        }
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(sTmp.c_str(), sPath.c_str()) != 0) {
        unlink(sTmp.c_str());
        return -1;
    }
    return 0;
}

int SystemIo::iCopyFile(const std::string& sFrom, const std::string& sTo) {
    std::string text;
    if (!bReadText(sFrom, text, COPY_MAX)) return -1;
    return iWriteFile(sTo, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0644,
                      false);
}

bool SystemIo::bFileExists(const std::string& sPath) {
    struct stat st{};
    return stat(sPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int SystemIo::iRemoveFile(const std::string& sPath) { return ::unlink(sPath.c_str()); }

bool SystemIo::bReadText(const std::string& sPath, std::string& sOut, size_t uMax) {
    const int fd = open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    sOut.clear();
    char buf[4096];
    for (;;) {
        const ssize_t k = read(fd, buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) {
            close(fd);
            return false;
        }
        if (k == 0) break;
        sOut.append(buf, static_cast<size_t>(k));
        if (sOut.size() > uMax) {
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

int SystemIo::iRunProgram(const std::vector<std::string>& argv) { return saltrune::iRunProgram(argv); }

int32_t SystemIo::iUtfSegment(size_t uBytes) { return shm_.iSegment(uBytes); }
void SystemIo::vReleaseUtfSegment() { shm_.vRelease(); }

void SystemIo::vEnd(int iStatus) {
    saltrune::iQueueRemove(iOwn_);
    std::fflush(nullptr);
    _exit(iStatus);
}

}  // namespace rbepub
