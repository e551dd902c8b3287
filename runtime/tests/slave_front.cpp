// A Modbus TCP front end for the slave engine, for the process tests and
// the benchmark. Configuration file (after the version header 1, 1):
// uint32 TCP port (0: any free port), uint32 mode flags, uint32 attachment
// bytes, then the 8-byte attachment records. It logs "Listening on port %d"
// and serves each request with iPollResp, one at a time.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "mbap_frame.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/slave_engine.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

static uint8_t _abDiagMask[DIAG_MASK_BYTES];

namespace {

struct FrontConfig {
    uint32_t uPort = 0;
    int32_t lMode = 0;
    std::vector<SlaveAttach> atts;
};

bool bReadConfig(FILE* fp, FrontConfig& c) {
    std::vector<uint8_t> raw(64 * 1024);
    const size_t n = fp ? std::fread(raw.data(), 1, raw.size(), fp) : 0;
    saltrune::ByteReader r(raw.data(), n);
    c.uPort = r.u32();
    c.lMode = r.i32();
    if (!r.bOk() || c.uPort > 65535) return false;
    return bReadAttachList(r, c.atts);
}

bool bSendAll(int sock, const std::vector<uint8_t>& b) {
    for (size_t done = 0; done < b.size();) {
        const ssize_t n = send(sock, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

struct Connection {
    int sock = -1;
    mbap::Receiver rx;
};

// Serves every whole frame that has arrived; false when the link must close.
bool bServe(Connection& c, FrontConfig& cfg) {
    mbap::Frame f;
    while (c.rx.bNext(f)) {
        uint8_t buf[SLAVE_BUF_SIZE] = {0};
        buf[0] = f.bUnit;
        std::memcpy(buf + 1, f.pdu.data(), f.pdu.size());
        const int n = iPollResp(buf, cfg.atts.data(), cfg.lMode, static_cast<int>(f.pdu.size() + 1));
        if (n < 0) vVxDiagLog(DIAG_STATUS, "Parse Error");
        if (n <= 1) continue;
        buf[0] = f.bUnit;
        if (!bSendAll(c.sock, mbap::vEncode(f.uTid, f.bUnit, buf + 1, static_cast<size_t>(n - 1)))) return false;
    }
    if (c.rx.eState() == mbap::State::Broken) {
        vVxDiagLog(DIAG_ERROR, "Bad MBAP header, closing connection");
        return false;
    }
    return true;
}

int iListen(uint32_t uPort) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(uPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        const int e = errno;  // for the caller's line
        close(s);
        errno = e;
        return -1;
    }
    vVxDiagLog(DIAG_STATUS, "Listening on port %d", ntohs(a.sin_port));
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    _pDiagMask = _abDiagMask;
    FILE* fp = nullptr;
    Module_Starter(argc, argv, &fp);
    FrontConfig cfg;
    const bool ok = bReadConfig(fp, cfg);
    if (fp) std::fclose(fp);
    if (!ok) {
        vVxDiagLog(DIAG_FATAL, "Bad slave front configuration");
        saltrune::iQueueRemove(_iMyMSQID);
        return 1;
    }
    _fBigEndian = (cfg.lMode & SLAVE_MODE_BIG_ENDIAN) ? 1 : 0;
    vSetErrMode(cfg.lMode);
    if (saltrune::iStartThread(CheckMessages) != 0) {
        vVxDiagLog(DIAG_FATAL, "Failed to start background thread.");
        saltrune::iQueueRemove(_iMyMSQID);
        return 1;
    }
    const int lsock = iListen(cfg.uPort);
    if (lsock < 0) {
        vVxDiagLog(DIAG_FATAL, "Cannot listen on port %u: %m", cfg.uPort);
        saltrune::iQueueRemove(_iMyMSQID);
        return 1;
    }
    std::vector<Connection> conns;
    while (!_fReconfigure) {
        std::vector<pollfd> fds{{lsock, POLLIN, 0}};
        for (auto& c : conns) fds.push_back({c.sock, POLLIN, 0});
        const int rc = poll(fds.data(), fds.size(), 200);
        saltrune::vDrainSignalLog();
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int s = accept(lsock, nullptr, nullptr);
            if (s >= 0) conns.push_back(Connection{s, {}});
        }
        for (size_t k = 1; k < fds.size(); ++k) {
            if (!fds[k].revents) continue;
            Connection& c = conns[k - 1];
            uint8_t chunk[512];
            const ssize_t n = recv(c.sock, chunk, sizeof chunk, 0);
            bool keep = n > 0;
            if (keep) {
                c.rx.vFeed(chunk, static_cast<size_t>(n));
                keep = bServe(c, cfg);
            } else if (n < 0 && errno == EINTR) {
                keep = true;
            }
            if (!keep) {
                close(c.sock);
                c.sock = -1;
            }
        }
        std::erase_if(conns, [](const Connection& c) { return c.sock < 0; });
    }
    for (auto& c : conns) close(c.sock);
    close(lsock);
    saltrune::iQueueRemove(_iMyMSQID);
    vVxDiagLog(DIAG_STATUS, "Exiting");
    return 0;
}
