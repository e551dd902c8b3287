// The diagnostics, shell, alarm and scaling functions: formats the value
// types take and those refused, shell commands whose operand stays one
// word, the log lines, edge cells, scale and alarm blocks read from the
// test database and the alarm state written back.
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "fn_row_rig.hpp"

using namespace pod_test;
using namespace saltrune::dbm;
namespace fs = std::filesystem;

namespace {

// Function codes given to run() to choose the function under test.
constexpr uint8_t FORMTPRNT = 17, RUNSHELL = 20, DIAGLOG = 27, EDGEDETCT = 118, ENGSCALE = 138, MINMAX = 150;

class DiagFunctions : public FnRowTest {};

// A format is accepted with exactly one conversion, fitting the type in slot 0, and with width and
// precision up to 255; %% may be added freely. "%%%X%%" with 42 is a percent sign, 2A and another
// percent sign. Two conversions, a star or a position would make the formatting read arguments
// that are not there, and %n would write to memory.
TEST_F(DiagFunctions, FormatTakesOneConversionOfTheValuesType) {
    struct Case {
        const char* name;
        uint8_t type;
        const char* format;
        // An empty text stands for a refusal and also requires the log line, so a format that
        // validly yields nothing cannot be listed here.
        std::string want;
    };
    const std::string s250(250, 'a');
    const std::vector<Case> cases = {
        {"SINT32 %05d", PT_SINT32, "%05d", "00042"},
        {"SINT32 long modifier", PT_SINT32, "<%ld>", "<42>"},
        {"SINT32 hex and percent", PT_SINT32, "%%%X%%", "%2A%"},
        {"REAL32 %.2f", PT_REAL32, "%.2f", "2.50"},
        {"REAL64 %Lg", PT_REAL64, "v=%Lg", "v=2.5"},
        {"LONG64 %Ld", PT_LONG64, "%Ld", "1099511627776"},
        {"LONG64 %lld", PT_LONG64, "%lld", "1099511627776"},
        {"text %s", PT_STRING256, "[%s]", "[abc]"},
        {"text %.2s", PT_STRING256, "%.2s", "ab"},
        {"width 255 stays 255", PT_SINT32, "%255d", std::string(253, ' ') + "42"},
        {"%n refused", PT_SINT32, "%n", ""},
        {"%d%n refused", PT_SINT32, "%d%n", ""},
        {"two conversions refused", PT_STRING256, "%s%s", ""},
        {"no conversion refused", PT_SINT32, "plain", ""},
        {"star width refused", PT_SINT32, "%*d", ""},
        {"positional refused", PT_SINT32, "%1$d", ""},
        {"width above 255 refused", PT_SINT32, "%9999999d", ""},
        {"precision above 255 refused", PT_REAL32, "%.300f", ""},
        {"text conversion for a number refused", PT_SINT32, "%s", ""},
        {"number conversion for a text refused", PT_STRING256, "%d", ""},
        {"pointer refused", PT_SINT32, "%p", ""},
        {"dangling percent refused", PT_SINT32, "%d %", ""},
    };
    for (const Case& c : cases) {
        // The value must be stored in the member that belongs to the case's type. LONG64 gets 2^40
        // = 1099511627776, which does not fit 32 bits and shows whether the full width is printed.
        switch (c.type) {
        case PT_SINT32: vSrcInt(42); break;
        case PT_REAL32: vSrcReal(2.5f); break;
        case PT_REAL64: sp::vPutDouble(0, 2.5); break;
        case PT_LONG64: sp::vPutLong(0, int64_t(1) << 40); break;
        default: vSrcText("abc"); break;
        }
        vOperText(c.format);
        const auto log = run(FORMTPRNT, 500, OPER_TXT, c.format);
        // The result is text in refused cases too, then with nothing in it.
        EXPECT_EQ(sp::_xStack.fLastType, PT_STRING256) << c.name;
        EXPECT_EQ(sText0(), c.want) << c.name;
        if (c.want.empty()) { EXPECT_TRUE(bLogged(log, "POD_FORMAT(7): format refused")) << c.name; }
    }
    // A text that fills its slot: the output stops at 255 characters.
    vSrcText(s250);
    vOperText("<<%s>>");
    run(FORMTPRNT);
    EXPECT_EQ(sText0(), ("<<" + s250 + ">>").substr(0, 255));
}

// Owns a temporary directory and removes it with its contents when the test leaves its scope, also
// after a failed assertion.
class ScratchDir {
public:
    ScratchDir() {
        // A writable array is needed, because mkdtemp replaces the six X characters in place.
        char t[] = "/tmp/podfnXXXXXX";
        path = mkdtemp(t);
    }
    ~ScratchDir() { fs::remove_all(path); }
    fs::path path;
};

// Slot 0 holds the command and the operand is added as one quoted word. The result is the status
// as system() returns it, with the exit code in the high byte: exit 1 gives 256 and exit 3 gives
// 768.
TEST_F(DiagFunctions, ShellRunsTheSourceWithTheOperandAsOneWord) {
    ScratchDir d;
    // The first file receives what printf was given as its argument. The second would appear only
    // if the shell executed a part of the operand.
    const fs::path out = d.path / "out", planted = d.path / "p";
    struct Case {
        const char* name;
        std::string cmd, arg;
        int32_t want;
    };
    // A redirection may stand before the arguments, so "printf %s >out" followed by the quoted
    // operand writes the operand to the file. In the last case "test -n" returns 0 because the
    // unexpanded text is not empty.
    const std::vector<Case> cases = {
        {"echo hi", "echo", "hi", 0},
        {"exit 1 is 256", "false", "", 256},
        {"exit 3 is 768", "sh -c 'exit 3'", "", 768},
        {"operand with a command", "printf %s >" + out.string(), "x; touch " + planted.string(), 0},
        {"operand with a substitution", "test -n", "$(touch " + planted.string() + ")", 0},
    };
    for (const Case& c : cases) {
        vSrcText(c.cmd);
        vOperText(c.arg);
        run(RUNSHELL);
        EXPECT_EQ(sp::_xStack.fLastType, PT_SINT32) << c.name;
        EXPECT_EQ(sp::_xStack.alStack[0], c.want) << c.name;
    }
    std::ifstream in(out);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The complete operand, semicolon included, must have arrived as a single argument.
    EXPECT_EQ(got, "x; touch " + planted.string());
    EXPECT_FALSE(fs::exists(planted));

    // Numbers run nothing.
    vSrcInt(5);
    // This command would create the file if a numeric source were executed after all, which the
    // last check of the test would notice.
    vOperText("touch " + planted.string());
    EXPECT_TRUE(bLogged(run(RUNSHELL), "POD_BASH_SH(7): system() with INTEGER?"));
    vSrcReal(5);
    EXPECT_TRUE(bLogged(run(RUNSHELL), "POD_BASH_SH(7): system() with REAL?"));
    sp::vPutLong(0, 5);
    EXPECT_TRUE(bLogged(run(RUNSHELL), "POD_ERR(7): LastType = 16? "));
    // A refused LONG64 keeps its type and is not replaced by a status.
    EXPECT_EQ(sp::_xStack.fLastType, PT_LONG64);
    EXPECT_FALSE(fs::exists(planted));
}

// With a pace set, the log shows the command before the call with the operand unquoted, then the
// status, then the command as the shell gets it, with 'a b' in quotes.
TEST_F(DiagFunctions, PacedShellLogsTheCommandAndItsStatus) {
    pod.wPace = 10;
    vSrcText("false");
    vOperText("a b");
    const auto log = run(RUNSHELL);
    EXPECT_TRUE(bLogged(log, "SysCmd--> false a b 3xx=0"));
    EXPECT_TRUE(bLogged(log, "SysCmd Code--> 256"));
    EXPECT_TRUE(bLogged(log, "Shell( false 'a b' )=256"));
}

// The label given to run() and the 500 both return in the line, and the name in the middle, such
// as SrcInt or SrcDOUBLE, follows the type in slot 0. Logging must not change that type, which is
// checked for the unsupported one as well.
TEST_F(DiagFunctions, DiagLogWritesTheValueOfEachType) {
    struct Case {
        uint8_t type;
        const char* line;
    };
    const std::vector<Case> cases = {
        {PT_SINT32, "POD[12] LBL SrcInt(500)=5 Row=7"},
        {PT_REAL32, "POD[12] LBL SrcIEEE(500)=1.5 Row=7"},
        {PT_STRING256, "POD[12] LBL SrcString(500)=abc Row=7"},
        {PT_REAL64, "POD[12] LBL SrcDOUBLE(500)=2.25 Row=7"},
        {PT_LONG64, "POD[12] LBL SrcSINT64(500)=1099511627776 Row=7"},
        {PT_UINT16, "POD_ERR(7): Unsupport DiagLog Type=5"},
    };
    for (const Case& c : cases) {
        switch (c.type) {
        case PT_SINT32: vSrcInt(5); break;
        case PT_REAL32: vSrcReal(1.5f); break;
        case PT_STRING256: vSrcText("abc"); break;
        case PT_REAL64: sp::vPutDouble(0, 2.25); break;
        case PT_LONG64: sp::vPutLong(0, int64_t(1) << 40); break;
        // Only the type is changed, because the refusal prints the type number and no value.
        default: sp::_xStack.fLastType = c.type; break;
        }
        const auto log = run(DIAGLOG, 500, OPER_TXT, "LBL");
        EXPECT_TRUE(bLogged(log, c.line)) << c.line;
        EXPECT_EQ(sp::_xStack.fLastType, c.type);
    }
}

// The operand's sign chooses the edge and its magnitude the cell that remembers the last state. On
// cell 3 the values 0, 5, 5, 0 give -1 at the second step for rising and at the fourth for
// falling. 256 has a zero low byte and must still count as set. INT32_MIN has no positive
// counterpart, so it must be turned away like any number above 109.
TEST_F(DiagFunctions, EdgeCellsSeeRisingAndFallingEdges) {
    struct Case {
        const char* name;
        int32_t cell;
        // Both lists need the same length, since want is read with the index of values.
        std::vector<int32_t> values, want;
    };
    // Cells 3 and 5 are shared by their two rows, in this order.
    const std::vector<Case> cases = {
        {"rising on cell 3", 3, {0, 5, 5, 0}, {0, -1, 0, 0}},
        {"falling on cell 3", -3, {0, 5, 5, 0}, {0, 0, 0, -1}},
        {"256 is not zero", 4, {256, 0, 256}, {-1, 0, -1}},
        {"rising leaves cell 5 set", 5, {1}, {-1}},
        {"falling sees cell 5 set", -5, {0}, {-1}},
        {"cell 109 is the last", 109, {0, 1}, {0, -1}},
        {"cell 110 always 0", 110, {0, 1, 0, 1}, {0, 0, 0, 0}},
        {"cell -110 always 0", -110, {1, 0}, {0, 0}},
        {"cell of the lowest integer", INT32_MIN, {1, 0}, {0, 0}},
    };
    // The order of the cases matters: "falling sees cell 5 set" gets its edge from the 1 that the
    // case before it stored.
    for (const Case& c : cases) {
        for (size_t k = 0; k < c.values.size(); ++k) {
            vSrcInt(c.values[k]);
            vOperInt(c.cell);
            run(EDGEDETCT);
            EXPECT_EQ(sp::_xStack.alStack[0], c.want[k]) << c.name << " step " << k;
        }
    }
    // A REAL32 source passes through with its type and value unchanged.
    vSrcReal(1.0f);
    vOperInt(6);
    run(EDGEDETCT);
    EXPECT_EQ(sp::_xStack.fLastType, PT_REAL32);
    EXPECT_EQ(sp::_xStack.afStack[0], 1.0f);
}

// Without a numerator the source is multiplied by the gain and the bias added: 100 * 0.1 + 5 = 15.
// With a numerator the source divides it first: 1000 / 100 = 10, then 10 * 0.1 + 5 = 6. A zero
// source under a numerator leaves the bias alone, 5. Offset is 0 throughout.
TEST_F(DiagFunctions, EngScaleReadsItsBlockOrGivesAMarker) {
    constexpr int32_t BLOCK = 300;
    auto block = [&](float offset, float gain, float bias, float numerator) {
        port.vSetReal(BLOCK, offset);
        port.vSetReal(BLOCK + 1, gain);
        port.vSetReal(BLOCK + 2, bias);
        port.vSetReal(BLOCK + 3, numerator);
    };
    struct Case {
        const char* name;
        float numerator;
        bool bReal;
        float src;
        float want;
    };
    const std::vector<Case> cases = {
        {"100 gain 0.1 bias 5", 0, false, 100, 15.0f},
        {"numerator 1000", 1000, false, 100, 6.0f},
        {"REAL32 source", 0, true, 2.5f, 5.25f},
        {"numerator over zero", 1000, true, 0.0f, 5.0f},
    };
    for (const Case& c : cases) {
        block(0.0f, 0.1f, 5.0f, c.numerator);
        c.bReal ? vSrcReal(c.src) : vSrcInt(static_cast<int32_t>(c.src));
        vOperInt(BLOCK);
        run(ENGSCALE);
        EXPECT_EQ(sp::_xStack.fLastType, PT_REAL32) << c.name;
        EXPECT_FLOAT_EQ(sp::_xStack.afStack[0], c.want) << c.name;
    }
    // The last request asks for four registers from the start of the block, with the reply
    // directed to the pod's own queue.
    const PodTestPort::Sent& q = port.sent.back();
    EXPECT_EQ(q.uCmd, CMD_READ_DATA);
    EXPECT_EQ(q.iReplyId, kOwnQid);
    EXPECT_EQ(words(q.payload), (std::vector<int32_t>{kRtu, BLOCK, 4}));

    // A REAL32 operand names the block truncated.
    block(0.0f, 0.1f, 5.0f, 0.0f);
    vSrcInt(100);
    // 300.7 must address register 300; rounding would give 301, whose block lacks its last
    // register.
    sp::vPutReal(sp::SLOT_OPERAND, 300.7f);
    run(ENGSCALE);
    EXPECT_FLOAT_EQ(sp::_xStack.afStack[0], 15.0f);

    // The three markers.
    vSrcInt(100);
    // Registers 301 to 303 exist and 304 does not, so the read is incomplete and gives -999.999.
    vOperInt(BLOCK + 1);  // the block's last register is missing
    run(ENGSCALE);
    EXPECT_FLOAT_EQ(sp::_xStack.afStack[0], -999.999f);
    vSrcText("100");
    vOperInt(BLOCK);
    run(ENGSCALE);
    EXPECT_EQ(sp::_xStack.fLastType, PT_REAL32);
    EXPECT_FLOAT_EQ(sp::_xStack.afStack[0], -999.997f);
    port.vFailSends(true);
    // Keeps the failing case short, as sending is repeated until this time is over.
    sp::xPodExchange().vSetWaitMs(20);  // a full queue is tried again until the bound
    vSrcInt(100);
    run(ENGSCALE);
    EXPECT_FLOAT_EQ(sp::_xStack.afStack[0], -999.998f);
}

// The four registers are low limit, high limit, state and hysteresis. State 1 is the low alarm and
// 2 the high alarm, and the function has to read back the state it wrote at the step before.
TEST_F(DiagFunctions, MinMaxAlarmClampsAndKeepsItsStateWithHysteresis) {
    constexpr int32_t BLOCK = 400;
    const std::vector<int32_t> values = {5, 12, 15, 95, 88, 85};
    // With limits 10 and 90 and hysteresis 5, the value 5 sets state 1, 12 keeps it as it is below
    // 15, and 15 clears it. 95 sets state 2, 88 keeps it as it is above 85, and 85 clears it.
    const std::vector<int32_t> states = {1, 1, 0, 2, 2, 0};
    // Only values beyond a limit are changed: 5 becomes 10 and 95 becomes 90. Within the
    // hysteresis band the alarm stays but the value passes as it is.
    const std::vector<float> clamped = {10, 12, 15, 90, 88, 85};
    // Block and source types vary independently: the source decides the type of the result, the
    // block the type in which the state is stored.
    enum Form { IntBlockIntSrc, IntBlockRealSrc, RealBlockIntSrc, RealBlockRealSrc };
    for (Form f : {IntBlockIntSrc, IntBlockRealSrc, RealBlockIntSrc, RealBlockRealSrc}) {
        const bool bRealBlock = f == RealBlockIntSrc || f == RealBlockRealSrc;
        const bool bRealSrc = f == IntBlockRealSrc || f == RealBlockRealSrc;
        if (bRealBlock) {
            port.vSetReal(BLOCK, 10);
            port.vSetReal(BLOCK + 1, 90);
            port.vSetReal(BLOCK + 2, 0);
            port.vSetReal(BLOCK + 3, 5);
        } else {
            port.vSetInt(BLOCK, PT_SINT16, 10);
            port.vSetInt(BLOCK + 1, PT_SINT16, 90);
            port.vSetInt(BLOCK + 2, PT_SINT16, 0);
            port.vSetInt(BLOCK + 3, PT_SINT16, 5);
        }
        for (size_t k = 0; k < values.size(); ++k) {
            bRealSrc ? vSrcReal(static_cast<float>(values[k])) : vSrcInt(values[k]);
            vOperInt(BLOCK);
            run(MINMAX);
            const std::string at = "form " + std::to_string(f) + " step " + std::to_string(k);
            if (bRealSrc) {
                EXPECT_EQ(sp::_xStack.fLastType, PT_REAL32) << at;
                EXPECT_EQ(sp::_xStack.afStack[0], clamped[k]) << at;
            } else {
                EXPECT_EQ(sp::_xStack.fLastType, PT_SINT32) << at;
                EXPECT_EQ(sp::_xStack.alStack[0], static_cast<int32_t>(clamped[k])) << at;
            }
            if (bRealBlock) { EXPECT_EQ(port.fReal(BLOCK + 2), static_cast<float>(states[k])) << at; }
            else EXPECT_EQ(port.lInt(BLOCK + 2), states[k]) << at;
        }
    }
    // The write goes without an answer asked for.
    const auto w = port.writes();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back().iReplyId, -1);
    const auto got = words(w.back().payload);
    // Must stop the test here, because the next line takes six elements from the start.
    ASSERT_GE(got.size(), 6u);
    // The write addresses the state register alone, with a count of 1, so limits and hysteresis
    // are not written back.
    EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + 6), (std::vector<int32_t>{kRtu, BLOCK + 2, 1, 0, 0, 0}));
}

