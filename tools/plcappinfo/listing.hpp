// The listing file of the PLC application lister: the names of the space
// files it found, one per line, which it then reads back as the JSON
// publisher and technicians expect it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plcappinfo {

// At most this much of the listing is read back.
inline constexpr size_t LISTING_READ_MAX = 255;

// Lists the space files of the working directory into sListPath, replacing
// it: with a channel the one file "is%02d000000" when it exists, without one
// every file whose name begins with "is02", in name order. The old listing is
// removed first, so a listing that cannot be written is missing, never stale.
// Returns 0, or -1 when the listing could not be written.
int iWriteListing(const std::string& sListPath, std::optional<unsigned> channel);

// The first name of a listing: the text up to the first byte below '!'.
std::string sFirstListedName(std::string_view sListing);

// A channel argument: decimal digits, 0 to 99.
std::optional<unsigned> oParseChannel(std::string_view s);

}  // namespace plcappinfo
