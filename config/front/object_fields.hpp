// Field readers over one object's bytes that never look past the object:
// a field beyond its end reads as zero, a text as the part that is inside.
// Decoders whose objects may be shorter than their layout read through these.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "front/uff_object.hpp"
#include "saltrune/wire.hpp"

namespace uff {

// A reader over the object, placed at off (failed at once when off is past the end).
inline saltrune::ByteReader rObjectAt(const UffObject& o, size_t off) {
    saltrune::ByteReader r(o.pData, o.uSize);
    r.bSeek(off);
    return r;
}

// The little-endian word of width 1, 2 or 4 at off; bytes past the object read as zero.
inline uint32_t uWordAt(const UffObject& o, size_t off, size_t width) {
    uint8_t b[4] = {};
    saltrune::ByteReader r = rObjectAt(o, std::min<size_t>(off, o.uSize));
    r.bBytes(b, std::min({width, r.uLeft(), sizeof b}));
    return saltrune::ByteReader(b, sizeof b).u32();
}
inline uint8_t u8At(const UffObject& o, size_t off) { return static_cast<uint8_t>(uWordAt(o, off, 1)); }
inline uint16_t u16At(const UffObject& o, size_t off) { return static_cast<uint16_t>(uWordAt(o, off, 2)); }
inline int16_t i16At(const UffObject& o, size_t off) { return static_cast<int16_t>(u16At(o, off)); }
inline uint32_t u32At(const UffObject& o, size_t off) { return uWordAt(o, off, 4); }
inline int32_t i32At(const UffObject& o, size_t off) { return static_cast<int32_t>(u32At(o, off)); }

// The NUL-terminated text of a width-byte field at off, cut at the object's end.
inline std::string sText(const UffObject& o, size_t off, size_t width) {
    if (off >= o.uSize) return {};
    return std::string(rObjectAt(o, off).sFixed(std::min<size_t>(width, o.uSize - off)));
}

// A fixed record (SIZE, bRead) at off; bytes past the object read as zero.
// False when the object does not hold the whole record.
template <class R>
bool bReadPadded(const UffObject& o, size_t off, R& rec) {
    std::vector<uint8_t> buf(R::SIZE, 0);
    if (off < o.uSize) std::memcpy(buf.data(), o.pData + off, std::min<size_t>(R::SIZE, o.uSize - off));
    saltrune::ByteReader r(buf.data(), buf.size());
    rec.bRead(r);
    return o.uSize >= off && o.uSize - off >= R::SIZE;
}

}  // namespace uff
