// One object of a loaded UFF image as the directory walk hands it to a decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace uff {

struct UffObject {
    char name[13] = {};     // lower-cased, NUL-terminated, writable (decoders may cut it)
    char shown[13] = {};    // as stored, for the report header
    uint32_t uSize = 0;     // the entry's size field
    uint32_t uOffset = 0;   // the entry's offset field
    uint8_t* pData = nullptr;  // the object's bytes in the image; uSize bytes, all inside the image
    long lRemaining = 0;    // entries left in the walk, this one included
    bool bSkipPause = false;  // set by a body that printed nothing (abbreviated report)

    std::span<uint8_t> bytes() const { return {pData, uSize}; }
};

// An object body: decodes the object into the model and prints its report.
using ObjectBody = void (*)(UffObject&);

// One family's row of the object dispatch: the keyword of a row of the
// front's name table, and the body that decodes its objects. The bodies are
// declared in their families' headers (<family>/<family>_rows.hpp).
struct ObjectRow {
    const char* keyword;
    ObjectBody body;
};

}  // namespace uff
