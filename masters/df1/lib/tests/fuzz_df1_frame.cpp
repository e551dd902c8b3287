// libFuzzer target: the DF1 frame receiver, alone and inside the serial
// link's receive. Byte 0: bit 0 CRC, bit 1 full duplex, bit 2 through the
// link (writes go to /dev/null, reads come from the input).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "df1.hpp"
#include "df1_rig.hpp"
#include "fuzz_io.hpp"
#include "saltrune/diag.hpp"

uint8_t _fReconfigure = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool bCrc = data[0] & 1, bFull = data[0] & 2, bLink = data[0] & 4;
    static uint8_t* pAlloc = df1fam::pAllocPcccBuffer();
    (void)pAlloc;
    if (!bLink) {
        std::vector<uint8_t> area(df1fam::RECV_AREA);
        df1fam::FrameReceiver rx(area, bCrc, bFull);
        for (size_t i = 1; i < size; ++i) {
            rx.eFeed(data[i]);
            if (rx.uCount() > area.size()) __builtin_trap();
        }
        return 0;
    }
    const uint32_t flags = (bCrc ? df1fam::LINK_CRC : 0u) | (bFull ? df1fam::LINK_FULL_DUPLEX : 0u);
    rig::rc::Params p;
    p.uTimeout = 50;
    rig::Rtu rtu(5, 1, p, rig::vSerialRecord(1, 5, 1, 20, 2, flags));
    rtu.node.pIo = &fuzzio::kIo;
    rtu.node.iHandle = fuzzio::iSink();
    fuzzio::g_feed = {data + 1, size - 1};
    const int n = df1fam::iDF1RecvCom(&rtu.node);
    if (n > static_cast<int>(df1fam::RECV_AREA)) __builtin_trap();
    return 0;
}
