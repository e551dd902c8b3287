// Pod functions: text files, XML fields and global text.
#include "fn_textfile.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/text_edit.hpp"

namespace saltrune::pod {

// The handlers below share these variables, so the order of calls matters: an open sets the
// position, and the find, read and XML functions start from wherever the last call left it. While
// a file is loaded, _pTxtSearch plus _lTxtSize equals the file length plus one. A 6-byte file
// starts at 0 and 7; once 3 bytes are passed it stands at 3 and 4.
std::vector<char> _pTxtBuffer;
size_t _pTxtSearch = 0;
int32_t _lTxtSize = 0;
std::string _psGlobalText;
bool _bGlobalLoaded = false;

void vFlushTextFile() {
    _pTxtBuffer.clear();
    // clear() keeps the capacity, so this asks the vector to hand back the memory of a large file.
    _pTxtBuffer.shrink_to_fit();
    _pTxtSearch = 0;
    _lTxtSize = 0;
}

void vForgetGlobalText() {
    _psGlobalText.clear();
    // Dropping the flag with the text makes the next name look-up read global.txt again.
    _bGlobalLoaded = false;
}

namespace {

using namespace dbm;

constexpr int XML_CNT_REGS = 4;
constexpr int XML_FLD_REGS = 15;
// The first two registers hold the record tag and the parent tag, which leaves 13 for field tags.
constexpr int XML_FIELDS = XML_FLD_REGS - 2;
constexpr size_t TAG_MAX = 31;

uint16_t uRtuCode(const PodRun& run, uint16_t uLevel) {
    return static_cast<uint16_t>((run.pRtu ? run.pRtu->wCategory : 0) | uLevel);
}

// Needs a loaded file. Even when the remaining size has reached 0, the pointer stands on the
// second of the two closing zero bytes, so a string search from here still ends inside the buffer.
char* pAt() { return _pTxtBuffer.data() + _pTxtSearch; }

// Moves the search position by n bytes; the remaining size follows.
void vAdvance(size_t n) {
    // Callers keep n within _lTxtSize; changing both values together keeps their sum constant.
    _pTxtSearch += n;
    _lTxtSize -= static_cast<int32_t>(n);
}

// The copy count of a parameter: its low 16 bits signed, at most 255, then
// at most lRoom, and at least 1.
int32_t lCopyCount(int32_t lRoom) {
    // The cast drops the upper bits: 300 gives 255, 65537 gives 1, and 40000 reads as -25536 and
    // so also gives 1.
    int32_t k = static_cast<int16_t>(_xStack.alStack[SLOT_OPERAND]);
    if (k > 255) k = 255;
    if (k > lRoom) k = lRoom;
    return k <= 0 ? 1 : k;
}

// Slot 0's text becomes the k bytes at p (the buffer is zero-padded behind
// the file, so a copy within the remaining size stays inside it).
void vCopyOut(const char* p, int32_t k) {
    // One byte of the slot is kept for the terminator, so a longer k is cut.
    const size_t n = std::min(static_cast<size_t>(k), TEXT_SIZE - 1);
    std::memcpy(_xStack.aSStack[0], p, n);
    _xStack.aSStack[0][n] = '\0';
}

// The end mark of a tag: "/" and the tag without its first character.
std::string sEndMark(const char* sTag) { return std::string("/") + (*sTag ? sTag + 1 : ""); }

PodEnd eTextOpen(PodRun& run) {
    // The type is tested before the next line overwrites it, because the result of an open is an
    // integer whatever came in.
    const bool bText = _xStack.fLastType == PT_STRING256;
    _xStack.fLastType = PT_SINT32;
    if (!bText) return PodEnd::Store;
    const char* sPath = _xStack.aSStack[0];
    std::ifstream in(sSysPath(sPath), std::ios::binary);
    if (!in) {
        vVxDiagLog(DIAG_DISPLAY, "POD_ERROR(%u): Could not open %s", run.uRow, sPath);
        _xStack.alStack[0] = 0;
        return PodEnd::Store;
    }
    std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size plus one must fit the signed 32-bit _lTxtSize and the result slot.
    if (b.size() >= static_cast<size_t>(INT32_MAX) - 2) {
        _xStack.alStack[0] = 0;
        return PodEnd::Store;
    }
    const int32_t lSize = static_cast<int32_t>(b.size()) + 1;
    if (run.pPod && run.pPod->wPace) vVxDiagLog(DIAG_STATUS, "Opening %s %d bytes", sPath, lSize);
    // The first zero byte is counted in lSize and ends string searches; the second is where the
    // position rests once everything has been consumed.
    b.resize(b.size() + 2, '\0');
    // The loaded file is replaced here, after the failure exits, so an open that fails leaves the
    // former file and its position in use.
    _pTxtBuffer = std::move(b);
    _pTxtSearch = 0;
    _lTxtSize = lSize;
    _xStack.alStack[0] = lSize;
    return PodEnd::Store;
}

// Searches forward for slot 0's text, leaves the position just behind the match and returns the
// characters that follow. With "AB=12" and a newline loaded, finding "B=" with a count of 2 moves
// the position to 3 and returns "12". Those characters are not consumed, so the next call can read
// them again.
PodEnd eTextFind(PodRun& run) {
    if (_lTxtSize <= 0) return PodEnd::Store;
    if (_xStack.fLastType != PT_STRING256) {
        vVxDiagLog(DIAG_STATUS, "POD_ERR(%u): Must search String", run.uRow);
        return PodEnd::Store;
    }
    char* sFind = _xStack.aSStack[0];
    const size_t n = std::strlen(sFind);
    if (n >= static_cast<size_t>(_lTxtSize)) {
        sFind[0] = '\0';
        return PodEnd::Store;
    }
    // With no search text this is a plain sequential read: the copied characters are consumed,
    // unlike those returned after a match.
    if (n == 0) {
        const int32_t k = lCopyCount(_lTxtSize);
        vCopyOut(pAt(), k);
        vAdvance(static_cast<size_t>(k));
        return PodEnd::Store;
    }
    // strstr stops at a zero byte, so text behind a zero inside the file is not reached from a
    // position before it.
    const char* pHit = std::strstr(pAt(), sFind);
    if (!pHit) {
        sFind[0] = '\0';
        return PodEnd::Store;
    }
    const size_t j = static_cast<size_t>(pHit - pAt()) + n;
    vAdvance(j);
    // Logged before the copy, because sFind points at slot 0, which the copy overwrites.
    if (run.pPod && run.pPod->wPace)
        vVxDiagLog(DIAG_DISPLAY, "Found Match for %s, j=%zu Cnt=%d", sFind, j, _xStack.alStack[SLOT_OPERAND]);
    vCopyOut(pAt(), lCopyCount(_lTxtSize));
    return PodEnd::Store;
}

// Returns the next field up to one of the delimiter characters in slot 0. With ",,ab,c" and "," it
// skips 2 commas, returns "ab" and advances 2 + 3 bytes to "c". A smaller count shortens the
// returned text but not the advance, so the rest of the field is passed over.
PodEnd eTextRead(PodRun& run) {
    if (_lTxtSize <= 0) return PodEnd::Store;
    if (_xStack.fLastType != PT_STRING256) {
        vVxDiagLog(DIAG_STATUS, "POD_ERR(%u): Must search String", run.uRow);
        return PodEnd::Store;
    }
    char* sDelim = _xStack.aSStack[0];
    const size_t n = std::strlen(sDelim);
    if (n >= static_cast<size_t>(_lTxtSize)) {
        vVxDiagLog(DIAG_STATUS, "POD_ERR(%u): Not Enough (%d) for ReadTxt %zu", run.uRow, _lTxtSize, n);
        return PodEnd::Store;
    }
    if (n == 0) {
        const int32_t k = lCopyCount(_lTxtSize);
        vCopyOut(pAt(), k);
        vAdvance(static_cast<size_t>(k));
        return PodEnd::Store;
    }
    // Delimiters at the position are stepped over, as a tokenizer does.
    char* p = pAt();
    const size_t uLead = std::strspn(p, sDelim);
    char* pField = p + uLead;
    const size_t uField = std::strcspn(pField, sDelim);
    if (uField == 0) {
        sDelim[0] = '\0';
        vVxDiagLog(DIAG_STATUS, "POD_WARN(%u) Not ReadTxt %s", run.uRow, sDelim);
        return PodEnd::Store;
    }
    // The delimiter is overwritten in the buffer itself. The advance below steps past this zero
    // byte, which would otherwise stop later searches.
    if (pField[uField]) pField[uField] = '\0';
    const int32_t len = static_cast<int32_t>(uField) + 1;
    if (run.pPod && run.pPod->wPace)
        vVxDiagLog(DIAG_DISPLAY, "Found Match for %s, j=%d Cnt=%d", sDelim, len, _xStack.alStack[SLOT_OPERAND]);
    // len counts the delimiter as well, so the copy is limited once more to the field's own
    // characters.
    vCopyOut(pField, std::min(lCopyCount(len), static_cast<int32_t>(uField)));
    // Past the field and its delimiter, never past the file's end.
    vAdvance(std::min(uLead + static_cast<size_t>(len), static_cast<size_t>(_lTxtSize)));
    return PodEnd::Store;
}

PodEnd eTextFlush(PodRun&) {
    vFlushTextFile();
    return PodEnd::Store;
}

// Steps over one record by finding the end mark of the tag in slot 0. The result is the size still
// remaining, -1 when no end mark follows and -2 when slot 0 holds no text.
PodEnd eXmlNextField(PodRun& run) {
    if (_xStack.fLastType != PT_STRING256) {
        vVxDiagLog(DIAG_STATUS, "POD_XMLNXTFLD(%u) Not String %d?", run.uRow, _xStack.fLastType);
        vPutInt(0, -2);
        return PodEnd::Store;
    }
    const std::string sMark = sEndMark(_xStack.aSStack[0]);
    const char* pHit = _lTxtSize > 0 ? std::strstr(pAt(), sMark.c_str()) : nullptr;
    if (!pHit) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_XMLNXTFLD(%u) could not find %s", run.uRow, sMark.c_str());
        vPutInt(0, -1);
        return PodEnd::Store;
    }
    // The extra byte takes the position past the "/", so the next call cannot match the same end
    // mark again.
    vAdvance(static_cast<size_t>(pHit - pAt()) + 1);
    vPutInt(0, _lTxtSize);
    return PodEnd::Store;
}

// The tag registers from the parameter's register on: true with the texts
// (at most 31 characters each; a register of another type is empty).
bool bReadTags(PodRun& run, int iCount, std::string* asTags, const char* sWho) {
    const ssize_t n = lPodReadTyped(run, _xStack.alStack[SLOT_OPERAND], iCount);
    if (n == POD_READ_SEND) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "%s(%u) Could not msgsnd(): %m", sWho, run.uRow);
        return false;
    }
    if (n < 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "%s(%u) Could not msgrcv(%d): %m", sWho, run.uRow,
                                 run.pMsg->iWord0());
        return false;
    }
    ByteReader r = run.pMsg->received(static_cast<size_t>(n));
    // The values follow the request header in the same message buffer.
    r.bSkip(DbmReadRequest::SIZE);
    int k = 0;
    eWalkReadTyped(r, [&](const TypedItem& it) {
        if (it.uType() == PT_STRING32 || it.uType() == PT_STRING256) {
            const char* s = reinterpret_cast<const char*>(it.value.data());
            asTags[k].assign(s, strnlen(s, std::min(it.value.size(), TAG_MAX)));
        }
        // Counted for non-text registers too, so every tag keeps the index of its register. The
        // callers give meaning to the index, and an empty string there means "not used".
        ++k;
        return true;
    }, nullptr, static_cast<size_t>(iCount));
    return true;
}

