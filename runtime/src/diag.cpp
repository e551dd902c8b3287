/*
 * Filters diagnostic lines and sends those that pass to syslog, with an optional copy on standard
 * error. A code carries a level in its low four bits and a category above them; the level is
 * tested against _lDiagLevel and the category against the bit mask _pDiagMask. vVxDiagSet changes
 * syslog's mask and the copy's but not _lDiagLevel, so a change of level has to set both.
 * vVxDiagInit gives the lines their name and reads the environment for the copy.
 */
#include "saltrune/diag.hpp"
#include "saltrune/hex.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <syslog.h>
#include <unistd.h>

uint32_t _lDiagLevel = 0;
uint8_t* _pDiagMask = nullptr;
const char* _sDiagName = nullptr;
pthread_mutex_t _lockDiags = PTHREAD_MUTEX_INITIALIZER;
uint8_t _diagLockAware = 0;

namespace {

// Entry i is the number of set bits in i. Each macro adds two higher bits, worth 0, 1, 1 or 2
// more.
constexpr uint8_t kBitCount[256] = {
#define B2(n) n, n + 1, n + 1, n + 2
#define B4(n) B2(n), B2(n + 1), B2(n + 1), B2(n + 2)
#define B6(n) B4(n), B4(n + 1), B4(n + 1), B4(n + 2)
    B6(0), B6(1), B6(1), B6(2)
#undef B2
#undef B4
#undef B6
};

// Code 0x123 is level 3 in category 0x12. Category 0 passes on its level alone, even without a
// mask.
inline bool bPasses(uint16_t uCode) {
    const uint32_t level = uCode & 0xF;
    if (level > _lDiagLevel) return false;
    const uint32_t cat = uCode >> 4;
    return cat == 0 || bDiagCategoryOn(cat);
}

// The copy on standard error (SALTRUNE_DIAG_STDERR=1): what syslog would
// store, with the time to the millisecond and the priority's name, in one
// write so that lines of several processes sharing a log never interleave.
std::atomic<bool> g_bStderr{false};
// Holds the caller's pointer, not a copy, so the name must outlive all logging; openlog keeps its
// pointer in the same way.
std::atomic<const char*> g_sIdent{""};
std::atomic<int> g_iLogMask{0xFF};  // syslog's own mask: the copy passes what syslog passes

constexpr const char* kPriorityName[8] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
constexpr size_t kLineMax = 2048;

bool bCopyOn(uint16_t uCode) {
    return g_bStderr.load(std::memory_order_relaxed) &&
           (g_iLogMask.load(std::memory_order_relaxed) & LOG_MASK(uCode & 7)) != 0;
}

void vWriteCopy(uint16_t uCode, const char* sText) {
    char line[kLineMax];
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm t{};
    localtime_r(&ts.tv_sec, &t);
    const int iHead = std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03ld %s %s: ", t.tm_year + 1900,
                                    t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000L,
                                    kPriorityName[uCode & 7], g_sIdent.load(std::memory_order_relaxed));
    // snprintf returns the length it wanted, not what it stored, so a long name has to be capped
    // before n serves as an index.
    size_t n = iHead > 0 ? std::min(static_cast<size_t>(iHead), sizeof line - 2) : 0;
    size_t uText = std::strlen(sText);
    while (uText > 0 && (sText[uText - 1] == '\n' || sText[uText - 1] == '\r')) --uText;  // one line end, ours
    // One byte stays reserved for the newline, so a cut line still ends properly.
    const size_t uRoom = sizeof line - 1 - n;
    const size_t uTake = uText < uRoom ? uText : uRoom;
    std::memcpy(line + n, sText, uTake);
    n += uTake;
    line[n++] = '\n';
    for (size_t uDone = 0; uDone < n;) {
        const ssize_t k = ::write(STDERR_FILENO, line + uDone, n - uDone);
        if (k > 0) {
            uDone += static_cast<size_t>(k);
        } else if (k < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // a closed standard error loses the copy, never the syslog line
        }
    }
}

// The flag is read once and kept in held, so the unlock matches the lock even if _diagLockAware
// changes in between.
struct DiagLock {
    bool held;
    DiagLock() : held(_diagLockAware != 0) {
        if (held) pthread_mutex_lock(&_lockDiags);
    }
    ~DiagLock() {
        if (held) pthread_mutex_unlock(&_lockDiags);
    }
};

}  // namespace

// Category 18 is bit 2 of byte 2. Without a mask, or past its end, a category counts as off.
bool bDiagCategoryOn(uint32_t uCategory) {
    return _pDiagMask && uCategory < DIAG_CATEGORIES && (_pDiagMask[uCategory >> 3] & (1u << (uCategory & 7)));
}

