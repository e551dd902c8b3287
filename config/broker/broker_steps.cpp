// Build steps of the MQTT broker family.
#include "broker/broker_steps.hpp"

#include "broker/broker_writers.hpp"
#include "model/model.hpp"

namespace uff {

void vStepBroker(const BuildRun& b) {
    if (M.brk.wNumACLlist) vWriteMQttACL(b.I, b.log);
    if (M.brk.wNumMosquitto) vWriteMosquitto(b.I, b.log);
}

}  // namespace uff
