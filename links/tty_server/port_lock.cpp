/*
 * Keeps a queue of process ids in a file, where the process in the first slot holds the port.
 * iTake joins through bStep and looks again every few milliseconds until its own id is first;
 * iGive and vClose leave. The flock covers just one reading or rewriting of the queue, so holding
 * the port rests on the slot, not on the flock. iOpen has to succeed before a place can be taken.
 */
#include "port_lock.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "saltrune/rtos.hpp"

namespace tserv {

namespace {

void vPauseMs(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// A process that ended holds no place: gone, or a zombie its parent has
// not reaped yet.
bool bAlive(int32_t pid) {
    // kill reads 0 and negative numbers as process groups, so they must not reach it.
    if (pid <= 0) return false;
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    char s[48];
    std::snprintf(s, sizeof s, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(s, "re");
    // If the state can't be read the process counts as living, so a working holder is not dropped.
    if (!f) return true;
    char b[512];
    const size_t n = std::fread(b, 1, sizeof b - 1, f);
    std::fclose(f);
    b[n] = 0;
    // The last ')' is sought because the name may contain one itself: "12 (a) b) Z" still yields
    // Z.
    const char* p = std::strrchr(b, ')');  // the state follows the command's name
    return !(p && p[1] == ' ' && (p[2] == 'Z' || p[2] == 'X'));
}

// The file's lock for one step: short, but bounded (a stopped holder).
bool bLockFile(int fd) {
    const int64_t lEnd = llMonoMs() + 2000;
    // A plain LOCK_EX could wait without limit; trying in 1 ms steps keeps the 2 second bound.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (llMonoMs() >= lEnd) {
            errno = ETIMEDOUT;
            return false;
        }
        vPauseMs(1);
    }
    return true;
}

}  // namespace

int PortLock::iOpen(const std::string& sPath) {
    vClose();
    // Opened in the connection process: a descriptor of its own, never the listener's.
    iFd_ = ::open(sPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return iFd_ >= 0 ? 0 : -1;
}

void PortLock::vClose() {
    if (iFd_ < 0) return;
    // Leaving the queue needs the descriptor, so it comes before the close.
    if (bHeld_) iGive();
    ::close(iFd_);
    iFd_ = -1;
}

bool PortLock::bStep(Step e, int32_t* pHead) {
    if (iFd_ < 0 || !bLockFile(iFd_)) return false;
    int32_t a[SLOTS] = {};
    // A new file is empty and reads as 0 bytes; the zeroed array then stands for an empty queue.
    const ssize_t r = ::pread(iFd_, a, sizeof a, 0);
    bool bOk = r >= 0;
    const int32_t me = static_cast<int32_t>(getpid());
    int32_t b[SLOTS] = {};
    int n = 0;
    bool bIn = false;
    // Copies the living ids in order and closes the gaps. With 70, 80 in the file, 70 ended and 90
    // joining, b becomes 80, 90. An own id already queued keeps its place, and a second one is
    // dropped.
    for (int i = 0; bOk && i < SLOTS; ++i) {
        if (a[i] == 0 || !bAlive(a[i])) continue;
        if (a[i] == me) {
            if (e == Step::Leave || bIn) continue;
            bIn = true;
        }
        b[n++] = a[i];
    }
    if (bOk && e == Step::Join && !bIn) {
        if (n == SLOTS) {
            errno = ENOSPC;
            bOk = false;
        } else {
            b[n++] = me;
        }
    }
    // Written only when something changed, so waiting processes that merely look do not rewrite
    // the file.
    if (bOk && std::memcmp(a, b, sizeof a) != 0) bOk = ::pwrite(iFd_, b, sizeof b, 0) == static_cast<ssize_t>(sizeof b);
    const int e2 = errno;
    flock(iFd_, LOCK_UN);
    errno = e2;
    if (pHead) *pHead = n > 0 ? b[0] : 0;
    return bOk;
}

int PortLock::iTake(int64_t lBoundMs) {
    if (bHeld_) return 0;
    const int32_t me = static_cast<int32_t>(getpid());
    const int64_t lEnd = llMonoMs() + lBoundMs;
    int32_t head = 0;
    if (!bStep(Step::Join, &head)) return -1;
    for (;;) {
        // Tested before the time, so a bound of 0 still gets a free port.
        if (head == me) {
            bHeld_ = true;
            return 0;
        }
        if (llMonoMs() >= lEnd) {
            bStep(Step::Leave, nullptr);
            return -3;
        }
        vPauseMs(2);
        if (!bStep(Step::Look, &head)) {
            bStep(Step::Leave, nullptr);
            return -1;
        }
    }
}

int PortLock::iGive() {
    if (!bHeld_) return 0;
    bHeld_ = false;
    return bStep(Step::Leave, nullptr) ? 0 : -1;
}

// Only reports: ended processes are skipped in the result but stay in the file until the next
// bStep.
int PortLock::iQueue(int32_t* pPids, int iMax) {
    if (iFd_ < 0 || !bLockFile(iFd_)) return -1;
    int32_t a[SLOTS] = {};
    const ssize_t r = ::pread(iFd_, a, sizeof a, 0);
    flock(iFd_, LOCK_UN);
    if (r < 0) return -1;
    int n = 0;
    for (int i = 0; i < SLOTS && n < iMax; ++i)
        if (a[i] != 0 && bAlive(a[i])) pPids[n++] = a[i];
    return n;
}

}  // namespace tserv
