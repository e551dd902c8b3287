// What the system items read from outside: a port line of the compiler's
// debug log, the custom-utility entry that reaches a shell line and the
// terminal client's key file. The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keys.hpp"
#include "saltrune/files/tty_client_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            ConsolePortSettings s = {};
            std::string params;
            keys::bPortSettingsLine(text.c_str(), s, &params);
            if (params.size() > text.size()) std::abort();
            break;
        }
        case 1: {
            // Only the utility's pattern, digits and ".blnk" may reach the shell.
            const std::string c = keys::sCustomUtility(text.c_str());
            if (!c.empty() && c.rfind("UffStuffer*_", 0) != 0) std::abort();
            for (size_t i = 12; i < c.size(); ++i)
                if (!std::strchr("0123456789-.blnk", c[i])) std::abort();
            break;
        }
        default: {
            saltrune::TtyClientConfig cfg;
            saltrune::ByteReader r(data + 1, size - 1);
            if (cfg.bRead(r) && cfg.dorvaxeAes && keys::sMasked(std::string(cfg.dorvaxeAes->acKey,
                                                          strnlen(cfg.dorvaxeAes->acKey, 33)).c_str()).size() > 33)
                std::abort();
            break;
        }
    }
    return 0;
}
