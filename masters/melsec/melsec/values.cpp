// Device data and point values: what an answer's words or bit nibbles
// become in the point database, and what a host write's values become in a
// write request.
#include <cstring>

#include "melsec.hpp"
#include "saltrune/clients/dbm_records.hpp"

namespace master::mc {

namespace {

using namespace saltrune::dbm;

size_t uCeil(size_t a, size_t b) { return (a + b - 1) / b; }

void vPut32(Values& v, size_t i, uint32_t x) {
    for (int k = 0; k < 4; ++k) v.ab[i * 4 + k] = static_cast<uint8_t>(x >> (8 * k));
}

uint16_t uWordAt(const uint8_t* p, size_t i) { return static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8); }

// Bit units carry two points a byte: the first in the high nibble.
bool bNibble(const uint8_t* p, size_t i) { return (p[i / 2] & (i % 2 == 0 ? 0xF0 : 0x0F)) != 0; }

bool bWordTypeKnown(uint32_t t) { return t <= PT_STRING256; }

}  // namespace

uint32_t uWordsPerPoint(uint32_t uType) {
    if (uType == PT_SINT32 || uType == PT_UINT32 || uType == PT_REAL32) return 2;
    if (uType == PT_STRING32 || uType == PT_STRING256) return 16;
    return 1;
}

size_t uRequestWidth(uint32_t uType) { return uType == PT_STRING32 ? 32 : uType == PT_STRING256 ? 256 : 4; }

uint32_t uTypeByAddress(int32_t lAddress) {
    if (lAddress <= 29999) return PT_BOOLEAN;
    if (lAddress <= 42000) return PT_UINT16;
    if (lAddress <= 48000) return PT_REAL32;
    if (lAddress <= 49000) return PT_STRING32;
    return PT_STRING256;
}

int32_t lPointsOf(Kind eKind, uint32_t uType, int32_t iCount) {
    const size_t K = iCount > 0 ? static_cast<size_t>(iCount) : 0;
    switch (eKind) {
    case Kind::Model:
    case Kind::Log: return 0;
    case Kind::Bit: return static_cast<int32_t>(K);
    case Kind::Word:
        if (uType == PT_BOOLEAN) return static_cast<int32_t>(16 * K);
        if (uWordsPerPoint(uType) > 1) return static_cast<int32_t>(uCeil(K, uWordsPerPoint(uType)));
        return static_cast<int32_t>(K);
    }
    return static_cast<int32_t>(K);
}

int iConvertAnswer(Kind eKind, uint32_t uType, int32_t iCount, const uint8_t* pData, size_t uData, Values& out) {
    out = Values{};
    const size_t K = iCount > 0 ? static_cast<size_t>(iCount) : 0;
    if (eKind == Kind::Model || eKind == Kind::Log || K == 0) return CONVERT_OK;

    if (eKind == Kind::Bit) {
        // Bits into BOOLEAN or integer points: 0 or 1 each.
        if (uType > PT_UINT32) return CONVERT_UNSUPPORTED;
        if (uData < uCeil(K, 2)) return CONVERT_SHORT;
        out.nPoints = K;
        out.ab.assign(K * 4, 0);
        for (size_t i = 0; i < K; ++i) vPut32(out, i, bNibble(pData, i) ? 1 : 0);
        return CONVERT_OK;
    }

    if (!bWordTypeKnown(uType)) return CONVERT_UNSUPPORTED;
    if (uData < 2 * K) return CONVERT_SHORT;
    if (uType == PT_BOOLEAN) {
        // Each word's 16 bits, bit 0 first.
        out.nPoints = 16 * K;
        out.ab.assign(out.nPoints * 4, 0);
        for (size_t i = 0; i < out.nPoints; ++i) vPut32(out, i, (uWordAt(pData, i / 16) >> (i % 16)) & 1u);
        return CONVERT_OK;
    }
    if (uType == PT_STRING32 || uType == PT_STRING256) {
        // 16 words (32 characters) a text; the last one may be shorter.
        out.uWidth = uType == PT_STRING32 ? 32 : 256;
        out.nPoints = uCeil(K, 16);
        out.ab.assign(out.nPoints * out.uWidth, 0);
        for (size_t i = 0; i < out.nPoints; ++i) {
            const size_t from = i * 32, k = 2 * K - from < 32 ? 2 * K - from : 32;
            std::memcpy(out.ab.data() + i * out.uWidth, pData + from, k);
        }
        return CONVERT_OK;
    }
    if (uWordsPerPoint(uType) == 2) {
        // Two words a value, the low word first; an odd last word stands alone.
        out.nPoints = uCeil(K, 2);
        out.ab.assign(out.nPoints * 4, 0);
        for (size_t i = 0; i < out.nPoints; ++i) {
            const uint32_t lo = uWordAt(pData, 2 * i);
            const uint32_t hi = 2 * i + 1 < K ? uWordAt(pData, 2 * i + 1) : 0;
            vPut32(out, i, hi << 16 | lo);
        }
        return CONVERT_OK;
    }
    // One value a word, sign-extended; the database keeps what its type holds.
    out.nPoints = K;
    out.ab.assign(K * 4, 0);
    for (size_t i = 0; i < K; ++i)
        vPut32(out, i, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(uWordAt(pData, i)))));
    return CONVERT_OK;
}

int iWriteData(Kind eKind, bool bRegisterRecord, uint32_t uType, const uint8_t* pValues, size_t n, uint8_t* pOut,
               size_t uCap) {
    saltrune::ByteWriter w(pOut, uCap);
    saltrune::ByteReader r(pValues, n * (bRegisterRecord ? uRequestWidth(uType) : 4));
    if (bRegisterRecord && eKind == Kind::Word) {
        if (uType <= PT_UINT24) {
            for (size_t i = 0; i < n; ++i) w.u16(static_cast<uint16_t>(r.u32()));
        } else if (uWordsPerPoint(uType) == 2) {
            for (size_t i = 0; i < n; ++i) w.u32(r.u32());
        } else if (uType == PT_STRING32 || uType == PT_STRING256) {
            // 32 characters a text: all of a STRING-32, the first of a STRING-256.
            for (size_t i = 0; i < n; ++i) {
                const std::span<const uint8_t> s = r.sView(uRequestWidth(uType));
                if (s.size() >= 32) w.bBytes(s.data(), 32);
            }
        } else {
            return -1;
        }
        return r.bOk() && w.bOk() ? static_cast<int>(w.uPos()) : -1;
    }
    if (!bRegisterRecord && eKind == Kind::Bit) {
        for (size_t i = 0; i < n; i += 2) {
            uint8_t b = r.u32() != 0 ? 0x10 : 0;
            if (i + 1 < n && r.u32() != 0) b |= 0x01;
            w.u8(b);
        }
        return r.bOk() && w.bOk() ? static_cast<int>(w.uPos()) : -1;
    }
    return -1;
}

}  // namespace master::mc
