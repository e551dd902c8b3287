// A target and database for the layer alone: frames sent are kept, bytes
// to receive are queued, time moves only when a test says so, and every
// store and completion is written to one log in call order.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "dnpkit.hpp"

namespace fake {

using Bytes = std::vector<uint8_t>;

struct World {
    std::vector<Bytes> sent;        // one entry per transmit
    std::deque<uint8_t> rx;         // bytes the line holds
    std::vector<std::string> log;   // stores, IIN, completions, unsolicited callbacks
    uint32_t ms = 0;
    int64_t wallMs = 1700000000000;  // what the clock hook reports
    DkTimerCallback timer = nullptr;
    void* timerParam = nullptr;
    uint32_t timerAt = 0;
    bool timerArmed = false;
    DkRecvCallback recv = nullptr;
    void* recvParam = nullptr;
    int setTimeCalls = 0;
};
World& w();
void vReset();

// Queues bytes and runs the receive callback as the receive thread would.
void vDeliver(const Bytes& b);
// Moves the clock on and fires the timer when it falls due.
void vAdvance(uint32_t ms);

// Completion callback that logs "status N".
void vReqCallback(void* p, const MdkRespDesc* r);
void vUnsolCallback(void* p, const MdkRespDesc* r);

}  // namespace fake
