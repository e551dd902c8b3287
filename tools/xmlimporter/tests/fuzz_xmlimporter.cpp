// The export's bytes through the tag reader and the whole conversion, into
// memory; the UFF built from them must be one the compiler can walk.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "importer.hpp"
#include "object_store.hpp"
#include "saltrune/files/uff_format.hpp"
#include "scanner.hpp"

// Converts the input in memory and traps when a UFF reported as built does not hold together. A
// first byte of 'D' turns the debug output on and is still parsed as part of the export. A nonzero
// status means there is no image to check, so such inputs end early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::FILE* sink = std::fopen("/dev/null", "w");
    xmlimporter::MemoryStore store;
    xmlimporter::TextSource src(std::string_view(reinterpret_cast<const char*>(data), size));
    xmlimporter::Importer imp(src, store, sink, "fuzz.xml", size > 0 && data[0] == 'D', {2026, 1, 2, 3, 4, 5});
    imp.vScan();
    if (imp.iBuildUff() != 0) return 0;
    const auto it = store.files.find(imp.sUffFileName());
    if (it == store.files.end()) __builtin_trap();
    const std::vector<uint8_t>& img = it->second;
    saltrune::UffHeader h;
    if (!h.bRead(img) || h.uLength != img.size() || h.uCrc != saltrune::CrcKestrow::uSealed(img)) __builtin_trap();
    saltrune::ByteReader r(img.data() + saltrune::UFF_HEADER_SIZE, img.size() - saltrune::UFF_HEADER_SIZE);
    for (uint32_t i = 0; i < h.uCount; ++i) {
        saltrune::UffEntry e;
        if (!e.bRead(r) || !saltrune::bUffEntryInside(e, img.size()) || e.sName().empty()) __builtin_trap();
        // The directory must describe stored objects: a name missing from the store, or a size
        // that differs from the stored bytes, traps.
        const auto obj = store.files.find(e.sName());
        if (obj == store.files.end() || obj->second.size() != e.uSize) __builtin_trap();
    }
    return 0;
}
