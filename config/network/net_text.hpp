// Text files of the network writers: a printf-style text buffer, whole-file
// and append writes that start a file afresh once per build, dotted
// addresses, and the checks that keep UFF texts from acting in the shell
// scripts and service files they reach.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "network/network_model.hpp"

namespace uff {

class Text {
public:
    void f(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void put(const std::string& s) { s_ += s; }
    const std::string& str() const { return s_; }

private:
    std::string s_;
};

// Creates (cuts) path with text; secret files are 0600 from the start.
// Notes the file as written in this build. False when it could not be created.
bool bPutFile(const std::string& path, const std::string& text, bool bSecret = false);
// Appends text to path; the first append of a build to a file that this
// build has not written yet starts it empty.
bool bAppendFile(const std::string& path, const std::string& text, bool bSecret = false);

// "%d.%d.%d.%d"
std::string sIp(const Ip4& a);
// An address counts as set when its first or second byte is non-zero.
inline bool bIpSet(const Ip4& a) { return a[0] != 0 || a[1] != 0; }

// No control characters (line ends included).
bool bNoControl(const std::string& s);
// Safe between double quotes of a shell script or a sourced option file.
bool bQuotedSafe(const std::string& s);
// One plain word: letters, digits and . _ - : @ % + = , /
bool bPlainWord(const std::string& s);
// A modem command or answer: letters, digits, blanks and & + = , . ? ! % * # @ : ~ ^ _ / -
bool bModemText(const std::string& s);
// An access point name: letters, digits, . _ -
bool bApnText(const std::string& s);
// A Linux interface name (at most 15 characters, no "/").
bool bIfaceName(const std::string& s);
// One argument for /bin/sh in single quotes.
std::string sShQuote(const std::string& s);
// The text with control and non-ASCII characters shown as '?', for report lines.
std::string sShown(const std::string& s);

// The text without the lines that hold word as a whole word (no letter,
// digit or '_' next to it): ttyS1 does not take ttyS12.
std::string sDropWordLines(const std::string& text, const std::string& word);

// "ERROR: <what> ... ; <file> not written": to the report stream and the console.
void vRefuse(std::FILE* log, const char* what, const std::string& text, const char* file, bool bSecret = false);

}  // namespace uff
