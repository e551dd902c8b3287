// Inner helpers of the links: clocks, bounded writes and exact reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "df1.hpp"

namespace df1fam::io {

// Monotonic milliseconds.
int64_t lNowMs();
// All n bytes within iMs (sockets without SIGPIPE); false on failure.
bool bWriteAll(int fd, const uint8_t* p, size_t n, int iMs);
// Exactly n bytes within iMs through the RTU's line reads: n, 0 for a
// closed peer, -1 for a failed wait or read, or the bytes got so far when
// the time ran out (short). A short read notes its reason for the RTU.
ssize_t lReadExact(RtuNode* pRtu, uint8_t* p, size_t n, int iMs);
// Reads and drops up to n bytes that arrive within iMs (noting nothing).
void vDrain(RtuNode* pRtu, size_t n, int iMs);
void vSleepMs(RtuNode* pRtu, int iMs);

}  // namespace df1fam::io
