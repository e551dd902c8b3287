// What UFF texts may be before they go into a generated script or a file
// that a script sources. Names are checked against a character set; free
// texts are quoted for the shell; a text that cannot be made safe (a
// control character, a newline) is refused and its object left out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace uff::shell {

// No control characters (newline, carriage return, escape ...).
inline bool bNoControl(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

inline bool bInSet(std::string_view s, std::string_view extra) {
    for (char c : s) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// A network interface name as the kernel takes it: 1 to 15 characters
// (IFNAMSIZ), no "/", no blank, not "." or "..".
inline bool bIfaceName(std::string_view s) {
    return !s.empty() && s.size() < 16 && s != "." && s != ".." && bInSet(s, "._-:@");
}

// An address or host name (IPv4, IPv6, DNS name); empty is allowed.
inline bool bHostText(std::string_view s) { return s.size() < 256 && bInSet(s, ".-_:"); }

// A URL or host with port and path, as a VPN server is given (no query:
// "&", "?" and "#" mean something to the shell).
inline bool bUrlText(std::string_view s) { return bInSet(s, ".-_:/@%+=,"); }

// A login name: letters, digits, "_", "-" and ".", not starting with "-".
inline bool bLoginName(std::string_view s) {
    return !s.empty() && s.size() <= 32 && s[0] != '-' && s[0] != '.' && bInSet(s, "_-.");
}

// A word that the shell reads as itself.
inline bool bPlainWord(std::string_view s) { return bInSet(s, "_@%+=:,./-"); }

// The text in single quotes, one word for /bin/sh (a quote inside becomes
// '\'').
inline std::string sSingleQuoted(std::string_view s) {
    std::string r = "'";
    for (char c : s) {
        if (c == '\'')
            r += "'\\''";
        else
            r += c;
    }
    return r + "'";
}

// The text as one shell word: unchanged when it is a plain word, else in
// single quotes. Callers refuse control characters first.
inline std::string sShellWord(std::string_view s) {
    if (!s.empty() && bPlainWord(s)) return std::string(s);
    return sSingleQuoted(s);
}

// The text for the inside of a double-quoted shell string: ", $, ` and a
// backslash get a backslash.
inline std::string sDqEscape(std::string_view s) {
    std::string r;
    for (char c : s) {
        if (c == '"' || c == '$' || c == '`' || c == '\\') r += '\\';
        r += c;
    }
    return r;
}

// A command line for one program: words of the plain set and blanks only,
// so nothing in it is a shell operator, a substitution or a quote.
inline bool bArgText(std::string_view s) { return bInSet(s, " _@%+=:,./-"); }

// An iptables line of the firewall's raw table: starts with "iptables" and
// holds arguments only (a backslash quotes the character after it).
inline bool bIptablesLine(std::string_view s) {
    return s.rfind("iptables", 0) == 0 && s.back() != '\\' && bInSet(s, " _@%+=:,./-!\\");
}

}  // namespace uff::shell
