// Build steps of the circuit family.
#include "circuit/circuit_steps.hpp"

#include <cstring>

#include "build/passes.hpp"
#include "model/model.hpp"

namespace uff {

void vStepMatchCircuits(const BuildRun& b) { vMatchCiruitsToPorts(b.log); }

void vStepSecondPlcLink(const BuildRun&) {
    // Channel 999 stands for no second link, and the step then changes nothing.
    if (M.rtu.u2ndKalCirChannel == 999) return;
    for (CircuitNode& c : M.cir.circuits) {
        // Only the first serial circuit (kind 1) on that channel is changed; its settings pointer
        // and keys stay.
        if (c.uChannel == M.rtu.u2ndKalCirChannel && c.uKind == 1) {
            const int32_t port = 81;
            std::memcpy(c.abParams, &port, 4);
            break;
        }
    }
}

}  // namespace uff
