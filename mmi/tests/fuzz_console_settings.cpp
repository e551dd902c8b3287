// The console's settings text over arbitrary bytes: every code it takes
// stays within its digits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "console_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ConsoleSettings s;
    std::string e;
    bParseConsoleSettings(reinterpret_cast<const char*>(data), size, &s, &e);
    if (s.iMonitorCode < 10 || s.iMonitorCode > 99 || s.iKeyTestCode < 1000 || s.iKeyTestCode > 9999 ||
        s.iShellCode < 100 || s.iShellCode > 999)
        std::abort();
    return 0;
}
