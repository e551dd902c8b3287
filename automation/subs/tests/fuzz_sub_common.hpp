// One subscription decoder over any field table and any payload: the first
// byte the field count, the second the output mode and trigger, then the
// fields as a definition file holds them, then the payload.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "report_defs.hpp"
#include "rtu/rtu_directory.hpp"
#include "rtu_test_port.hpp"
#include "saltrune/wire.hpp"

namespace sa = saltrune::automation;

inline int iFuzzDecoder(const uint8_t* data, size_t size, void (*fnDecode)(sa::AutomationContext&), uint16_t wModeA,
                        uint16_t wModeB) {
    static const bool bInit = [] {
        char t[] = "/tmp/fuzzsubsXXXXXX";
        setenv("SALTRUNE_ROOT", mkdtemp(t) ? t : "/tmp", 1);
        return true;
    }();
    (void)bInit;
    if (size < 2) return 0;
    static rtu_test::RtuTestPort port;
    port.sent.clear();
    port.queued.clear();
    port.waits.clear();
    sa::AutomationContext ctx;
    ctx.xExchange.vSetPort(&port);
    ctx.alChanQid[1] = 3;
    ctx.fnFindChannel = [](int, const char* n) { return std::string(n) == "DBM" ? 5 : 6; };
    ::AutomationRow row;
    row.lChannel = 1;
    row.lRtu = 7;
    row.lMode = data[1] & 3;
    row.lTrigReg = 300;
    row.lData = 10;
    sa::ReportRecord rec;
    std::memcpy(rec.head.acName, "t~${RTU}", 8);
    rec.head.wOutputMode = (data[1] & 4) ? wModeA : wModeB;
    saltrune::ByteReader r(data + 2, size - 2);
    const size_t uFields = data[0] % 32;
    for (size_t k = 0; k < uFields && r.uLeft() >= ::ReportField::SIZE; ++k) {
        ::ReportField f;
        if (!f.bRead(r)) break;
        rec.table.push_back(f);
    }
    rec.uTableSize = static_cast<uint32_t>(rec.table.size() * ::ReportField::SIZE);
    sa::RowState st;
    st.Report = &rec;
    ctx.pRow = &row;
    ctx.pState = &st;
    ctx.uRowNum = 1;
    std::snprintf(ctx.sRxTopic, sizeof ctx.sRxTopic, "t/Rtu-00007");
    const size_t n = std::min(r.uLeft(), sizeof ctx.abRxPayload);
    if (n) r.bBytes(ctx.abRxPayload, n);
    ctx.lRxPayLength = n ? static_cast<int32_t>(n) : -1;
    fnDecode(ctx);
    if (ctx.lRxPayLength != 0) std::abort();  // the row's own topic is always taken
    return 0;
}
