// Points as the listings print them: the slots of a typed reply, one
// column table per point type, and the CSV and JSON lines of the node
// walks (RC_ALL, RJ_ALL, RC_NZ, RJ_NZ) and of the address lists and blocks
// (RC_LIST, RJ_LIST, RC_BLOCK, RJ_BLOCK). Pure: bytes in, text out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "saltrune/json_text.hpp"

namespace gwtool {

// One point of a reply: its type and address from the descriptor and its
// value bytes (4 for scalars and event headers, 8 for the 64-bit types, 32
// or 256 for the texts, the text itself for a UTF-STRING point).
struct PointItem {
    uint32_t uType = 0;
    uint32_t uAddr = 0;
    std::span<const uint8_t> value;

    uint32_t uWord() const;  // the first four bytes, little-endian
    uint64_t u64() const;
    std::string_view sText() const;  // up to the first NUL
    // The test of the non-zero listings.
    bool bNonZero() const;
};

// The slots of a typed reply, from the first slot on (the reply's three
// request words left out). A zero descriptor or a slot cut by the end of
// the reply ends them.
class SlotReader {
public:
    explicit SlotReader(std::span<const uint8_t> slots) : b_(slots) {}
    bool bNext(PointItem& out);
    size_t uPos() const { return pos_; }

private:
    std::span<const uint8_t> b_;
    size_t pos_ = 0;
};

// Value bytes of a slot of the type.
size_t uSlotValueSize(uint32_t uType);
// Points of a run of the type one chunked read asks for.
int32_t iChunkLimit(uint32_t uType);

// Type names of the summary (RC_SUM) and of the list lines.
const char* sSumName(uint32_t uType);
const char* sListName(uint32_t uType);

// The JSON text of a name or value: quotes, backslashes and control bytes
// escaped, bytes that are no UTF-8 as \u00XX; the quotes around are the
// caller's.
inline std::string sJsonEscaped(std::string_view s) { return saltrune::sJsonEscaped(s, saltrune::JsonBytes::Latin1); }
// The member name of a point: its tag name, or "r" and its address.
std::string sJsonKey(std::string_view sTag, uint32_t uAddr);

// Lines of the node walks.
void vWalkCsv(std::FILE* out, const PointItem& p, std::string_view sTag);
void vWalkJson(std::FILE* out, const PointItem& p, std::string_view sTag);
// An EVENTS point's word in a walk, under the name of its chunk's first point.
void vEventCsv(std::FILE* out, uint32_t uAddr, uint32_t uWord, std::string_view sTag);
void vEventJson(std::FILE* out, uint32_t uWord, std::string_view sTag, uint32_t uNameAddr);

// Lines of the lists and blocks; nothing for a NULL point.
void vListCsv(std::FILE* out, const PointItem& p, std::string_view sTag);
void vListJson(std::FILE* out, const PointItem& p, std::string_view sTag);

}  // namespace gwtool
