// Line reads for the fuzz targets: the input's bytes in pieces, no time.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "master.hpp"

namespace fuzzio {

struct Feed {
    const uint8_t* p = nullptr;
    size_t n = 0;
};
inline Feed g_feed;

inline int iWait(int, int) { return g_feed.n ? 1 : 0; }
inline ssize_t lRead(int, uint8_t* p, size_t n) {
    if (!g_feed.n) {
        errno = EAGAIN;
        return -1;
    }
    // Pieces of at most 7 bytes, so headers split across reads.
    size_t k = n < g_feed.n ? n : g_feed.n;
    if (k > 7) k = 7;
    std::memcpy(p, g_feed.p, k);
    g_feed.p += k;
    g_feed.n -= k;
    return static_cast<ssize_t>(k);
}
inline void vPause(int) {}
inline const master::LineIo kIo = {iWait, lRead, vPause};

// A descriptor the links may write to and close.
inline int iSink() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

}  // namespace fuzzio
