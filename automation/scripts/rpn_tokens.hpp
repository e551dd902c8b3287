// The token scanner of the RPN scripts: one line of a script into a list
// of code words, some followed by an operand word, ended by TK_END.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "saltrune/files/tag_names.hpp"

namespace saltrune::automation {

// The token list: 63 words of tokens and the end mark.
inline constexpr size_t TOKEN_WORDS = 64;
inline constexpr size_t MODULE_TEXT_MAX = 512;

// Token codes (a code with an operand is followed by it).
enum TokenCode : int32_t {
    TK_VAR = 2,  // digit
    TK_INT = 3,  // value
    TK_TIMER = 4,  // number
    TK_PARM = 5,   // digit
    TK_RUN = 6,
    TK_JUMP = 7,  // label digit
    TK_ABORT = 8,
    TK_SUCCESS = 9,
    TK_GET = 10,
    TK_PUT = 11,
    TK_WRITE = 12,
    TK_MESSAGE = 13,
    TK_ADD = 14,
    TK_SUB = 15,
    TK_MUL = 16,
    TK_DIV = 17,
    TK_EQ = 18,
    TK_NE = 19,
    TK_GT = 20,
    TK_LT = 21,
    TK_ASSIGN = 22,
    TK_GE = 23,
    TK_LE = 24,
    TK_NOT = 26,
    TK_CALL = 27,
    TK_TRIG = 28,  // number
    TK_DEBUG = 29,
    TK_ERROR = 30,
    TK_BAND = 31,
    TK_BOR = 32,
    TK_LAND = 33,
    TK_LOR = 34,
    TK_STRING = 35,
    TK_DOT = 36,
    TK_MGET = 37,
    TK_MBUF = 38,  // digit
    TK_DIFF = 39,
    TK_COPY = 40,
    TK_DATREG = 41,
    TK_TRIGWRAP = 42,
    TK_INHIBREG = 43,
    TK_INHIBTST = 44,
    TK_TGET = 45,
    TK_RPTNDX = 46,
    TK_GENRPT = 47,
    TK_CRC = 48,
    TK_REAL = 49,  // REAL32 bits
    TK_FBUF = 50,  // digit
    TK_SHIFT = 51,
    TK_MBWRITE = 53,
    TK_YEAR = 54,
    TK_MONTH = 55,
    TK_DAY = 56,
    TK_HOUR = 57,
    TK_MINUTE = 58,
    TK_SECOND = 59,
    TK_MSEC = 60,
    TK_EPOCH = 61,
    TK_TRIGVAL = 62,
    TK_CLOCK = 63,
    TK_TRIGREG = 64,
    TK_POLL = 65,
    TK_WDAY = 66,
    TK_END = 255,
};

// Whether a token code is followed by an operand word.
constexpr bool bHasOperand(int32_t lCode) {
    switch (lCode) {
        case TK_VAR:
        case TK_INT:
        case TK_TIMER:
        case TK_PARM:
        case TK_JUMP:
        case TK_TRIG:
        case TK_MBUF:
        case TK_REAL:
        case TK_FBUF: return true;
        default: return false;
    }
}

// The module text: what a string literal or a text point left, and
// whether it came from the script itself (only such a text is ever run).
struct ModuleText {
    char s[MODULE_TEXT_MAX] = {};
    bool bFromLiteral = false;
    // The last literal of the line being run: its token puts it back, so
    // a point's text read earlier on the line is never run in its place.
    char sLineLiteral[128] = {};
    bool bLineLiteral = false;

    void vSet(const char* p, size_t n, bool bLiteral);
    void vClear() {
        s[0] = '\0';
        bFromLiteral = false;
    }
};

// The row a line is scanned for: its tag names (none: $-names find
// nothing) and its number and diagnostic category for the log lines.
struct ScanRow {
    const TagNames* pTags = nullptr;
    uint16_t uRowNum = 0;
    uint16_t uRowNdx = 0;
};

// Fills alTokens from the line and ends it with TK_END; the token words
// written before the end mark (0 for a line without tokens). A string
// literal's text goes into xText while the line is scanned.
int32_t lScriptTokens(const char* sLine, std::span<int32_t, TOKEN_WORDS> alTokens, ModuleText& xText,
                      const ScanRow& row);

}  // namespace saltrune::automation
