// libFuzzer target: CMD_CONFIGURE of one RTU file. The input is the file;
// two engines read it, one with a 24-byte parameter block and 16-byte poll
// records on serial, TCP and card circuits, one with a 46-byte block, a
// command-table word and 8-byte records. Every node loaded is walked the
// way the request loop and the control thread walk it, then freed.
#include "master.hpp"
#include "rtu_file_fuzz.hpp"
#include "saltrune/message.hpp"
#include "saltrune/wire.hpp"

uint8_t _fReconfigure = 0;

namespace {

int iNoSend(master::RtuNode*, int) { return -1; }
int iNoRecv(master::RtuNode*) { return master::RECV_ERROR; }
void vNoClose(master::RtuNode*) {}
const master::LinkOps kNoLink = {iNoSend, iNoRecv, iNoRecv, vNoClose};

bool bFlagsOnly(saltrune::ByteReader& r, master::RtuCommon& out) {
    out.uFlags = r.u32();
    return r.bOk();
}
bool bFlagsAndStation(saltrune::ByteReader& r, master::RtuCommon& out) {
    out.uFlags = r.u32();
    r.bSkip(22);
    return r.bOk();
}
bool bView16(const uint8_t* p, master::PollView& v) {
    saltrune::ByteReader r(p, 16);
    r.u32();
    const uint8_t f = r.u8();
    const uint8_t h = r.u8();
    v.lCount = r.i16();
    v.lDbAddress = r.i32();
    v.lGlobalNode = r.i32();
    v.bLogArea = f == 0xFF && h == 0;
    return r.bOk();
}
bool bView8(const uint8_t* p, master::PollView& v) {
    saltrune::ByteReader r(p, 8);
    r.u16();
    v.lCount = r.i16();
    v.lDbAddress = r.u16();
    v.bLogArea = r.u16() == 0xFFFF;
    return r.bOk();
}

const master::CircuitChoice kThree[] = {
    {master::CIRCUIT_SERIAL, &kNoLink}, {master::CIRCUIT_TCP, &kNoLink}, {master::CIRCUIT_MBPLUS, &kNoLink}};
const master::CircuitChoice kTwo[] = {{master::CIRCUIT_SERIAL, &kNoLink}, {master::CIRCUIT_TCP, &kNoLink, true}};

const master::MasterEngine kEngines[] = {
    {.file = {.uParamsSize = 24, .bReadParams = bFlagsOnly, .circuits = kThree, .uPollRecordSize = 16,
              .bPollView = bView16}},
    {.file = {.uParamsSize = 50, .bCmdWord = true, .bReadParams = bFlagsAndStation, .circuits = kTwo,
              .uPollRecordSize = 8, .bPollView = bView8}},
};

master::fuzz::RtuFileRig g_rig;

void vWalk(master::RtuNode* p) {
    for (size_t i = 0; i <= master::uPollCount(p) + 1; ++i) {
        master::PollView v;
        (void)master::bPollAt(p, i, v);
    }
    master::vFindLogArea(p);
    for (uint32_t cmd : {CMD_NODE_STAT, CMD_GET_CFG_NAME, CMD_CLEAR_STATS}) {
        ModuleMessage m{};
        m.lType = MT_CONTROL;
        m.uCmd = cmd;
        m.iReplyId = 1;
        saltrune::ByteWriter w(m.abData, 4);
        w.i32(p->lAddress);
        bool bStop = false;
        (void)master::uControlAnswer(&m, &bStop);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_rig.vInit("fuzz_rtu_file", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_rig.bWrite(data, size)) return 0;
    for (const master::MasterEngine& e : kEngines) g_rig.vConfigure(e, vWalk);
    g_rig.vRemove();
    return 0;
}
