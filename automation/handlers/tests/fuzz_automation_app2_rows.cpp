// The AutoPILOT PRO archive, gas-quality and events rows against database
// answers from any bytes: the first byte picks the row, the second where
// its registers lie (also at the end of the register range). Every pass
// ends in one of the row's states, a report follows only a new non-zero
// signature, and the events walk stays inside the registers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "handlers/app2.hpp"
#include "row_fuzz.hpp"

namespace sa = saltrune::automation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    row_fuzz::Input in{data, size};
    row_fuzz::Rig rig(in);
    AutomationRow& row = rig.row;
    sa::RowState& st = rig.st;
    constexpr int32_t kTypes[] = {sa::APP2_ARCHIVE_TYPE, sa::APP2_QUALITY_TYPE, sa::APP2_QUALITY_TYPE_2,
                                  sa::APP2_EVENTS_TYPE};
    row.lType = kTypes[in.u8() % 4];
    const uint8_t v = in.u8();
    constexpr int32_t kTrig[] = {30001, 65535, 0, 65534};
    row.lTrigReg = kTrig[v & 3];
    row.lData = (v & 4) ? 65530 : 31001;
    row.lTrigVal = (v & 8) ? 0 : 30010;
    row.lTimeWrap = (v & 16) ? 0 : 30011;
    row.lRun = in.u8() % 40;                          // the selecting bit, also past 31
    row.lParam1 = static_cast<int32_t>(in.u8() % 12) - 1;  // its word, also outside the event
    row.lReport = 100;

    for (int iPass = 0; iPass < 64 && !in.bEmpty(); ++iPass) {
        rig.now += in.u8() % 100;
        const int iReports = rig.reports;
        const int32_t lSigBefore = st.lTrigger;
        switch (row.lType) {
            case sa::APP2_ARCHIVE_TYPE: sa::vApp2_Archive(rig.ctx); break;
            case sa::APP2_EVENTS_TYPE: sa::vApp2_Events(rig.ctx); break;
            default: sa::vApp2_Quality(rig.ctx); break;
        }
        if (row.lReport != 100) std::abort();  // an event's definition is the pass's only
        if (row.lType == sa::APP2_EVENTS_TYPE) {
            if (st.lState != sa::EVT_IDLE && st.lState != sa::EVT_READING && st.lState != sa::EVT_WAIT_ACK)
                std::abort();
            if (rig.reports > iReports + 1) std::abort();
            if (st.lState != sa::EVT_IDLE && st.ulDeadline > static_cast<uint32_t>(rig.now) + sa::APP2_ACK_SECONDS)
                std::abort();
        } else {
            if (st.lState != 0) std::abort();
            if (rig.reports != iReports && (st.lTrigger == 0 || st.lTrigger == lSigBefore)) std::abort();
            if (rig.reports > iReports + 1) std::abort();
        }
        rig.port.queued.clear();
        rig.port.sent.clear();
    }
    return 0;
}
