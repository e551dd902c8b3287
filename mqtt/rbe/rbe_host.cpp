// What hosts send the RBE publishers: point writes, files and the clock.
#include <climits>
#include <cstdio>
#include <cstring>

#include "rbe_codec.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/hex.hpp"
#include "saltrune/wire.hpp"

namespace rbe {

namespace dbm = saltrune::dbm;

namespace {

// Payload bytes and request slot bytes of one value of a type the build
// writes; 0 for the others.
struct WriteForm {
    // Stays 0 for booleans although they are written, so a type the build leaves out is known by
    // uSlot being 0, not by this field.
    size_t uIn;
    size_t uSlot;
};
WriteForm xWriteForm(uint32_t t, Build b) {
    switch (t) {
        case dbm::PT_BOOLEAN: return {0, 4};  // bits, counted per block
        case dbm::PT_SINT8:
        case dbm::PT_UINT8: return {1, 4};
        case dbm::PT_SINT16:
        case dbm::PT_UINT16: return {2, 4};
        case dbm::PT_SINT32:
        case dbm::PT_UINT32:
        case dbm::PT_REAL32: return {4, 4};
        case dbm::PT_STRING32: return {32, 32};
        case dbm::PT_STRING256: return {256, 256};
        case dbm::PT_REAL64:
        case dbm::PT_LONG64:
        case dbm::PT_ULONG64:
            if (b == Build::Two) return {0, 0};
            return {8, 8};
        default: return {0, 0};
    }
}

void vPutLe(std::vector<uint8_t>& v, uint64_t x, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

}  // namespace

RbeHead xRbeHead(uint32_t h) {
    RbeHead x;
    x.uCount = h & RBE_HEADER_COUNT_MASK;
    x.uType = (h >> RBE_HEADER_TYPE_SHIFT) & RBE_HEADER_TYPE_MASK;
    x.lAddress = static_cast<int32_t>((h & RBE_HEADER_ADDR_MASK) >> dbm::DESC_ADDR_SHIFT);
    return x;
}

uint32_t uRbeHeader(const RbeHead& h) {
    // A value too large for its field loses its high bits here instead of spilling into a
    // neighbouring field.
    return ((static_cast<uint32_t>(h.lAddress) << dbm::DESC_ADDR_SHIFT) & RBE_HEADER_ADDR_MASK) |
           ((h.uType & RBE_HEADER_TYPE_MASK) << RBE_HEADER_TYPE_SHIFT) | (h.uCount & RBE_HEADER_COUNT_MASK);
}

// 0 stands for packed bits and -1 for an unknown type, so callers must tell the two apart before
// using the result as a width.
int iRbeValueBytes(uint32_t t) {
    switch (t) {
        case dbm::PT_BOOLEAN: return 0;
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
        case dbm::PT_STRING32: return 32;
        case dbm::PT_STRING256: return 256;
        default: return -1;
    }
}

// Reads through a copy of r, so r moves on only with a complete block; after Truncated or BadType
// it still stands at the block's header. b.head is already filled when the type is unknown or the
// values are cut short.
BlockRead eNextRbeBlock(saltrune::ByteReader& r, RbeBlock& b) {
    if (r.uLeft() == 0) return BlockRead::End;
    saltrune::ByteReader q = r;
    const uint32_t h = q.u32be();
    if (!q.bOk()) return BlockRead::Truncated;
    b.head = xRbeHead(h);
    const int w = iRbeValueBytes(b.head.uType);
    if (w < 0) return BlockRead::BadType;
    // The values are bounded by what the payload still holds, never by the count alone.
    const size_t n = w == 0 ? (b.head.uCount + 7) / 8 : static_cast<size_t>(w) * b.head.uCount;
    b.values = q.sView(n);
    if (!q.bOk()) {
        b.values = {};
        return BlockRead::Truncated;
    }
    r = q;
    return BlockRead::Block;
}

// Returns how many bytes of out hold the value: 4 for booleans and numbers up to 32 bits, 8 for
// 64-bit ones, the full width for strings, and 0 when there is no value k.
size_t RbeBlock::uValue(uint32_t k, uint8_t (&out)[256]) const {
    if (k >= head.uCount) return 0;
    const int w = iRbeValueBytes(head.uType);
    // Eight bytes cover the widest number, so a shorter one is filled up with zeros: UINT24 01 02
    // 03 comes out as 03 02 01 00.
    std::memset(out, 0, 8);
    if (w == 0) {
        if (k / 8 >= values.size()) return 0;
        // Value 10 is bit 2 of byte 1, the lowest bit of a byte coming first.
        out[0] = static_cast<uint8_t>((values[k / 8] >> (k % 8)) & 1);
        return 4;
    }
    const size_t at = static_cast<size_t>(w) * k;
    if (w < 0 || at + static_cast<size_t>(w) > values.size()) return 0;
    const uint8_t* p = values.data() + at;
    if (w >= 32) {
        std::memcpy(out, p, static_cast<size_t>(w));
        return static_cast<size_t>(w);
    }
    // Most significant byte first on the wire, least significant first in the database.
    for (int i = 0; i < w; ++i) out[i] = p[w - 1 - i];
    return w == 8 ? 8 : 4;
}

// Writes decoded before a Truncated or UnknownType end stay in out, so the caller gets the blocks
// in front of the bad one. The two stop pointers may be null and are set just for UnknownType.
WriteEnd eDecodeHostWrites(std::span<const uint8_t> payload, Build b, std::vector<HostWrite>& out,
                           uint32_t* puStopType, int32_t* plStopAddress) {
    out.clear();
    saltrune::ByteReader r(payload);
    while (r.uLeft() > 0) {
        const uint32_t h = r.u32be();
        if (!r.bOk()) return WriteEnd::Truncated;
        const RbeHead head = xRbeHead(h);
        const uint32_t count = head.uCount;
        const uint32_t type = head.uType;
        const int32_t addr = head.lAddress;
        const WriteForm f = xWriteForm(type, b);
        if (f.uSlot == 0) {
            // A type the build does not write: the main build passes over it (it
            // takes no payload bytes), the variants end the command there.
            if (b != Build::Main) {
                if (puStopType) *puStopType = type;
                if (plStopAddress) *plStopAddress = addr;
                return WriteEnd::UnknownType;
            }
        } else {
            // Gathers the whole block before any of it goes to out, so a block cut short leaves no
            // part behind.
            HostWrite w;
            w.lAddress = addr;
            w.lCount = static_cast<int32_t>(count);
            w.uType = type;
            if (type == dbm::PT_BOOLEAN) {
                std::span<const uint8_t> bits = r.sView((count + 7) / 8);
                if (!r.bOk()) return WriteEnd::Truncated;
                for (uint32_t i = 0; i < count; ++i) vPutLe(w.slots, (bits[i / 8] >> (i % 8)) & 1, 4);
            } else {
                for (uint32_t i = 0; i < count; ++i) {
                    if (f.uIn == 1) {
                        vPutLe(w.slots, r.u8(), 4);
                    } else if (f.uIn == 2) {
                        vPutLe(w.slots, r.u16be(), 4);
                    } else if (f.uIn == 4) {
                        vPutLe(w.slots, r.u32be(), 4);
                    } else if (f.uIn == 8) {
                        vPutLe(w.slots, r.u64be(), 8);
                    } else {
                        std::span<const uint8_t> s = r.sView(f.uIn);
                        w.slots.insert(w.slots.end(), s.begin(), s.end());
                    }
                    // Tested per value, so a large count over a short payload ends at the first
                    // value that is missing.
                    if (!r.bOk()) return WriteEnd::Truncated;
                }
            }
            // A block of no points writes nothing (its request would read as the end).
            const size_t per = HOST_WRITE_SLOTS_MAX / f.uSlot;
            // Splits the block into requests of at most per points: with per = 100, 250 points at
            // address 1000 become 100 at 1000, 100 at 1100 and 50 at 1200.
            for (uint32_t done = 0; done < count;) {
                const uint32_t k = count - done < per ? count - done : static_cast<uint32_t>(per);
                HostWrite part;
                part.lAddress = addr + static_cast<int32_t>(done);
                part.lCount = static_cast<int32_t>(k);
                part.uType = type;
                part.slots.assign(w.slots.begin() + static_cast<std::ptrdiff_t>(done * f.uSlot),
                                  w.slots.begin() + static_cast<std::ptrdiff_t>((done + k) * f.uSlot));
                out.push_back(std::move(part));
                done += k;
            }
        }
        // Four bytes or fewer after a block are no block.
        if (r.uLeft() <= 4) break;
    }
    return WriteEnd::Done;
}

// True says that the topic held the marker, not that the payload was decoded. The topic loses the
// marker and all after it, while a payload that is not hex text stays as it came.
bool bTakeZukhex(std::string& topic, std::vector<uint8_t>& payload) {
    const size_t at = topic.find("/zukhex");
    if (at == std::string::npos) return false;
    topic.resize(at);
    // Leaves out the last two bytes, which may be a trailer that the trimming below takes off.
    for (size_t i = 0; i + 2 < payload.size(); ++i)
        if (saltrune::iHexValue(payload[i]) < 0) return true;
    std::vector<uint8_t> p = payload;
    // "4142" followed by CR LF loses the LF in the first round and the CR in the second, which
    // leaves 41 42 to decode.
    for (int k = 0; k < 2; ++k) {
        if (!p.empty() && p.back() <= '/') p.pop_back();
        if (!p.empty() && p.back() > 'f') p.pop_back();
    }
    // An odd last digit is dropped by the division.
    const size_t n = p.size() / 2;
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        const int hi = saltrune::iHexValue(p[2 * i]), lo = saltrune::iHexValue(p[2 * i + 1]);
        if (hi < 0 || lo < 0) return true;  // not hex text after all: kept as it came
        bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    payload = std::move(bytes);
    return true;
}

// Builds the path with '/' and '~' in exchanged roles and swaps them at the end, so the topic's
// slashes become '~' within one file name. path is set only on success.
bool bHostFilePath(std::string_view topic, int iChannel, int iRtu, const std::tm& local, int iTenths,
                   std::string& path) {
    // A '~' would become a '/' below and let the topic climb out of the folder.
    if (topic.find('~') != std::string_view::npos) return false;
    char head[96];
    std::snprintf(head, sizeof head, "%s%04d%02d%02d-%02d%02d%02d-%d_",
                  (iChannel != 0 || iRtu != 0) ? "~usr~saltrune~q_file~" : "~tmp~saltrune~", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, iTenths);
    std::string s = head;
    s += topic;
    s += "//" + std::to_string(iChannel) + "_" + std::to_string(iRtu);
    // Topic "a/b c" with channel 1 and RTU 2 ends the name in "_a~b_c~~1_2".
    for (char& c : s) c = c == '/' ? '~' : c == '~' ? '/' : c == ' ' ? '_' : c;
    // One path element below the folder, never "..", within a file name's length.
    const size_t slash = s.rfind('/');
    const std::string_view name = std::string_view(s).substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX) return false;
    for (size_t a = 0; a < s.size();) {
        size_t e = s.find('/', a);
        if (e == std::string::npos) e = s.size();
        if (std::string_view(s).substr(a, e - a) == "..") return false;
        a = e + 1;
    }
    path = std::move(s);
    return true;
}

// A host time ahead of lNow, or 100 or more behind it, is taken over at once; one 5 to 99 behind
// is approached by half, and 0 to 4 behind changes nothing. lSet is written only when true is
// returned.
bool bHostClock(int64_t lNow, int32_t lHost, int64_t& lSet) {
    const int64_t d = static_cast<int64_t>(lHost) - lNow;
    if (d > 0 || d < -99) {
        lSet = lHost;
        return true;
    }
    if (d >= -4) return false;
    // With lNow 1000 and lHost 980, d is -20 and lSet 990. The division rounds toward zero, so d =
    // -5 moves the clock back by 2.
    lSet = lNow + d / 2;
    return true;
}

}  // namespace rbe
