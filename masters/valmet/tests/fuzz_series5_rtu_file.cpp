// libFuzzer target: CMD_CONFIGURE of one ValmetPoller RTU file through the
// Series 5 engine's reader. Every node loaded is walked the way the engine
// walks it: each poll record built as a request, a few writes built as
// commands against its poll table; then the list is freed.
#include "master.hpp"
#include "rtu_file_fuzz.hpp"
#include "series5.hpp"

uint8_t _fReconfigure = 0;

namespace {

master::fuzz::RtuFileRig g_rig;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_rig.vInit("fuzz_series5_rtu_file", 3);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_rig.vRun(valmet::kSeries5Engine, data, size, [](master::RtuNode* p) {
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
    });
    return 0;
}
