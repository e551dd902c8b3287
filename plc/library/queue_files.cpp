/*
 * Three function blocks work on the first file of a queue directory: one reports it, one loads its
 * bytes into a point database, one renames it to a time stamp. They find it through
 * bFirstQueueFile, which has a small shell script write the first directory entry and a marker
 * into a scratch file, then parses that file. Name and tags go into the block's instance data,
 * where the read routines pick them up later. Loading asks the database for a typed read first,
 * because the answer's point types decide how many file bytes each point takes. Loading leaves the
 * file in place, so taking it out of its turn is the renaming block's work.
 */
#include "queue_files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "lib_exchange.hpp"
#include "messaging.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/paths.hpp"

namespace saltrune::plc {

namespace {

constexpr uint16_t GETQFILE_LINE = 1625;
constexpr size_t LISTING_MAX = 4096;  // of the listing file, more is never a first word

// Instance: char name[256], i32 tag 1, i32 tag 2 (GETQFILE: i32 result).
constexpr size_t AT_TAG1 = QUEUE_NAME_SIZE, AT_TAG2 = AT_TAG1 + 4, AT_RESULT = AT_TAG2 + 4;
// AT_RESULT doubles as the size of an instance without a result: 256 + 4 + 4 = 264 bytes, and 268
// for GETQFILE.
constexpr uint32_t QFILE_SIZE = AT_RESULT, GETQFILE_SIZE = AT_RESULT + 4;

// Only the low 32 bits of the argument word count, so a negative number keeps its sign however the
// upper half is filled.
int32_t lArg(const void* pArgs, int i) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<const ArgWord*>(pArgs)[i]));
}
const char* sArg(const void* pArgs, int i) {
    return reinterpret_cast<const char*>(static_cast<const ArgWord*>(pArgs)[i]);
}

// Copied with memcpy because the instance is a plain byte area that promises no alignment.
void vPutI32(uint8_t* pData, size_t at, int32_t v) { std::memcpy(pData + at, &v, 4); }
int32_t lGetI32(const uint8_t* pData, size_t at) {
    int32_t v = 0;
    std::memcpy(&v, pData + at, 4);
    return v;
}

// Zeroing first clears the tail of a longer earlier name, and the cut at 255 bytes keeps the last
// byte as terminator.
void vPutName(uint8_t* pData, std::string_view s) {
    std::memset(pData, 0, QUEUE_NAME_SIZE);
    std::memcpy(pData, s.data(), std::min(s.size(), QUEUE_NAME_SIZE - 1));
}

// Leaves the result word alone, so GETQFILE has to set that itself.
void vStore(uint8_t* pData, std::string_view sName, int32_t lTag1, int32_t lTag2) {
    vPutName(pData, sName);
    vPutI32(pData, AT_TAG1, lTag1);
    vPutI32(pData, AT_TAG2, lTag2);
}

// Output 0 is the name as text, the others the words behind it.
void vReadOutputs(const uint8_t* pData, uint16_t uOutput, uint16_t uWords, ArgWord* pResult) {
    if (!pData || !pResult) return;
    if (uOutput == 0) {
        // For the name, *pResult is an input: the address of the caller's text buffer, which must
        // hold 256 bytes. A null address is skipped.
        if (char* s = reinterpret_cast<char*>(*pResult))
            std::snprintf(s, 256, "%.*s", static_cast<int>(strnlen(reinterpret_cast<const char*>(pData), 255)),
                          reinterpret_cast<const char*>(pData));
        return;
    }
    // uWords is the number of 32-bit words the block really has. Output 3 lies at AT_TAG1 + 8,
    // which is past the end of a CHKQFILE or MOVQFILE instance.
    if (uOutput > uWords) return;
    *pResult = static_cast<uint32_t>(lGetI32(pData, AT_TAG1 + 4 * (uOutput - 1)));
}

