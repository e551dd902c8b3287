// The stand-alone command line, KalPorts and KalWait.txt: what each gives
// and what it prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell.hpp"

namespace plc = saltrune::plc;

namespace {

struct Parsed {
    plc::StandaloneOptions o;
    std::string sOut;
};

Parsed parse(std::vector<std::string> args) {
    std::vector<const char*> argv{"/usr/saltrune/bin/RuvirAri"};
    for (const auto& a : args) argv.push_back(a.c_str());
    Parsed p;
    p.o = plc::xParseOptions(static_cast<int>(argv.size()), argv.data(), 4321, p.sOut);
    return p;
}

}  // namespace

TEST(ShellOptions, NoArgumentsPrintTheUsageAndKeepTheDefaults) {
    const Parsed p = parse({});
    const std::string usage =
        "\n\nusage: RuvirAri -sSERIAL -bBAUD -pPARITY -wWORD \n        -RRtuAdr -ImsqID -dDEBUG\n"
        "\n        -I(IPC_ID) -nDNAME -CCHANNEL -ccircuit \n"
        "\n   SERIAL   Device name e.g. /dev/ttyS1   (dflt=ttyS0)"
        "\n   BAUD     1200, 2400, 4800, 9600, 19200 (dflt=0)"
        "\n   PARITY   ODD, EVEN, NONE               (dflt=NONE)"
        "\n   WORD     7 or 8 bits                   (dflt=8)"
        "\n   RtuAdr   Kalvet Rtu Address           (dflt=1)"
        "\n   DNAME    Debug file Name               (dflt=/dev/debug_p)"
        "\n   DEBUG    OFF or ON                     (dflt=OFF)"
        "\n   msqID    IPC message identifier (type) (dflt=2)"
        "\n   CHANNEL  Kalvet Channel (to get Pbc)  (dflt=0)"
        "\n   CIRCUIT  Kalvet Circuit (to get Pbc)  (dflt=0)"
        "\n   ";
    EXPECT_EQ(p.sOut, usage);
    EXPECT_EQ(p.o.iBaud, 19200);
    EXPECT_EQ(p.o.iParity, 0);
    EXPECT_EQ(p.o.iBits, 8);
    EXPECT_FALSE(p.o.bDebug);
    EXPECT_EQ(p.o.lIpcId, 4321);
    EXPECT_EQ(p.o.sAppName, "is00000000");
    EXPECT_EQ(p.o.uChannel, 0u);
    EXPECT_EQ(p.o.uCircuit, 0u);
    EXPECT_EQ(p.o.uRtuAddr, 1u);
    EXPECT_EQ(p.o.sDebugFile, "/dev/debug_p");
    EXPECT_EQ(p.o.sDevice, "/dev/ttyS0");
}

TEST(ShellOptions, EachOptionSetsItsFieldAndEchoesOnlyWhileDebugging) {
    struct Case {
        std::vector<std::string> args;
        std::string sOut;
        void (*check)(const plc::StandaloneOptions&);
    };
    const Case cases[] = {
        // Applied but not echoed before -dON.
        {{"-C3", "-b9600", "-dON", "-C4"}, "\nDebugging enabled \nKalvet Channel= 4 ",
         [](const plc::StandaloneOptions& o) {
             EXPECT_EQ(o.uChannel, 4u);
             EXPECT_EQ(o.iBaud, 9600);
             EXPECT_TRUE(o.bDebug);
         }},
        {{"-dON", "-I77", "-R12", "-c2", "-fPUMP", "-n/tmp/x.dbg", "-pODD", "-s/dev/ttyS1", "-w7", "-b2400"},
         "\nDebugging enabled \nIPC_ID=77 \nKalvet RtuAddress = 12 \nKalvet Circuit= 2 \nTIC File PUMP "
         "\nParity=2 \nDevice = /dev/ttyS1 \nWord = 7 \nBaud = 2400 ",
         [](const plc::StandaloneOptions& o) {
             EXPECT_EQ(o.lIpcId, 77);
             EXPECT_EQ(o.uRtuAddr, 12u);
             EXPECT_EQ(o.uCircuit, 2u);
             EXPECT_EQ(o.sAppName, "PUMP");
             EXPECT_EQ(o.sDebugFile, "/tmp/x.dbg");
             EXPECT_EQ(o.iParity, 2);
             EXPECT_EQ(o.sDevice, "/dev/ttyS1");
             EXPECT_EQ(o.iBits, 7);
             EXPECT_EQ(o.iBaud, 2400);
         }},
        {{"-pEVEN", "-w8", "-dOFF"}, "",
         [](const plc::StandaloneOptions& o) {
             EXPECT_EQ(o.iParity, 1);
             EXPECT_EQ(o.iBits, 8);
             EXPECT_FALSE(o.bDebug);
         }},
        // Values the table does not know leave the setting as it is.
        {{"-pEVEN", "-pNONE", "-w9"}, "", [](const plc::StandaloneOptions& o) {
             EXPECT_EQ(o.iParity, 1);
             EXPECT_EQ(o.iBits, 8);
         }},
        // Printed whether or not debugging is on; the start goes on.
        {{"x", "-z", "-C5"}, "\nERROR: no dash in setup param x \nUnknown Parameter flag indicator (z)",
         [](const plc::StandaloneOptions& o) { EXPECT_EQ(o.uChannel, 5u); }},
        {{"-"}, "\nUnknown Parameter flag indicator ( )", nullptr},
        // Numbers that do not fit their field are refused, the default kept.
        {{"-Cabc", "-C-1", "-R70000", "-b", "-c12x"},
         "\nERROR: bad value in setup param -Cabc \nERROR: bad value in setup param -C-1 "
         "\nERROR: bad value in setup param -R70000 \nERROR: bad value in setup param -b "
         "\nERROR: bad value in setup param -c12x ",
         [](const plc::StandaloneOptions& o) {
             EXPECT_EQ(o.uChannel, 0u);
             EXPECT_EQ(o.uRtuAddr, 1u);
             EXPECT_EQ(o.iBaud, 19200);
             EXPECT_EQ(o.uCircuit, 0u);
         }},
        // The name field holds 15 characters and its NUL.
        {{"-fABCDEFGHIJKLMNOPQRST"}, "\nTIC File name cut to 15 characters ",
         [](const plc::StandaloneOptions& o) { EXPECT_EQ(o.sAppName, "ABCDEFGHIJKLMNO"); }},
        {{"-f1234567890123456"}, "\nTIC File name cut to 15 characters ",
         [](const plc::StandaloneOptions& o) { EXPECT_EQ(o.sAppName, "123456789012345"); }},
        {{"-f123456789012345"}, "", [](const plc::StandaloneOptions& o) { EXPECT_EQ(o.sAppName, "123456789012345"); }},
    };
    for (const Case& c : cases) {
        std::string all;
        for (const auto& a : c.args) all += a + " ";
        SCOPED_TRACE(all);
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.sOut, c.sOut);
        if (c.check) c.check(p.o);
    }
}

