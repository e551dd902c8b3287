/*
 * Reads what the operator types, one bounded read per entry, and turns it into a number or a text.
 * The entry getters go through bTakeEntry, which clears the caller's buffer, lets eReadEntry wait
 * and read, and decides whether the console goes on or ends. The bytes then pass uBackspaceEdit
 * before lNumericValue converts them or wAlphaEntry trims them. The secret entry wraps the same
 * path in saved terminal settings, and the password routines share one counter of wrong attempts.
 */
#include "entries.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "console_state.hpp"
#include "request.hpp"
#include "saltrune/wrong_password.hpp"

namespace {

// E is missing on purpose: lNumericValue already accepts it in either case through its first
// branch, as an exponent letter.
bool bHexLetter(char c) { return (c >= 'A' && c <= 'D') || c == 'F' || (c >= 'a' && c <= 'd') || c == 'f'; }

// The entry's read; a time-out with log-off, or a lost line, ends the
// console here.
// pRestore: terminal settings put back before the console ends.
bool bTakeEntry(char* pBuf, int iMax, int iTimeout, int fLogOff, size_t* puLen, const termios* pRestore = nullptr) {
    vDrainConsoleSignals();
    std::fflush(stdout);
    if (iMax < 0) iMax = 0;
    // Clears iMax + 1 bytes, so the buffer must be one larger than iMax. A read that fills all
    // iMax bytes then still ends in a zero.
    std::memset(pBuf, 0, static_cast<size_t>(iMax) + 1);
    switch (eReadEntry(0, pBuf, iMax, iTimeout, puLen)) {
    case EntryRead::Line: return true;
    case EntryRead::Empty: return false;
    case EntryRead::TimedOut:
        if (!fLogOff) return false;
        if (pRestore) tcsetattr(0, TCSANOW, pRestore);
        std::printf("\nTimed out on entry.  Logging off...");
        std::fflush(stdout);
        CleanShutdown();
    case EntryRead::Gone:
        // Nobody is left at the other end: an empty entry here would
        // redraw the menu for ever.
        if (pRestore) tcsetattr(0, TCSANOW, pRestore);
        std::printf("\nEnd of input.  Logging off...");
        std::fflush(stdout);
        CleanShutdown();
    }
    return false;
}

}  // namespace

EntryRead eReadEntry(int fd, char* pBuf, int iMax, int iTimeout, size_t* puLen) {
    *puLen = 0;
    const long lSeconds = iTimeout <= 0 || iTimeout > ENTRY_WAIT_FOREVER_S ? ENTRY_WAIT_FOREVER_S : iTimeout;
    pollfd p{fd, POLLIN, 0};
    // The longest wait is 604800 s, giving 604,800,010 ms, which still fits poll's int argument.
    const int r = poll(&p, 1, static_cast<int>(lSeconds * 1000 + 10));
    if (r == 0) return EntryRead::TimedOut;
    if (r < 0) return errno == EINTR ? EntryRead::Empty : EntryRead::Gone;
    if (p.revents & POLLNVAL) return EntryRead::Gone;
    if (iMax <= 0) return EntryRead::Empty;
    const ssize_t n = read(fd, pBuf, static_cast<size_t>(iMax));
    if (n == 0) return EntryRead::Gone;
    if (n < 0) return errno == EINTR || errno == EAGAIN ? EntryRead::Empty : EntryRead::Gone;
    *puLen = static_cast<size_t>(n);
    return EntryRead::Line;
}

// Compacts in place: o never passes i, so no unread character is overwritten. "12", code 8, "3"
// becomes "13" with length 2, and a code 8 at the start only removes itself.
size_t uBackspaceEdit(char* pText, size_t uLen) {
    size_t o = 0;
    for (size_t i = 0; i < uLen; ++i) {
        if (pText[i] == 8) {
            if (o > 0) --o;
        } else {
            pText[o++] = pText[i];
        }
    }
    for (size_t i = o; i < uLen; ++i) pText[i] = 0;
    return o;
}

