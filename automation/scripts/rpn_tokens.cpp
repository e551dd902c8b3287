/*
 * Turns one script line into token words for the RPN executor. lScriptTokens builds a Scanner for
 * the line, which copies the text, folds it to upper case outside closed literals and $-names,
 * then walks it left to right, choosing a handler by the current character. Handlers append an
 * opcode, with an operand word where the token has one, and move the position themselves. Literal
 * text does not go into the list: it goes to the caller's ModuleText, and the list gets only
 * TK_STRING. A full token array, or an item that ends the line, stops the walk, and TK_END closes
 * the list.
 */
#include "scripts/rpn_tokens.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "saltrune/diag.hpp"
#include "scripts/script_store.hpp"

namespace saltrune::automation {

void ModuleText::vSet(const char* p, size_t n, bool bLiteral) {
    // Longer text is cut, leaving room for the terminator.
    if (n > MODULE_TEXT_MAX - 1) n = MODULE_TEXT_MAX - 1;
    // memmove rather than memcpy, so p may point into the held text itself.
    std::memmove(s, p, n);
    s[n] = '\0';
    bFromLiteral = bLiteral;
}

namespace {

// How the characters after a keyword become its operand. None has no operand; CheckedDigit takes
// one digit and drops the token when it is not 0 to 9; Digit takes one character minus '0'
// unchecked; Number reads a signed decimal; Label is either a definition or a jump, depending on
// what precedes it.
enum class Index : uint8_t { None, Digit, CheckedDigit, Number, Label };

struct Keyword {
    const char* sWord;
    int32_t lCode;
    Index eIndex;
};

// Per first letter, in the order they are tried.
constexpr Keyword kA[] = {{"ABORT", TK_ABORT, Index::None}};
constexpr Keyword kC[] = {{"CALL", TK_CALL, Index::None},
                          {"COPY", TK_COPY, Index::None},
                          {"CRC", TK_CRC, Index::None},
                          {"CLOCK", TK_CLOCK, Index::None}};
constexpr Keyword kD[] = {{"DEBUG", TK_DEBUG, Index::None},
                          {"DIFF", TK_DIFF, Index::None},
                          {"DATREG", TK_DATREG, Index::None},
                          {"DAY", TK_DAY, Index::None}};
constexpr Keyword kE[] = {{"EPOCH", TK_EPOCH, Index::None}, {"ERROR", TK_ERROR, Index::None}};
constexpr Keyword kF[] = {{"FBUF", TK_FBUF, Index::CheckedDigit}};
constexpr Keyword kG[] = {{"GET", TK_GET, Index::None}, {"GENRPT", TK_GENRPT, Index::None}};
constexpr Keyword kH[] = {{"HOUR", TK_HOUR, Index::None}};
constexpr Keyword kI[] = {{"INHIBREG", TK_INHIBREG, Index::None}, {"INHIBTST", TK_INHIBTST, Index::None}};
constexpr Keyword kL[] = {{"LABEL_", TK_JUMP, Index::Label}};
// Matching is by prefix and the first hit wins, so a word that begins another one has to stand
// after it.
constexpr Keyword kM[] = {{"MBUF", TK_MBUF, Index::CheckedDigit},
                          {"MGET", TK_MGET, Index::None},
                          {"MESSAGE", TK_MESSAGE, Index::None},
                          {"MBWRITE", TK_MBWRITE, Index::None},
                          {"MONTH", TK_MONTH, Index::None},
                          {"MINUTE", TK_MINUTE, Index::None},
                          {"MSEC", TK_MSEC, Index::None}};
constexpr Keyword kP[] = {
    {"PUT", TK_PUT, Index::None}, {"PARM", TK_PARM, Index::Digit}, {"POLL", TK_POLL, Index::None}};
constexpr Keyword kR[] = {{"RUN", TK_RUN, Index::None}, {"RPTNDX", TK_RPTNDX, Index::None}};
constexpr Keyword kS[] = {
    {"SUCCESS", TK_SUCCESS, Index::None}, {"SHIFT", TK_SHIFT, Index::None}, {"SECOND", TK_SECOND, Index::None}};
// TRIG must stay behind TRIGWRAP, TRIGVAL and TRIGREG. Tried earlier, it would match the first
// four letters of TRIGVAL and yield TK_TRIG with operand 0, since no digit follows.
constexpr Keyword kT[] = {{"TIMER", TK_TIMER, Index::Number},       {"TRIGWRAP", TK_TRIGWRAP, Index::None},
                          {"TRIGVAL", TK_TRIGVAL, Index::None},     {"TRIGREG", TK_TRIGREG, Index::None},
                          {"TRIG", TK_TRIG, Index::Number},         {"TGET", TK_TGET, Index::None}};
constexpr Keyword kV[] = {{"VAR", TK_VAR, Index::CheckedDigit}};
constexpr Keyword kW[] = {{"WRITE", TK_WRITE, Index::None}, {"WDAY", TK_WDAY, Index::None}};
constexpr Keyword kY[] = {{"YEAR", TK_YEAR, Index::None}};

// An empty span marks a letter that begins no keyword; the walk then steps over that single
// character without a message.
std::span<const Keyword> xKeywordsOf(char c) {
    switch (c) {
        case 'A': return kA;
        case 'C': return kC;
        case 'D': return kD;
        case 'E': return kE;
        case 'F': return kF;
        case 'G': return kG;
        case 'H': return kH;
        case 'I': return kI;
        case 'L': return kL;
        case 'M': return kM;
        case 'P': return kP;
        case 'R': return kR;
        case 'S': return kS;
        case 'T': return kT;
        case 'V': return kV;
        case 'W': return kW;
        case 'Y': return kY;
        default: return {};
    }
}

// The word that begins no keyword of its letter.
void vLogUnknown(char c, const ScanRow& row) {
    // The row index and the status bit share one 16-bit code.
    const uint16_t uCode = static_cast<uint16_t>(row.uRowNdx | DIAG_STATUS);
    switch (c) {
        case 'V':
        case 'I':
        case 'L':
        case 'T': vVxDiagLog(uCode, "ERR: got unknown '%c' Row=%d", c, row.uRowNum); break;
        case 'F': vVxDiagLog(uCode, "ERR: got unknown 'F' cmd Row=%d", row.uRowNum); break;
        case 'E':
        case 'H':
        case 'Y':
            std::printf("ERR: Unknown '%c' command\n", c);
            std::fflush(stdout);
            break;
        default: vVxDiagLog(uCode, "ERR: Unknown '%c' command Row=%d", c, row.uRowNum); break;
    }
}

// The decimal number at p as atoi reads it (blanks, a sign, digits),
// held to the int32 range.
int32_t lDecimalAt(const char* p, const char* pEnd) {
    while (p < pEnd && (*p == ' ')) ++p;
    bool bNeg = false;
    if (p < pEnd && (*p == '-' || *p == '+')) bNeg = *p++ == '-';
    int64_t v = 0;
    for (; p < pEnd && *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Pinned one above INT32_MAX, so further digits cannot overflow the 64-bit value. The
        // extra one is needed for the negative side: -2147483648 comes out exactly, while the
        // positive case is brought down to 2147483647 below.
        if (v > INT32_MAX) v = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (bNeg) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    return static_cast<int32_t>(v);
}

// The first ".." at or after from, or npos.
size_t uFindDots(std::string_view s, size_t from) { return from >= s.size() ? std::string_view::npos : s.find("..", from); }

// Scans a single line and is then discarded: the position, count and flags start at zero and are
// not reset by lScan.
class Scanner {
public:
    Scanner(std::span<int32_t, TOKEN_WORDS> t, ModuleText& x, const ScanRow& r) : tok_(t), text_(x), row_(r) {}

    int32_t lScan(const char* sLine) {
        // Set first, so the early return for a short line still leaves a properly ended list.
        tok_[0] = TK_END;
        text_.bLineLiteral = false;
        // Bounded by SCRIPT_LINE_MAX, so a longer line is cut and the copy with its terminator
        // fits s_.
        const size_t L = strnlen(sLine, SCRIPT_LINE_MAX);
        // A line of one character, such as a bare line break, counts as empty.
        if (L <= 1) return 0;
        std::memcpy(s_, sLine, L);
        s_[L] = '\0';
        line_ = std::string_view(s_, L);
        vFold();
        vWalk();
        // bRoom keeps this word free, so n_ is a valid index even when the list is full. The
        // returned count leaves TK_END out.
        tok_[n_] = TK_END;
        return static_cast<int32_t>(n_);
    }

private:
    // Upper case everywhere except in closed literals and $-names.
    void vFold() {
        for (size_t i = 0; i < line_.size();) {
            const char c = s_[i];
            // A closed literal is stepped over whole. With no closing dots only the two opening
            // ones are skipped, and what follows is folded like ordinary text.
            if (c == '.' && i + 1 < line_.size() && s_[i + 1] == '.') {
                const size_t j = uFindDots(line_, i + 2);
                i = j == std::string_view::npos ? i + 2 : j + 2;
                continue;
            }
            // The name runs to the next blank or control character and keeps its case for the tag
            // look-up.
            if (c == '$') {
                while (i < line_.size() && static_cast<unsigned char>(s_[i]) > 32) ++i;
                continue;
            }
            if (c >= 'a' && c <= 'z') s_[i] = static_cast<char>(c - 'a' + 'A');
            ++i;
        }
    }

    // Room for uWords more token words and the end mark; a line that
    // has more stops here with the tokens it has.
    bool bRoom(size_t uWords) {
        // Strictly less, because one word stays reserved for TK_END. An opcode with its operand is
        // asked for as two words, so a pair is either stored whole or not at all.
        if (n_ + uWords < TOKEN_WORDS) return true;
        vVxDiagLog(static_cast<uint16_t>(row_.uRowNdx | DIAG_STATUS),
                   "ERR: More than %d token words on one line Row=%d", static_cast<int>(TOKEN_WORDS - 1), row_.uRowNum);
        // Ends the walk. It has to, since handlers return without moving the position when an add
        // fails.
        bFull_ = true;
        return false;
    }
    bool bAdd(int32_t lCode) {
        if (!bRoom(1)) return false;
        tok_[n_++] = lCode;
        return true;
    }
    bool bAdd(int32_t lCode, int32_t lOperand) {
        if (!bRoom(2)) return false;
        tok_[n_++] = lCode;
        tok_[n_++] = lOperand;
        return true;
    }
    // Moves to k, never past the line's end.
    void vTo(size_t k) { p_ = k < line_.size() ? k : line_.size(); }

    void vWalk() {
        const size_t L = line_.size();
        while (p_ < L && !bFull_ && !bDone_) {
            const char c = s_[p_];
            const char cNext = p_ + 1 < L ? s_[p_ + 1] : '\0';
            switch (c) {
                // The rest of the line is a comment; tokens already found stand. A '#' inside a
                // closed literal does not get here, as vLiteral has moved past it.
                case '#': return;
                case '!': vOperator(cNext == '=' ? TK_NE : TK_NOT, cNext == '='); break;
                case '&': vOperator(cNext == '&' ? TK_LAND : TK_BAND, cNext == '&'); break;
                case '|': vOperator(cNext == '|' ? TK_LOR : TK_BOR, cNext == '|'); break;
                case '<': vOperator(cNext == '=' ? TK_LE : TK_LT, cNext == '='); break;
                case '>': vOperator(cNext == '=' ? TK_GE : TK_GT, cNext == '='); break;
                case '=': vOperator(cNext == '=' ? TK_EQ : TK_ASSIGN, cNext == '='); break;
                case '+': vOperator(TK_ADD, false); break;
                case '*': vOperator(TK_MUL, false); break;
                case '/': vOperator(TK_DIV, false); break;
                case '-':
                    // A minus directly before a digit is a sign, otherwise a subtraction: "7 -2"
                    // gives the integers 7 and -2, "7 2 -" gives 7, 2 and TK_SUB. The flag is used
                    // up by vNumber on the next turn.
                    if (cNext >= '0' && cNext <= '9') {
                        bNegative_ = true;
                        vTo(p_ + 1);
                    } else {
                        vOperator(TK_SUB, false);
                    }
                    break;
                case '.':
                    if (cNext == '.')
                        vLiteral();
                    else
                        vOperator(TK_DOT, false);
                    break;
                case '$': vTagName(); break;
                default:
                    if (c >= '0' && c <= '9')
                        vNumber();
                    else if (c >= 'A' && c <= 'Z' && !xKeywordsOf(c).empty())
                        vKeyword(c);
                    else
                        vTo(p_ + 1);
                    break;
            }
        }
    }

    // bTwo tells that the operator has two characters, so that the second is not read again as an
    // operator of its own.
    void vOperator(int32_t lCode, bool bTwo) {
        if (bAdd(lCode)) vTo(p_ + (bTwo ? 2 : 1));
    }

    void vLiteral() {
        // The token carries no operand; the text is found through ModuleText. A second literal on
        // the same line therefore replaces the text of the first.
        if (!bAdd(TK_STRING)) return;
        const size_t j = uFindDots(line_, p_ + 2);
        // Without closing dots the held text stays as it was, and the characters after the opening
        // dots are scanned as normal items.
        if (j == std::string_view::npos) {
            vTo(p_ + 2);
            return;
        }
        const size_t n = std::min(j - (p_ + 2), sizeof text_.sLineLiteral - 1);
        text_.vSet(s_ + p_ + 2, n, true);
        std::memcpy(text_.sLineLiteral, s_ + p_ + 2, n);
        text_.sLineLiteral[n] = '\0';
        text_.bLineLiteral = true;
        // Past the closing dots and the one character after them. In "..ab.. GET" the closing dots
        // are at 4, the text is "ab" and the scan goes on at 7, the G.
        vTo(j + 3);
    }

    // The word reaches to the next blank or the line's end and is consumed whole, whatever follows
    // its digits.
    void vNumber() {
        const size_t L = line_.size();
        size_t q = line_.find(' ', p_);
        const bool bBlank = q != std::string_view::npos;
        if (!bBlank) q = L;
        const std::string_view word = line_.substr(p_, q - p_);
        const bool bNeg = bNegative_;
        bNegative_ = false;
        bool bAdded = false;
        // '^' stands for the exponent mark, and it makes the number a real: "1.5^3 " is read as
        // 1.5e3, and the bits of the float 1500 become the operand of TK_REAL.
        if (bBlank && word.find('^') != std::string_view::npos) {
            std::string w(word);
            for (char& ch : w)
                if (ch == '^') ch = 'e';
            float f = std::strtof(w.c_str(), nullptr);
            if (bNeg) f = -f;
            bAdded = bAdd(TK_REAL, std::bit_cast<int32_t>(f));
        } else {
            uint32_t v = 0;
            for (char ch : word) {
                if (ch < '0' || ch > '9') break;
                // Unsigned arithmetic wraps modulo 2^32 instead of overflowing, so 4294967295 is
                // stored as -1, and 5 after a minus as -5.
                v = v * 10u + static_cast<uint32_t>(ch - '0');
            }
            if (bNeg) v = 0u - v;
            bAdded = bAdd(TK_INT, static_cast<int32_t>(v));
        }
        if (!bAdded) return;
        if (bBlank)
            vTo(q + 1);
        else
            bDone_ = true;
    }

    // Replaces a tag name by its address as a plain TK_INT, so the list does not show that a name
    // was used. A name that is not found is logged and adds no token, while the rest of the line
    // is still scanned.
    void vTagName() {
        size_t q = line_.find(' ', p_ + 1);
        const bool bBlank = q != std::string_view::npos;
        if (!bBlank) q = line_.size();
        const std::string_view name = line_.substr(p_ + 1, q - (p_ + 1));
        int64_t lAddr = -1;
        // The look-up needs a blank behind the name and a tag table with entries; otherwise the
        // address stays -1 and the name is reported.
        if (bBlank && row_.pTags && !row_.pTags->bEmpty()) lAddr = row_.pTags->lFindAddress(name);
        if (lAddr >= 0) {
            if (!bAdd(TK_INT, static_cast<int32_t>(lAddr))) return;
        } else {
            vVxDiagLog(static_cast<uint16_t>(row_.uRowNdx | DIAG_STATUS), "ERROR: TagName $%.*s not found Row=%d",
                       static_cast<int>(name.size()), name.data(), row_.uRowNum);
        }
        vTo(q);
    }

    void vKeyword(char c) {
        const size_t L = line_.size();
        const std::string_view rest = line_.substr(p_);
        for (const Keyword& k : xKeywordsOf(c)) {
            const size_t n = std::strlen(k.sWord);
            // Only the keyword's own length is compared; characters behind it do not prevent a
            // match.
            if (rest.substr(0, n) != k.sWord) continue;
            const char cIdx = p_ + n < L ? s_[p_ + n] : '\0';
            switch (k.eIndex) {
                case Index::None:
                    if (!bAdd(k.lCode)) return;
                    // Also skips the separator behind the word.
                    vTo(p_ + n + 1);
                    // Nothing after ABORT or SUCCESS on the line is turned into tokens.
                    if (k.lCode == TK_ABORT || k.lCode == TK_SUCCESS) bDone_ = true;
                    return;
                case Index::CheckedDigit: {
                    // At the line's end cIdx is '\0', which gives -48 and is refused like any
                    // other non-digit.
                    const int32_t lIdx = cIdx - '0';
                    if (lIdx < 0 || lIdx > 9) {
                        vVxDiagLog(static_cast<uint16_t>(row_.uRowNdx | DIAG_STATUS),
                                   "ERR: %s index out of range %d Row=%d", k.sWord, lIdx, row_.uRowNum);
                    } else if (!bAdd(k.lCode, lIdx)) {
                        return;
                    }
                    // Past the word, its digit and the separator: VAR3 at position 0 goes on at 5.
                    // A refused index moves the same way, so the walk continues behind it.
                    vTo(p_ + n + 2);
                    return;
                }
                case Index::Digit:
                    // Stored unchecked: PARM followed by a blank passes on -16, and the range 0 to
                    // 9 is left to the executor, which has ERR_INDEX for it.
                    if (!bAdd(k.lCode, cIdx - '0')) return;
                    vTo(p_ + n + 2);
                    return;
                case Index::Number:
                    // Reads all digits, so TIMER12 has operand 12, and a sign is accepted too.
                    if (!bAdd(k.lCode, lDecimalAt(s_ + p_ + n, s_ + L))) return;
                    vTo(p_ + n + 2);
                    return;
                case Index::Label:
                    // No token before it makes LABEL_ a definition, which yields no tokens; after
                    // a token it is a jump to the label with that digit.
                    if (n_ == 0) {
                        // A label definition: the rest of the line is its own.
                        if (!(p_ + 7 < L && s_[p_ + 7] == ':'))
                            vVxDiagLog(static_cast<uint16_t>(row_.uRowNdx | DIAG_STATUS),
                                       "ERR: Dest--> %s misson COLON as last character Row=%d", s_ + p_, row_.uRowNum);
                        bDone_ = true;
                        return;
                    }
                    if (!bAdd(k.lCode, cIdx - '0')) return;
                    vTo(p_ + n + 2);
                    return;
            }
        }
        // The unknown word adds no token; scanning resumes behind the next blank.
        vLogUnknown(c, row_);
        const size_t q = line_.find(' ', p_);
        if (q == std::string_view::npos)
            bDone_ = true;
        else
            vTo(q + 1);
    }

    std::span<int32_t, TOKEN_WORDS> tok_;
    ModuleText& text_;
    const ScanRow& row_;
    // Private copy that is folded in place, so the caller's line stays unchanged.
    char s_[SCRIPT_LINE_MAX + 1] = {};
    // Looks into s_, so a copied Scanner would still refer to the first one's buffer.
    std::string_view line_;
    size_t p_ = 0;
    size_t n_ = 0;
    bool bNegative_ = false;
    bool bFull_ = false;
    bool bDone_ = false;
};

}  // namespace

int32_t lScriptTokens(const char* sLine, std::span<int32_t, TOKEN_WORDS> alTokens, ModuleText& xText,
                      const ScanRow& row) {
    // The scanner writes straight into the caller's array and text, so both hold the result after
    // it is gone.
    Scanner sc(alTokens, xText, row);
    return sc.lScan(sLine);
}

}  // namespace saltrune::automation
