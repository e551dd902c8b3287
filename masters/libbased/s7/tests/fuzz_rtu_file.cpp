// libFuzzer target: CMD_CONFIGURE of one S7Poller RTU file through the
// engine's own description, then every poll record read back as the poll
// reads it (no exchange: that would open connections).
#include "rtu_file_fuzz.hpp"
#include "s7_poller.hpp"

uint8_t _fReconfigure = 0;

namespace {
master::fuzz::RtuFileRig g_rig;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_rig.vInit("fuzz_s7_rtu_file", 2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace master;
    g_rig.vRun(s7p::kS7Engine, data, size, [](master::RtuNode* p) {
        for (size_t i = 0; i <= uPollCount(p); ++i) {
            s7p::cfg::PollRecord rec;
            PollView view;
            if (s7p::bPollRecord(p, i, rec))
                (void)s7p::uByteCount(rec.wType, static_cast<int16_t>(rec.wCount), rec.uPointAddress, 0);
            bPollAt(p, i + 1, view);
        }
    });
    return 0;
}
