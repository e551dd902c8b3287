// MbTcpSlaved: the network Modbus slave. The library's TCP-daemon start-up
// listens and forks; this program runs in each connection process, takes
// requests in MBAP or RTU-over-TCP framing and answers them through the
// slave engine.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "net_slave.hpp"
#include "saltrune/control.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/sigpipe.hpp"
#include "saltrune/slave_engine.hpp"
#include "saltrune/files/slave_tcp_config.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.18 $";

static uint8_t _abDiagMask[DIAG_MASK_BYTES];

namespace {

using saltrune::lUsedSignal;  // SIGPIPE, noted by the runtime's handler
int _iSocket = -1;
uint32_t _uLocalIp = 0;
uint32_t _uPeerIp = 0;
std::vector<SlaveAttach> _atts;
mbtcp::Counters _stats;
mbtcp::LocalClock _clock;
constexpr size_t CONFIG_READ_MAX = 64 * 1024;
// Lines each connection causes, one a minute per kind however many peers
// come and go.
saltrune::DiagRate xRate_closed("MbTcpSlaved.closed", true);
saltrune::DiagRate xRate_closing("MbTcpSlaved.closing", true);
saltrune::DiagRate xRate_monitoring("MbTcpSlaved.connection", true);
saltrune::DiagRate xRate_parse("MbTcpSlaved.parse", true);

void vSleepMs(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void vExit(int status) {
    std::fflush(nullptr);
    _exit(status);
}

[[noreturn]] void vFatal(const char* sText) {
    vVxDiagLog(DIAG_FATAL, "%s", sText);
    saltrune::iQueueRemove(_iMyMSQID);
    vExit(1);
}

[[noreturn]] void vStopSlave(ModuleMessage* m) {
    _fReconfigure = 0xFF;
    vVxDiagLog(DIAG_DISPLAY, "Preparing to Terminate");
    sleep(2);
    MSQID_Free_Buffer(m);
    saltrune::iQueueRemove(_iMyMSQID);
    vVxDiagLog(DIAG_DISPLAY, "Exiting");
    vExit(0);
}

void* CheckMessagesLocal(void*) {
    static const saltrune::ControlService svc([] {
        saltrune::ControlHooks h;
        h.modStat = [](ModuleMessage* m) {
            return mbtcp::uStatusReply(m, static_cast<int32_t>(_lDiagLevel), _stats, _atts.data(), _uLocalIp,
                                       _uPeerIp);
        };
        h.sBadGuard = "Invalid Magic Number";
        h.stop = vStopSlave;
        return h;
    }());
    svc.vRun();
}

bool bReadConfig(FILE* fp, saltrune::ModbusTcpSlaveConfig& cfg) {
    std::vector<uint8_t> raw(CONFIG_READ_MAX);
    const size_t n = fp ? std::fread(raw.data(), 1, raw.size(), fp) : 0;
    saltrune::ByteReader r(raw.data(), n);
    return cfg.bReadAfterPort(r);
}

// An orderly close by the peer has no errno of its own: it is named as
// such. A host ending its connection is the normal end of one, so that is a
// status line (limited: many hosts connect once per poll); everything else
// that ends a connection is an error.
[[noreturn]] void vCloseConnection(bool bPeerClosed = false) {
    char sPeer[INET_ADDRSTRLEN] = "?";
    const int e = errno;
    inet_ntop(AF_INET, &_uPeerIp, sPeer, sizeof sPeer);
    errno = e;
    if (bPeerClosed)
        saltrune::vDiagLogRated(xRate_closed, DIAG_DISPLAY, "Connection to %s closing: closed by the peer", sPeer);
    else
        saltrune::vDiagLogRated(xRate_closing, DIAG_ERROR, "Connection to %s closing: %m", sPeer);
    shutdown(_iSocket, SHUT_RDWR);
    close(_iSocket);
    // The control thread ends the process as soon as it is between requests:
    // the daemon's slot is free again for the host's next connection.
    saltrune::vEndRemovingOwnQueue(0, 100);
}

}  // namespace

int main(int argc, char** argv) {
    _pDiagMask = _abDiagMask;
    // SIGPIPE: noted for the request loop, which logs it and closes.
    saltrune::iInstallSigPipeHandler();

    FILE* fp = nullptr;
    _iSocket = Module_Starter(argc, argv, &fp);
    vVxDiagLog(DIAG_DUMP, "Starting process from daemon.");
    int iType = 0;
    socklen_t tl = sizeof iType;
    if (_iSocket < 0 || getsockopt(_iSocket, SOL_SOCKET, SO_TYPE, &iType, &tl) != 0) {
        if (fp) std::fclose(fp);
        vFatal("Not started as a connection of a TCP daemon");
    }

    saltrune::ModbusTcpSlaveConfig cfg;
    const bool ok = bReadConfig(fp, cfg);
    if (fp) std::fclose(fp);
    if (!ok) vFatal("Attachment list allocation failed: bad configuration record");

    mbtcp::Link link;
    link.iSock = _iSocket;
    link.uIdleSeconds = cfg.uIdleSeconds;
    link.bMbap = (cfg.uFlags & saltrune::ModbusTcpSlaveConfig::FLAG_MBAP) != 0;
    const int32_t lFlags = static_cast<int32_t>(cfg.uFlags);
    vSetErrMode(lFlags);
    if (cfg.uFlags & saltrune::ModbusTcpSlaveConfig::FLAG_BIG_ENDIAN) {
        _fBigEndian = 1;
        vVxDiagLog(DIAG_STATUS, "Big Endian (Flags=%x)", cfg.uFlags);
    }
    _atts = vAttachTable(cfg.atts);

    sockaddr_in sa4{};
    socklen_t sl = sizeof sa4;
    if (getsockname(_iSocket, reinterpret_cast<sockaddr*>(&sa4), &sl) == 0) _uLocalIp = sa4.sin_addr.s_addr;
    sl = sizeof sa4;
    if (getpeername(_iSocket, reinterpret_cast<sockaddr*>(&sa4), &sl) == 0) _uPeerIp = sa4.sin_addr.s_addr;

    if (saltrune::iStartThread(CheckMessagesLocal, 0x4000) != 0) vFatal("Failed to start background thread.");
    saltrune::vDiagLogRated(xRate_monitoring, DIAG_DISPLAY, "Monitoring net slave");

    static uint8_t buf[mbtcp::BUF_SIZE];
    mbtcp::SocketIo io(_iSocket);  // keeps the socket's receive time-out between requests
    while (!_fReconfigure) {
        std::memset(buf, 0, sizeof buf);
        const int n = mbtcp::iRecvMsg(link, io, _atts.data(), buf);
        saltrune::vDrainSignalLog();
        if (lUsedSignal) {
            vVxDiagLog(DIAG_STATUS, "Detected SIGPIPE");
            errno = EPIPE;  // the closing line's reason, whatever ran last
            vCloseConnection();
        }
        if (n < 0) vCloseConnection(link.bPeerClosed);
        if (n == 0 || _fReconfigure) continue;

        const uint8_t bAddr = buf[0];
        const uint8_t bFunction = buf[1];
        _pMsg->iReplyId = _iMyMSQID;
        const int r = iPollResp(buf, _atts.data(), lFlags, n);
        if (r == 0) {
            _stats.vPoll(_clock.lNow());
            continue;
        }
        std::vector<uint8_t> out;
        if (r < 0) {
            saltrune::vDiagLogRated(xRate_parse, DIAG_ERROR, "Parse Error");
            out = mbtcp::vEngineErrorAnswer(link, bAddr, bFunction);
        } else {
            _stats.vPoll(_clock.lNow());
            buf[0] = bAddr;
            out = mbtcp::vFrameAnswer(link, buf, static_cast<size_t>(r));
        }
        if (!mbtcp::bSendAll(_iSocket, out.data(), out.size())) vCloseConnection();
        if (lUsedSignal) {
            errno = EPIPE;
            vCloseConnection();
        }
        if (r > 0) ++_stats.lRespSent;
        if (link.bMbap) {
            const uint8_t* h = link.abPreamble;
            vVxDiagLog(DIAG_DISPLAY, "Sending %d <%02x %02x %02x %02x %02x %02x>", static_cast<int>(out.size()), h[0],
                       h[1], h[2], h[3], h[4], h[5]);
        } else {
            vVxDiagLog(DIAG_DISPLAY, "Sending %d", static_cast<int>(out.size()));
        }
        vVxDiagHex(DIAG_DUMP, out.data(), static_cast<uint16_t>(out.size()));
    }
    close(_iSocket);
    for (;;) vSleepMs(10);
}
