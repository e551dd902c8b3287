// A minimal module for the process tests: it starts like every module,
// reads nothing but the header of its file, runs the library's control
// thread and answers type-2000 requests with their first payload word.
// Started under a name containing "Poller" (or with PROBE_NO_CONFIG) it acts
// as a master does: registered only, taking every CMD_CONFIGURE in its loop.
// Configured with a TCP daemon's file, each child serves its one connection
// as an echo of lines prefixed with the child's registered name.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "saltrune/files/config_header.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/tcp_daemon.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 2.5 $";

static uint8_t _abDiagMask[DIAG_MASK_BYTES];

// One configuration file per RTU, as the masters take them.
static void vTakeConfiguration(size_t uLen) {
    saltrune::ByteReader r = _pMsg->received(uLen);
    const std::string path(r.sCString());
    FILE* f = r.bOk() ? std::fopen(path.c_str(), "rb") : nullptr;
    ModuleConfigHeader h;
    const bool ok = f && saltrune::bReadConfigHeader(f, h) && h.bAccepts(_uVersion, _uRevision);
    if (f) std::fclose(f);
    vVxDiagLog(DIAG_STATUS, "%s %s", ok ? "Configured" : "Refused", path.c_str());
    const int iTo = saltrune::iMakeReply(_pMsg, _iMyMSQID);
    saltrune::iMsgSend(iTo, _pMsg, CONFIG_REPLY_LEN);
}

static bool bSendAll(int sock, const std::string& s) {
    for (size_t done = 0; done < s.size();) {
        const ssize_t n = send(sock, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A daemon child: echoes each line, prefixed with "<name>: ", until the peer
// closes; a line longer than kLineMax is echoed in pieces.
static int iServeConnection(int sock, FILE* fp) {
    constexpr size_t kLineMax = 1024;
    const std::string name = saltrune::sServiceName();
    vVxDiagLog(DIAG_STATUS, "Serving connection as %s", name.c_str());
    vVxDiagLog(DIAG_STATUS, "Config data at offset %ld", fp ? std::ftell(fp) : -1L);
    // PROBE_IGNORE_TERM: a child that will not stop when asked.
    if (std::getenv("PROBE_IGNORE_TERM")) std::signal(SIGTERM, SIG_IGN);
    if (saltrune::iStartThread(CheckMessages) != 0) vVxDiagLog(DIAG_FATAL, "Failed to start background thread.");
    std::string pending;
    char buf[512];
    for (;;) {
        const ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        bool ok = true;
        for (size_t nl; ok && (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
            ok = bSendAll(sock, name + ": " + pending.substr(0, nl + 1));
        if (ok && pending.size() > kLineMax) {
            ok = bSendAll(sock, name + ": " + pending + "\n");
            pending.clear();
        }
        if (!ok) break;
    }
    close(sock);
    if (fp) std::fclose(fp);
    vVxDiagLog(DIAG_STATUS, "Connection closed");
    saltrune::iQueueRemove(_iMyMSQID);
    return 0;
}

// A request private to the tests (a code no module uses): int32 channel, then a name; the answer is
// what MSQID_Find_Channel gives for them.
static constexpr uint32_t PROBE_CMD_FIND_CHANNEL = 0x3F01;

static int32_t iFindInChannel(size_t uLen) {
    saltrune::ByteReader r = _pMsg->received(uLen);
    const int32_t channel = r.i32();
    const std::string name(r.sCString());
    return r.bOk() ? MSQID_Find_Channel(channel, name.c_str()) : -1;
}

int main(int argc, char** argv) {
    _pDiagMask = _abDiagMask;
    FILE* fp = nullptr;
    // PROBE_NO_CONFIG: register only, as the masters do.
    const bool bNoConfig = std::getenv("PROBE_NO_CONFIG") != nullptr || std::strstr(argv[0], "Poller") != nullptr;
    const int sock = Module_Starter(argc, argv, bNoConfig ? nullptr : &fp);
    if (sock > 0) return iServeConnection(sock, fp);
    vVxDiagLog(DIAG_STATUS, "Probe running, queue %d", _iMyMSQID);

    if (saltrune::iStartThread(CheckMessages) != 0) {
        vVxDiagLog(DIAG_FATAL, "Failed to start background thread.");
        saltrune::iQueueRemove(_iMyMSQID);
        return 1;
    }
    // PROBE_FIND=name: look the name up at the root, as modules do at start.
    if (const char* name = std::getenv("PROBE_FIND"))
        vVxDiagLog(DIAG_STATUS, "Found %s at %d", name, MSQID_Find_Root(name));

    while (!_fReconfigure) {
        ssize_t n = saltrune::lMsgRecv(_iMyMSQID, _pMsg, MSG_TEXT_MAX, MT_MAIN_LOOP);
        saltrune::vDrainSignalLog();
        if (n < 0) {
            if (saltrune::bQueueGone(errno)) break;
            continue;
        }
        if (_fReconfigure) break;
        if ((_pMsg->uCmd & MSG_REPLY) || _pMsg->iReplyId == -1) continue;
        if (_pMsg->lType == MT_CONFIGURE && _pMsg->uCmd == CMD_CONFIGURE) {
            vTakeConfiguration(static_cast<size_t>(n));
            continue;
        }
        if (_pMsg->lType != MT_REQUEST) continue;
        int32_t w = _pMsg->iWord0();
        if (_pMsg->uCmd == PROBE_CMD_FIND_CHANNEL) w = iFindInChannel(static_cast<size_t>(n));
        const int iTo = saltrune::iMakeReply(_pMsg, _iMyMSQID);
        _pMsg->vSetWord0(w);
        saltrune::iMsgSend(iTo, _pMsg, uSendLen(4));
    }
    if (fp) std::fclose(fp);
    // A stop in progress belongs to the control thread, which ends the process.
    while (_fReconfigure) pause();
    vVxDiagLog(DIAG_DISPLAY, "Exiting");
    return 0;
}
