/*
 * Holds back repeated diagnostic lines: one goes out per interval and tells how many were held
 * before it. uDiagRateStep decides on a small state, which lives in the limiter object, in a
 * locked file shared by processes, or in a table with one state per key. The logging functions
 * save errno, take a count from a limiter and pass both to bLogIfTaken, which prints or stays
 * silent. A count of 0 means held; a higher n means print, with n - 1 held before.
 */
#include "saltrune/diag_rate.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/rtos.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

namespace {

constexpr size_t STATE_BYTES = 12;
constexpr int64_t DEFAULT_INTERVAL_MS = 60000;

int64_t llDefaultInterval() {
    const char* s = std::getenv("SALTRUNE_DIAG_RATE_MS");
    if (!s || !*s) return DEFAULT_INTERVAL_MS;
    char* end = nullptr;
    const long long v = std::strtoll(s, &end, 10);
    // The whole string must be a positive number: "5000ms", "0" and "-5" all fall back to the
    // default.
    return *end == '\0' && v > 0 ? v : DEFAULT_INTERVAL_MS;
}

}  // namespace

uint32_t uDiagRateStep(DiagRateState& s, int64_t llNowMs, int64_t llIntervalMs) {
    // With 60000 ms and a line let through at 1000, calls at 2000 and 3000 return 0 and one at
    // 61000 returns 3. A clock behind the stored time lets the line through, so a state left from
    // before a clock restart cannot silence it.
    if (s.llSinceMs >= 0 && llNowMs >= s.llSinceMs && llNowMs - s.llSinceMs < llIntervalMs) {
        ++s.uHeld;
        return 0;
    }
    const uint32_t n = 1 + s.uHeld;
    s.llSinceMs = llNowMs;
    s.uHeld = 0;
    return n;
}

DiagRate::DiagRate(const char* sKind, bool bShared, int64_t llIntervalMs)
    : sPath_(bShared ? sSysPath(std::string("/tmp/saltrune/diagrate.") + (sKind ? sKind : "line")) : std::string()),
      llIntervalMs_(llIntervalMs < 0 ? llDefaultInterval() : llIntervalMs) {}

