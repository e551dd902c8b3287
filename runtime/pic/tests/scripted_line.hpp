// A scripted line for the driver's line table: bytes and silences in the
// order the co-processor would produce them, what the driver wrote, and the
// pauses it took (summed, never slept).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "saltrune/pic_modem.hpp"

namespace pic_test {

struct ScriptedLine {
    static constexpr int SILENCE = -2;
    std::deque<int> events;       // a byte, or SILENCE: one wait that times out
    std::string written;
    long pausedMs = 0;
    int discards = 0;
    int waits = 0;
    bool endless = false;         // a line that never stops sending zeros
    // Called with every write, so a test can answer what the driver sends.
    std::function<void(const std::string&)> onWrite;

    void bytes(const std::string& s) {
        for (unsigned char c : s) events.push_back(c);
    }
    void silence(int n = 1) {
        for (int k = 0; k < n; ++k) events.push_back(SILENCE);
    }

    static ScriptedLine*& current() {
        static ScriptedLine* p = nullptr;
        return p;
    }
    static int iWait(int, int) {
        ScriptedLine& l = *current();
        ++l.waits;
        if (l.endless) return 1;
        if (l.events.empty()) return 0;
        if (l.events.front() == SILENCE) {
            l.events.pop_front();
            return 0;
        }
        return 1;
    }
    static int iRead(int) {
        ScriptedLine& l = *current();
        if (l.endless) return 0;
        if (l.events.empty() || l.events.front() == SILENCE) return -1;
        const int b = l.events.front();
        l.events.pop_front();
        return b;
    }
    static bool bWrite(int, const void* p, size_t n) {
        ScriptedLine& l = *current();
        const std::string w(static_cast<const char*>(p), n);
        l.written += w;
        if (l.onWrite) l.onWrite(w);
        return true;
    }
    static void vPause(int ms) { current()->pausedMs += ms; }
    static void vDiscard(int) { ++current()->discards; }

    // Puts this line under the driver until the object goes.
    ScriptedLine() {
        current() = this;
        static constexpr saltrune::pic::PicLineIo io = {iWait, iRead, bWrite, vPause, vDiscard};
        saltrune::pic::vPicSetLineIo(&io);
    }
    ~ScriptedLine() {
        saltrune::pic::vPicSetLineIo(nullptr);
        current() = nullptr;
    }
};

}  // namespace pic_test
