// SS: a server or publisher module's configuration and the statistics it
// answers CMD_MOD_STAT with.
#include <vector>

#include "commands.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/sys_path.hpp"
#include "slave_info.hpp"

namespace gwtool {

namespace {

// Configuration files are small; a larger one is no configuration.
constexpr size_t CONFIG_MAX_BYTES = 1u << 20;

// No configuration file for the name and instance: nothing was asked, and
// a script must not read that as success.
constexpr int ST_SS_NO_CONFIG = 19;

}  // namespace

int iCmdSlaveStats(Frame& f) {
    std::FILE* out = f.out();
    if (f.uArgc() != 4) {
        std::fprintf(out, "ERROR: Incorrect number of arguments %d not 4\n  e.g. %s MbTcpSlave00 1 SS",
                     static_cast<int>(f.uArgc()), f.sPath());
        return ST_ARGS;
    }
    SlaveInfo si;
    if (!bGetSlaveInfo(f.sArg(1), f.iRtuArg(), si)) {
        std::fprintf(out, "ERROR: could not open %s\n", f.sArg(1).c_str());
        return ST_SS_NO_CONFIG;
    }
    std::vector<uint8_t> file;
    bool bOpened = false;
    std::string tried;
    for (const std::string& p : si.paths) {
        tried = saltrune::sSysPath(p);
        if ((bOpened = saltrune::bReadFileBytes(tried, file, CONFIG_MAX_BYTES))) break;
    }
    if (!bOpened) {
        std::fprintf(out, "ERROR: could not open %s\n", tried.c_str());
        return ST_SS_NO_CONFIG;
    }
    vPrintSlaveConfig(out, si.sQueue, file);
    const SlaveKind kind = eSlaveKind(si.sQueue);
    if (kind == SlaveKind::Bacnet) return ST_OK;

    const int32_t q = f.iFindRoot(si.sQueue.c_str());
    ModuleMessage* m = f.pMsg();
    m->lType = MT_CONTROL;
    m->vSetWord0(0);
    f.vShortWaitNext();
    const ssize_t n = f.wHandleMsgQ(q, CMD_MOD_STAT, 4);
    if (n == XCHG_NO_QUEUE || n == XCHG_NOT_SENT) {
        std::fprintf(out, "ERROR: could not MSG to %d (%s)\n", q, sSendLabel(kind, si.sQueue).c_str());
        return ST_NO_CORE;
    }
    if (n < 0) return ST_TIMEOUT;
    if (saltrune::bRefused(*m)) {
        std::fprintf(out, "ERROR: %s returned error %d\n", si.sQueue.c_str(), m->iWord0());
        return ST_ERROR_REPLY;
    }
    vPrintSlaveStats(out, kind, m->receivedSpan(static_cast<size_t>(n)));
    return ST_OK;
}

}  // namespace gwtool
