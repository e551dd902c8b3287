// The command line: options of a '-', a letter and the value written
// directly behind the letter, read in order.
#pragma once

#include <string>

namespace xfer {

struct Tca {
    bool bSend = false;
    bool bGet = false;      // ignored when bSend is set
    bool bObn = false;      // -A: the device is an Obn serial device
    bool bVt = false;       // -V: the login terminal (standard input and output)
    bool dbgflg = false;
    std::string sFileName = "zzz.zz";
    std::string sDevice = "/dev/ttyS0";
    std::string sDebugPath = "/tmp/xfertool.dbg";
    int baud = 19200;
    int iParity = 0;        // 0 none, 1 even, 2 odd
    int iBits = 8;
};

// "1.2" from the version keyword.
std::string sXferVersion();

// Fills tca from the arguments and appends to sOut what the tool prints for
// them: the version and usage without arguments, a line per argument it
// skips, and with debugging on the echo of each setting. false without
// arguments and when a value cannot be taken (a file name longer than 255
// characters, a line speed the line does not run at).
bool SetupParam(int argc, const char* const* argv, Tca& tca, std::string& sOut);

}  // namespace xfer
