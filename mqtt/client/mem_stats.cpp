/*
 * Counts allocations and releases by kind; mail and payload are logged and reset as a pair,
 * whichever passes 100 first, while filters are handled alone.
 */
#include "mem_stats.hpp"

#include "saltrune/diag.hpp"

namespace mqtt {

void MemStats::vAlloc(MemKind k, size_t uSize, int32_t lMailbox) {
    if (++get_[k] <= 100) return;
    if (k == MEM_FILTER) {
        vVxDiagLog(DIAG_DISPLAY, "Mem[2]=%d / %d (%d)", uGets(MEM_FILTER), uFrees(MEM_FILTER),
                   static_cast<int>(lMailbox));
        get_[MEM_FILTER] = 0;
        free_[MEM_FILTER] = 0;
        return;
    }
    vVxDiagLog(DIAG_DISPLAY, "Mem[%d]=%d / %d (%d) %d/%d", static_cast<int>(k), uGets(MEM_MAIL),
               uFrees(MEM_MAIL), static_cast<int>(uSize), uGets(MEM_PAYLOAD), uFrees(MEM_PAYLOAD));
    for (MemKind r : {MEM_MAIL, MEM_PAYLOAD}) {
        get_[r] = 0;
        free_[r] = 0;
    }
}

void MemStats::vFree(MemKind k) {
    // The filter release count stays 0, so its log line shows 0 there.
    if (k != MEM_FILTER) ++free_[k];
}

}  // namespace mqtt
