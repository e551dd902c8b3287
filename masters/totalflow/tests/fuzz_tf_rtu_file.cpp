// libFuzzer target: CMD_CONFIGURE of one TotalflowPoller RTU file (47- or
// 60-byte parameter block by its flags) through the engine description;
// every RTU loaded has each poll's request built.
#include "rtu_file_fuzz.hpp"
#include "saltrune/message.hpp"
#include "totalflow.hpp"

uint8_t _fReconfigure = 0;

namespace {
master::fuzz::RtuFileRig g_rig;
uint8_t g_frame[totalflow::SEND_BUF_SIZE + 8];
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_rig.vInit("fuzz_tf_rtu_file", 3);
    g_rig.vFrame(g_frame, totalflow::SEND_BUF_SIZE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    totalflow::TotalflowContext* c = totalflow::pNewContext();
    if (c)
        g_rig.vRun(totalflow::xTotalflowEngine(), data, size, [c](master::RtuNode* p) {
            totalflow::vSetStation(*c, p);
            for (size_t i = 0; i < totalflow::uPollRecords(p); ++i) (void)totalflow::uBuildPoll(*c, p, i);
            (void)totalflow::uSpyFrameSize(p);
        });
    totalflow::vFreeContext(c);
    return 0;
}
