// The entry fields of every menu, and the console's small string routines.
#pragma once

#include <cstddef>
#include <cstdint>

// The wait of an entry with a time-out of 0: a week.
inline constexpr int ENTRY_WAIT_FOREVER_S = 604800;

// Both end the console on a time-out with fLogOff set, and on a lost line
// (end of input, a dropped connection) whatever the flag: nobody is left to
// answer, and an empty entry would redraw the menu for ever.
int16_t wGetNumericEntry(char* pBuf, int iMax, int iTimeout, int fLogOff);
int16_t wGetAlphaEntry(char* pBuf, int iMax, int iTimeout, int fLogOff);
// An alpha entry the terminal does not echo (a password); the echo comes
// back before it returns or ends the console.
int16_t wGetSecretEntry(char* pBuf, int iMax, int iTimeout, int fLogOff);

// After a password typed at any of the console's prompts: a wrong one
// pauses as a login does (saltrune::lWrongPasswordPause of the run of wrong
// ones at this console, whatever the prompt), on the console's clock; a
// right one ends the run.
void vPasswordWrong();
void vPasswordRight();

// The steps both entries share, on text already read.
// Backspace editing in place: each code 8 takes itself and the character
// before it. Returns the new length.
size_t uBackspaceEdit(char* pText, size_t uLen);
// The numeric filter and conversion of an edited entry.
int32_t lNumericValue(const char* pText, size_t uLen);

// How one read of an entry ended.
enum class EntryRead : uint8_t {
    Line,     // bytes arrived
    Empty,    // an empty or interrupted read: an empty entry
    TimedOut, // nothing within the time-out
    Gone,     // end of input or a dropped line: the login is over
};
// Waits for descriptor 0 and reads at most iMax bytes into pBuf.
EntryRead eReadEntry(int fd, char* pBuf, int iMax, int iTimeout, size_t* puLen);

char* strupr(char* s);
long lFindString(char** ppCursor, const char* sKey, char* pDest, int iMax);
