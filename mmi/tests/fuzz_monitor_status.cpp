// A client's CMD_MOD_STAT answer and the bridge's configuration text over
// arbitrary bytes: the record, then the text after it.
#include <cstdint>
#include <string>

#include "diag_monitor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t uRecord = size < saltrune::MqttClientStatus::SIZE ? size : saltrune::MqttClientStatus::SIZE;
    const saltrune::MqttClientStatus s = xMqttStatusOf(data, uRecord);
    const std::string bridge(reinterpret_cast<const char*>(data) + uRecord, size - uRecord);
    for (const MqttStatusClient& c : g_aMqttStatusClients) sMqttStatusText(c, s, &bridge);
    return 0;
}
