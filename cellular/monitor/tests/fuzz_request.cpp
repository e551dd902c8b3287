// The request file and the modem's reply: the first input byte splits the
// rest into file text and reply bytes; every register type is cut. The
// same bytes go through the other outside texts the monitor reads: the
// modem file's family line and the modem log's last CSQ reply.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cellular/monitor/monitor_loop.hpp"
#include "cellular/monitor/on_demand.hpp"

using namespace saltrune::cellmon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t cut = data[0] < size - 1 ? data[0] : size - 1;
    const std::string text(reinterpret_cast<const char*>(data + 1), cut);
    std::string reply(reinterpret_cast<const char*>(data + 1 + cut), size - 1 - cut);
    if (reply.size() > 511) reply.resize(511);
    for (char& c : reply)
        if (static_cast<unsigned char>(c) < 32) c = ' ';
    (void)eChooseFamily(text);
    if (const auto csq = oLogCsq(reply)) (void)iBlinks(*csq);
    AtRequest r;
    if (!bParseRequest(text, &r)) return 0;
    const std::string prefix = sReplyPrefix(r.sCommand);
    for (RegKind k : {RegKind::Text256, RegKind::Text32, RegKind::Int, RegKind::Real, RegKind::Real64}) {
        const RegValues v = xCutValues(k, reply, r, prefix, 30001);
        if (v.asText.size() > REQ_TEXTS_MAX || v.alInt.size() > REQ_NUMBERS_MAX ||
            v.adReal.size() > REQ_NUMBERS_MAX)
            __builtin_trap();
        for (const std::string& s : v.asText)
            if (s.size() > 256) __builtin_trap();
    }
    std::string q = reply;
    vRemoveQuotes(q.data());
    return 0;
}
