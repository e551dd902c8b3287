// libFuzzer target: CMD_CONFIGURE of one MelsecPoller RTU file through the
// engine's own description. Every RTU loaded has each poll record's read
// request built (against a link that takes every frame and never answers)
// and a write tried at each record's first point.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "master.hpp"
#include "melsec.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "skeleton.hpp"

uint8_t _fReconfigure = 0;

namespace master {
namespace {

int iTake(RtuNode*, int) { return 0; }
int iSilent(RtuNode*) { return RECV_NO_REPLY; }
void vNoClose(RtuNode*) {}
const LinkOps kSilent = {iTake, iSilent, iSilent, vNoClose};

std::string g_sPath;
ModuleMessage g_msg;
uint8_t g_frame[mc::MC_FRAME_SIZE];

void vWalk(RtuNode* p) {
    p->pLink = &kSilent;
    p->params.lTries = 1;
    for (size_t i = 0; i <= uPollCount(p) + 1; ++i) {
        std::memset(&g_msg, 0, sizeof g_msg);
        saltrune::ByteWriter w(g_msg.abData, 8);
        w.u16(static_cast<uint16_t>(p->lAddress));
        w.u16(static_cast<uint16_t>(i));
        w.i32(-1);
        (void)mc::ModPoll(p);
        mc::cfg::PollRecord rec;
        if (i > 0 && mc::bRecordAt(p, i - 1, rec)) {
            saltrune::ByteWriter v(g_msg.abData, 24);
            v.i32(p->lAddress);
            v.i32(rec.wPointAddress);
            v.i32(2);
            v.i32(1);
            v.i32(-1);
            _uRequestLen = MSG_HEAD_LEN + 24 + 4;
            (void)mc::ModCmd(p);
        }
    }
    vFindLogArea(p);
}

}  // namespace
}  // namespace master

using namespace master;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    _lDiagLevel = 2;
    vVxDiagSet(2);
    _uVersion = 1;
    _uRevision = 1;
    _pDiagMask = master::_abDiagMask;
    _pMsg = &g_msg;
    _pBfr = g_frame;
    _uFrameSize = mc::MC_FRAME_SIZE;
    _iDbmMSQID = -1;
    g_sPath = "/tmp/fuzz_melsec_rtu_file." + std::to_string(getpid()) + ".cfg";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* fp = std::fopen(g_sPath.c_str(), "wb");
    if (!fp) return 0;
    if (size) std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    if (iConfigureRtu(mc::kMelsecEngine, g_sPath.c_str()) == 0)
        for (master::RtuNode* p = pFirstRtu(); p; p = p->next()) vWalk(p);
    vFreeRtuList();
    std::remove(g_sPath.c_str());
    return 0;
}
