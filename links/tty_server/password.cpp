/*
 * Asks a new client for its password and decides whether the connection may go on. iPasswordPrompt
 * sends the prompt, gathers bytes in the caller's buffer until lAnswerEnd finds a control byte or
 * the buffer is full, and gives the bytes before that end to bPasswordMatches. The result goes
 * through uUpdateRun into a small file per TCP port, so separate connections share one count of
 * wrong answers. That count sets the pause before a refused connection returns.
 */
#include "password.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <ctime>
#include <sys/socket.h>

#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/files/tty_server_config.hpp"
#include "server.hpp"

namespace tserv {

namespace {

// Every connection of a host may fail its login.
saltrune::DiagRate g_xRead("TtyServer.pwread", true);
saltrune::DiagRate g_xSelect("TtyServer.pwselect", true);
saltrune::DiagRate g_xWrong("TtyServer.pwwrong", true);
saltrune::DiagRate g_xPwTimeout("TtyServer.pwtimeout", true);
// 120 tries of 500 ms make the 60 seconds that kPrompt2 promises; the timeout log derives the same
// figure as kTries / 2, so these values change together.
constexpr int kTries = 120;
constexpr int kTryMs = 500;
constexpr char kPrompt2[] = "\nYou have 60 seconds to Enter Password ";
static_assert(sizeof kPrompt2 - 1 == 39);

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished client into
// an error return; without it SIGPIPE could end the process.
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
constexpr time_t kRunSeconds = 60;

std::string sFailPath(uint32_t uTcpPort) {
    char s[64];
    std::snprintf(s, sizeof s, "/tmp/saltrune/TtyServer%u.pwfail", uTcpPort & 0xFFFF);
    return saltrune::sSysPath(s);
}

// The run's record "count time", under a lock, so connections at the same
// moment each count.
unsigned uUpdateRun(uint32_t uTcpPort, bool bWrong) {
    const std::string path = sFailPath(uTcpPort);
    // O_NOFOLLOW refuses a symbolic link in the file's place.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Without the record a wrong answer still counts as the first of a run.
    if (fd < 0) return 1;
    unsigned n = 0;
    if (flock(fd, LOCK_EX) == 0) {
        char buf[64] = {};
        const ssize_t k = ::pread(fd, buf, sizeof buf - 1, 0);
        unsigned uOld = 0;
        long long tOld = 0;
        const time_t now = ::time(nullptr);
        // The age runs from the last recorded answer, not from the first of the run. With "3 1000"
        // in the file, a wrong answer at 1059 gives 4, at 1060 it gives 1. A record from the
        // future, after the clock was set back, is ignored too.
        if (k > 0 && std::sscanf(buf, "%u %lld", &uOld, &tOld) == 2 && now >= tOld && now - tOld < kRunSeconds)
            n = uOld;
        n = bWrong ? n + 1 : 0;
        const int w = std::snprintf(buf, sizeof buf, "%u %lld\n", n, static_cast<long long>(now));
        // Emptied first, so a shorter record leaves no digits of a longer one behind it.
        if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, buf, static_cast<size_t>(w), 0) < 0) {
        }
        flock(fd, LOCK_UN);
    }
    ::close(fd);
    // A wrong answer still at 0 here means the lock failed; it is reported as a run of 1.
    return bWrong && n == 0 ? 1 : n;
}

}  // namespace

unsigned uNoteWrongPassword(uint32_t uTcpPort) { return uUpdateRun(uTcpPort, true); }

void vNoteRightPassword(uint32_t uTcpPort) { uUpdateRun(uTcpPort, false); }

long lAnswerEnd(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] < 0x20) return static_cast<long>(i);
    return -1;
}

bool bPasswordMatches(const char* acPassword, const uint8_t* p, size_t n) {
    const size_t uLen = strnlen(acPassword, saltrune::TtyServerFile::PASSWORD);
    // Compared whole, so the time taken tells nothing of how much was right.
    uint8_t diff = static_cast<uint8_t>(uLen != n);
    // The loop runs over the stored length and takes a missing answer byte as 0, so a short answer
    // is never read past its n bytes. The length difference is already in diff.
    for (size_t i = 0; i < uLen; ++i) diff |= static_cast<uint8_t>(acPassword[i] ^ (i < n ? p[i] : 0));
    return diff == 0;
}

