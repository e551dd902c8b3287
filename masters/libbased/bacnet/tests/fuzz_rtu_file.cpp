// libFuzzer target: CMD_CONFIGURE of one BacnetPoller RTU file through the
// engine's own description, then every poll record and the parameter
// block read back as the transactions read them.
#include "bacnet_poller.hpp"
#include "rtu_file_fuzz.hpp"
#include "saltrune/wire.hpp"

uint8_t _fReconfigure = 0;

namespace {
master::fuzz::RtuFileRig g_rig;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_rig.vInit("fuzz_bacnet_rtu_file", 2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace master;
    g_rig.vRun(bac::kBacnetEngine, data, size, [](master::RtuNode* p) {
        bac::cfg::Extension ext;
        bac::bRtuExtension(p, ext);
        for (size_t i = 0; i <= uPollCount(p); ++i) {
            bac::cfg::PollRecord rec;
            PollView view;
            if (bac::bPollRecord(p, i, rec)) (void)rec.uResultRegister();
            bPollAt(p, i + 1, view);
        }
        // A write before any poll: refused without a database.
        saltrune::ByteWriter w(g_rig.msg.abData, 16);
        w.i32(p->lAddress);
        w.i32(40001);
        w.i32(1);
        w.i32(5);
        _uRequestLen = MSG_HEAD_LEN + 16;
        (void)bac::iSendCmd(p);
    });
    return 0;
}
