/*
 * Connects the monitor to the real machine: the AT port through one of two drivers, the message
 * queues, the clock and sleeping. bOpenPort chooses the driver by modem family and records it in
 * bObn_, which later decides how the handle is read and closed. vFindQueues has to run before
 * database traffic, since channel look-ups give 0 until it has filled the table. lExitNow cuts
 * sleeps and the search loops short so that a stop is not held up. The destructor closes just the
 * port; the queue and its buffer are released by vRemoveQueue.
 */
#include "cellular/monitor/system_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wall_clock.hpp"

namespace saltrune::cellmon {

volatile std::sig_atomic_t lExitNow = 0;

namespace {
constexpr int FLUSH_BYTES_MAX = 1 << 16;  // a line that never falls quiet still ends the flush
}

// Needs a non-blocking descriptor, as a blocking one would hang on a quiet line. The result is 0
// or negative once the line is quiet, and 1 when the byte limit ended the loop.
int iChanFlsh(int fd) {
    char c;
    ssize_t n = 0;
    for (int k = 0; k < FLUSH_BYTES_MAX; ++k) {
        n = read(fd, &c, 1);
        if (n <= 0) break;
    }
    return static_cast<int>(n);
}

SystemIo::~SystemIo() { vClosePort(); }

bool SystemIo::bOpenPort() {
    static constexpr char kEchoOff[] = "ATE0V1\r";
    if (eFamily_ == Family::Quectel) {
        const std::string dev = sSysPath(QUECTEL_AT_DEVICE);
        lHandle_ = open(dev.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        // The device gets one more chance after seven seconds, in case it appears late.
        if (lHandle_ < 0) {
            vSleepUs(7000000);
            lHandle_ = open(dev.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        }
        if (lHandle_ < 0) {
            std::printf("ERROR: could not open %s: %m\n", dev.c_str());
            return false;
        }
        iChanFlsh(lHandle_);
        // E0 stops the modem echoing commands into its replies, and V1 asks for result words,
        // which the search for "OK" in on-demand replies depends on. The answer is not read here.
        iWrite(kEchoOff, sizeof kEchoOff - 1);
        vSleepUs(500000);
        std::printf("Opened %s as %d\n", dev.c_str(), lHandle_);
        return true;
    }
    lHandle_ = iVxOpenCom(MONITOR_AT_PORT);
    if (lHandle_ < 0) {
        std::printf("ERROR: could not open obncomm%d: %m\n", MONITOR_AT_PORT);
        return false;
    }
    // From here on reads and closing go through the serial layer instead of the plain system
    // calls.
    bObn_ = true;
    SerialSettings s{};
    s.baud = 19200;
    s.stop = 1;
    s.word = 8;
    s.w_up = -1;
    s.w_down = -1;
    if (iVxObnConfig(lHandle_, &s) != 0) std::printf("ERROR: could not configure obncomm%d\n", MONITOR_AT_PORT);
    iVxRxFlsh(lHandle_);
    iWrite(kEchoOff, sizeof kEchoOff - 1);
    vSleepUs(500000);
    std::printf("Opened obncomm%d as %d\n", MONITOR_AT_PORT, lHandle_);
    return true;
}

void SystemIo::vClosePort() {
    if (lHandle_ < 0) return;
    if (bObn_)
        iVxCloseCom(lHandle_);
    else
        close(lHandle_);
    // Makes a second close, such as the destructor's, do nothing.
    lHandle_ = -1;
}

// Can block for minutes at start: up to 30 s for the own queue and 125 s for the root. Without a
// root it returns before the channel search, so every channel stays at 0.
void SystemIo::vFindQueues() {
    for (int k = 0; k < 4; ++k) {
        _iMyMSQID = iQueueCreate(static_cast<key_t>(getpid()));
        if (_iMyMSQID >= 0) break;
        if (k < 3) vSleepUs(10000000);
    }
    if (_iMyMSQID < 0) {
        std::printf("ERROR: CellMonitor without its MSQID\n\r");
        _iMyMSQID = -1;
    }
    _pMsg = MSQID_Get_Buffer();
    if (!_pMsg) {
        std::printf("Don't have _pMsg for IPC-q to ROOT-ID");
        return;
    }
    for (int k = 1; k <= 26 && !lExitNow; ++k) {
        lRootId_ = MSQID_Get_Root();
        if (k == 1) std::printf("CellMonitor MSQID=%d\n\r", lRootId_);
        if (lRootId_ > 0) break;
        if (k % 5 == 0) std::printf("Retry getting CORE_MSQID\n\r");
        std::fflush(stdout);
        if (k < 26) vSleepUs(5000000);
    }
    if (lRootId_ <= 0) {
        std::printf("ERROR: Could not find SaltruneCore MSQID");
        lRootId_ = -1;
        return;
    }
    vSleepUs(2000000);
    // Without an own queue no answer can come.
    if (_iMyMSQID < 0) return;
    for (int ch = 0; ch < DBM_CHANNELS_FOUND && !lExitNow; ++ch) {
        const int32_t q = MyMSQID_Find_Channel(ch, "DBM");
        if (q > 0) {
            alDBMs_[ch] = q;
            std::printf("Found Channel(%d) DBM=%d\n", ch, q);
        }
    }
    std::fflush(stdout);
}

void SystemIo::vRemoveQueue() {
    if (_iMyMSQID >= 0) iQueueRemove(_iMyMSQID);
    _iMyMSQID = -1;
    if (_pMsg) MSQID_Free_Buffer(_pMsg);
    _pMsg = nullptr;
}

void SystemIo::vFlush() {
    if (lHandle_ <= 0) return;
    if (eFamily_ == Family::Quectel) {
        iChanFlsh(lHandle_);
        return;
    }
    iVxRxFlsh(lHandle_);
    iVxTxFlsh(lHandle_);
}

// Returns n or -1, and -1 can follow a partly sent text. The waits are counted over the whole call
// and not reset by progress, so a full line is borne for about one second in total (99 waits of 10
// ms).
int SystemIo::iWrite(const char* p, size_t n) {
    if (lHandle_ <= 0) return -1;
    size_t done = 0;
    int waits = 0;
    while (done < n) {
        const ssize_t w = write(lHandle_, p + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EINTR) && ++waits < 100) {
            usleep(10000);
            continue;
        }
        return -1;
    }
    return static_cast<int>(done);
}

ssize_t SystemIo::lRead(char* p, size_t n) {
    if (lHandle_ <= 0) return -1;
    const ssize_t got = bObn_ ? lVxRead(lHandle_, p, n) : read(lHandle_, p, n);
    // "Nothing there yet" becomes 0, which leaves negative results for real faults.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return got;
}

void SystemIo::vSleepUs(long us) {
    // Once the stop is asked for, nothing waits any more.
    if (us <= 0 || lExitNow) return;
    // 700000 us becomes 0 s and 700000000 ns. nanosleep puts the remaining time back into t, so a
    // signal other than the stop only resumes the rest.
    timespec t{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR && !lExitNow) {
    }
}

int SystemIo::iGetClock(timeval* tv) { return iGetWallClock(tv); }
int SystemIo::iSetClock(const timeval& tv) { return iSetWallClock(tv); }

// 0 stands both for a channel out of range and for one whose queue was not found.
int32_t SystemIo::iDbmQueue(int iChannel) const {
    if (iChannel < 0 || iChannel >= DBM_CHANNELS) return 0;
    return alDBMs_[iChannel];
}

int SystemIo::iSendNoWait(int32_t iQueue, const ModuleMessage& m, size_t uLen) {
    return iMsgSend(iQueue, &m, uLen, false);
}

ssize_t SystemIo::lExchange(int32_t iQueue, ModuleMessage& m, size_t uLen) {
    Exchange ex;
    const ssize_t n = ex.lAsk(m, iQueue, uLen, MSG_TEXT_MAX);
    return n < 0 ? -1 : n;
}

int32_t SystemIo::iOwnQueue() const { return _iMyMSQID; }

int SystemIo::iRunProgram(const std::vector<std::string>& argv) {
    return saltrune::iRunProgramRedirected(argv, "", "/dev/null");
}

int SystemIo::iRunShell(const std::string& sLine) { return saltrune::iRunShell(sLine); }

}  // namespace saltrune::cellmon
