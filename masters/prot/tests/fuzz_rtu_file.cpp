// libFuzzer target: CMD_CONFIGURE of one FinsPoller RTU file through the
// family's engine description. Every RTU loaded has each poll record's
// request and a write at its first point built, and its command table
// read; the input's tail is also read as a spy section.
#include "fins.hpp"
#include "rtu_file_fuzz.hpp"
#include "saltrune/message.hpp"

uint8_t _fReconfigure = 0;

namespace {
master::fuzz::RtuFileRig g_rig;
uint8_t g_frame[prot::XMIT_SIZE + 8];

void vWalk(master::RtuNode* p) {
    uint8_t out[prot::XMIT_SIZE];
    prot::ProtPollRecord rec;
    for (size_t i = 0; prot::bPollRecord(p, i, rec); ++i) {
        (void)fins::uPollFrame(p, rec, out);
        const int32_t v[2] = {1, -1};
        (void)fins::uWriteFrame(p, rec, rec.wDbStart, v, 2, out, sizeof out);
        (void)fins::uWriteFrame(p, rec, 40001, v, 2, out, sizeof out);
    }
    (void)prot::uSpyFrameSize(p);
    for (uint16_t k : {0, 1, 999, 0x8000}) {
        uint8_t cmd[256];
        (void)prot::wGetSosCmd(p, &k, cmd, sizeof cmd);
    }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_rig.vInit("fuzz_fins_rtu_file", 3);
    g_rig.vFrame(g_frame, prot::XMIT_SIZE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_rig.vRun(prot::xProtEngine(fins::kFinsProtocol), data, size, vWalk);
    // Never the process's block: no spy thread is started.
    prot::ProtControlBlock* c = prot::pNewControl();
    if (c) {
        (void)prot::bReadSpySection(*c, data, size);
        prot::vFreeControl(c);
    }
    return 0;
}
