// The daemon's MonitorIo: the AT port (the board's port 91, or the outside
// multiplexer's channel device for the Quectel family), the wall clock,
// the point-database queues found at start and the runtime's program runs.
#pragma once

#include <csignal>
#include <cstdint>

#include "cellular/monitor/monitor_io.hpp"

namespace saltrune::cellmon {

// Set by the SIGINT handler; sleeps end early once it is set, so the loop
// ends within a tick even in a long reply wait.
extern volatile std::sig_atomic_t lExitNow;

inline constexpr int MONITOR_AT_PORT = 91;
inline constexpr char QUECTEL_AT_DEVICE[] = "/dev/chn/3";
inline constexpr int DBM_CHANNELS = 100;
inline constexpr int DBM_CHANNELS_FOUND = 16;

// Empties a channel device by single-byte reads until one brings nothing;
// the last read's result.
int iChanFlsh(int fd);

class SystemIo : public MonitorIo {
public:
    explicit SystemIo(Family eFamily) : eFamily_(eFamily) {}
    ~SystemIo() override;

    // Opens the family's AT port and sends "ATE0V1"; false when it did not
    // open.
    bool bOpenPort();
    void vClosePort();
    // Start-up look-ups: the own queue, the root and the channels' "DBM".
    void vFindQueues();
    void vRemoveQueue();

    bool bPortOpen() const override { return lHandle_ > 0; }
    void vFlush() override;
    int iWrite(const char* p, size_t n) override;
    ssize_t lRead(char* p, size_t n) override;
    void vSleepUs(long us) override;
    int iGetClock(timeval* tv) override;
    int iSetClock(const timeval& tv) override;
    int32_t iDbmQueue(int iChannel) const override;
    bool bRootKnown() const override { return lRootId_ > 0; }
    int iSendNoWait(int32_t iQueue, const ModuleMessage& m, size_t uLen) override;
    ssize_t lExchange(int32_t iQueue, ModuleMessage& m, size_t uLen) override;
    int32_t iOwnQueue() const override;
    int iRunProgram(const std::vector<std::string>& argv) override;
    int iRunShell(const std::string& sLine) override;

private:
    Family eFamily_;
    int lHandle_ = -1;
    bool bObn_ = false;  // the board's port (the serial layer's reads)
    int32_t lRootId_ = -1;
    int32_t alDBMs_[DBM_CHANNELS] = {};
};

}  // namespace saltrune::cellmon
