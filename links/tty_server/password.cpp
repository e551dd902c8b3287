#include "password.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "saltrune/diag.hpp"
#include "saltrune/tty_server_config.hpp"
#include "server.hpp"

namespace tserv {

namespace {
constexpr int kTries = 120;
constexpr int kTryMs = 500;
constexpr char kPrompt2[] = "\nYou have 60 seconds to Enter Password ";
static_assert(sizeof kPrompt2 - 1 == 39);

bool bSendAll(int iSock, const char* p, size_t n) {
    while (n) {
        const ssize_t k = ::send(iSock, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}
}  // namespace

long lAnswerEnd(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] < 0x20) return static_cast<long>(i);
    return -1;
}

bool bPasswordMatches(const char* acPassword, const uint8_t* p, size_t n) {
    const size_t uLen = strnlen(acPassword, saltrune::TtyServerFile::PASSWORD);
    // Compared whole, so the time taken tells nothing of how much was right.
    uint8_t diff = static_cast<uint8_t>(uLen != n);
    for (size_t i = 0; i < uLen; ++i) diff |= static_cast<uint8_t>(acPassword[i] ^ (i < n ? p[i] : 0));
    return diff == 0;
}

int iPasswordPrompt(int iSock, const char* acPassword, int iPorts, uint8_t* pBuf, size_t uSize, size_t* puRest) {
    *puRest = 0;
    char s1[64];
    const int k1 = std::snprintf(s1, sizeof s1, "\nKestrow Terminal Server for %d ports", iPorts);
    if (!bSendAll(iSock, s1, static_cast<size_t>(k1)) || !bSendAll(iSock, kPrompt2, sizeof kPrompt2 - 1)) {
        vVxDiagLog(DIAG_STATUS, "Socket Read problem %m");
        return 9;
    }
    size_t n = 0;
    for (int t = 0; t < kTries; ++t) {
        pollfd p{iSock, POLLIN | POLLPRI, 0};
        const int r = ::poll(&p, 1, kTryMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            vVxDiagLog(DIAG_STATUS, "Socket select Problem %m");
            vSleepMs(100);
            return 5;
        }
        if (r == 0) continue;
        if (p.revents & (POLLPRI | POLLERR | POLLNVAL)) {
            vVxDiagLog(DIAG_DISPLAY, "Event 0x%x detected in Socket %d", p.revents, iSock);
            return 6;
        }
        const ssize_t k = ::recv(iSock, pBuf + n, uSize - n, MSG_DONTWAIT);
        if (k < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            vVxDiagLog(DIAG_STATUS, "Socket Read problem %m");
            return 9;
        }
        if (k == 0) {
            // The client left before answering.
            vVxDiagLog(DIAG_STATUS, "Socket Read problem: closed by the client");
            return 9;
        }
        n += static_cast<size_t>(k);
        const long e = lAnswerEnd(pBuf, n);
        if (e < 0 && n < uSize) continue;
        const bool bOk = e >= 0 && bPasswordMatches(acPassword, pBuf, static_cast<size_t>(e));
        size_t uRest = 0;
        if (bOk) {
            // What follows the answer (past the end of its line) is data.
            size_t i = static_cast<size_t>(e) + 1;
            if (pBuf[e] == '\r' && i < n && (pBuf[i] == '\n' || pBuf[i] == 0)) ++i;
            uRest = n - i;
            std::memmove(pBuf, pBuf + i, uRest);
        }
        std::memset(pBuf + uRest, 0, n - uRest);  // the typed text goes nowhere else
        if (bOk) {
            *puRest = uRest;
            return 0;
        }
        vVxDiagLog(DIAG_STATUS, "Incorrect password typed; closing");
        vSleepMs(WRONG_PASSWORD_PAUSE_MS);
        return 7;
    }
    vVxDiagLog(DIAG_STATUS, "Timeout on Password %d Seconds", kTries / 2);
    return 8;
}

}  // namespace tserv
