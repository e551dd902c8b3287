// ModuleConfigHeader: the first four bytes of every module configuration file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

struct ModuleConfigHeader {
    uint16_t uVersion = 0;
    uint16_t uRevision = 0;

    static constexpr auto FIELDS = saltrune::fields(&ModuleConfigHeader::uVersion, &ModuleConfigHeader::uRevision);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 4);

    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }

    // A module accepts its own version and any revision up to its own.
    bool bAccepts(uint16_t uModVersion, uint16_t uModRevision) const {
        return uVersion == uModVersion && uRevision <= uModRevision;
    }
};

namespace saltrune {
// Reads the header from the file's current position; false on a short file.
bool bReadConfigHeader(std::FILE* fp, ModuleConfigHeader& h);
}  // namespace saltrune
