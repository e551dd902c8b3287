// Values of the export as packed bytes: numbers by type word, texts with
// their entities, dotted IP addresses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace xmlimporter {

// A STRING field wider than this writes nothing: a bad Width must not fill
// the disk.
inline constexpr long MAX_FIELD_WIDTH = 1L << 20;

// A decimal number as the C library reads it (leading blanks, a sign, the
// digits up to the first other character), held to [lLow, lHigh].
long lReadNumber(std::string_view s, long lLow, long lHigh);

// Writes one value of the given type and width; sTag ("<Value>" or "<TD>")
// names it in messages and sText is what follows it. Returns the bytes
// written, which a table adds to its total.
int wSaveXmlTypedValues(std::string_view sTag, std::string_view sText, const std::string& sType,
                        const std::string& sWidth, std::vector<uint8_t>& out, std::FILE* log);

// Exactly lWidth bytes of the text, entities decoded, NUL-filled; the last
// byte is always NUL.
void vWriteXmlString(std::string_view sText, long lWidth, std::vector<uint8_t>& out, std::FILE* log);

// The four dotted parts as bytes, the first in the low byte; 0 with a
// message unless the text has exactly three dots.
long lGetIpAddress(std::string_view sText, std::FILE* log);

}  // namespace xmlimporter
