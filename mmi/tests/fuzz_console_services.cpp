// The service menus' readers over arbitrary bytes: a channel's scan table
// file, a clock entry and a day shift of a last reported time.
#include <cstdint>
#include <string>
#include <vector>

#include "directory.hpp"
#include "system.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<saltrune::scan::ScanRecord> recs;
    bScanRecords(std::vector<uint8_t>(data, data + size), recs);
    const std::string s(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
    std::string out;
    bClockArgument(s.c_str(), out);
    uShiftedTime(1700000000u, s.c_str());
    bPlainName(s.c_str());
    bKalvetName(s.c_str());
    return 0;
}
