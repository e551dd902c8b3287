// libFuzzer target: CMD_CONFIGURE of one DnpPoller RTU file through the
// engine's own description: parameter block, DNP3 block, circuit (the first
// good file opens the channel), poll table.
#include "dnp_poller.hpp"
#include "rtu_file_fuzz.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.18 $";

namespace {
master::fuzz::RtuFileRig g_rig;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_rig.vInit("fuzz_dnp3_rtu_file", 18);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace master;
    g_rig.vRun(dnp::kDnpEngine, data, size, [](master::RtuNode* p) {
        for (size_t i = 0; i <= uPollCount(p) + 1; ++i) {
            PollView view;
            bPollAt(p, i, view);
        }
    });
    return 0;
}