int iPasswordPrompt(int iSock, const char* acPassword, int iPorts, uint8_t* pBuf, size_t uSize, size_t* puRest,
                    uint32_t uTcpPort) {
    *puRest = 0;
    char s1[64];
    const int k1 = std::snprintf(s1, sizeof s1, "\nKestrow Terminal Server for %d ports", iPorts);
    if (!bSendAll(iSock, s1, static_cast<size_t>(k1)) || !bSendAll(iSock, kPrompt2, sizeof kPrompt2 - 1)) {
        saltrune::vDiagLogRated(g_xRead, DIAG_STATUS, "Socket Read problem %m");
        return 9;
    }
    size_t n = 0;
    // Every wake-up uses up a try, also one that brought a single byte or a signal, so 60 seconds
    // is the upper bound of the waiting, not a guaranteed time.
    for (int t = 0; t < kTries; ++t) {
        pollfd p{iSock, POLLIN | POLLPRI, 0};
        const int r = ::poll(&p, 1, kTryMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            saltrune::vDiagLogRated(g_xSelect, DIAG_STATUS, "Socket select Problem %m");
            vSleepMs(100);
            return 5;
        }
        if (r == 0) continue;
        // POLLHUP is left out on purpose of this test: recv below then delivers what is still
        // queued, or 0 for the close.
        if (p.revents & (POLLPRI | POLLERR | POLLNVAL)) {
            vVxDiagLog(DIAG_DISPLAY, "Event 0x%x detected in Socket %d", p.revents, iSock);
            return 6;
        }
        const ssize_t k = ::recv(iSock, pBuf + n, uSize - n, MSG_DONTWAIT);
        if (k < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            saltrune::vDiagLogRated(g_xRead, DIAG_STATUS, "Socket Read problem %m");
            return 9;
        }
        if (k == 0) {
            // The client left before answering.
            saltrune::vDiagLogRated(g_xRead, DIAG_STATUS, "Socket Read problem: closed by the client");
            return 9;
        }
        n += static_cast<size_t>(k);
        const long e = lAnswerEnd(pBuf, n);
        // A full buffer without an end byte falls through with e at -1 and counts as a wrong
        // answer.
        if (e < 0 && n < uSize) continue;
        const bool bOk = e >= 0 && bPasswordMatches(acPassword, pBuf, static_cast<size_t>(e));
        size_t uRest = 0;
        if (bOk) {
            // What follows the answer (past the end of its line) is data.
            size_t i = static_cast<size_t>(e) + 1;
            // A line may end in CR LF or CR NUL, and the second byte is no data. For "abc\r\nXY" e
            // is 3, i goes from 4 to 5, and uRest is 2.
            if (pBuf[e] == '\r' && i < n && (pBuf[i] == '\n' || pBuf[i] == 0)) ++i;
            uRest = n - i;
            std::memmove(pBuf, pBuf + i, uRest);
        }
        std::memset(pBuf + uRest, 0, n - uRest);  // the typed text goes nowhere else
        if (bOk) {
            *puRest = uRest;
            vNoteRightPassword(uTcpPort);
            return 0;
        }
        const unsigned uRun = uNoteWrongPassword(uTcpPort);
        const long lPause = lWrongPasswordPause(uRun);
        saltrune::vDiagLogRated(g_xWrong, DIAG_STATUS, "Incorrect password typed (%u in a row); closing in %ld ms", uRun, lPause);
        // The pause comes before the return, so the client's connection stays occupied while it
        // lasts.
        vSleepMs(lPause);
        return 7;
    }
    saltrune::vDiagLogRated(g_xPwTimeout, DIAG_STATUS, "Timeout on Password %d Seconds", kTries / 2);
    return 8;
}

}  // namespace tserv
