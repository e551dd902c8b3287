// A text-screen library imitated on a plain terminal: report lines under a
// print level, keys read without blocking, and a small line editor.
#include "front/console.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace uff {

int16_t wPrintLevel = 0;
int16_t where_x = 0, where_y = 0;

namespace {

unsigned char sKeyBuff[100];
uint16_t wKeyCount = 0;
int g_iInFd = STDIN_FILENO;
int g_iOutFd = STDOUT_FILENO;
time_t g_tLastPrinted = 0;
ConsoleTap g_pTap = nullptr;

// What the screen's current line holds and where the cursor is on it, so
// that the clock can be drawn beside the line instead of over it.
std::string g_sLine;
size_t g_uColumn = 0;
constexpr size_t MAX_FOLLOWED = 512;

void vFollow(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            g_sLine.clear();
            g_uColumn = 0;
        } else if (c == '\r') {
            g_uColumn = 0;
        } else if (c >= 0x20) {
            // Far past any screen's width only the column is kept.
            if (g_uColumn < g_sLine.size())
                g_sLine[g_uColumn] = static_cast<char>(c);
            else if (g_uColumn < MAX_FOLLOWED)
                g_sLine.append(g_uColumn - g_sLine.size(), ' ').push_back(static_cast<char>(c));
            ++g_uColumn;
        }
    }
}

