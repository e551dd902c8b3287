/*
 * Turns PLC call frames into shell commands, queue messages and text searches, and writes the
 * results back into the frame. Each USP_ routine unpacks its arguments with lArg and sArg, calls
 * the plain function of the same purpose, and stores a number or copies a text. PostString and
 * CheckPost build their request in one shared message buffer and take the reply in it too.
 * OpenText has to succeed before FindText finds anything; each FindText moves a shared position
 * forward until FlshText drops the text. Find1st keeps its pattern for FindNext, and both read
 * their answer from a file the script leaves.
 */
#include "shell_text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "archives.hpp"
#include "lib_exchange.hpp"
#include "messaging.hpp"
#include "saltrune/clients/web_poster_msgs.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/files/uff_format.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::plc {

using namespace dbm;

namespace {

constexpr size_t POST_SEND_EXTRA = 13;  // 16 + the text and its NUL, less the 4 of the NUL word
constexpr size_t POST_CHECK_SEND = 16;
// The longest post one message carries with its NUL and the send's extra bytes.
constexpr size_t POST_TEXT_MAX = MSG_TEXT_MAX - POST_SEND_EXTRA;

// Takes the low 32 bits of the word as signed, so a word holding 0xFFFFFFFF reads as -1 whatever
// the width of ArgWord.
int32_t lArg(const ArgWord* pFrame, int i) { return static_cast<int32_t>(static_cast<uint32_t>(pFrame[i])); }
const char* sArg(const ArgWord* pFrame, int i) {
    const char* s = reinterpret_cast<const char*>(pFrame[i]);
    return s ? s : "";
}
// A STRING result goes into the kernel's result text the word points at.
void vPutText(ArgWord* pFrame, int i, const std::string& s) {
    // The target needs room for LIB_TEXT_MAX + 1 = 256 bytes: a longer text is cut to 255 and the
    // NUL goes behind it. A null word drops the result.
    if (char* p = reinterpret_cast<char*>(pFrame[i])) {
        const size_t n = std::min(s.size(), LIB_TEXT_MAX);
        std::memcpy(p, s.data(), n);
        p[n] = '\0';
    }
}
std::string sCut(std::string s) {
    if (s.size() > LIB_TEXT_MAX) s.resize(LIB_TEXT_MAX);
    return s;
}

// _pMsg is preferred whenever it is set; otherwise one message is allocated on first use and kept
// for good. Either way the buffer may still hold an earlier exchange, so callers clear what they
// are about to send.
ModuleMessage* pBuffer() {
    static ModuleMessage* pOwn = nullptr;
    if (_pMsg) return _pMsg;
    if (!pOwn) pOwn = new ModuleMessage();
    return pOwn;
}

// The loaded text and its search state.
std::string _sText;
bool _bTextLoaded = false;
int32_t _lTextSize = 0;
// Byte offset into _sText just behind the last piece FindText returned; OpenText and FlshText set
// it back to 0.
int32_t _lTextIndex = 0;
std::string _sLastSrch;

// The first word of the search script's answer file ("" when it has none).
std::string sFindAnswer() {
    const std::string sPath = sSysPath(FIND_ANSWER_FILE);
    FILE* f = std::fopen(sPath.c_str(), "r");
    if (!f) return {};
    char ab[LIB_TEXT_MAX + 1] = {};
    // At most 255 bytes are looked at, and a NUL among them ends the text, so a longer word comes
    // back cut. An answer of "  /a/b.uff\n" gives "/a/b.uff".
    const size_t n = std::fread(ab, 1, LIB_TEXT_MAX, f);
    std::fclose(f);
    std::string s(ab, strnlen(ab, n));
    const size_t from = s.find_first_not_of(" \t\r\n");
    if (from == std::string::npos) return {};
    const size_t to = s.find_first_of(" \t\r\n", from);
    return s.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

std::string sRunFind(const std::string& sPattern) {
    const std::string sCmd = std::string(FIND_SCRIPT) + " " + sShellQuote(sPattern);
    if (lRequestSystemCmd(sCmd.c_str()) < 0) {
        // The answer file would still hold the search before.
        vVxDiagLog(DIAG_ERROR, "FIND %s: the search did not run", sPattern.c_str());
        return {};
    }
    return sFindAnswer();
}

}  // namespace

int32_t RunShell(const char* sCommand, const char* sArguments) {
    // Only the arguments are quoted. The command goes in as it stands and may hold several words:
    // "ls -l" with "my dir" runs ls with the option and one name containing a blank.
    const std::string sCmd = std::string(sCommand ? sCommand : "") + " " + sShellQuote(sArguments ? sArguments : "");
    return lRequestSystemCmd(sCmd.c_str());
}

int32_t PostString(int32_t lChannel, int32_t lRtu, int32_t lAddress, int32_t lCount) {
    const int32_t lDbm = lFindDbm(lChannel);
    if (lDbm < 0) vVxDiagLog(DIAG_ERROR, "VAZ Invalid DBM Channel-%d", lChannel);
    std::vector<ArcPoint> points;
    if (const int32_t lRes = lReadTypedRange(lDbm, lRtu, lAddress, lCount, points); lRes != 0) return lRes;
    ModuleMessage* m = pBuffer();
    const size_t n = points.size();
    if (static_cast<int64_t>(n) < lCount)
        vVxDiagLog(DIAG_DISPLAY, "POSTRING data truncated from %d to %d", lCount, static_cast<int>(n));
    std::string sPost;
    for (size_t i = 0; i < n; ++i) {
        const ArcPoint& p = points[i];
        if (p.uType == PT_STRING32 || p.uType == PT_STRING256) {
            // A value that fills its whole width has no NUL, so the length is bounded by 32 or
            // 256. The values are joined with nothing between them.
            const size_t w = p.uType == PT_STRING32 ? 32 : 256;
            sPost.append(reinterpret_cast<const char*>(p.abValue), strnlen(reinterpret_cast<const char*>(p.abValue), w));
        } else if (p.uType != PT_UTF_STRING) {
            vVxDiagLog(DIAG_STATUS, "ERROR: Only DTYPE_xxx_STRING, not %u", p.uType);
            // A point of another type ends the collecting, but the text gathered so far is still
            // posted.
            break;
        }
    }
    // Must come before the message is built: text and extra bytes together may not exceed
    // MSG_TEXT_MAX.
    if (sPost.size() > POST_TEXT_MAX) {
        vVxDiagLog(DIAG_ERROR, "POSTRING text cut from %d to %d", static_cast<int>(sPost.size()),
                   static_cast<int>(POST_TEXT_MAX));
        sPost.resize(POST_TEXT_MAX);
    }
    // Asked every call: the poster may have been restarted. Every
    // non-negative id is a queue (small ones exist in an IPC namespace of
    // their own), and a waiting answer is someone else's to take.
    const int32_t lPoster = lFindAtRoot(WEB_POSTER_NAME, nullptr);
    if (lPoster < 0) {
        vVxDiagLog(DIAG_ERROR, "VAZ WebPoster not running");
        return -1;
    }
    vVxDiagLog(DIAG_STATUS, "WebPoster ID=%d", lPoster);
    // The send reaches beyond the text, so the bytes behind it must be zero and not left over from
    // an earlier message. A 10-character post sends 10 + 13 = 23 bytes.
    std::memset(m, 0, sizeof(long) + MSG_HEAD_LEN + sPost.size() + 8);
    webposter::uPostRequest(*m, MT_RTDB_READ, _iMyMSQID, sPost);  // sent with 4 more zeros
    return KalMsgExchange(lPoster, _iMyMSQID, m, sPost.size() + POST_SEND_EXTRA, m, LIB_REPLY_MAX);
}

// An empty result has several causes the caller cannot tell apart: no poster, a failed exchange,
// or a reply with an empty text.
std::string CheckPost() {
    const int32_t lPoster = lFindAtRoot(WEB_POSTER_NAME, nullptr);
    if (lPoster < 0) {
        vVxDiagLog(DIAG_ERROR, "ChkPost Invalid WebPoster MSQID");
        return {};
    }
    ModuleMessage* m = pBuffer();
    std::memset(m, 0, sizeof(long) + POST_CHECK_SEND);
    webposter::uPostCheckRequest(*m, MT_RTDB_READ, _iMyMSQID);  // sent with 8 zero bytes
    if (KalMsgExchange(lPoster, _iMyMSQID, m, POST_CHECK_SEND, m, LIB_REPLY_MAX) != 0) return {};
    ByteReader r = m->received(uLastReplyLen());
    const std::string s = sCut(std::string(r.sFixed(r.uLeft())));
    if (!s.empty()) vVxDiagLog(DIAG_DISPLAY, "Return to ChkPost %s", s.c_str());
    return s;
}

// Each byte is replaced one for one, so length and offsets stay the same. Both flags stay set to
// the end of the text: "a\n<b>\n" becomes "a~<b> ". NUL and bytes from 127 up are left alone.
void vMaskControls(std::string& s) {
    bool bLt = false, bGt = false;
    for (char& c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 1 && u <= 31) c = (bLt && bGt) ? ' ' : '~';
        else if (c == '<') bLt = true;
        else if (c == '>') bGt = true;
    }
}

