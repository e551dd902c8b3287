// The cloud family's rows of the object dispatch.
#include "cloud/cloud_rows.hpp"

namespace uff {

namespace {

constexpr ObjectRow kRows[] = {
    {"storeforwd", vBodyStoreForward},
    {"json_pub", vBodyJsonPub},
    {"json_leg", vBodyJsonLeg},
    {"netmon.", vBodyNetMon},
    {"monitor.net", vBodyMonitorNet},
    {"sparkplugbez", vBodySparkplugBEz},
    {"sparkpubl", vBodySparkPubl},
};

}  // namespace

std::span<const ObjectRow> cloudObjectRows() { return kRows; }

}  // namespace uff