// A decimal number at p (sign allowed), clamped to 32 bits; false when no digit.
bool bNumber(std::string_view s, size_t& at, int32_t& v) {
    // Works on a copy of the position, so at and v change only when a number was found.
    size_t k = at;
    bool bNeg = false;
    if (k < s.size() && (s[k] == '-' || s[k] == '+')) bNeg = s[k++] == '-';
    const size_t uDigits = k;
    int64_t n = 0;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') {
        // Stops growing once past 2^31, which keeps n far from 64-bit overflow while the remaining
        // digits are still consumed. 99999999999 stops at 9999999999 and is clamped to 2147483647.
        if (n <= int64_t{std::numeric_limits<int32_t>::max()} + 1) n = n * 10 + (s[k] - '0');
        ++k;
    }
    if (k == uDigits) return false;
    if (bNeg) n = -n;
    n = std::clamp<int64_t>(n, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    v = static_cast<int32_t>(n);
    at = k;
    return true;
}

// A fresh file in the scratch directory, created exclusively: its path, or
// empty with errno.
std::string sFreshFile(const char* sStem) {
    const std::string sDir = sSysPath(QUEUE_SCRATCH_DIR);
    ::mkdir(sDir.c_str(), 0755);
    std::string s = sDir + "/" + sStem + "XXXXXX";
    std::vector<char> buf(s.begin(), s.end());
    // mkstemp writes the chosen characters over the six X in place, so it needs a writable,
    // terminated buffer. The file stays behind for the caller to unlink.
    buf.push_back('\0');
    const int fd = ::mkstemp(buf.data());
    if (fd < 0) return {};
    ::close(fd);
    return std::string(buf.data());
}

}  // namespace

// ---- names ----

void vParseQueueTags(std::string_view sName, int32_t& lTag1, int32_t& lTag2) {
    // "a_file~~12_-3" gives 12 and -3, "a~~7" gives 7 and 0. A tag that is missing or has no
    // digits stays 0.
    lTag1 = lTag2 = 0;
    const size_t p = sName.find("~~");
    if (p == std::string_view::npos) return;
    size_t at = p + 2;
    if (!bNumber(sName, at, lTag1)) return;
    if (at >= sName.size() || sName[at] != '_') return;
    ++at;
    bNumber(sName, at, lTag2);
}

QueueFileName xParseQueueListing(std::string_view sListing, std::string_view sMarker) {
    QueueFileName x;
    size_t b = 0;
    while (b < sListing.size() && static_cast<unsigned char>(sListing[b]) < 33) ++b;
    // Compared as unsigned, so bytes from 128 up belong to the name instead of counting as blanks.
    size_t e = b;
    while (e < sListing.size() && static_cast<unsigned char>(sListing[e]) >= 33) ++e;
    std::string_view w = sListing.substr(b, e - b);
    // For an empty directory the marker is the first word of the listing, and that must read as no
    // file. An entry whose own name contains the marker is therefore treated the same way.
    if (w.empty() || (!sMarker.empty() && w.find(sMarker) != std::string_view::npos)) return x;
    if (w.size() > QUEUE_NAME_SIZE - 1) w = w.substr(0, QUEUE_NAME_SIZE - 1);
    x.sName = std::string(w);
    vParseQueueTags(x.sName, x.lTag1, x.lTag2);
    return x;
}

// "x_file~~12_3" gives "_file~~12_3" with the underscore and "file~~12_3" without; a name lacking
// "_file~" gives an empty text.
std::string sQueueSuffix(std::string_view sName, bool bWithUnderscore) {
    const size_t p = sName.find("_file~");
    if (p == std::string_view::npos) return {};
    return std::string(sName.substr(bWithUnderscore ? p : p + 1));
}

