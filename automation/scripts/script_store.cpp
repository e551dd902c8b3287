/*
 * Loads numbered script files into a linked list, hands out the held text, and cuts such a text
 * into lines. A request searches the list by name first and opens the file only on a miss, so a
 * file changed after loading is not read again. A file that opens but is empty or too long still
 * gets an entry, without text, and later requests get none from it. A file that cannot be opened
 * leaves no entry, so the next request tries again. A caller walks the text with pMyGets, passing
 * each returned position back in until there is none.
 */
#include "scripts/script_store.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "saltrune/diag.hpp"
#include "saltrune/sys_path.hpp"

namespace saltrune::automation {

namespace {

// The level takes the low four bits, which the row index must leave free: row index 48 with level
// 2 gives 50.
uint16_t uCode(uint16_t uRowNdx, uint16_t uLevel) { return static_cast<uint16_t>(uRowNdx | (uLevel & 0xF)); }

// The file's length, or -1 when it cannot be told.
long lFileLength(std::FILE* fp) {
    if (std::fseek(fp, 0, SEEK_END) != 0) return -1;
    const long n = std::ftell(fp);
    // Back to the start, because pReadWhole reads from the current position.
    std::rewind(fp);
    return n;
}

// The whole file behind a NUL-ended copy; what a shrinking file no longer
// has reads as NULs.
std::unique_ptr<char[]> pReadWhole(std::FILE* fp, long lLen) {
    const size_t n = static_cast<size_t>(lLen);
    std::unique_ptr<char[]> p(new char[n + 2]());
    const size_t got = std::fread(p.get(), 1, n, fp);
    p[got] = '\0';
    return p;
}

}  // namespace

char* ScriptStore::pFindOpenScripts(int32_t lNumber, uint16_t uRowNum, uint16_t uRowNdx) {
    if (lNumber < 0 || lNumber >= SCRIPT_NUMBER_LIMIT) return nullptr;
    char sName[64];
    std::snprintf(sName, sizeof sName, "bash.%03d", static_cast<int>(lNumber));
    const std::string sPath = sSysPath(std::string("/usr/saltrune/config/") + sName);

    if (_pHeadScript) {
        vVxDiagLog(uCode(uRowNdx, DIAG_STATUS), "Searching Script=%s @%p Row=%d", sName,
                   static_cast<void*>(_pHeadScript.get()), uRowNum);
        for (ScriptEntry* e = _pHeadScript.get(); e; e = e->pNext.get()) {
            if (std::strcmp(e->sName, sName) != 0) continue;
            if (e->pNext)
                vVxDiagLog(uCode(uRowNdx, DIAG_STATUS), "Matched Script %s Len=%d Row=%d", sName,
                           static_cast<int>(e->uSize), uRowNum);
            else
                vVxDiagLog(uCode(uRowNdx, DIAG_STATUS), "MATCHED Script %s/%p Len=%d Row=%d", sName,
                           static_cast<void*>(e), static_cast<int>(e->uSize), uRowNum);
            return e->pText.get();
        }
        vVxDiagLog(uCode(uRowNdx, DIAG_STATUS), "Appending Script %s Row=%d", sName, uRowNum);
    }

    std::FILE* fp = std::fopen(sPath.c_str(), "rb");
    if (!fp) {
        vVxDiagLog(uCode(uRowNdx, DIAG_STATUS), "ERROR: Could not open %s Row=%d", sName, uRowNum);
        return nullptr;
    }
    auto e = std::make_unique<ScriptEntry>();
    e->uNumber = static_cast<uint16_t>(lNumber);
    std::memcpy(e->sName, sName, sizeof e->sName);
    const long lLen = lFileLength(fp);
    e->uSize = lLen > 0 ? static_cast<uint32_t>(lLen) : 0;
    ScriptEntry* pNew = e.get();
    // The first script has the smaller limit. A file that cannot be opened leaves the list empty,
    // so the next script that opens still counts as the first.
    if (!_pHeadScript) {
        _uNumScripts = 1;
        if (lLen >= 1 && lLen <= static_cast<long>(FIRST_SCRIPT_MAX)) {
            vVxDiagLog(uCode(uRowNdx, DIAG_STATUS), "Line 4008 malloc(%d) Row=%d", static_cast<int>(lLen + 2), uRowNum);
            e->pText = pReadWhole(fp, lLen);
            vVxDiagLog(uCode(uRowNdx, DIAG_DISPLAY), "ScriptSize=%d bytes Row=%d", static_cast<int>(lLen), uRowNum);
        } else {
            vVxDiagLog(uCode(uRowNdx, DIAG_STATUS), "ERROR: Script NumBytes=%d Row=%d", static_cast<int>(lLen), uRowNum);
        }
        vVxDiagLog(uCode(uRowNdx, DIAG_DISPLAY), "1st SCRIPT[%s] (%d)%s Row=%d", sName, static_cast<int>(lLen), sName,
                   uRowNum);
        _pHeadScript = std::move(e);
    } else {
        ++_uNumScripts;
        if (lLen >= 1 && lLen <= static_cast<long>(LATER_SCRIPT_MAX)) {
            vVxDiagLog(uCode(uRowNdx, DIAG_STATUS), "Line 4066 malloc(%d) Row=%d", static_cast<int>(lLen), uRowNum);
            e->pText = pReadWhole(fp, lLen);
        }
        vVxDiagLog(uCode(uRowNdx, DIAG_DISPLAY), "%d SCRIPTS[%s] (%d)%s Row=%d", _uNumScripts, sName,
                   static_cast<int>(lLen), sName, uRowNum);
        ScriptEntry* pLast = _pHeadScript.get();
        while (pLast->pNext) pLast = pLast->pNext.get();
        pLast->pNext = std::move(e);
    }
    _pLastScript = pNew;
    std::fclose(fp);
    return pNew->pText.get();
}

ScriptStore& xModuleScripts() {
    static ScriptStore store;
    return store;
}

const char* pMyGets(char* sLine, size_t uMax, const char* pPos) {
    if (!pPos) {
        sLine[0] = '\0';
        return nullptr;
    }
    size_t k = 0;
    for (; k < uMax; ++k) {
        const unsigned char c = static_cast<unsigned char>(pPos[k]);
        if (c == 0) {
            sLine[k] = '\0';
            return nullptr;
        }
        // Any control byte ends a line, a tab too. With CR LF the CR ends the line and the LF
        // gives an empty line after it. The unsigned type keeps bytes from 128 up in the line.
        if (c < 32) {
            sLine[k] = '\0';
            return pPos + k + 1;
        }
        sLine[k] = static_cast<char>(c);
    }
    // A line that fills the buffer is cut here; the rest is the next line.
    sLine[k] = '\0';
    // With uMax 127 a line of 130 bytes comes out as 127 and then 3 bytes. One of exactly 127 is
    // followed by an empty line, as its line end is still unread.
    return pPos + k;
}

}  // namespace saltrune::automation
