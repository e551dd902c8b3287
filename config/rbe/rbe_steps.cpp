// Build steps of the MQTT RBE publisher family.
#include "rbe/rbe_steps.hpp"

#include "model/model.hpp"
#include "rbe/rbe_writers.hpp"

namespace uff {

// Stops at three records because the writers use slots 0 to 2 alone.
void vStepSubscriptions(const BuildRun&) {
    for (int i = 0; i < 3; ++i) {
        const RbeSubscriptionRecord& sub = M.rbe.xXMQRbeSub[static_cast<size_t>(i)];
        vDbg("RbeSub[%d].Instc=%d NHE=%d <%s>\n\r", i, sub.lIndex, sub.wHealthEcho, sub.sStateHost().c_str());
    }
}

// The extra publishers' count is tested here because vWriteMqExtraRbePr writes its first file
// without looking at it.
void vStepNumberedPublishers(const BuildRun& b) {
    if (M.rbe.wNumMQttRbePr) vWriteMQttRbePr(b.R, b.log);
    if (M.rbe.wNumMqttPublisherX) vWriteMqExtraRbePr(b.R, b.log);
}

}  // namespace uff
