#include "saltrune/diag.hpp"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

uint32_t _lDiagLevel = 0;
uint8_t* _pDiagMask = nullptr;
const char* _sDiagName = nullptr;
pthread_mutex_t _lockDiags = PTHREAD_MUTEX_INITIALIZER;
uint8_t _diagLockAware = 0;

namespace {

constexpr uint8_t kBitCount[256] = {
#define B2(n) n, n + 1, n + 1, n + 2
#define B4(n) B2(n), B2(n + 1), B2(n + 1), B2(n + 2)
#define B6(n) B4(n), B4(n + 1), B4(n + 1), B4(n + 2)
    B6(0), B6(1), B6(1), B6(2)
#undef B2
#undef B4
#undef B6
};

inline bool bPasses(uint16_t uCode) {
    const uint32_t level = uCode & 0xF;
    if (level > _lDiagLevel) return false;
    const uint32_t cat = uCode >> 4;
    return cat == 0 || bDiagCategoryOn(cat);
}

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
    // Tests and the demo read the lines on standard error as well.
    const char* e = std::getenv("SALTRUNE_DIAG_STDERR");
    const int opt = LOG_ODELAY | ((e && *e == '1') ? LOG_PERROR : 0);
    openlog(sName, opt, LOG_LOCAL1);
}

void vVxDiagSet(uint16_t uLevel) { setlogmask(static_cast<int>((1u << ((uLevel & 0xF) + 1)) - 1)); }

void vVxDiagLog(uint16_t uCode, const char* sFormat, ...) {
    if (!bPasses(uCode)) return;
    DiagLock lock;
    va_list ap;
    va_start(ap, sFormat);
    vsyslog(uCode & 0xF, sFormat, ap);
    va_end(ap);
}

void vVxDiagHex(uint16_t uCode, const void* pBuf, uint16_t uLen) {
    if (uLen == 0 || !bPasses(uCode)) return;
    static constexpr char kHex[] = "0123456789abcdef";
    static constexpr unsigned kMaxBytes = 216;  // 3 * 216 - 1 = 647 characters
    char line[3 * kMaxBytes];
    const uint8_t* p = static_cast<const uint8_t*>(pBuf);
    const unsigned n = uLen < kMaxBytes ? uLen : kMaxBytes;
    for (unsigned k = 0; k < n; ++k) {
        line[3 * k] = kHex[p[k] >> 4];
        line[3 * k + 1] = kHex[p[k] & 0xF];
        line[3 * k + 2] = ' ';
    }
    line[3 * n - 1] = 0;
    DiagLock lock;
    syslog(uCode & 0xF, "%s", line);
}

int32_t lVxDiagCount(uint32_t n) {
    uint32_t sum = 0;
    if (_pDiagMask) {
        for (uint32_t bits = 0, k = 0; bits < n && k < DIAG_MASK_BYTES; bits += 8, ++k)
            sum += kBitCount[_pDiagMask[k]];
    }
    return sum >= n ? 4096 : static_cast<int32_t>(sum);
}
