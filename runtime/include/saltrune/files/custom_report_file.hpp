// CustomReportFile: the custom report pages css.NNN in /usr/saltrune/config,
// as the configuration compiler writes them (0600) and the console reads
// them. Header-only and free of the runtime library: the compiler uses it.
//
//   "Title=<title>\nPassword=<password>"      blanks written as '_'
//   per field, numbered from 000 without gaps:
//   "\n{NNN}=" [mark] "<label>=<code> <chan>:<rtu>:<address> <line end>"
//       mark '*' writes to the point database, '#' to the RTU, none shows only
//   a last "\n"
//
// A value is the text after its key up to the first byte below 14.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace saltrune {

inline constexpr char CSS_TITLE_KEY[] = "Title=";
inline constexpr char CSS_PASSWORD_KEY[] = "Password=";
inline constexpr size_t CSS_TITLE_MAX = 63;
inline constexpr size_t CSS_PASSWORD_MAX = 32;
inline constexpr size_t CSS_FIELD_MAX = 127;
// Fields {000} to {998}.
inline constexpr int CSS_FIELDS_MAX = 999;
inline constexpr char CSS_MARK_DBM = '*';
inline constexpr char CSS_MARK_RTU = '#';

enum CssWriteMode : uint8_t { CSS_SHOW_ONLY = 0, CSS_TO_DBM = 1, CSS_TO_RTU = 2 };

// "{NNN}=" of field n.
inline std::string sCssFieldKey(int n) {
    char s[16];
    std::snprintf(s, sizeof s, "{%03d}=", n);
    return s;
}

// The mark of a write mode ('\0' for none).
constexpr char cCssMark(unsigned uMode) {
    return uMode == CSS_TO_DBM ? CSS_MARK_DBM : uMode == CSS_TO_RTU ? CSS_MARK_RTU : '\0';
}

// One field line after its key, as the writer puts it (mark already in
// sLabel or given by uMode).
inline std::string sCssFieldText(unsigned uMode, const std::string& sLabel, const std::string& sCode, int iChannel,
                                 int iRtu, int32_t lAddress, const std::string& sLineEnd) {
    std::string s;
    if (const char m = cCssMark(uMode)) s += m;
    s += sLabel + "=" + sCode + " ";
    char n[48];
    std::snprintf(n, sizeof n, "%d:%d:%d ", iChannel, iRtu, static_cast<int>(lAddress));
    return s + n + sLineEnd;
}

// The text after sKey in sFile up to the first byte below 14, at most
// uMax characters; false when the key is not there.
inline bool bCssValue(std::string_view sFile, std::string_view sKey, size_t uMax, std::string* pOut) {
    const size_t at = sFile.find(sKey);
    if (at == std::string_view::npos) return false;
    size_t p = at + sKey.size(), n = 0;
    while (p + n < sFile.size() && n < uMax && static_cast<unsigned char>(sFile[p + n]) > 13) ++n;
    pOut->assign(sFile.substr(p, n));
    return true;
}

// One field as the readers take it apart.
struct CssField {
    std::string sLabel;   // before the first '=', the mark included
    char cCode = 0;       // the letter after the '='
    int32_t lChannel = 0;
    int32_t lRtu = 0;
    int32_t lAddress = 0;
    bool bLineEnd = false;  // the text after the address and its blank begins with 'e'
    // 2 when the label holds '#', else 1 when it holds '*', else 0.
    uint8_t uWriteMode() const {
        if (sLabel.find(CSS_MARK_RTU) != std::string::npos) return CSS_TO_RTU;
        if (sLabel.find(CSS_MARK_DBM) != std::string::npos) return CSS_TO_DBM;
        return CSS_SHOW_ONLY;
    }
};

enum class CssParse : uint8_t { Ok, NoEqual, NoColon };

// A field's text (after "{NNN}="). Numbers are decimal, each bounded.
inline CssParse eParseCssField(std::string_view s, CssField* f) {
    *f = CssField{};
    const size_t eq = s.find('=');
    if (eq == std::string_view::npos) return CssParse::NoEqual;
    f->sLabel.assign(s.substr(0, eq));
    size_t p = eq + 1;
    if (p < s.size()) f->cCode = s[p++];
    while (p < s.size() && s[p] == ' ') ++p;
    auto number = [&](int32_t* v) {
        bool neg = false;
        if (p < s.size() && (s[p] == '-' || s[p] == '+')) neg = s[p++] == '-';
        int64_t n = 0;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
            if (n < 100000000) n = n * 10 + (s[p] - '0');
            ++p;
        }
        *v = static_cast<int32_t>(neg ? -n : n);
    };
    number(&f->lChannel);
    if (p >= s.size() || s[p] != ':') return CssParse::NoColon;
    ++p;
    number(&f->lRtu);
    if (p >= s.size() || s[p] != ':') return CssParse::NoColon;
    ++p;
    number(&f->lAddress);
    if (p < s.size() && s[p] == ' ') ++p;
    f->bLineEnd = p < s.size() && s[p] == 'e';
    return CssParse::Ok;
}

}  // namespace saltrune
