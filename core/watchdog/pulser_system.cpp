// Small system helpers of the pulser: shell commands on mapped paths,
// sleeps that survive the alarm, and the bounded send to the supervisor.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/paths.hpp"
#include "watchdog.hpp"

using namespace saltrune;

namespace {
// Longest wait for room in the supervisor's queue.
constexpr unsigned kSendWaitMs = 10000;
constexpr unsigned kSendRetryMs = 20;
}  // namespace

std::string sQ(std::string_view sAbsolute) { return sShellQuote(sSysPath(sAbsolute)); }

// iRunShell holds the reaping while its shell runs, so the status is ours.
int iShell(const std::string& sCommand) { return iRunShell(sCommand); }

bool bPathExists(std::string_view sAbsolute) { return access(sSysPath(sAbsolute).c_str(), F_OK) == 0; }

long lFileSize(std::string_view sAbsolute) {
    struct stat st;
    if (stat(sSysPath(sAbsolute).c_str(), &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

void vSleepMs(unsigned uMs) {
    timespec t{static_cast<time_t>(uMs / 1000), static_cast<long>(uMs % 1000) * 1000000L};
    // The alarm and ended children interrupt sleeps; finish the rest.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void vCoreDumpsOff() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

size_t uBuildCoreText(ModuleMessage* m, uint32_t uCmd, uint32_t uGuard, const std::string& sText) {
    const size_t need = MSG_LEN_BASE + sText.size() + 1;
    const size_t len = std::max(CORE_TEXT_LEN, need);
    if (len > MSG_TEXT_MAX) {
        vVxDiagLog(DIAG_ERROR, "Command too long for a message: %s", sText.c_str());
        return 0;
    }
    m->uCmd = uCmd;
    m->iReplyId = _iMyMSQID;
    std::memset(m->abData, 0, len - MSG_HEAD_LEN);
    ByteWriter w(m->abData, len - MSG_HEAD_LEN);
    w.u32(uGuard);
    w.sCString(sText);
    return len;
}

int iSendWaiting(int iQid, const ModuleMessage* m, size_t uLen) {
    for (unsigned waited = 0;; waited += kSendRetryMs) {
        if (iMsgSend(iQid, m, uLen) == 0) return 0;
        if (errno != EAGAIN || waited >= kSendWaitMs) return -1;
        if (waited % 200 == 0) vFeedDevice();
        vSleepMs(kSendRetryMs);
    }
}

void vEndPulser(int iStatus) {
    std::fflush(nullptr);
    _exit(iStatus);
}
