// The command line: what each option sets and what the tool prints for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.hpp"

namespace {

// What one run of the option parser left behind: its return value, the filled option set and the
// text it wrote. The tests read these three and need no real process or terminal.
struct Parsed {
    bool bOk;
    xfer::Tca tca;
    std::string sOut;
};

// Runs SetupParam as main would, with the program name in slot 0, so an empty list gives a count
// of 1. The pointers in argv point into args, which is a copy that lives until the call has
// returned. A new Tca for every call means no option carries over from one case to the next.
Parsed parse(std::vector<std::string> args) {
    std::vector<const char*> argv{"XferTool"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    Parsed p;
    // The array has no closing null pointer, so the count is the one thing that tells SetupParam
    // where the arguments end.
    p.bOk = xfer::SetupParam(static_cast<int>(argv.size()), argv.data(), p.tca, p.sOut);
    return p;
}

TEST(XferOptions, EachOptionSetsItsValue) {
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const xfer::Tca&)> check;
    };
    // The value words are matched exactly: -podd is expected to leave parity at 0, where -pODD
    // gives 2, and -w9 falls back to 8 bits. The rate 230400 is paired with -A because a plain
    // serial line refuses it.
    const Case cases[] = {
        {{"-S"}, [](const xfer::Tca& t) { return t.bSend && !t.bGet; }},
        {{"-G"}, [](const xfer::Tca& t) { return t.bGet && !t.bSend; }},
        {{"-V"}, [](const xfer::Tca& t) { return t.bVt; }},
        {{"-A"}, [](const xfer::Tca& t) { return t.bObn; }},
        {{"-fdata.bin"}, [](const xfer::Tca& t) { return t.sFileName == "data.bin"; }},
        {{"-P/home/saltrune/x"}, [](const xfer::Tca& t) { return t.sFileName == "/home/saltrune/x"; }},
        {{"-s/dev/ttyS1"}, [](const xfer::Tca& t) { return t.sDevice == "/dev/ttyS1"; }},
        {{"-b9600"}, [](const xfer::Tca& t) { return t.baud == 9600; }},
        {{"-b1200"}, [](const xfer::Tca& t) { return t.baud == 1200; }},
        {{"-A", "-b230400"}, [](const xfer::Tca& t) { return t.baud == 230400; }},
        {{"-pEVEN"}, [](const xfer::Tca& t) { return t.iParity == 1; }},
        {{"-pODD"}, [](const xfer::Tca& t) { return t.iParity == 2; }},
        {{"-podd"}, [](const xfer::Tca& t) { return t.iParity == 0; }},
        {{"-w7"}, [](const xfer::Tca& t) { return t.iBits == 7; }},
        {{"-w9"}, [](const xfer::Tca& t) { return t.iBits == 8; }},
        {{"-dON"}, [](const xfer::Tca& t) { return t.dbgflg; }},
        {{"-dOFF"}, [](const xfer::Tca& t) { return !t.dbgflg; }},
        {{"-n/tmp/other.dbg"}, [](const xfer::Tca& t) { return t.sDebugPath == "/tmp/other.dbg"; }},
        {{"-dOFF", "-S", "-V", "-fa b"}, [](const xfer::Tca& t) {  // as the console sends
             // The name "a b" is one argument, so its blank must survive and not split the name.
             return t.bSend && t.bVt && t.sFileName == "a b" && !t.dbgflg;
         }},
        {{"-S"}, [](const xfer::Tca& t) {
             // With -S alone, the other fields show their defaults.
             return t.sFileName == "zzz.zz" && t.sDevice == "/dev/ttyS0" && t.baud == 19200 && t.iParity == 0 &&
                    t.iBits == 8 && t.sDebugPath == "/tmp/xfertool.dbg";
         }},
    };
    for (const Case& c : cases) {
        std::string sArgs;
        for (const std::string& a : c.args) sArgs += a + " ";
        SCOPED_TRACE(sArgs);
        const Parsed p = parse(c.args);
        EXPECT_TRUE(p.bOk);
        EXPECT_TRUE(c.check(p.tca));
    }
}

