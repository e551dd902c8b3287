/*
 * Turns one modem reply into typed values. sValueText finds the start of the values with
 * sReplyPrefix and drops the result code; a ValueCutter then walks that text with a single
 * position, so the order of the takes decides what each one returns. The pieces go through
 * xConvert, while for GPS replies xGpsFix draws the tokens from the cutter itself. The number
 * helpers settle NaN and out-of-range input before any cast, and bGpsInstant checks date and time
 * before it builds an instant.
 */
#include "reply_cut.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace saltrune::cellmon {

// Quectel cuts at the first '?' or '=', so AT+QGPSGNMEA="RMC" gives "+QGPSGNMEA:". The other
// families only lose their '?' characters and keep a '=' with what follows it.
std::string sReplyPrefix(const char* sCmd, Family eFamily) {
    const size_t n = std::strlen(sCmd);
    std::string p = n > 2 ? std::string(sCmd + 2) : std::string();
    if (eFamily == Family::Quectel) {
        const size_t k = p.find_first_of("?=");
        if (k != std::string::npos) p.resize(k);
    } else {
        std::string q;
        for (char c : p)
            if (c != '?') q += c;
        p = q;
    }
    p += ':';
    // ATI would give "I:", which its reply does not carry. The placeholder normally finds no match
    // either, so sValueText then starts at the first character.
    if (p.size() == 2 && (p[0] == 'I' || p[0] == 'i')) return "XXXXX";
    return p;
}

std::string sValueText(const char* sReply, const char* sCmd, Family eFamily) {
    const std::string r(sReply);
    const std::string p = sReplyPrefix(sCmd, eFamily);
    size_t b = 0;
    const size_t at = r.find(p);
    if (at != std::string::npos) {
        b = at + p.size();
        std::string sHead;
        if (eFamily == Family::Sara && p.size() > 3) {
            // "+UGRMC:" becomes "$GNRMC,": the first three characters make way for "$GN" and the
            // colon for a comma.
            sHead = "$GN" + p.substr(3);
            sHead.back() = ',';
        } else if (eFamily == Family::Quectel) {
            sHead = "$GPRMC,";
        }
        if (!sHead.empty()) {
            const size_t g = r.find(sHead, b);
            if (g != std::string::npos) b = g + sHead.size();
        }
    }
    // The final result code is looked for behind the values' start only,
    // so an earlier OK cannot leave the values beyond the text.
    size_t e = r.find("  OK", b);
    if (e == std::string::npos) e = r.size();
    // The checks of b against e keep the length below from wrapping when the text is all blanks.
    for (int k = 0; k < 2 && e > b && r[e - 1] == ' '; ++k) --e;
    for (int k = 0; k < 2 && b < e && r[b] == ' '; ++k) ++b;
    return r.substr(b, e - b);
}

// All cuts end here. A next beyond the size marks the text as used up, while a next equal to the
// size does not: "1," gives "1", then one empty value, and only then is bDone true.
std::string ValueCutter::sTake(size_t b, size_t e, size_t next) {
    std::string v = b < s_.size() ? s_.substr(b, e - b) : std::string();
    pos_ = std::min(next, s_.size());
    if (next > s_.size()) bEnded_ = true;
    return v;
}

std::string ValueCutter::sComma() {
    if (pos_ >= s_.size()) return sTake(pos_, pos_, s_.size() + 1);
    const size_t k = s_.find(',', pos_);
    if (k == std::string::npos) return sTake(pos_, s_.size(), s_.size() + 1);
    return sTake(pos_, k, k + 1);
}

std::string ValueCutter::sLast() {
    if (pos_ >= s_.size()) return sTake(pos_, pos_, s_.size() + 1);
    // Searching one character in keeps a leading double blank from giving an empty value. Only one
    // blank of the pair is consumed, so "a  b" gives "a" and then " b".
    const size_t k = s_.find("  ", pos_ + 1);
    if (k == std::string::npos) return sTake(pos_, s_.size(), s_.size() + 1);
    return sTake(pos_, k, k + 1);
}

std::string ValueCutter::sRest(size_t uMax) {
    const size_t b = pos_;
    const size_t e = b < s_.size() ? std::min(s_.size(), b + uMax) : b;
    // Ends the text even when uMax cut it, so the characters beyond the limit are dropped and not
    // left for a later take.
    return sTake(b, e, s_.size() + 1);
}

std::string ValueCutter::sParen() {
    if (pos_ >= s_.size()) return sTake(pos_, pos_, s_.size() + 1);
    size_t b = pos_;
    // "(1,2),(3)" gives "1,2" and then "3". Without an opening parenthesis the value starts at the
    // present position.
    const size_t o = s_.find('(', b);
    if (o != std::string::npos) b = o + 1;
    const size_t c = s_.find(')', b);
    if (c != std::string::npos) return sTake(b, c, c + 1);
    const size_t k = s_.find("  ", b);
    if (k == std::string::npos) return sTake(b, s_.size(), s_.size() + 1);
    return sTake(b, k, k + 1);
}

namespace {

int64_t lLeadingInt(const std::string& s) {
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    return end == s.c_str() ? 0 : v;
}

double dLeadingReal(const std::string& s) {
    char* end = nullptr;
    // strtod leaves an E without digits behind it unread, so "01131.0000E" gives 1131.
    const double v = std::strtod(s.c_str(), &end);
    return end == s.c_str() ? 0.0 : v;
}

// A GPS token: its number when it begins with a digit or '-', else the
// code of its first character (0 for an empty one).
double dGpsToken(const std::string& t) {
    if (t.empty()) return 0;
    // Unsigned, so that a byte above 127 gives a positive code.
    const unsigned char c = static_cast<unsigned char>(t[0]);
    if ((c >= '0' && c <= '9') || c == '-') return dLeadingReal(t);
    return c;
}

double dLastCode(const std::string& t) { return t.empty() ? 0 : static_cast<unsigned char>(t.back()); }

}  // namespace