TEST(ShellOptions, KalPortsGivesEntriesAtEightBitsOneStop) {
    std::string notes;
    const auto v = plc::vReadKalPorts("2\n5 9600\n17 115200\n", notes);
    EXPECT_EQ(notes, "");
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].uPort, 5u);
    EXPECT_EQ(v[0].settings.baud, 9600u);
    EXPECT_EQ(v[1].uPort, 17u);
    EXPECT_EQ(v[1].settings.baud, 115200u);
    for (const auto& e : v) {
        EXPECT_EQ(e.settings.stop, 1);
        EXPECT_EQ(e.settings.word, 8);
        EXPECT_EQ(e.settings.parenb, 0);
        EXPECT_EQ(e.settings.pareven, 0);
        EXPECT_EQ(e.settings.parstick, 0);
        EXPECT_EQ(e.settings.mode, 0);
        EXPECT_EQ(e.settings.w_up, 0);
        EXPECT_EQ(e.settings.w_down, 0);
    }
}

TEST(ShellOptions, KalPortsThatDoNotFitAreRefusedOrCut) {
    struct Case {
        const char* text;
        size_t uEntries;
        const char* note;
    };
    const Case cases[] = {
        {"-1\n1 9600\n", 0, "KalPorts: port count -1 refused\n"},
        {"-2147483648", 0, "KalPorts: port count -2147483648 refused\n"},
        {"", 0, "KalPorts: no port count\n"},
        {"ports", 0, "KalPorts: no port count\n"},
        {"3\n1 9600\n", 1, "KalPorts: 1 of 3 ports given\n"},
        {"2\n1 9600\n-4 1200\n", 1, "KalPorts: port -4 at 1200 refused\n"},
        {"0\n", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string notes;
        EXPECT_EQ(plc::vReadKalPorts(c.text, notes).size(), c.uEntries);
        EXPECT_EQ(notes, c.note);
    }
    // A count beyond what the board's table holds: the first ones only.
    std::string text = "100000\n";
    for (int k = 0; k < 300; ++k) text += std::to_string(k) + " 9600\n";
    std::string notes;
    EXPECT_EQ(plc::vReadKalPorts(text, notes).size(), saltrune::PlcModuleConfig::MAX_PORTS);
    EXPECT_EQ(notes, "KalPorts: 100000 ports, only the first 256 taken\n");
}

TEST(ShellOptions, KalWaitTakesOneToEightHundredNinetyNineSeconds) {
    struct Case {
        const char* text;
        int seconds;
    };
    const Case cases[] = {{"0", 0},   {"900", 0}, {"5", 5},     {"899", 899}, {"1\n", 1},
                          {" 7 s", 7}, {"-3", 0},  {"soon", 0}, {"", 0},      {"99999999999999", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(plc::iKalWaitSeconds(c.text), c.seconds);
    }
}