// Filters first, then converts, so stray characters vanish instead of ending the number. "x1F"
// sets bHex and collects "1F", giving 31; "1 2" gives 12. An x counts only before the first kept
// character, and no kept character at all gives 0.
int32_t lNumericValue(const char* pText, size_t uLen) {
    char acc[4097];
    size_t n = 0;
    bool bHex = false;
    for (size_t i = 0; i < uLen && n + 1 < sizeof acc; ++i) {
        const char c = pText[i];
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e') {
            acc[n++] = c;
        } else if ((c == 'x' || c == 'X') && n == 0 && !bHex) {
            bHex = true;
        } else if (bHex && bHexLetter(c)) {
            acc[n++] = c;
        }
    }
    acc[n] = 0;
    if (n == 0) return 0;
    if (bHex) return static_cast<int32_t>(std::strtol(acc, nullptr, 16));
    return static_cast<int32_t>(std::strtol(acc, nullptr, 10));
}

int16_t wGetNumericEntry(char* pBuf, int iMax, int iTimeout, int fLogOff) {
    size_t n = 0;
    if (!bTakeEntry(pBuf, iMax, iTimeout, fLogOff, &n)) return 0;
    n = uBackspaceEdit(pBuf, n);
    return static_cast<int16_t>(lNumericValue(pBuf, n));
}

namespace {

int16_t wAlphaEntry(char* pBuf, int iMax, int iTimeout, int fLogOff, const termios* pRestore) {
    size_t n = 0;
    if (!bTakeEntry(pBuf, iMax, iTimeout, fLogOff, &n, pRestore)) return 0;
    n = uBackspaceEdit(pBuf, n);
    pBuf[n] = 0;
    // Drops one trailing control code, normally the newline that ended the line, so a bare Enter
    // returns length 0.
    if (n > 0 && static_cast<unsigned char>(pBuf[n - 1]) < 32) pBuf[--n] = 0;
    return static_cast<int16_t>(n);
}

}  // namespace

int16_t wGetAlphaEntry(char* pBuf, int iMax, int iTimeout, int fLogOff) {
    return wAlphaEntry(pBuf, iMax, iTimeout, fLogOff, nullptr);
}

int16_t wGetSecretEntry(char* pBuf, int iMax, int iTimeout, int fLogOff) {
    termios saved{};
    if (tcgetattr(0, &saved) != 0) return wAlphaEntry(pBuf, iMax, iTimeout, fLogOff, nullptr);
    termios t = saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(0, TCSANOW, &t);
    // The saved settings go along because bTakeEntry may end the console inside this call, and the
    // restore below would then not be reached.
    const int16_t n = wAlphaEntry(pBuf, iMax, iTimeout, fLogOff, &saved);
    tcsetattr(0, TCSANOW, &saved);
    return n;
}

namespace {

// Wrong passwords in a row at this console.
unsigned g_uWrongRun = 0;

}  // namespace

void vPasswordWrong() {
    // The cap keeps the run from growing without end.
    if (g_uWrongRun < 64) ++g_uWrongRun;
    std::fflush(stdout);
    xConsolePort().vSleepMs(static_cast<int>(saltrune::lWrongPasswordPause(g_uWrongRun)));
}

void vPasswordRight() { g_uWrongRun = 0; }

char* strupr(char* s) {
    for (char* p = s; p && *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    return s;
}

// Copies what follows the key up to the first code of 13 or below, so NUL, tab and line ends all
// stop it. pDest needs iMax + 1 bytes. The cursor moves past the copied text, so a repeated call
// finds the next occurrence; on -1 neither cursor nor pDest changes.
long lFindString(char** ppCursor, const char* sKey, char* pDest, int iMax) {
    if (!ppCursor || !*ppCursor || !sKey) return -1;
    char* p = std::strstr(*ppCursor, sKey);
    if (!p) return -1;
    p += std::strlen(sKey);
    int n = 0;
    while (n < iMax && static_cast<unsigned char>(*p) > 13) pDest[n++] = *p++;
    pDest[n] = 0;
    *ppCursor = p;
    return 0;
}
