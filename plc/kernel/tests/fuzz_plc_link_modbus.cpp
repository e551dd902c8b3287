// One Modbus request on the link port: byte 0 picks the kernel (bit 0 set:
// one that never started an application), the rest is the request without
// its CRC. The answer stays inside its buffer and nothing reads past the
// request.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "kernel.hpp"
#include "kernel_errors.hpp"

using namespace saltrune::plc;

namespace {

Kernel& xStarted() {
    static Kernel* pKernel = [] {
        auto* k = new Kernel();
        std::ifstream f(PLC_LINK_MODBUS_IMAGE, std::ios::binary);
        static std::vector<uint8_t> image{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        if (k->uInstall(image) != 0) std::abort();
        return k;
    }();
    return *pKernel;
}

Kernel& xIdle() {
    static Kernel* pKernel = new Kernel();
    return *pKernel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
    if (uSize < 1) return 0;
    Kernel& started = xStarted();
    Kernel& k = (pData[0] & 1) ? xIdle() : started;
    std::vector<uint8_t> request(pData + 1, pData + uSize);
    // The link's answer room: a whole RTU frame less its CRC.
    std::array<uint8_t, 254> answer{};
    size_t n = k.uModbus(request, answer);
    if (n > answer.size() || (n == 0 && request.size() >= 2)) std::abort();
    sys_init_err(32);
    return 0;
}
