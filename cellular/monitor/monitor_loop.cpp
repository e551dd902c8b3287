/*
 * Runs the monitor's periodic cycle, which turns the PPP state and the signal strength into LED
 * output. bCycleDue counts the caller's ticks, and iCycle then reads the stats file, uses the AT
 * port for either a table row or a signal query, looks at the modem log, blinks and serves the
 * request file. The RSSI index in oCsq_ has two sources, the AT reply and the log, and outlives
 * the cycle, so a table cycle blinks the last known value.
 */
#include "cellular/monitor/monitor_loop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "saltrune/files/cell_files.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/sys_path.hpp"

namespace saltrune::cellmon {

namespace {

constexpr size_t STATS_MAX = 32024;
constexpr long BLINK_US = 250000;

// Reads the number behind "CSQ:", whose four characters are skipped: "CSQ: 17,99" gives 17, as
// strtol passes the blank and stops at the comma. Text without a number gives 0, not none.
std::optional<int> oCsqAt(std::string_view s, size_t at) {
    if (at == std::string_view::npos) return std::nullopt;
    const long v = std::strtol(std::string(s.substr(at + 4, 16)).c_str(), nullptr, 10);
    return v < -1 ? -1 : v > 1000 ? 1000 : static_cast<int>(v);  // held to int
}

}  // namespace

bool LedFile::bSet(bool bOn) {
    const int fd = open(sPath_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK);
    const char* v = bOn ? "255" : "0";
    if (fd < 0 || write(fd, v, std::strlen(v)) < 0) {
        // The message is printed before close, which could change errno.
        std::printf("ERROR: could not write to %s: %s\n", sPath_.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    return true;
}

Family eChooseFamily(std::string_view sConf) {
    while (!sConf.empty()) {
        size_t n = sConf.find('\n');
        n = n == std::string_view::npos ? sConf.size() : n + 1;
        // A longer line is searched in pieces of 127 characters, so a family name lying across a
        // cut is not found.
        if (n > 127) n = 127;
        const std::string_view line = sConf.substr(0, n);
        sConf.remove_prefix(n);
        if (line.find(CM_FAMILY_SARA) != std::string_view::npos) return Family::Sara;
        if (line.find(CM_FAMILY_QUECTEL) != std::string_view::npos) return Family::Quectel;
    }
    return Family::Default;
}

int iBlinks(int iRssi) {
    // 99 has to be mapped before the comparisons, or it would pass as the strongest signal and
    // give 4 blinks.
    if (iRssi == 99) iRssi = 0;
    if (iRssi >= 25) return 4;
    if (iRssi >= 17) return 3;
    if (iRssi >= 10) return 2;
    if (iRssi >= 1) return 1;
    return 0;
}

std::optional<int> oLogCsq(std::string_view sTail) {
    if (sTail.size() <= 4) return std::nullopt;
    const size_t at = sTail.rfind("CSQ:");
    // A match in the first four bytes of the tail does not count.
    return oCsqAt(sTail, at != std::string_view::npos && at >= 4 ? at : std::string_view::npos);
}

MonitorLoop::MonitorLoop(Family eFamily, MonitorIo& io, TableHalf* pTable, SignalLed& led, LoopFiles files,
                         OnDemandFiles req)
    : eFamily_(eFamily), io_(io), pTable_(pTable), led_(led), files_(std::move(files)), req_(std::move(req)) {}

bool MonitorLoop::bCycleDue() {
    // The old count is compared: 0 to 4 give false, and the sixth call sees 5 and starts over.
    if (bSleepCnt_++ <= 4) return false;
    bSleepCnt_ = 0;
    return true;
}

// A failed LED write is logged by the LED and the cycle goes on: nothing
// restarts the monitor.
bool MonitorLoop::bLed(bool bOn) { return led_.bSet(bOn); }

void MonitorLoop::vGroupRefresh() {
    if (eFamily_ == Family::Quectel) return;
    // The counter starts at 999, so the first call runs the command at once; after that it runs on
    // every ninth call.
    if (lNumLoops_ >= 9) {
        lNumLoops_ = 0;
        // The pattern "[89]?" stays outside the quotes so that the shell expands it.
        io_.iRunShell("chgrp 500 " + sShellQuote(sSysPath("/dev/obncomm")) + "[89]?");
    }
    ++lNumLoops_;
}

bool MonitorLoop::bReadModemLog() {
    const int fd = open(files_.sModemLog.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::printf("Warning: Could not open %s: %s\n", files_.sModemLog.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    const long size = static_cast<long>(st.st_size);
    // Only a changed size leads to a new read; otherwise the last index stays. A changed log
    // without a usable "CSQ:" leaves none, even if this cycle's AT reply gave one.
    if (size != lModemLog_) {
        oCsq_.reset();
        std::string tail;
        off_t from = 0;
        size_t want = 0;
        // A log of 5000 bytes is read from offset 1001 for 3999 bytes; one of 101 to 3998 bytes
        // from the start without its last byte; a shorter one not at all.
        if (size > 3998) {
            from = size - 3999;
            want = 3999;
        } else if (size > 100) {
            want = static_cast<size_t>(size - 1);
        }
        tail.resize(want);
        size_t got = 0;
        while (got < want) {
            const ssize_t n = pread(fd, tail.data() + got, want - got, from + static_cast<off_t>(got));
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        tail.resize(got);
        oCsq_ = oLogCsq(tail);
        lModemLog_ = size;
    }
    close(fd);
    return true;
}

int MonitorLoop::iCycle() {
    std::string stats;
    {
        const int fd = open(files_.sStats.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            std::printf("ERROR: could not open %s: %s\n", files_.sStats.c_str(), std::strerror(errno));
            return 1;
        }
        stats.resize(STATS_MAX - 1);
        size_t got = 0;
        while (got < stats.size()) {
            const ssize_t n = read(fd, stats.data() + got, stats.size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        close(fd);
        stats.resize(got);
    }
    bPppFailed_ = stats.find(files_.sIface) == std::string::npos;
    if (bPppFailed_) bLed(false);

    bool bTableCycle = false;
    if (io_.bPortOpen()) {
        vGroupRefresh();
        if (pTable_ && pTable_->uRows() > 0 && bTableTurn_) {
            // The turn passes before the row is handled, so the next cycle with an open port sends
            // AT+CSQ even if this row fails.
            bTableTurn_ = false;
            bTableCycle = true;
            if (!pTable_->bTableCycle()) return 0;
        } else {
            bTableTurn_ = true;
            io_.vFlush();
            static constexpr char kCsq[] = "AT+CSQ\r";
            io_.iWrite(kCsq, sizeof kCsq - 1);
            io_.vSleepUs(1000L * uMsecTimeout());
            const size_t n = uReadReply(io_, sBuffer_);
            // A reply of five bytes or fewer keeps the old index; a longer one without "CSQ:"
            // clears it.
            if (n > 5) {
                const std::string_view s(sBuffer_, n);
                oCsq_ = oCsqAt(s, s.find("CSQ:"));
            }
        }
    }
    // A missing log ends the cycle early, before blinks and requests, but with 0, so the monitor
    // goes on.
    if (!bTableCycle && !bReadModemLog()) {
        bLed(false);
        io_.vSleepUs(3000000);
        return 0;
    }
    if (oCsq_) {
        for (int k = iBlinks(*oCsq_); k > 0; --k) {
            bLed(true);
            io_.vSleepUs(BLINK_US);
            bLed(false);
            io_.vSleepUs(BLINK_US);
        }
    }
    bLed(!bPppFailed_);
    vOnDemand_AT_Cmds(io_, uMsecTimeout(), req_);
    std::fflush(stdout);
    return 0;
}

}  // namespace saltrune::cellmon