// The microseconds shrink to one digit of tenths: 2024-03-05 14:07:09 with 730000 microseconds and
// "x_file~~12_3" gives "20240305-140709.7_file~~12_3".
std::string sMovedQueueName(const std::tm& t, long lMicros, std::string_view sName) {
    char head[64];
    std::snprintf(head, sizeof head, "%04d%02d%02d-%02d%02d%02d.%d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>((lMicros / 100000) % 10));
    return head + sQueueSuffix(sName, true);
}

// A null or empty input selects the default directory; otherwise at most 255 bytes of it are
// looked at.
std::string sQueueDirectory(const char* sInput) {
    if (!sInput || !*sInput) return sSysPath(QUEUE_DIR_DEFAULT);
    return sSysPath(std::string_view(sInput, strnlen(sInput, 255)));
}

// The marker must come second, since ">" empties the listing and ">>" adds to it. A directory ls
// cannot read leaves the marker alone, the same as an empty one. The marker is inserted unquoted,
// so it has to be a plain shell word.
std::string sQueueListingScript(std::string_view sDirectory, std::string_view sListing, std::string_view sMarker) {
    const std::string q = sShellQuote(sListing);
    return "#!/bin/sh\nls -- " + sShellQuote(sDirectory) + " 2> /dev/null | head -n 1 > " + q + "\necho " +
           std::string(sMarker) + " >> " + q + "\n";
}

// False means the scratch files could not be made or written, with errno kept for the caller's %m.
// True with an empty xOut.sName means that no name was obtained.
bool bFirstQueueFile(const std::string& sDirectory, const char* sMarker, QueueFileName& xOut) {
    xOut = QueueFileName{};
    const std::string sScript = sFreshFile("nxtq.sh.");
    if (sScript.empty()) return false;
    const std::string sListing = sFreshFile("nxtq.txt.");
    if (sListing.empty()) {
        // Saved because unlink may overwrite the errno that explains the failure.
        const int e = errno;
        ::unlink(sScript.c_str());
        errno = e;
        return false;
    }
    const std::string sText = sQueueListingScript(sDirectory, sListing, sMarker);
    bool bWritten = false;
    if (const int fd = ::open(sScript.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC); fd >= 0) {
        bWritten = bWriteFdBytes(fd, sText.data(), sText.size());
        ::close(fd);
    }
    if (!bWritten) {
        const int e = errno;
        ::unlink(sScript.c_str());
        ::unlink(sListing.c_str());
        errno = e;
        return false;
    }
    // Started through sh because mkstemp creates files without execute permission. The script is
    // closed by now, and the listing is read only after this request returns.
    lRequestSystemCmd(("sh " + sShellQuote(sScript)).c_str());
    std::vector<uint8_t> b;
    // A listing longer than the cap still has its first word.
    if (bReadFileBytes(sListing, b, LISTING_MAX) || !b.empty()) {
        xOut = xParseQueueListing(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), sMarker);
    } else if (std::strcmp(sMarker, CHKQFILE_MARKER) == 0) {
        vVxDiagLog(DIAG_STATUS, "ChkQFile Error read %s. %m", sListing.c_str());
    }
    ::unlink(sScript.c_str());
    ::unlink(sListing.c_str());
    return true;
}

// ---- the load ----

size_t uQueuePointBytes(uint32_t uType) {
    // 0 marks a type that cannot be loaded from a file; xComposeQueueWrite refuses it.
    switch (uType) {
        case dbm::PT_SINT8:
        case dbm::PT_UINT8: return 1;
        case dbm::PT_SINT16:
        case dbm::PT_UINT16: return 2;
        case dbm::PT_SINT32:
        case dbm::PT_UINT32:
        case dbm::PT_REAL32: return 4;
        default: return 0;
    }
}

