// libFuzzer target: CMD_CONFIGURE of one S7Poller RTU file through the
// engine's own description, then every poll record read back as the poll
// reads it (no exchange: that would open connections).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "master.hpp"
#include "s7_poller.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "skeleton.hpp"

uint8_t _fReconfigure = 0;

namespace {
std::string g_sPath;
ModuleMessage g_msg;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    _lDiagLevel = 2;
    vVxDiagSet(2);
    _uVersion = 1;
    _uRevision = 2;
    _pDiagMask = master::_abDiagMask;
    _pMsg = &g_msg;
    g_sPath = "/tmp/fuzz_s7_rtu_file." + std::to_string(getpid()) + ".cfg";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace master;
    std::FILE* fp = std::fopen(g_sPath.c_str(), "wb");
    if (!fp) return 0;
    if (size) std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    if (iConfigureRtu(s7p::kS7Engine, g_sPath.c_str()) == 0) {
        for (master::RtuNode* p = pFirstRtu(); p; p = p->next()) {
            for (size_t i = 0; i <= uPollCount(p); ++i) {
                s7p::cfg::PollRecord rec;
                PollView view;
                if (s7p::bPollRecord(p, i, rec))
                    (void)s7p::uByteCount(rec.wType, static_cast<int16_t>(rec.wCount), rec.uPointAddress, 0);
                bPollAt(p, i + 1, view);
            }
        }
    }
    vFreeRtuList();
    std::remove(g_sPath.c_str());
    return 0;
}
