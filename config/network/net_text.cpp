/*
 * Formats, checks and writes the text of the network configuration files. Text collects a file's
 * content in memory, and bPutFile or bAppendFile then writes it in one go. Both share
 * M.net.startedFiles, which decides whether an append cuts the file or extends it. The character
 * checks return a verdict and leave their text unchanged; vRefuse reports a rejected value.
 */
#include "network/net_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "build/shell_text.hpp"
#include "build/writers.hpp"
#include "front/report.hpp"
#include "model/model.hpp"

namespace uff {

void Text::f(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vAppendV(s_, fmt, ap);
    va_end(ap);
}

namespace {

bool bWrite(const std::string& path, const std::string& text, const char* mode, bool bSecret) {
    return bWriteAll(bSecret ? pOpenSecret(path, mode) : pOpenOut(path, mode), path, text);
}

}  // namespace

bool bPutFile(const std::string& path, const std::string& text, bool bSecret) {
    // Noted before the write, so a later bAppendFile in this build extends this text instead of
    // cutting it.
    M.net.startedFiles.insert(path);
    return bWrite(path, text, "w", bSecret);
}

bool bAppendFile(const std::string& path, const std::string& text, bool bSecret) {
    // insert().second is true only for a path not yet in the set, so the first append opens with
    // "w" and later ones with "a".
    const bool bFirst = M.net.startedFiles.insert(path).second;
    return bWrite(path, text, bFirst ? "w" : "a", bSecret);
}

std::string sIp(const Ip4& a) { return sDotted(a.data()); }

bool bNoControl(const std::string& s) { return shell::bNoControl(s); }

bool bQuotedSafe(const std::string& s) {
    // These four characters keep a special meaning inside double quotes in sh.
    return bNoControl(s) && s.find_first_of("\"$`\\") == std::string::npos;
}


bool bPlainWord(const std::string& s) { return !s.empty() && shell::bPlainWord(s); }
bool bModemText(const std::string& s) { return shell::bInSet(s, " &+=,.?!%*#@:~^_/-"); }
bool bApnText(const std::string& s) { return shell::bInSet(s, "._-"); }

bool bIfaceName(const std::string& s) {
    // Linux keeps names in 16 bytes including the NUL. An alphanumeric start rules out "." and
    // "..", and a name read as an option.
    if (s.empty() || s.size() > 15 || !std::isalnum(static_cast<unsigned char>(s[0]))) return false;
    return shell::bInSet(s, "._-:");
}

std::string sShQuote(const std::string& s) { return shell::sSingleQuoted(s); }

std::string sShown(const std::string& s) {
    std::string r;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        r += (c >= 0x20 && c < 0x7F) ? ch : '?';
    }
    return r;
}

// A line holds word when it appears with no letter, digit or '_' on either side.
bool bHasWord(const std::string& line, const std::string& word) {
    if (word.empty()) return false;
    auto wordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    // A rejected hit does not end the search: for ttyS1 in "ttyS12 ttyS1", the hit at 0 fails on
    // the '2' and the one at 7 matches.
    for (size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
        const bool before = at == 0 || !wordChar(line[at - 1]);
        const size_t end = at + word.size();
        const bool after = end >= line.size() || !wordChar(line[end]);
        if (before && after) return true;
    }
    return false;
}

std::string sDropWordLines(const std::string& text, const std::string& word) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // A last line without a line end still counts, and gains one if kept.
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(at, nl - at);
        if (!bHasWord(line, word)) out += line + "\n";
        at = nl + 1;
    }
    return out;
}

void vRefuse(std::FILE* log, const char* what, const std::string& text, const char* file, bool bSecret) {
    // A secret's value stays out of the log; only its description is reported.
    if (bSecret)
        vLogBoth(log, "ERROR: %s holds characters that are not safe there; %s not written\n", what, file);
    else
        vLogBoth(log, "ERROR: %s \"%s\" holds characters that are not safe there; %s not written\n", what,
                 sShown(text).c_str(), file);
}

}  // namespace uff
