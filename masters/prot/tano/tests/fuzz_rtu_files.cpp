// libFuzzer target: CMD_CONFIGURE of one RTU file through SrtpPoller's and
// TanoPoller's engine descriptions. Every RTU loaded has each poll record's
// request and a write at its first point built; the input is also read as
// a TANO spy section.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "skeleton.hpp"
#include "srtp.hpp"
#include "tano.hpp"

uint8_t _fReconfigure = 0;

namespace {
std::string g_sPath;
ModuleMessage g_msg;
uint8_t g_frame[prot::XMIT_SIZE + 8];
master::MasterEngine g_srtp, g_tano;

void vWalkSrtp(master::RtuNode* p) {
    uint8_t out[srtp::AREA];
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
    _lDiagLevel = 2;
    vVxDiagSet(2);
    _uVersion = 1;
    _uRevision = 25;
    _pDiagMask = master::_abDiagMask;
    _pMsg = &g_msg;
    master::_pBfr = g_frame;
    master::_uFrameSize = prot::XMIT_SIZE;
    g_srtp = prot::xProtEngine(srtp::kSrtpProtocol);
    srtp::vAdjustEngine(g_srtp);
    g_tano = prot::xProtEngine(tano::kTanoProtocol);
    tano::vAdjustEngine(g_tano);
    g_sPath = "/tmp/fuzz_prot_rtu_files." + std::to_string(getpid()) + ".cfg";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* fp = std::fopen(g_sPath.c_str(), "wb");
    if (!fp) return 0;
    if (size) std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    if (master::iConfigureRtu(g_srtp, g_sPath.c_str()) == 0)
        for (master::RtuNode* p = master::pFirstRtu(); p; p = p->next()) vWalkSrtp(p);
    master::vFreeRtuList();
    if (master::iConfigureRtu(g_tano, g_sPath.c_str()) == 0)
        for (master::RtuNode* p = master::pFirstRtu(); p; p = p->next()) vWalkTano(p);
    master::vFreeRtuList();
    std::remove(g_sPath.c_str());
    prot::ProtControlBlock* c = prot::pNewControl();
    if (c) {
        (void)tano::bReadSpy(*c, data, size);
        prot::vFreeControl(c);
    }
    return 0;
}
