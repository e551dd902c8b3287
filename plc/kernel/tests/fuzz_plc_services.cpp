// One debugger request on a started application: byte 0 picks the kernel
// (bit 0 set: one that never started an application), the rest is the
// request. The answer never outgrows the link's buffer, and nothing reads
// past the request.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_kernels.hpp"
#include "kernel.hpp"
#include "kernel_errors.hpp"
#include "services.hpp"

using namespace saltrune::plc;

namespace {

Kernel& xStarted() {
    static Kernel* pKernel = [] {
        Kernel* k = fuzz::pStartKernel(PLC_SERVICES_IMAGE);
        k->parts.outDrive = [](uint8_t, uint16_t) {};
        k->parts.lock = [](uint8_t, uint16_t) {};
        k->parts.unlock = [](uint8_t, uint16_t) {};
        k->parts.isLocked = [](uint8_t, uint16_t n) { return (n & 1) != 0; };
        k->parts.chartControl = [](uint8_t uOp, uint8_t) { return uint8_t(uOp == 3 ? 255 : 0); };
        k->parts.programStatus = [](uint8_t p) { return uint8_t(p % 4); };
        k->parts.stepActive = [](uint16_t s) { return uint8_t(s & 1); };
        k->parts.breakpointType = [](uint16_t id) { return uint8_t(id % 4); };
        return k;
    }();
    return *pKernel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
    if (uSize < 1) return 0;
    Kernel& started = xStarted();
    Kernel& k = (pData[0] & 1) ? fuzz::xIdleKernel() : started;
    // The request in a buffer of its own size, so a read past it is seen.
    std::vector<uint8_t> request(pData + 1, pData + uSize);
    std::array<uint8_t, LINK_BUFFER> answer{};
    size_t n = srv_dsp(k, request, answer);
    if (n < 3 || n > 3 + SRV_DATA_MAX) std::abort();
    // A link request may not bring a started application down.
    if (started.SYST->uState != KS_RUNNING) started.SYST->uState = KS_RUNNING;
    sys_init_err(32);
    return 0;
}
