// The listener's frame reader and the spy section on arbitrary bytes.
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
    return 0;
}
