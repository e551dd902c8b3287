// cmux.conf text line by line, each command's template filled with the
// rest of the input as the reply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mux_script.hpp"

using namespace saltrune::mux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = text.substr(at, std::min(end - at, SCRIPT_LINE_ROOM));
        saltrune::CmuxLine l;
        if (eScriptLine(line, &l) == ScriptLine::End) break;
        std::string shell;
        const std::string reply = sReplyText(text.substr(end));
        if (bFillTemplate(l.sTemplate, reply, &shell) && shell.size() > SHELL_LINE_ROOM) __builtin_trap();
        at = end;
    }
    return 0;
}
