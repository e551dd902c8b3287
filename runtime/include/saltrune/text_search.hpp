// Text search of the console and the terminal client.
#pragma once

// The first place of pattern in text, compared without regard to case
// (both NUL-terminated); null when there is none. An empty pattern matches
// at the start.
const char* pStriStr(const char* sText, const char* sPattern);
