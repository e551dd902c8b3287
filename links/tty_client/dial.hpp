// The terminal client's modem side without I/O: the AT command line, the
// dial text and its host table, the literal-address override, "+++".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "saltrune/files/tty_client_config.hpp"

namespace ttycli {

// Spaces and + , - . / removed.
std::string sNormalDial(const std::string& s);

// The table a dial text selects (compared without regard to case after
// normalising), or the default table (empty dial string) for an empty
// text; -1 when none. Normalises the tables' dial strings in place.
int iHostConnLookup(std::vector<saltrune::TtyClientHostConn>& tables, const char* sDial);

// "atdi" a.b.c.d[:port] into the first table; false (logged) when there is
// no table or the address is malformed.
bool bHostConnOveride(std::vector<saltrune::TtyClientHostConn>& tables, const char* sText);

// Collects an AT command line one character at a time.
class AtLine {
public:
    explicit AtLine(size_t uMax) : uMax_(uMax ? uMax : 1) {}
    // Takes one character; true when the line is over (carriage return or full).
    bool bFeed(uint8_t c);
    // The line without its carriage return; bEnded when it had one.
    const std::string& sText() const { return s_; }
    bool bEnded() const { return bCr_; }
    void vClear() {
        s_.clear();
        bCr_ = false;
    }

private:
    size_t uMax_;
    std::string s_;
    bool bCr_ = false;
};

enum class AtCmd { None, Dial, Direct, Ok };
// What a finished line asks for; pArg gets the text from "atdt"/"atdi" on.
AtCmd eClassify(const std::string& sLine, std::string& sArg);

// A message that drops the line: exactly "+++" or "+++ATH" (either case).
bool bIsEscape(const uint8_t* p, size_t n);

// The device path of a COM number in tty mode (1..4 as is, 5 up + 3, above 12 less 12 first).
int iTtyNumber(int iCom);

}  // namespace ttycli
