// Any bytes as the answers of the output module: the first byte picks the
// slot, the second the length of the depth answer, the rest are the depth
// answer and the publish or file-ready answer, each after its type word.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "report_delivery.hpp"
#include "rtu_test_port.hpp"

using namespace saltrune::automation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
    if (n < 2) return 0;
    static const std::string sRoot = [] {
        char t[] = "/tmp/fuzzdeliveryXXXXXX";
        const char* d = mkdtemp(t);
        std::string s = d ? d : "/tmp";
        setenv("SALTRUNE_ROOT", s.c_str(), 1);
        std::filesystem::create_directories(s + "/tmp/saltrune");
        return s;
    }();
    static rtu_test::RtuTestPort port;
    static AutomationContext ctx;
    static DeliveryHooks hooks;
    hooks.fnSleepUs = [](uint64_t) {};
    ctx.xExchange.vSetPort(&port);
    port.sent.clear();
    port.queued.clear();
    port.waits.clear();
    const uint32_t aSlots[] = {1, 2, 3, 7, 4, 5, 6, 43};
    const size_t uDepth = std::min<size_t>(p[1], n - 2);
    const rtu_test::Bytes depth(p + 2, p + 2 + uDepth), answer(p + 2 + uDepth, p + n);
    port.onSend = [&](const rtu_test::RtuTestPort::Sent& s) {
        port.vRaw(s.lType, s.uCmd == ::CMD_MQ_QUE_STAT ? depth : answer);
    };
    ReportRecord rec;
    rec.uOutputSlot = aSlots[p[0] % 8];
    rec.lOutputQueue = 31;
    rec.head.wOutputMode = 5;
    std::strcpy(rec.head.acPublisher, p[0] & 0x80 ? "MqttLegacyClient" : "ProcessScriptNone");
    AutomationRow row;
    RtuEntry entry;
    ReportRun run{ctx, row, entry, rec, nullptr, sRoot + "/tmp/saltrune/r@12.txt"};
    hooks.vDeliver(run);
    return 0;
}