uint32_t DiagRate::uTake(int64_t llNowMs) {
    if (llNowMs < 0) llNowMs = llMonoMs();
    const int fd = sPath_.empty() ? -1 : ::open(sPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return uDiagRateStep(local_, llNowMs, llIntervalMs_);
    uint32_t n = 0;
    // The lock spans read, step and write, so two processes cannot both take the same interval.
    // Without the file or the lock, the limiter counts for this object alone.
    if (flock(fd, LOCK_EX) == 0) {
        uint8_t b[STATE_BYTES] = {};
        DiagRateState s;
        // A new or short file fails this test, and the state stays as constructed.
        if (pread(fd, b, sizeof b, 0) == static_cast<ssize_t>(sizeof b)) {
            ByteReader r(b, sizeof b);
            s.llSinceMs = static_cast<int64_t>(r.u64());
            s.uHeld = r.u32();
        }
        n = uDiagRateStep(s, llNowMs, llIntervalMs_);
        ByteWriter w(b, sizeof b);
        w.u64(static_cast<uint64_t>(s.llSinceMs));
        w.u32(s.uHeld);
        // A state that could not be written only lets a later line through early.
        [[maybe_unused]] const ssize_t wrote = pwrite(fd, b, sizeof b, 0);
        flock(fd, LOCK_UN);
    } else {
        n = uDiagRateStep(local_, llNowMs, llIntervalMs_);
    }
    ::close(fd);
    return n;
}

namespace {

// The line of a limiter that let it through: n - 1 held back before it.
void vLogTaken(uint32_t n, int e, uint16_t uCode, const char* sFormat, va_list ap) {
    char buf[512];
    // Taking the count may have changed errno, and %m in the format must name the caller's error.
    errno = e;
    std::vsnprintf(buf, sizeof buf, sFormat, ap);
    if (n > 1) vVxDiagLog(uCode, "%s (%u more)", buf, n - 1);
    else vVxDiagLog(uCode, "%s", buf);
    errno = e;
}

// Every limiter's entry: the line when its limiter let it through.
bool bLogIfTaken(uint32_t n, int e, uint16_t uCode, const char* sFormat, va_list ap) {
    if (n == 0) {
        errno = e;
        return false;
    }
    vLogTaken(n, e, uCode, sFormat, ap);
    return true;
}

}  // namespace

bool vDiagLogRated(DiagRate& r, uint16_t uCode, const char* sFormat, ...) {
    const int e = errno;
    const uint32_t n = r.uTake();
    va_list ap;
    va_start(ap, sFormat);
    const bool bLogged = bLogIfTaken(n, e, uCode, sFormat, ap);
    va_end(ap);
    return bLogged;
}

DiagRateTable::DiagRateTable(int64_t llIntervalMs, size_t uMaxKinds)
    : llIntervalMs_(llIntervalMs < 0 ? llDefaultInterval() : llIntervalMs), uMaxKinds_(uMaxKinds) {}

uint32_t DiagRateTable::uTake(const void* pKind, int64_t llNowMs) {
    return uTakeKey(reinterpret_cast<uintptr_t>(pKind), llNowMs);
}

uint32_t DiagRateTable::uTakeKey(uint64_t uKey, int64_t llNowMs) {
    if (llNowMs < 0) llNowMs = llMonoMs();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = kinds_.find(uKey);
    if (it == kinds_.end()) {
        // Once the table is full, new keys share one limiter, while keys already in it keep their
        // own. Memory stays bounded, but unrelated new lines can then hold each other back.
        if (kinds_.size() >= uMaxKinds_) return uDiagRateStep(overflow_, llNowMs, llIntervalMs_);
        it = kinds_.emplace(uKey, DiagRateState{}).first;
    }
    return uDiagRateStep(it->second, llNowMs, llIntervalMs_);
}

void DiagRateTable::vClear() {
    std::lock_guard<std::mutex> lock(mu_);
    kinds_.clear();
    overflow_ = DiagRateState{};
}

DiagRateTable& xDiagEachTable() {
    // Room for every row, node and RTU of a large unit times its failing formats.
    static DiagRateTable table(-1, 4096);
    return table;
}

// The format's address is the key, not its text, so formats built in one reused buffer would share
// a limiter.
bool vDiagLogEach(uint16_t uCode, const char* sFormat, ...) {
    const int e = errno;
    const uint32_t n = xDiagEachTable().uTake(sFormat);
    va_list ap;
    va_start(ap, sFormat);
    const bool bLogged = bLogIfTaken(n, e, uCode, sFormat, ap);
    va_end(ap);
    return bLogged;
}

bool vDiagLogKeyed(DiagRateTable& t, uint64_t uKey, uint16_t uCode, const char* sFormat, ...) {
    const int e = errno;
    const uint32_t n = t.uTakeKey(uKey);
    va_list ap;
    va_start(ap, sFormat);
    const bool bLogged = bLogIfTaken(n, e, uCode, sFormat, ap);
    va_end(ap);
    return bLogged;
}

bool vDiagLogEachOf(uint32_t uWho, uint16_t uCode, const char* sFormat, ...) {
    const int e = errno;
    // Kinds that meet in the mix only share a limiter.
    const uint64_t uKey = reinterpret_cast<uintptr_t>(sFormat) ^ (uint64_t{uWho} * 0x9E3779B97F4A7C15ull);
    const uint32_t n = xDiagEachTable().uTakeKey(uKey);
    va_list ap;
    va_start(ap, sFormat);
    const bool bLogged = bLogIfTaken(n, e, uCode, sFormat, ap);
    va_end(ap);
    return bLogged;
}

}  // namespace saltrune
