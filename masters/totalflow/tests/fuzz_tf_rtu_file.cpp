// libFuzzer target: CMD_CONFIGURE of one TotalflowPoller RTU file (47- or
// 60-byte parameter block by its flags) through the engine description;
// every RTU loaded has each poll's request built.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "skeleton.hpp"
#include "totalflow.hpp"

uint8_t _fReconfigure = 0;

namespace {
std::string g_sPath;
ModuleMessage g_msg;
uint8_t g_frame[totalflow::SEND_BUF_SIZE + 8];
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    _lDiagLevel = 2;
    vVxDiagSet(2);
    _uVersion = 1;
    _uRevision = 3;
    _pDiagMask = master::_abDiagMask;
    _pMsg = &g_msg;
    master::_pBfr = g_frame;
    master::_uFrameSize = totalflow::SEND_BUF_SIZE;
    g_sPath = "/tmp/fuzz_tf_rtu_file." + std::to_string(getpid()) + ".cfg";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* fp = std::fopen(g_sPath.c_str(), "wb");
    if (!fp) return 0;
    if (size) std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    totalflow::TotalflowContext* c = totalflow::pNewContext();
    if (c && master::iConfigureRtu(totalflow::xTotalflowEngine(), g_sPath.c_str()) == 0) {
        for (master::RtuNode* p = master::pFirstRtu(); p; p = p->next()) {
            totalflow::vSetStation(*c, p);
            for (size_t i = 0; i < totalflow::uPollRecords(p); ++i) (void)totalflow::uBuildPoll(*c, p, i);
            (void)totalflow::uSpyFrameSize(p);
        }
    }
    master::vFreeRtuList();
    totalflow::vFreeContext(c);
    std::remove(g_sPath.c_str());
    return 0;
}
