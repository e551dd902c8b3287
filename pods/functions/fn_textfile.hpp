// The text file a pod loads and walks, one per process, shared by every pod
// and RTU until the next "TextOpen" or "TextFlsh", and the global text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace saltrune::pod {

// The file's bytes, then two zero bytes; empty while none is loaded.
extern std::vector<char> _pTxtBuffer;
// The search position, an offset into the buffer.
extern size_t _pTxtSearch;
// Bytes from the position to the end of the file plus one; 0 when none.
extern int32_t _lTxtSize;
// global.txt as loaded on first use ("none" when it would not open).
extern std::string _psGlobalText;
extern bool _bGlobalLoaded;

// Frees the buffer (TextFlsh) and forgets the global text (tests).
void vFlushTextFile();
void vForgetGlobalText();

}  // namespace saltrune::pod
