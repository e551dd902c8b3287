// XferTool: sends one file to, or receives a batch of files from, a
// terminal program at the other end of a serial line, by YMODEM.
//
// Exit status: 0 after a good transfer; 1 to 11 for a failed one (the
// result code -601 to -611 less 600, negated); 64 when the command line asks
// for no transfer or holds a value the tool cannot take; 255 when the line
// cannot be opened.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "char_layer.hpp"
#include "debug_log.hpp"
#include "line_modes.hpp"
#include "options.hpp"
#include "saltrune/sys_path.hpp"
#include "transfer.hpp"

namespace {

constexpr int kExitNoTransfer = 64;
constexpr int kExitNoLine = 255;

void vSay(const char* p) {
    const ssize_t w = ::write(STDERR_FILENO, p, std::strlen(p));
    (void)w;
}

// Logs and goes on; the handler stays in place.
void plumber(int iSig) {
    if (iSig == SIGPIPE) {
        vSay(" Plumber : Broken pipe\n");
        static const char kLine[] = "BROKEN PIPE";
        xfer::vCommDbg(kLine, sizeof kLine - 1);
    }
}

// A transfer asked to stop ends as a cancelled one: CANs to the peer, no
// partial file, the line given back.
void vStopRequest(int) { xfer::gbStopRequested = 1; }

void vCatch(int iSig, void (*fn)(int)) {
    struct sigaction sa{};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sigaction(iSig, &sa, nullptr);
}

int iExitStatus(int16_t wResult) { return wResult == xfer::XFER_OK ? 0 : -wResult - 600; }

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);  // on the login terminal stdout is the line too
    for (int s : {SIGPIPE, SIGABRT, SIGALRM}) vCatch(s, plumber);
    for (int s : {SIGHUP, SIGINT, SIGTERM}) vCatch(s, vStopRequest);

    xfer::Tca tca;
    std::string sOut;
    const bool bUsable = xfer::SetupParam(argc, argv, tca, sOut);
    std::fputs(sOut.c_str(), stdout);
    if (!bUsable) return kExitNoTransfer;

    const std::string sDebugPath = saltrune::sSysPath(tca.sDebugPath);
    const int iDebug = xfer::iDebugOpen(sDebugPath, tca.dbgflg);
    std::printf("%s=%d\n", sDebugPath.c_str(), iDebug);

    xfer::LineSetup line;
    if (xfer::iOpenLine(tca, line) < 0) {
        xfer::vDebugClose();
        return kExitNoLine;
    }
    int iStatus = kExitNoTransfer;
    {
        xfer::FdLine fdLine(line.iIn, line.iOut);
        xfer::vStarting(tca, fdLine);
        if (line.bTerminal) {
            xfer::iRunStty({"clocal", "cread", "raw", "-echo", "-icanon", "min", "0", "time", "1"});
            xfer::iRunStty({"-echo", "-icanon", "min", "0", "time", "1"});
        }
        if (tca.bSend)
            iStatus = iExitStatus(xfer::wYmodemSend(fdLine, tca.sFileName));
        else if (tca.bGet)
            iStatus = iExitStatus(xfer::wYmodemReceive(fdLine));
    }

    if (line.bTerminal) xfer::iRunStty({"sane"});
    if (xfer::iDebugHandle() >= 0) {
        xfer::vVxDiagLog(1, false, "XferTool1.0 (%d) Stopping ", static_cast<int>(getpid()));
        xfer::vDebugClose();
    }
    xfer::vCloseLine(line);
    return iStatus;
}
