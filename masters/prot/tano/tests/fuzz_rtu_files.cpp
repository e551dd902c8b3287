// libFuzzer target: CMD_CONFIGURE of one RTU file through SrtpPoller's and
// TanoPoller's engine descriptions. Every RTU loaded has each poll record's
// request and a write at its first point built; the input is also read as
// a TANO spy section.
#include <vector>

#include "rtu_file_fuzz.hpp"
#include "saltrune/message.hpp"
#include "srtp.hpp"
#include "tano.hpp"

// Each input is written once as an RTU file and configured through both engines, whose walk
// functions then build frames from every record they can read. Results are not compared, so a
// failure shows as a crash, a hang or a sanitizer report. The rig and the two engines are set up
// once and shared by all inputs.
uint8_t _fReconfigure = 0;

namespace {
master::fuzz::RtuFileRig g_rig;
uint8_t g_frame[prot::XMIT_SIZE + 8];
master::MasterEngine g_srtp, g_tano;

void vWalkSrtp(master::RtuNode* p) {
    uint8_t out[srtp::AREA];
    // Division leaves out an incomplete record at the end of the poll bytes.
    const size_t n = static_cast<size_t>(p->params.lPollBytes) / srtp::SrtpPollRecord::SIZE;
    for (size_t i = 0; i < n; ++i) {
        saltrune::ByteReader r(p->pPolls + i * srtp::SrtpPollRecord::SIZE, srtp::SrtpPollRecord::SIZE);
        srtp::SrtpPollRecord rec;
        if (!rec.bRead(r)) break;
        srtp::Session s;
        srtp::Link link = srtp::Link::Up;
        (void)srtp::uBuildPoll(out, link, s, rec);
        const int32_t v[2] = {1, 0};
        std::vector<int32_t> bits(64, 1);
        srtp::WriteRequest w{rec.wDbStart, 2, v, 10, 0, bits.data()};
        (void)srtp::uBuildWrite(out, w, rec, 1);
        w.A = rec.wDbStart + 17;
        w.T = 5;
        (void)srtp::uBuildWrite(out, w, rec, 1);
    }
}

// Every record goes through both the poll and the write builder whatever its function, since a
// refusal is a valid result here.
void vWalkTano(master::RtuNode* p) {
    uint8_t out[tano::AREA];
    const auto& t = tano::xTano(p).table;
    for (size_t i = 0; i < t.size(); ++i) {
        (void)tano::uExpectedLength(t, i, 0);
        (void)tano::uBuildPoll(out, 5, t[i]);
        const int32_t v[2] = {0, 1};
        (void)tano::iBuildWrite(out, 5, t[i], t[i].wPointAddress, 2, v);
        (void)tano::iBuildWrite(out, 5, t[i], 40001, 1, v + 1);
    }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_rig.vInit("fuzz_prot_rtu_files", 25);
    g_rig.vFrame(g_frame, prot::XMIT_SIZE);
    g_srtp = prot::xProtEngine(srtp::kSrtpProtocol);
    srtp::vAdjustEngine(g_srtp);
    g_tano = prot::xProtEngine(tano::kTanoProtocol);
    tano::vAdjustEngine(g_tano);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_rig.bWrite(data, size)) return 0;
    g_rig.vConfigure(g_srtp, vWalkSrtp);
    g_rig.vConfigure(g_tano, vWalkTano);
    g_rig.vRemove();
    // bReadSpy starts its thread only for the block _pProtCtl points to; for another one it stops
    // after the records.
    prot::ProtControlBlock* c = prot::pNewControl();
    if (c) {
        (void)tano::bReadSpy(*c, data, size);
        prot::vFreeControl(c);
    }
    return 0;
}
