// Diagnostics: syslog lines filtered by level and by 4096 categories.
//
// A code is category * 16 + level (2 fatal, 3 error, 4 status, 5 display,
// 6 dump); category 0 is subject to the level alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

inline constexpr uint16_t DIAG_FATAL = 2;
inline constexpr uint16_t DIAG_ERROR = 3;
inline constexpr uint16_t DIAG_STATUS = 4;
inline constexpr uint16_t DIAG_DISPLAY = 5;
inline constexpr uint16_t DIAG_DUMP = 6;
inline constexpr uint32_t DIAG_CATEGORIES = 4096;
inline constexpr uint32_t DIAG_MASK_BYTES = DIAG_CATEGORIES / 8;

constexpr uint16_t uDiagCode(uint16_t uCategory, uint16_t uLevel) {
    return static_cast<uint16_t>((uCategory << 4) | (uLevel & 0xF));
}

extern uint32_t _lDiagLevel;
extern uint8_t* _pDiagMask;       // 512-byte category mask of the program
extern const char* _sDiagName;
extern pthread_mutex_t _lockDiags;
extern uint8_t _diagLockAware;

void vVxDiagInit(const char* sName);
void vVxDiagSet(uint16_t uLevel);
void vVxDiagLog(uint16_t uCode, const char* sFormat, ...) __attribute__((format(printf, 2, 3)));
void vVxDiagHex(uint16_t uCode, const void* pBuf, uint16_t uLen);
int32_t lVxDiagCount(uint32_t n);

// The program's category mask (_pDiagMask), one bit per category number
// (a code's upper twelve bits). Numbers past the mask and a missing mask
// read as off and are not set.
bool bDiagCategoryOn(uint32_t uCategory);
void vDiagCategorySet(uint32_t uCategory, bool bOn);
void vDiagCategoriesClear();
// The CMD_GET_DIAG flags for uOn of a module's uAll categories switched on:
// none on (with something configured), some on, or none for all on.
uint32_t uDiagOnFlags(size_t uOn, size_t uAll);

// Clamps a level word to 2..6, compared unsigned (so a negative one gives 6).
uint32_t uDiagClamp(uint32_t uLevel);