// Walks the points of the read answer in step with the file, and writes each point's bytes back to
// the same address as a new value. The answer's old values are not used, only types and addresses.
QueueLoad xComposeQueueWrite(const ModuleMessage& reply, size_t uLen, const dbm::DbmReadRequest& q,
                             std::span<const uint8_t> file, ModuleMessage& out) {
    QueueLoad x;
    dbm::WriteRequest w(out, MT_GETQFILE, -1, q.iRtu);
    size_t uAt = 0;
    uint32_t uLastType = 0;
    int32_t lNext = 0;
    const int n = dbm::iTypedAnswer(reply, static_cast<ssize_t>(uLen), q, [&](const dbm::TypedItem& it) {
        // The file is used up: the points after it are left out of the write and keep their
        // values.
        if (uAt >= file.size()) return false;
        const uint32_t t = it.uType();
        const size_t k = uQueuePointBytes(t);
        // A block covers consecutive addresses of one type. 16-bit points at 10, 11 and 20 make
        // two blocks, starting at 10 and 20.
        const bool bNewBlock = x.lVisited == 0 || t != uLastType || static_cast<int32_t>(it.uAddress()) != lNext;
        // A value takes 4 bytes and a new block 8 more, so the first point needs 12. This test
        // stands before the count, so a point that does not fit is not in lVisited. Unsupported
        // types skip it and reach the refusal below.
        if (k != 0 && w.uRoom() < 4 + (bNewBlock ? 8u : 0u)) {
            x.bNoRoom = true;
            return false;
        }
        ++x.lVisited;
        if (k == 0) {
            vVxDiagLog(DIAG_STATUS, "ERROR: GetQFile using Strings or (%u) in RTDB area, what are you crazy?", t);
            x.bRefused = true;
            return false;
        }
        // Little-endian, bytes past the file's end as 0.
        uint32_t v = 0;
        // Bytes 34 12 (hex) give 0x1234 for a 16-bit point; if the file ends after 34, the value
        // is 0x0034.
        for (size_t b = 0; b < k; ++b)
            if (uAt + b < file.size()) v |= uint32_t{file[uAt + b]} << (8 * b);
        uAt += k;
        if (bNewBlock) w.bBlock(static_cast<int32_t>(it.uAddress()));
        w.bValue(v);
        uLastType = t;
        lNext = static_cast<int32_t>(it.uAddress()) + 1;
        return true;
    });
    // Returns before uFinish, so uSendLen keeps its initial value; FBACT_getqfile sends nothing
    // when it is 0.
    if (n < 0) return x;
    x.uSendLen = w.uFinish();
    return x;
}

// ---- blocks ----

uint32_t FBINIT_chkqfile(uint16_t) { return QFILE_SIZE; }
void FBACT_chkqfile(uint16_t, uint8_t* pData, const void* pArgs) {
    if (!pData || !pArgs) return;
    // Cleared first, so a failed search leaves an empty name and zero tags, not those of the last
    // call.
    vStore(pData, "", 0, 0);
    QueueFileName x;
    bFirstQueueFile(sQueueDirectory(sArg(pArgs, 0)), CHKQFILE_MARKER, x);
    // The name output is only the part from "file~" on, while the tags come from the full name.
    vStore(pData, sQueueSuffix(x.sName, false), x.lTag1, x.lTag2);
}
void FBREAD_chkqfile(uint16_t, uint8_t* pData, uint16_t uOutput, ArgWord* pResult) {
    vReadOutputs(pData, uOutput, 2, pResult);
}

