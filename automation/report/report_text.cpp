/*
 * Prepares text for report output and pulls values out of text sources. The template, escape and
 * trim helpers work on the caller's buffers or strings, and the file variants of the escapes build
 * the text in memory first and then write it in one go. The scanner keeps its source text and a
 * cursor between calls, so a field can continue where the one before it stopped; the text has to
 * be set first, which also drops the cursor. The type query asks the database for one point and
 * reduces the answer to a small code.
 */
#include "report_text.hpp"

#include <algorithm>
#include <cstring>

#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_types.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/json_text.hpp"
#include "saltrune/text_edit.hpp"

namespace saltrune::automation {

namespace {

// Where the search for a token starts: behind the last escaped character
// when the value itself begins with a backslash.
size_t uSearchStart(const char* sText, size_t uCap, const char* sValue) {
    // Other values are searched for from the front of the text. With a backslash value, the text
    // \n${TAG} has its last backslash at 0, so the search starts at 2, behind the escaped
    // character.
    if (!sValue || sValue[0] != '\\') return 0;
    const size_t n = strnlen(sText, uCap);
    const void* p = nullptr;
    for (size_t i = n; i > 0; --i)
        if (sText[i - 1] == '\\') {
            p = sText + i - 1;
            break;
        }
    if (!p) return 0;
    const size_t at = static_cast<size_t>(static_cast<const char*>(p) - sText);
    // The limit matters when the backslash is the last character: in a text of 5 it stands at 4,
    // and 4 + 2 would lie past the end.
    return std::min(n, at + 2);
}

bool bControl(unsigned char c) { return c < 32; }

}  // namespace

bool vReplaceString(char* sText, size_t uCap, const char* sToken, const char* sValue) {
    if (!sText || uCap == 0 || !sToken || !sValue) return false;
    const size_t at = uSearchStart(sText, uCap, sValue);
    // The capacity shrinks with the start offset, so the replacement still respects the end of the
    // full buffer. The qualified name picks the outer namespace's function; unqualified, this
    // would call itself.
    return saltrune::vReplaceString(sText + at, uCap - at, sToken, sValue);
}

bool vReplaceString(char* sText, size_t uCap, const char* sToken, int16_t wValue) {
    if (!sText || uCap == 0 || !sToken || !*sToken) return false;
    const size_t n = strnlen(sText, uCap);
    // A text without an end inside its buffer is refused here, before strstr and strchr would read
    // past it.
    if (n >= uCap) return false;
    const char* p = std::strstr(sText, sToken);
    if (!p) return false;
    const char* q = p + std::strlen(sToken);
    const char* end = std::strchr(q, '}');
    if (!end) return false;  // an open token is no token
    const size_t uWidth = static_cast<size_t>(end - q);
    // At most 19 fill characters give 20 digits, which leaves room in num.
    if (uWidth > 19) return false;
    char num[32];
    // For ${RTU##} one character lies before the brace, so 5 prints as 05. A minus sign counts
    // towards the width.
    std::snprintf(num, sizeof num, "%0*d", static_cast<int>(uWidth + 1), static_cast<int>(wValue));
    const std::string sKey(p, static_cast<size_t>(end - p) + 1);
    return saltrune::vReplaceString(sText, uCap, sKey.c_str(), num);
}

const char* pGetTagName(int32_t lAddress, const TagNames* pTags) {
    static char sName[TAG_NAME_MAX + 16];
    const std::string_view v = pTags ? pTags->sFind(lAddress) : std::string_view{};
    if (!v.empty()) {
        // A string_view need not end in a NUL, so the length is copied and the end set by hand; a
        // longer name is cut to fit.
        const size_t n = std::min(v.size(), sizeof sName - 1);
        std::memcpy(sName, v.data(), n);
        sName[n] = '\0';
    } else {
        std::snprintf(sName, sizeof sName, "%05d", static_cast<int>(lAddress));
    }
    return sName;
}

void vMakeXMLsafe(const char* sSrc, char* sDst, size_t uCap) {
    if (!sDst || uCap == 0) return;
    size_t k = 0;
    for (const char* p = sSrc ? sSrc : ""; *p; ++p) {
        const char* e = nullptr;
        switch (*p) {
        case '"': e = "&quot;"; break;
        case '&': e = "&amp;"; break;
        case '\'': e = "&apos;"; break;
        case '<': e = "&lt;"; break;
        case '>': e = "&gt;"; break;
        default: break;
        }
        const size_t n = e ? std::strlen(e) : 1;
        // One byte stays free for the end: an ampersand needs 5 bytes and fits a capacity of 6,
        // not 5. The first character that does not fit ends the output.
        if (k + n >= uCap) break;  // never half an entity
        if (e) std::memcpy(sDst + k, e, n);
        else sDst[k] = *p;
        k += n;
    }
    sDst[k] = '\0';
}

// Appends to out without clearing it. Unlike vMakeXMLsafe it leaves apostrophes as they are and
// turns percent signs into a numeric entity.
void vWriteXmlString(const char* sText, size_t uLen, std::string& out) {
    // A NUL byte has no place in an XML document: the text ends there.
    for (size_t i = 0; i < uLen && sText && sText[i]; ++i) {
        switch (sText[i]) {
        case '"': out += "&quot;"; break;
        case '%': out += "&#37;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += sText[i];
        }
    }
}

void vWriteXmlString(const char* sText, size_t uLen, std::FILE* fp) {
    std::string s;
    vWriteXmlString(sText, uLen, s);
    if (fp) std::fwrite(s.data(), 1, s.size(), fp);
}

void vWriteJsonString(const char* sText, std::string& out) {
    if (!sText) return;
    // The short escapes JSON has; every other control byte as \u00XX.
    for (const char* p = sText; *p; ++p) {
        switch (*p) {
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: vJsonEscapeTo(out, std::string_view(p, 1));
        }
    }
}

void vWriteJsonString(const char* sText, std::FILE* fp) {
    std::string s;
    vWriteJsonString(sText, s);
    if (fp) std::fwrite(s.data(), 1, s.size(), fp);
}

// The result is the length before trimming, so it must not be used as the new one. Leading blanks
// are skipped for the search but stay in the text: "  ab  cd " becomes "  ab".
size_t vTrimSpaces(char* sText) {
    if (!sText) return 0;
    const size_t n = std::strlen(sText);
    size_t e = n;
    while (e > 0 && static_cast<unsigned char>(sText[e - 1]) <= 32) --e;
    sText[e] = '\0';
    size_t i = 0;
    while (i < e && static_cast<unsigned char>(sText[i]) <= 32) ++i;
    for (; i + 1 < e; ++i)
        if (sText[i] == ' ' && sText[i + 1] == ' ') {
            sText[i] = '\0';
            break;
        }
    return n;
}

void vTrimSpaces(std::string& s) {
    // The char version edits in place and needs a NUL, hence the copy. A NUL inside the string
    // ends the result there.
    std::vector<char> b(s.begin(), s.end());
    b.push_back('\0');
    vTrimSpaces(b.data());
    s = b.data();
}

// Finds the start by line or cursor, moves behind the search text if there is one, then reads by
// word: above 0 a counted word, 0 the rest of the line (nothing for numeric fields), below 0 a run
// of characters from the current place. _fNotNumber is cleared on entry and set again on the paths
// that find no value.
std::string TextScanner::vMyScanLine(int16_t iLine, int16_t iWord, int16_t iWidth, std::string& sSearch) {
    std::string out;
    _fNotNumber = false;
    size_t uWidth = iWidth > 0 ? static_cast<size_t>(iWidth) : 0;
    if (_fIsNumeric && uWidth == 0) uWidth = 12;
    const std::string& b = _pTxtBuf;
    const size_t N = b.size();
    auto none = [&](const char* s) {
        _fNotNumber = true;
        return std::string(s);
    };
    auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
    size_t pos = 0;
    if (iLine > 0) {
        for (int k = 1; k < iLine; ++k) {
            const size_t nl = b.find('\n', pos);
            if (nl == std::string::npos) return none("null");
            pos = nl + 1;
            if (pos < N && b[pos] == '\r') ++pos;
        }
        if (pos >= N) return none("null");
    } else {
        if (!_pLastValue) return none("null");
        pos = std::min(*_pLastValue, N);
    }
    if (sSearch == "?") sSearch.clear();
    const bool bSearch = !sSearch.empty();
    if (bSearch) {
        // The search is not held to the chosen line; it can match further down. A miss drops the
        // cursor, so a continuing field then fails as well.
        const size_t f = b.find(sSearch, pos);
        if (f == std::string::npos) {
            _pLastValue.reset();
            return none("null");
        }
        pos = f + sSearch.size();
        if (uWidth == 0) {
            _pLastValue = pos;
            return none("N/A");
        }
    }
    auto leave = [&](size_t p) {
        if (p >= N) _pLastValue.reset();
        else _pLastValue = p;
    };
    // Moves pos to the start of word n (the word pos is in is the first).
    // 0: there; 1: failed before a word ended; 2: a control character right behind a word.
    auto toWord = [&](int n) {
        for (int k = 1; k < n; ++k) {
            while (pos < N && at(pos) != ' ' && !bControl(at(pos))) ++pos;
            // After a search one line end character may separate words, so with "A\nB" word 2 is
            // B. Without a search the line end stops the count.
            if (pos < N && bSearch && (b[pos] == '\r' || b[pos] == '\n')) ++pos;
            else if (pos < N && bControl(at(pos))) return 2;
            if (pos >= N) return 1;
            while (pos < N && at(pos) == ' ') ++pos;
            if (pos >= N || bControl(at(pos))) return 1;
        }
        return 0;
    };
    if (_fIsNumeric) {
        if (iWord == 0) {
            leave(pos);
            return out;
        }
        if (iWord < 0) {
            while (pos < N && b[pos] == ' ') ++pos;
            if (pos < N && at(pos) >= 32) {
                while (pos < N && out.size() < uWidth && at(pos) >= 14) out += b[pos++];
            } else {
                _fNotNumber = true;
                while (pos < N && bControl(at(pos))) ++pos;
            }
            leave(pos);
            return out;
        }
        // The search text Temp: in "Temp: 12 34" leaves pos on the blank, so word 1 is empty, word
        // 2 is 12 and word 3 is 34.
        if (toWord(iWord) != 0) {
            _fNotNumber = true;
            _pLastValue.reset();
            return out;
        }
        while (pos < N && out.size() < uWidth && at(pos) != ' ' && !bControl(at(pos))) out += b[pos++];
        leave(pos);
        return out;
    }
    // Control characters in front are skipped, line ends included, so an empty line yields the
    // text of the next one.
    if (iWord == 0) {
        while (pos < N && bControl(at(pos))) ++pos;
        if (pos >= N) {
            _pLastValue.reset();
            return out;
        }
        while (pos < N && out.size() < uWidth && !bControl(at(pos))) out += b[pos++];
        leave(pos);
        return out;
    }
    if (iWord < 0) {
        auto ok = [&](size_t i) { return b[i] == '\t' || at(i) >= 14; };
        if (pos >= N || !ok(pos)) return none("null");
        while (pos < N && out.size() < uWidth && ok(pos)) out += b[pos++];
        leave(pos);
        return out;
    }
    while (pos < N && bControl(at(pos))) ++pos;
    const int e = toWord(iWord);
    // The cursor stays at the control character here, so a later field can go on from it; in the
    // case below it is dropped.
    if (e == 2) {
        _fNotNumber = true;
        leave(pos);
        return out;
    }
    if (e == 1) {
        _fNotNumber = true;
        _pLastValue.reset();
        return out;
    }
    while (pos < N && out.size() < uWidth && !bControl(at(pos))) {
        // Single blanks belong to the value, yet toWord counts them as separators: in "Main pump
        // on" word 1 reads "Main pump" and word 2 reads "pump".
        if (b[pos] == ' ' && pos + 1 < N && b[pos + 1] == ' ') break;
        out += b[pos++];
    }
    leave(pos);
    return out;
}

uint16_t wGetDataType(Exchange& x, int32_t iRtu, int32_t lAddress, int32_t iDbmQid) {
    constexpr uint16_t kFailed = 8;
    if (iDbmQid == -1) return kFailed;
    static dbm::PointTypes types(1042);
    const uint16_t w = types.wPointType(x, iDbmQid, iRtu, lAddress);
    if (w == dbm::TYPE_NO_ANSWER)
        vVxDiagLog(uDiagCode(0, DIAG_STATUS), "ERROR: no type of Rtu=%d Adr=%d from Q=%d", static_cast<int>(iRtu),
                   static_cast<int>(lAddress), static_cast<int>(iDbmQid));
    // A type of 0 counts as failed too, but without a message.
    if (w == 0 || w == dbm::TYPE_NO_ANSWER) return kFailed;
    // Keeps the low five bits: 0x0104 becomes 4.
    return static_cast<uint16_t>(w & 0x1F);
}

}  // namespace saltrune::automation
