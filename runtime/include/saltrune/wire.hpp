// Bounds-checked access to packed records: little-endian for the system's
// own files and messages, big-endian (the ...be() calls) for field protocols
// such as Modbus, FINS, S7, SRTP and BACnet.
//
// Every file, payload and frame of the system is parsed through these two
// types. A read or write past the end never touches memory outside the
// span; it marks the cursor failed and yields zeros, so a parse checks bOk()
// once at the end instead of after every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace saltrune {

class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const void* p, size_t n) : p_(static_cast<const uint8_t*>(p)), n_(n) {}
    explicit ByteReader(std::span<const uint8_t> s) : p_(s.data()), n_(s.size()) {}

    bool bOk() const { return ok_; }
    size_t uPos() const { return pos_; }
    size_t uSize() const { return n_; }
    size_t uLeft() const { return ok_ ? n_ - pos_ : 0; }

    // Moves to an absolute offset; an offset past the end fails the reader.
    bool bSeek(size_t off) {
        if (off > n_) return bFail();
        pos_ = off;
        return ok_;
    }
    bool bSkip(size_t k) { return bTake(k) != nullptr; }

    uint8_t u8() {
        const uint8_t* q = bTake(1);
        return q ? q[0] : 0;
    }
    uint16_t u16() {
        const uint8_t* q = bTake(2);
        return q ? static_cast<uint16_t>(q[0] | (q[1] << 8)) : 0;
    }
    uint32_t u32() {
        const uint8_t* q = bTake(4);
        return q ? static_cast<uint32_t>(q[0]) | (static_cast<uint32_t>(q[1]) << 8) |
                       (static_cast<uint32_t>(q[2]) << 16) | (static_cast<uint32_t>(q[3]) << 24)
                 : 0;
    }
    uint64_t u64() {
        uint64_t lo = u32();
        uint64_t hi = u32();
        return ok_ ? lo | (hi << 32) : 0;
    }
    int16_t i16() { return static_cast<int16_t>(u16()); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    float f32() {
        uint32_t v = u32();
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    }
    double f64() {
        uint64_t v = u64();
        double d;
        std::memcpy(&d, &v, 8);
        return d;
    }

    // Big-endian: most significant byte first.
    uint16_t u16be() {
        const uint8_t* q = bTake(2);
        return q ? static_cast<uint16_t>((q[0] << 8) | q[1]) : 0;
    }
    uint32_t u32be() {
        const uint8_t* q = bTake(4);
        return q ? (static_cast<uint32_t>(q[0]) << 24) | (static_cast<uint32_t>(q[1]) << 16) |
                       (static_cast<uint32_t>(q[2]) << 8) | static_cast<uint32_t>(q[3])
                 : 0;
    }
    uint64_t u64be() {
        uint64_t hi = u32be();
        uint64_t lo = u32be();
        return ok_ ? (hi << 32) | lo : 0;
    }
    int16_t i16be() { return static_cast<int16_t>(u16be()); }
    int32_t i32be() { return static_cast<int32_t>(u32be()); }
    int64_t i64be() { return static_cast<int64_t>(u64be()); }
    float f32be() {
        uint32_t v = u32be();
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    }
    double f64be() {
        uint64_t v = u64be();
        double d;
        std::memcpy(&d, &v, 8);
        return d;
    }

    // Copies k raw bytes; fails (and zero-fills dst) when fewer remain.
    bool bBytes(void* dst, size_t k) {
        const uint8_t* q = bTake(k);
        // An empty copy may come with no buffer at all (an empty vector's data()).
        if (k == 0) return q != nullptr;
        if (!q) {
            std::memset(dst, 0, k);
            return false;
        }
        std::memcpy(dst, q, k);
        return true;
    }

    // The next k bytes in place; empty (and the reader failed) when fewer remain.
    std::span<const uint8_t> sView(size_t k) {
        const uint8_t* q = bTake(k);
        return q ? std::span<const uint8_t>(q, k) : std::span<const uint8_t>();
    }

    // A NUL-terminated text inside a fixed field of k bytes. The view stops
    // at the first NUL or at the field's end, whichever comes first.
    std::string_view sFixed(size_t k) {
        const uint8_t* q = bTake(k);
        if (!q) return {};
        const void* z = std::memchr(q, 0, k);
        size_t len = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - q) : k;
        return {reinterpret_cast<const char*>(q), len};
    }

    // A NUL-terminated text running to at most the end of the span. Without
    // a NUL inside the span the reader fails.
    std::string_view sCString() {
        if (!ok_) return {};
        const void* z = std::memchr(p_ + pos_, 0, n_ - pos_);
        if (!z) {
            bFail();
            return {};
        }
        size_t len = static_cast<size_t>(static_cast<const uint8_t*>(z) - (p_ + pos_));
        std::string_view v(reinterpret_cast<const char*>(p_ + pos_), len);
        pos_ += len + 1;
        return v;
    }