uint32_t FBINIT_getqfile(uint16_t) { return GETQFILE_SIZE; }
void FBACT_getqfile(uint16_t, uint8_t* pData, const void* pArgs) {
    if (!pData || !pArgs) return;
    vStore(pData, "", 0, 0);
    // The starting value for the early returns below; a successful load adds the number of points
    // to it.
    vPutI32(pData, AT_RESULT, GETQFILE_NOTHING);
    const std::string sDir = sQueueDirectory(sArg(pArgs, 0));
    const int32_t lChannel = lArg(pArgs, 1);
    const dbm::DbmReadRequest q{lArg(pArgs, 2), lArg(pArgs, 3), lArg(pArgs, 4)};
    QueueFileName x;
    bFirstQueueFile(sDir, GETQFILE_MARKER, x);
    // Stored before the load, so name and tags show which file was tried even when the result says
    // nothing was loaded.
    vStore(pData, x.sName, x.lTag1, x.lTag2);
    if (x.sName.empty()) {
        vVxDiagLog(DIAG_DISPLAY, "GetQFile: No file to read %m");
        return;
    }
    const std::string sPath = sDir + "/" + x.sName;
    std::vector<uint8_t> file(QUEUE_FILE_MAX);
    const int fd = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        vVxDiagLog(DIAG_STATUS, "ERROR: GetQFile cannot open %s", sPath.c_str());
        return;
    }
    // One read may deliver less than asked, so it repeats until the buffer is full, the file ends
    // or an error comes. An interrupted read is retried, and a file longer than QUEUE_FILE_MAX is
    // cut there.
    size_t uHave = 0;
    while (uHave < file.size()) {
        const ssize_t k = ::read(fd, file.data() + uHave, file.size() - uHave);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        uHave += static_cast<size_t>(k);
    }
    ::close(fd);
    if (uHave == 0) {
        vVxDiagLog(DIAG_STATUS, "ERROR: GetQFile cannot read %s", sPath.c_str());
        return;
    }
    file.resize(uHave);
    // Looked up only once file bytes are in hand, so GETQFILE_NO_DBM implies that a file was found
    // and read.
    const int32_t lDbm = lFindDbm(lChannel);
    if (lDbm < 0) {
        vVxDiagLog(DIAG_STATUS, "VAZ Invalid DBM Channel-%d", lChannel);
        vPutI32(pData, AT_RESULT, GETQFILE_NO_DBM);
        return;
    }
    MsgPort& port = xMsgSettings().pPort ? *xMsgSettings().pPort : xSystemPort();
    // Static, thus shared by every GETQFILE instance: two activations must not overlap, and each
    // use clears the old content first.
    static ModuleMessage xRead, xWrite;
    std::memset(&xRead, 0, sizeof xRead);
    dbm::uReadRequest(xRead, MT_GETQFILE, port.iOwnQid(), q, true);
    vNoteActivity(GETQFILE_LINE, "Get-Q-File");
    // xRead is both request and answer buffer, so the request is overwritten; q still holds what
    // was asked and is used to decode the answer.
    const int32_t lRes = KalMsgExchange(lDbm, port.iOwnQid(), &xRead, GETQFILE_READ_SEND, &xRead, LIB_REPLY_MAX);
    if (lRes == KME_RECV_FAILED) {
        if (bRefused(xRead))
            vVxDiagLog(DIAG_STATUS, "ERROR: GetQFile DBM Error %d ", xRead.iWord0());
        else
            vVxDiagLog(DIAG_STATUS, "ERROR: GetQFile Typed msgrcv(%d) %m", lDbm);
        return;
    }
    if (lRes != KME_OK) {
        vVxDiagLog(DIAG_STATUS, "ERROR: GetQFile Typed msgsnd(%d) %m", lDbm);
        return;
    }
    std::memset(&xWrite, 0, sizeof xWrite);
    const QueueLoad xLoad = xComposeQueueWrite(xRead, uLastReplyLen(), q, file, xWrite);
    if (xLoad.bNoRoom)
        vVxDiagLog(DIAG_STATUS, "GetQFile %s: one message holds %d points, the rest is not loaded", x.sName.c_str(),
                   xLoad.lVisited);
    // Checked after the no-room message, because a message that is full still goes out with the
    // points it holds.
    if (xLoad.uSendLen == 0) {
        vVxDiagLog(DIAG_STATUS, "ERROR: GetQFile DBM answer for Rtu%d @%d unusable", q.iRtu, q.iAddress);
        return;
    }
    if (iLibSend(lDbm, xWrite, xLoad.uSendLen, true) != 0) {
        vVxDiagLog(DIAG_STATUS, "ERROR: GetQFile Write msgsnd(%d) %m", lDbm);
        return;
    }
    // No answer to the write is awaited here, so the count tells what was sent, not what the
    // database stored.
    vPutI32(pData, AT_RESULT, GETQFILE_NOTHING + xLoad.lVisited);
}
void FBREAD_getqfile(uint16_t, uint8_t* pData, uint16_t uOutput, ArgWord* pResult) {
    vReadOutputs(pData, uOutput, 3, pResult);
}

