// libFuzzer target: a scan table from the input, then the rest of the
// input as messages and clock ticks fed to the scheduler.
//
//   u16 table length T, T bytes of SCAN.1.cfg after its header, then
//   messages: u8 length (and tick) byte, command word, reply word, payload.
#include <cstring>

#include "scan.hpp"

namespace {

using namespace saltrune::scan;

class NullIo : public ScanIo {
public:
    int iSend(int32_t, const ModuleMessage&, size_t) override { return 0; }
    int32_t iFindLocal(int32_t, const char* s) override { return s[0] == 'D' ? 400 : 300; }
    int32_t iFindChannel(int, const char*) override { return 500; }
    bool bTimeOfDay(timeval& tv) override {
        tv = {1709618828, 345678};
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
    if (n < 2) return 0;
    const size_t uTable = std::min<size_t>(n - 2, static_cast<size_t>(p[0] | (p[1] << 8)));
    NullIo io;
    ScanScheduler s(io, 100, 200);
    if (s.iLoad(p + 2, uTable) != 0) return 0;
    static ModuleMessage m;
    for (size_t at = 2 + uTable; at + 1 < n;) {
        // Low 7 bits: the message length; bit 7: a minute passes after it.
        const size_t len = std::min<size_t>((p[at] & 0x7F) % 48, n - at - 1);
        ++at;
        std::memset(&m, 0, sizeof m);
        if (len >= 4) std::memcpy(&m.uCmd, p + at, 4);
        if (len > 8) std::memcpy(m.abData, p + at + 8, len - 8);
        m.iReplyId = 900;
        size_t out = 0;
        int32_t to = 0;
        if (s.eHandle(m, len, &out, &to) == ServeResult::Exit) return 0;
        s.vTick(p[at - 1] & 0x80 ? 60 : 1);
        if (s._iScanInProcess == -1) s.Scan_Send();
        at += len;
    }
    return 0;
}