// A zero byte set into the buffer for a search, and what goes back.
struct Cut {
    char* p = nullptr;
    char cBack = '/';
    ~Cut() {
        if (p) *p = cBack;
    }
};

// Counts how often the first tag occurs from the position on, without moving it. With a parent tag
// in the second register the count stops at the parent's end mark, and the parent and the two
// further tags, where given, must be present or the result is 0. For "<P><F>1</F><F>2</F></P>"
// with "<F>" and "<P>" the result is 2.
PodEnd eXmlGetCount(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32) {
        vVxDiagLog(DIAG_STATUS, "POD_XMLGETCNT(%u) Type=%d?", run.uRow, _xStack.fLastType);
        _xStack.fLastType = PT_SINT32;
        return PodEnd::Store;
    }
    // Slot 0 enables the function; a zero goes straight back as the result.
    if (_xStack.alStack[0] == 0) return PodEnd::Store;
    if (_lTxtSize <= 8) {
        vVxDiagLog(DIAG_STATUS, "POD_XMLGETCNT(%u) Buffer Empty", run.uRow);
        _xStack.alStack[0] = -1;
        return PodEnd::Store;
    }
    std::string t[XML_CNT_REGS];
    if (!bReadTags(run, XML_CNT_REGS, t, "POD_XMLGETCNT")) return PodEnd::Store;
    Cut cut;
    if (!t[1].empty()) {
        const std::string sMark = sEndMark(t[1].c_str());
        char* pEnd = std::strstr(pAt(), sMark.c_str());
        if (!pEnd) {
            saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_XMLGETCNT(%u) %s not found", run.uRow, sMark.c_str());
            _xStack.alStack[0] = -2;
            return PodEnd::Store;
        }
        cut.p = pEnd;
        *pEnd = '\0';
    }
    const char* p = pAt();
    int32_t lCount = 0;
    bool bPresent = true;
    if (!t[1].empty())
        for (int i = 1; i <= 3 && bPresent; ++i)
            if (!t[i].empty() && !std::strstr(p, t[i].c_str())) bPresent = false;
    // The search resumes one character after each hit, so overlapping matches count separately.
    if (bPresent && !t[0].empty())
        for (const char* h = std::strstr(p, t[0].c_str()); h; h = std::strstr(h + 1, t[0].c_str())) ++lCount;
    _xStack.alStack[0] = lCount;
    return PodEnd::Store;
}

