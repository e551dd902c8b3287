// CoreConfig: the root supervisor's configuration file, written by the
// configuration compiler.
#pragma once

#include <cstdint>
#include <string>

#include "saltrune/config_header.hpp"
#include "saltrune/wire.hpp"

struct CoreConfig {
    ModuleConfigHeader header;
    std::string sSystemName;  // at most 32 characters, no newline
    uint32_t uSystemNumber = 0;
    uint32_t uPortResources = 0;  // N: the root makes N + 1 semaphore sets

    static constexpr size_t NAME_SIZE = 32;
    static constexpr size_t SIZE = ModuleConfigHeader::SIZE + NAME_SIZE + 4 + 4;

    bool bRead(saltrune::ByteReader& r) {
        if (!header.bRead(r)) return false;
        std::string_view name = r.sFixed(NAME_SIZE);
        sSystemName.assign(name.substr(0, name.find('\n')));
        uSystemNumber = r.u32();
        uPortResources = r.u32();
        return r.bOk();
    }
    bool bWrite(saltrune::ByteWriter& w) const {
        if (!header.bWrite(w)) return false;
        // A full 32-character name has no room for a NUL, and needs none.
        uint8_t name[NAME_SIZE] = {};
        for (size_t i = 0; i < sSystemName.size() && i < NAME_SIZE; ++i) name[i] = static_cast<uint8_t>(sSystemName[i]);
        return w.bBytes(name, NAME_SIZE) && w.u32(uSystemNumber) && w.u32(uPortResources);
    }
};
