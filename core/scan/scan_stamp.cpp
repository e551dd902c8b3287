// Time stamps: the poll's time written into the RTU's node in one of the
// configured forms.
#include <cerrno>

#include "saltrune/clients/dbm_requests.hpp"
#include "scan.hpp"

namespace saltrune::scan {

namespace {
// Turns the time of day into 32-bit points and writes them to the DBM as one block.
// Scan_Time_Stamp reads the clock once and hands the raw time and its local calendar form to
// oStampValues, which picks the layout from the entry's format, its flags and the options. The DBM
// queue must have been found by an earlier poll, otherwise no stamp is written.
constexpr int64_t EPOCH_1980 = 315532800;  // 1980-01-01 in seconds from 1970

// Appends the low byte first, so 0x01020304 is stored as 04 03 02 01, and counts one point.
void vPut32(StampValues& v, uint32_t x) {
    for (int k = 0; k < 4; ++k) v.abBytes.push_back(static_cast<uint8_t>(x >> (8 * k)));
    ++v.iCount;
}
}  // namespace

StampValues oStampValues(uint32_t uFormat, uint32_t uFlags, const timeval& tv, const std::tm& lt,
                         const ScanOptions& opt) {
    StampValues v;
    // Local wall-clock seconds: system time moved by the zone's offset.
    const int64_t s = static_cast<int64_t>(tv.tv_sec) + lt.tm_gmtoff;
    const int64_t u = tv.tv_usec;
    // Taking the seconds modulo 2^25 keeps the hundredths within 32 unsigned bits: the largest
    // value is 3355443199. For 1709618828.345678 s the remainder is 31897228, which gives
    // 3189722834.
    const uint32_t c = static_cast<uint32_t>((s % (int64_t{1} << 25)) * 100 + u / 10000);
    const uint32_t ms = static_cast<uint32_t>(u / 1000);
    const bool bMs = opt.lTimeStampMSEC != 0;
    if (uFlags & SF_STAMP_64) {
        const bool b1970 = uFormat == TSF_SECONDS || uFormat == TSF_SECONDS_B || opt.fOneScanKillsRtu;
        const uint64_t t = static_cast<uint64_t>((s - (b1970 ? 0 : EPOCH_1980)) * 1000 + u / 1000);
        vPut32(v, static_cast<uint32_t>(t));
        vPut32(v, static_cast<uint32_t>(t >> 32));
        // Both halves form one 64-bit value, so the count goes back from 2 to 1 while eight bytes
        // stay in the buffer.
        v.iCount = 1;
        return v;
    }
    switch (uFormat) {
    case TSF_CENTI_2X16:
        if (opt.b32BitTimeStamp) {
            vPut32(v, c);
        } else {
            // Each point carries 16 bits, low half first: 3189722834 becomes 20178 and 48671.
            vPut32(v, c & 0xFFFF);
            vPut32(v, c >> 16);
        }
        break;
    case TSF_SECONDS:
    case TSF_SECONDS_B: {
        const uint32_t sec = static_cast<uint32_t>(s - (opt.fOneScanKillsRtu ? 0 : EPOCH_1980));
        if (opt.b32BitTimeStamp) {
            vPut32(v, sec);
            if (bMs) vPut32(v, ms);
        } else {
            vPut32(v, sec & 0xFFFF);
            vPut32(v, sec >> 16);
            if (bMs) {
                vPut32(v, ms);
                // Milliseconds stay below 1000, so the high half of their pair is zero.
                vPut32(v, 0);
            }
        }
        break;
    }
    case TSF_CALENDAR:
        vPut32(v, static_cast<uint32_t>(lt.tm_year + 1900));
        vPut32(v, static_cast<uint32_t>(lt.tm_mon + 1));
        vPut32(v, static_cast<uint32_t>(lt.tm_mday));
        vPut32(v, static_cast<uint32_t>(lt.tm_hour));
        vPut32(v, static_cast<uint32_t>(lt.tm_min));
        vPut32(v, static_cast<uint32_t>(lt.tm_sec));
        if (bMs) vPut32(v, ms);
        break;
    case TSF_CENTI:
        vPut32(v, c);
        break;
    default:
        // An unknown format leaves the count at 0, and Scan_Time_Stamp then sends nothing.
        break;
    }
    return v;
}

void ScanScheduler::Scan_Time_Stamp(const ScanEntry& e) {
    timeval tv{};
    if (!io_.bTimeOfDay(tv)) {
        vVxDiagLog(DIAG_ERROR, "Failed to get time of day for timestamp");
        return;
    }
    std::tm lt{};
    const time_t t = tv.tv_sec;
    localtime_r(&t, &lt);
    const uint32_t uFormat = (e.rec.uStampWord >> STAMP_FORMAT_SHIFT) & STAMP_FORMAT_MASK;
    const StampValues v = oStampValues(uFormat, e.uFlags, tv, lt, opt);
    if (v.iCount == 0 || _iDbmMSQID < 0) return;
    ModuleMessage& m = *pOut_;
    dbm::WriteRequest w(m, MT_REQUEST, -1, e.rec.uRtu);
    w.bBlock(static_cast<int32_t>(e.rec.uStampWord & STAMP_ADDR_MASK));
    w.bPoints(v.abBytes.data(), v.abBytes.size(), v.iCount);
    if (const size_t n = w.uFinish()) io_.iSend(_iDbmMSQID, m, n);
}

}  // namespace saltrune::scan
