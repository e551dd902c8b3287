// MuxManager: one shared field line for up to ten host-side serial masters.
// The main thread polls the host ports and the shared port in turn; the
// control thread serves the module's control queue.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "mux.hpp"
#include "ports.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/control.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/sys_path.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

static uint8_t _abDiagMask[DIAG_MASK_BYTES];

namespace {

// Null until the tables are built; the functions used by the control thread test for that.
mux::Mux* g_pMux = nullptr;

// _exit skips the usual flushing of open streams, so it is done by hand, after the message queue
// has been removed.
[[noreturn]] void vFail(int iStatus) {
    saltrune::iQueueRemove(_iMyMSQID);
    std::fflush(nullptr);
    _exit(iStatus);
}

// Host i owns diagnostic category i + 1; a node number names the first host
// of that host type.
int32_t lCategoryOfType(uint16_t wType) {
    for (size_t k = 0; g_pMux && k < g_pMux->hosts.size(); ++k)
        if (g_pMux->hosts[k].cfg.lType == wType) return static_cast<int32_t>(k + 1);
    return -1;
}

// The low 16 bits of the first word name a host type. If diagnostics are on for that host's
// category the top bit is set: 3 comes back as 0x80000003. An unknown type gives -1 and leaves the
// bit as it came.
size_t uNodeStat(ModuleMessage* m, size_t uLen) {
    saltrune::ByteReader r(m->abData, ModuleMessage::uSent(uLen));
    uint32_t w = r.u32();
    const int32_t c = lCategoryOfType(static_cast<uint16_t>(w & 0xFFFF));
    if (c > 0 && bDiagCategoryOn(static_cast<uint32_t>(c))) w |= 0x80000000u;
    m->vSetWord0(static_cast<int32_t>(w));
    return uSendLen(4);
}

// Runs on the control thread. The flag makes the main loop stop, and the pause gives it time to
// finish its pass before the process ends here.
[[noreturn]] void vStop(ModuleMessage* m) {
    _fReconfigure = 0xFF;
    sleep(5);
    MSQID_Free_Buffer(m);
    saltrune::iQueueRemove(_iMyMSQID);
    std::fflush(nullptr);
    _exit(0);
}

void* CheckMessagesLocal(void*) {
    static const saltrune::ControlService svc([] {
        saltrune::ControlHooks h;
        h.own = [](ModuleMessage* m, size_t uLen) {
            // The reply bit is masked out before the comparison; other commands are handed back to
            // the service.
            return (m->uCmd & ~MSG_REPLY) == CMD_NODE_STAT ? uNodeStat(m, uLen) : saltrune::CONTROL_NOT_OWN;
        };
        h.eachCategory = [](const std::function<void(uint32_t)>& f) {
            for (size_t k = 0; g_pMux && k < g_pMux->hosts.size(); ++k) f(static_cast<uint32_t>(k + 1));
        };
        h.categoryOf = [](uint16_t wNode) -> int32_t { return lCategoryOfType(wNode); };
        h.sBadGuard = "BAD Magic Number";
        h.uBadGuardLevel = DIAG_STATUS;
        h.stop = vStop;
        return h;
    }());
    svc.vRun();
}

// A port that does not open ends the module: the multiplexer has nothing to carry without it.
int iOpenHostOrFail(const char* sName, int32_t lPort, const SerialSettings& s, bool bTty = false) {
    const int fd = bTty ? mux::lStartComm(lPort, s) : mux::lOpenSerial(lPort, s, sName);
    if (fd < 0) {
        // %m prints errno from the failed open, so no call that could change errno may come in
        // between.
        vVxDiagLog(DIAG_FATAL, "%s Failed to open com port%d: %m", sName, lPort);
        vFail(1);
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 0;
    FILE* fp = nullptr;
    Module_Starter(argc, argv, &fp);
    std::memset(_abDiagMask, 0, sizeof _abDiagMask);
    _pDiagMask = _abDiagMask;
    const std::vector<uint8_t> raw = saltrune::vReadModuleConfig(fp, 64 * 1024);
    saltrune::MuxManagerConfig cfg;
    saltrune::ByteReader r(raw.data(), raw.size());
    if (!saltrune::bReadFields(r, cfg)) {
        vVxDiagLog(DIAG_FATAL, "Configuration file too short (%d bytes)", static_cast<int>(raw.size()));
        vFail(1);
    }

    struct stat st{};
    // Just the presence of the file counts; its contents are not read.
    const bool bNoLinkState = ::stat(saltrune::sSysPath("/usr/saltrune/bin/NoLinkState.txt").c_str(), &st) == 0;
    if (bNoLinkState) vVxDiagLog(DIAG_STATUS, "NoLinkState.txt present");
    // Both objects are static because the control thread reaches the multiplexer through g_pMux
    // for as long as the process runs, and the multiplexer keeps a reference to io.
    static mux::SerialIo io;
    io.bLinux3xx = (cfg.uFlags & saltrune::MuxManagerConfig::FLAG_LINUX_3X) != 0;
    vVxDiagLog(DIAG_STATUS, "Linux3xx=%d", io.bLinux3xx ? 1 : 0);

    static mux::Mux m(io, cfg);
    // The host table has to exist before g_pMux is set and before the ports are opened, as the
    // descriptors are stored in it.
    m.vInitMuxTbls();
    g_pMux = &m;

    const uint8_t z = 'z';
    m.bTty = (cfg.uFlags & saltrune::MuxManagerConfig::FLAG_TTY) != 0;
    m.iSharedFd = iOpenHostOrFail("Shared Port", cfg.lPort, cfg.settings, m.bTty);
    if (m.bTty) io.iTtyFd = m.iSharedFd;
    io.vWrite(m.iSharedFd, &z, 1);

    for (size_t k = 0; k < m.hosts.size(); ++k) {
        mux::Host& h = m.hosts[k];
        char sName[24];
        std::snprintf(sName, sizeof sName, "HostPort[%d]", static_cast<int>(k));
        h.fd = iOpenHostOrFail(sName, h.cfg.lPort, h.cfg.settings);
        // Only the first spy port receives copies; further ones are opened but not written to by
        // the copying code.
        if (h.cfg.lType == mux::HOST_SPY && m.iSpyFd < 0) m.iSpyFd = h.fd;
        iVxTxFlsh(h.fd);
        io.vWrite(h.fd, &z, 1);
    }

    // Started after g_pMux is set and the ports are open, so the control thread finds a complete
    // host table.
    if (saltrune::iStartThread(CheckMessagesLocal, 0x4000) != 0) {
        vVxDiagLog(DIAG_FATAL, "Failed to start background thread: %m");
        vFail(1);
    }
    vVxDiagLog(DIAG_STATUS, "MuxManager Managing COM%d", mux::iShownCom(cfg.lPort));
    // Drops input that came in while the ports were being opened, so that it is not taken for a
    // request or a reply. The shared port is left out when it is a tty.
    for (const mux::Host& h : m.hosts) {
        mux::vSleepMs(10);
        vVxDiagLog(DIAG_STATUS, "Host[%d] on Com%d", h.cfg.lType, mux::iShownCom(h.cfg.lPort));
        iVxRxFlsh(h.fd);
        if (!m.bTty && m.iSharedFd >= 0) iVxRxFlsh(m.iSharedFd);
    }

    // A pass forwards requests first, then waits 15 ms and reads the shared line, where replies
    // are expected.
    while (!_fReconfigure) {
        m.wHandleTblRecv();
        mux::vSleepMs(15);
        m.wRecvShare();
    }
    // Main must not return, since that would end the process under the control thread; vStop ends
    // it.
    for (;;) mux::vSleepMs(55);
}
