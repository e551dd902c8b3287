// Tag names for custom report labels.
#include "automation/automation_labels.hpp"

#include <cstdio>

namespace uff {

namespace {

constexpr size_t TAG_LABEL_MAX = 40;

// The search depends on records sorted by this reduced value, not by the raw word: low bits of
// 300012 give address 12.
uint32_t uTagAddress(const TagRecord& t) { return (t.uWord & 0x7FFFFu) % 100000u; }

}  // namespace

const TagRecord* pFindTagByAddress(const std::vector<TagRecord>& records, uint32_t address) {
    const size_t n = records.size();
    if (n == 0) return nullptr;
    // Candidates lie in [low, high). With addresses 5, 9, 12 and a search for 5, mid starts at 1,
    // high becomes 1, next is 0 and equals low, so the loop stops and records[0] is tested below.
    size_t low = 0, high = n, mid = n / 2;
    while (uTagAddress(records[mid]) != address) {
        if (uTagAddress(records[mid]) < address)
            low = mid;
        else
            high = mid;
        const size_t next = (low + high) / 2;
        if (next == low) {
            mid = next;
            break;
        }
        mid = next;
    }
    if (uTagAddress(records[mid]) == address) return &records[mid];
    if (mid + 1 < high && uTagAddress(records[mid + 1]) == address) return &records[mid + 1];
    return nullptr;
}

std::string sCssLabel(const CssLine& line) {
    std::string label = line.sLabel.substr(0, 20);
    if (label.empty() || label[0] != '+') return label;
    for (const TagNode& t : M.db.tags) {
        if (t.lChannel != line.wChannel || t.lRtuAddress != line.wRtu) continue;
        if (const TagRecord* r = pFindTagByAddress(t.records, line.uAddress)) label = r->sName.substr(0, TAG_LABEL_MAX);
        // The first node with this channel and RTU decides; if it has no such record, "+ABC" stays
        // as it is.
        break;
    }
    if (label == "+") {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%05d", static_cast<int32_t>(line.uAddress));
        label = buf;
    }
    return label;
}

}  // namespace uff
