// The lister's inputs: the listing text, a channel argument and a space
// file's head, each taken from the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "listing.hpp"
#include "saltrune/files/plc_space_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string name = plcappinfo::sFirstListedName(text.substr(0, plcappinfo::LISTING_READ_MAX));
    if (name.size() > text.size()) __builtin_trap();
    plcappinfo::oParseChannel(text.substr(0, 3));
    saltrune::PlcSpaceFile f;
    if (f.bRead(std::span<const uint8_t>(data, size)) && f.sAppName.size() > saltrune::PLC_SPACE_NAME_SIZE)
        __builtin_trap();
    return 0;
}
