// One Modbus request on the link port: byte 0 picks the kernel (bit 0 set:
// one that never started an application), the rest is the request without
// its CRC. The answer stays inside its buffer and nothing reads past the
// request.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_kernels.hpp"
#include "kernel.hpp"
#include "kernel_errors.hpp"

using namespace saltrune::plc;

namespace {

Kernel& xStarted() {
    static Kernel* pKernel = fuzz::pStartKernel(PLC_LINK_MODBUS_IMAGE);
    return *pKernel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
    if (uSize < 1) return 0;
    Kernel& started = xStarted();
    Kernel& k = (pData[0] & 1) ? fuzz::xIdleKernel() : started;
    std::vector<uint8_t> request(pData + 1, pData + uSize);
    // The link's answer room: a whole RTU frame less its CRC.
    std::array<uint8_t, 254> answer{};
    size_t n = k.uModbus(request, answer);
    if (n > answer.size() || (n == 0 && request.size() >= 2)) std::abort();
    sys_init_err(32);
    return 0;
}