// A field value: the tag and what follows up to a blank, a control
// character, ">" or "/", at most 31 characters.
std::string sFieldValue(const char* p) {
    // The unsigned comparison keeps bytes above 127 in the value, and the buffer's zero byte ends
    // it. From "ID=42/>" the result is "ID=42", tag included.
    size_t n = 0;
    while (n < TAG_MAX && static_cast<unsigned char>(p[n]) > 32 && p[n] != '>' && p[n] != '/') ++n;
    return std::string(p, n);
}

// The further values of a record to the registers behind the destination,
// as STRING-32 texts; no answer is awaited.
void vWriteExtraFields(PodRun& run, const std::string* asValues, int iCount) {
    const int32_t lDst = run.row.lResult();
    // The message that carried the tag reply is built over here; the tags and values were copied
    // into strings before.
    ModuleMessage& m = *run.pMsg;
    dbm::WriteRequest w(m, MT_POD_DBM, -1, run.pRtu ? run.pRtu->lAddress : 0);
    if (iCount > 0)
        w.bBlock(lDst + 1);
    else
        w.bEmptyBlock(lDst + 1);
    for (int k = 0; k < iCount; ++k) {
        // Zero-filled, and at most 31 bytes are copied in, so the text is terminated.
        uint8_t ab[32] = {};
        std::memcpy(ab, asValues[k].data(), std::min<size_t>(asValues[k].size(), 31));
        w.bPoint(ab, sizeof ab);
    }
    const size_t uSend = w.uFinish();
    if (uSend == 0) return;
    (void)xPodExchange().iTell(m, _iDbmMSQID, uSend);
}

