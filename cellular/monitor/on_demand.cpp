// The request file's parse and the cutting of its reply into values.
#include "cellular/monitor/on_demand.hpp"

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace saltrune::cellmon {

namespace {

// One value per option key of the request file; vApply maps each to its AtRequest field.
enum class Key : uint8_t {
    Timeout, Channel, Rtu, IntRegs, RealRegs, Real64Regs, Text32Regs, Text256Regs, ResultReg, MaxRegs,
    OpenDelim, CloseDelim, UseCommas, NoQuotes
};

struct KeyName {
    const char* sName;
    Key eKey;
};

// The order decides when one line holds several keys.
constexpr KeyName kTable[] = {
    {"TIMEOUT", Key::Timeout},         {"CHANNEL", Key::Channel},       {"RTU", Key::Rtu},
    {"INTREGS", Key::IntRegs},         {"REALREGS", Key::RealRegs},     {"REAL64REGS", Key::Real64Regs},
    {"TEXT32REGS", Key::Text32Regs},   {"TEXT256REGS", Key::Text256Regs}, {"RESULTREG", Key::ResultReg},
    {"MAXREGS", Key::MaxRegs},         {"OPEN_DELIM", Key::OpenDelim},  {"CLOSE_DELIM", Key::CloseDelim},
    {"USE_COMMAS", Key::UseCommas},    {"NO_QUOTES", Key::NoQuotes},
};

// The next line of at most uMax characters, its line feed included (a
// longer line goes on as the next one).
std::string_view svNextLine(std::string_view& rest, size_t uMax) {
    // The length is held to what is left, since remove_prefix beyond the end is undefined. The
    // result is empty only when rest is, which ends the caller's loop; uMax must therefore be at
    // least 1.
    size_t n = rest.find('\n');
    n = n == std::string_view::npos ? rest.size() : n + 1;
    if (n > uMax) n = uMax;
    std::string_view line = rest.substr(0, n);
    rest.remove_prefix(n);
    return line;
}

// The decimal integer at the start of s (blanks and a sign allowed), held
// to int32; false when there is none.
bool bLeadingInt(std::string_view s, int32_t* out) {
    // A view has no closing NUL, which strtoll needs, so up to 39 characters are copied first. On
    // failure *out keeps its value, and callers rely on that for their defaults.
    char buf[40];
    const size_t n = s.size() < sizeof buf - 1 ? s.size() : sizeof buf - 1;
    if (n) std::memcpy(buf, s.data(), n);  // an empty view may hold no pointer
    buf[n] = 0;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(buf, &end, 10);
    if (end == buf) return false;
    *out = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
    return true;
}

// The lenient form for reply values: "12ab" gives 12, and text without a leading number gives 0.
int32_t lInt(std::string_view s) {
    int32_t v = 0;
    return bLeadingInt(s, &v) ? v : 0;
}

// Works on a copy of at most 63 characters, as strtod needs a closing NUL; text that is no number
// gives 0.
double dReal(std::string_view s) {
    char buf[64];
    const size_t n = s.size() < sizeof buf - 1 ? s.size() : sizeof buf - 1;
    if (n) std::memcpy(buf, s.data(), n);  // an empty view may hold no pointer
    buf[n] = 0;
    return std::strtod(buf, nullptr);
}

// A comma field as a real: a field that is no number gives the code of
// its first character (an empty one 0).
double dRealField(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    if (s.empty()) return 0;
    const unsigned char c = static_cast<unsigned char>(s.front());
    // A digit, point or sign sends the field to strtod, so "-" alone gives 0, while "N/A" falls
    // through and gives 78, the code of "N".
    if (std::isdigit(c) || c == '.' || c == '-' || c == '+') return dReal(s);
    return c;
}

void vApply(AtRequest& r, Key k, std::string_view line, std::string_view name) {
    // The value counts only when the line begins with "KEY=".
    if (line.size() <= name.size() || line.compare(0, name.size(), name) != 0 || line[name.size()] != '=') return;
    const std::string_view v = line.substr(name.size() + 1);
    // Stores only when a number is there, so "TIMEOUT=" leaves the field as it was.
    auto take = [&](int32_t& dst) {
        int32_t x;
        if (bLeadingInt(v, &x)) dst = x;
    };
    // An empty value becomes 0, which for the delimiters means none set; otherwise only the first
    // character counts.
    const char c = v.empty() || v.front() == '\n' || v.front() == '\r' ? 0 : v.front();
    switch (k) {
        case Key::Timeout: take(r.lTimeout); break;
        case Key::Channel: take(r.lChannel); break;
        case Key::Rtu: take(r.lRtu); break;
        case Key::IntRegs: take(r.lIntRegs); break;
        case Key::RealRegs: take(r.lRealRegs); break;
        case Key::Real64Regs: take(r.lReal64Regs); break;
        case Key::Text32Regs: take(r.lText32Regs); break;
        case Key::Text256Regs: take(r.lText256Regs); break;
        case Key::ResultReg: take(r.lResultReg); break;
        case Key::MaxRegs: take(r.lMaxRegs); break;
        case Key::OpenDelim: r.cOpen = c; break;
        case Key::CloseDelim: r.cClose = c; break;
        case Key::UseCommas: r.bUseCommas = c == 'Y' || c == 'y'; break;
        case Key::NoQuotes: r.bNoQuotes = c == 'Y' || c == 'y'; break;
    }
}

std::string sFmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into 1024 bytes and cuts longer text at 1023 characters. vsnprintf returns the length
// the full text would have had, so that count must be limited before it is used as a size.
std::string sFmt(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return std::string(buf, n < 0 ? 0 : (static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1));
}

// uReadReply turns control characters into blanks, so a final "OK" between two CR LF pairs looks
// like this.
constexpr std::string_view kOkCut = "  OK  ";
constexpr size_t npos = std::string_view::npos;

// The values' text: after the prefix and a ":" behind it (the whole reply
// when the prefix is absent), cut at the final result code.
std::string_view svValueText(std::string_view t, const std::string& sPrefix, bool bSearch) {
    if (bSearch && !sPrefix.empty()) {
        const size_t at = t.find(sPrefix);
        if (at != npos) {
            t.remove_prefix(at + sPrefix.size());
            // The prefix may already end in a colon or come without one, so a colon is skipped
            // only if still present.
            if (!t.empty() && t.front() == ':') t.remove_prefix(1);
        }
    }
    const size_t ok = t.find(kOkCut);
    if (ok != npos) t = t.substr(0, ok);
    return t;
}

std::string_view svCut(std::string_view s, size_t uWidth) { return s.substr(0, s.size() < uWidth ? s.size() : uWidth); }

// Cuts a reply into texts of at most 256 or 32 characters. With lMaxRegs of 1 or less the whole
// text is one value; otherwise the delimiters choose the method: equal ones separate fields,
// different ones enclose them, and without a full pair the text is cut by width and double blanks.
// Several values are padded with empty texts up to nmax, except when enclosing delimiters find no
// entry at all.
void vCutTexts(std::string_view t, const AtRequest& r, const std::string& sPrefix, int32_t lFirst, RegValues& o) {
    const bool b256 = o.eKind == RegKind::Text256;
    const size_t w = b256 ? 256 : 32;
    o.asPrint.push_back(sFmt("Saving %s @ %d\n", b256 ? "TEXT256" : "TEXT32", lFirst));
    t = svValueText(t, sPrefix, b256 || !sPrefix.empty());
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    o.asPrint.push_back("Removed Leading Spaces <" + std::string(t) + ">\n");
    if (r.lMaxRegs <= 1) {
        o.asText.emplace_back(svCut(t, w));
        return;
    }
    const int32_t nmax = r.lMaxRegs < REQ_TEXTS_MAX ? r.lMaxRegs : REQ_TEXTS_MAX;
    o.asPrint.push_back(sFmt("Multiple Regs=%d\n", r.lMaxRegs));
    auto push = [&](std::string_view v, bool bSeparator) {
        // The register number is taken before the text is added, so the first entry gets lFirst
        // itself.
        const int32_t reg = lFirst + static_cast<int32_t>(o.asText.size());
        o.asText.emplace_back(svCut(v, w));
        if (bSeparator) {
            o.asDebug.push_back(sFmt("%d,%s\n", reg, o.asText.back().c_str()));
            o.asPrint.push_back("Save <" + o.asText.back() + "> to " + std::to_string(reg) + "\n");
        } else {
            o.asDbg.push_back(b256 ? sFmt("%d: %s\n", reg, o.asText.back().c_str())
                                   : sFmt("%d=%s\n", reg, o.asText.back().c_str()));
        }
    };
    auto fill = [&] {
        while (static_cast<int32_t>(o.asText.size()) < nmax) push({}, false);
    };
    const size_t n = t.size();
    if (r.cOpen && r.cOpen == r.cClose) {
        o.asPrint.push_back(sFmt("Twin Delimiters (%c,%c) %d\n", r.cOpen, r.cClose, nmax));
        size_t p = 0;
        while (static_cast<int32_t>(o.asText.size()) < nmax) {
            // p equal to n is still a valid, empty last field, but substr throws for p beyond n,
            // so those entries are added here. "a|b" with nmax 3 gives "a", "b" and an empty text.
            if (p > n) {
                push({}, true);
                continue;
            }
            size_t e = t.find(r.cOpen, p);
            if (e == npos) e = n;
            push(t.substr(p, e - p), true);
            p = e + 1;
        }
        return;
    }
    // "(a),(b)" with nmax 3 gives "a", "b" and an empty text. For TEXT256, "(a),,(b)" gives "a",
    // an empty text and "b".
    if (r.cOpen && r.cClose) {
        size_t p = 0;
        while (static_cast<int32_t>(o.asText.size()) < nmax) {
            // Two commas in a row: an entry left empty.
            if (b256 && !o.asText.empty() && p < n && t[p] == ',') {
                push({}, false);
                ++p;
                continue;
            }
            const size_t a = p < n ? t.find(r.cOpen, p) : npos;
            if (a == npos) {
                if (o.asText.empty()) return;  // no entry at all: nothing written
                // What follows the last closed entry is taken as one more entry; with p then at
                // the end, later rounds add empty ones.
                push(p < n ? t.substr(p) : std::string_view{}, false);
                p = n;
                continue;
            }
            const size_t c = t.find(r.cClose, a + 1);
            // An entry that is never closed takes the rest of the text, and the remaining ones
            // stay empty.
            if (c == npos) {
                push(t.substr(a + 1), false);
                fill();
                return;
            }
            push(t.substr(a + 1, c - a - 1), false);
            p = c + 1;
            if (p < n && t[p] == ',') ++p;
        }
        return;
    }
    size_t p = 0;
    while (static_cast<int32_t>(o.asText.size()) < nmax) {
        std::string_view rest = p < n ? t.substr(p) : std::string_view{};
        if (b256) {
            // With 256 or more characters left, a full width is taken without looking for double
            // blanks; only a shorter rest is cut at them, so "abc  def" gives "abc" and "def".
            if (rest.size() >= w) {
                push(rest.substr(0, w), false);
                p += w;
                continue;
            }
            const size_t d = rest.find("  ");
            if (d == npos) {
                push(rest, false);
                fill();
                return;
            }
            push(rest.substr(0, d), false);
            p += d + 2;
            continue;
        }
        // A repetition of the prefix at the head of a field is passed over.
        if (!rest.empty() && rest.front() == ' ' && !sPrefix.empty()) {
            const size_t q = rest.find(sPrefix);
            if (q != npos && q < 2) {
                p += q + sPrefix.size();
                if (p < n && t[p] == ':') ++p;
                rest = p < n ? t.substr(p) : std::string_view{};
            }
        }
        // A rest that fits one register is the last field, even when it holds double blanks.
        if (rest.size() <= w) {
            push(rest, false);
            fill();
            return;
        }
        const size_t d = rest.find("  ");
        // A double blank ends the field only if more than 34 characters are left and it starts at
        // position 2 to 31; otherwise 32 characters are taken. With 40 left and the blanks at 10,
        // the field has 10 characters and the next starts 12 further on.
        if (rest.size() > w + 2 && d != npos && d >= 2 && d <= w - 1) {
            push(rest.substr(0, d), false);
            p += d + 2;
        } else {
            push(rest.substr(0, w), false);
            p += w;
        }
    }
}

// Cuts a reply into integers or reals. With lMaxRegs of 1 or less only the leading number is read;
// a full pair of delimiters takes the enclosed fields, and otherwise commas separate them. Only
// the delimiter method pads with zeros up to nmax.
void vCutNumbers(std::string_view t, const AtRequest& r, const std::string& sPrefix, int32_t lFirst, RegValues& o) {
    const bool bInt = o.eKind == RegKind::Int;
    const bool b64 = o.eKind == RegKind::Real64;
    o.asPrint.push_back(sFmt("Saving %s @ %d\n", bInt ? "INT" : b64 ? "REAL64" : "REAL", lFirst));
    t = svValueText(t, sPrefix, true);
    for (int k = 0; k < (bInt ? 2 : 3) && !t.empty() && t.front() == ' '; ++k) t.remove_prefix(1);
    auto count = [&] { return static_cast<int32_t>(bInt ? o.alInt.size() : o.adReal.size()); };
    // Callers pass both readings and the kind decides which is kept. A REAL is rounded to float
    // precision first, so the stored double equals what a 32-bit register can hold.
    auto push = [&](double d, int32_t l) {
        if (bInt)
            o.alInt.push_back(l);
        else
            o.adReal.push_back(b64 ? d : static_cast<double>(static_cast<float>(d)));
    };
    if (r.lMaxRegs <= 1) {
        push(dReal(t), lInt(t));
        return;
    }
    const int32_t nmax = r.lMaxRegs < REQ_NUMBERS_MAX ? r.lMaxRegs : REQ_NUMBERS_MAX;
    const size_t n = t.size();
    if (r.cOpen && r.cClose) {
        size_t p = 0;
        while (count() < nmax) {
            const size_t a = p < n ? t.find(r.cOpen, p) : npos;
            // No opening delimiter at all gives no values. After at least one entry the rest is
            // read as a number and zeros follow: "(1)(2)" with nmax 4 gives 1, 2, 0, 0.
            if (a == npos) {
                if (count() == 0) return;
                const std::string_view rest = p < n ? t.substr(p) : std::string_view{};
                push(dReal(rest), lInt(rest));
                while (count() < nmax) push(0, 0);
                return;
            }
            const size_t c = t.find(r.cClose, a + 1);
            // Each field is held to 32 characters; an unclosed one ends there too, and the search
            // goes on behind it.
            const std::string_view v = c == npos ? svCut(t.substr(a + 1), 32) : svCut(t.substr(a + 1, c - a - 1), 32);
            const int32_t reg = lFirst + count();
            push(dReal(v), lInt(v));
            if (b64)
                o.asDbg.push_back(sFmt("%d=%s rReal64=%Lg\n", reg, std::string(v).c_str(),
                                       static_cast<long double>(o.adReal.back())));
            else
                o.asDbg.push_back(sFmt("%d=%s\n", reg, std::string(v).c_str()));
            // A separator closes one field and opens the next.
            p = c == npos ? a + 1 + v.size() : (r.cOpen == r.cClose ? c : c + 1);
        }
        return;
    }
    size_t p = 0;
    while (count() < nmax) {
        // An empty field counts as 0, so "1,,3" gives 1, 0, 3.
        const size_t c = t.find(',', p);
        const std::string_view v = t.substr(p, c == npos ? npos : c - p);
        const int32_t reg = lFirst + count();
        if (bInt)
            push(0, lInt(v));
        else
            push(dRealField(v), 0);
        if (b64)
            o.asDbg.push_back(sFmt(" %d : %s : %12.9Lg\n", reg, std::string(v).c_str(),
                                   static_cast<long double>(o.adReal.back())));
        else
            o.asDbg.push_back(std::string(v) + "\n");
        // Ends without padding, and a comma at the very end opens no further field: "1,2," gives
        // two values. This also keeps p inside the text, as substr would throw beyond it.
        if (c == npos || c + 1 >= n) return;
        p = c + 1;
    }
}

}  // namespace

// The first line is the command, and each later one may set one option; unknown lines are ignored.
// Only an empty text fails, and *out is then left untouched. A command longer than REQ_COMMAND_MAX
// is cut, and its remainder is read as an option line.
bool bParseRequest(std::string_view text, AtRequest* out) {
    AtRequest r;
    std::string_view rest = text;
    std::string_view first = svNextLine(rest, REQ_COMMAND_MAX);
    if (first.empty()) return false;
    r.sCommand.assign(first);
    if (!r.sCommand.empty() && r.sCommand.back() == '\n') r.sCommand.pop_back();
    // The command needs a CR to end it; one that came with the file, as in "AT+CSQ" with CR LF, is
    // not doubled.
    if (r.sCommand.find('\r') == std::string::npos) r.sCommand.push_back('\r');
    while (!rest.empty()) {
        const std::string_view line = svNextLine(rest, REQ_LINE_MAX);
        for (const KeyName& k : kTable) {
            // The first table key found anywhere in the line settles it, even if vApply then
            // rejects it: "RTU=1 TIMEOUT" matches TIMEOUT, does not begin with it, and so sets
            // nothing.
            if (line.find(k.sName) != npos) {
                vApply(r, k.eKey, line, k.sName);
                break;
            }
        }
    }
    if (out) *out = std::move(r);
    return true;
}

// Derives the text expected before the values: "at+ugps?" gives "+UGPS:", while "AT+CSQ" with its
// CR gives "+CSQ" without a colon. At most 12 characters from the plus sign are looked at, and a
// command without a plus is returned whole, CR included.
std::string sReplyPrefix(std::string_view sCommand) {
    std::string p;
    const size_t plus = sCommand.find('+');
    if (plus == npos) {
        p.assign(sCommand);
    } else {
        p.assign(sCommand.substr(plus, 12));
        size_t e = p.find('=');
        if (e == std::string::npos) e = p.find('?');
        if (e != std::string::npos) {
            p.resize(e);
            p.push_back(':');
        } else if (const size_t cr = p.find('\r'); cr != std::string::npos) {
            p.resize(cr);
        }
    }
    // Upper case lets a command typed in small letters match a reply in capitals; the unsigned
    // cast is needed because toupper is undefined for negative values.
    for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return p;
}

// Works in place on a writable, NUL-terminated string: the write position never passes the read
// position, so no second buffer is needed.
char* vRemoveQuotes(char* s) {
    char* w = s;
    for (char* q = s; *q; ++q)
        if (*q != '"') *w++ = *q;
    *w = 0;
    return s;
}

// lFirst only numbers the registers named in the message lines; the values themselves start at
// index 0 of the vector for their kind.
RegValues xCutValues(RegKind eKind, std::string_view sText, const AtRequest& r, const std::string& sPrefix,
                     int32_t lFirst) {
    RegValues o;
    // Set before the cutters run, as they take the width and number type from it.
    o.eKind = eKind;
    if (eKind == RegKind::Text256 || eKind == RegKind::Text32)
        vCutTexts(sText, r, sPrefix, lFirst, o);
    else
        vCutNumbers(sText, r, sPrefix, lFirst, o);
    return o;
}

}  // namespace saltrune::cellmon
