// Host JSON writes into CMD_WRITE_DATA bodies.
#include "json_docs.hpp"

namespace jsondocs {

bool bParseJsonWrites(const WriteInput&, std::vector<JsonWrite>&) { return false; }
std::vector<uint8_t> vRtuTaskWriteBody(uint16_t, const JsonWrite&) { return {}; }
std::vector<std::vector<uint8_t>> vRtdbWriteBodies(uint16_t, std::span<const JsonWrite>) { return {}; }

}  // namespace jsondocs