// Register 0 holds the record tag, register 1 an optional parent tag and the rest the field tags
// up to the first empty one. The first value becomes the result; the others go to the registers
// after the destination. With a parent, each call uses up a record. Without one, the buffer is
// left as it was and the same record is found again until the position moves.
PodEnd eXmlGetField(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32) {
        vVxDiagLog(DIAG_STATUS, "POD_XMLGETCNT(%u) Type=%d?", run.uRow, _xStack.fLastType);
        _xStack.fLastType = PT_STRING256;
        return PodEnd::Store;
    }
    _xStack.aSStack[0][0] = '\0';
    if (_xStack.alStack[0] == 0) return PodEnd::Store;
    // From here on the result is a text, and the early exits return it empty.
    _xStack.fLastType = PT_STRING256;
    if (_lTxtSize <= 4) {
        vVxDiagLog(DIAG_STATUS, "POD_XMLGETFLD(%u) Buffer Empty", run.uRow);
        return PodEnd::Store;
    }
    std::string t[XML_FLD_REGS];
    if (!bReadTags(run, XML_FLD_REGS, t, "POD_XMLGETFLD")) return PodEnd::Store;
    if (t[0].empty()) return PodEnd::Store;
    const bool bParent = !t[1].empty();
    const std::string sMark = sEndMark(t[0].c_str());
    Cut cut;
    char* pFrom = nullptr;
    if (bParent) {
        char* pParent = std::strstr(pAt(), t[1].c_str());
        if (!pParent) {
            saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_XMLGETFLD(%u) %s not found", run.uRow, t[1].c_str());
            return PodEnd::Store;
        }
        // The zero byte keeps the field searches from running into the following record.
        if (char* pEnd = std::strstr(pParent, sMark.c_str())) {
            cut.p = pEnd;
            // Restoring "*" instead of "/" turns "</REC>" into "<*REC>", so later searches pass
            // over this end mark and reach the next record's.
            cut.cBack = '*';
            *pEnd = '\0';
        }
        pFrom = std::strstr(pAt(), t[0].c_str());
        if (!pFrom) return PodEnd::Store;
        // The record is taken: the next call finds the one after it.
        std::memcpy(pFrom, ">XXX", std::min<size_t>(4, t[0].size()));
    } else {
        pFrom = std::strstr(pAt(), t[0].c_str());
        if (!pFrom) {
            saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_XMLGETFLDwop(%u) %s not found", run.uRow,
                                     t[0].c_str());
            return PodEnd::Store;
        }
        if (char* pEnd = std::strstr(pFrom, sMark.c_str())) {
            cut.p = pEnd;
            *pEnd = '\0';
        }
    }
    std::string asExtra[XML_FIELDS];
    int k = 0;
    for (; k < XML_FIELDS; ++k) {
        const std::string& sTag = t[2 + k];
        vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "GetFld Searching for %s", sTag.c_str());
        if (sTag.empty()) {
            vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "End of List");
            break;
        }
        const char* pHit = std::strstr(pFrom, sTag.c_str());
        // Applies to the first field alone; a later one that is missing does not move the
        // position.
        while (!pHit && bParent && k == 0 && cut.p) {
            // The record lacks its first field: on to the next parent.
            vAdvance(static_cast<size_t>(cut.p + 1 - pAt()));
            if (_lTxtSize <= 10) break;
            vVxDiagLog(DIAG_STATUS, "POD_XMLGETFLD(%u) jumping to next Parent", run.uRow);
            pFrom = pAt();
            pHit = std::strstr(pFrom, sTag.c_str());
            if (!pHit) break;
        }
        if (!pHit) {
            // With a parent, a missing field is stored as an empty text so that later values keep
            // their registers. For fields A, B and C with B missing, the two following registers
            // get "" and C's value. Without a parent the list ends at B and nothing is written.
            if (!bParent || k == 0) break;
            asExtra[k].clear();
            continue;
        }
        const std::string v = sFieldValue(pHit);
        if (k == 0) {
            std::snprintf(_xStack.aSStack[0], TEXT_SIZE, "%s", v.c_str());
            vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "First one=%s", v.c_str());
        } else {
            asExtra[k] = v;
            vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "%d match=%s", k, v.c_str());
        }
    }
    if (k == XML_FIELDS) vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "End of List");
    if (k >= 2) {
        // A negative destination is a scratch slot with no registers behind it, so a request for
        // several fields is refused and the result emptied.
        if (run.row.lResult() < 0) {
            vVxDiagLog(DIAG_STATUS, "POD_XMLGETFLD(%u) Output to RTDB Strings not ScratchPad(%d)", run.uRow,
                       run.row.lResult());
            _xStack.aSStack[0][0] = '\0';
        } else {
            // Entry 0 is skipped because the first value already went to slot 0.
            vWriteExtraFields(run, asExtra + 1, k - 1);
        }
    }
    return PodEnd::Store;
}

