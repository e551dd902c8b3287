// CoreConfig: the root supervisor's configuration file, written by the
// configuration compiler.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "saltrune/files/config_header.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

struct CoreConfig {
    ModuleConfigHeader header;
    std::string sSystemName;  // at most 32 characters, no newline
    uint32_t uSystemNumber = 0;
    uint32_t uPortResources = 0;  // N: the root makes N + 1 semaphore sets

    static constexpr size_t NAME_SIZE = 32;
    // A full 32-character name has no room for a NUL, and needs none.
    static constexpr auto FIELDS =
        saltrune::fields(&CoreConfig::header, saltrune::text<NAME_SIZE>(&CoreConfig::sSystemName),
                         &CoreConfig::uSystemNumber, &CoreConfig::uPortResources);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == ModuleConfigHeader::SIZE + NAME_SIZE + 4 + 4);

    bool bRead(saltrune::ByteReader& r) {
        if (!saltrune::bReadFields(r, *this)) return false;
        sSystemName.erase(std::min(sSystemName.find('\n'), sSystemName.size()));
        return true;
    }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};
