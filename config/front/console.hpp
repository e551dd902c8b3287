// The compiler's console: report lines under a print level, key input
// without blocking, a one-line editor. Cursor moves are only imitated.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace uff {

extern int16_t wPrintLevel;      // cprintf prints only while this is 14 or lower
extern int16_t where_x, where_y;  // the callers' idea of the cursor

int SetPrintLevel(int level);
// Sees the text of every cprintf, shown or suppressed by the print level
// (the report counts its "ERROR:" lines with it). Null: none.
using ConsoleTap = void (*)(const char* text, size_t n);
void vConsoleTap(ConsoleTap tap);
// printf-like; nothing at all above print level 14. CR before a leading and
// after a trailing LF; flushes. Returns the format's first character (0 when suppressed).
// A text that begins (after blanks) with "ERROR:", "ERROR-", "ERROR." or
// "WARNING:" is put on a line of its own when the screen's line holds something.
int cprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vcprintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
int clrscr();
int gotoxy(int x, int y);
int refresh();
int start_screen();
void endwin();
int kbhit();
int wgetch();
int wait_key();
int multi_task();
int service_print(int);
void wechochar(void* win, int c);
void delay(unsigned ms);
// Line editor. b[0] capacity (characters accepted = capacity - 1), b[1] the
// result length, text from b[2] (holds the default on entry). allowed: null
// for any printable key. A character typed first replaces the default;
// Backspace, Tab and DEL (a Linux terminal's Backspace) remove the last
// character (the default's too); Escape ends with an empty text. idle:
// called on every idle turn. Returns the last key.
int my_cgets(unsigned char* b, const char* allowed, int (*idle)());

// Whether the screen's current line holds text; ending it when it does
// (a line of standard error is about to follow).
bool bConsoleLineOpen();
void vConsoleEndLine();

// Text that went to the screen past the console (plain printf lines): the
// console's idea of the current line follows it.
void vConsoleSaw(const char* text);

// Test hook: where the console reads keys from and writes to (defaults 0 and 1).
void vConsoleFds(int inFd, int outFd);

}  // namespace uff
