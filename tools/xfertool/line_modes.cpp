#include "line_modes.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "debug_log.hpp"
#include "saltrune/serial/obn_termios.hpp"
#include "saltrune/serial/start_comm.hpp"
#include "saltrune/sys_path.hpp"

extern char** environ;

namespace xfer {

namespace {

constexpr auto kSttyBound = std::chrono::seconds(5);
constexpr auto kDrainBound = std::chrono::seconds(2);
constexpr char kStarting[] = "STARTING";

// Gives what is still queued for the line a bounded time to leave, then
// drops the rest: close would otherwise wait for a port that never sends
// (no device behind it, flow stopped) and no stop request could end the tool.
void vDrainBounded(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kDrainBound;
    int iQueued = 0;
    while (!gbStopRequested && ::ioctl(fd, TIOCOUTQ, &iQueued) == 0 && iQueued > 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::ioctl(fd, TIOCOUTQ, &iQueued) == 0 && iQueued > 0) tcflush(fd, TCOFLUSH);
}

}  // namespace

SerialSettings tObnSettings(int baud, int iParity, int iBits) {
    SerialSettings s;
    s.baud = static_cast<uint32_t>(baud < 0 ? 0 : baud);
    s.stop = 1;
    s.word = iBits;
    s.parenb = iParity != 0 ? 1 : 0;
    s.pareven = iParity == 1 ? 1 : 0;
    // Not the parity-enable copy of the old record: in this settings record
    // the third word is stick parity, which would turn EVEN into space parity.
    s.parstick = 0;
    s.mode = 2;
    s.w_up = 100;
    s.w_down = 100;
    return s;
}

int StartObnComm(const char* pDevice, int baud, int iParity, int iBits, bool bDebug) {
    const int fd = ::open(pDevice, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (bDebug) {
            const int e = errno;
            std::printf("\nERROR: %d could not open %s ", e, pDevice);
            errno = e;
            std::perror(" RuvirAri ");
        }
        return -1;
    }
    const SerialSettings s = tObnSettings(baud, iParity, iBits);
    if (iObnConfigure(fd, &s) < 0) {
        if (bDebug) std::printf("\nCould not alter %s paramters ", pDevice);
        ::close(fd);
        return -1;
    }
    return fd;
}

void vStarting(const Tca& tca, XferLine& line) {
    // Not before a reception: its 'G' asks a sender already listening for
    // YMODEM-g, streaming without acknowledgements, which this receiver
    // does not speak (errors would go unrepaired).
    const bool bReceiving = tca.bGet && !tca.bSend;
    if (!bReceiving) line.wVxBlkTx(reinterpret_cast<const uint8_t*>(kStarting), sizeof kStarting - 1);
}

int iOpenLine(const Tca& tca, LineSetup& line) {
    line = LineSetup{};
    if (tca.bVt) {
        line.bTerminal = true;
        line.iIn = STDIN_FILENO;
        line.iOut = STDOUT_FILENO;
        return 0;
    }
    const std::string sDevice = saltrune::sSysPath(tca.sDevice);
    int fd;
    if (tca.bObn) {
        fd = StartObnComm(sDevice.c_str(), tca.baud, tca.iParity, tca.iBits, tca.dbgflg);
    } else {
        fd = saltrune::startcomm(sDevice.c_str(), tca.baud, tca.iParity, tca.iBits, line.old_io, tca.dbgflg);
        line.bTtyS = fd >= 0;
    }
    if (fd < 0) {
        vVxDiagLog(0, false, "ERROR opening %s ", sDevice.c_str());
        return -1;
    }
    line.iIn = line.iOut = fd;
    return 0;
}

void vCloseLine(LineSetup& line) {
    if (line.bTerminal) {
        line = LineSetup{};
        return;
    }
    if (line.iIn >= 0) vDrainBounded(line.iIn);
    if (line.bTtyS)
        saltrune::endcomm(line.iIn, line.old_io);
    else if (line.iIn >= 0)
        ::close(line.iIn);
    line = LineSetup{};
}

int iRunStty(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string sName = "stty";
    argv.push_back(sName.data());
    std::vector<std::string> copy(args);
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "stty", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + kSttyBound;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace xfer
