/*
 * Turns the slots of a typed reply into plain number bytes in the byte order asked for, and wraps
 * a buffer in gzip form behind a four-byte length word. The two entry points share no state.
 * Packing walks the slots in order, finds the width of each type and appends the value; it stops
 * at an EVENTS point and hands its address back.
 */
#include "publish_pack.hpp"

#include <zlib.h>

#include "point_text.hpp"
#include "saltrune/clients/dbm_records.hpp"

namespace gwtool {

namespace dbm = saltrune::dbm;

namespace {

// Bytes of a packed number; 0 for a type that packs nothing.
size_t uPackedWidth(uint32_t t) {
    switch (t) {
        case dbm::PT_BOOLEAN:
        case dbm::PT_SINT8:
        case dbm::PT_UINT8: return 1;
        case dbm::PT_SINT16:
        case dbm::PT_UINT16: return 2;
        case dbm::PT_SINT24:
        case dbm::PT_UINT24: return 3;
        case dbm::PT_SINT32:
        case dbm::PT_UINT32:
        case dbm::PT_REAL32: return 4;
        case dbm::PT_REAL64:
        case dbm::PT_LONG64:
        case dbm::PT_ULONG64: return 8;
        default: return 0;
    }
}

// For v 0x1234 and width 2 the shifts are 8, 0 when bBig, giving 12 34, and 0, 8 otherwise, giving
// 34 12.
void vAppend(std::vector<uint8_t>& out, uint64_t v, size_t width, bool bBig) {
    for (size_t k = 0; k < width; ++k) {
        const size_t shift = 8 * (bBig ? width - 1 - k : k);
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

// gzip's own header and trailer around deflate data.
constexpr int GZIP_WINDOW_BITS = 15 + 16;
constexpr int GZIP_MEM_LEVEL = 8;

}  // namespace

PackedSlots xPackSlots(std::FILE* out, std::span<const uint8_t> slots, int32_t iCount, bool bBig) {
    PackedSlots r;
    SlotReader reader(slots);
    PointItem p;
    while (r.iPacked < iCount && reader.bNext(p)) {
        if (p.uType == dbm::PT_EVENTS) {
            r.bEvents = true;
            r.uEventAddr = p.uAddr;
            break;
        }
        // Counted before the type is looked at, so a slot that adds no bytes still counts; iPacked
        // gives no byte offset into data.
        ++r.iPacked;
        if (p.uType > dbm::PT_LAST) {
            std::fprintf(out, "%u, %s, \"??0x%x??\",\n", p.uAddr, "???", p.uWord());
            continue;
        }
        if (p.uType == dbm::PT_STRING32 || p.uType == dbm::PT_STRING256) {
            r.data.insert(r.data.end(), p.value.begin(), p.value.end());
            continue;
        }
        const size_t width = uPackedWidth(p.uType);
        if (width) vAppend(r.data, width == 8 ? p.u64() : p.uWord(), width, bBig);
    }
    return r;
}

bool bGzipFramed(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    out.clear();
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, GZIP_WINDOW_BITS, GZIP_MEM_LEVEL, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        return false;
    const uLong bound = deflateBound(&z, static_cast<uLong>(in.size())) + 32;
    // The first four bytes stay free for the length word, which is known only after compression.
    out.resize(4 + bound);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data() + 4;
    z.avail_out = static_cast<uInt>(bound);
    const int rc = deflate(&z, Z_FINISH);
    const uLong n = z.total_out;
    deflateEnd(&z);
    // A length with bit 31 in use could not be told from the flag.
    if (rc != Z_STREAM_END || n >= GZIP_LENGTH_FLAG) {
        out.clear();
        return false;
    }
    out.resize(4 + n);
    const uint32_t word = static_cast<uint32_t>(n) | GZIP_LENGTH_FLAG;
    // A compressed length of 0x1234 is stored as 80 00 12 34.
    for (int k = 0; k < 4; ++k) out[static_cast<size_t>(k)] = static_cast<uint8_t>(word >> (8 * (3 - k)));
    return true;
}

}  // namespace gwtool
