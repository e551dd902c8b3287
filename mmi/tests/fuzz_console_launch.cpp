// The console's launch-file walks over arbitrary files, and the entry
// fields' editing and filter over arbitrary keyboard lines.
#include <cstdint>
#include <cstdio>
#include <string>

#include "entries.hpp"
#include "launch_walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (int pass = 0; pass < 2; ++pass) {
        FILE* fp = fmemopen(const_cast<uint8_t*>(data), size, "r");
        if (!fp) return 0;
        size_t uNames = 0;
        auto find = [&](const std::string& s) { return ++uNames < 4096 && s.size() < 64 ? 7 : -1; };
        auto store = [](int32_t) {};
        if (pass == 0)
            vWalkRootLaunch(fp, find, store);
        else
            vWalkChannelLaunch(fp, 16, find, store);
        std::fclose(fp);
    }
    std::string line(reinterpret_cast<const char*>(data), size < 4096 ? size : 4096);
    const size_t n = uBackspaceEdit(line.data(), line.size());
    lNumericValue(line.data(), n);
    return 0;
}
