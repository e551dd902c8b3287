// The RBE publisher's handling of what other processes send it: host
// messages (CMD_MQ_SUBDATA) and RBE updates taken by the reply wait, then
// handed to the host-topic handler by the main loop, in a scripted world.
//
// Input: byte 0 picks the topic form and the subscription modes, byte 1 the
// build; the rest is a sequence of records: a kind byte, a length byte and
// that many bytes (kind 0: a delivery, topic NUL payload; 1: a raw RBE
// update; 2: a message of any command on type 2000).
#include <cstddef>
#include <cstdint>

#include "publisher_world.hpp"
#include "saltrune/files/mqtt_rbe_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    using namespace rbetest;
    namespace mqrbe = saltrune::mqrbe;
    const uint32_t uForm = data[0] & 3;
    const uint32_t uModes = (data[0] >> 2) & 0x3F;
    const rbe::Build b = static_cast<rbe::Build>(data[1] % 3);
    const uint32_t uFlags = mqrbe::NO_HEALTH_ECHO | mqrbe::FOLLOW_STATE | mqrbe::OPC_RELAX | (uModes << 7);
    World w;
    rbepub::RbePublisher p(rbepub::xBuildInfo(b), w, OWN);
    if (p.iStart({"MqttPublisher", "MQPUBLX0"}, vConfigBody(uForm, uFlags, 20, {{1, 5}, {1, 6}}, "STATE/x")) != 0)
        return 0;
    size_t at = 2;
    while (at + 2 <= size) {
        const uint8_t kind = data[at] % 3;
        const size_t n = data[at + 1];
        at += 2;
        const size_t take = n < size - at ? n : size - at;
        std::vector<uint8_t> rec(data + at, data + at + take);
        at += take;
        if (kind == 0)
            w.vDeliver(2000, CMD_MQ_SUBDATA, CLIENT, rec, 12 + rec.size());
        else if (kind == 1)
            w.vDeliver(2002, CMD_RBE_UPDATE, -1, rec, 12 + rec.size());
        else if (rec.size() >= 4)
            w.vDeliver(2000, static_cast<uint32_t>(rec[0] | (rec[1] << 8) | (rec[2] << 16) | (rec[3] << 24)), CLIENT,
                       std::vector<uint8_t>(rec.begin() + 4, rec.end()), 8 + rec.size());
        ModuleMessage& m = *p._pMqMsg;
        m.uCmd = 0;
        p.lGeneralMsgRcv(CLIENT, rbepub::MT_ANY_UP_TO_3000, "fuzz", m, true);
        if (w.iEnded != -1000) return 0;
        p.bPass();
    }
    for (int k = 0; k < 4 && w.iEnded == -1000; ++k) p.bPass();
    return 0;
}
