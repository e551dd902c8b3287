// The JSON publisher's handling of what other processes send it, in the
// scripted world: deliveries of the client on its topics (host writes,
// system commands, host state), commands on its main queue (the command
// trap, history requests, RBE updates) and its configuration body.
//
// Input: byte 0 picks the host dialect; the rest is a sequence of records:
// a kind byte, a length byte and that many bytes (kind 0: a delivery on the
// configured topic the first byte picks, the rest its payload; 1: a raw
// delivery, topic NUL payload; 2: a message whose first 4 bytes are the
// command word; 3: a configuration body for a fresh start).
#include <cstddef>
#include <cstdint>

#include "json_publisher_world.hpp"

namespace {

const uint16_t kOps[] = {JSON_OP_BLUEMIX, JSON_OP_WONDERWARE, JSON_OP_AZURE, JSON_OP_KESTROW, JSON_OP_AWS, 0};
const std::vector<jsontest::Topic> kTopics = {
    {jsonpub::RBE_DATA_PUB, "gw/${GATEWAY}/${RTU}/rbe"}, {jsonpub::GATE_DATA_PUB, "gw/${GATEWAY}/birth"},
    {jsonpub::GATE_STATE_PUB, "gw/${GATEWAY}/state"},    {jsonpub::GATE_CMD_SUB, "gw/cmd"},
    {jsonpub::RTU_JSON_SUB, "cmd/${RTU}/set"},            {jsonpub::RTDB_JSON_SUB, "db/+/${TAG}"},
    {jsonpub::HOST_STATE_SUB, "host/state"},              {jsonpub::CMD_TRAP_PUB, "trap/${CHAN}/${RTU}"},
    {jsonpub::HISTORICAL_PUB, "hist/${RTU}"},             {jsonpub::EXTRA_SUB, "x/#"},
};
const char* kRx[] = {"gw/cmd", "cmd/Pump5/set", "db/a/Flow", "host/state", "x/y/z", "cmd/+/set"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace jsontest;
    if (size < 1) return 0;
    vScratchRoot();
    const uint16_t wOp = kOps[data[0] % (sizeof kOps / sizeof kOps[0])];
    JWorld w;
    jsonpub::JsonPublisher p(w, w, OWN);
    if (p.iStart({"JsonPublisher0", "JSONPUB0"}, vJsonBody(kTopics, {{1, 5}, {1, 6}}, wOp)) != 0) return 0;
    p.uStartTurns = 7654321;
    size_t at = 1;
    while (at + 2 <= size) {
        const uint8_t kind = data[at] % 4;
        const size_t n = data[at + 1];
        at += 2;
        const size_t take = n < size - at ? n : size - at;
        std::vector<uint8_t> rec(data + at, data + at + take);
        at += take;
        if (kind == 0 && !rec.empty()) {
            const std::string t = kRx[rec[0] % (sizeof kRx / sizeof kRx[0])];
            w.vSubData(t, std::vector<uint8_t>(rec.begin() + 1, rec.end()));
        } else if (kind == 1) {
            w.vDeliver(2000, CMD_MQ_SUBDATA, CLIENT, rec, 12 + rec.size());
        } else if (kind == 2 && rec.size() >= 4) {
            const uint32_t cmd = static_cast<uint32_t>(rec[0] | (rec[1] << 8) | (rec[2] << 16) | (rec[3] << 24));
            w.vDeliver(2002, cmd, -1, std::vector<uint8_t>(rec.begin() + 4, rec.end()), 8 + rec.size());
        } else if (kind == 3) {
            JWorld w2;
            jsonpub::JsonPublisher p2(w2, w2, OWN);
            p2.iStart({"JSON_Leg1", "JSONLEG1"}, rec);
            continue;
        }
        if (!p.bTurn() || w.iEnded != -1000) return 0;
    }
    return 0;
}
