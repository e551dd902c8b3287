// Pod functions: text and strings. Slot 0's text is edited in place; the
// functions that fetch register texts read through a buffer of their own,
// so the run's buffer keeps what the row left there. Every text stays
// within its 256 bytes: what does not fit is cut at 255 characters.
#include <cstdio>
#include <cstring>
#include <string>

#include "pod_master.hpp"
#include "fn_textfile.hpp"
#include "pod_model.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/text_edit.hpp"

namespace saltrune::pod {
namespace {

using namespace dbm;

constexpr size_t TEXT_MAX = TEXT_SIZE - 1;
// Appending stops once the text is longer: a pair adds at most 33
// characters and seven separators may stand unmeasured.
constexpr size_t APPEND_LIMIT = 214;
constexpr int MAX_PAIRS = 7;
// Longer texts take no more placeholder values.
constexpr size_t REPLACE_LIMIT = 240;

char* pText0() { return _xStack.aSStack[0]; }
size_t uLen0() { return strnlen(pText0(), TEXT_MAX); }
bool bText0() { return _xStack.fLastType == PT_STRING256; }
void vMarkText() { vPutText(0, pText0()); }

uint16_t uRtuCode(const PodRun& run, uint16_t uLevel) {
    return static_cast<uint16_t>((run.pRtu ? run.pRtu->wCategory : 0) | uLevel);
}

// Appends up to n characters of s to slot 0's text, cut at 255.
void vAppend(const char* s, size_t n) {
    char* d = pText0();
    const size_t at = uLen0();
    const size_t k = std::min(n, TEXT_MAX - at);
    std::memcpy(d + at, s, k);
    d[at + k] = 0;
}

// The character a separator code appends, 0 for none. bLowByteFirst: the
// code is its low 8 bits before the table is asked.
char cSeparator(int32_t lCode, bool bLowByteFirst) {
    if (bLowByteFirst) lCode &= 0xFF;
    static constexpr char kTable[8] = {0, ' ', '|', '\\', '\t', '\n', '\r', 27};
    if (lCode >= 0 && lCode <= 7) return kTable[lCode];
    return static_cast<char>(lCode & 0xFF);
}

// A typed read of the running RTU's registers into m, the run's buffer
// left alone: the answer's length, or one of the POD_READ_* codes.
ssize_t lReadOwn(const PodRun& run, ModuleMessage& m, int32_t lAddress, int32_t lCount) {
    PodRun r = run;
    r.pMsg = &m;
    return lPodReadTyped(r, lAddress, lCount);
}

// Up to uMax items of a good answer of n bytes; the items found.
size_t uItems(const ModuleMessage& m, ssize_t n, TypedItem* pOut, size_t uMax) {
    ByteReader r = m.received(static_cast<size_t>(n));
    r.bSkip(DbmReadRequest::SIZE);
    size_t k = 0;
    eWalkReadTyped(r, [&](const TypedItem& it) {
        pOut[k++] = it;
        return true;
    }, nullptr, uMax);
    return k;
}

int32_t lWord(const TypedItem& it) {
    ByteReader r(it.value.data(), it.value.size());
    return r.i32();  // a short value reads as 0
}

// A text value cut at its NUL, at uMax characters.
std::string sItemText(const TypedItem& it, size_t uMax) {
    if (it.value.empty()) return {};
    const char* p = reinterpret_cast<const char*>(it.value.data());
    return std::string(p, strnlen(p, std::min(it.value.size(), uMax)));
}

// One STRING-32 text, the item itself being a text of any width.
std::string sString32(const TypedItem& it) { return sItemText(it, 32); }

// --------------------------------------------------------------- measures

PodEnd eStringLen(PodRun&) {
    vPutInt(0, static_cast<int32_t>(uLen0()));
    return PodEnd::Store;
}

PodEnd eStringHdr(PodRun&) {
    char* s = pText0();
    s[TEXT_MAX] = 0;
    char* at = std::strstr(s, _xStack.aSStack[SLOT_OPERAND]);
    if (at) *at = 0;
    else s[0] = 0;
    vMarkText();
    return PodEnd::Store;
}

PodEnd eStrngTrlr(PodRun& run) {
    char* s = pText0();
    const char* key = _xStack.aSStack[SLOT_OPERAND];
    const size_t m = strnlen(key, TEXT_MAX), L = uLen0();
    if (m == 0) {
        s[0] = 0;
        vVxDiagLog(DIAG_STATUS, "POD_STR_TAIL(%u) No Search string?", run.uRow);
    } else if (m > L) {
        s[0] = 0;
    } else {
        size_t k = L - m + 1;
        while (k > 0 && std::memcmp(s + k - 1, key, m) != 0) --k;
        if (k == 0) s[0] = 0;
        else std::memmove(s, s + k - 1 + m, L - (k - 1 + m) + 1);
    }
    vMarkText();
    return PodEnd::Store;
}

PodEnd eStrngValu(PodRun& run) {
    const char* s = pText0();
    const uint8_t c = run.row.bCastAs();
    switch (c) {
    case PT_BOOLEAN:
    case PT_SINT8:
    case PT_UINT8:
    case PT_SINT16:
    case PT_UINT16:
    case PT_SINT32:
    case PT_UINT32: vPutInt(0, lTextToInt(s)); break;
    case PT_REAL32: vPutReal(0, static_cast<float>(dTextToReal(s))); break;
    case PT_REAL64: vPutDouble(0, dTextToReal(s)); break;
    case PT_LONG64:
    case PT_ULONG64: vPutLong(0, llTextToLong(s)); break;
    default:
        vVxDiagLog(DIAG_STATUS, "POD_STRVALUE(%u) Conversion to %d?", run.uRow, c);
        vMarkText();
        break;
    }
    return PodEnd::Store;
}

// ------------------------------------------------------------------ edits

PodEnd eCase(bool bUpper) {
    if (!bText0()) return PodEnd::Store;
    for (char* p = pText0(); *p; ++p) {
        if (bUpper && *p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
        if (!bUpper && *p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    }
    return PodEnd::Store;
}
PodEnd eToUpprCas(PodRun&) { return eCase(true); }
PodEnd eToLowrCas(PodRun&) { return eCase(false); }

// Keeps characters [from, from + n) of slot 0's text.
void vKeep(size_t from, size_t n) {
    char* s = pText0();
    std::memmove(s, s + from, n);
    s[n] = 0;
}

PodEnd ePart(bool bGet) {
    if (!bText0()) return PodEnd::Store;
    const size_t L = uLen0();
    const int k = static_cast<int16_t>(_xStack.alStack[SLOT_OPERAND]);
    const size_t a = static_cast<size_t>(k < 0 ? -k : k);
    if (a >= L) vKeep(0, bGet ? L : 0);
    else if (k > 0) bGet ? vKeep(L - a, a) : vKeep(0, L - a);
    else if (k < 0) bGet ? vKeep(0, a) : vKeep(a, L - a);
    else vKeep(0, bGet ? 0 : L);
    return PodEnd::Store;
}
PodEnd eStGetPart(PodRun&) { return ePart(true); }
PodEnd eStDropPrt(PodRun&) { return ePart(false); }

// --------------------------------------------------- texts from registers

// The first read of a register block: its items, or -1 with the failure
// told as the pair-table and header reads tell it.
int iHeadRead(PodRun& run, ModuleMessage& m, int32_t lAddress, int32_t lCount, TypedItem* pOut) {
    const ssize_t n = lReadOwn(run, m, lAddress, lCount);
    if (n == POD_READ_SEND) {
        vVxDiagLog(DIAG_DISPLAY, "YANK(%u) msgsnd() error %m", run.uRow);
        return -1;
    }
    if (n == POD_READ_RECV) return -1;
    if (n == POD_READ_REFUSED) {
        vVxDiagLog(DIAG_DISPLAY, "YANK RTDB Read too short %d", 0);
        return -1;
    }
    const size_t k = uItems(m, n, pOut, static_cast<size_t>(lCount));
    if (k < static_cast<size_t>(lCount)) {
        vVxDiagLog(DIAG_DISPLAY, "YANK RTDB Read too short %d", static_cast<int>(n));
        return -1;
    }
    return static_cast<int>(k);
}

// The STRING-32 text of one register; false when the read failed (told
// in the RTU's category when the answer was not good).
enum class Teller : uint8_t { Yank, Append };
bool bString32(PodRun& run, ModuleMessage& m, int32_t lAddress, std::string& s, Teller e) {
    const ssize_t n = lReadOwn(run, m, lAddress, 1);
    TypedItem it;
    if (n == POD_READ_REFUSED || (n >= 0 && uItems(m, n, &it, 1) != 1)) {
        if (e == Teller::Yank)
            vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "ERR YANK(%u) Getting STR-32 %d", run.uRow, lAddress);
        else
            vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "ERR STR-APPND (%u) Getting Pair @%d", run.uRow, lAddress);
        return false;
    }
    if (n < 0) return false;
    s = sString32(it);
    return true;
}

PodEnd eYankStr32(PodRun& run) {
    if (!bText0()) {
        vVxDiagLog(DIAG_DISPLAY, "ERROR: Row=%u, SrcValue must be a STRING", run.uRow);
        return PodEnd::Store;
    }
    ModuleMessage m{};
    const int32_t N = _xStack.alStack[SLOT_OPERAND];
    TypedItem head;
    if (iHeadRead(run, m, N, 1, &head) < 0) return PodEnd::Store;
    int32_t lPairs = lWord(head);
    if (lPairs > MAX_PAIRS) {
        vVxDiagLog(DIAG_DISPLAY, "YANK WARN Row=%u Too many pairs? 7 is Limit", run.uRow);
        lPairs = MAX_PAIRS;
    }
    size_t uMeasured = uLen0();
    for (int32_t i = 0; i < lPairs && uMeasured <= APPEND_LIMIT; ++i) {
        const int32_t lPairAt = N + 1 + 2 * i;
        const ssize_t n = lReadOwn(run, m, lPairAt, 2);
        TypedItem pair[2];
        if (n == POD_READ_REFUSED || (n >= 0 && uItems(m, n, pair, 2) != 2)) {
            vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "ERR YANK(%u) Getting Pair @%d", run.uRow, lPairAt);
            continue;
        }
        if (n < 0) continue;
        const char c = cSeparator(lWord(pair[0]), true);
        if (c != 0) {
            const uint32_t uCode = static_cast<uint32_t>(lWord(pair[0])) & 0xFF;
            if (uCode >= 8) {
                char* o = _xStack.aSStack[SLOT_OPERAND];
                o[0] = c;
                o[1] = 0;
            }
            vAppend(&c, 1);
        }
        std::string s;
        const int32_t lText = lWord(pair[1]);
        if (!bString32(run, m, lText, s, Teller::Yank)) continue;
        vAppend(s.data(), s.size());
        uMeasured = uLen0();
    }
    return PodEnd::Store;
}

PodEnd eAppndText(PodRun& run) {
    const int32_t k = _xStack.alStack[SLOT_OPERAND];
    if (!bText0() || k == 16 || k < -15) {
        vVxDiagLog(DIAG_DISPLAY, "ERROR: Row=%u, STR-APPND SrcValue must be a STRING", run.uRow);
        return PodEnd::Store;
    }
    ModuleMessage m{};
    int32_t lCount = 0;
    char cSep = 0;
    if (k > 16) {
        TypedItem head[2];
        if (iHeadRead(run, m, k, 2, head) < 0) return PodEnd::Store;
        lCount = lWord(head[0]);
        cSep = cSeparator(lWord(head[1]), false);
    } else {
        lCount = k < 0 ? -k : k;
        cSep = k > 0 ? ' ' : 0;
    }
    if (lCount > MAX_PAIRS) {
        vVxDiagLog(DIAG_DISPLAY, "STR-APPEND WARN Row=%u Too many pairs? 7 is Limit", run.uRow);
        lCount = MAX_PAIRS;
    }
    const int32_t lSrc = run.row.lSrc();
    for (int32_t i = 1; i <= lCount && uLen0() <= APPEND_LIMIT; ++i) {
        std::string s;
        if (!bString32(run, m, lSrc + i, s, Teller::Append)) continue;
        if (cSep != 0) vAppend(&cSep, 1);
        vAppend(s.data(), s.size());
    }
    return PodEnd::Store;
}

// A register value as a placeholder shows it.
std::string sPlaceValue(const TypedItem& it) {
    const int32_t w = lWord(it);
    char b[64];
    switch (it.uType()) {
    case PT_BOOLEAN: return (w & 0xFF) ? "true" : "false";
    case PT_SINT8:
    case PT_UINT8: return std::string(1, static_cast<char>(w)).c_str();  // a NUL shows nothing
    case PT_SINT16: std::snprintf(b, sizeof b, "%d", static_cast<int16_t>(w)); break;
    case PT_UINT16: std::snprintf(b, sizeof b, "%d", static_cast<uint16_t>(w)); break;
    case PT_SINT32: std::snprintf(b, sizeof b, "%d", w); break;
    case PT_REAL32: {
        ByteReader r(it.value.data(), it.value.size());
        std::snprintf(b, sizeof b, "%#7.7g", static_cast<double>(r.f32()));
        break;
    }
    case PT_STRING32: return sString32(it);
    case PT_STRING256: return sItemText(it, 128);
    default: std::snprintf(b, sizeof b, "%u", static_cast<uint32_t>(w)); break;
    }
    return b;
}

PodEnd eReplace(PodRun& run) {
    if (!bText0()) {
        vVxDiagLog(DIAG_DISPLAY, "ERROR: Row=%u, ${RTD_ADR} Replace SrcValue must be a STRING", run.uRow);
        return PodEnd::Store;
    }
    char* s = pText0();
    s[TEXT_MAX] = 0;
    const bool bPaced = run.pPod && run.pPod->wPace != 0;
    ModuleMessage m{};
    // The position moves on by one every turn and the text stays within
    // 255 characters, so the walk ends even when values hold placeholders.
    for (size_t pos = 0;; ++pos) {
        const size_t L = uLen0();
        if (pos >= L) break;
        const char* open = std::strstr(s + pos, "${");
        if (!open) break;
        pos = static_cast<size_t>(open - s);
        char* close = std::strchr(s + pos + 2, '}');
        if (!close) continue;
        const int32_t lAddress = lTextToInt(s + pos + 2);
        for (char* p = s + pos + 2; p < close; ++p) *p = 'X';
        const std::string sKey(s + pos, static_cast<size_t>(close - (s + pos)) + 1);
        if (bPaced) vVxDiagLog(DIAG_DISPLAY, "DOLLARTEXT @%d Src=%s/%s", lAddress, s + pos, sKey.c_str());
        const ssize_t n = lReadOwn(run, m, lAddress, 1);
        TypedItem it;
        if (n < 0 || uItems(m, n, &it, 1) != 1) continue;
        if (L > REPLACE_LIMIT) {
            vVxDiagLog(DIAG_DISPLAY, "${REPLACE} too Long %d", static_cast<int>(L));
            vVxDiagLog(DIAG_DISPLAY, "%s", s);
            continue;
        }
        std::string v = sPlaceValue(it);
        const size_t uRoom = TEXT_MAX - (L - sKey.size());
        if (v.size() > uRoom) v.resize(uRoom);
        vReplaceString(s + pos, TEXT_SIZE - pos, sKey.c_str(), v.c_str());
    }
    return PodEnd::Store;
}

}  // namespace

void vAddTextFunctions(PodFunction* t) {
    // What is left of the loaded text file, its NUL included.
    t[34] = [](PodRun&) {
        vPutInt(0, _lTxtSize);
        return PodEnd::Store;
    };
    t[35] = eStrngValu;
    t[63] = eStringHdr;
    t[64] = eStrngTrlr;
    t[67] = eStringLen;
    t[94] = eToUpprCas;
    t[95] = eToLowrCas;
    t[96] = eStGetPart;
    t[97] = eStDropPrt;
    t[134] = eYankStr32;
    t[136] = eAppndText;
    t[137] = eReplace;
}

}  // namespace saltrune::pod
