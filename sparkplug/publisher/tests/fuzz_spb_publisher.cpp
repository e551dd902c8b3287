// The Sparkplug publisher fed arbitrary bytes: the first byte picks the
// route.
//   0: the configuration file (header, record, RTU list, broker table) and
//      the bridge configuration written from it;
//   1: messages on the module's own queue after its start (the bridge's log
//      lines, hex dumps and hello, relays, the console's short requests);
//   2: the bridge's answers to a status request.
// Messages are framed as: byte message-type index, u16 length after the
// type word (cut to what a queue carries), that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "spb_world.hpp"

namespace {

using namespace spbtest;

constexpr long TYPES[] = {2000, MT_SPB_PARENT, MT_SPB_REQUEST, 3000, 1829, 2};

void vDeliverFramed(World& w, const uint8_t* data, size_t size, long lOnly = 0) {
    size_t at = 0;
    while (at + 3 <= size) {
        const long type = lOnly ? lOnly : TYPES[data[at] % (sizeof TYPES / sizeof TYPES[0])];
        size_t len = static_cast<size_t>(data[at + 1] | (data[at + 2] << 8));
        at += 3;
        if (len > MSG_TEXT_MAX) len = MSG_TEXT_MAX;
        const size_t take = len < size - at ? len : size - at;
        std::vector<uint8_t> b(data + at, data + at + take);
        b.resize(len, 0);
        at += take;
        w.inbox.push_back({type, std::move(b)});
    }
}

spbpub::SparkplugPublisher* pStarted(World& w, spbpub::SparkplugPublisher& p) {
    if (p.iStart({"SparkplugPublisher0", "SPARKPB0"}, vConfigFile({"10.0.0.1", "broker.site"}, {5, 6})) != 0) return nullptr;
    p.vStartBridge(false);
    w.vHello(w.lastPid());
    p.uTick = spbpub::START_TICKS;
    return &p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    World w;
    w.tcp = {xEstablished(xV4(10, 0, 0, 1), 1883)};
    spbpub::SparkplugPublisher p(w, w, OWN);
    p.clientIdSources = {"/nonexistent/serial", "/nonexistent/net", "/nonexistent/uuid"};
    const uint8_t route = data[0] % 3;
    ++data;
    --size;
    if (route == 0) {
        if (p.iStart({"SparkplugPublisher0", "SPARKPB0"}, std::span<const uint8_t>(data, size)) == 0) {
            const saltrune::spb::SparkplugBridgeConfig c = saltrune::spb::cfgParseBridgeConfig(p.sConfigText(0));
            if (c.rtus.size() != p.rtus.size()) __builtin_trap();
            for (int i = 0; i < 100; ++i) p.bTick();
        }
        return 0;
    }
    if (!pStarted(w, p)) return 0;
    if (route == 1) {
        vDeliverFramed(w, data, size);
        for (int i = 0; i < 4; ++i) p.bTick();
        return 0;
    }
    w.bBridgeAnswers = false;
    vDeliverFramed(w, data, size, MT_SPB_REQUEST);
    p._fConnected.store(1);
    p.vRequestStats();
    p.vFetchStats();
    ModuleMessage m{};
    p.uFinishModStat(&m);
    return 0;
}
