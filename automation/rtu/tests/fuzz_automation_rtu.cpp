// Any bytes as the answer a point database, an RTU task or a scan
// scheduler gives to each request: the first byte picks the request, the
// rest is the answer after its type word.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtu/rtu_directory.hpp"
#include "rtu/rtu_requests.hpp"
#include "rtu_test_port.hpp"

using namespace saltrune::automation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
    if (n == 0) return 0;
    static rtu_test::RtuTestPort port;
    static AutomationContext ctx;
    ctx.xExchange.vSetPort(&port);
    port.sent.clear();
    port.queued.clear();
    port.waits.clear();
    const rtu_test::Bytes body(p + 1, p + n);
    port.onSend = [&](const rtu_test::RtuTestPort::Sent& s) {
        port.vRaw(s.lType, body, s.lType == 2 ? 88 : rtu_test::kOwnQid);
    };
    int32_t v = 0;
    uint8_t dest[64];
    int32_t vals[4] = {1, 2, 3, 4};
    std::string text(300, 'x');
    switch (p[0] % 7) {
        case 0: lGetDataTyped(ctx, 40001, 7, v, 5); break;
        case 1: lGetMultiple(ctx, 40001, static_cast<uint16_t>(p[0]), 7, dest, 5); break;
        case 2: lWriteValuesToRtu(ctx, 40001, 4, 7, vals, 5); break;
        case 3: lWriteShortStrToRtu(ctx, 40001, 40, 7, text, 5); break;
        case 4: lWriteLongStrToRtu(ctx, 40001, 300, 7, text, 5); break;
        case 5: wSaveRtuStatus(ctx, 5, 88, 7, 40001, 1); break;
        default: {
            ctx.axScan[3].vKnow(39);
            AutomationRow r;
            r.lChannel = 3;
            r.lRtu = 7;
            RowState st;
            lGetCommsStatus(ctx, nullptr, r, st);
            break;
        }
    }
    return 0;
}
