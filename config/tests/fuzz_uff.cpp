// Arbitrary bytes as a loaded UFF image through the object walk and every
// decoder, silently (print level 15) and without dump files. The same bytes
// also go straight into the slave, pod and spy bodies as one object of each kind, and the
// port passes run over whatever the model then holds.
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "front/console.hpp"
#include "front/front.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "build/passes.hpp"
#include "saltrune/files/uff_format.hpp"
#include "front/uff_object.hpp"
#include "slaves/slaves_rows.hpp"
#include "pods/pods_passes.hpp"
#include "pods/pods_rows.hpp"

namespace {

struct Direct {
    const char* name;
    uff::ObjectBody body;
};
constexpr Direct kSlaveBodies[] = {
    {"mbconva1", uff::vBodyMbConvA},       {"bacnetipweb", uff::vBodyBacnetIpWeb},
    {"bacnetslvip1", uff::vBodyBacnetSlvIp}, {"comslave01", uff::vBodyComSlave},
    {"netslave01", uff::vBodyNetSlave},    {"mbtcpslv01", uff::vBodyNetSlave},
    {"netdnpslv1", uff::vBodyNetDnpSlv},   {"dnp3cfg", uff::vBodyDnp3Cfg},
    {"comdnpslv1", uff::vBodyComDnpSlv},   {"satt0101", uff::vBodySatt},
    {"bacsatt101", uff::vBodyBacSatt},     {"dnpsatt0101", uff::vBodyDnpSatt},
    {"pod0101", uff::vBodyPod},            {"vnpod0101", uff::vBodyVnPod},
    {"spy01", uff::vBodySpy},
};

void vRunPasses() {
    uff::vMatchMbConvToPorts(nullptr);
    uff::vMatchMuxToPorts(nullptr);
    uff::vMatchBacSlvToAttaches(nullptr);
    uff::vMatchCSlvToPort(nullptr);
    uff::vMatchCSlvToAttaches(nullptr);
    uff::vMatchNSlvToAttaches(nullptr);
    uff::vMatchDnpOutToPort(nullptr);
    uff::vMatchDnpOutToAttaches(nullptr);
    uff::vMatchTsPortToPorts(nullptr);
    uff::vMatchUdpPortToPorts(nullptr);
    uff::vMatchTSrvToTsPort(nullptr);
    uff::vMatchUdpToPort(nullptr);
    uff::vMatchTtyClientToPorts(nullptr);
    // The database links: field records split by dead bands, blocks and
    // initial values, tags typed, RTUs given their records and SOS tables.
    uff::vMatchRtdbsToDbnds(nullptr);
    uff::vMatchTagsToRtdbs(nullptr);
    uff::vMatchRtdbsToBlocks(nullptr);
    uff::vMatchRtdbsToInits(nullptr);
    uff::vMatchRtusToRtdbs(nullptr);
    uff::vMatchRtusToSos(nullptr);
    // Name pods through their alias tables (no listing is written), then every operand compiled.
    uff::vMatchVNamesToPods(nullptr, "/nonexistent");
    uff::vCompilePods(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uff::vResetModel();
    uff::S = uff::Settings{};
    uff::SetPrintLevel(15);
    uff::vStderrLinesShown(false);  // every unknown name would be a warning line
    // The objects keep pointers into their bytes until the passes have run.
    std::deque<std::vector<uint8_t>> objects;
    for (const Direct& d : kSlaveBodies) {
        std::vector<uint8_t>& b = objects.emplace_back(data, data + size);
        uff::UffObject o;
        std::strncpy(o.name, d.name, 12);
        std::strncpy(o.shown, d.name, 12);
        o.uSize = static_cast<uint32_t>(b.size());
        o.pData = b.data();
        o.uOffset = 128;
        d.body(o);
    }
    if (size >= saltrune::UFF_HEADER_SIZE) {
        // Exactly the file: the walk hands every object its own exactly sized copy.
        std::vector<uint8_t>& image = objects.emplace_back(data, data + size);
        uint32_t n;
        std::memcpy(&n, image.data() + saltrune::UFF_OFF_COUNT, 4);
        uff::ParseUff(image.data(), size, n, true);
    }
    vRunPasses();
    return 0;
}
