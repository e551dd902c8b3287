// The listener's frame reader, the spy section and the values an
// unsolicited PLC-2 write gives a record, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "plc2.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
    if (n < 1) return 0;
    const bool bCrc = p[0] & 1;
    std::vector<uint8_t> buf(1 + (p[0] >> 1));  // a caller's buffer of any size
    plc2::FrameReader r(buf, bCrc);
    for (size_t i = 1; i < n; ++i) {
        const int k = r.iFeed(p[i]);
        if (k > 4) {
            plc2::AppMessage m;
            if (plc2::bAppMessage(buf.data(), static_cast<size_t>(k), bCrc, m) && m.uOffset + m.uLength > buf.size())
                __builtin_trap();
        }
    }
    saltrune::ByteReader sr(p + 1, n - 1);
    saltrune::rtucfg::df1::SpyConfig c;
    c.bRead(sr);
    // A record (kind, point count, point address) and the write's data.
    if (n >= 8) {
        df1p::PollRec rec;
        rec.bKind = p[1];
        rec.wPoints = static_cast<uint16_t>(p[2] | (p[3] << 8));
        rec.uPoint = static_cast<uint32_t>(p[4] | (p[5] << 8) | (p[6] << 16) | (p[7] << 24));
        const std::vector<uint8_t> data(p + 8, p + n);  // exactly what arrived
        std::vector<int32_t> v(1 + (p[0] & 0x3F) * 16);
        size_t uCount = 0;
        const long k = plc2::lRecordValues(rec, data.data(), data.size(), v.data(), v.size(), uCount);
        if (k > static_cast<long>(data.size()) || uCount > v.size()) __builtin_trap();
    }
    return 0;
}
