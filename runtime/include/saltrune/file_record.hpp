// Whole module files as records: a file record (header, fixed parts, tables)
// written into bytes in one go and read back from a file, and the helpers the
// records share for character fields and byte-counted tables.
// Header-only and free of the runtime library: the compiler uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "saltrune/wire.hpp"

namespace saltrune {

// The text of a fixed character field, up to its first NUL.
template <size_t N>
inline std::string sCharField(const char (&a)[N]) {
    const void* z = std::memchr(a, 0, N);
    return std::string(a, z ? static_cast<size_t>(static_cast<const char*>(z) - a) : N);
}
// Sets a fixed character field from a text, NUL-padded, cut at the field.
template <size_t N>
inline void vSetCharField(char (&a)[N], const std::string& s) {
    std::memset(a, 0, N);
    std::memcpy(a, s.data(), s.size() < N ? s.size() : N);
}

// A table of fixed records behind its u32 byte count: the count must be whole
// records and lie inside the reader.
template <class Rec>
bool bReadTable(ByteReader& r, std::vector<Rec>& out) {
    out.clear();
    const uint32_t bytes = r.u32();
    if (!r.bOk() || bytes % Rec::SIZE != 0 || bytes > r.uLeft()) return false;
    out.resize(bytes / Rec::SIZE);
    for (Rec& e : out)
        if (!e.bRead(r)) return false;
    return true;
}
template <class Rec>
bool bWriteTable(ByteWriter& w, const std::vector<Rec>& in) {
    if (in.size() > UINT32_MAX / Rec::SIZE) return false;
    if (!w.u32(static_cast<uint32_t>(in.size() * Rec::SIZE))) return false;
    for (const Rec& e : in)
        if (!e.bWrite(w)) return false;
    return true;
}

// The bytes of a file record of the given size; empty when the record does
// not write exactly that many (a table too long for its count word, a size
// that disagrees with the record).
template <class File>
std::vector<uint8_t> vRecordFile(const File& f, size_t size) {
    std::vector<uint8_t> out(size);
    ByteWriter w(out.data(), out.size());
    if (!f.bWrite(w) || w.uPos() != out.size()) out.clear();
    return out;
}

// All n bytes to a descriptor, through short writes and interruptions;
// false with errno set when a write fails.
inline bool bWriteFdBytes(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t k = ::write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            if (k == 0) errno = EIO;
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// All n bytes from a descriptor, through short reads and interruptions;
// false with errno set when a read fails or the file ends first (EIO).
inline bool bReadFdBytes(int fd, void* data, size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t k = ::read(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            if (k == 0) errno = EIO;
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Whole file into bytes; false when it cannot be read or is larger than cap.
inline bool bReadFileBytes(const std::string& path, std::vector<uint8_t>& out, size_t cap = 16u << 20) {
    out.clear();
    std::FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) return false;
    uint8_t buf[4096];
    bool ok = true;
    for (size_t k; (k = std::fread(buf, 1, sizeof buf, fp)) > 0;) {
        if (out.size() + k > cap) {
            ok = false;
            break;
        }
        out.insert(out.end(), buf, buf + k);
    }
    if (std::ferror(fp)) ok = false;
    std::fclose(fp);
    return ok;
}

// A whole file read into a file record; false when the file is missing,
// short, malformed or longer than its record.
template <class File>
bool bLoadFile(const std::string& path, File& f) {
    std::vector<uint8_t> b;
    if (!bReadFileBytes(path, b)) return false;
    ByteReader r(b.data(), b.size());
    return f.bRead(r) && r.uLeft() == 0;
}

}  // namespace saltrune
