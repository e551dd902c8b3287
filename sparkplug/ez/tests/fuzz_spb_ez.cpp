// The EZ module fed arbitrary bytes: its configuration record, the messages
// it takes from its queue (the client's log channel and hello, history
// requests, anything else) and control requests, the client's text
// configuration and the sources of the unit's client identifier.
//
// Input: byte 0 picks the route, the rest is its data.
//   0  the record body, then ticks and a check
//   1  messages after a fixed record: each u8 kind (bit 0: control request,
//      else the main queue), u16 length, that many bytes (command word,
//      reply field, payload)
//   2  a client configuration text: read, written again, read back the same
//   3  a serial file's and an address file's text
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ez.hpp"
#include "ez_world.hpp"
#include "saltrune/client_id.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/files/ez_bridge_config.hpp"

using namespace spbez;
using namespace spbez::test;

namespace {

std::vector<uint8_t> vFixedRecord() {
    SparkplugEzRecord r;
    r.wChannel = 1;
    r.wRtu = 5;
    r.wPort = 1883;
    r.wConnectDelay = 0;
    saltrune::vSetCharField(r.acPassword, "pw-secret");
    saltrune::vSetCharField(r.acBroker[0], "10.0.0.1");
    saltrune::vSetCharField(r.acBroker[1], "broker.example");
    std::vector<uint8_t> b(SparkplugEzRecord::SIZE);
    saltrune::ByteWriter w(b.data(), b.size());
    r.bWrite(w);
    return b;
}

void vMessages(const uint8_t* p, size_t n) {
    World w;
    SparkplugEz ez(w, OWN_QID);
    const auto rec = vFixedRecord();
    if (ez.iConfigure(rec) != 0) std::abort();
    const saltrune::ControlService svc(ez.xControlHooks());
    size_t at = 0;
    while (at + 3 <= n) {
        const uint8_t kind = p[at];
        size_t len = static_cast<size_t>(p[at + 1]) | static_cast<size_t>(p[at + 2]) << 8;
        at += 3;
        if (len > n - at) len = n - at;
        if (len > MSG_TEXT_MAX) len = MSG_TEXT_MAX;
        ModuleMessage m{};
        std::memcpy(&m.uCmd, p + at, len < 8 ? len : 8);
        if (len > 8) std::memcpy(m.abData, p + at + 8, len - 8);
        at += len;
        if (kind & 1) {
            m.lType = MT_CONTROL;
            svc.uServe(&m, len, OWN_QID);
        } else {
            Msg x = xMsgOf(m, len);
            x.lType = MT_SPB_PARENT;
            w.vPut(x);
            ez.bTick();
        }
    }
    ez.bTick();
    ez.bTick();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool bInit = [] {
        _lDiagLevel = 0;  // quiet
        return true;
    }();
    (void)bInit;
    if (size < 1) return 0;
    const uint8_t route = data[0] % 4;
    const uint8_t* p = data + 1;
    const size_t n = size - 1;
    switch (route) {
        case 0: {
            World w;
            SparkplugEz ez(w, OWN_QID);
            if (ez.iConfigure(std::span<const uint8_t>(p, n)) == 0) {
                for (int k = 0; k < 4; ++k) ez.bTick();
                ez.vCheckConnection();
                saltrune::EzBridgeConfig c;
                if (!c.bParse(w.files[ez.sConfigPath])) std::abort();  // what it writes it can read
            }
            break;
        }
        case 1:
            vMessages(p, n);
            break;
        case 2: {
            const std::string_view text(reinterpret_cast<const char*>(p), n);
            saltrune::EzBridgeConfig c;
            if (c.bParse(text)) {
                saltrune::EzBridgeConfig d;
                if (!d.bParse(c.sText()) || d.sText() != c.sText()) std::abort();
            }
            break;
        }
        default: {
            const std::string_view text(reinterpret_cast<const char*>(p), n);
            const std::string word = saltrune::sClientIdWord(text);
            for (char ch : word)
                if (static_cast<unsigned char>(ch) <= ' ') std::abort();
            const std::string mac = saltrune::sClientIdMac(text);
            if (!mac.empty() && mac.size() != 17) std::abort();
            break;
        }
    }
    return 0;
}
