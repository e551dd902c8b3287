// The pause after a wrong password, the same at every prompt of the
// system (the terminal server's connections, the console's prompts): 2 s
// after the first wrong answer of a run, doubled for each further one, at
// most 32 s; a right answer ends the run. Guessing costs time.
#pragma once

namespace saltrune {

inline constexpr long WRONG_PASSWORD_PAUSE_MS = 2000;
inline constexpr long WRONG_PASSWORD_PAUSE_MAX_MS = 32000;

// The pause after the n-th wrong answer in a row (n >= 1).
inline long lWrongPasswordPause(unsigned n) {
    long ms = WRONG_PASSWORD_PAUSE_MS;
    for (unsigned i = 1; i < n && ms < WRONG_PASSWORD_PAUSE_MAX_MS; ++i) ms *= 2;
    return ms < WRONG_PASSWORD_PAUSE_MAX_MS ? ms : WRONG_PASSWORD_PAUSE_MAX_MS;
}

}  // namespace saltrune
