// libFuzzer target: CMD_CONFIGURE of one DnpPoller RTU file through the
// engine's own description: parameter block, DNP3 block, circuit (the first
// good file opens the channel), poll table.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "dnp_poller.hpp"
#include "master.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "skeleton.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.18 $";

namespace {
std::string g_sPath;
ModuleMessage g_msg;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    _lDiagLevel = 2;
    vVxDiagSet(2);
    _uVersion = 1;
    _uRevision = 18;
    _pDiagMask = master::_abDiagMask;
    _pMsg = &g_msg;
    g_sPath = "/tmp/fuzz_dnp3_rtu_file." + std::to_string(getpid()) + ".cfg";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace master;
    std::FILE* fp = std::fopen(g_sPath.c_str(), "wb");
    if (!fp) return 0;
    if (size) std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    if (iConfigureRtu(dnp::kDnpEngine, g_sPath.c_str()) == 0) {
        for (master::RtuNode* p = pFirstRtu(); p; p = p->next()) {
            for (size_t i = 0; i <= uPollCount(p) + 1; ++i) {
                PollView view;
                bPollAt(p, i, view);
            }
        }
    }
    vFreeRtuList();
    std::remove(g_sPath.c_str());
    return 0;
}
