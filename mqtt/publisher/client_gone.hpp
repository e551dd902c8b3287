// The MQTT client's queue found removed under a publisher. A unit's stop
// ends the client a few modules ahead of the publishers, 20 ms apart, so a
// publisher waits a while for its own stop before it takes the loss for a
// failure (then the root starts the client and the publisher again).
#pragma once

#include <cstdint>

namespace mqtt {

struct ClientGone {
    static constexpr uint32_t WAIT_MS = 5000;  // the own stop comes well within this
    static constexpr uint32_t STEP_MS = 100;   // one pass of the wait

    bool bGone = false;
    int iErrno = 0;  // the send's errno when the loss was seen
    uint32_t uWaitedMs = 0;

    // Notes the loss; true the first time only (the caller logs it once).
    bool bNote(int err) {
        if (bGone) return false;
        bGone = true;
        iErrno = err;
        return true;
    }
    // Counts one pass of STEP_MS; true once the wait is over with no stop.
    bool bStepExpired() {
        uWaitedMs += STEP_MS;
        return uWaitedMs >= WAIT_MS;
    }
};

}  // namespace mqtt
