// libFuzzer target: CMD_CONFIGURE of one MelsecPoller RTU file through the
// engine's own description. Every RTU loaded has each poll record's read
// request built (against a link that takes every frame and never answers)
// and a write tried at each record's first point.
#include <cstring>

#include "master.hpp"
#include "melsec.hpp"
#include "rtu_file_fuzz.hpp"
#include "saltrune/message.hpp"

uint8_t _fReconfigure = 0;

namespace master {
namespace {

int iTake(RtuNode*, int) { return 0; }
int iSilent(RtuNode*) { return RECV_NO_REPLY; }
void vNoClose(RtuNode*) {}
const LinkOps kSilent = {iTake, iSilent, iSilent, vNoClose};

fuzz::RtuFileRig g_rig;
ModuleMessage& g_msg = g_rig.msg;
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
    g_rig.vInit("fuzz_melsec_rtu_file", 1);
    g_rig.vFrame(g_frame, mc::MC_FRAME_SIZE);
    _iDbmMSQID = -1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_rig.vRun(mc::kMelsecEngine, data, size, vWalk);
    return 0;
}
