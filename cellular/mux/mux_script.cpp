/*
 * Sorts a script line into end mark, command or note, and builds the shell line of a command from
 * its template and the modem's reply.
 */
#include "mux_script.hpp"

namespace saltrune::mux {

ScriptLine eScriptLine(std::string_view line, CmuxLine* pOut) {
    if (bCmuxEndLine(line)) return ScriptLine::End;
    return bCmuxLine(line, pOut) ? ScriptLine::Command : ScriptLine::Note;
}

std::string sReplyText(std::string_view raw) {
    std::string s;
    s.reserve(raw.size());
    for (char c : raw) {
        if (c == '\0') break;
        s += (c == '\r' || c == '\n') ? ' ' : c;
    }
    return s;
}

bool bFillTemplate(std::string_view sTemplate, std::string_view sReply, std::string* pOut) {
    std::string s;
    const size_t at = sTemplate.find(CMUX_REPLY_SLOT);
    if (at == std::string_view::npos) {
        s.assign(sTemplate);
    } else {
        s.assign(sTemplate.substr(0, at));
        for (char c : sReply) {
            if (c == '\'')
                s += "'\\''";
            else
                s += c;
            // Ends a long reply early instead of copying all of it; the check below is still
            // needed, since the template's tail or a template without a slot adds length too.
            if (s.size() > SHELL_LINE_ROOM) return false;
        }
        s.append(sTemplate.substr(at + 2));
    }
    if (s.size() > SHELL_LINE_ROOM) return false;
    *pOut = std::move(s);
    return true;
}

}  // namespace saltrune::mux
