// libFuzzer target: CMD_CONFIGURE of one Df1Poller or CspPoller RTU file
// (the input). Every node loaded has its poll table walked as the request
// builders and the reply cut walk it, then the list is freed.
#include "df1.hpp"
#include "df1_poller.hpp"
#include "master.hpp"
#include "rtu_file_fuzz.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

namespace {

master::fuzz::RtuFileRig g_rig;
uint8_t g_abOut[df1p::PCCC_AREA];

void vWalk(master::RtuNode* p) {
    df1p::BuildEnv e;
    e.bDst = static_cast<uint8_t>(p->lAddress);
    e.uFlags = df1p::uFlagsOf(p);
    e.wType = [](int32_t a) -> uint16_t { return a <= 29999 ? 1 : 5; };
    e.bPrevWord = [](int32_t, uint16_t n, uint16_t& w, uint16_t& h) {
        // Marks all n points as held: 4 points give 0x000F, and 16 or more the full mask.
        h = static_cast<uint16_t>(n >= 16 ? 0xFFFF : (1u << n) - 1);
        w = 0;
        return true;
    };
    // The walk stops after 64 records, so a large table does not slow each input down.
    const size_t n = df1p::uPollRecs(p);
    for (size_t i = 0; i < n && i < 64; ++i) {
        (void)df1p::iBuildPoll(e, p, i, g_abOut);
        df1p::PollRec r;
        // The poll builder above is also given records that cannot be read. The steps below need
        // the record's point address, so they are skipped.
        if (!df1p::bPollRecAt(p, i, r)) continue;
        const int32_t v[4] = {1, 0, 1, 1};
        df1p::BuildOut extra;
        (void)df1p::iBuildWrite(e, p, static_cast<int32_t>(r.uPoint), 4, v, g_abOut, extra);
        static uint8_t reply[df1p::PCCC_AREA];
        df1p::Block b[64];
        size_t k = 0;
        if (df1p::iCutReply(p, i, reply, sizeof reply, b, 64, k) == 0)
            for (size_t j = 0; j < k; ++j) {
                // Room for eight values per reply byte, enough for blocks that give one value per
                // bit.
                static int32_t values[df1p::PCCC_AREA * 8];
                (void)df1p::uBlockValues(b[j], reply, values, sizeof values / sizeof values[0]);
            }
    }
    master::vFindLogArea(p);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_rig.vInit("fuzz_df1_rtu_file", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_rig.bWrite(data, size)) return 0;
    // The same file is loaded once as each program. g_program is set before vConfigure, because
    // the code under test looks at it while it runs.
    for (df1p::Program prog : {df1p::Program::Df1, df1p::Program::Csp}) {
        df1p::g_program = prog;
        g_rig.vConfigure(prog == df1p::Program::Df1 ? df1p::kDf1Engine : df1p::kCspEngine, vWalk);
    }
    g_rig.vRemove();
    return 0;
}
