// Arbitrary bytes as a loaded UFF image through the object walk and every
// decoder, silently (print level 15) and without dump files.
#include <cstdint>
#include <cstring>
#include <vector>

#include "console.hpp"
#include "front.hpp"
#include "model.hpp"
#include "saltrune/uff_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uff::vResetModel();
    uff::S = uff::Settings{};
    uff::SetPrintLevel(15);
    if (size < saltrune::UFF_HEADER_SIZE) return 0;
    std::vector<uint8_t> image(data, data + size);
    image.resize(size + 100);  // the loader's slack
    uint32_t n;
    std::memcpy(&n, image.data() + saltrune::UFF_OFF_COUNT, 4);
    uff::ParseUff(image.data(), size, n);
    return 0;
}
