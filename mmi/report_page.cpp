// The parts of the custom report page that need no terminal and no queue:
// the file, the label and value columns, moving, the pending writes.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>

#include "custom_report.hpp"
#include "saltrune/clients/dbm_records.hpp"

using namespace saltrune::dbm;

namespace {

// The format attribute lets the compiler check the arguments against the format string. The result
// is cut at 511 characters, so longer text must be appended outside this helper.
std::string sFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string sFormat(const char* fmt, ...) {
    char s[512];
    va_list a;
    va_start(a, fmt);
    std::vsnprintf(s, sizeof s, fmt, a);
    va_end(a);
    return s;
}

// Copies at most four bytes into a zeroed word, so a short value leaves its missing bytes at 0 and
// an empty one reads as 0.
uint32_t uRaw(const ReportPoint& p) {
    uint32_t v = 0;
    std::memcpy(&v, p.value.data(), std::min<size_t>(4, p.value.size()));
    return v;
}
// Takes the bits as they are, with no numeric conversion: 0x3F800000 gives 1.0.
float fRaw(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
// A real as a whole number: NaN as 0, out of range at the ends (a cast
// would be undefined for what a point may hold).
int32_t lWhole(double d) {
    // NaN is the only value that differs from itself.
    if (!(d == d)) return 0;
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(d);
}
// A scalar as a whole number (a REAL32 by its value).
int32_t lInt(const ReportPoint& p) {
    if (p.uType == PT_REAL32) return lWhole(fRaw(uRaw(p)));
    // A 64-bit type with fewer than eight bytes falls through to the four-byte read at the end.
    if (bIs64Bit(p.uType) && p.value.size() >= 8) {
        if (p.uType == PT_REAL64) {
            double d;
            std::memcpy(&d, p.value.data(), 8);
            return lWhole(d);
        }
        int64_t v;
        std::memcpy(&v, p.value.data(), 8);
        // Only the low 32 bits survive: 0x100000005 gives 5. Columns that show 64-bit values
        // therefore copy the eight bytes themselves.
        return static_cast<int32_t>(v);
    }
    return static_cast<int32_t>(uRaw(p));
}
bool b16(uint32_t t) { return t == PT_SINT16 || t == PT_UINT16; }

// The first two registers of a 16-bit run as one 32-bit word, the first
// the low half unless swapped.
uint32_t uPair(const ReportRead& r, bool bSwap) {
    // The mask drops a sign extension that would otherwise spill into the other half. Registers
    // 0x1111 and 0x2222 give 0x22221111, or 0x11112222 when swapped. A missing second register
    // counts as 0, but the first must exist.
    const uint32_t a = uRaw(r.points[0]) & 0xFFFF, b = r.points.size() > 1 ? uRaw(r.points[1]) & 0xFFFF : 0;
    return bSwap ? (a << 16) | b : (b << 16) | a;
}

std::string sText(const ReportPoint& p, size_t uMax) {
    // The scan stops at the smaller of the limit and the stored size, so text that fills its value
    // needs no closing zero.
    const size_t n = strnlen(reinterpret_cast<const char*>(p.value.data()), std::min(uMax, p.value.size()));
    return std::string(reinterpret_cast<const char*>(p.value.data()), n);
}

// Characters of registers: the low two bytes of each 16-bit one, four of
// each 32-bit one; the swap flag swaps each pair.
std::string sRegisterText(const ReportRead& r, size_t uRegs, bool bFour, bool bSwap) {
    std::string s;
    for (size_t k = 0; k < uRegs && k < r.points.size(); ++k) {
        const uint32_t v = uRaw(r.points[k]);
        const int n = bFour ? 4 : 2;
        char c[4];
        // The lowest byte is the first character: 0x4241 gives "AB", or "BA" when swapped.
        for (int i = 0; i < n; ++i) c[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        if (bSwap)
            for (int i = 0; i + 1 < n; i += 2) std::swap(c[i], c[i + 1]);
        s.append(c, static_cast<size_t>(n));
    }
    // The cut comes after the swap and over the joined text, so a zero in one register also drops
    // the characters of those behind it.
    const size_t z = s.find('\0');
    return z == std::string::npos ? s : s.substr(0, z);
}

std::string sPad8(const std::string& s) { return sFormat("%-8s", s.c_str()); }

}  // namespace

ReportText xReadReportText(std::string_view sFile) {
    ReportText r;
    saltrune::bCssValue(sFile, saltrune::CSS_TITLE_KEY, saltrune::CSS_TITLE_MAX, &r.sTitle);
    saltrune::bCssValue(sFile, saltrune::CSS_PASSWORD_KEY, saltrune::CSS_PASSWORD_MAX, &r.sPassword);
    for (int n = 0; n < saltrune::CSS_FIELDS_MAX; ++n) {
        std::string s;
        // Field numbers must run from 0 without a gap: the first key that yields no value ends the
        // list, and later fields are not read.
        if (!saltrune::bCssValue(sFile, saltrune::sCssFieldKey(n), saltrune::CSS_FIELD_MAX, &s)) break;
        r.fields.push_back(std::move(s));
    }
    return r;
}

bool bReportOpenAtStart(const ReportText& r) { return r.sPassword.empty(); }

bool bReportPasswordOk(const std::string& sEntered, const std::string& sPassword) {
    // Every byte of both is looked at, whatever the first difference.
    unsigned diff = sEntered.size() != sPassword.size();
    // The loop runs to the longer length and takes missing bytes as 0. The length difference
    // already set in diff keeps an entry with trailing zero bytes from matching a shorter
    // password.
    const size_t n = std::max(sEntered.size(), sPassword.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = i < sEntered.size() ? sEntered[i] : 0, b = i < sPassword.size() ? sPassword[i] : 0;
        diff |= a ^ b;
    }
    // An empty password matches nothing, not even an empty entry; bReportOpenAtStart covers pages
    // without one.
    return diff == 0 && !sPassword.empty();
}

// Builds the marker, the label and its ending. "Flow" unselected becomes two spaces and "Flow=";
// "*Flow" gets one space, as the mark takes the second place. "-5" is not printed but becomes five
// extra spaces, and "*-5" keeps its mark before them. A lone "." adds nothing except the marker
// when selected.
std::string sReportLabel(const std::string& sLabel, bool bSelected, char cCode) {
    const bool bDot = sLabel == ".";
    const char c0 = sLabel.empty() ? 0 : sLabel[0], c1 = sLabel.size() > 1 ? sLabel[1] : 0;
    const bool bMark = c0 == '*' || c0 == '#';
    std::string s;
    if (bSelected)
        s += "\x1b[7m>\x1b[0m";
    else if (!bDot)
        s += ' ';
    if (!bMark && !bDot) s += ' ';
    if (!bDot && c0 != '-' && !(bMark && c1 == '-')) s += sLabel;
    if (cCode == 'T') return s;
    if (c0 == '-' || c1 == '-') {
        // The number starts after the dash, one place further on when a mark comes first. Text
        // that is no number gives 0, and the clamp bounds the spaces that a label can ask for.
        const long n = std::strtol(sLabel.c_str() + (c0 == '-' ? 1 : 2), nullptr, 10);
        if (bMark) s += c0;
        s.append(static_cast<size_t>(std::clamp(n, 0L, 200L)), ' ');
    } else if (!bDot) {
        s += '=';
    }
    return s;
}

int iReportWords(char cCode, const std::string& sLabel, bool bString) {
    switch (cCode) {
    // Two, because a 32-bit quantity may lie in a pair of 16-bit registers, which uPair joins.
    case 'L':
    case 'X':
    case 'f': return 2;
    // Eight characters are one string point or four registers of two characters.
    case 's': return bString ? 1 : 4;
    case 'a': {
        // The count is taken from up to two digits at the end of the label: "Name12" gives 12,
        // "Name123" gives 23, "Name0" is raised to 1, and no digits give 8.
        size_t e = sLabel.size(), b = e;
        while (b > 0 && e - b < 2 && sLabel[b - 1] >= '0' && sLabel[b - 1] <= '9') --b;
        return b == e ? 8 : std::max(1, std::atoi(sLabel.c_str() + b));
    }
    case 'D':
    case 'u':
    case 'i':
    case 'h':
    case 'j':
    case 'w':
    case 'b':
    case 'c':
    case 'g':
    case 'q': return 1;
    default: return 0;  // T, and m r v y read nothing they show
    }
}

std::string sReportError(char cCode) {
    switch (cCode) {
    case 'D': return "??????";
    case 'u': return "?????";
    case 'i': return "??";
    case 'h': return "x????";
    case 'L':
    case 'f':
    case 'j':
    case 'w': return "????????????";
    case 'X': return "x????????";
    case 'b': return "???";
    case 'c': return "????????" "-????????";
    case 'g': return std::string(50, '?') + "|???%";
    case 'q': return "????";
    case 's':
    case 'a': return "????????";
    default: return "";
    }
}

std::string sReportValue(char cCode, const ReportRead& r, bool bSwap, bool bSelected) {
    // Past this check points[0] exists, which the cases below and uPair rely on.
    if (!r.bOk || r.points.empty()) return sReportError(cCode);
    const ReportPoint& p = r.points[0];
    const uint32_t t = p.uType;
    switch (cCode) {
    // The cast to 16 bits gives the sign: a register of 65535 shows as -1 here and as 65535 under
    // 'u'.
    case 'D': return sFormat("%-6d", static_cast<int16_t>(lInt(p)));
    case 'u': return sFormat("%-5u", static_cast<unsigned>(static_cast<uint16_t>(lInt(p))));
    case 'i': return sFormat("%02d", lInt(p));
    case 'h': return sFormat("x%4.4X", static_cast<unsigned>(lInt(p)) & 0xFFFFu);
    case 'L':
    case 'X': {
        // Only 16-bit points are joined; a wider type is taken from its first point alone, and the
        // swap flag then has no effect.
        const uint32_t v = b16(t) ? uPair(r, bSwap) : static_cast<uint32_t>(lInt(p));
        return cCode == 'L' ? sFormat("%-12d", static_cast<int32_t>(v)) : sFormat("x%8.8X", v);
    }
    case 'f': {
        double d;
        // Integer points of 16 or 32 bits are taken as registers holding the halves of a float,
        // using the low 16 bits of each. Registers 0x0000 and 0x3F80 give 0x3F800000, shown as 1.
        // Other integer types are converted by value.
        if (t == PT_REAL32)
            d = fRaw(uRaw(p));
        else if (b16(t) || t == PT_SINT32 || t == PT_UINT32)
            d = fRaw(uPair(r, bSwap));
        else if (t == PT_REAL64 && p.value.size() >= 8)
            std::memcpy(&d, p.value.data(), 8);
        else
            d = lInt(p);
        return sFormat("%-12.7g", d);
    }
    case 'j': {
        long double d = lInt(p);
        // Read directly, because lInt would drop the fraction and clamp the range.
        if (t == PT_REAL64 && p.value.size() >= 8) {
            double x;
            std::memcpy(&x, p.value.data(), 8);
            d = x;
        } else if (t == PT_REAL32) {
            d = fRaw(uRaw(p));
        }
        return sFormat("%-16.11LG", d);
    }
    case 'w': {
        int64_t v = lInt(p);
        if ((t == PT_LONG64 || t == PT_ULONG64) && p.value.size() >= 8) std::memcpy(&v, p.value.data(), 8);
        return sFormat("%-16" PRId64, v);
    }
    case 'b': return sFormat("%-3s", lInt(p) ? "ON" : "OFF");
    case 'c': {
        const uint32_t v = static_cast<uint32_t>(lInt(p));
        std::string s;
        // Highest bit first, with the dash after bit 8: 5 gives "00000000-00000101".
        for (int i = 15; i >= 0; --i) {
            s += (v >> i) & 1 ? '1' : '0';
            if (i == 8) s += '-';
        }
        return s;
    }
    case 'g': {
        const int v = lInt(p);
        std::string s = "|";
        // One '#' for every two percent: 50 fills 25 of the 50 places. Unfilled places 11, 24 and
        // 37 carry a dash as scale marks. A value above 100 fills the bar and a negative one
        // leaves it bare, while the number behind is printed unchanged.
        for (int i = 0; i < 50; ++i) s += i < v / 2 ? '#' : (i + 2) % 13 == 0 ? '-' : ' ';
        return s + sFormat("|%3d%%", v);
    }
    case 'q': return p.bGood ? "GOOD" : "BAD ";
    case 's': {
        std::string s;
        if (t == PT_STRING32)
            s = sText(p, 32);
        else if (t == PT_STRING256)
            s = sText(p, 252);
        else if ((t == PT_SINT32 || t == PT_UINT32 || t == PT_REAL32) && ((uRaw(p) >> 16) & 0xFF) != 0)
            s = sRegisterText(r, 2, true, bSwap);
        else
            s = sRegisterText(r, 4, false, bSwap);
        // Register text was already swapped in sRegisterText; doing it again would undo that. An
        // odd last character stays in place.
        if ((t == PT_STRING32 || t == PT_STRING256) && bSwap)
            for (size_t i = 0; i + 1 < s.size(); i += 2) std::swap(s[i], s[i + 1]);
        return sPad8(s);
    }
    case 'a': {
        std::string s;
        if (t == PT_STRING32)
            s = sText(p, 32);
        else if (t == PT_STRING256)
            s = sText(p, 252);
        else
            s = sRegisterText(r, r.points.size(), !b16(t) && uValueWidth(t) == 4 && t > PT_UINT16, false);
        // The selected field shows its whole text, the others only the first eight characters,
        // padded to hold the column width.
        return bSelected ? s : sPad8(s.substr(0, 8));
    }
    default: return "";
    }
}

// ------------------------------------------------------------ moving

void vReportMove(ReportView& v, char cKey) {
    const int last = v.nFields > 0 ? v.nFields - 1 : 0;
    switch (cKey) {
    case 'N':
    case 'n': {
        // The capital adds four before the common single step, so 'N' moves five fields. Running
        // past the last field wraps to the first.
        if (cKey == 'N') {
            v.iSel += 4;
            v.iS += 4;
        }
        const int before = v.iS;
        ++v.iSel;
        ++v.iS;
        // Uses the value from before the step: 25 gives 11, while 19 or less gives 1.
        v.iW = before >= 20 ? before - 14 : 1;
        if (v.iL < 22) v.iW = 1;
        if (v.iSel > last) {
            v.iSel = 0;
            v.iW = 1;
        }
        break;
    }
    case 'P':
    case 'p':
        // Four back here and one more below, so from field 7 'P' reaches field 2. A selection of 0
        // at the next test wraps to the last field.
        if (cKey == 'P') {
            v.iSel = v.iSel < 4 ? 0 : v.iSel - 4;
            v.iS = v.iS < 5 ? 1 : v.iS - 4;
        }
        if (v.iSel != 0) {
            v.iW = v.iS < 15 || v.iL < 21 ? 1 : v.iS - 14;
            --v.iSel;
        } else {
            v.iSel = last;
            v.iW = v.iL >= 22 ? v.iL - 20 : 1;
        }
        break;
    case 't':
        if (v.iS >= 21) {
            v.iW = v.iS - 20;
            v.iSel = std::max(0, v.iSel - 20);
        } else {
            v.iSel = 0;
            v.iW = 1;
        }
        break;
    case 'T':
        v.iSel = 0;
        v.iW = 1;
        break;
    case 'b':
        v.iW = v.iS;
        v.iSel = std::min(last, v.iSel + 20);
        break;
    case 'B':
        v.iSel = last;
        // With iL below 22, iW keeps its former value.
        if (v.iL >= 22) v.iW = v.iL - 14;
        break;
    default: break;
    }
    // Floor for all branches; 'b', for one, copies iS unchecked.
    if (v.iW < 1) v.iW = 1;
}

char cReportKey(const char* s) {
    if (s[0] != 0x1b) return s[0];
    // The doubled arrows must be tested before the single ones, whose shorter prefix would match
    // them too. An unknown escape sequence gives 0, and a plain character is returned as typed.
    if (std::strncmp(s, "\x1b[A\x1b[A", 6) == 0) return 'P';
    if (std::strncmp(s, "\x1b[B\x1b[B", 6) == 0) return 'N';
    if (std::strncmp(s, "\x1b[A", 3) == 0) return 'p';
    if (std::strncmp(s, "\x1b[B", 3) == 0) return 'n';
    if (std::strncmp(s, "\x1b[5", 3) == 0) return 't';
    if (std::strncmp(s, "\x1b[6", 3) == 0) return 'b';
    return 0;
}

// Looks for the text, case-sensitive, in labels after iSel and does not wrap round. *piK gets the
// line ends passed on the way, less 3 from 4 upwards: 6 becomes 3. Without a match it is 0 and the
// result is -1. An empty text matches the next field.
int iReportFind(const std::vector<saltrune::CssField>& fields, int iSel, const std::string& sText, int* piK) {
    int k = 0;
    for (int i = iSel + 1; i < static_cast<int>(fields.size()); ++i) {
        if (fields[static_cast<size_t>(i)].sLabel.find(sText) != std::string::npos) {
            *piK = k >= 4 ? k - 3 : k;
            return i;
        }
        if (fields[static_cast<size_t>(i)].bLineEnd) ++k;
    }
    *piK = 0;
    return -1;
}

// ------------------------------------------------------------ writes

// A block of 14 STRING-256 values is the most one typed read gives back.
static constexpr int TEXT256_BLOCK_MAX = 14;

// A write can join the open block only if it has the same queue, channel and RTU, starts exactly
// at the next address, and fits both the room left and the limit on long texts. Otherwise the
// block has to be closed and a new one started.
bool ReportWrites::bFollows(int32_t lQueue, int32_t lChannel, int32_t lRtu, int32_t lAddress, size_t uBytes) const {
    if (!bPending()) return false;
    return lQueue == lQueue_ && lChannel == lChannel_ && lRtu == lRtu_ && lAddress == w_->lNextAddress() &&
           iText256_ < TEXT256_BLOCK_MAX && w_->uRoom() >= uBytes;
}

void ReportWrites::vStart(int32_t lQueue, int32_t lChannel, int32_t lRtu, int32_t lAddress) {
    // Replaces the writer held so far. uClose is what finishes a block and reports its size, so it
    // belongs before the next start.
    w_.emplace(m_, 2000, -1, lRtu);
    w_->bBlock(lAddress);
    lQueue_ = lQueue;
    lChannel_ = lChannel;
    lRtu_ = lRtu;
    iText256_ = 0;
}

bool ReportWrites::bAdd(const void* p, size_t uBytes, int32_t iPoints, bool bText256) {
    if (!w_ || w_->uRoom() < uBytes) return false;
    if (!w_->bPoints(p, uBytes, iPoints)) return false;
    // Counted only once the points are in. The limit itself is tested in bFollows, not here.
    if (bText256) ++iText256_;
    return true;
}

size_t ReportWrites::uClose() {
    if (!bPending()) return 0;
    // The size must be taken before the reset drops the writer. After that bAdd refuses until
    // vStart is called again. The result leaves out MSG_LEN_BASE and is 0 when nothing was
    // pending.
    const size_t n = w_->uFinish();
    w_.reset();
    return n > MSG_LEN_BASE ? n - MSG_LEN_BASE : 0;
}

// Turns the entry into the bytes and point count to write. An entry with no leading number, or a
// code that cannot be edited, returns false with p empty. Text after a valid number is ignored:
// "12abc" gives 12.
bool bReportEditValue(char cCode, uint32_t uType, const std::string& sEntry, ReportValueBytes* p) {
    p->bytes.clear();
    p->iPoints = 0;
    auto put = [&](const void* v, size_t n, int32_t points) {
        const auto* b = static_cast<const uint8_t*>(v);
        p->bytes.insert(p->bytes.end(), b, b + n);
        p->iPoints += points;
    };
    char* end = nullptr;
    switch (cCode) {
    case 'D':
    case 'L':
    case 'i':
    case 'u':
    case 'b': {
        const long long v = std::strtoll(sEntry.c_str(), &end, 10);
        if (end == sEntry.c_str()) return false;
        // Keeps the low 32 bits, so -1 goes out as 0xFFFFFFFF. The point takes four bytes even for
        // a 16-bit type.
        const uint32_t u = static_cast<uint32_t>(v);
        put(&u, 4, 1);
        return true;
    }
    case 'X':
    case 'h': {
        const unsigned long long v = std::strtoull(sEntry.c_str(), &end, 16);
        if (end == sEntry.c_str()) return false;
        const uint32_t u = static_cast<uint32_t>(v);
        put(&u, 4, 1);
        return true;
    }
    case 'f': {
        const float f = std::strtof(sEntry.c_str(), &end);
        if (end == sEntry.c_str()) return false;
        uint32_t u;
        std::memcpy(&u, &f, 4);
        // Two points, low half first, the order uPair joins without a swap: 1.0 goes out as
        // 0x0000, then 0x3F80.
        if (b16(uType)) {
            const uint32_t lo = u & 0xFFFF, hi = u >> 16;
            put(&lo, 4, 1);
            put(&hi, 4, 1);
        } else {
            put(&u, 4, 1);
        }
        return true;
    }
    case 'j': {
        const double d = std::strtod(sEntry.c_str(), &end);
        if (end == sEntry.c_str()) return false;
        put(&d, 8, 1);
        return true;
    }
    case 'w': {
        const long long v = std::strtoll(sEntry.c_str(), &end, 10);
        if (end == sEntry.c_str()) return false;
        const int64_t x = v;
        put(&x, 8, 1);
        return true;
    }
    case 's': {
        char c[8] = {};
        // A longer entry is cut at eight characters. A shorter one is filled with zeros that are
        // written too, so no old characters remain behind it.
        std::memcpy(c, sEntry.data(), std::min<size_t>(8, sEntry.size()));
        if (uType == PT_STRING32 || uType == PT_STRING256) {
            std::vector<uint8_t> b(uType == PT_STRING32 ? 32 : 256, 0);
            std::memcpy(b.data(), c, 8);
            put(b.data(), b.size(), 1);
        } else if (b16(uType)) {
            for (int k = 0; k < 4; ++k) {
                // First character in the low byte, as sRegisterText reads it: "AB" becomes 0x4241.
                const uint32_t u = static_cast<uint8_t>(c[2 * k]) | static_cast<uint32_t>(static_cast<uint8_t>(c[2 * k + 1])) << 8;
                put(&u, 4, 1);
            }
        } else {
            for (int k = 0; k < 2; ++k) {
                uint32_t u;
                std::memcpy(&u, c + 4 * k, 4);
                put(&u, 4, 1);
            }
        }
        return true;
    }
    default: return false;
    }
}

std::string sReportPrompt(char cCode, const ReportRead& r) {
    const ReportPoint none;
    // A failed or empty read falls back to a point without bytes, so the numeric prompts show 0.
    const ReportPoint& p = r.bOk && !r.points.empty() ? r.points[0] : none;
    switch (cCode) {
    case 'D': return sFormat("Int[%d] ", static_cast<int16_t>(lInt(p)));
    case 'L':
    case 'i':
    case 'u': {
        // Printed unsigned: a stored -1 shows as 4294967295, unlike under 'D'.
        const uint32_t v = cCode == 'L' && b16(p.uType) && r.points.size() > 1 ? uPair(r, false) : static_cast<uint32_t>(lInt(p));
        return sFormat("Int[%u] ", v);
    }
    case 'X':
    case 'h': return sFormat("Hex[%x] ", static_cast<uint32_t>(lInt(p)));
    case 'b': return sFormat("Status[%d] 0=Off 1=On ", lInt(p));
    case 'f': return sFormat("IEEE[%g] ", static_cast<double>(fRaw(p.uType == PT_REAL32 ? uRaw(p) : r.points.size() > 1 ? uPair(r, false) : uRaw(p))));
    case 'j': {
        long double d = lInt(p);
        if (p.uType == PT_REAL64 && p.value.size() >= 8) {
            double x;
            std::memcpy(&x, p.value.data(), 8);
            d = x;
        }
        return sFormat("\nReal-64[%LG] ", d);
    }
    case 'w': {
        int64_t v = lInt(p);
        if ((p.uType == PT_LONG64 || p.uType == PT_ULONG64) && p.value.size() >= 8) std::memcpy(&v, p.value.data(), 8);
        return sFormat("\nInt-64[%" PRId64 "] ", v);
    }
    case 's': {
        // Reuses the column's text and strips its padding; after a failed read the brackets
        // therefore hold the question marks.
        std::string s = sReportValue('s', r, false, false);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return "\nString-8[" + s + "] ";
    }
    default: return "";
    }
}
