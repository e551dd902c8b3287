// Builds nodes from DBM.1.cfg bytes made in the test, and speaks the
// request payloads to the storage core.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <vector>

#include "dbm.hpp"
#include "diag_capture.hpp"

namespace saltrune::dbm::test {

using Bytes = std::vector<uint8_t>;

// Diagnostics of every level and category go to the capture.
inline void vDiagOn() {
    vOpenCapturedDiag("DBMTEST");
    vVxDiagSet(DIAG_DUMP);
    _lDiagLevel = DIAG_DUMP;
}

inline bool bLogged(const std::vector<std::string>& log, const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
}

// The nodes of a written file.
inline int iLoad(DbmTable& t, DbmConfigWriter& w) {
    const Bytes b = w.aBytes();
    return iDbmLoad(t, std::span<const uint8_t>(b).subspan(ModuleConfigHeader::SIZE));
}

// Little-endian payload builder.
struct Payload {
    Bytes b;
    Payload& i32(int32_t v) {
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k)));
        return *this;
    }
    Payload& u64(uint64_t v) {
        for (int k = 0; k < 8; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
        return *this;
    }
    Payload& f32(float f) {
        int32_t v;
        std::memcpy(&v, &f, 4);
        return i32(v);
    }
    Payload& bytes(const void* p, size_t n) {
        const uint8_t* q = static_cast<const uint8_t*>(p);
        b.insert(b.end(), q, q + n);
        return *this;
    }
    Payload& text(const std::string& s, size_t width) {
        Bytes f(width, 0);
        std::memcpy(f.data(), s.data(), std::min(s.size(), width));
        return bytes(f.data(), width);
    }
    ByteReader reader() const { return ByteReader(b.data(), b.size()); }
};

// A reply buffer the size of one message payload.
struct Reply {
    uint8_t a[4048] = {};
    DbmReply r;
    ByteWriter writer() { return ByteWriter(a, sizeof a); }
    int32_t i32(size_t off) const {
        int32_t v;
        std::memcpy(&v, a + off, 4);
        return v;
    }
    uint32_t u32(size_t off) const { return static_cast<uint32_t>(i32(off)); }
    float f32(size_t off) const {
        float f;
        std::memcpy(&f, a + off, 4);
        return f;
    }
};

// A System V shared-memory segment owned by the test.
struct Shm {
    int id = -1;
    uint8_t* p = nullptr;
    explicit Shm(size_t n) {
        id = shmget(IPC_PRIVATE, n, IPC_CREAT | 0600);
        if (id >= 0) p = static_cast<uint8_t*>(shmat(id, nullptr, 0));
    }
    ~Shm() {
        if (p) shmdt(p);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    void vPut(const std::string& s) {
        p[0] = static_cast<uint8_t>(s.size());
        p[1] = static_cast<uint8_t>(s.size() >> 8);
        std::memcpy(p + 2, s.data(), s.size());
    }
};

inline DbmReply tWrite(DbmNode& n, const Payload& p, Reply& out, uint32_t now = 1000) {
    out.r = DBM_WriteRequest(n, p.reader(), out.writer(), now);
    return out.r;
}

// A write request of one block of 4-byte words.
inline Payload pWords(int32_t rtu, int32_t addr, std::initializer_list<int32_t> v) {
    Payload p;
    p.i32(rtu).i32(addr).i32(static_cast<int32_t>(v.size()));
    for (int32_t x : v) p.i32(x);
    p.i32(0).i32(0);
    return p;
}

inline uint32_t uPendingCount(const DbmNode& n, uint32_t cls) {
    uint32_t c = 0;
    for (uint32_t i = 0; i < n.uPointCount; ++i) c += (n.puDesc[i] & PointDescriptor::uPendingBit(cls)) != 0;
    return c;
}

inline constexpr uint32_t RBE01 = DESC_RBE0_ENABLE | DESC_RBE1_ENABLE;

}  // namespace saltrune::dbm::test
