// Allocation counters of the client, by kind: the delivery buffers of
// received publishes, the payload buffers of outgoing entries and the
// subscription filters. Only diagnostics: after more than 100 allocations
// of a kind one line is logged and the counters start again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace mqtt {

enum MemKind : int { MEM_MAIL = 0, MEM_PAYLOAD = 1, MEM_FILTER = 2, MEM_KINDS = 3 };

class MemStats {
public:
    // One allocation of a kind; uSize is what is being allocated, lMailbox
    // the subscriber (filters only). Logs and resets past 100.
    void vAlloc(MemKind k, size_t uSize, int32_t lMailbox = -1);
    // Filters' releases are not counted.
    void vFree(MemKind k);

    uint16_t uGets(MemKind k) const { return get_[k].load(); }
    uint16_t uFrees(MemKind k) const { return free_[k].load(); }

private:
    std::atomic<uint16_t> get_[MEM_KINDS] = {};
    std::atomic<uint16_t> free_[MEM_KINDS] = {};
};

}  // namespace mqtt
