// libFuzzer target: CMD_CONFIGURE of one RocPoller RTU file through its
// engine. Every RTU loaded has each poll record's request and a write at
// each of its areas built (never sent), and the owner of each area searched.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "roc.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "skeleton.hpp"

uint8_t _fReconfigure = 0;

namespace {
std::string g_sPath;
ModuleMessage g_msg;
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
    _lDiagLevel = 2;
    vVxDiagSet(2);
    _uVersion = 1;
    _uRevision = 4;
    _pDiagMask = master::_abDiagMask;
    _pMsg = &g_msg;
    master::_pBfr = g_frame;
    master::_uFrameSize = prot::XMIT_SIZE;
    roc::_bPaceConfig = false;
    g_c = prot::pNewControl();
    roc::pProt = g_c;
    g_sPath = "/tmp/fuzz_roc_rtu_file." + std::to_string(getpid()) + ".cfg";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* fp = std::fopen(g_sPath.c_str(), "wb");
    if (!fp) return 0;
    if (size) std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    if (master::iConfigureRtu(roc::xRocEngine(), g_sPath.c_str()) == 0)
        for (master::RtuNode* p = master::pFirstRtu(); p; p = p->next()) vWalk(p);
    master::vFreeRtuList();
    std::remove(g_sPath.c_str());
    return 0;
}
