// libFuzzer target: CMD_CONFIGURE of one BacnetPoller RTU file through the
// engine's own description, then every poll record and the parameter
// block read back as the transactions read them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "bacnet_poller.hpp"
#include "master.hpp"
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
    g_sPath = "/tmp/fuzz_bacnet_rtu_file." + std::to_string(getpid()) + ".cfg";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace master;
    std::FILE* fp = std::fopen(g_sPath.c_str(), "wb");
    if (!fp) return 0;
    if (size) std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    if (iConfigureRtu(bac::kBacnetEngine, g_sPath.c_str()) == 0) {
        for (master::RtuNode* p = pFirstRtu(); p; p = p->next()) {
            bac::cfg::Extension ext;
            bac::bRtuExtension(p, ext);
            for (size_t i = 0; i <= uPollCount(p); ++i) {
                bac::cfg::PollRecord rec;
                PollView view;
                if (bac::bPollRecord(p, i, rec)) (void)rec.uResultRegister();
                bPollAt(p, i + 1, view);
            }
            // A write before any poll: refused without a database.
            saltrune::ByteWriter w(g_msg.abData, 16);
            w.i32(p->lAddress);
            w.i32(40001);
            w.i32(1);
            w.i32(5);
            _uRequestLen = MSG_HEAD_LEN + 16;
            (void)bac::iSendCmd(p);
        }
    }
    vFreeRtuList();
    std::remove(g_sPath.c_str());
    return 0;
}
