// The pod screens: one pod's scratch pad and aliases, changes, runs and
// breakpoints, over the pod master's RTU task and the channel's point
// database.
#include "pod_screens.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "console_state.hpp"
#include "displays.hpp"
#include "entries.hpp"
#include "menu.hpp"
#include "request.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/clients/pod_console.hpp"
#include "saltrune/sys_path.hpp"

namespace pc = saltrune::podcon;
namespace dbm = saltrune::dbm;

namespace {

constexpr long MT_POD = 2000;
// Upper bounds in seconds: the first for the delay asked when a pod is chosen, the second for a
// later A'uto command.
constexpr int AUTO_FIRST_MAX = 600;
constexpr int AUTO_LATER_MAX = 60;

// Shared by the prompts of this screen, each of which overwrites it; text needed after the next
// prompt must be copied first. The password alone goes into a local buffer.
char g_sBuf[257];

// What outlives one pod: the last run's made-up poll values (for the whole
// console run) and the register last written from this screen.
struct FakePollMemory {
    int32_t iSrcChannel = 0;
    int32_t iSrcRtu = 0;
    int32_t iSrcRegister = 0;
    int32_t iDstRegister = 0;
};
FakePollMemory g_xFake;
// Set once a write is confirmed, before it is sent, so a failed write is marked too. It holds the
// bare register and therefore also marks the same register of another pod.
int32_t g_lHighlight = 0;  // 0: none

// The chosen pod.
struct PodView {
    int iChannel = 0;
    int iPod = 0;
    int32_t iRtu = 0;
    // Queue ids of the channel's point database and of the RTU task. eChoosePod sets both
    // together, after both lookups have succeeded.
    int32_t lDbm = -1;
    int32_t lRtuQ = -1;
    std::string sBlock;
    std::string sPassword;  // from the passwords' file, never from a listing
    bool bPassKnown = false;  // without it no entry opens the block
    bool bUnlocked = false;
    // Refresh interval in seconds. At 0 the command prompts wait for the normal entry time
    // instead.
    int iAuto = 0;
    bool bByRegister = false;
    std::FILE* fp = nullptr;
    // Offset of the block's first alias line. It is valid only for the listing now open, so
    // bFindBlock must run again after each bOpenListing.
    long lAliasAt = 0;
    std::string sSpadName;  // as the request names it
    std::string sSpad;      // where this process reads it

