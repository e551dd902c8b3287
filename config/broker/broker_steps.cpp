// Build steps of the MQTT broker family.
#include "broker/broker_steps.hpp"

#include "broker/broker_writers.hpp"
#include "model/model.hpp"

namespace uff {

// The access list first: it points the broker record at the installed files.
// Both read the global text from the root, also when I is the root (-N).
void vStepBroker(const BuildRun& b) {
    if (M.brk.wNumACLlist) vWriteMQttACL(b.I, b.R, b.log);
    if (M.brk.wNumMosquitto) vWriteMosquitto(b.I, b.R, b.log);
}

}  // namespace uff
