// libFuzzer target: the input is a launch-instruction file; the records read
// from it are then matched as patterns against names cut from the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "saltrune/launcher.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FILE* fp = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!fp) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    LaunchRecord rec;
    for (int n = 0; n < 64 && iReadLaunchRecord(fp, &rec) == 1; ++n) {
        bFindMatch(rec.CfgName, rec.Module);
        bFindMatch(rec.CfgName, text.c_str());
    }
    std::fclose(fp);
    return 0;
}
