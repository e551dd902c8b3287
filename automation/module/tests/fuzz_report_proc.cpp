// The configuration body and the control requests of the module from any
// bytes: byte 0 picks which.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "report_proc.hpp"
#include "saltrune/diag.hpp"

using namespace saltrune;
using namespace saltrune::automation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint8_t abMask[DIAG_MASK_BYTES];
    _pDiagMask = abMask;
    if (size < 1) return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    if (data[0] & 1) {
        static const ControlService svc(xControlHooks([](ModuleMessage*) {}));
        ModuleMessage m{};
        m.lType = 4000;
        // Command word and reply queue, then the payload: as a receive of that length.
        const size_t n = std::min(rest.size(), MSG_TEXT_MAX);
        std::memcpy(&m.uCmd, rest.data(), n);
        svc.uServe(&m, n, 77);
    } else {
        AutomationContext ctx;
        vLoadConfig(ctx, rest);
        if (ctx.aRows.size() != ctx.aRowStates.size()) __builtin_trap();
    }
    return 0;
}
