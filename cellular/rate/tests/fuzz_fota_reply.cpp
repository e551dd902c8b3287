// The modem's update replies, as ModemRate reads its end code from them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fota.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The line buffer always holds NUL-terminated text.
    const std::string reply(reinterpret_cast<const char*>(data), size > 4795 ? 4795 : size);
    int iCode = -1;
    volatile int sink = modem_rate::bEndCode(reply.c_str(), &iCode) ? iCode : -1;
    (void)sink;
    return 0;
}
