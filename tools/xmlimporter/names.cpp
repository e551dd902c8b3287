/*
 * Decides whether a text can serve as the name of one entry in a folder, and reports the reason
 * when it cannot. An empty reason means the name is usable.
 */
#include "names.hpp"

namespace xmlimporter {

std::string sNameFault(std::string_view sName, size_t uMaxLength) {
    if (sName.empty()) return "empty";
    if (sName.find('/') != std::string_view::npos) return "contains '/'";
    if (sName.find('\0') != std::string_view::npos) return "contains a NUL";
    // Two dots are refused anywhere, so "a..b" fails as well.
    if (sName.find("..") != std::string_view::npos) return "contains \"..\"";
    // "." is the folder itself; other dot names are never listed.
    if (sName.front() == '.') return "begins with '.'";
    // The limit is inclusive: with 63, a name of 63 bytes passes and one of 64 is refused.
    if (sName.size() > uMaxLength) return "longer than " + std::to_string(uMaxLength) + " characters";
    return {};
}

bool bNameUsable(std::FILE* out, const char* sWhat, std::string_view sName, size_t uMaxLength, const char* sTail) {
    const std::string why = sNameFault(sName, uMaxLength);
    if (why.empty()) return true;
    std::fprintf(out, "ERROR: %s [%.*s] refused: %s%s\n", sWhat, static_cast<int>(sName.size()), sName.data(),
                 why.c_str(), sTail);
    return false;
}

}  // namespace xmlimporter