    // Closes the listing on whichever way bPodDiags returns. Pass the struct by reference: a copy
    // would close the same file a second time.
    ~PodView() { vClose(); }
    void vClose() {
        if (fp) std::fclose(fp);
        fp = nullptr;
    }
};

// What a step tells the screen to do next.
enum class Next { Display, PodChoice, Menu, Leave };

void vPause(int iMs) { xConsolePort().vSleepMs(iMs); }

void vWaitLine() { wGetAlphaEntry(g_sBuf, 63, _lEntryTime, 1); }

// A numeric entry of the full int32 range; false when nothing was typed.
bool bAskNumber(int iMax, int iTimeout, int fLogOff, int32_t* pValue) {
    // The result only tells whether something was typed. On an empty entry *pValue stays as it
    // was, so callers preset it with their default.
    wGetAlphaEntry(g_sBuf, iMax, iTimeout, fLogOff);
    const size_t n = std::strlen(g_sBuf);
    if (n == 0) return false;
    *pValue = lNumericValue(g_sBuf, n);
    return true;
}

bool bYes(const char* s) { return s[0] == 'y' || s[0] == 'Y'; }

std::string sAliasPath(bool bByRegister) {
    return saltrune::sSysPath(bByRegister ? "/usr/saltrune/config/AliasRegs.txt"
                                          : "/usr/saltrune/config/AliasNames.txt");
}

// The pod master's scratch-pad file as the request names it (the pod
// master places it under its root itself) and breakpoint file.
std::string sSpadFile(int iPod, int32_t iRtu) {
    char s[64];
    // Pod 1001 on RTU 7 gives /tmp/saltrune/SPAD_1001_7.txt.
    std::snprintf(s, sizeof s, "/tmp/saltrune/SPAD_%d_%d.txt", iPod, iRtu);
    return s;
}
std::string sBreakFile(int iChannel, int iPod) {
    char s[64];
    std::snprintf(s, sizeof s, "/tmp/saltrune/BPs_%d_%d.txt", iChannel, iPod);
    return saltrune::sSysPath(s);
}

// One line of an open file, its line end removed; false at the end.
bool bReadLine(std::FILE* fp, char* pLine, size_t uSize) {
    // A line longer than the buffer comes back in pieces, one per call.
    if (!std::fgets(pLine, static_cast<int>(uSize), fp)) return false;
    size_t n = std::strlen(pLine);
    while (n > 0 && (pLine[n - 1] == '\n' || pLine[n - 1] == '\r')) pLine[--n] = 0;
    return true;
}

// The block's password from the compiler's passwords' file (the listings
// show a fixed text in its place). A block the file does not name, or a
// file that is missing or not the compiler's, leaves the block locked.
void vReadBlockPassword(PodView& v) {
    // Cleared before the file is tried, so an early return cannot leave the previous pod's
    // password in force.
    v.sPassword.clear();
    v.bPassKnown = false;
    const std::string path = saltrune::sSysPath(std::string("/usr/saltrune/config/") + pc::ALIAS_PASS_FILE);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        vVxDiagLog(DIAG_ERROR, "No %s: pod blocks stay locked", path.c_str());
        return;
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[4096];
    size_t n = 0;
    // The size is tested between chunks, so reading stops at most one 4096-byte chunk past the
    // limit. That is enough for the test below to see that the file is too long.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() <= pc::ALIAS_PASS_FILE_MAX)
        bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    // An oversized file is not searched at all; it counts as malformed.
    const pc::PassLookup e = bytes.size() > pc::ALIAS_PASS_FILE_MAX
                                 ? pc::PassLookup::Malformed
                                 : pc::eFindPodPassword(bytes, v.iChannel, v.iPod, v.sPassword);
    if (e == pc::PassLookup::Malformed)
        vVxDiagLog(DIAG_ERROR, "%s is not a passwords' file of %zu-byte records: pod blocks stay locked", path.c_str(),
                   pc::PodPassword::SIZE);
    else if (e == pc::PassLookup::Absent)
        vVxDiagLog(DIAG_ERROR, "%s names no Channel %d / POD %d: the block stays locked", path.c_str(), v.iChannel,
                   v.iPod & pc::POD_NUMBER_MASK);
    // Only Found makes the password known. With any other result bAskPassword refuses whatever is
    // typed.
    v.bPassKnown = e == pc::PassLookup::Found;
}

// Finds the pod's block in the open listing and reads its name, and its
// password from the passwords' file; the aliases start at lAliasAt.
bool bFindBlock(PodView& v) {
    if (!v.fp) return false;
    // Starts from the top on its own, as eChoosePod has already read the listing to its end.
    std::rewind(v.fp);
    const std::string key = pc::sAliasBlockKey(v.iChannel, v.iPod);
    char line[258];
    while (bReadLine(v.fp, line, sizeof line)) {
        if (!std::strstr(line, key.c_str())) continue;
        // The second line after the heading holds the block's name; the line between is read only
        // to pass over it.
        if (!bReadLine(v.fp, line, sizeof line) || !bReadLine(v.fp, line, sizeof line)) return false;
        std::string sShown;  // the listing's fixed text: opens nothing
        if (!pc::bParseAliasPass(line, v.sBlock, sShown)) return false;
        vReadBlockPassword(v);
        // A known empty password needs no entry. An unknown one is empty as well, hence the test
        // of bPassKnown first.
        if (v.bPassKnown && v.sPassword.empty()) v.bUnlocked = true;
        // Taken right after the name line, so that a seek to it makes the next read return the
        // first alias.
        v.lAliasAt = std::ftell(v.fp);
        return true;
    }
    return false;
}

bool bOpenListing(PodView& v) {
    // S'ort calls this while the other listing is still open.
    v.vClose();
    v.fp = std::fopen(sAliasPath(v.bByRegister).c_str(), "r");
    return v.fp != nullptr;
}

// --------------------------------------------------------------- requests

// The channel launcher's queue for a name: the queue, HANDLE_ codes for
// a failed request, or the negative answer.
int32_t lFindName(int iChannel, const char* sName, int iPayload) {
    // The name travels in a zero-filled field of iPayload bytes, which must also hold its
    // terminator: "DBM" in 6, "Rtu00007" in 32.
    std::memset(_pMsg->abData, 0, static_cast<size_t>(iPayload));
    std::snprintf(reinterpret_cast<char*>(_pMsg->abData), static_cast<size_t>(iPayload), "%s", sName);
    _pMsg->lType = MT_POD;
    const int16_t n = wHandleMsgQ(_alChans[iChannel], CMD_FIND_NAME, iPayload);
    // Failures of the request itself pass through unchanged, so the caller can word them
    // differently from a name that was not found.
    if (n < 0) return n;
    const int32_t q = lReplyWord(0);
    // An error reply and a negative queue both become -100.
    return bReplyError() || q < 0 ? -100 : q;
}

// The pod master's scratch-pad pass into v.sSpad; true on a good answer.
bool bAskScratchPad(PodView& v) {
    // The request names a file and does not bring the values back: after a true result the caller
    // reads them from v.sSpad.
    _pMsg->lType = MT_POD;
    const size_t uPayload =
        pc::ScratchPadRequest{v.iRtu, v.iPod | pc::POD_DUMP_BIT, v.sSpadName}.uPut(_pMsg->abData, MSG_PAYLOAD_MAX);
    _lWaitRtuCmd = 1;
    // Cleared so that a failure which sets no errno can be told apart; it is then reported as a
    // timeout by %m.
    errno = 0;
    const int16_t n = wHandleMsgQ(v.lRtuQ, CMD_READ_TYPED, static_cast<int32_t>(uPayload));
    if (n < 0) {
        if (errno == 0) errno = ETIMEDOUT;
        std::printf("Error Could not get Scratch-PAD values from RTU-%d : %m\n\r", v.iRtu);
        return false;
    }
    // A good answer repeats the request's command with the reply bit added. Anything else is
    // refused, even though a message did arrive.
    if (_pMsg->uCmd != (CMD_READ_TYPED | MSG_REPLY)) {
        std::printf("\n\rDID NOT GET DATA_GET_TYPED but %x\n\r", _pMsg->uCmd);
        return false;
    }
    return true;
}

// A request to the RTU task of a run or a breakpoint, its answer waited for
// within the bound of RTU commands; false (told) on a failure.
bool bAskRtuTask(PodView& v, uint32_t uCmd, size_t uPayload) {
    _pMsg->lType = MT_POD;
    _lWaitRtuCmd = 1;
    errno = 0;
    const int16_t n = wHandleMsgQ(v.lRtuQ, uCmd, static_cast<int32_t>(uPayload));
    // These two codes mean the request did not get out; other negative results mean that no usable
    // answer came back.
    if (n == HANDLE_SEND_FAILED || n == HANDLE_NO_QUEUE) {
        std::printf("msgsnd() returned an error: %m\n\r");
    } else if (n < 0) {
        if (errno == 0) errno = ETIMEDOUT;
        std::printf("msgrcv() returned an error: %m\n\r");
    } else {
        return true;
    }
    // Both failures end here. The pause keeps the message readable, because the callers leave for
    // the main menu on false.
    std::fflush(stdout);
    vPause(1000);
    return false;
}

// The one-point typed read: the slot, or -1 for a failed request and 0 for
// an answer without a slot.
struct PointRead {
    uint32_t uType = 0;
    // Zeroed, so a value shorter than the number read from it is filled up with zeros.
    uint8_t abValue[256] = {};
    size_t uBytes = 0;
};
int iReadPoint(const PodView& v, int32_t lRegister, PointRead* p) {
    _pMsg->lType = MT_POD;
    const dbm::DbmReadRequest q{v.iRtu, lRegister, 1};
    saltrune::ByteWriter w(_pMsg->abData, MSG_PAYLOAD_MAX);
    q.bWrite(w);
    const int16_t n = wHandleMsgQ(v.lDbm, CMD_READ_TYPED, static_cast<int32_t>(dbm::DbmReadRequest::SIZE));
    if (n < 0) return -1;
    // Stays 0 unless the answer holds a slot; in that case *p has not been touched.
    int got = 0;
    dbm::iTypedAnswer(*_pMsg, n, q, [&](const dbm::TypedItem& it) {
        p->uType = it.uType();
        // A longer value is cut to the 256 bytes of abValue.
        p->uBytes = std::min(it.value.size(), sizeof p->abValue);
        std::memcpy(p->abValue, it.value.data(), p->uBytes);
        got = 1;
        return false;
    });
    return got;
}

// ---------------------------------------------------------------- values

int32_t lI32(const PointRead& p) {
    // Takes at most four bytes and does not extend a sign: on a little-endian host the single byte
    // 0xFF gives 255, not -1.
    int32_t v = 0;
    std::memcpy(&v, p.abValue, std::min<size_t>(4, p.uBytes));
    return v;
}
int64_t lI64(const PointRead& p) {
    int64_t v = 0;
    std::memcpy(&v, p.abValue, std::min<size_t>(8, p.uBytes));
    return v;
}
std::string sText(const PointRead& p) {
    // A text may fill its field without a terminating zero, so the length is bounded by the bytes
    // received.
    return std::string(reinterpret_cast<const char*>(p.abValue), strnlen(reinterpret_cast<const char*>(p.abValue), p.uBytes));
}

}  // namespace