uint32_t FBINIT_movqfile(uint16_t) { return QFILE_SIZE; }
void FBACT_movqfile(uint16_t, uint8_t* pData, const void* pArgs) {
    if (!pData || !pArgs) return;
    vStore(pData, "", 0, 0);
    const std::string sDir = sQueueDirectory(sArg(pArgs, 0));
    QueueFileName x;
    if (!bFirstQueueFile(sDir, MOVQFILE_MARKER, x)) {
        vVxDiagLog(DIAG_STATUS, "ERROR, MovQFile can't open %s/nxtq.sh. %m", sSysPath(QUEUE_SCRATCH_DIR).c_str());
        return;
    }
    vStore(pData, x.sName, x.lTag1, x.lTag2);
    // Without "~~" the file keeps its name, and the outputs still report it.
    if (x.sName.empty() || x.sName.find("~~") == std::string::npos) return;
    // Seconds and tenths come from a single clock reading, so they cannot fall on different sides
    // of a second.
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm t{};
    const time_t now = tv.tv_sec;
    ::localtime_r(&now, &t);
    const std::string sNew = sMovedQueueName(t, static_cast<long>(tv.tv_usec), x.sName);
    // Each path one quoted word: a name's characters never reach the shell.
    const std::string sCmd = "mv -- " + sShellQuote(sDir + "/" + x.sName) + " " + sShellQuote(sDir + "/" + sNew) +
                             " 2> " + sShellQuote(sSysPath(MOVQFILE_ERRORS));
    lRequestSystemCmd(sCmd.c_str());
    // The root has finished when it answers: a file still under its old
    // name and none under the new one was not moved, and the output says so.
    struct stat st{};
    // Both tests are needed: a file under the old name alone could be a new arrival after a rename
    // that worked.
    if (::stat((sDir + "/" + x.sName).c_str(), &st) == 0 && ::stat((sDir + "/" + sNew).c_str(), &st) != 0) {
        vVxDiagLog(DIAG_ERROR, "ERROR: MovQFile could not rename %s/%s to %s (see %s)", sDir.c_str(),
                   x.sName.c_str(), sNew.c_str(), sSysPath(MOVQFILE_ERRORS).c_str());
        return;
    }
    // Only the name is replaced; the tags stay those read from the old name.
    vPutName(pData, sNew);
}
void FBREAD_movqfile(uint16_t, uint8_t* pData, uint16_t uOutput, ArgWord* pResult) {
    vReadOutputs(pData, uOutput, 2, pResult);
}

// The three definition routines work alike: they return the action and hand out the size and read
// routines through the pointers. pName needs room for 9 bytes, eight letters and the terminator.
FblAction fbldef_chkqfile(char* pName, FblInit* pInit, FblRead* pRead) {
    std::strcpy(pName, "CHKQFILE");
    *pInit = &FBINIT_chkqfile;
    *pRead = &FBREAD_chkqfile;
    return &FBACT_chkqfile;
}
FblAction fbldef_getqfile(char* pName, FblInit* pInit, FblRead* pRead) {
    std::strcpy(pName, "GETQFILE");
    *pInit = &FBINIT_getqfile;
    *pRead = &FBREAD_getqfile;
    return &FBACT_getqfile;
}
FblAction fbldef_movqfile(char* pName, FblInit* pInit, FblRead* pRead) {
    std::strcpy(pName, "MOVQFILE");
    *pInit = &FBINIT_movqfile;
    *pRead = &FBREAD_movqfile;
    return &FBACT_movqfile;
}

}  // namespace saltrune::plc