// Console output bypasses stdio buffering; stdio is flushed first so that
// printf lines and console lines keep their order.
void vOut(const char* s, size_t n) {
    std::fflush(nullptr);
    vFollow(s, n);
    while (n > 0) {
        ssize_t w = ::write(g_iOutFd, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // output errors are not checked
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void vOut(const char* s) { vOut(s, std::strlen(s)); }

// One byte from the input, waiting at most 0.1 s like the raw-mode read.
// 1: a byte; 0: nothing yet; -1: end of input (or no input at all).
int iReadByte(unsigned char* c) {
    struct pollfd p = {g_iInFd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    if (p.revents & POLLNVAL) return -1;
    ssize_t n = ::read(g_iInFd, c, 1);
    if (n == 1) return 1;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    return -1;
}

}  // namespace

void vConsoleFds(int inFd, int outFd) {
    g_iInFd = inFd;
    g_iOutFd = outFd;
    wKeyCount = 0;
    g_sLine.clear();
    g_uColumn = 0;
}

bool bConsoleLineOpen() { return !g_sLine.empty(); }

void vConsoleSaw(const char* text) {
    if (text) vFollow(text, std::strlen(text));
}

void vConsoleEndLine() {
    if (bConsoleLineOpen()) vOut("\r\n", 2);
}

namespace {

// A report's fault line opens a line of its own, whatever the line before left.
bool bFaultLine(const char* text, size_t n) {
    const std::string_view v(text, n);
    const size_t i = v.find_first_not_of(" \t");
    if (i == std::string_view::npos) return false;
    const std::string_view t = v.substr(i);
    return t.starts_with("ERROR:") || t.starts_with("ERROR-") || t.starts_with("ERROR.") || t.starts_with("WARNING:");
}

}  // namespace

int SetPrintLevel(int level) {
    wPrintLevel = static_cast<int16_t>(level);
    return level;
}

void vConsoleTap(ConsoleTap tap) { g_pTap = tap; }

int vcprintf(const char* fmt, va_list ap) {
    const bool shown = wPrintLevel <= 14;
    if (!shown && !g_pTap) return 0;
    // Formatted once for the tap and the screen alike.
    char small[1024];
    std::string big;
    va_list again;
    va_copy(again, ap);
    const int need = std::vsnprintf(small, sizeof small, fmt, ap);
    const char* text = small;
    size_t n = need > 0 ? static_cast<size_t>(need) : 0;
    if (n >= sizeof small) {
        big.resize(n + 1);
        std::vsnprintf(big.data(), big.size(), fmt, again);
        text = big.data();
    }
    va_end(again);
    if (g_pTap) g_pTap(text, n);
    if (!shown) return 0;
    std::fflush(nullptr);
    if (bFaultLine(text, n)) vConsoleEndLine();
    const size_t len = std::strlen(fmt);
    if (len > 0 && fmt[0] == '\n') vOut("\r", 1);
    vOut(text, n);
    if (len > 0 && fmt[len - 1] == '\n') vOut("\r", 1);
    return static_cast<unsigned char>(fmt[0]);
}

int cprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = vcprintf(fmt, ap);
    va_end(ap);
    return r;
}

int clrscr() {
    vOut("\n\r==========================\n\r");
    return 0;
}

int gotoxy(int x, int y) {
    if (y >= 2) vOut("\n\r");
    return 0;
}

int refresh() {
    std::fflush(nullptr);
    return 0;
}

int start_screen() {
    // Only a terminal has modes to set; a pipe or file reads as it is.
    if (::isatty(STDIN_FILENO)) {
        int rc = std::system("stty cread raw -icanon min 0 time 1  2> /dev/null");
        rc = std::system("stty -echo -icanon min 0 time 1      2> /dev/null");
        (void)rc;
    }
    vOut("\n\r");
    return 1;
}

void endwin() {
    std::fflush(nullptr);
    if (::isatty(STDIN_FILENO)) {
        int rc = std::system("stty sane 2>/dev/null");
        (void)rc;
    }
}

void delay(unsigned ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int kbhit() {
    if (wKeyCount) return 1;
    unsigned char c = 0;
    int r = iReadByte(&c);
    if (r < 0 && !::isatty(g_iInFd)) {
        // Input that has ended can never deliver a key: answer Enter, so
        // that prompts take their defaults and waits end.
        sKeyBuff[0] = 13;
        wKeyCount = 1;
        return 13;
    }
    if (r <= 0) {
        delay(50);
        return 0;
    }
    if (c == 0x13 || c == 0x11) {  // XOFF / XON from the terminal
        delay(500);
        return 0;
    }
    sKeyBuff[0] = c;
    wKeyCount = 1;
    return c ? c : 1;
}

int wgetch() {
    if (wKeyCount) {
        wKeyCount = 0;
        return sKeyBuff[0];
    }
    unsigned char c = 0;
    return iReadByte(&c) == 1 ? c : 0;
}

int service_print(int) {
    time_t now = std::time(nullptr);
    if (now == g_tLastPrinted) return 0;
    g_tLastPrinted = now;
    struct tm t;
    localtime_r(&now, &t);
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02d/%02d/%02d %02d:%02d:%02d ", t.tm_mon + 1, t.tm_mday, t.tm_year % 100,
                  t.tm_hour, t.tm_min, t.tm_sec);
    if (g_sLine.empty()) {
        vOut((std::string(16, ' ') + clock + "\r").c_str());
        // Nothing of the line but the clock: the next text takes its place.
        g_sLine.clear();
        g_uColumn = 0;
    } else {
        // Beside what the line shows, then the cursor back where it was;
        // no clock where it would wrap an 80-column line.
        const std::string line = g_sLine.substr(0, g_sLine.find_last_not_of(' ') + 1);
        const size_t width = std::strlen(clock);
        const size_t gap = line.size() + 16 + width < 80 ? 16 : 2;
        if (line.size() + gap + width < 80) {
            const size_t column = g_uColumn;
            const std::string out = "\r" + line + std::string(gap, ' ') + clock + "\r" + line.substr(0, column);
            vOut(out.data(), out.size());
            // The clock is not part of the line: the line keeps its text.
            g_sLine = line;
            g_uColumn = column;
        }
    }
    gotoxy(where_x, where_y);
    return 0;
}

int multi_task() { return service_print(0); }

int wait_key() {
    while (!kbhit()) multi_task();
    return wgetch();
}

void wechochar(void*, int c) {
    char ch = static_cast<char>(c);
    vOut(&ch, 1);
}

int my_cgets(unsigned char* b, const char* allowed, int (*idle)()) {
    const size_t max = b[0] > 0 ? static_cast<size_t>(b[0] - 1) : 0;
    char* text = reinterpret_cast<char*>(b + 2);
    text[max] = '\0';  // a default longer than the field is cut
    size_t n = std::strlen(text);
    auto show = [&] {
        vOut("\r", 1);
        vOut(text, n);
    };
    show();
    // The default is on offer until the first key: a character typed then
    // replaces it (an answer is never glued to it), an erase key edits it.
    bool offered = n > 0;
    int c = 0;
    for (;;) {
        if (idle) idle();
        show();
        if (!kbhit()) continue;
        c = wgetch();
        if (c == 0x01) c = 256 + wgetch();
        if (c == 27 || c == 321 || c == 322) {
            n = 0;
            break;
        }
        if (c == 13) break;
        // DEL is what Backspace sends on a Linux terminal.
        if (c == 8 || c == 9 || c == 127 || c == 324) {
            offered = false;
            if (n > 0) {
                text[--n] = '\0';
                --where_x;
                wechochar(nullptr, ' ');
                gotoxy(where_x, where_y);
            }
            continue;
        }
        if (n >= max || c > 127 || c == 0) continue;
        if (allowed && !std::strchr(allowed, c)) continue;
        if (offered) {
            offered = false;
            vOut("\r", 1);
            vOut(std::string(n, ' ').c_str(), n);
            vOut("\r", 1);
            where_x = static_cast<int16_t>(where_x - n);
            n = 0;
        }
        text[n++] = static_cast<char>(c);
        text[n] = '\0';
        wechochar(nullptr, c);
        ++where_x;
    }
    text[n] = '\0';
    b[1] = static_cast<unsigned char>(n);
    return c;
}

}  // namespace uff
