// Base64 both ways with the standard alphabet and '=' fill, no line breaks:
// the key texts the sealer takes and the record it prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace filesealer {

inline constexpr char ToHex64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decodes a base64 text. Blanks (space, tab, line ends) are skipped and the
// first '=' ends the text; only more '=' and blanks may follow it. Malformed
// text decodes to nothing: a character outside the alphabet, a text ending
// inside a group without '=', or a last group of one character.
std::vector<uint8_t> pFrom64toBin(std::string_view sText);

// Encodes bytes handed over in pieces of any length; the '=' fill comes
// with vEnd().
class Base64Out {
public:
    explicit Base64Out(std::string& out) : out_(out) {}
    void vPut(std::span<const uint8_t> bytes);
    void vEnd();

private:
    std::string& out_;
    uint8_t held_[3] = {};
    size_t nHeld_ = 0;
};

std::string sTo64(std::span<const uint8_t> bytes);

// Prints the base64 text of a buffer, or of a stream read to its end (the
// caller checks ferror(in)), on fp.
void vFromBinto64(std::span<const uint8_t> bytes, std::FILE* fp);
void vFromBinto64(std::FILE* in, std::FILE* fp);

}  // namespace filesealer