// Gives -1 on failure, 0 for an empty file, otherwise the bytes read plus 2. The new text is built
// in a local string and moved in last, so after -1 or 0 the text loaded before, and its position,
// still stand.
int32_t OpenText(const char* sPath) {
    // Not waiting on a pipe or device: only a regular file is taken.
    const int fd = open(sPath ? sPath : "", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        vVxDiagLog(DIAG_STATUS, "Cannot open Text file %s :%m", sPath ? sPath : "");
        return -1;
    }
    struct stat st {};
    // Checked on the open descriptor, not the path, so the file examined is the one read below
    // even if the name is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > TEXT_FILE_MAX) {
        vVxDiagLog(DIAG_STATUS, "Cannot open Text file %s : not a text file of at most %lld bytes", sPath,
                   static_cast<long long>(TEXT_FILE_MAX));
        close(fd);
        return -1;
    }
    std::string s;
    try {
        s.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        vVxDiagLog(DIAG_ERROR, "Cannot open Text file %s : no memory", sPath);
        close(fd);
        return -1;
    }
    size_t uHave = 0;
    // read may deliver less than asked, so it is repeated. A file that shrank meanwhile ends the
    // loop early, and the string is then cut to what arrived.
    while (uHave < s.size()) {
        const ssize_t got = read(fd, s.data() + uHave, s.size() - uHave);
        if (got <= 0) break;
        uHave += static_cast<size_t>(got);
    }
    close(fd);
    s.resize(uHave);
    if (s.empty()) {
        vVxDiagLog(DIAG_DISPLAY, "OpenText(%s) Zero Length file", sPath);
        return 0;
    }
    // The text ends at its first NUL, as the search sees it.
    s.resize(strnlen(s.data(), s.size()));
    vMaskControls(s);
    _sText = std::move(s);
    _bTextLoaded = true;
    // Counts the bytes read, not the text kept: a 100-byte file with a NUL at offset 40 gives 102
    // while _sText holds 40. The file limit keeps the sum within int32_t.
    _lTextSize = static_cast<int32_t>(uHave + 2);
    _lTextIndex = 0;
    return _lTextSize;
}

