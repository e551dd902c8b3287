// Small text routines that the configuration compiler and the modules share:
// in-place replacement bounded by its field, blank removal, the look-up of a
// name in the global text and the first word of a file. Header-only and free
// of the runtime library.
#pragma once

#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace saltrune {

// Replaces the first occurrence of key in text (a field of cap bytes, NUL
// inside it) by repl, keeping the rest behind it. False, and the text as it
// was, when the key is absent or the result would not fit.
inline bool vReplaceString(char* text, size_t cap, const char* key, const char* repl) {
    if (!text || !key || !repl || !*key || cap == 0) return false;
    const size_t tlen = strnlen(text, cap);
    if (tlen >= cap) return false;  // no terminator inside the field
    char* at = std::strstr(text, key);
    if (!at) return false;
    const size_t klen = std::strlen(key);
    const std::string sRepl(repl);
    if (tlen - klen + sRepl.size() + 1 > cap) return false;
    const std::string tail(at + klen);
    std::memcpy(at, sRepl.data(), sRepl.size());
    std::memcpy(at + sRepl.size(), tail.c_str(), tail.size() + 1);
    return true;
}

// The same on a string, which grows as it needs: false when the key is absent.
inline bool vReplaceString(std::string& text, std::string_view key, std::string_view repl) {
    if (key.empty()) return false;
    const size_t at = text.find(key);
    if (at == std::string::npos) return false;
    text.replace(at, key.size(), repl);
    return true;
}

// Removes every blank from the text, closing the gaps.
inline void vRemoveSpaces(char* s) {
    char* d = s;
    for (; *s; ++s)
        if (*s != ' ') *d++ = *s;
    *d = '\0';
}

inline void vRemoveSpaces(std::string& s) { std::erase(s, ' '); }

// "NAME=" in the global text (lines of NAME=value) at the start of the text
// or of one of its lines; inside a longer name ("SID=" for "ID=") it is no
// match. The found "NAME=", or null.
inline const char* pFindGlobalName(const char* global, const char* nameEq) {
    if (!global || !nameEq || !*nameEq) return nullptr;
    for (const char* p = std::strstr(global, nameEq); p; p = std::strstr(p + 1, nameEq))
        if (p == global || p[-1] == '\n') return p;
    return nullptr;
}

// The first blank-delimited word of a file; false when it does not open.
inline bool bFirstWord(const std::string& path, std::string& word) {
    std::ifstream in(path);
    if (!in) return false;
    word.clear();
    in >> word;
    return true;
}

}  // namespace saltrune
