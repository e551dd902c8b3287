// libFuzzer target: the input is a control request (command word, then the
// payload as received), served by the module-control service of a module
// with node categories and by the library's RTU thread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "saltrune/control.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

namespace {

uint8_t g_abMask[DIAG_MASK_BYTES];
RtuNode g_aRtus[2];

const saltrune::ControlService& xService() {
    static const saltrune::ControlService svc([] {
        saltrune::ControlHooks h;
        h.eachCategory = [](const std::function<void(uint32_t)>& f) {
            for (uint32_t c : {0u, 7u, 4095u}) f(c);
        };
        // Words 1 and 2 map to categories that eachCategory also lists; word 3 gives -2 and others
        // -1, so both negative results get exercised.
        h.categoryOf = [](uint16_t w) -> int32_t { return w == 1 ? 7 : w == 2 ? 4095 : w == 3 ? -2 : -1; };
        h.bAbsentNodeFails = true;
        h.stop = [](ModuleMessage*) {};
        return h;
    }());
    return svc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The command word takes four bytes; a shorter input would also make size - 4 wrap around.
    if (size < 4) return 0;
    _pDiagMask = g_abMask;
    // The nodes are static, so the list is linked on the first input and kept for later ones.
    if (!_pRtuList) {
        g_aRtus[0].lAddress = 1;
        std::strcpy(g_aRtus[0].acName, "FIRST");
        g_aRtus[0].pNext = &g_aRtus[1];
        g_aRtus[1].lAddress = 65535;
        // The last byte stays zero from static storage, giving the longest name that is still
        // terminated.
        std::memset(g_aRtus[1].acName, 'N', sizeof g_aRtus[1].acName - 1);
        _pRtuList = g_aRtus;
    }
    ModuleMessage m{};
    std::memcpy(&m.uCmd, data, 4);
    const size_t n = std::min(size - 4, MSG_PAYLOAD_ROOM);
    std::memcpy(m.abData, data + 4, n);
    m.iReplyId = 9;
    // uServe works on the message in place, so the second service gets this saved copy of the same
    // request.
    const ModuleMessage in = m;
    bool bStop = false;
    const size_t len = xService().uServe(&m, MSG_HEAD_LEN + n, 42, &bStop);
    // A reply length above MSG_TEXT_MAX traps, which libFuzzer reports as a crash.
    if (len > MSG_TEXT_MAX) __builtin_trap();
    m = in;
    if (saltrune::uServeControl(&m, true) > MSG_TEXT_MAX) __builtin_trap();
    return 0;
}