// Completes the "(register/" that bShowAliases has already printed. Register 123 of type PT_SINT16
// with the bits 0xFFFB reads "(00123/SINT-16) = -5"; as PT_UINT16 the same bits show 65531.
std::string sPodValueText(uint32_t uType, const uint8_t* pValue, size_t uBytes) {
    PointRead p;
    p.uType = uType;
    p.uBytes = std::min(uBytes, sizeof p.abValue);
    std::memcpy(p.abValue, pValue, p.uBytes);
    char s[320];
    const int32_t l = lI32(p);
    switch (uType) {
    case dbm::PT_BOOLEAN: std::snprintf(s, sizeof s, "BOOLN-1) = %s", l ? "ON" : "OFF"); break;
    case dbm::PT_SINT8:
    case dbm::PT_UINT8: std::snprintf(s, sizeof s, "CHARS-8) = %c", static_cast<char>(l)); break;
    case dbm::PT_SINT16: std::snprintf(s, sizeof s, "SINT-16) = %d", static_cast<int16_t>(l)); break;
    case dbm::PT_UINT16: std::snprintf(s, sizeof s, "UINT-16) = %u", static_cast<unsigned>(l & 0xFFFF)); break;
    case dbm::PT_SINT32: std::snprintf(s, sizeof s, "SINT-32) = %d", l); break;
    case dbm::PT_UINT32: std::snprintf(s, sizeof s, "UINT-32) = %u", static_cast<uint32_t>(l)); break;
    case dbm::PT_REAL32: {
        float f;
        // Copies the bits into the float; a cast would convert the integer's value instead.
        std::memcpy(&f, &l, 4);
        std::snprintf(s, sizeof s, "REAL-32) = %g", static_cast<double>(f));
        break;
    }
    case dbm::PT_STRING32: std::snprintf(s, sizeof s, "TEXT-32) = %s", sText(p).c_str()); break;
    case dbm::PT_STRING256: std::snprintf(s, sizeof s, "TEXT256) = %s", sText(p).c_str()); break;
    case dbm::PT_REAL64: {
        double d;
        const int64_t b = lI64(p);
        std::memcpy(&d, &b, 8);
        std::snprintf(s, sizeof s, "REAL-64) = %Lg", static_cast<long double>(d));
        break;
    }
    case dbm::PT_LONG64:
    case dbm::PT_ULONG64: std::snprintf(s, sizeof s, "SINT-64) = %" PRId64, lI64(p)); break;
    // An unknown type gives an empty text, so the row ends after the slash.
    default: s[0] = 0; break;
    }
    return s;
}

bool bPodPasswordMatches(const std::string& sBlock, const char* sTyped) {
    // The whole entry against the whole password: a longer entry that
    // begins with the password is no match.
    const size_t n = std::strlen(sTyped);
    if (n != sBlock.size()) return false;
    // Collects the differing bits over the full length instead of stopping at the first mismatch.
    // "abc" against "abd" leaves 7 in d; only equal texts leave 0.
    unsigned char d = 0;
    for (size_t i = 0; i < n; ++i) d |= static_cast<unsigned char>(sTyped[i] ^ sBlock[i]);
    return d == 0;
}

