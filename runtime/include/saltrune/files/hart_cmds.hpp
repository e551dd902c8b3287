// HartCmdsFile: "HartCmds.def", the HART command definitions of the HART
// masters (also appended to their RTU files). No module header.
// Header-only and free of the runtime library. Little-endian:
//
//   0  uint32 number of definitions
//   then per definition:
//      uint32 index (the number in the definition's object name)
//      uint8  HART command number
//      uint32 L, bytes of the template
//      L bytes: 6-byte items {uint8 data type, uint8 action, uint16 count,
//               uint16 point-database address}
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

inline constexpr char HART_CMDS_FILE_NAME[] = "HartCmds.def";

// Data types of a template item.
inline constexpr uint8_t HART_BYTE = 1, HART_INT16 = 3, HART_INT24 = 5, HART_INT32 = 6, HART_FLOAT = 7,
                         HART_FLOAT_NO_CODE = 8, HART_ASCII4 = 11;
// Actions of a template item.
inline constexpr uint8_t HART_READ_STORE = 0, HART_READ_IGNORE = 1, HART_WRITE = 2;

struct HartTemplateItem {
    uint8_t uDataType = 0;
    uint8_t uAction = 0;
    uint16_t wCount = 0;
    uint16_t wAddress = 0;

    static constexpr auto FIELDS = fields(&HartTemplateItem::uDataType, &HartTemplateItem::uAction,
                                          &HartTemplateItem::wCount, &HartTemplateItem::wAddress);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 6);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

struct HartCmdDef {
    uint32_t uIndex = 0;
    uint8_t uCommand = 0;
    std::vector<HartTemplateItem> items;

    size_t uSize() const { return 4 + 1 + 4 + items.size() * HartTemplateItem::SIZE; }
    // False for a template that is not whole items inside the reader.
    bool bRead(ByteReader& r) {
        uIndex = r.u32();
        uCommand = r.u8();
        const uint32_t bytes = r.u32();
        if (!r.bOk() || bytes % HartTemplateItem::SIZE != 0 || bytes > r.uLeft()) return false;
        items.resize(bytes / HartTemplateItem::SIZE);
        for (auto& i : items)
            if (!i.bRead(r)) return false;
        return true;
    }
    bool bWrite(ByteWriter& w) const {
        w.u32(uIndex);
        w.u8(uCommand);
        w.u32(static_cast<uint32_t>(items.size() * HartTemplateItem::SIZE));
        for (const auto& i : items)
            if (!i.bWrite(w)) return false;
        return w.bOk();
    }
};

struct HartCmdsFile {
    // More definitions than a unit's HART masters use; a larger count is refused.
    static constexpr size_t MAX_DEFS = 4096;
    std::vector<HartCmdDef> defs;

    size_t uSize() const {
        size_t n = 4;
        for (const auto& d : defs) n += d.uSize();
        return n;
    }
    bool bRead(ByteReader& r) {
        defs.clear();
        const uint32_t n = r.u32();
        if (!r.bOk() || n > MAX_DEFS) return false;
        defs.resize(n);
        for (auto& d : defs)
            if (!d.bRead(r)) return false;
        return true;
    }
    bool bWrite(ByteWriter& w) const {
        if (defs.size() > MAX_DEFS) return false;
        w.u32(static_cast<uint32_t>(defs.size()));
        for (const auto& d : defs)
            if (!d.bWrite(w)) return false;
        return w.bOk();
    }
    std::vector<uint8_t> vFile() const {
        std::vector<uint8_t> out(uSize());
        ByteWriter w(out.data(), out.size());
        if (!bWrite(w) || w.uPos() != out.size()) out.clear();
        return out;
    }
};

}  // namespace saltrune
