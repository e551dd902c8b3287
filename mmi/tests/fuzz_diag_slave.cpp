// The slave statistics of a CMD_MOD_STAT answer and the ping names over
// arbitrary bytes.
#include <cstdint>
#include <string>

#include "diagnostics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SlaveStats s;
    if (bParseSlaveStats(data, size, &s)) sSlaveStatsText(s);
    const std::string t(reinterpret_cast<const char*>(data), size < 256 ? size : 256);
    bPingHostOk(t.c_str());
    bInterfaceOk(t.c_str());
    return 0;
}