namespace {

// ------------------------------------------------------------- password

// A line read with echo off, never kept past the comparison; a wrong one
// costs the console's pause before the answer.
bool bAskPassword(const PodView& v) {
    std::printf("\n\n\r%cEnter Password (8 max chars not echoed) %c\n\r", 7, 7);
    std::fflush(stdout);
    char sTyped[72];
    wGetSecretEntry(sTyped, 63, _lEntryTime, 1);
    // Without the first test an unknown password, which is stored as empty, would accept an empty
    // entry.
    const bool bOk = v.bPassKnown && bPodPasswordMatches(v.sPassword, sTyped);
    // Unlike a plain memset, this clearing is not dropped by the optimizer. It comes before the
    // calls below, so the text does not stay in memory while they run.
    explicit_bzero(sTyped, sizeof sTyped);
    if (bOk)
        vPasswordRight();
    else
        vPasswordWrong();
    return bOk;
}

// ---------------------------------------------------------------- display

// The scratch-pad slot's line for a negative register.
void vShowSlot(const PodView& v, int32_t lRegister, const std::string& sName) {
    std::FILE* f = std::fopen(v.sSpad.c_str(), "r");
    if (!f) {
        std::printf("ERROR: Could not open %s\n\r", v.sSpad.c_str());
        return;
    }
    char key[32];
    // Register -7 looks for "ScratchPAD_07" followed by two blanks. The blanks keep slot 10 from
    // matching a slot 100.
    std::snprintf(key, sizeof key, "ScratchPAD_%02d  ", -lRegister);
    char line[258];
    bool bShown = false;
    while (!bShown && bReadLine(f, line, sizeof line)) {
        if (!std::strstr(line, key)) continue;
        // Printing starts at the bracket, so the file's own type and value text follows the alias
        // name in the same layout as the other rows.
        if (const char* p = std::strstr(line, " (")) {
            std::printf("%20s %s", sName.c_str(), p + 1);
            bShown = true;
        } else {
            std::printf("%d Chars Did not have DATYPE in %s", static_cast<int>(std::strlen(line)), line);
            break;
        }
    }
    std::fclose(f);
    // Also reached when the slot's line was found but had no bracket.
    if (!bShown) std::printf("%20s (%5d/NULL-00) = NULL", sName.c_str(), lRegister);
}

// The alias lines; false when the point database failed (leave the menu).
bool bShowAliases(PodView& v) {
    // No open listing means nothing to show, not a failed point database, so the result is still
    // true.
    if (!v.fp || std::fseek(v.fp, v.lAliasAt, SEEK_SET) != 0) return true;
    char line[258];
    for (;;) {
        std::printf("\n\r");
        // The block ends at the next heading, at the end of the file or at a line that does not
        // parse.
        if (!bReadLine(v.fp, line, sizeof line) || pc::bAliasHeading(line)) return true;
        int32_t lReg = 0;
        std::string sName;
        if (!pc::bParseAliasLine(line, lReg, sName)) return true;
        if (lReg == 0) {
            std::printf("end of Alias Names for POD %d\n", v.iPod);
            return true;
        }
        // A negative register is a scratch-pad slot, read from the file that bDisplay requested
        // just before. Positive ones each cost a request to the point database.
        if (lReg < 0) {
            vShowSlot(v, lReg, sName);
            continue;
        }
        PointRead p;
        const int r = iReadPoint(v, lReg, &p);
        if (r < 0) {
            std::printf("?? %20s (%05d) = UNKNOWN\n\r", sName.c_str(), lReg);
            std::printf("ERROR reading from RTDB. Aborting to Main Menu\n\r");
            std::fflush(stdout);
            vPause(1000);
            return false;
        }
        // The database answered but had no slot for this register, so only this row is given up.
        if (r == 0) {
            std::printf("??? pSI32[%d/%d]\n\r", v.iRtu, lReg);
            std::fflush(stdout);
            vPause(1000);
            continue;
        }
        // Character 27 is escape: "[7m" switches to reverse video and "[0m" back to normal.
        if (lReg == g_lHighlight)
            std::printf("%c[7m%20s%c[0m (%c[7m%05d%c[0m/", 27, sName.c_str(), 27, 27, lReg, 27);
        else
            std::printf("%20s (%05d/", sName.c_str(), lReg);
        std::printf("%s", sPodValueText(p.uType, p.abValue, p.uBytes).c_str());
    }
}

// The screen once; false when it must leave for the main menu.
bool bDisplay(PodView& v) {
    char title[80];
    std::snprintf(title, sizeof title, "Channel-%d / POD-%d / RTU-%d", v.iChannel, v.iPod, v.iRtu);
    Banner(title);
    std::printf("\n\r     %c[7m%s%c[0m :", 27, v.sBlock.c_str(), 27);
    if (v.bUnlocked)
        std::printf(" (Password Active)");
    else
        std::printf(" %c[7mNeed Password%c[0m", 27, 27);
    std::printf("\n\n\rAlias Name           Addrs/DataType   Value\n\r==================== ===============  ========");
    // A failed scratch-pad request does not end the screen. The aliases still follow, and only
    // their result decides whether to leave.
    if (bAskScratchPad(v)) {
        if (std::FILE* f = std::fopen(v.sSpad.c_str(), "r")) {
            char line[258];
            while (bReadLine(f, line, sizeof line)) std::printf("\n\r%s", line);
            std::fclose(f);
        } else {
            std::printf("ERROR Could not open %s\n\r", v.sSpad.c_str());
        }
    }
    std::printf("\n\r==================== ===============  ========");
    return bShowAliases(v);
}

// ----------------------------------------------------------------- change

// The alias text of the register in the pod's block, empty when absent.
std::string sFindAlias(PodView& v, int32_t lRegister) {
    if (!v.fp || std::fseek(v.fp, v.lAliasAt, SEEK_SET) != 0) return {};
    char key[24];
    // Register 123 is searched as " 00123 :", and the text behind that is the alias.
    std::snprintf(key, sizeof key, " %05d :", lRegister);
    char line[258];
    while (bReadLine(v.fp, line, sizeof line) && !pc::bAliasHeading(line)) {
        const char* p = std::strstr(line, key);
        if (!p) continue;
        std::string s = p + std::strlen(key);
        // Ends the alias at the first control character. The unsigned cast keeps bytes above 127,
        // which a signed char would see as negative.
        size_t k = 0;
        while (k < s.size() && static_cast<unsigned char>(s[k]) >= ' ') ++k;
        s.resize(k);
        // An empty result means the register is absent, so a register listed without a name
        // returns one blank.
        return s.empty() ? std::string(" ") : s;
    }
    return {};
}

// The new value's bytes for the point's type from the operator's entry;
// false (told) for a type that cannot be written.
bool bAskValue(const PodView& v, const std::string& sAlias, int32_t lReg, const PointRead& p, uint8_t* pOut,
               size_t* puBytes) {
    // pOut must hold 256 bytes. Real, text and 64-bit types ask and return within their own case;
    // the other known types leave the switch for the shared integer entry at the end, which yields
    // four bytes even for 8- and 16-bit points.
    std::printf("Enter%s (%d/%d/%05d/", sAlias.c_str(), v.iChannel, v.iRtu, lReg);
    const int32_t l = lI32(p);
    // Remains 0 when nothing is typed, and vChange then offers that 0 for confirmation.
    int32_t lNew = 0;
    switch (p.uType) {
    case dbm::PT_BOOLEAN: std::printf("BOOL) [%s] 0=False or 1=True ", l ? "ON" : "OFF"); break;
    case dbm::PT_SINT8:
    case dbm::PT_UINT8: std::printf("CHAR) [%d] (0 to 255) ", l); break;
    case dbm::PT_SINT16:
    case dbm::PT_UINT16: std::printf("INT16) [%d] (-32768 to 65535) ", l); break;
    case dbm::PT_SINT32:
    case dbm::PT_UINT32: std::printf("INT32) [%d] (-2^32 to 2^32) ", l); break;
    case dbm::PT_REAL32: {
        float f;
        std::memcpy(&f, &l, 4);
        std::printf("REAL32) [%g] (-1.0e-27 to 1.0e27) ", static_cast<double>(f));
        wGetAlphaEntry(g_sBuf, 63, _lEntryTime, 1);
        // strtof gives 0 for an empty entry or for text without a number.
        f = std::strtof(g_sBuf, nullptr);
        std::memcpy(pOut, &f, 4);
        *puBytes = 4;
        return true;
    }
    case dbm::PT_STRING32:
    case dbm::PT_STRING256: {
        const bool b32 = p.uType == dbm::PT_STRING32;
        std::printf(b32 ? "TEXT-32) [%s] (32 Chars) " : "TEXT-256) [%s] (256 Chars) ", sText(p).c_str());
        wGetAlphaEntry(g_sBuf, b32 ? 32 : 255, _lEntryTime, 1);
        *puBytes = b32 ? 32 : 256;
        // Clears the whole field first, so nothing of an earlier content follows a shorter text. A
        // 32-character text fills its field without a terminator, which sText allows for.
        std::memset(pOut, 0, *puBytes);
        std::memcpy(pOut, g_sBuf, strnlen(g_sBuf, b32 ? 32 : 255));
        return true;
    }
    case dbm::PT_REAL64: {
        double d;
        const int64_t b = lI64(p);
        std::memcpy(&d, &b, 8);
        std::printf("REAL64) [%Lg] (-1.0e-310 to 1.0e310) ", static_cast<long double>(d));
        wGetAlphaEntry(g_sBuf, 63, _lEntryTime, 1);
        d = std::strtod(g_sBuf, nullptr);
        std::memcpy(pOut, &d, 8);
        *puBytes = 8;
        return true;
    }
    case dbm::PT_LONG64:
    case dbm::PT_ULONG64: {
        std::printf("INT32) [%" PRId64 "] (VeryNegative to VeryPositive) ", lI64(p));
        wGetAlphaEntry(g_sBuf, 63, _lEntryTime, 1);
        // Base 0 takes the notation from the prefix: "0x10" is 16, "010" is 8 and "10" is 10.
        const int64_t q = std::strtoll(g_sBuf, nullptr, 0);
        std::memcpy(pOut, &q, 8);
        *puBytes = 8;
        return true;
    }
    default:
        std::printf("Error: Unknown RTDB Data Type %d\n", static_cast<int>(p.uType));
        return false;
    }
    bAskNumber(63, _lEntryTime, 1, &lNew);
    std::memcpy(pOut, &lNew, 4);
    *puBytes = 4;
    return true;
}

// Nothing is sent until the block is unlocked, the register is found in this pod's aliases, its
// type is read, its alias allows a write and the operator has confirmed. Leaving at any earlier
// step changes no point.
void vChange(PodView& v) {
    if (!v.bUnlocked) {
        if (!bAskPassword(v)) {
            std::printf("is not correct. Press ENTER ");
            vWaitLine();
            return;
        }
        // Lasts over later commands on this pod; E'xit and the next pod choice lock it again.
        v.bUnlocked = true;
    }
    std::printf("Enter Alias Value to Change (Address 1 to 99999) ");
    int32_t lReg = 0;
    bAskNumber(63, _lEntryTime, 1, &lReg);
    if (lReg < 1 || lReg > 99999) {
        std::printf("\n\r%d is Out of Range! Press ENTER ", lReg);
        vWaitLine();
        return;
    }
    // Limits changes to registers in the pod's own alias block.
    const std::string sAlias = sFindAlias(v, lReg);
    if (sAlias.empty()) {
        std::printf("%cDid not locate %d in POD-%d's Alias List! Press ENTER ", 7, lReg, v.iPod);
        vWaitLine();
        return;
    }
    PointRead p;
    // bAskValue needs the point's present type and value, so a failed request and an answer
    // without a slot both stop here.
    if (iReadPoint(v, lReg, &p) <= 0) {
        std::printf("?? %-15s (%05d) = Error Getting Data Type\n\r", sAlias.c_str(), lReg);
        return;
    }
    // A '*' in the alias sends the write to the point database, any other target to the RTU task.
    // Zero means that the alias permits no change.
    const char cTarget = pc::cAliasTarget(sAlias);
    if (!cTarget) {
        std::printf("%d/%s is not enabled for changes.", lReg, sAlias.c_str());
        std::printf("Press ENTER ");
        vWaitLine();
        return;
    }
    uint8_t abValue[256];
    size_t uBytes = 0;
    if (!bAskValue(v, sAlias, lReg, p, abValue, &uBytes)) return;
    // Copied now because the y/n prompt below reuses g_sBuf.
    const std::string sTyped = g_sBuf;
    const bool bDbm = cTarget == '*';
    const int32_t lQueue = bDbm ? v.lDbm : v.lRtuQ;
    std::printf(bDbm ? "Writing to DBM (ID=%d).\n\r" : "Writing to RTU (ID=%d).\n\r", lQueue);
    std::printf("Okay to write new Value <%c[7m%s%c[0m> to %d/%d/%d? (y/n) %c", 27, sTyped.c_str(), 27, v.iChannel,
                v.iRtu, lReg, 7);
    wGetAlphaEntry(g_sBuf, 63, _lEntryTime, 1);
    if (!bYes(g_sBuf)) return;
    g_lHighlight = lReg;
    // The message is built in the shared _pMsg, so no other request may come between here and the
    // send. It carries one block that starts at lReg and holds one point.
    dbm::WriteRequest w(*_pMsg, MT_POD, _iMyMSQID, v.iRtu);
    w.bBlock(lReg);
    w.bPoint(abValue, uBytes);
    // uLen counts from the start of the message, so MSG_LEN_BASE is taken off to get the payload.
    // A length of 0 means the message could not be finished; it is then treated as a failed send.
    const size_t uLen = bDbm ? w.uFinish() : w.uFinishOpen();
    const int16_t n = uLen ? wHandleMsgQ(lQueue, CMD_WRITE_DATA, static_cast<int32_t>(uLen - MSG_LEN_BASE))
                           : HANDLE_SEND_FAILED;
    // A result of 0 counts as a failure too.
    if (n >= 1) {
        std::printf("Successfully sent command to DBM(%d)\n\r", v.lDbm);
        std::fflush(stdout);
        vPause(500);
        return;
    }
    if (bDbm)
        std::printf("Error Sending command to DBM(%d)\n\r", v.lDbm);
    else
        std::printf("Error Sending command to RTU(%d)\n\r", v.iRtu);
    std::printf("Press ENTER ");
    vWaitLine();
}

// --------------------------------------------------------------- run pod

void vAskRemembered(const char* sPrompt, int32_t* pValue) {
    std::printf("%s [%d] ", sPrompt, *pValue);
    int32_t l = 0;
    // Pressing ENTER keeps the remembered value shown in brackets.
    if (bAskNumber(63, _lEntryTime, 1, &l)) *pValue = l;
}

// False when the request failed (leave for the main menu).
bool bRunPod(PodView& v, bool bFromBreaks) {
    // The answers go straight into g_xFake, so they are offered again next time even if the
    // command is then declined.
    vAskRemembered("   << Creating Fake Poll Record >>\n Enter SrcChan (0-15)", &g_xFake.iSrcChannel);
    vAskRemembered(" Enter Src RTU (0-65k)", &g_xFake.iSrcRtu);
    vAskRemembered(" Enter Src Register (1-99999)", &g_xFake.iSrcRegister);
    vAskRemembered(" Enter Dest Register (0-99999)", &g_xFake.iDstRegister);
    if (bFromBreaks)
        std::printf("Ok to send R'un POD Command? Y/N ");
    else
        std::printf("%cOk to send Run-Pod command? (Y/N) ", 7);
    wGetAlphaEntry(g_sBuf, 63, _lEntryTime, 1);
    // Declining is no failure: true returns to the screen that asked.
    if (!bYes(g_sBuf)) return true;
    pc::FakePollRecord r;
    // The pod number goes in twice, plain in iPod and with the run bit in iRunPod.
    r.iRtu = v.iRtu;
    r.iPod = v.iPod;
    r.iSrcChannel = g_xFake.iSrcChannel;
    r.iSrcRtu = g_xFake.iSrcRtu;
    r.iSrcRegister = g_xFake.iSrcRegister;
    r.iRunPod = v.iPod | pc::POD_RUN_BIT;
    r.iDstRegister = g_xFake.iDstRegister;
    saltrune::ByteWriter w(_pMsg->abData, MSG_PAYLOAD_MAX);
    r.bWrite(w);
    // On the RTU task's queue CMD_LOCK_DB carries this run record and CMD_UNLOCK_DB the breakpoint
    // requests; neither is used here to lock a database.
    if (!bAskRtuTask(v, CMD_LOCK_DB, pc::FakePollRecord::SIZE)) return false;
    std::printf(bFromBreaks ? "\n\rPress ENTER to See Breakpoints... " : "\n\rPress ENTER to See Result Data... ");
    vWaitLine();
    return true;
}

// ------------------------------------------------------------ breakpoints

bool bSendBreak(PodView& v, const pc::BreakpointRequest& q) {
    saltrune::ByteWriter w(_pMsg->abData, MSG_PAYLOAD_MAX);
    q.bWrite(w);
    return bAskRtuTask(v, CMD_UNLOCK_DB, q.uSize());
}

void vShowBreaks(const PodView& v) {
    const std::string path = sBreakFile(v.iChannel, v.iPod);
    std::FILE* f = std::fopen(path.c_str(), "r");
    // Without a file the list simply stays empty.
    if (!f) return;
    char line[258];
    while (bReadLine(f, line, sizeof line)) {
        int iPod = 0;
        std::printf("%s", line);
        // Rows that begin with this pod's number and a comma, such as "1001,", get the block's
        // name added.
        if (std::sscanf(line, "%d,", &iPod) == 1 && iPod == v.iPod)
            std::printf(" <=%c[7m%s%c[0m", 27, v.sBlock.c_str(), 27);
        std::printf("\n\r");
    }
    std::fclose(f);
}

// Asks the row and the confirmation of a set or a clear and sends it.
bool bBreakRow(PodView& v, bool bSet) {
    if (bSet)
        std::printf("Enter Row Number ");
    else
        std::printf("Enter Row Number for POD=%d ", v.iPod & pc::POD_NUMBER_MASK);
    int32_t lRow = 0;
    // An empty entry drops the command and returns to the list without sending.
    if (!bAskNumber(63, _lEntryTime, 1, &lRow)) return true;
    pc::BreakpointRequest q;
    q.iCommand = bSet ? pc::BP_SET : pc::BP_CLEAR;
    q.iChannel = v.iChannel;
    q.iPod = v.iPod | pc::POD_RUN_BIT;
    q.iRow = lRow;
    std::printf(bSet ? "Ok to send this Break Point? Y/N " : "Ok to send this Clear Break Point? Y/N/R(eactivate after clear) ");
    wGetAlphaEntry(g_sBuf, 63, _lEntryTime, 1);
    // For a clear, R is command and confirmation in one. For a set it is not a yes and therefore
    // cancels.
    if (!bSet && (g_sBuf[0] == 'r' || g_sBuf[0] == 'R'))
        q.iCommand = pc::BP_CLEAR_REARM;
    else if (!bYes(g_sBuf))
        return true;
    if (!bSendBreak(v, q)) return false;
    // Lets some time pass before the caller asks for the list again.
    vPause(777);
    return true;
}

Next eBreakpoints(PodView& v) {
    // A block known to have no password gets no breakpoints. An unknown password passes this test
    // but is then refused by bAskPassword.
    if (v.bPassKnown && v.sPassword.empty()) {
        std::printf("\n\rPassword must be configured to use Breakpoints...%d\n\r", 7);
        std::fflush(stdout);
        vPause(1000);
        return Next::Display;
    }
    if (!v.bUnlocked) {
        if (!bAskPassword(v)) {
            std::printf("is not correct. Press ENTER ");
            vWaitLine();
            return Next::Display;
        }
        v.bUnlocked = true;
    }
    for (;;) {
        Banner("Break Points");
        // Each turn requests the list before vShowBreaks reads the file, so a set or clear shows
        // up on the next pass.
        pc::BreakpointRequest q;
        q.iCommand = pc::BP_LIST;
        q.iChannel = v.iChannel;
        q.iPod = v.iPod & pc::POD_NUMBER_MASK;
        if (!bSendBreak(v, q)) return Next::Leave;
        std::printf("\n\r");
        vShowBreaks(v);
        std::printf("E'xit, L'oop, S'et, C'lear, R'un_Pod, H'elp ");
        // With auto refresh on, the prompt waits only for the interval. An empty entry matches no
        // case below, so the list is drawn again.
        if (v.iAuto > 0)
            wGetAlphaEntry(g_sBuf, 11, v.iAuto, 0);
        else
            wGetAlphaEntry(g_sBuf, 11, _lEntryTime, 1);
        // Clearing bit 0x20 turns small ASCII letters into capitals: 's' 0x73 becomes 'S' 0x53.
        // L'oop has no case of its own, since any unmatched entry refreshes the list.
        const char c = static_cast<char>(g_sBuf[0] & ~0x20);
        bool bGo = true;
        switch (c) {
        case 'E': return Next::Display;
        case 'H':
            std::printf("\n\rExit     : Return to Alias Names Menu\n\rLoop     : Display current Break Point List\n\rSet      "
                        ": Set a Row with a Break Point\n\r         : A POD Row can only appear once in the list\n\rClear    "
                        ": Clear the Break Point in a Row\n\rRun Pod  : Run a Pod with simulated Poll Record\n\rHelp     : "
                        "This menu\n\rPress ENTER to continue. ");
            vWaitLine();
            break;
        case 'S': bGo = bBreakRow(v, true); break;
        case 'C': bGo = bBreakRow(v, false); break;
        case 'R': bGo = bRunPod(v, true); break;
        default: break;
        }
        if (!bGo) return Next::Leave;
    }
}

// ------------------------------------------------------------- commands

void vHelp(const PodView& v) {
    Banner("POD Debugging Help");
    std::printf("\n\n\r A'uto      : Automatically refresh every 'N' seconds\n\r E'xit(N)   : Exit Automatic update of 'N' "
                "seconds\n\r R'un_Pod   : Force POD-%d to run immediately with simulated Poll Record\n\r C'hange    : "
                "Write a Value to the DBM or the RTU Protocol\n\r            : If Name has an Asterisk (*) then write to "
                "DBM\n\r            : If Name has a Hash Sign (#) then write to RTU\n\r            : If Name has neither "
                "then no changes for this Register\n\r S'ort      : Toggle between list Sorted by Aliases or Register "
                "Addresses\n\r L'oop      : Refresh the display with new values once. Stops AutoRefresh\n\r "
                "U'unmatched: Check for any Unmatched Alias-Names to Registers\n\r B'reak-Pnts: Control Breakpoints if "
                "Password is not Empty\n\r H'elp      : This menu or call 911 or 'Bat Phone'\n\r\n\rPress ENTER ",
                v.iPod);
    vWaitLine();
}

void vUnmatched(const PodView& v) {
    const std::string dbg = saltrune::sShellQuote(saltrune::sSysPath("/usr/saltrune/config/UffCompiler.dbg"));
    char cmd[600];
    std::printf("\n\r--- Unused Alias Warnings ---\n\r");
    // grep writes to the terminal from another process, so the heading must be flushed first to
    // appear above its output.
    std::fflush(stdout);
    std::snprintf(cmd, sizeof cmd, "grep \"WARN: CHAN=%d, POD-%d\" %s", v.iChannel, v.iPod, dbg.c_str());
    saltrune::iRunShell(cmd);
    std::printf("\n\r--- Unmatched Alias Errors ---\n\r");
    std::fflush(stdout);
    std::snprintf(cmd, sizeof cmd, "grep \"ERROR: CHAN=%d, POD-%d\" %s", v.iChannel, v.iPod, dbg.c_str());
    saltrune::iRunShell(cmd);
    std::printf("\n\rPress ENTER ");
    vWaitLine();
}

// The command line and its command; what comes next.
Next eCommand(PodView& v) {
    if (v.iAuto > 0)
        std::printf("\n\rE'xit(%d), R'un_Pod, C'hange, S'ort, L'oop, U'nmatched, H'elp", v.iAuto);
    else
        std::printf("\n\rA'uto, R'un_Pod, C'hange, S'ort, L'oop, U'nmatched, H'elp");
    // B'reakPnts is not offered where eBreakpoints would turn it down for an empty password.
    std::printf(v.bPassKnown && v.sPassword.empty() ? " " : ", B'reakPnts ");
    if (v.iAuto > 0)
        wGetAlphaEntry(g_sBuf, 65, v.iAuto, 0);
    else
        wGetAlphaEntry(g_sBuf, 65, _lEntryTime, 1);
    // With auto refresh an empty entry draws the screen again; without it, it goes back to the
    // choice of a pod.
    if (!g_sBuf[0]) return v.iAuto > 0 ? Next::Display : Next::PodChoice;
    switch (g_sBuf[0] & ~0x20) {
    case 'H': vHelp(v); return Next::Display;
    case 'U': vUnmatched(v); return Next::Display;
    case 'S':
        v.bByRegister = !v.bByRegister;
        // The other listing has its own order and offsets, so the block must be found anew. This
        // also reads the password again.
        if (!bOpenListing(v) || !bFindBlock(v)) return Next::PodChoice;
        return Next::Display;
    case 'A': {
        std::printf("\n\rEnter Data Refresh Interval (1 to 60 seconds) ");
        int32_t l = 0;
        bAskNumber(63, _lEntryTime, 1, &l);
        // Zero or an empty entry switches the refresh off; 90 becomes 60.
        v.iAuto = l < 1 ? 0 : l > AUTO_LATER_MAX ? AUTO_LATER_MAX : l;
        return Next::Display;
    }
    case 'E':
        v.iAuto = 0;
        v.bUnlocked = false;
        v.vClose();
        return Next::PodChoice;
    case 'L': v.iAuto = 0; return Next::Display;
    case 'C': vChange(v); return Next::Display;
    case 'B': return eBreakpoints(v);
    case 'R': return bRunPod(v, false) ? Next::Display : Next::Leave;
    // An unknown letter gives up the pod. Its listing is closed here and opened again by
    // eChoosePod.
    default: v.vClose(); return Next::PodChoice;
    }
}

// ------------------------------------------------------------- choosing

// The pod and its RTU; Next::Display when chosen.
Next eChoosePod(PodView& v) {
    // Reset for every choice, so neither the sort order, an entered password nor the interval
    // carries over to the next pod.
    v.bByRegister = false;
    v.bUnlocked = false;
    v.iAuto = 0;
    // Returns to the menu, because another pod choice would fail on the same missing listing.
    if (!bOpenListing(v)) return Next::Menu;
    const std::string chan = pc::sAliasChannelKey(v.iChannel);
    char line[258];
    // Prints the channel's lines of the listing as the choice for the prompt below.
    while (bReadLine(v.fp, line, sizeof line))
        if (std::strstr(line, chan.c_str())) std::printf("%s\n\r", line);
    std::printf("\n\rWhich POD? (1001-9999) ");
    int32_t lPod = 0;
    if (!bAskNumber(65, _lEntryTime, 1, &lPod)) return Next::Menu;
    if (lPod < 1001 || lPod > 9999) {
        std::printf("%cERROR: POD %d is out of range\n\r", 7, lPod);
        return Next::Menu;
    }
    v.iPod = lPod;
    if (!bFindBlock(v)) {
        std::printf("Could not locate POD-%d/RTU-%d in AliasNames.txt\n\r", v.iPod, v.iRtu);
        v.vClose();
        return Next::PodChoice;
    }
    wDisplayRtuStatus(v.iChannel);
    std::printf("\n\n\rWhich Internal Master (INTQRY%02d) RTU? ", v.iChannel);
    int32_t lRtu = 0;
    if (!bAskNumber(63, _lEntryTime, 1, &lRtu)) return Next::Menu;
    v.iRtu = lRtu;
    const int32_t lDbm = lFindName(v.iChannel, "DBM", 6);
    // A request that failed and a name that was not located get different messages, but both go
    // back to the menu. The RTU lookup below follows the same pattern.
    if (lDbm == HANDLE_SEND_FAILED || lDbm == HANDLE_NO_REPLY || lDbm == HANDLE_NO_QUEUE) {
        std::printf("\n\n\rERROR: DBM-%d not found. Press ENTER", v.iChannel);
        vWaitLine();
        return Next::Menu;
    }
    if (lDbm < 0) {
        std::printf("ERROR: DBM was not located%c\n\r", 7);
        std::fflush(stdout);
        vPause(1000);
        return Next::Menu;
    }
    char name[32];
    // The launcher knows the RTU task by this name: RTU 7 becomes "Rtu00007".
    std::snprintf(name, sizeof name, "Rtu%05d", static_cast<int>(lRtu & 0xFFFFF));
    const int32_t lRtuQ = lFindName(v.iChannel, name, 32);
    if (lRtuQ == HANDLE_SEND_FAILED || lRtuQ == HANDLE_NO_REPLY || lRtuQ == HANDLE_NO_QUEUE) {
        std::printf("\n\nERROR: RTU-%d not found. Press ENTER", lRtu);
        vWaitLine();
        return Next::Menu;
    }
    if (lRtuQ < 0) {
        std::printf("ERROR: RTU was not located%c\n\r", 7);
        std::fflush(stdout);
        vPause(1000);
        return Next::Menu;
    }
    v.lDbm = lDbm;
    v.lRtuQ = lRtuQ;
    // Both forms are kept: the plain name goes into the request, the mapped path is the one this
    // process opens.
    v.sSpadName = sSpadFile(v.iPod, v.iRtu);
    v.sSpad = saltrune::sSysPath(v.sSpadName);
    std::printf("\n\rEnter Auto-Loop Delay (1 to 600 seconds) ");
    int32_t lDelay = 0;
    bAskNumber(63, _lEntryTime, 1, &lDelay);
    // Unlike the A'uto command, an empty or zero entry gives 1 second here, so the display starts
    // out refreshing. 900 becomes 600.
    v.iAuto = lDelay < 1 ? 1 : lDelay > AUTO_FIRST_MAX ? AUTO_FIRST_MAX : lDelay;
    return Next::Display;
}

}  // namespace

