// What the modem monitor's parts need of the process around them: the AT
// port, sleeps, the clock, the point databases and the programs it runs.
// The daemon gives the real ones; tests give their own, so the value table,
// the clock rules and the request file run without a modem or a clock.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "saltrune/message.hpp"

namespace saltrune::cellmon {

// The three program loops.
enum class Family { Default, Sara, Quectel };

class MonitorIo {
public:
    virtual ~MonitorIo() = default;

    // The AT port: open at all, the family's flush, a whole write, a read
    // that never waits (0: nothing there, -1: error).
    virtual bool bPortOpen() const = 0;
    virtual void vFlush() = 0;
    virtual int iWrite(const char* p, size_t n) = 0;
    virtual ssize_t lRead(char* p, size_t n) = 0;

    virtual void vSleepUs(long us) = 0;
    // iGetWallClock / iSetWallClock.
    virtual int iGetClock(timeval* tv) = 0;
    virtual int iSetClock(const timeval& tv) = 0;

    // The point database of a channel (0: none found) and whether the root
    // supervisor is known.
    virtual int32_t iDbmQueue(int iChannel) const = 0;
    virtual bool bRootKnown() const = 0;
    // A request sent without waiting for space or an answer: 0, or -1.
    virtual int iSendNoWait(int32_t iQueue, const ModuleMessage& m, size_t uLen) = 0;
    // A request and its answer of message type m.lType on the own queue,
    // with the bounded wait of the runtime's exchange: the answer's length,
    // or -1.
    virtual ssize_t lExchange(int32_t iQueue, ModuleMessage& m, size_t uLen) = 0;
    virtual int32_t iOwnQueue() const = 0;

    // A program with an argument vector (no shell), output discarded; its
    // exit status or -1.
    virtual int iRunProgram(const std::vector<std::string>& argv) = 0;
    // A fixed shell line of the monitor's own (never outside text).
    virtual int iRunShell(const std::string& sLine) = 0;
};

// The reading rule of every AT reply: after the caller's wait, reads of at
// most room-2 bytes until 508 or more are held or a read brings nothing;
// the text ends with a NUL and every byte 0 to 31 becomes a blank. buf has
// 512 bytes. The count held.
inline size_t uReadReply(MonitorIo& io, char (&buf)[512]) {
    size_t n = 0;
    for (auto& c : buf) c = 0;
    while (n < 508 && 510 - n > 2) {
        const ssize_t got = io.lRead(buf + n, 510 - n);
        if (got <= 0) break;
        n += static_cast<size_t>(got);
    }
    buf[n] = 0;
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(buf[i]) < 32) buf[i] = ' ';
    return n;
}

}  // namespace saltrune::cellmon