void vDiagCategorySet(uint32_t uCategory, bool bOn) {
    if (!_pDiagMask || uCategory >= DIAG_CATEGORIES) return;
    const uint8_t bit = static_cast<uint8_t>(1u << (uCategory & 7));
    if (bOn)
        _pDiagMask[uCategory >> 3] = static_cast<uint8_t>(_pDiagMask[uCategory >> 3] | bit);
    else
        _pDiagMask[uCategory >> 3] = static_cast<uint8_t>(_pDiagMask[uCategory >> 3] & ~bit);
}

void vDiagCategoriesClear() {
    if (_pDiagMask) std::memset(_pDiagMask, 0, DIAG_MASK_BYTES);
}

// The top bit says that none of the categories is on, the next one that only some are. All on, or
// an empty list, gives 0.
uint32_t uDiagOnFlags(size_t uOn, size_t uAll) {
    if (uAll > 0 && uOn == 0) return 0x80000000u;
    if (uOn > 0 && uOn < uAll) return 0x40000000u;
    return 0;
}

uint32_t uDiagClamp(uint32_t uLevel) {
    if (uLevel > DIAG_DUMP) return DIAG_DUMP;
    if (uLevel < DIAG_FATAL) return DIAG_FATAL;
    return uLevel;
}

void vVxDiagInit(const char* sName) {
    // Tests, the demo and a technician at a terminal read the lines on
    // standard error as well.
    const char* e = std::getenv("SALTRUNE_DIAG_STDERR");
    g_sIdent.store(sName ? sName : "", std::memory_order_relaxed);
    g_bStderr.store(e && *e == '1', std::memory_order_relaxed);
    openlog(sName, LOG_ODELAY, LOG_LOCAL1);
}

void vVxDiagSet(uint16_t uLevel) {
    // Level 3 gives (1 << 4) - 1 = 15, which lets priorities 0 to 3 through.
    const int iMask = static_cast<int>((1u << ((uLevel & 0xF) + 1)) - 1);
    g_iLogMask.store(iMask & 0xFF, std::memory_order_relaxed);
    setlogmask(iMask);
}

void vVxDiagLog(uint16_t uCode, const char* sFormat, ...) {
    if (!bPasses(uCode)) return;
    const int iErrno = errno;  // %m names the caller's error, whatever the copy does
    DiagLock lock;
    if (bCopyOn(uCode)) {
        char text[kLineMax];
        va_list ap;
        va_start(ap, sFormat);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::vsnprintf(text, sizeof text, sFormat, ap);  // glibc expands %m as syslog does
#pragma GCC diagnostic pop
        va_end(ap);
        vWriteCopy(uCode, text);
        // vsyslog expands %m itself, so errno must be the caller's again after the copy's write.
        // The arguments are started a second time because vsnprintf used up the first list.
        errno = iErrno;
    }
    va_list ap;
    va_start(ap, sFormat);
    vsyslog(uCode & 0xF, sFormat, ap);
    va_end(ap);
    errno = iErrno;
}

void vVxDiagHex(uint16_t uCode, const void* pBuf, uint16_t uLen) {
    if (uLen == 0 || !bPasses(uCode)) return;
    static constexpr unsigned kMaxBytes = 216;  // 3 * 216 - 1 = 647 characters
    char line[3 * kMaxBytes];
    const uint8_t* p = static_cast<const uint8_t*>(pBuf);
    const unsigned n = uLen < kMaxBytes ? uLen : kMaxBytes;
    for (unsigned k = 0; k < n; ++k) {
        line[3 * k] = saltrune::kHexLower[p[k] >> 4];
        line[3 * k + 1] = saltrune::kHexLower[p[k] & 0xF];
        line[3 * k + 2] = ' ';
    }
    // The last byte's trailing space becomes the terminator: two bytes fill indexes 0 to 4 and end
    // at 5. Bytes past kMaxBytes are left out.
    line[3 * n - 1] = 0;
    DiagLock lock;
    if (bCopyOn(uCode)) vWriteCopy(uCode, line);
    syslog(uCode & 0xF, "%s", line);
}

int32_t lVxDiagCount(uint32_t n) {
    uint32_t sum = 0;
    if (_pDiagMask) {
        for (uint32_t bits = 0, k = 0; bits < n && k < DIAG_MASK_BYTES; bits += 8, ++k)
            sum += kBitCount[_pDiagMask[k]];
    }
    // 4096 stands for n or more bits set, whatever the real sum; without a mask the sum is 0.
    return sum >= n ? 4096 : static_cast<int32_t>(sum);
}