// False only when a failed request must take the operator back to the main menu. A missing listing
// or an unusable channel returns true.
bool bPodDiags() {
    if (std::FILE* f = std::fopen(sAliasPath(false).c_str(), "r"))
        std::fclose(f);
    else
        return true;
    Banner("POD Alias Names Diags/Control");
    vDisplayChannels();
    std::printf("\n\rWhich Channel? (0-15) ");
    int32_t lChan = 0;
    if (!bAskNumber(65, _lEntryTime, 1, &lChan) || lChan < 0 || lChan > 15) return true;
    // An entry of -1 marks a channel without a queue, to which lFindName could not send.
    if (_alChans[lChan] == -1) {
        std::printf("\n\rChannel %d does not exist!\n\r", lChan);
        std::fflush(stdout);
        vPause(555);
        return true;
    }
    // One view serves all pods chosen on this visit, so eChoosePod has to reset what belongs to a
    // single pod.
    PodView v;
    v.iChannel = lChan;
    Next n = Next::PodChoice;
    // Each step returns the next one: a good choice leads to the display, the display takes one
    // command, and that command decides whether to redraw, choose again or leave.
    for (;;) {
        switch (n) {
        case Next::PodChoice: n = eChoosePod(v); break;
        case Next::Display: n = bDisplay(v) ? eCommand(v) : Next::Leave; break;
        case Next::Menu: return true;
        case Next::Leave: return false;
        }
    }
}
