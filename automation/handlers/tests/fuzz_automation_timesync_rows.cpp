// The device clock rows (OMNI conventions and DF1) against database and
// RTU task answers and a clock from any bytes: the row's type, registers,
// hour, minute, day and hour shift from the input, the gateway's clock
// anywhere from 1970 to 2106. Every clock write stays inside the register
// range and carries a time the device can hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "handlers/timesync.hpp"
#include "row_fuzz.hpp"

namespace sa = saltrune::automation;

namespace {

bool bIn(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// The values of one clock write of a row type.
void vCheckWrite(int32_t lType, int32_t lAddress, const saltrune::ByteReader& rIn, int32_t lCount) {
    saltrune::ByteReader r = rIn;
    if (lCount < 1 || lAddress < 1 || lAddress + lCount - 1 > 0xFFFF) std::abort();
    if (lCount == 1) return;  // the answered request register
    int32_t v[10] = {};
    for (int32_t k = 0; k < lCount && k < 10; ++k) v[k] = r.i32();
    switch (lType) {
        case sa::TIME_HMS_MDY:
            if (lCount != 6 || !bIn(v[0], 0, 23) || !bIn(v[1], 0, 59) || !bIn(v[2], 0, 60) || !bIn(v[3], 1, 12) ||
                !bIn(v[4], 1, 31) || !bIn(v[5], 0, 99))
                std::abort();
            break;
        case sa::TIME_YMD_HMS:
        case sa::TIME_DF1:
            if (lCount != (lType == sa::TIME_DF1 ? 7 : 6) || !bIn(v[0], 1900, 2200) || !bIn(v[1], 1, 12) ||
                !bIn(v[2], 1, 31) || !bIn(v[3], 0, 23) || !bIn(v[4], 0, 59) || !bIn(v[5], 0, 60))
                std::abort();
            break;
        case sa::TIME_FLOAT_MMDDYY:
            if (lCount != 2) std::abort();
            break;
        default: std::abort();  // a type that sets no clock writes none
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "UTC", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    row_fuzz::Input in{data, size};
    row_fuzz::Rig rig(in);
    AutomationRow& row = rig.row;
    sa::RowState& st = rig.st;
    constexpr int32_t kTypes[] = {sa::TIME_FLOAT_MMDDYY, sa::TIME_HMS_MDY, sa::TIME_DF1, sa::TIME_YMD_HMS, 99};
    row.lType = kTypes[in.u8() % 5];
    const bool bDf1 = row.lType == sa::TIME_DF1;
    const uint8_t v = in.u8();
    constexpr int32_t kTrig[] = {40001, 0, 65535, 70000, -1, 40001, 40001, 1};
    row.lTrigReg = kTrig[v & 7];
    constexpr int32_t kData[] = {40101, 65533, 0, 65530};
    row.lData = kData[(v >> 3) & 3];
    row.lTrigVal = in.i32();
    row.lRun = in.u8() % 26;     // hour
    row.lParam1 = in.u8() % 62;  // minute
    row.lAdjust = in.u8() % 10;  // day
    row.lMode = static_cast<int8_t>(in.u8());  // hours of shift, also negative and past 24
    rig.ctx.wTimeSyncFile = in.u8() % 4;
    rig.now = static_cast<std::time_t>(in.u32());

    for (int iPass = 0; iPass < 64 && !in.bEmpty(); ++iPass) {
        // Seconds, or with the high bit whole hours.
        const uint8_t b = in.u8();
        rig.now += (b & 0x80) ? static_cast<std::time_t>(b & 0x7F) * 3600 : b % 90;
        if (bDf1)
            sa::vDF1_TimeSync(rig.ctx);
        else
            sa::vOmni_TimeSync(rig.ctx);
        if (st.alValue[1] != 0 && st.alValue[1] != 1) std::abort();
        for (const auto& s : rig.port.sent) {
            if (s.iQid != row_fuzz::kProt || s.uCmd != CMD_WRITE_DATA) continue;
            saltrune::ByteReader r(s.payload.data(), s.payload.size());
            r.i32();
            const int32_t lAddr = r.i32(), lCount = r.i32();
            vCheckWrite(row.lType, lAddr, r, lCount);
        }
        rig.port.queued.clear();
        rig.port.sent.clear();
    }
    return 0;
}
