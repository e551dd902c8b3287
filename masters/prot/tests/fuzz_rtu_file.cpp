// libFuzzer target: CMD_CONFIGURE of one FinsPoller RTU file through the
// family's engine description. Every RTU loaded has each poll record's
// request and a write at its first point built, and its command table
// read; the input's tail is also read as a spy section.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fins.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "skeleton.hpp"

uint8_t _fReconfigure = 0;

namespace {
std::string g_sPath;
ModuleMessage g_msg;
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
    _lDiagLevel = 2;
    vVxDiagSet(2);
    _uVersion = 1;
    _uRevision = 3;
    _pDiagMask = master::_abDiagMask;
    _pMsg = &g_msg;
    master::_pBfr = g_frame;
    master::_uFrameSize = prot::XMIT_SIZE;
    g_sPath = "/tmp/fuzz_fins_rtu_file." + std::to_string(getpid()) + ".cfg";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* fp = std::fopen(g_sPath.c_str(), "wb");
    if (!fp) return 0;
    if (size) std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    if (master::iConfigureRtu(prot::xProtEngine(fins::kFinsProtocol), g_sPath.c_str()) == 0)
        for (master::RtuNode* p = master::pFirstRtu(); p; p = p->next()) vWalk(p);
    master::vFreeRtuList();
    std::remove(g_sPath.c_str());
    // Never the process's block: no spy thread is started.
    prot::ProtControlBlock* c = prot::pNewControl();
    if (c) {
        (void)prot::bReadSpySection(*c, data, size);
        prot::vFreeControl(c);
    }
    return 0;
}
