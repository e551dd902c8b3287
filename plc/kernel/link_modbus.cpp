#include "link_modbus.hpp"

#include <algorithm>

#include "boards.hpp"
#include "saltrune/modbus_pdu.hpp"

namespace saltrune::plc {

namespace mb = saltrune::modbus;

namespace {

struct BoardMap {
    uint32_t uBoard = 0;
    uint32_t uFirst = 0;  // reference of channel 0
    uint32_t uChannels = 0;
    uint8_t uWidth = 0;
};

BoardMap xMap(const IoTables& io, uint16_t i) {
    BoardMap m;
    m.uBoard = io.uBoard(i);
    if (m.uBoard == 0 || io.u16(m.uBoard + IoBoardRecord::KIND) != IO_KIND_OEM) return {};
    m.uFirst = io.uParam(m.uBoard, BRD_MODBUS_FIRST);
    m.uChannels = io.u8(m.uBoard + IoBoardRecord::CHANNELS);
    m.uWidth = uint8_t(io.uParam(m.uBoard, BRD_MODBUS_WIDTH));
    return m;
}

// Every board of kind 98 over the part of [uFirst, uFirst + uCount) it
// holds, in table order: f(map, first channel, references, index of the
// first in the request).
template <class F>
void vEachOverlap(const IoTables& io, uint16_t uFirst, uint16_t uCount, F f) {
    uint32_t uLo = uFirst, uHi = uint32_t{uFirst} + uCount;
    for (uint16_t i = 1; i <= io.NB_IOBRD(); ++i) {
        BoardMap m = xMap(io, i);
        if (m.uBoard == 0 || m.uChannels == 0) continue;
        uint32_t a = std::max(uLo, m.uFirst), b = std::min(uHi, m.uFirst + m.uChannels);
        if (a < b) f(m, a - m.uFirst, b - a, a - uLo);
    }
}

// The bytes behind a variable's value: one for a boolean, four for an
// analog, the text of a message (after its capacity and length bytes).
std::span<uint8_t> xValue(const IoTables& io, uint32_t uVar, uint8_t uKind) {
    std::span<uint8_t> s = io.xSpace();
    uint32_t uAt = io.u32(uVar + IoVarRecord::VALUE);
    uint32_t uLen = uKind == KIND_BOO ? 1 : uKind == KIND_ANA ? 4 : 0;
    if (uKind == KIND_MSG) {
        if (uAt + 2 > s.size()) return {};
        uLen = s[uAt];  // capacity
        uAt += 2;
    }
    if (uAt > s.size() || uLen > s.size() - uAt) return {};
    return s.subspan(uAt, uLen);
}

uint32_t uGet(std::span<const uint8_t> v) {
    uint32_t u = 0;
    for (size_t i = 0; i < std::min<size_t>(4, v.size()); ++i) u |= uint32_t{v[i]} << (8 * i);
    return u;
}

void vPut(std::span<uint8_t> v, uint32_t u) {
    for (size_t i = 0; i < std::min<size_t>(4, v.size()); ++i) v[i] = uint8_t(u >> (8 * i));
}

}  // namespace

uint8_t valid_add(const IoTables& io, uint16_t uFirst, uint16_t uCount, uint16_t uByteCount, uint8_t* pWidth) {
    if (uCount == 0) return VALID_REFUSED;
    uint32_t uCovered = 0;
    int iWidth = -1;
    bool bMixed = false;
    vEachOverlap(io, uFirst, uCount, [&](const BoardMap& m, uint32_t, uint32_t n, uint32_t) {
        uCovered += n;
        if (iWidth < 0)
            iWidth = m.uWidth;
        else if (iWidth != m.uWidth)
            bMixed = true;
    });
    if (bMixed) return VALID_MIXED;
    if (uCovered != uCount || iWidth < 0) return VALID_REFUSED;
    // Only the widths the packing knows; another would read past values.
    if (iWidth != 1 && iWidth != 8 && iWidth != 16 && iWidth != 32) return VALID_REFUSED;
    uint32_t uBits = uint32_t(iWidth) * uCount;
    if (uBits > MB_MAX_BITS) return VALID_REFUSED;
    if (uByteCount != 0 && uByteCount != (uBits + 7) / 8) return VALID_REFUSED;
    if (pWidth) *pWidth = uint8_t(iWidth);
    return VALID_OK;
}

size_t get_add_value(const IoTables& io, std::span<uint8_t> out, uint16_t uFirst, uint16_t uCount) {
    uint8_t uWidth = 0;
    if (valid_add(io, uFirst, uCount, 0, &uWidth) != VALID_OK) return 0;
    size_t uBytes = std::min(out.size(), (size_t{uWidth} * uCount + 7) / 8);
    std::fill_n(out.begin(), uBytes, uint8_t{0});
    vEachOverlap(io, uFirst, uCount, [&](const BoardMap& m, uint32_t c0, uint32_t n, uint32_t i0) {
        uint8_t uKind = io.uVarType(m.uBoard);
        for (uint32_t j = 0; j < n; ++j) {
            uint32_t v = io.uChannel(m.uBoard, c0 + j);
            uint32_t u = v != 0 ? uGet(xValue(io, v, uKind)) : 0;
            uint32_t i = i0 + j;
            auto put = [&](size_t at, uint8_t b) {
                if (at < uBytes) out[at] = b;
            };
            switch (uWidth) {
            case 1:
                if ((u & 0xFF) != 0) put(i / 8, uint8_t(out[i / 8] | (1u << (i % 8))));
                break;
            case 8: put(i, uint8_t(u)); break;
            case 16:
                put(2 * i, uint8_t(u >> 8));
                put(2 * i + 1, uint8_t(u));
                break;
            case 32:
                put(4 * i, uint8_t(u >> 8));
                put(4 * i + 1, uint8_t(u));
                put(4 * i + 2, uint8_t(u >> 24));
                put(4 * i + 3, uint8_t(u >> 16));
                break;
            default: break;
            }
        }
    });
    return uBytes;
}

void set_add_value(IoTables& io, std::span<const uint8_t> in, uint16_t uFirst, uint16_t uCount) {
    uint8_t uWidth = 0;
    if (valid_add(io, uFirst, uCount, 0, &uWidth) != VALID_OK) return;
    auto at = [&](size_t k) { return k < in.size() ? in[k] : uint8_t{0}; };
    vEachOverlap(io, uFirst, uCount, [&](const BoardMap& m, uint32_t c0, uint32_t n, uint32_t i0) {
        uint8_t uKind = io.uVarType(m.uBoard);
        for (uint32_t j = 0; j < n; ++j) {
            uint32_t v = io.uChannel(m.uBoard, c0 + j);
            if (v == 0) continue;
            std::span<uint8_t> val = xValue(io, v, uKind);
            uint32_t i = i0 + j;
            uint32_t u = uGet(val);
            switch (uWidth) {
            case 1: u = (at(i / 8) >> (i % 8)) & 1u; break;
            case 8: u = (u & ~0xFFu) | at(i); break;
            case 16: u = (u & 0xFFFF0000u) | (uint32_t{at(2 * i)} << 8) | at(2 * i + 1); break;
            case 32:
                u = (uint32_t{at(4 * i)} << 8) | at(4 * i + 1) | (uint32_t{at(4 * i + 2)} << 24) |
                    (uint32_t{at(4 * i + 3)} << 16);
                break;
            default: break;
            }
            vPut(val, u);
            io.iCall(v, nullptr, 0, 0);
        }
    });
}

size_t VxModbus(IoTables& io, std::span<const uint8_t> req, std::span<uint8_t> answer) {
    if (req.size() < 2 || answer.size() < 3) return 0;
    uint8_t uSlave = req[0], uCode = req[1];
    ByteReader r(req.subspan(2));
    uint16_t a = r.u16be();
    uint16_t q = r.u16be();
    uint16_t uRef = 0, uCount = q, uByteCount = 0;
    switch (uCode) {
    case mb::FC_READ_COILS: uRef = uint16_t(a + 1); break;
    case mb::FC_READ_DISCRETE: uRef = uint16_t(a + 10001); break;
    case mb::FC_READ_HOLDING: uRef = uint16_t(a + 40001); break;
    case mb::FC_READ_INPUT: uRef = uint16_t(a + 30001); break;
    case mb::FC_WRITE_COIL: uRef = uint16_t(a + 1), uCount = 1, uByteCount = 1; break;
    case mb::FC_WRITE_REGISTER: uRef = uint16_t(a + 40001), uCount = 1, uByteCount = 2; break;
    case mb::FC_WRITE_COILS: uRef = uint16_t(a + 1), uByteCount = r.u8(); break;
    case mb::FC_WRITE_REGISTERS: uRef = uint16_t(a + 40001), uByteCount = r.u8(); break;
    default: return mb::uPutException(answer.data(), uSlave, uCode, mb::EXC_ILLEGAL_FUNCTION);
    }
    // A request cut short has no valid range.
    if (!r.bOk()) return mb::uPutException(answer.data(), uSlave, uCode, mb::EXC_ILLEGAL_ADDRESS);
    uint8_t uWidth = 0;
    if (uint8_t v = valid_add(io, uRef, uCount, uByteCount, &uWidth); v != VALID_OK)
        return mb::uPutException(answer.data(), uSlave, uCode, v);
    answer[0] = uSlave;
    answer[1] = uCode;
    if (uCode <= mb::FC_READ_INPUT) {
        size_t uBytes = (size_t{uWidth} * uCount + 7) / 8;
        if (answer.size() < 3 + uBytes) return mb::uPutException(answer.data(), uSlave, uCode, mb::EXC_ILLEGAL_ADDRESS);
        answer[2] = uint8_t(uBytes);
        get_add_value(io, answer.subspan(3, uBytes), uRef, uCount);
        return 3 + uBytes;
    }
    size_t uData = uCode <= mb::FC_WRITE_REGISTER ? 4 : 7;
    // The data the request promised must be there.
    size_t uNeed = uCode <= mb::FC_WRITE_REGISTER ? 6 : uData + uByteCount;
    if (req.size() < uNeed || answer.size() < 6)
        return mb::uPutException(answer.data(), uSlave, uCode, mb::EXC_ILLEGAL_ADDRESS);
    set_add_value(io, req.subspan(uData), uRef, uCount);
    std::copy_n(req.begin() + 2, 4, answer.begin() + 2);
    return 6;
}

}  // namespace saltrune::plc