// Searches forward only and returns what follows the key. In "A=12;B=34", key "B=" with lMax 2 is
// found at 5, gives "34" from offset 7 and leaves the position at 9; a later search for "A=" then
// finds nothing. A missing key leaves the position alone, and an empty key reads on from it.
std::string FindText(const char* sKey, int32_t lMax) {
    if (!_bTextLoaded) return {};
    const std::string_view key = sKey ? sKey : "";
    size_t at = static_cast<size_t>(_lTextIndex);
    if (at > _sText.size()) return {};
    if (!key.empty()) {
        const size_t f = _sText.find(key, at);
        if (f == std::string::npos) return {};
        at = f + key.size();
    }
    const size_t uLeft = _sText.size() - at;
    // With lMax of 0 or below the result is empty, yet the position still moves behind the key, so
    // a label can be skipped this way.
    const size_t uCount = lMax <= 0 ? 0 : std::min({static_cast<size_t>(lMax), uLeft, LIB_TEXT_MAX});
    std::string s = _sText.substr(at, uCount);
    _lTextIndex = static_cast<int32_t>(at + uCount);
    return s;
}

// Deletes the named file as well as the loaded text. The text goes first and is lost even when
// unlink fails, and the path is not compared with the one OpenText loaded.
int32_t FlshText(const char* sPath) {
    _sText.clear();
    // clear alone would keep the capacity, which can be as large as the biggest file accepted.
    _sText.shrink_to_fit();
    _bTextLoaded = false;
    _lTextSize = 0;
    _lTextIndex = 0;
    if (unlink(sPath ? sPath : "") != 0) {
        vVxDiagLog(DIAG_ERROR, "Error removing %s :%m", sPath ? sPath : "");
        return -1;
    }
    return 0;
}

// The reference shows the live text: the next successful OpenText or any FlshText changes what it
// refers to.
const std::string& sLoadedText() { return _sText; }
int32_t lTextPosition() { return _lTextIndex; }

std::string Find1st(const char* sPattern) {
    // The cut pattern is both stored and searched, so FindNext repeats exactly the same command.
    _sLastSrch = sCut(sPattern ? sPattern : "");
    return sRunFind(_sLastSrch);
}

// No match position is held here; the script gets the same pattern again, and moving on to another
// match is up to it. Before any Find1st the pattern is empty.
std::string FindNext() { return sRunFind(_sLastSrch); }

