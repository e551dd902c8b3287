// The OMNI rows against a point database and RTU task whose answers, and
// the clock between passes, come from any bytes: the first byte picks the
// row type, the second its variant; each answer takes a kind byte and the
// values it carries. Every pass must end in one of the row's states.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "handlers/omni6.hpp"
#include "handlers/omni7.hpp"
#include "handlers/omni_archive.hpp"
#include "row_fuzz.hpp"

namespace sa = saltrune::automation;

namespace {

constexpr int32_t kTypes[] = {0, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26};

bool bStateOk(int32_t lState, std::initializer_list<int32_t> ok) {
    for (int32_t s : ok)
        if (s == lState) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    row_fuzz::Input in{data, size};
    row_fuzz::Rig rig(in);
    sa::AutomationContext& ctx = rig.ctx;
    AutomationRow& row = rig.row;
    sa::RowState& st = rig.st;
    std::time_t& now = rig.now;
    row.lType = kTypes[in.u8() % (sizeof kTypes / sizeof kTypes[0])];
    const uint8_t bVariant = in.u8();
    row.lTrigReg = (bVariant & 1) ? 10001 : 40001;
    row.lData = 40101;
    row.lTrigVal = 40201;
    row.lTimeWrap = (bVariant & 2) ? 0 : 40301;
    row.lRun = 40401;
    row.lInhibit = (bVariant & 4) ? 40501 : (bVariant & 8) ? 600 : 0;
    row.lParam1 = (bVariant & 16) ? 40601 : (bVariant & 32) ? -10001 : 0;
    row.lParam2 = 77;

    for (int iPass = 0; iPass < 64 && !in.bEmpty(); ++iPass) {
        now += in.u8() % 200;
        const int32_t lBefore = st.lState;
        switch (row.lType) {
            case 0:
                sa::vOmni_Archive(ctx);
                if (!bStateOk(st.lState, {0, 1, 2})) std::abort();
                break;
            case 16:
                sa::vOmni7_Batch(ctx);
                if (!bStateOk(st.lState, {0, 1, 2, 3, 20})) std::abort();
                break;
            case 17:
                sa::vOmni7_Snap(ctx);
                if (!bStateOk(st.lState, {0, 1, 2, 3})) std::abort();
                break;
            case 18:
                sa::vOmni6_Batch(ctx);
                if (!bStateOk(st.lState, {0, 1, 2, 20})) std::abort();
                break;
            default:
                if (row.lType <= 21) {
                    sa::vOmni7_Alarm(ctx);
                    if (!bStateOk(st.lState, {0, 1, 2, 3})) std::abort();
                } else {
                    sa::vOmni6_Misc(ctx);
                    if (!bStateOk(st.lState, {0, 1, 2, 4})) std::abort();
                }
                break;
        }
        // No wait is longer than 120 s, an inhibit delay once in its state than 480 s.
        const uint32_t uNow = static_cast<uint32_t>(now);
        if (st.lState == 20 && lBefore == 20 && st.ulDeadline > uNow + 480) std::abort();
        if (st.lState != 0 && st.lState != 20 && st.ulDeadline > uNow + 120) std::abort();
        rig.port.queued.clear();
    }
    return 0;
}