TEST(XferOptions, WhatTheToolPrints) {
    struct Case {
        std::vector<std::string> args;
        std::string sOut;
    };
    // The first two bad arguments are reported, yet the run goes on. The last row puts -fa before
    // -dON and still expects the file echo, so whether to echo is settled after all the arguments
    // are known, while the echoes keep the order of the arguments.
    const Case cases[] = {
        {{"plain"}, "\nERROR: no dash in setup param plain "},
        {{"-x"}, "\nUnknown Parameter flag indicator (x)"},
        {{"-"}, "\nUnknown Parameter flag indicator ( )"},
        {{"-S", "-fa"}, ""},  // echoes only with debugging on
        {{"-dON", "-fa", "-s/dev/ttyS2", "-b4800", "-pODD", "-w7"},
         "\nDebugging enabled \nTIC File a \nDevice = /dev/ttyS2 \nBaud = 4800 \nParity=2 \nWord = 7 "},
        {{"-fa", "-dON"}, "\nTIC File a \nDebugging enabled "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sOut);
        const Parsed p = parse(c.args);
        EXPECT_TRUE(p.bOk);
        EXPECT_EQ(p.sOut, c.sOut);
    }
}

// A rate the line would not run at is named, never replaced by another.
TEST(XferOptions, LineSpeedsTheLineDoesNotTakeAreRefusedByName) {
    const struct {
        std::vector<std::string> args;
        // A null pointer also means that SetupParam must return true; otherwise the text may stand
        // anywhere in the output.
        const char* sLine;  // null: taken
    } cases[] = {
        {{"-b9600"}, nullptr},
        {{"-b300"}, "\nERROR: line speed 300 is not one a serial port (1200 2400 4800 9600 19200 38400 57600 115200) takes\n"},
        {{"-b230400"}, "\nERROR: line speed 230400 is not one a serial port"},
        {{"-bfast"}, "\nERROR: line speed fast is not a rate in decimal digits\n"},
        {{"-b96OO"}, "\nERROR: line speed 96OO is not a rate in decimal digits\n"},
        {{"-b"}, "\nERROR: line speed  is not a rate in decimal digits\n"},
        {{"-b0"}, "\nERROR: line speed 0 is not one a serial port"},
        {{"-A", "-b230400"}, nullptr},
        {{"-b12345", "-A"}, "\nERROR: line speed 12345 is not one an Obn device takes\n"},
        {{"-V", "-b300"}, nullptr},  // the login terminal's rate is its own
        {{"-V", "-bfast"}, "\nERROR: line speed fast is not a rate in decimal digits\n"},
    };
    // The row with -b12345 before -A expects the Obn wording, so a rate is judged once the whole
    // command line is read. With -V, 300 passes but "fast" does not: the digits are checked
    // whatever the line is.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.bOk, c.sLine == nullptr);
        if (c.sLine) {
            EXPECT_NE(p.sOut.find(c.sLine), std::string::npos) << p.sOut;
        }
    }
}

TEST(XferOptions, NoArgumentsPrintVersionAndUsageAndAskForNothing) {
    const Parsed p = parse({});
    EXPECT_FALSE(p.bOk);
    EXPECT_EQ(xfer::sXferVersion(), "1.2");
    // Comparing rfind at position 0 with 0 asks whether the output starts with this text.
    EXPECT_EQ(p.sOut.rfind("XferTool version 1.2\n\n\nusage: XferTool -sSERIAL -bBAUD -pPARITY -wWORD ", 0), 0u);
    for (const char* line : {"\n   SERIAL   Device name e.g. /dev/ttyS1   (dflt=ttyS0)",
                             "\n   PARITY   ODD, EVEN, NONE               (dflt=NONE)",
                             "\n   Vt100    User is logged this /dev/tty  (deft=Not)"})
        EXPECT_NE(p.sOut.find(line), std::string::npos) << line;
}

TEST(XferOptions, FileNameLongerThan255IsRefused) {
    // The limit counts the name without its -f: 255 characters pass, an argument of 257 in all,
    // and one more is refused.
    EXPECT_TRUE(parse({"-f" + std::string(255, 'a')}).bOk);
    const Parsed p = parse({"-f" + std::string(256, 'a')});
    EXPECT_FALSE(p.bOk);
    EXPECT_NE(p.sOut.find("ERROR: file name longer than 255 characters"), std::string::npos);
}

}  // namespace