private:
    const uint8_t* bTake(size_t k) {
        if (!ok_ || k > n_ - pos_) {
            bFail();
            return nullptr;
        }
        const uint8_t* q = p_ + pos_;
        pos_ += k;
        return q;
    }
    bool bFail() {
        ok_ = false;
        return false;
    }

    const uint8_t* p_ = nullptr;
    size_t n_ = 0;
    size_t pos_ = 0;
    bool ok_ = true;
};

class ByteWriter {
public:
    ByteWriter(void* p, size_t n) : p_(static_cast<uint8_t*>(p)), n_(n) {}
    explicit ByteWriter(std::span<uint8_t> s) : p_(s.data()), n_(s.size()) {}

    bool bOk() const { return ok_; }
    size_t uPos() const { return pos_; }
    size_t uLeft() const { return ok_ ? n_ - pos_ : 0; }
    // What has been written so far starts here (for dumps).
    const uint8_t* pData() const { return p_; }

    bool bSeek(size_t off) {
        if (off > n_) return bFail();
        pos_ = off;
        return ok_;
    }

    bool u8(uint8_t v) { return bPut(&v, 1); }
    bool u16(uint16_t v) {
        uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
        return bPut(b, 2);
    }
    bool u32(uint32_t v) {
        uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
        return bPut(b, 4);
    }
    // Both halves or nothing: a failed write leaves no half value behind.
    bool u64(uint64_t v) {
        if (!ok_ || 8 > n_ - pos_) return bFail();
        return u32(static_cast<uint32_t>(v)) && u32(static_cast<uint32_t>(v >> 32));
    }
    bool i16(int16_t v) { return u16(static_cast<uint16_t>(v)); }
    bool i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    bool i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
    bool f32(float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        return u32(v);
    }
    bool f64(double d) {
        uint64_t v;
        std::memcpy(&v, &d, 8);
        return u64(v);
    }

    // Big-endian: most significant byte first.
    bool u16be(uint16_t v) {
        uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        return bPut(b, 2);
    }
    bool u32be(uint32_t v) {
        uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        return bPut(b, 4);
    }
    // Both halves or nothing: a failed write leaves no half value behind.
    bool u64be(uint64_t v) {
        if (!ok_ || 8 > n_ - pos_) return bFail();
        return u32be(static_cast<uint32_t>(v >> 32)) && u32be(static_cast<uint32_t>(v));
    }
    bool i16be(int16_t v) { return u16be(static_cast<uint16_t>(v)); }
    bool i32be(int32_t v) { return u32be(static_cast<uint32_t>(v)); }
    bool i64be(int64_t v) { return u64be(static_cast<uint64_t>(v)); }
    bool f32be(float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        return u32be(v);
    }
    bool f64be(double d) {
        uint64_t v;
        std::memcpy(&v, &d, 8);
        return u64be(v);
    }

    bool bBytes(const void* src, size_t k) { return bPut(src, k); }
    bool bZeros(size_t k) {
        if (!ok_ || k > n_ - pos_) return bFail();
        std::memset(p_ + pos_, 0, k);
        pos_ += k;
        return true;
    }

    // Text plus its NUL; fails without writing when it does not fit whole.
    bool sCString(std::string_view s) {
        if (!ok_ || s.size() + 1 > n_ - pos_) return bFail();
        std::memcpy(p_ + pos_, s.data(), s.size());
        p_[pos_ + s.size()] = 0;
        pos_ += s.size() + 1;
        return true;
    }

    // Text in a fixed field of k bytes, NUL-padded; refused when it leaves
    // no room for the terminating NUL.
    bool sFixed(std::string_view s, size_t k) {
        if (s.size() >= k) return bFail();
        if (!bPut(s.data(), s.size())) return false;
        return bZeros(k - s.size());
    }

private:
    bool bPut(const void* src, size_t k) {
        if (!ok_ || k > n_ - pos_) return bFail();
        if (k == 0) return true;  // src may be null
        std::memcpy(p_ + pos_, src, k);
        pos_ += k;
        return true;
    }
    bool bFail() {
        ok_ = false;
        return false;
    }

    uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace saltrune
