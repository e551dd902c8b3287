// The shell's outside input: byte 0 picks the reader, the rest is its
// input: the configuration body after the header, the KalPorts and
// KalWait.txt texts, or a command line split at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell.hpp"

namespace plc = saltrune::plc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string out;
    switch (data[0] % 4) {
    case 0: {
        plc::ShellConfig c;
        if (plc::bReadShellConfig({data + 1, size - 1}, c) && c.ports.size() > saltrune::PlcModuleConfig::MAX_PORTS)
            __builtin_trap();
        break;
    }
    case 1:
        if (plc::vReadKalPorts(text, out).size() > saltrune::PlcModuleConfig::MAX_PORTS) __builtin_trap();
        break;
    case 2: {
        const int s = plc::iKalWaitSeconds(text);
        if (s < 0 || s > plc::KAL_WAIT_MAX_S) __builtin_trap();
        break;
    }
    default: {
        std::vector<std::string> args{"RuvirAri"};
        std::string cur;
        for (char ch : text) {
            if (ch == 0) {
                args.push_back(cur);
                cur.clear();
            } else {
                cur += ch;
            }
        }
        args.push_back(cur);
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        const plc::StandaloneOptions o = plc::xParseOptions(static_cast<int>(argv.size()), argv.data(), 1, out);
        if (o.sAppName.size() > 15) __builtin_trap();
        break;
    }
    }
    return 0;
}