void vLoadGlobalText() {
    // Set before the open, so a missing file is not tried again at every look-up.
    _bGlobalLoaded = true;
    std::ifstream in(sSysPath("/usr/saltrune/config/global.txt"), std::ios::binary);
    if (!in) {
        _psGlobalText = "none";
        return;
    }
    _psGlobalText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A zero byte ends the text for every look-up.
    _psGlobalText.resize(strnlen(_psGlobalText.c_str(), _psGlobalText.size()));
    vVxDiagLog(DIAG_STATUS, "Opened global.txt %zu", _psGlobalText.size() + 1);
}

// Returns the rest of the line after "name=". With the line "SITE=North 4", the name "SITE" gives
// "North 4". The result is empty when the name has 3 characters or fewer or is not found; a
// character below 32, such as a tab, ends the value.
PodEnd eSearchGlobalText(PodRun&) {
    if (_xStack.fLastType != PT_SINT32 || _xStack.alStack[0] == 0) return PodEnd::Store;
    vPutText(0, "");
    const char* sName = _xStack.aSStack[SLOT_OPERAND];
    if (std::strlen(sName) <= 3) return PodEnd::Store;
    if (!_bGlobalLoaded) vLoadGlobalText();
    // The shared rule: the name at a line start, never inside a longer one.
    const std::string sKey = std::string(sName) + "=";
    const char* p = pFindGlobalName(_psGlobalText.c_str(), sKey.c_str());
    if (!p) return PodEnd::Store;
    p += sKey.size();
    size_t n = 0;
    while (n < TEXT_SIZE - 1 && static_cast<unsigned char>(p[n]) >= 32) ++n;
    std::memcpy(_xStack.aSStack[0], p, n);
    _xStack.aSStack[0][n] = '\0';
    return PodEnd::Store;
}

}  // namespace

// The indexes are fixed function numbers, so the caller's table must reach at least 135.
void vAddTextFileFunctions(PodFunction* t) {
    t[31] = eTextOpen;
    t[32] = eTextFind;
    t[33] = eTextFlush;
    t[69] = eTextRead;
    t[72] = eXmlGetCount;
    t[73] = eXmlGetField;
    t[74] = eXmlNextField;
    t[135] = eSearchGlobalText;
}

}  // namespace saltrune::pod
