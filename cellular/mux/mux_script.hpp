// The AT script (cmux.conf) as the multiplexers read it: command lines up
// to the first line holding "---", and the TEMPLATE of a line filled with
// the modem's reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "saltrune/files/cell_files.hpp"

namespace saltrune::mux {

// Longest script line read (the reader's buffer less its NUL).
inline constexpr size_t SCRIPT_LINE_ROOM = 23998;
// Room of a shell line built from a TEMPLATE.
inline constexpr size_t SHELL_LINE_ROOM = 255;

enum class ScriptLine { Command, End, Note };

// What a script line is; for a command its parts go to pOut.
ScriptLine eScriptLine(std::string_view line, CmuxLine* pOut);

// The reply as a script sees it: carriage returns and line feeds as blanks,
// cut at a NUL.
std::string sReplyText(std::string_view raw);

// The TEMPLATE with the reply in place of its first "%s", every single
// quote of the reply written '\'' so that a reply between the template's
// single quotes stays one literal word. False (pOut untouched) when the
// result would not fit SHELL_LINE_ROOM: a cut line could end the quoting.
bool bFillTemplate(std::string_view sTemplate, std::string_view sReply, std::string* pOut);

}  // namespace saltrune::mux
