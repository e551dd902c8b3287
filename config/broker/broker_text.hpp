// Texts the broker writers put into the broker's files: password hashes,
// template expansion with the global text, the unit's uuid, and the check
// that keeps a UFF text from adding directives to a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace uff {

// mosquitto's PBKDF2-SHA512 form: "$7$<iterations>$<base64 salt>$<base64 hash>".
constexpr int PASSWORD_ITERATIONS = 101;
constexpr size_t PASSWORD_SALT = 12;
std::string sPasswordHash(std::string_view password, std::span<const uint8_t> salt);
// The same with a fresh random salt; empty when no random bytes could be had.
std::string sNewPasswordHash(std::string_view password);

// False when the text holds a control character: written into a line of a
// broker file it could start a directive of its own.
bool bDirectiveSafe(std::string_view s);

// The global text of the build root ("empty:empty" when its file does not open).
struct GlobalText {
    std::string sPath;
    std::string sText;
    bool bFile = false;
};
GlobalText xReadGlobalText(const std::string& root);

// In text (a buffer of cap bytes): the first ${GATEWAY} becomes the system
// name, then the first global-text key its value. A replacement that would
// not fit leaves the text as it was. With bTrace the look-up is logged.
void vExpandTemplate(char* text, size_t cap, const char* global, std::FILE* log, bool bTrace);

// The unit's uuid for ${UUID}: the first line of the uuid source, at most 63
// characters, '-' and ' ' as '_'; "<seconds>_<microseconds>" when it cannot be read.
std::string sUnitUuid(const std::string& path);

}  // namespace uff
