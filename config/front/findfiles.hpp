// Wildcard file listing in the find-first/find-next style. The pattern is
// expanded as file-name wildcards only; no shell sees it.
#pragma once

#include "model/model.hpp"

namespace uff {

// Lists the pattern's matches into the file "findfirst" in the working
// directory and returns the first in rec; 0, or -1 when the listing file
// cannot be made or read. No match: 0 with an empty name.
int findfirst(const char* pattern, FindRecord* rec, int attrib);
// The next file: 0, or -1 (empty name, size 0) when none is left.
int findnext(FindRecord* rec);
// Parses one listing line into rec (words: permissions, links, owner, group,
// size, date..., name). False for a line with too few words.
bool bParseListingLine(const char* line, FindRecord* rec);

}  // namespace uff
