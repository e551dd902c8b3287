/*
 * Finds the first match of a pattern in a text, ignoring case.
 */
#include "saltrune/text_search.hpp"

#include <cctype>

const char* pStriStr(const char* sText, const char* sPattern) {
    if (!sText || !sPattern) return nullptr;
    for (const char* t = sText;; ++t) {
        const char* a = t;
        const char* b = sPattern;
        while (*a && *b &&
               std::tolower(static_cast<unsigned char>(*a)) == std::tolower(static_cast<unsigned char>(*b))) {
            ++a;
            ++b;
        }
        // Tested before the text's end, so an empty pattern matches even empty text.
        if (!*b) return t;
        if (!*t) return nullptr;
    }
}
