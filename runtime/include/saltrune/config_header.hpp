// ModuleConfigHeader: the first four bytes of every module configuration file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "saltrune/wire.hpp"

struct ModuleConfigHeader {
    uint16_t uVersion = 0;
    uint16_t uRevision = 0;

    static constexpr size_t SIZE = 4;

    bool bRead(saltrune::ByteReader& r) {
        uVersion = r.u16();
        uRevision = r.u16();
        return r.bOk();
    }
    bool bWrite(saltrune::ByteWriter& w) const { return w.u16(uVersion) && w.u16(uRevision); }

    // A module accepts its own version and any revision up to its own.
    bool bAccepts(uint16_t uModVersion, uint16_t uModRevision) const {
        return uVersion == uModVersion && uRevision <= uModRevision;
    }
};

namespace saltrune {
// Reads the header from the file's current position; false on a short file.
bool bReadConfigHeader(std::FILE* fp, ModuleConfigHeader& h);
}  // namespace saltrune