// Fills only the member that belongs to the type; the others keep their defaults. Text without a
// leading number gives 0, and "70000" as SINT16 gives 32767.
CellValue xConvert(uint8_t uCode, const std::string& s) {
    CellValue v;
    switch (uCode) {
    case TC_SINT16: {
        const int64_t x = lLeadingInt(s);
        v.i = static_cast<int32_t>(x < -32768 ? -32768 : x > 32767 ? 32767 : x);
        break;
    }
    case TC_SINT32: {
        const int64_t x = lLeadingInt(s);
        v.i = static_cast<int32_t>(x < INT32_MIN ? INT32_MIN : x > INT32_MAX ? INT32_MAX : x);
        break;
    }
    case TC_REAL32: v.d = dLeadingReal(s); break;
    case TC_TEXT32: {
        std::string t = !s.empty() && s[0] == '"' ? s.substr(1) : s;
        const size_t q = t.find('"');
        if (q != std::string::npos) t.resize(q);
        if (t.size() > 32) t.resize(32);
        v.s = t;
        break;
    }
    case TC_TEXT256: v.s = s.size() > 256 ? s.substr(0, 256) : s; break;
    default: v.s = s; break;
    }
    return v;
}

// 4807.038 splits into 48 degrees and 7.038 minutes, which gives 48.1173. Truncation towards zero
// makes negative input come out as the mirror image.
double dDegrees(double v) {
    const double d = std::trunc(v / 100);
    return d + (v - 100 * d) / 60;
}

long lWhole(double v) {
    // Only NaN differs from itself. It has to go first, because it fails both range checks below
    // and its cast to an integer is undefined.
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return 2147483647L;
    if (v <= -2147483648.0) return -2147483647L - 1;
    return static_cast<long>(v);
}

float fNarrow(double v) {
    // Casting a double beyond the float range is undefined, hence the checks; NaN fails both and
    // passes through as NaN.
    if (v > FLT_MAX) return HUGE_VALF;
    if (v < -FLT_MAX) return -HUGE_VALF;
    return static_cast<float>(v);
}

// 201226 splits into day 20, month 12 and year 26, stored as tm_mon 11 and tm_year 126, so
// two-digit years mean 2000 to 2099. t is written only on success.
bool bGpsInstant(long hhmmss, long ddmmyy, time_t& t) {
    tm g{};
    g.tm_mday = static_cast<int>(ddmmyy / 10000);
    g.tm_mon = static_cast<int>(ddmmyy / 100 % 100) - 1;
    g.tm_year = 100 + static_cast<int>(ddmmyy % 100);
    g.tm_hour = static_cast<int>(hhmmss / 10000);
    g.tm_min = static_cast<int>(hhmmss / 100 % 100);
    g.tm_sec = static_cast<int>(hhmmss % 100);
    if (ddmmyy < 0 || ddmmyy > 311299 || g.tm_mday < 1 || g.tm_mday > 31 || g.tm_mon < 0 || g.tm_mon > 11)
        return false;
    if (hhmmss < 0 || g.tm_hour > 23 || g.tm_min > 59 || g.tm_sec > 60) return false;
    t = timegm(&g);
    return true;
}

long lGpsDateFloor(Family e) { return e == Family::Default ? 10115 : 10119; }

// k counts turns of the loop, not commas. With bDegrees a separate hemisphere letter is taken
// within its coordinate's turn, so the Sara date behind latitude, N, longitude and E is still
// token 7.
GpsFix xGpsFix(ValueCutter& c, Family e, bool bDegrees) {
    // Token positions per family: latitude, longitude, validity, date.
    const int kLat = e == Family::Default ? 2 : e == Family::Sara ? 5 : 3;
    const int kValid = e == Family::Default ? 6 : e == Family::Sara ? 4 : 2;
    const int kDate = e == Family::Default ? 10 : 7;
    GpsFix g;
    for (int k = 1; g.values.size() < 13 && !c.bDone(); ++k) {
        const std::string t = c.sComma();
        const double x = dGpsToken(t);
        if (k == 1) g.dTime = x;
        if (k == 2) g.bFix = !t.empty();
        if (k == kValid) g.bValid = e == Family::Default ? x != 0 : t == "A";
        if (k == kDate) {
            g.bDate = true;
            g.dDate = x;
        }
        if (k != kLat && k != kLat + 1) {
            g.values.push_back(x);
            continue;
        }
        double v = x;
        std::string cur = t;
        if (bDegrees) {
            char cLetter = t.empty() ? 0 : t.back();
            if (e != Family::Default) {
                cur = c.sComma();  // the hemisphere goes with its coordinate
                cLetter = cur.empty() ? 0 : cur[0];
            }
            v = dDegrees(v);
            // South and west become negative. The letter is the end of the token itself for the
            // default family ("4807.0380N") and the token after it for the others.
            if (cLetter == 'S' || cLetter == 'W') v = -v;
        }
        g.values.push_back(v);
        if (e == Family::Default) g.values.push_back(dLastCode(t));
        if (e == Family::Sara) g.values.push_back(dLastCode(cur));
    }
    if (g.values.size() > 13) g.values.resize(13);
    g.values.resize(13, 0.0);
    return g;
}

}  // namespace saltrune::cellmon