std::string sUffIdentity(const uint8_t* p, size_t n) {
    uint8_t ab[UFF_HEADER_SIZE] = {};
    // A short input is padded with zeros and a long one is cut, so the header reader gets a full
    // UFF_HEADER_SIZE bytes in either case.
    std::memcpy(ab, p, std::min(n, UFF_HEADER_SIZE));
    UffHeader h;
    h.bRead(std::span<const uint8_t>(ab, UFF_HEADER_SIZE));
    // The date fills all 17 bytes when its second has two digits.
    ByteReader r(ab, UFF_HEADER_SIZE);
    r.bSeek(UFF_OFF_DATE);
    const std::string sDate(r.sFixed(UFF_OFF_CFGVER - UFF_OFF_DATE));
    char s[LIB_TEXT_MAX + 1];
    std::snprintf(s, sizeof s, "UFF Ver(%d) Config(%s)\n\rSaved(%s) By(%s)\n\rCfg Ver(%s) Bld(%d) Files(%lu)",
                  h.uVersion, h.sSource.c_str(), sDate.c_str(), h.sMachine.c_str(), h.sCfgVer.c_str(), h.uBuild,
                  static_cast<unsigned long>(h.uCount));
    return s;
}

std::string UffInfo() {
    const std::string sCopy = sSysPath(UFF_COPY_FILE);
    const std::string sCmd =
        "cp " + sShellQuote(sSysPath(UFF_CONFIG_DIR)) + "/*.[uU][fF][fF] " + sShellQuote(sCopy);
    lRequestSystemCmd(sCmd.c_str());
    const int fd = open(sCopy.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    uint8_t ab[UFF_HEADER_SIZE] = {};
    size_t uHave = 0;
    while (uHave < sizeof ab) {
        const ssize_t got = read(fd, ab + uHave, sizeof ab - uHave);
        if (got <= 0) break;
        uHave += static_cast<size_t>(got);
    }
    close(fd);
    return sUffIdentity(ab, uHave);
}

// Arguments fill the frame from word 0 and the result takes the word behind them. A number is
// stored through uint32_t, so -1 becomes 0xFFFFFFFF with no sign bits above. For a text result
// that word already holds the address to copy to, and must not be overwritten.
void USP_runshell(ArgWord* pFrame) { pFrame[2] = static_cast<uint32_t>(RunShell(sArg(pFrame, 0), sArg(pFrame, 1))); }
void USP_postring(ArgWord* pFrame) {
    pFrame[4] = static_cast<uint32_t>(PostString(lArg(pFrame, 0), lArg(pFrame, 1), lArg(pFrame, 2), lArg(pFrame, 3)));
}
void USP_chkpost(ArgWord* pFrame) { vPutText(pFrame, 0, CheckPost()); }
void USP_opentext(ArgWord* pFrame) { pFrame[1] = static_cast<uint32_t>(OpenText(sArg(pFrame, 0))); }
void USP_findtext(ArgWord* pFrame) { vPutText(pFrame, 2, FindText(sArg(pFrame, 0), lArg(pFrame, 1))); }
void USP_flshtext(ArgWord* pFrame) { pFrame[1] = static_cast<uint32_t>(FlshText(sArg(pFrame, 0))); }
void USP_find_1st(ArgWord* pFrame) { vPutText(pFrame, 1, Find1st(sArg(pFrame, 0))); }
void USP_findnext(ArgWord* pFrame) { vPutText(pFrame, 0, FindNext()); }
void USP_uff_info(ArgWord* pFrame) { vPutText(pFrame, 0, UffInfo()); }

// Each uspdef_ function writes the PLC name into pName and returns the routine that serves it.
// strcpy checks no size, so pName needs at least 9 bytes: eight characters and the NUL.
UspRoutine uspdef_runshell(char* pName) {
    std::strcpy(pName, "RUNSHELL");
    return &USP_runshell;
}
UspRoutine uspdef_postring(char* pName) {
    std::strcpy(pName, "POSTRING");
    return &USP_postring;
}
UspRoutine uspdef_chkpost(char* pName) {
    std::strcpy(pName, "CHKPOST");
    return &USP_chkpost;
}
UspRoutine uspdef_opentext(char* pName) {
    std::strcpy(pName, "OPENTEXT");
    return &USP_opentext;
}
UspRoutine uspdef_findtext(char* pName) {
    std::strcpy(pName, "FINDTEXT");
    return &USP_findtext;
}
UspRoutine uspdef_flshtext(char* pName) {
    std::strcpy(pName, "FLSHTEXT");
    return &USP_flshtext;
}
UspRoutine uspdef_find_1st(char* pName) {
    std::strcpy(pName, "FIND_1ST");
    return &USP_find_1st;
}
UspRoutine uspdef_findnext(char* pName) {
    std::strcpy(pName, "FINDNEXT");
    return &USP_findnext;
}
UspRoutine uspdef_uff_info(char* pName) {
    std::strcpy(pName, "UFF_INFO");
    return &USP_uff_info;
}

}  // namespace saltrune::plc
