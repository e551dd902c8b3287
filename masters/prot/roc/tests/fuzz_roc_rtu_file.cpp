// libFuzzer target: CMD_CONFIGURE of one RocPoller RTU file through its
// engine. Every RTU loaded has each poll record's request and a write at
// each of its areas built (never sent), and the owner of each area searched.
#include "roc.hpp"
#include "rtu_file_fuzz.hpp"
#include "saltrune/message.hpp"

uint8_t _fReconfigure = 0;

namespace {
master::fuzz::RtuFileRig g_rig;
ModuleMessage& g_msg = g_rig.msg;
uint8_t g_frame[prot::XMIT_SIZE + 8];
prot::ProtControlBlock* g_c = nullptr;

void vWrite(master::RtuNode* p, const roc::PollRecord& r, uint16_t wAt) {
    if (!wAt) return;
    saltrune::ByteWriter w(g_msg.abData, 12 + 4 * 8);
    w.i32(p->lAddress);
    w.i32(wAt);
    w.i32(8);
    for (int i = 0; i < 8; ++i) w.i32(i * 0x01010101);
    master::_uRequestLen = MSG_HEAD_LEN + 12 + 32;
    (void)roc::iProtSendCmd(*g_c, p, r, wAt);
    roc::PollRecord o;
    uint16_t base = 0;
    (void)roc::bFindWriteRecord(p, wAt, 2, o, base);
    (void)roc::pCreateCmdTable(p, wAt + 1, &o);
}

void vWalk(master::RtuNode* p) {
    p->lCircuitType = 7;  // built, never sent
    roc::PollRecord r;
    for (size_t i = 0; roc::bRecord(p, i, r); ++i) {
        (void)roc::iProtSendPoll(*g_c, p, i);
        vWrite(p, r, r.wFloatAddress);
        vWrite(p, r, r.wIntAddress);
        vWrite(p, r, r.wStringAddress);
    }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_rig.vInit("fuzz_roc_rtu_file", 4);
    g_rig.vFrame(g_frame, prot::XMIT_SIZE);
    roc::_bPaceConfig = false;
    g_c = prot::pNewControl();
    roc::pProt = g_c;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_rig.vRun(roc::xRocEngine(), data, size, vWalk);
    return 0;
}