// A refusal leaves the type in slot 0 as it was and writes no state. The blocks differ in how they
// fail: 500 is complete but begins with a text, 600 has one register of four, and 700 has none.
TEST_F(DiagFunctions, MinMaxAlarmRefusals) {
    port.vSetText(500, PT_STRING32, "a");
    for (int k = 1; k < 4; ++k) port.vSetInt(500 + k, PT_SINT32, 0);
    port.vSetInt(600, PT_SINT32, 1);  // a block of one register
    struct Case {
        const char* name;
        uint8_t type;
        int32_t block;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"block of another type", PT_SINT32, 500, "Min/Max(7) Unsupported type 11"},
        {"block not all there", PT_SINT32, 600, "ERROR-7: Min/Max Get Params 0x"},
        {"no block", PT_SINT32, 700, "ERROR-7: Min/Max Get Params 0x"},
        {"text source", PT_STRING256, 500, "POD_ERR(7): TEXT MIN_MAX"},
        {"LONG64 source", PT_LONG64, 500, "POD_ERR: MIN_MAX LastType = 16? "},
    };
    for (const Case& c : cases) {
        // Drops the requests of earlier cases so that the check for writes concerns this one only.
        port.sent.clear();
        if (c.type == PT_SINT32) vSrcInt(33);
        else if (c.type == PT_LONG64) sp::vPutLong(0, 33);
        else vSrcText("33");
        vOperInt(c.block);
        if (c.type == PT_STRING256) vOperText("500");
        EXPECT_TRUE(bLogged(run(MINMAX), c.line)) << c.name;
        EXPECT_EQ(sp::_xStack.fLastType, c.type) << c.name;
        EXPECT_TRUE(port.writes().empty()) << c.name;
    }
}

}  // namespace
