// S09vlan, the 802.1Q interfaces of the unit, into I.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "build/writers_pending.hpp"
#include "front/object_fields.hpp"
#include "model/model.hpp"
#include "netsvc/netsvc_text.hpp"
#include "build/shell_text.hpp"

namespace uff {

using namespace svc;
using namespace shell;

namespace {

struct VlanEntry {
    std::string sDevice, sName;
    uint16_t wId = 0;
};

// The decoded table (sorted by device), as many entries as its byte count holds.
std::vector<VlanEntry> vVlanEntries() {
    std::vector<VlanEntry> v;
    const size_t n = std::min<size_t>(M.lNumVlans / 18, M.net.vlans.size());
    for (size_t i = 0; i < n; ++i) {
        const VlanRecord& r = M.net.vlans[i];
        v.push_back({std::string(r.acPhys, strnlen(r.acPhys, sizeof r.acPhys)),
                     std::string(r.acNew, strnlen(r.acNew, sizeof r.acNew)), r.uId});
    }
    return v;
}

// Walks the table; f(entry, startsNewDevice, device).
template <class F>
void vWalkDevices(const std::vector<VlanEntry>& v, F f) {
    std::string cur = "xxx";
    for (const VlanEntry& e : v) {
        const bool same = e.sDevice == "ditto" || e.sDevice == cur;
        if (!same) cur = e.sDevice;
        f(e, !same, cur);
    }
}

}  // namespace

void vWriteVlans(const std::string& dir, std::FILE* log) {
    const std::vector<VlanEntry> v = vVlanEntries();
    // Device and VLAN names become interface names on ip's command line.
    for (const VlanEntry& e : v) {
        if (!bIfaceName(e.sDevice) || !bIfaceName(e.sName) || e.sDevice.size() + 5 >= 16) {
            vRefuse(log, "VLAN table: \"%s\"/\"%s\" is no interface name (or too long for its _base name); no S09vlan",
                    bNoControl(e.sDevice) ? e.sDevice.c_str() : "?", bNoControl(e.sName) ? e.sName.c_str() : "?");
            return;
        }
    }
    // A "ditto" before any device has no device to stand for.
    if (!v.empty() && v.front().sDevice == "ditto") {
        vRefuse(log, "VLAN table: its first entry is \"ditto\", the same device as none; no S09vlan");
        return;
    }
    std::string t = "#!/bin/sh\n# 802Q VLAN Configs\n";
    vWalkDevices(v, [&](const VlanEntry& e, bool first, const std::string& dev) {
        if (first) vAdd(t, e.wId ? "ip link set %s name %s_base\n" : "# ip link set %s name %s_base\n", dev.c_str(), dev.c_str());
    });
    t += "\n";
    std::string link;
    vWalkDevices(v, [&](const VlanEntry& e, bool first, const std::string& dev) {
        if (first) link = e.wId ? dev + "_base" : dev;
        vAdd(t, e.wId ? "ip link add link %s %s type vlan id %d\n" : "#ip link add link %s %s type vlan id %d\n",
             link.c_str(), e.sName.c_str(), e.wId);
    });
    t += "\n";
    vWalkDevices(v, [&](const VlanEntry& e, bool first, const std::string& dev) {
        if (first) vAdd(t, e.wId ? "ip link set dev %s_base up\n" : "#ip link set dev %s_base up\n", dev.c_str());
    });
    bPutFile(dir + "/S09vlan", t);
}

}  // namespace uff
