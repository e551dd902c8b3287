// libFuzzer target: CMD_CONFIGURE of one ValmetPoller RTU file through the
// Series 5 engine's reader. Every node loaded is walked the way the engine
// walks it: each poll record built as a request, a few writes built as
// commands against its poll table; then the list is freed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "master.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "series5.hpp"
#include "skeleton.hpp"

uint8_t _fReconfigure = 0;

namespace {

std::string g_sPath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    _lDiagLevel = 2;
    vVxDiagSet(2);
    _pDiagMask = master::_abDiagMask;
    g_sPath = "/tmp/fuzz_series5_rtu_" + std::to_string(getpid()) + ".cfg";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* fp = std::fopen(g_sPath.c_str(), "wb");
    if (!fp) return 0;
    if (size) std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    _uVersion = 1;
    _uRevision = 3;
    if (master::iConfigureRtu(valmet::kSeries5Engine, g_sPath.c_str()) == 0) {
        for (master::RtuNode* p = master::pFirstRtu(); p; p = p->next()) {
            valmet::State& st = valmet::xState(p);
            const size_t n = master::uPollCount(p);
            for (size_t i = 0; i < n; ++i) {
                master::PollView v;
                master::bPollAt(p, i + 1, v);
                saltrune::ByteReader r(p->pPolls + i * valmet::rc::PollRecord::SIZE, valmet::rc::PollRecord::SIZE);
                valmet::rc::PollRecord rec;
                if (rec.bRead(r)) valmet::eBuildPoll(st, static_cast<uint8_t>(p->lAddress), rec, 1000);
            }
            const int32_t al[2] = {1, 2};
            for (int32_t a : {1, 150, 203, 301, 40001, 40097, 40171}) {
                valmet::WriteRequest w{a, 1, al, 2};
                valmet::eBuildCommand(st, static_cast<uint8_t>(p->lAddress), w, p->pPolls,
                                      static_cast<size_t>(p->params.lPollBytes > 0 ? p->params.lPollBytes : 0));
            }
        }
    }
    master::vFreeRtuList();
    std::remove(g_sPath.c_str());
    return 0;
}
