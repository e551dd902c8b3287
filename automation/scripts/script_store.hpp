// The scripts of the RPN-Logic rows: each file "bash.NNN" read once and
// held in memory for the module's life, and the reading of one line from
// a held text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace saltrune::automation {

// Script numbers from here on have no script.
inline constexpr int32_t SCRIPT_NUMBER_LIMIT = 1000;
// The first script loaded may hold this many bytes, every later one more.
inline constexpr uint32_t FIRST_SCRIPT_MAX = 9999;
inline constexpr uint32_t LATER_SCRIPT_MAX = 999999;
// One script line, without its NUL.
inline constexpr size_t SCRIPT_LINE_MAX = 127;

struct ScriptEntry {
    uint16_t uNumber = 0;
    char sName[64] = {};  // "bash.%03d", the search key
    uint32_t uSize = 0;   // the file's length when it was loaded
    // The file's bytes and a NUL; none when the file was empty or too long.
    std::unique_ptr<char[]> pText;
    std::unique_ptr<ScriptEntry> pNext;
};

class ScriptStore {
public:
    // The held text of script lNumber, loaded at the first request; none
    // when the number has no script or its file could not be used. The
    // text is writable: the row driver normalises label lines in place.
    char* pFindOpenScripts(int32_t lNumber, uint16_t uRowNum, uint16_t uRowNdx);

    const ScriptEntry* pHead() const { return _pHeadScript.get(); }
    uint16_t uNumScripts() const { return _uNumScripts; }

private:
    std::unique_ptr<ScriptEntry> _pHeadScript;
    ScriptEntry* _pLastScript = nullptr;
    uint16_t _uNumScripts = 0;
};

// The module's one store.
ScriptStore& xModuleScripts();

// Copies one line from pPos of a held text into sLine (room for uMax and
// a NUL): up to a byte below 32 or uMax bytes. The position of the next
// line, or none when the text ends in this line (its bytes are not a line
// then). A line longer than uMax goes on as the next line.
const char* pMyGets(char* sLine, size_t uMax, const char* pPos);

}  // namespace saltrune::automation
