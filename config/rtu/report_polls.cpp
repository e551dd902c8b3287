// The poll-table part of the RTU object's report: one layout per protocol
// family, the family's parameter block after the last whole record.
#include "rtu/report_polls.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "front/console.hpp"
#include "model/model.hpp"
#include "front/report.hpp"
#include "front/uff_object.hpp"

namespace uff {

namespace {

constexpr size_t POLL_TABLE = 30;       // object offset of the poll table
constexpr size_t POLL_LENGTH = 26;      // object offset of the table length
constexpr int DF1_NEWPOLLTBL = 11;      // option index: 28-byte DF1 records

// ------------------------------------------------------------------ bytes

// One record or block: every offset a caller reads lies inside it (the
// caller has checked the record or block against the object).
struct Rec {
    const uint8_t* p;
    unsigned b(size_t o) const { return p[o]; }
    unsigned w(size_t o) const { return static_cast<unsigned>(p[o] | (p[o + 1] << 8)); }
    int sw(size_t o) const { return static_cast<int16_t>(w(o)); }
    uint32_t d(size_t o) const {
        return static_cast<uint32_t>(p[o]) | (static_cast<uint32_t>(p[o + 1]) << 8) |
               (static_cast<uint32_t>(p[o + 2]) << 16) | (static_cast<uint32_t>(p[o + 3]) << 24);
    }
    int sd(size_t o) const { return static_cast<int32_t>(d(o)); }
    std::string t(size_t o, size_t width) const { return sField(p + o, width); }
};

struct Name {
    uint32_t v;
    const char* s;
};

template <size_t N>
const char* sName(const Name (&t)[N], uint32_t v) {
    for (const Name& n : t)
        if (n.v == v) return n.s;
    return nullptr;
}

// A table's name for a value, or the value in the layout's own form.
__attribute__((format(printf, 2, 3))) void vNameOr(const char* sKnown, const char* sOther, ...) {
    if (sKnown) {
        cprintf("%s", sKnown);
        return;
    }
    va_list ap;
    va_start(ap, sOther);
    vcprintf(sOther, ap);
    va_end(ap);
}

// What one layout is given: the object, the protocol, the table length.
struct Poll {
    const UffObject& o;
    int32_t protocol;
    size_t len;

    const uint8_t* table() const { return o.pData + POLL_TABLE; }
    Rec rec(size_t i, size_t size) const { return Rec{table() + i * size}; }

    // The table length field read as signed: a negative length has no records.
    size_t signedLen() const {
        if (o.uSize < POLL_TABLE) return 0;
        return Rec{o.pData}.sd(POLL_LENGTH) < 0 ? 0 : len;
    }
};

// The parameter block after the last whole record, if the object holds all of it.
bool bBlock(const Poll& t, size_t start, size_t need, const char* what) {
    const size_t at = POLL_TABLE + start;
    const size_t have = t.o.uSize > at ? t.o.uSize - at : 0;
    if (have >= need) return true;
    vReportError("\nERROR: %s %s parameter block cut short: %zu of %zu bytes", t.o.shown, what, have, need);
    return false;
}

// ---------------------------------------------------------------- headings

std::string sRule(const char* caps, char ch) {
    std::string r(caps);
    for (char& c : r)
        if (c != ' ') c = ch;
    return r;
}

// Caption line and a rule under each caption.
void vHead(const char* caps, char ch = '-', bool lineEnd = false) {
    cprintf("\n\n%s", caps);
    const std::string r = sRule(caps, ch);
    if (lineEnd)
        cprintf("\n%s\n", r.c_str());
    else
        cprintf("\n%s", r.c_str());
}

// One rule as wide as the heading.
std::string sFullRule(const char* caps, char ch = '-') {
    std::string r(caps);
    const size_t first = r.find_first_not_of(' ');
    for (size_t i = first == std::string::npos ? r.size() : first; i < r.size(); ++i) r[i] = ch;
    return r;
}

void vClose(const char* caps, char ch = '-') { cprintf("\n%s\n", sFullRule(caps, ch).c_str()); }
// For tables whose lines already end with a line end.
void vCloseAfterLine(const char* caps) { cprintf("%s\n", sFullRule(caps).c_str()); }

// ----------------------------------------------------------- shared names

const Name kSkipTest[] = {
    {0, "SkpEql-C"}, {1, "SkpGtr-C"}, {2, "SkpLsr-C"},  {3, "SkpUnEq-C"},
    {8, "SkpEqlDB"}, {9, "SkpGtrDB"}, {10, "SkpLsrDB"}, {11, "SkpUnEqDB"},
};

void vSkipTest(unsigned v) {
    vNameOr(sName(kSkipTest, v), "?x%x?", v);
}

const Name kTelemetryType[] = {
    {1, "Boolean "}, {2, "8-Bit   "}, {4, "16-Bit  "}, {6, "24-Bit  "},
    {8, "32-Bit  "}, {14, "Events  "}, {15, "FIFO    "},
};

void vTelemetryType(unsigned v) {
    vNameOr(sName(kTelemetryType, v), "<?%2d ?> ", static_cast<int>(v));
}

// ===================================================== Modbus family

size_t uGroupPoll(const Poll& t) {
    constexpr size_t SZ = 18;
    static const char caps[] = "    Group Length CmdTOms #IEEE Offset  ZERO  ZERO  ZERO  ZERO";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n    %5u %6u %7u %5u %6u %5u %5u %5u %5u", r.w(0), r.w(2), r.w(4), r.w(6), r.w(8), r.w(10),
                r.w(12), r.w(14), r.w(16));
    }
    vClose(caps);
    return n * SZ;
}

size_t uBlockMove(const Poll& t) {
    constexpr size_t SZ = 6;
    static const char caps[] = "   SrcAddrs Count  DstAddrd";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n    %7u %-5d  %8u", r.w(0), static_cast<int>(r.w(2)), r.w(4));
    }
    vClose(caps);
    return n * SZ;
}

const Name kModbusFormat[] = {
    {0, "    Boolean"},  {1, "STR-8  ABCD"},  {2, "STR-8  SWAP"},  {3, "16 Bit   LH"},  {4, "16 Bit   HL"},
    {5, "32 Bit lhHL"},  {6, "32 Bit hlHL"},  {7, "32 Bit LHlh"},  {8, "32 Bit HLhl"},  {9, "16 Bit lhLH"},
    {10, "16    hl-HL"}, {11, "16 Bit LHlh"}, {12, "16 Bit HLhl"}, {13, "STR-16 ABCD"}, {14, "STR-16 SWAP"},
    {15, "Unpk16-Bool"}, {16, "Revrs8-Bool"}, {17, "STR-32 ABCD"}, {18, "STR-32 SWAP"}, {33, "Cmd-65 AbCd"},
    {34, "Cmd-65 BaDc"}, {36, "Cmd-65 16HL"}, {127, "CmdLog2Strn"},
};

const Name kMt700Format[] = {
    {2, "STREAM DATA"}, {3, "COS Sectors"}, {4, "GENRLPURPSE"}, {7, "HIScurRELAY"},  {8, "MultipRELAY"},
    {14, "Timed-RELAY"}, {17, "ACK-RESET  "}, {42, "X-STRAMING"}, {127, "LOGtoSTR-32"},
};

static const char kRegisterCaps[] = "     SrcAddr Data-Format Count RtdbAddr";

size_t uModbusPoll(const Poll& t) {
    constexpr size_t SZ = 7;
    vHead(kRegisterCaps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        const unsigned fmt = r.b(2);
        if (!(fmt & 0x80))
            cprintf("\n    %8u ", r.w(0));
        else if (fmt == 0x80)
            cprintf("\nCOILofs:%5u ", r.w(0));
        else if (fmt == 0xFF)
            cprintf("\nCmdLog:%d ", static_cast<int>(r.w(0)));
        else
            cprintf("\nHRgOfs:%5u ", r.w(0));
        vNameOr(sName(kModbusFormat, fmt & 0x7F), " UNKNOWN-%d", static_cast<int>(fmt));
        cprintf(" %5d %8u", static_cast<int>(r.w(3)), r.w(5));
    }
    vClose(kRegisterCaps);
    return n * SZ;
}

size_t uMt700Poll(const Poll& t) {
    constexpr size_t SZ = 7;
    vHead(kRegisterCaps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        const unsigned fmt = r.b(2);
        if (!(fmt & 0x80))
            cprintf("\n    %8u ", r.w(0));
        else if (fmt == 0x87)
            cprintf("\n     Reset-7 ");
        else if (fmt == 0xFF)
            cprintf("\n     CmdLog%d ", static_cast<int>(r.w(0)));
        else if (fmt == 0x80)
            cprintf("\n  COILofs:%5u ", r.w(0));
        else
            cprintf("\n  HRgOfs:%5u ", r.w(0));
        vNameOr(sName(kMt700Format, fmt & 0x7F), " UNKNOWN-%d", static_cast<int>(fmt));
        cprintf(" %5d %8u", static_cast<int>(r.w(3)), r.w(5));
    }
    vClose(kRegisterCaps);
    return n * SZ;
}

const Name kTankSource[] = {
    {1, "Level    "}, {2, "Temp 1   "}, {4, "Temp 2   "}, {0x60, "Extended "}, {0x101, "1/32 Inch"},
};
const Name kTankConvert[] = {
    {0, " None         "}, {1, "Floating Pnt  "}, {2, "Decimal Int   "}, {3, "3Rg ft,in,frc "},
};
const Name kTankScaler[] = {
    {0, "NONE           "}, {1, "Divide 16      "}, {2, "Divide 12 & 16 "},
    {3, "Divide 32      "}, {4, "Divide 12 & 32 "}, {5, "Divide 10      "},
    {6, "Divide 100     "}, {7, "Divide 40.95   "}, {8, "Times 0.2 degF "},
};

size_t uTankPoll(const Poll& t) {
    constexpr size_t SZ = 7;
    static const char caps[] = "     SrcData   Convert      Scaler         RtdbAddr";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n     ");
        vNameOr(sName(kTankSource, r.w(0)), "? %4d ? ", static_cast<int>(r.w(0)));
        vNameOr(sName(kTankConvert, r.b(2) & 0x7F), " UNKNOWN-%d", static_cast<int>(r.b(2)));
        vNameOr(sName(kTankScaler, r.w(3)), "? %3d  ?    ", static_cast<int>(r.w(3)));
        cprintf("%8u", r.w(5));
    }
    vClose(caps);
    return n * SZ;
}

const Name kValmetOp[] = {
    {1, "-Scan AIs         "},  {2, "-Scan Accumulator "},  {3, "-Scan Digital Inp "},
    {7, "-Freeze Accums    "},  {8, "-Reset Accums     "},  {9, "-Freeze/Reset Acc "},
    {10, "-Dump COS         "}, {12, "-Read RTU Config  "}, {14, "-Read ABE Count   "},
    {15, "-Dump ABEs        "}, {28, "-Scan Setpoints   "}, {29, "-Time Sync 40180/1"},
    {30, "-TSCOS Dump 40182 "}, {254, "LOG-CMDS-to-STR_32s"}, {255, "LOG-CMDS-to-STR_32s"},
};

size_t uValmet(const Poll& t) {
    constexpr size_t SZ = 8;
    static const char caps[] = "    Op Code              StartPnt NumbPnt RTDB-Addr";
    vHead(caps);
    const size_t n = t.signedLen() / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n    %2d", static_cast<int>(r.w(0)));
        const char* s = sName(kValmetOp, r.w(0));
        cprintf("%s", s ? s : "-UNKNOWN OP CODE  ");
        cprintf(" %8u %7u %9u", r.w(2), r.w(4), r.w(6));
    }
    vClose(caps);
    return n * SZ;
}

const Name kMelsecConvert[] = {
    {0, "NONE   "}, {0x401, "Batch  "}, {0x402, "Random "}, {0x406, "Block  "}, {0xFF, "CONTINUE"},
};

size_t uMelsec(const Poll& t) {
    constexpr size_t SZ = 24;
    constexpr size_t BLOCK = 28;
    vHead(" Dev   Offset Count Convert RTDB-Reg SkipRg SkpTst    SkipAdj SkpVal Result");
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n");
        cprintf("%3s ", r.t(0, 4).c_str());
        cprintf("%8u %5u ", r.d(4), r.w(8));
        vNameOr(sName(kMelsecConvert, r.w(10)), "? %3d  ", static_cast<int>(r.w(10)));
        cprintf(" %8u %6u ", r.w(12), r.w(14));
        vSkipTest(r.w(16));
        cprintf(" 0x%04x %6u %6u", r.w(18), r.w(20), r.w(22));
    }
    size_t shown = n * SZ;
    if (!bBlock(t, shown, BLOCK, "MELSEC")) return shown;
    const Rec b{t.table() + shown};
    cprintf("\n  PLC Model        : %s", b.t(0, 4).c_str());
    cprintf("\n  ReqDestModuleI/O : 0x%x", b.d(4));
    cprintf("\n  Range            : 0x%04x", b.d(8));
    cprintf("\n  Frame Type       : %u", b.d(12));
    cprintf("\n  Format           : 0x%04x", b.d(16));
    cprintf("\n  MELSEC Netowrk   : %u", b.d(20));
    cprintf("\n  MELSEC PC Numb.  : 0x%x", b.d(24));
    return shown + BLOCK;
}

// ================================================ serial device family

const Name kTc6088Conversion[] = {
    {0, "QualityBits "}, {1, "Revrs 8 bits"}, {2, "Swap Bytes  "}, {3, "Revrs&Swap  "}, {4, "Swap Words  "},
    {6, "Revrs4bytes "}, {8, "Float/IEEE  "}, {16, "Grey Code   "}, {32, "Float/Long  "},
};
const Name kTc6088Format[] = {
    {0, "Boolen "}, {4, "UINT16 "}, {7, "UINT24 "}, {8, "UINT32 "}, {9, "REAL32 "},
};

size_t uTc6088(const Poll& t) {
    constexpr size_t SZ = 20;
    cprintf("\n\n    Func SubFnc Extras Conversion   RtdAdr Format Count SkpAdr SkipVal Resrv");
    cprintf("\n    1234 123456 123456 123456789012 123456 123456 12345 123456 1234567 13245");
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n   ");
        cprintf(" %4u %6u %6u ", r.w(0), r.b(2), r.b(3));
        vNameOr(sName(kTc6088Conversion, r.w(4)), "?%11d ", static_cast<int>(r.w(4)));
        cprintf("%7u ", r.w(6));
        vNameOr(sName(kTc6088Format, r.w(8)), "?%4d? ", static_cast<int>(r.w(8)));
        cprintf("%5u %6u %7u %5u", r.w(10), r.w(12), r.w(14), r.d(16));
    }
    return n * SZ;
}

// The eBus and Quantum records share one frame; only the names differ.
struct FunctionNames {
    const Name* first;
    size_t nFirst;
    const Name* src;
    size_t nSrc;
    const Name* conv;
    size_t nConv;
    const Name* fmt;
    size_t nFmt;
    const char* caps;
};

const char* sFind(const Name* t, size_t n, uint32_t v) {
    for (size_t i = 0; i < n; ++i)
        if (t[i].v == v) return t[i].s;
    return nullptr;
}

size_t uHeaderPoll(const Poll& t, const FunctionNames& nm) {
    constexpr size_t SZ = 18;
    vHead(nm.caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n  ");
        if (const char* s = sFind(nm.first, nm.nFirst, r.w(0)))
            cprintf("%s ", s);
        else
            cprintf("?? %3d ?? ", static_cast<int>(r.w(0)));
        if (const char* s = sFind(nm.src, nm.nSrc, r.w(2)))
            cprintf("%s", s);
        else
            cprintf("? %3d ", static_cast<int>(r.w(2)));
        if (const char* s = sFind(nm.conv, nm.nConv, r.w(4)))
            cprintf("%s", s);
        else
            cprintf("?? %03d? ", static_cast<int>(r.w(4)));
        cprintf("%7u ", r.w(6));
        if (const char* s = sFind(nm.fmt, nm.nFmt, r.w(8)))
            cprintf("%s", s);
        else
            cprintf("?%3d? ", static_cast<int>(r.w(8)));
        cprintf(" %5u %07u %7u %10u", r.w(10), r.w(12), r.w(14), r.w(16));
    }
    vClose(nm.caps);
    return n * SZ;
}

const Name kEbusHeader[] = {{3, "StatusData"}, {4, "v2g Watts "}, {5, "v2g Amps  "}, {0xFF, "Continue  "}};
const Name kEbusSrc[] = {{1, "1byte DI "}, {2, "2byte AI "}, {3, "1byte AI "},
                         {4, "1byteCnt "}, {5, "2byte DI "}, {6, "2byteCnt "}};
const Name kEbusConv[] = {{0, "None     "}, {1, "Invert   "}, {2, "multX10  "}, {4, "divd/10  "},
                          {6, "multX255 "}, {8, "divd/255 "}, {16, "Reserved "}};
const Name kEbusFmt[] = {{1, "BOOL "}, {4, "INT16u"}, {5, "INT16s"}, {8, "INT32s"}, {10, "FLT32 "}};

const Name kQuantumCmd[] = {{3, "Scan All  "}, {4, "Relay Out "}, {6, "Setpoint  "}, {0xFF, "Continue  "}};
const Name kQuantumSrc[] = {{1, "1byte DI "}, {2, "2byte AI "}, {3, "3byte PI "}, {4, "4byteInt "}, {5, "2byte DI "}};
const Name kQuantumConv[] = {{0, "None     "}, {1, "Invert   "}, {2, "Swab     "},
                             {4, "BCD      "}, {6, "SwabBCD  "}, {16, "GreyCode "}};
const Name kQuantumFmt[] = {{1, "BOOL "}, {4, "INT16 "}, {7, "INT24 "}, {8, "INT32 "}, {9, "FLT32 "}};

template <size_t A, size_t B, size_t C, size_t D>
FunctionNames names(const Name (&a)[A], const Name (&b)[B], const Name (&c)[C], const Name (&d)[D],
                    const char* caps) {
    return {a, A, b, B, c, C, d, D, caps};
}

size_t uEbus(const Poll& t) {
    return uHeaderPoll(t, names(kEbusHeader, kEbusSrc, kEbusConv, kEbusFmt,
                                "  Header     SrcType  Conversn RtdbAdr Format Count SkipAdr SkipVal SaveResult"));
}

size_t uQuantum(const Poll& t) {
    return uHeaderPoll(t, names(kQuantumCmd, kQuantumSrc, kQuantumConv, kQuantumFmt,
                                "  Command    SrcType  Conversn RtdbAdr Format Count SkipAdr SkipVal SaveResult"));
}

const Name kTcapFunc[] = {{0x10, "SCAN ALL"}, {0x33, "EXCEPTIN"}, {0xFF, "CONTINUE"}};
const Name kTcapSrc[] = {{0, " A-Inpt "}, {1, " D-Inpt "}, {3, " UnFrzn "}, {4, " C-Ints "}, {5, " IfStat "},
                         {6, " Frozen "}, {7, " C-Real "}, {8, " Relays "}, {9, " SetPnt "}};
const Name kTcapConv[] = {{0, "None      "}, {1, "BitRevrs8 "}, {2, "SwapBytes "}, {3, "Rvrs+Swap "},
                          {4, "SwapWords "}, {6, "Revrs4Byt "}, {8, "Flt2IEEE  "}, {16, "Grey Code "},
                          {32, "Flt2Long  "}};
const Name kTcapType[] = {{0, "BOOLN  "}, {4, "UINT16 "}, {7, "UINT24 "}, {8, "UINT32 "}, {9, "REAL32 "}};

size_t uTcap(const Poll& t) {
    constexpr size_t SZ = 18;
    static const char caps[] = "   Function  Srs    Conversion RtdbAdr Type   Cnt SkipAd SkpVal Result";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n   ");
        vNameOr(sName(kTcapFunc, r.w(0)), "?? %2d ??", static_cast<int>(r.w(0)));
        vNameOr(sName(kTcapSrc, r.w(2)), "  ?%2d?  ", static_cast<int>(r.w(2)));
        vNameOr(sName(kTcapConv, r.w(4)), "?? %3d ?? ", static_cast<int>(r.w(4)));
        cprintf("%07u ", r.w(6));
        vNameOr(sName(kTcapType, r.w(8)), "? %d ? ", static_cast<int>(r.w(8)));
        cprintf("%3u  %05u %-6d %05u", r.w(10), r.w(12), static_cast<int>(r.w(14)), r.w(16));
    }
    vClose(caps);
    return n * SZ;
}

size_t uCaFunction(const Poll& t) {
    constexpr size_t SZ = 18;
    static const char caps[] = "   Func Coils DI-Cards AI-Pnts Tanks UnFrzMtr FrzMtr P1 P2";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n    %3d %5d %8d %7d %5d %8d %6d %2d %2d", static_cast<int>(r.w(0)), static_cast<int>(r.w(2)),
                static_cast<int>(r.w(4)), static_cast<int>(r.w(6)), static_cast<int>(r.w(8)),
                static_cast<int>(r.w(10)), static_cast<int>(r.w(12)), static_cast<int>(r.w(14)),
                static_cast<int>(r.w(16)));
    }
    vClose(caps);
    return n * SZ;
}

size_t uTiFunction(const Poll& t) {
    constexpr size_t SZ = 6;
    static const char caps[] = "    Function Param1 Param2";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n    %8d %5d %6d", static_cast<int>(r.w(0)), static_cast<int>(r.w(2)), static_cast<int>(r.w(4)));
    }
    vClose(caps);
    return n * SZ;
}

size_t uSpinWave(const Poll& t) {
    constexpr size_t SZ = 36;
    cprintf("\n\n  DEV-ID Ign0 Ign1 Poll Intrvl  Convrt Ints@ IEEE@ STR256@\n");
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("  %-10s %-4s %-4s ", r.t(0, 10).c_str(), r.t(10, 4).c_str(), r.t(14, 4).c_str());
        cprintf("%-4s %6u ", r.w(18) == 1 ? "RBE" : "Poll", r.w(20));
        cprintf("%-6s %u %u %u\n", r.w(22) ? "Metric" : "USA", r.d(24), r.d(28), r.d(32));
    }
    cprintf("===========\n");
    return n * SZ;
}

const Name kNmeaFunc[] = {{0x4741, "GPS FixDat"}, {0x4C4C, "Lat&Longs "}, {0x5341, "SatsActive"},
                          {0x5356, "SatsViewed"}, {0x5447, "TrackSpeed"}, {0x4D43, "RcmdMinDat"},
                          {0xFF, "Continue  "}};
const Name kNmeaUniq[] = {{0, " NoMatch "},  {49, " Match=1 "}, {50, " Match=2 "}, {51, " Match=3 "},
                          {52, " Match=4 "}, {53, " Match=5 "}, {54, " Match=6 "}};
const Name kNmeaConv[] = {{0, "None     "}, {1, "Set Clock"}, {2, "ToDegrees"}, {3, "Both     "}};

size_t uNmea(const Poll& t) {
    constexpr size_t SZ = 10;
    static const char caps[] = "  Function  UniqChar SosType Conversn RtdbAdr";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n  ");
        vNameOr(sName(kNmeaFunc, r.w(0)), "?? %3d ?? ", static_cast<int>(r.w(0)));
        vNameOr(sName(kNmeaUniq, r.w(2)), "?? %3d ??", static_cast<int>(r.w(2)));
        cprintf("%7u ", r.w(4));
        vNameOr(sName(kNmeaConv, r.w(6)), "?? %03d? ", static_cast<int>(r.w(6)));
        cprintf("%8u", r.w(8));
    }
    vClose(caps);
    return n * SZ;
}

const Name kHartTemplate[] = {
    {0, " - Command 3 Read PVs as IEEE"},
    {9, " - Command 163 2055 Log Read (Orifice)"},
    {10, " - Command 162 Log Seek for 3095"},
    {11, " - Command 163 Log Read for 3095 (Linear)"},
    {12, " - Command 176 Read IEEE  Index from 3095"},
    {13, " - Command 176 Read UINT8 Index from 3095"},
    {14, " - Command 164 Read Time & Date from 3095"},
    {15, " - Command 163 Read Event Log   from 3095"},
    {16, " - Command 13  Read Tag, Descriptor"},
    {17, " - Command 38  Reset Config Change Flag"},
    {18, " - Command 0 Identify Transmitter"},
    {19, " - Command 161 2055 Clear Event log"},
    {20, " - Command 42 Master Reset"},
    {21, " - Command 176 Read UINT16 Index"},
    {22, " - Command 160 Off-line Maintenance Mode"},
    {23, " - Command 177 2055 Write IEEE Index"},
};

size_t uHart(const Poll& t) {
    constexpr size_t SZ = 2;
    vHead("    Tpl Template");
    const size_t n = t.signedLen() / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n    %3d ", static_cast<int>(r.w(0)));
        vNameOr(sName(kHartTemplate, r.w(0)), " - Command %d Unknown Hart Template?", static_cast<int>(r.w(0)));
    }
    cprintf("\n   -------------\n");
    return n * SZ;
}

const Name kRdacType[] = {{0, "DigitalIn "}, {1, "Analog In "}, {2, "CounterIn "}};

size_t uRdac(const Poll& t) {
    constexpr size_t SZ = 7;
    static const char caps[] = "    Data-Type Start-Chan Stop-Chan Stop-Pnt Dest-Addr";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n    ");
        const char* s = sName(kRdacType, r.w(0));
        cprintf("%s", s ? s : "Unknown?  ");
        cprintf("%10u %9u %8u %9u", r.b(2), r.b(3), r.b(4), r.w(5));
    }
    vClose(caps);
    return n * SZ;
}

const Name kSysCmd[] = {{5, "cClock "},  {0x14, "AIs    "}, {0x19, "DIs    "}, {0x37, "Accums "}, {0x3F, "Stream "},
                        {0x4B, "TnkLvl "}, {0x4C, "TnkTmp "}, {0x100, "Contin "}, {0x101, "Lookup "}};
const Name kSysConv[] = {{0, "None    "}, {1, "Nibbles "}, {2, "Bytes   "}, {3, "NibByte "}, {4, "BCD     "},
                         {5, "BCDnib  "}, {6, "BCDbyte "}, {7, "BCDall  "}, {16, "TnkGrey "}};
const Name kSysDst[] = {{1, "Boolen "}, {3, "SINT16 "}, {4, "UINT16 "}, {5, "SINT32 "}, {6, "UINT32 "}, {7, "REAL32 "}};

size_t uSystronics(const Poll& t) {
    constexpr size_t SZ = 18;
    static const char caps[] = "  Cmd    #/Entry RspLen SrcBits Convrt   RTDB  Cnt DstType Lookup";
    vHead(caps, '-', true);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("  ");
        vNameOr(sName(kSysCmd, r.w(0)), "?%4d", static_cast<int>(r.w(0)));
        cprintf("0x%04X %6u %7u ", r.w(2), r.w(4), r.w(6));
        vNameOr(sName(kSysConv, r.w(8)), "?%4d", static_cast<int>(r.w(8)));
        cprintf("%5u %4u ", r.w(10), r.w(12));
        vNameOr(sName(kSysDst, r.w(14)), "?%d ", static_cast<int>(r.w(14)));
        cprintf("%6u\n", r.w(16));
    }
    vCloseAfterLine(caps);
    return n * SZ;
}

size_t uPublishedRun(const Poll& t) {
    constexpr size_t SZ = 14;
    static const char caps[] = "   Cmd Run# HoldReg StatReg Mon. Day Year Hour Min. Sec. IEEE@";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n  %4d %4d %7u %7u ", static_cast<int>(r.b(0)), static_cast<int>(r.b(1)), r.w(2), r.w(4));
        cprintf("%4d %3d %4d %4d %4d %4d %d", static_cast<int>(r.b(6)), static_cast<int>(r.b(7)),
                static_cast<int>(r.b(8)), static_cast<int>(r.b(9)), static_cast<int>(r.b(10)),
                static_cast<int>(r.b(11)), static_cast<int>(r.w(12)));
    }
    vClose(caps);
    return n * SZ;
}

// ================================================= PLC and flow computers

const Name kDf1PlcType[] = {{0, "2 Logicl "}, {1, "2 Physic "}, {2, "5 LogBin "}, {3, "5 LogASC "}};
const Name kDf1TypeNew[] = {{0, "INT-16it "},       {1, "FLOATS   "},  {2, "BITS-auto"},
                            {0x80, "16Pair->32-LEW"}, {0xC0, "16Pair->32-BEW"}, {0x82, "BitForcRMW"},
                            {0xAB, "Bit-MskWrt"},   {0xFE, "ENQuiryRBE"}, {0xFF, "LOG->STR32"}};
const Name kDf1TypeOld[] = {{0, "INTEGER  "}, {1, "FLOATS   "}, {2, "BITS     "}};

size_t uDf1(const Poll& t) {
    const bool newTable = S.bOpt(DF1_NEWPOLLTBL);
    const size_t SZ = newTable ? 28 : 26;
    static const char capsNew[] = "    DF-1 Address       PLC TYPE DataType  RdCnt  WrCnt RTDB-Addr";
    static const char capsOld[] = "    DF-1 Address       PLC TYPE DataType  Count RTDB-Addr";
    const char* caps = newTable ? capsNew : capsOld;
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n    %-19s", r.t(0, 20).c_str());
        if (const char* s = sName(kDf1PlcType, r.b(20))) cprintf("%s", s);
        if (newTable) {
            vNameOr(sName(kDf1TypeNew, r.b(21)), "? %3d ? ", static_cast<int>(r.b(21)));
            cprintf("%5d  %5d %6u", static_cast<int>(r.w(22)), static_cast<int>(r.w(24)), r.w(26));
        } else {
            if (const char* s = sName(kDf1TypeOld, r.b(21))) cprintf("%s", s);
            cprintf("%5d  %6u", static_cast<int>(r.w(22)), r.w(24));
        }
    }
    vClose(caps);
    return n * SZ;
}

const Name kCipType[] = {{0xC1, "Boolean "}, {0xC2, "Sint8   "}, {0xC3, "Sint16  "},  {0xC4, "Sint32  "},
                         {0xC5, "Sint64  "}, {0xC6, "Uint8   "}, {0xC7, "Uint16  "},  {0xC8, "Uint32  "},
                         {0xC9, "Uint64  "}, {0xCA, "Real32  "}, {0xCB, "String  "},  {0xD0, "String  "},
                         {0x2A0, "STRUCT  "}, {0xFE, "NoSavByt "}, {0xFF, "CmdLogs "}};

size_t uLogix(const Poll& t) {
    constexpr size_t SZ = 59;
    constexpr size_t BLOCK = 16;
    cprintf("\n\n  TagName \t\t\t\t   DataType Read Writ RTDB-Dest");
    cprintf("\n  ------- \t\t\t\t   -------- ---- ---- ---------");
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n  ");
        cprintf("%40s ", r.t(0, 41).c_str());
        vNameOr(sName(kCipType, r.w(41)), "0x%x? ", r.w(41));
        cprintf("%4u %4u %9u", r.w(43), r.w(45), r.d(47));
        cprintf(" %d/%d/%d/%d", static_cast<int>(r.w(51)), static_cast<int>(r.w(53)), static_cast<int>(r.w(55)),
                static_cast<int>(r.w(57)));
    }
    cprintf("\n  ..................");
    const size_t shown = n * SZ;
    if (!bBlock(t, shown, BLOCK, "Logix")) return shown;
    const Rec b{t.table() + shown};
    cprintf("\n  PLC Type     : %s", b.t(0, 8).c_str());
    cprintf("\n  Path Info    : %u", b.w(8));
    cprintf("\n  InFlight Read : %u", b.w(10));
    cprintf("\n  Vendor ID    : %u", b.w(12));
    cprintf("\n  SPARE-0      : 0x%x", b.w(14));
    cprintf("\n================\n");
    return shown + BLOCK;
}

const char* const kC200Cmd[18] = {
    "RR, IR/SR Area Read", "RL, LR Area Read",     "RH, HR Area Read",   "RC, PV Read",
    "RG, TC Status Read",  "RD, DM Area Read",     "RJ, AR Area Read",   "WR, IR/SR Area Write",
    "WL, LR Area WRite",   "WH, HR Area Write",    "WC, PV Write",       "WG, TC Status Write",
    "WD, DM Area Write",   "WJ, AR ARea Write",    "MS, Status Read",    "MF, Error Read",
    "MM, PLC Model Read",  "**, Initialize",
};
const char* const kFinsCmd[18] = {
    "UNKNOWN 0",          "CIO BITrd 01-01-00", "CIO WRDrd 01-01-80", "DM WRDrd 01-01-82",
    "CIO BITwr 01-02-00", "CIO WRDwr 01-02-80", "DM WRDwr 01-02-82",  "PC Status 06-01",
    "Clk Rd 07-01 7-BCDs", "Clk Wr 07-02 7-BCDs", "UNKNOWN 10",        "UNKNOWN 11",
    "UNKNOWN 12",         "UNKNOWN 13",         "UNKNOWN 14",         "UNKNOWN 15",
    "CONTINUE",           "Lookup Cmd",
};
const Name kOmronConv[] = {{0, "None   "}, {1, "SwpByt "}, {2, "SwpWrd "}, {3, "Revrs4 "}};
const Name kPlcFormat[] = {{1, "Boolns "}, {3, "SINT16 "}, {4, "UINT16 "}, {5, "SINT32 "}, {6, "UINT32 "}, {7, "REAL32 "}};

size_t uOmron(const Poll& t) {
    constexpr size_t SZ = 16;
    constexpr size_t BLOCK = 10;
    const bool fins = t.protocol == 174;
    static const char caps[] = "   CmdString            SrcReg  Cnt Convrt  RtdbAdr #Pnts Format  End@";
    vHead(caps);
    const size_t n = t.signedLen() / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n   ");
        const unsigned cmd = r.w(0);
        if (cmd <= 17)
            cprintf("%-20s ", fins ? kFinsCmd[cmd] : kC200Cmd[cmd]);
        else
            cprintf("Unknown %3d  ", static_cast<int>(cmd));
        cprintf("%6u %4u ", r.w(2), r.w(4));
        const unsigned conv = r.w(6);
        if (const char* s = sName(kOmronConv, conv))
            cprintf("%s", s);
        else if (fins && conv == 4)
            cprintf("BCD    ");
        else
            cprintf("?? %d ?? ", static_cast<int>(conv));
        cprintf("%7u %5u ", r.w(8), r.w(10));
        vNameOr(sName(kPlcFormat, r.w(12)), "? %2d ? ", static_cast<int>(r.w(12)));
        cprintf("%5u", r.w(14));
    }
    size_t shown = n * SZ;
    if (fins) {
        if (bBlock(t, shown, BLOCK, "FINS")) {
            const Rec b{t.table() + shown};
            cprintf("\n  DNA Dest Network   : %u", b.w(0));
            cprintf("\n  DA2 Unit Address   : %u", b.w(2));
            cprintf("\n  SNA Src Network    : %u", b.w(4));
            cprintf("\n  Saltrune FINS Node : %u", b.w(6));
            cprintf("\n  RESERVED           : %u", b.w(8));
            shown += BLOCK;
        }
    }
    vClose(caps);
    return shown;
}

const Name kSrtpTable[] = {
    {0, "\n  LOCAL   "},  {4, "\n  PROGAM "},   {8, "\n  REGISTR "},  {10, "\n  AI Reg. "}, {12, "\n  AO Reg. "},
    {16, "\n  DI byte "}, {18, "\n  DO byte "}, {20, "\n  DT byte "}, {22, "\n  DM byte "}, {24, "\n  DSA byt "},
    {26, "\n  DSB byt "}, {28, "\n  DSC byt "}, {30, "\n  DSD byt "}, {56, "\n  GNS byt "}, {70, "\n  DI bit  "},
    {72, "\n  DO bit  "}, {74, "\n  DT bit  "}, {76, "\n  DM bit  "}, {78, "\n  DSA bit "}, {80, "\n  DSB bit "},
    {82, "\n  DSC bit "}, {84, "\n  DSD bit "}, {86, "\n  GNG bit "}, {0xFF, "\n CMD2LOG "},
};
const Name kCcm2Table[] = {
    {1, "\n  REGISTR "}, {2, "\n  DI bit  "}, {3, "\n  DO bit  "}, {9, "\n  Diags   "}, {32, "\n  Tim+CPUs "},
};

// SRTP and CCM2 share the memory-range record; the table names differ.
template <size_t N>
size_t uMemoryRange(const Poll& t, const Name (&tables)[N]) {
    constexpr size_t SZ = 16;
    static const char caps[] = "  Table   RefAddr #Addr Bytes Words RTDBaddr ScanSeqAdr SkpReg SkpMatch";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        vNameOr(sName(tables, r.w(0)), "\n  [%5d] ", static_cast<int>(r.w(0)));
        cprintf("%7u %5u ", r.w(2), r.w(4));
        cprintf("%s", r.b(6) ? "SWAP " : "     ");
        cprintf("%s", r.b(7) ? "SWAP " : "     ");
        cprintf("%8u %10u %6u %8u", r.w(8), r.w(10), r.w(12), r.w(14));
    }
    vClose(caps);
    return n * SZ;
}

size_t uSrtp(const Poll& t) { return uMemoryRange(t, kSrtpTable); }

size_t uRoc(const Poll& t) {
    constexpr size_t SZ = 78;
    constexpr size_t BLOCK = 10;
    static const char caps[] =
        "   OpCode Helper   Params Count RTDB-R32 RTDB-Int RTDB-Str Double SkipRg SkpTst    SkpVal Result";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n   ");
        cprintf("%6u %6u ", r.w(0), r.w(2));
        cprintf("%8s ", r.t(4, 32).c_str());
        cprintf("%5u %8u %8u %8u %6u %6u ", r.w(36), r.w(38), r.w(40), r.w(42), r.w(44), r.w(46));
        vSkipTest(r.w(48));
        cprintf(" %6u %6u", r.w(50), r.w(52));
    }
    vClose(caps);
    const size_t shown = n * SZ;
    if (!bBlock(t, shown, BLOCK, "ROC")) return shown;
    const Rec b{t.table() + shown};
    cprintf("\n  Host Grp/Adr : %04x", b.w(0));
    cprintf("\n  Dst1 Grp/Adr : %04x", b.w(2));
    cprintf("\n  Dst2 Grp/Adr : %04x", b.w(4));
    cprintf("\n  Dst3 Grp/Adr : %04x", b.w(6));
    cprintf("\n  Spare Hex    : %04x", b.w(8));
    return shown + BLOCK;
}

size_t uTano(const Poll& t) {
    constexpr size_t SZ = 20;
    vHead("MsgTyp Grup SrcTyp Convt RTDB- Format   Cnt  TrgAdr TrgVal Result", '-', true);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("%3d %3d %8d ", static_cast<int>(r.w(0)), static_cast<int>(r.w(2)), static_cast<int>(r.w(4)));
        cprintf("%3d %7d %7d %7d %7d", static_cast<int>(r.w(6)), static_cast<int>(r.w(8)), static_cast<int>(r.w(10)),
                static_cast<int>(r.w(12)), static_cast<int>(r.w(14)));
        cprintf(" %5d %d\n", static_cast<int>(r.w(16)), static_cast<int>(r.w(18)));
    }
    return n * SZ;
}

size_t uTotalflow(const Poll& t) {
    constexpr size_t SZ = 54;
    constexpr size_t FIXED = 21;  // the block up to the NUL-terminated comms name
    static const char caps[] =
        "   OpCode Help   Params Cnt RTDB-R32 RTDB-Int RTDB-Str  Double SkipRg SkpTst    SkpVal Result";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n   ");
        cprintf("%6u %4u ", r.w(0), r.w(2));
        cprintf("%8s ", r.t(4, 32).c_str());
        cprintf("%3d %7d %7d %7d %7d", static_cast<int>(r.w(36)), static_cast<int>(r.w(38)),
                static_cast<int>(r.w(40)), static_cast<int>(r.w(42)), static_cast<int>(r.w(44)));
        cprintf(" %6u ", r.w(46));
        vSkipTest(r.w(48));
        cprintf(" %6u %6u", r.w(50), r.w(52));
    }
    vClose(caps);
    size_t shown = n * SZ;
    if (!bBlock(t, shown, FIXED, "Totalflow")) return shown;
    const Rec b{t.table() + shown};
    cprintf("\n  Read Secure Code : %s", sMask(b.t(0, 5)));
    cprintf("\n  Write SecureCode : %s", sMask(b.t(5, 5)));
    cprintf("\n  Link Time       : %0d Seconds", static_cast<int>(b.b(10)));
    cprintf("\n  Baud Rate       : %u", b.d(11));
    cprintf("\n  FloComp Type    : G%d", static_cast<int>(b.w(15)));
    cprintf("\n  Compressed Msgs : %s", b.w(17) ? "YES" : "NO");
    cprintf("\n  SlotNum Replace : %d if ${SLOT} in Quell-9", static_cast<int>(b.w(19)));
    shown += FIXED;
    // The comms name runs to its NUL; one that the object end cuts is not shown.
    const size_t at = POLL_TABLE + shown;
    const size_t have = t.o.uSize > at ? t.o.uSize - at : 0;
    const void* nul = have ? std::memchr(t.o.pData + at, 0, have) : nullptr;
    if (!nul) {
        vReportError("\nERROR: %s Totalflow DB2 Comms Name cut short: no end within %zu bytes", t.o.shown, have);
        return shown;
    }
    const size_t nameLen = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (t.o.pData + at));
    cprintf("\n  DB2 Comms Name  : %s to Override RTU-Name", sField(t.o.pData + at, nameLen).c_str());
    return shown + nameLen + 1;
}

const char* const kWesdacCmd[15] = {
    "ReadRBE", "FrzRdLV", "RsetUps", "Rely_ON", "SELx_ON", "RelyOFF", "SELxOFF", "D2A_SPT",
    "TimeSYN", "DateSYN", "Reboot!", "AutoCTL", "NoAutoC", "NoBatch", "MtrPrst",
};

size_t uWesdac(const Poll& t) {
    constexpr size_t SZ = 22;
    constexpr size_t BLOCK = 10;
    vHead(" Commnd  Strt   End BOOLs ANLGs MTERs TANKs SkpRg Cnd/Mod CmpRg Result", '-', true);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        const unsigned cmd = r.w(0);
        char other[16];
        const char* name = other;
        if (cmd < 15)
            name = kWesdacCmd[cmd];
        else if (cmd > 200)
            name = "Cmd2Log";
        else
            std::snprintf(other, sizeof other, "?%5u?", cmd);  // no name for 15 to 200
        cprintf("%7s ", name);
        cprintf("%5u %5u %5u %5u %5u %5u %5u ", r.w(2), r.w(4), r.w(6), r.w(8), r.w(10), r.w(12), r.w(14));
        cprintf("0x%04x %5u %6u\n", r.w(16), r.w(18), r.w(20));
    }
    const size_t shown = n * SZ;
    if (!bBlock(t, shown, BLOCK, "WESDAC")) return shown;
    const Rec b{t.table() + shown};
    cprintf("RTU Reset Register     : %d\n", static_cast<int>(b.w(0)));
    cprintf("Alarm/Upsets Register  : %d\n", static_cast<int>(b.w(2)));
    cprintf("BCH-8 Calculation?     : %d\n", static_cast<int>(b.b(4)));
    cprintf("14 bit Analog Inputs?  : %d\n", static_cast<int>(b.b(5)));
    cprintf("Spare Parameter 1      : %d\n", static_cast<int>(b.w(6)));
    cprintf("Spare Parameter 2      : %d\n", static_cast<int>(b.w(8)));
    return shown + BLOCK;
}

// ========================== DNP, BACnet, S7, internal and network devices

const Name kDnpObject[] = {
    {1, "BinaryIn  "},  {2, "BinInEvnt "},  {10, "BinaryOut "}, {20, "BinCount  "},  {21, "FrznCntr  "},
    {22, "BnCntCEvnt"}, {23, "FrzCntEvnt"}, {30, "AnalogIn  "}, {31, "FrznAIs   "},  {32, "AI_Events "},
    {40, "AnlogOut  "}, {50, "Time/Date "}, {60, "ClassData "}, {101, "Rd-Static "}, {102, "Rd-Event  "},
    {120, "FreezePoll"},
};

const char* const kDnpBlock[14] = {
    "Master Unit Address", "LinkLyr Confrm Time", "Reserved",           "Start DI Address",
    "Start DO Address",    "Start AI Address",    "Start AO Address",   "Start Count Address",
    "Start FrzCntAddress", "DI Event Register",   "AI Event Register",  "Cnt Event Register",
    "FrzCnt Event Regist", "IIN Register Locatn",
};

size_t uDnp(const Poll& t) {
    constexpr size_t SZ = 6;
    constexpr size_t BLOCK = 60;
    cprintf("\n Object-Type   Variation  StrtPnt EndPnt");
    cprintf("\n ===========   =========  ======= ======");
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n ");
        vNameOr(sName(kDnpObject, r.b(0)), "Unknown-%d?", static_cast<int>(r.b(0)));
        cprintf("  %8d", static_cast<int>(r.b(1)));
        cprintf("  %8d", r.sw(2));
        cprintf("  %8d", static_cast<int>(r.w(4)));
    }
    cprintf("\n===========================\n");
    const size_t shown = n * SZ;
    if (!bBlock(t, shown, BLOCK, "DNP")) return shown;
    const Rec b{t.table() + shown};
    for (size_t i = 0; i < 14; ++i) cprintf("  %-18s : %u\n", kDnpBlock[i], b.d(i * 4));
    cprintf("  %-18s : %u\n", "Unused", b.w(56));
    cprintf("  Session Flags      : %d (0x%x)\n", static_cast<int>(b.w(58)), b.w(58));
    return shown + BLOCK;
}

// Old-style DNP object: fields from offset 26, object list from 36; the
// length field at 26 is not a poll-table length here.
size_t uDnpOld(const Poll& t) {
    constexpr size_t HEAD = 36;
    constexpr size_t SZ = 8;
    const UffObject& o = t.o;
    if (o.uSize < HEAD) {
        vReportError("\nERROR: %s DNP object list cut short: %u of %zu bytes", o.shown, static_cast<unsigned>(o.uSize),
                     HEAD);
        return 0;
    }
    const Rec h{o.pData};
    cprintf("\n  Master Address  : %u", h.w(26));
    cprintf("\n  Event Bfr Size  : %u", h.w(28));
    cprintf("\n  Poll Status Adr : %u", h.w(30));
    const unsigned listLen = h.w(32);
    size_t n = listLen / SZ;
    cprintf("\n\n  Object  Vari Start  End  FldOffset  (%d/%d)", static_cast<int>(listLen), static_cast<int>(n));
    const size_t fit = (o.uSize - HEAD) / SZ;
    if (n > fit) {
        vReportError("\nERROR: %s DNP object list of %zu records cut to %zu by the object end", o.shown, n, fit);
        n = fit;
    }
    for (size_t i = 0; i < n; ++i) {
        const Rec r{o.pData + HEAD + i * SZ};
        cprintf("\n  %5d %4d %5d %4d %8d", static_cast<int>(r.b(0)), static_cast<int>(r.b(1)),
                static_cast<int>(r.w(2)), static_cast<int>(r.w(4)), static_cast<int>(r.w(6)));
    }
    return HEAD - POLL_TABLE + n * SZ;
}

const Name kBacType[] = {{0, "Analog Inp "}, {1, "Analog Out "}, {2, "Analog Val "},
                         {3, "Binary Inp "}, {4, "Binary Out "}, {5, "Binary Val "}};
const Name kBacProp[] = {{25, "Dead Band   "},  {45, "High Limit  "}, {56, "Local Date  "}, {57, "Local Time  "},
                         {59, "Low Limit   "},  {74, "Numof States"}, {77, "Object Name "}, {85, "PresentValue"},
                         {86, "Priority    "},  {87, "PriortyArray"}, {111, "Status Flags"}, {117, "Units       "}};

size_t uBacnet(const Poll& t) {
    constexpr size_t SZ = 22;
    constexpr size_t BLOCK = 8;
    static const char caps[] = "  ObjectType Property-Obj Index PropRtdb   Status   Spare1   Spare2";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n  ");
        vNameOr(sName(kBacType, r.w(0)), "?Type=%2d ? ", static_cast<int>(r.w(0)));
        vNameOr(sName(kBacProp, r.w(2)), "?Prop=%d", static_cast<int>(r.w(2)));
        cprintf(" %5u %8u %8u %8x %8x", r.w(4), r.d(6), r.d(10), r.d(14), r.d(18));
    }
    vClose(caps);
    const size_t shown = n * SZ;
    if (!bBlock(t, shown, BLOCK, "BACnet")) return shown;
    const Rec b{t.table() + shown};
    cprintf("\n  Actual Device ID : %u", b.d(0));
    cprintf("\n  Saltrune Mast ID : %u", b.d(4));
    return shown + BLOCK;
}

const Name kS7Area[] = {{0, "-QBs  "}, {10, "-IBs  "}, {20, "-MKs  "}, {30, "-TMV  "},  {40, "-CNV  "},
                        {50, "-DBs  "}, {60, "-XBs  "}, {70, "-SZL  "}, {254, "LogCmd"}, {255, "LogCmd"}};
const Name kS7Type[] = {{0, "8bits "}, {1, "16bit "}, {2, "32bit "}, {3, "TEXT  "}};
const Name kS7Speed[] = {{0, "9600"}, {1, "19k"}, {2, "187k"}, {3, "500k"}, {4, "1500k"}, {5, "45k"}, {6, "93k"}};

size_t uS7(const Poll& t) {
    constexpr size_t SZ = 22;
    constexpr size_t BLOCK = 20;
    static const char caps[] = "   No Item  Type    Grup Offst   Cnt  RtdbAdr SkpRg SkTst SkpVal  Last";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n %3d", static_cast<int>(i + 1));
        const char* area = sName(kS7Area, r.w(0));
        cprintf("%s", area ? area : "-???  ");
        if (const char* s = sName(kS7Type, r.w(2))) cprintf("%s", s);
        cprintf(" %5u %5u %5u %8u %5u ", r.w(4), r.w(6), r.w(8), r.d(10), r.w(14));
        cprintf("%02x/%02x", r.b(16), r.b(17));
        cprintf(" %6u %5d", r.w(18), static_cast<int>(r.w(20)));
    }
    const size_t shown = n * SZ;
    if (bBlock(t, shown, BLOCK, "S7")) {
        const Rec b{t.table() + shown};
        cprintf("\n  CPU Rack : %d\n", static_cast<int>(b.w(0)));
        cprintf("  CPU Slot : %d\n", static_cast<int>(b.w(2)));
        cprintf("  Max PDU  : %d\n", static_cast<int>(b.w(4)));
        cprintf("  LocllTSAP: 0x%s\n", b.t(6, 5).c_str());
        cprintf("  RemotTSAP: 0x%s\n", b.t(11, 5).c_str());
        cprintf("  SpeedCode: [%d] ", static_cast<int>(b.w(16)));
        if (const char* s = sName(kS7Speed, b.w(16))) cprintf("%s", s);
        cprintf("\n  Spare 1  : %d", static_cast<int>(b.w(18)));
        vClose(caps);
        return shown + BLOCK;
    }
    vClose(caps);
    return shown;
}

const Name kMoveType[] = {
    {1, " Boolean "},      {2, " 8 Bits  "},      {4, " 16 Bits "},  {6, " 24 Bits "},  {8, " 32 Bits "},
    {0x0B, " ShortStr"},   {0x0C, " LongStr "},   {0x0D, " UTF Str "}, {0x0E, " Events  "}, {0x0F, " 64 Bits "},
    {0x14, " 32>16Cpy"},   {0x18, " 16>32Cpy"},   {0x24, " 32>16Swp"}, {0x28, " 16>32Swp"},
    {0x104, " Int>BooHi2Lo"}, {0x105, " Int>BooLo2Hi"}, {0x200, " TrigMove"}, {0x201, " AlwysMov"},
    {0x280, " TrigWrit"},  {0x281, " AlwysWrt"},  {0x300, " Run POD "}, {0x301, " JSOnTrap"},
    {0x302, " AliasPOD"},  {0x401, " Bool2Int"},
};

constexpr unsigned MOVE_ALIAS_POD = 0x302;
constexpr unsigned ALIAS_POD_MARK = 0x8000;

size_t uInternalMove(const Poll& t) {
    constexpr size_t SZ = 16;
    static const char caps[] = "  SrcChan SrcRtu SrcAddr  SrcType   Count DestAddr";
    vHead(caps, '=');
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        uint8_t* p = t.o.pData + POLL_TABLE + i * SZ;
        const Rec r{p};
        const unsigned type = r.w(8);
        const unsigned count = r.w(10) & 0x7FFF;
        cprintf("\n  %7d %5d %7d", static_cast<int>(r.w(0)), static_cast<int>(r.w(2)), r.sd(4));
        vNameOr(sName(kMoveType, type), "?<%5d>?", static_cast<int>(type));
        cprintf(" %7d %7d", static_cast<int>(count), r.sd(12));
        // Marks the alias pod's move for the later passes; the count stays.
        if (type == MOVE_ALIAS_POD) p[11] = static_cast<uint8_t>(p[11] | (ALIAS_POD_MARK >> 8));
    }
    cprintf("\n  ===============================================\n");
    return n * SZ;
}

size_t uWirelessHart(const Poll& t) {
    constexpr size_t SZ = 116;
    constexpr size_t BLOCK = 48;
    static const char caps[] = "  CMD-NDX   Parm1   Parm2   Parm3  XML-RTDB SkipRg Contrl  Match SaveLen";
    vHead(caps, '-', true);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("  %7d %7s %7s %7s ", static_cast<int>(r.w(0)), r.t(2, 32).c_str(), r.t(34, 32).c_str(),
                r.t(66, 32).c_str());
        cprintf(" %7d %6d %6d", r.sd(98), r.sd(102), static_cast<int>(r.w(106)));
        cprintf(" %6d %6d\n", r.sd(108), r.sd(112));
    }
    vCloseAfterLine(caps);
    const size_t shown = n * SZ;
    if (!bBlock(t, shown, BLOCK, "Wireless HART")) return shown;
    const Rec b{t.table() + shown};
    cprintf("\n  Join Key     : %s", sMask(b.t(0, 32)));
    cprintf("\n  Network ID   : %u", b.w(32));
    cprintf("\n  MAC RTDB Adr : %u", b.d(34));
    cprintf("\n  HART TAG Adr : %u", b.d(38));
    cprintf("\n  HART ID Addr : %u", b.d(42));
    cprintf("\n  HART Publish : %d minutes\n", static_cast<int>(b.w(46)));
    return shown + BLOCK;
}

size_t uSandC(const Poll& t) {
    constexpr size_t SZ = 40;
    constexpr size_t BLOCK = 8;
    static const char caps[] = " OpCode RTDB-R32 RTDB-Int RTDB-Bol SkpTst    SkipRg SkpVal Result Comment";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n ");
        cprintf("0x%3x ", r.w(0));
        cprintf("%8u %8u %8u ", r.w(2), r.w(4), r.w(6));
        vSkipTest(r.w(8));
        cprintf(" 0x%04x %6u %6u", r.w(10), r.w(12), r.w(14));
        cprintf(" %s", r.t(16, 24).c_str());
    }
    vClose(caps);
    const size_t shown = n * SZ;
    if (!bBlock(t, shown, BLOCK, "S&C")) return shown;
    const Rec b{t.table() + shown};
    cprintf("\n  SOE for EvtID? : %u", b.w(0));
    cprintf("\n  (Zero?)        : %u", b.w(2));
    cprintf("\n  Spare 1 Low    : 0x%04x", b.w(4));
    cprintf("\n  Spare 1 High   : 0x%04x", b.w(6));
    return shown + BLOCK;
}

const Name kCooperFunc[] = {{0, "  Scan Data   "}, {0x10, "  SuperContrl "}, {0x25, "  ReadRtuCfg  "},
                            {0x100, "  CONTINUE    "}};
const Name kCooperSrc[] = {{0, "Rtu/Port STS "}, {1, "SimpleStatus "}, {4, "2Bit Live1st "},
                           {8, "Analogs +/-  "}, {0x40, "Pulse Accums "}, {0x104, "2Bit MCD 2nd "}};
const Name kCooperType[] = {{1, "Boolns "}, {3, "SINT16 "}, {4, "UINT16 "}, {5, "SINT32 "},
                            {6, "UINT32 "}, {7, "REAL32 "}, {14, "EVENTS "}};

size_t uCooper(const Poll& t) {
    constexpr size_t SZ = 18;
    constexpr size_t BLOCK = 2;
    static const char caps[] = "  Function     SourceType   RtdbAdr Count Type   Spare-1 Spare-2";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n");
        vNameOr(sName(kCooperFunc, r.w(0)), "  Unknown-%3d ", static_cast<int>(r.w(0)));
        vNameOr(sName(kCooperSrc, r.w(2)), "  ? %3d ? ", static_cast<int>(r.w(2)));
        cprintf("%7u %5u ", r.w(4), r.w(6));
        vNameOr(sName(kCooperType, r.w(8)), "? %2d ? ", static_cast<int>(r.w(8)));
        cprintf("%6x/%x", r.w(10), r.w(12));
        cprintf("%6x/%x", r.w(14), r.w(16));
    }
    vClose(caps);
    const size_t shown = n * SZ;
    if (!bBlock(t, shown, BLOCK, "Cooper 2179")) return shown;
    cprintf("\n\n Master RTU Adr : %d\n", static_cast<int>(Rec{t.table() + shown}.w(0)));
    return shown + BLOCK;
}

const Name kDsIdConv[] = {{0, "INT16x4 "}, {1, "INT32x2 "}, {2, "HexSt32 "}, {3, "Octet32 "}};
const Name kDsValConv[] = {{0, "dC-R32  "}, {1, "dF-R32  "}, {2, "dC-L/Hf "}, {3, "dF-L/Hf "},
                           {4, "12bitA2D"}, {5, "dC-I16  "}, {6, "dF-I16  "}};

size_t uDs1411(const Poll& t) {
    constexpr size_t SZ = 18;
    static const char caps[] = "    Type IDCnvt   IDRtdb ValCvrt  ValRtdb Spare1 Spare2 Spare3 Spare4";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n   %5d ", static_cast<int>(r.w(0)));
        vNameOr(sName(kDsIdConv, r.w(2)), "?? %d ?? ", static_cast<int>(r.w(2)));
        cprintf("%6u ", r.w(4));
        vNameOr(sName(kDsValConv, r.w(6)), "? %2d ? ", static_cast<int>(r.w(6)));
        cprintf(" %7u %6u %6u %6u %6u", r.w(8), r.w(10), r.w(12), r.w(14), r.w(16));
    }
    vClose(caps);
    return n * SZ;
}

size_t uJ1939(const Poll& t) {
    constexpr size_t SZ = 40;
    constexpr size_t BLOCK = 4;
    static const char caps[] = "  CMD   Port  PGN/ID Bits Type   RTDB Scalr/Offst SkpRg   Mode   Adj Value";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n");
        const unsigned cmd = r.w(0);
        if (cmd == 0)
            cprintf("  ACKc ");
        else if (cmd == 1)
            cprintf("  9ADD ");
        else if (cmd == 2)
            cprintf("  9DEL ");
        else if (cmd >= 100 && cmd <= 105)
            cprintf("  CONT ");
        else
            cprintf("  %4d ", static_cast<int>(cmd));
        cprintf("%4u %07u %4u %04u %06u ", r.w(2), r.d(4), r.w(8), r.w(10), r.d(12));
        cprintf("%5s", r.t(16, 8).c_str());
        cprintf("/%5s ", r.t(24, 8).c_str());
        cprintf("%5u 0x%04x %5u %5u", r.w(32), r.w(34), r.w(36), r.w(38));
    }
    vClose(caps);
    const size_t shown = n * SZ;
    if (!bBlock(t, shown, BLOCK, "J1939")) return shown;
    const Rec b{t.table() + shown};
    cprintf("\n\n  FreshTmr : %d seconds\n", static_cast<int>(b.w(0)));
    cprintf("  Max PDU : %d\n", static_cast<int>(b.w(2)));
    return shown + BLOCK;
}

// ================================================= legacy telemetry RTUs

const Name kMk3aQualifier[] = {
    {0, "None      "},  {1, "32 DI Ins "},  {2, "48 DI Ins "},  {18, "24 AI Ins "}, {40, "Select    "},
    {41, "Execute   "}, {48, "Anlg 1/2hr"}, {56, "DnlineLoad"}, {57, "UpLineLoad"}, {64, "DnldSupprs"},
    {65, "UpldSupprs"}, {72, "AnlogState"},
};
const Name kMk3aType[] = {{0, " Bool "}, {2, " 8bit "}, {4, " 16bit"}, {6, " 24bit"}, {8, " 32bit"}, {14, " Event"}};

void vMk3aType(unsigned v) {
    vNameOr(sName(kMk3aType, v), "?? %3d ??", static_cast<int>(v));
}

size_t uMk3a(const Poll& t) {
    constexpr size_t SZ = 36;
    static const char caps[] =
        "  Func Qualifier  TrgAdr TrgVal RtdbAdr  Type Count  AuxAdr  Type Count Result Status";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n  ");
        cprintf("%3d ", r.sd(0));
        vNameOr(sName(kMk3aQualifier, r.d(4)), "?? %3d ?? ", r.sd(4));
        cprintf(" %6u %6u %7u", r.d(8), r.d(12), r.d(16));
        vMk3aType(r.w(20));
        cprintf(" %5u %7u", r.w(22), r.d(24));
        vMk3aType(r.w(28));
        cprintf(" %5u %6u %6u", r.w(30), r.w(32), r.w(34));
    }
    vClose(caps);
    return n * SZ;
}

size_t uCcm2(const Poll& t) { return uMemoryRange(t, kCcm2Table); }

const Name kHwCmd[] = {
    {0, "HW-AlmScn T1"},  {7, "HW-AlmScn T1"},  {1, "HW-RstAll T5"},  {2, "HW-RstAcc T5"},  {3, "HW-ACK    T1"},
    {4, "HW-FullScnT1"},  {5, "HW-StnChk Tx"},  {6, "HW-StrAcc T5"},  {8, "FW-GENP   Tx"},  {9, "FW-CtrlSelTx"},
    {11, "FW-Close  Tx"}, {12, "FW-ScnIndDTx"}, {13, "FW-Trip   Tx"}, {14, "FW-ScNonCnTx"}, {15, "FW-ContScnTx"},
    {127, "Continuation"},
};
const Name kTrwCmd[] = {
    {4, "A2D Dynam000"},  {5, "A2D Dynam128"},  {13, "Stat NoLatch"}, {16, "All StatLach"}, {17, "Info LatchRd"},
    {18, "MStat,RstLch"}, {19, "Rpt By Excpt"}, {25, "Acc RdCurrnt"}, {28, "Acc GateRead"}, {29, "Acc Gate2Buf"},
    {30, "Acc Clear   "}, {32, "D2A SelectB4"}, {33, "D2A Operate "}, {34, "D2A Directly"}, {36, "Relay Select"},
    {37, "Relay Operat"}, {38, "Relay Direct"}, {59, "SOE ChangACK"}, {60, "Reset RTU   "}, {61, "Rd IntrnStat"},
    {62, "Reset IntStt"}, {127, "Continuation"},
};
const Name kRtdbType[] = {
    {0, "NULL   "},  {1, "Boolean"},   {2, "CHAR   "},   {4, "SHORT  "},   {5, "SHORT  "},  {8, "LONG   "},
    {9, "LONG   "},  {10, "FLOAT  "},  {11, "STRNG-32"}, {12, "STRNG256"}, {13, "UTFSTRNG"}, {14, "EVENT   "},
};

template <size_t N>
size_t uTelemetryCommand(const Poll& t, const Name (&cmds)[N]) {
    constexpr size_t SZ = 20;
    vHead("  Cmd-Modifier  Strt  Numb SrcType  RTDBAdr RtdbTyp  Count SkpRg SkpVal ResltAdr");
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n  ");
        vNameOr(sName(cmds, r.w(0)), "?? 0x%04x ??", r.w(0));
        cprintf(" %5u %5u ", r.w(2), r.w(4));
        if (r.w(6) == 8)
            cprintf("Repositn");
        else
            cprintf("Typ=%2d ", static_cast<int>(r.w(6)));
        cprintf(" %7u ", r.w(8));
        vNameOr(sName(kRtdbType, r.w(10)), "?%5d?", static_cast<int>(r.w(10)));
        cprintf(" %5u %5u %6u %6u", r.w(12), r.w(14), r.w(16), r.w(18));
    }
    return n * SZ;
}

size_t uHw7024(const Poll& t) { return uTelemetryCommand(t, kHwCmd); }
size_t uTrw2000(const Poll& t) { return uTelemetryCommand(t, kTrwCmd); }

const Name kBsapData[] = {{0, "Read Stat"}, {1, "Read Anlg"}, {2, "Read Accu"},
                          {3, "WriteRela"}, {4, "WriteSetP"}, {5, "WriteFlot"}};
const Name kBsapArray[] = {{0, "Analog "}, {1, "Logical"}};

size_t uBsap(const Poll& t) {
    constexpr size_t SZ = 36;
    constexpr size_t BLOCK = 12;
    vHead("    Data Type ArrayTp  A-ID Colum StRow RowCnt RTDB-Dest  Spr1  Spr2");
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n    ");
        if (const char* s = sName(kBsapData, r.d(0))) cprintf("%s", s);
        cprintf(" ");
        if (const char* s = sName(kBsapArray, r.d(4))) cprintf("%s", s);
        cprintf(" %5d %5d %5d %6d %9d %5u %5d", r.sd(8), r.sd(12), r.sd(16), r.sd(20), r.sd(24), r.d(28), r.sd(32));
    }
    cprintf("\n   -----------\n");
    const size_t shown = n * SZ;
    if (!bBlock(t, shown, BLOCK, "BSAP")) return shown;
    const Rec b{t.table() + shown};
    cprintf("Numb Status Words: %d\n", static_cast<int>(b.w(0)));
    cprintf("Numb Analogs     : %d\n", static_cast<int>(b.w(2)));
    cprintf("Numb Accumulators: %d\n", static_cast<int>(b.w(4)));
    cprintf("Xmit Setpoints   : %d\n", static_cast<int>(b.w(6)));
    cprintf("Xmit ControlWords: %d\n", static_cast<int>(b.w(8)));
    cprintf("Xmit 32Bit Setpnt: %d\n", static_cast<int>(b.w(10)));
    return shown + BLOCK;
}

const Name kCampClass[] = {{0, " DefltMem "}, {1, " V Memory "}, {2, " K Memory "}};

size_t uCamp(const Poll& t) {
    constexpr size_t SZ = 9;
    static const char caps[] = "  CMD      CLASS     PLC-Reg Count RTDBaddr";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        if (r.b(0) == 4)
            cprintf("\n  RdData ");
        else
            cprintf("\n  [%5d] ", static_cast<int>(r.b(0)));
        vNameOr(sName(kCampClass, r.w(1)), "?? %d ??", static_cast<int>(r.w(1)));
        cprintf("%7u %5u %8u", r.w(3), r.w(5), r.w(7));
    }
    vClose(caps);
    return n * SZ;
}

// The closing line of the Conitel, CDC, SPS and 8979 tables.
void vConitelClose() { cprintf("\n ======================================================================="); }

const Name kConitelFunc[] = {{0, "SCAN GROUP=> "}, {10, "SOE not used "}, {14, "FREEZ NoReset"},
                             {15, "FREEZ + Reset"}, {126, "Offset +/-..."}, {127, "Continue...  "}};
const char* const kConitelType[8] = {"1st Blk Info  ", "Current Status", "Live MCD pairs", "Memory MCDpair",
                                     "Bipolar A2D   ", "InterchangeA2D", "12 bit Binary ", "12 bit BCD    "};

size_t uConitel(const Poll& t) {
    constexpr size_t SZ = 18;
    cprintf("\n\n FunctionCode  Group Con2020-Type   SkipReg Match? SaveReg Type    Count ResultReg\n");
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n ");
        vNameOr(sName(kConitelFunc, r.w(0)), "UNKNOWN %2d  ", static_cast<int>(r.w(0)));
        cprintf(" %5d ", r.sw(2));
        const unsigned type = r.w(4);
        cprintf("%s", type < 8 ? kConitelType[type] : "Void(Reposition");
        cprintf(" %05u %6u %7u ", r.w(6), r.w(8), r.w(10));
        vTelemetryType(r.w(12));
        cprintf("%5u %9u", r.w(14), r.w(16));
    }
    vConitelClose();
    return n * SZ;
}

const Name kCdcFunc[] = {{0, "SCAN 1=> "}, {10, "SOE not used "}, {14, "FREEZ NoReset"}, {15, "FREEZ + Reset"}};
const Name kCdcType[] = {{0, "1st Blk Info  "}, {1, "Current Status"}, {2, "MCD/Stat pairs"},
                         {3, "12 MCDs       "}, {4, "6MCD/6Current "}, {5, "Bipolar A2D   "},
                         {6, "InterchangeA2D"}, {7, "12 bit Binary "}, {8, "12 bit BCD    "}};

size_t uCdc(const Poll& t) {
    constexpr size_t SZ = 20;
    cprintf("\n\n Function      Start Stop CDC44500-Type  SkipReg Match? SaveReg Type    Count ResultReg\n");
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n ");
        vNameOr(sName(kCdcFunc, r.w(0)), "UNKNOWN %2d  ", static_cast<int>(r.w(0)));
        cprintf(" 0x%02X 0x%02X ", r.w(2), r.w(4));
        vNameOr(sName(kCdcType, r.w(6)), "<?? %2d ?\?>   ", static_cast<int>(r.w(6)));
        cprintf(" %05u %6u %7u ", r.w(8), r.w(10), r.w(12));
        vTelemetryType(r.w(14));
        cprintf("%5u %9u", r.w(16), r.w(18));
    }
    vConitelClose();
    return n * SZ;
}

const Name kSpsFunc[] = {
    {0, "Indic CardAddr "},  {1, "Indic ScanAll "},  {2, "Indic Changes "},  {3, "Analg PntAddr "},
    {4, "Analg GrpDefin"},   {5, "Analg ForceScn"},  {6, "Analg Changes "},  {7, "SBO Read      "},
    {8, "Accum Read    "},   {9, "Accum Freeze  "},  {10, "Pulse Output  "}, {12, "ADC Calibratn "},
    {13, "Generl Changes"},  {15, "RTU Re-Init   "}, {16, "Analg Dflt Val"}, {17, "Analg Init Msg"},
    {18, "RTU Card Compl"},  {21, "SOE Log Read  "}, {22, "Time Bias     "}, {23, "Time Syncrhon "},
    {126, "Offset +/-..."},  {127, "Continue...  "},
};
const Name k8979Func[] = {
    {0, "A2D Chng Rept "},  {1, "A2D ForceRept "},  {2, "A2D Grp Change"},  {3, "A2D GrpForce  "},
    {5, "ADC Ref Force "},  {6, "Indicn Change "},  {7, "Indicn Force  "},  {8, "SOE Change    "},
    {9, "SOE Force     "},  {11, "DI Force Rpt  "}, {12, "ACCUM Changes "}, {13, "ACCUM Force   "},
    {14, "SOE log Change"}, {31, "RTU Config    "}, {39, "Firmware Cfg  "}, {47, "Table Read    "},
};

template <size_t N>
void vFunctionCode(const Name (&t)[N], uint32_t v) {
    vNameOr(sName(t, v), "UNKNOWN %2d  ", static_cast<int>(v));
}

size_t uSps(const Poll& t) {
    constexpr size_t SZ = 30;
    cprintf("\n\n FunctionCode    SkipReg Match? SaveReg Type    Count  Param1  Param2 ResultReg\n");
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n ");
        vFunctionCode(kSpsFunc, r.d(0));
        cprintf(" %7u %6u %05u ", r.d(4), r.d(8), r.d(12));
        vTelemetryType(r.w(16));
        cprintf("%5u %7u %7u %06u", r.w(18), r.d(20), r.d(24), r.w(28));
    }
    vConitelClose();
    return n * SZ;
}

size_t u8979(const Poll& t) {
    constexpr size_t SZ = 34;
    cprintf("\n\n FunctionCode    SkipReg Match? SaveReg Type    Count  Param1  Param2  Param3 ResultReg\n");
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n ");
        vFunctionCode(k8979Func, r.d(0));
        cprintf(" %7u %6u %7u ", r.d(4), r.d(8), r.d(12));
        vTelemetryType(r.w(16));
        cprintf("%5u %7u %7u %7u %06u", r.w(18), r.d(20), r.d(24), r.d(28), r.w(32));
    }
    vConitelClose();
    return n * SZ;
}

const Name kSquareDCmd[] = {{0, "RdReg "}, {2, "WrReg "}, {4, "MltRd "}, {30, "PriWr "}, {32, "PriRd "}, {34, "ASCII "}};

size_t uSquareD(const Poll& t) {
    constexpr size_t SZ = 18;
    static const char caps[] = "   Cmd   SrcReg StatReg DstRg Convrt RtdbAdr #Pnts Format  Spare";
    vHead(caps);
    const size_t n = t.len / SZ;
    for (size_t i = 0; i < n; ++i) {
        const Rec r = t.rec(i, SZ);
        cprintf("\n   ");
        vNameOr(sName(kSquareDCmd, r.w(0)), "? %d ? ", static_cast<int>(r.w(0)));
        cprintf("%6u %7u %5u ", r.w(2), r.w(4), r.w(6));
        vNameOr(sName(kOmronConv, r.w(8)), "?? %d ?? ", static_cast<int>(r.w(8)));
        cprintf("%7u %5u ", r.w(10), r.w(12));
        vNameOr(sName(kPlcFormat, r.w(14)), "? %2d ? ", static_cast<int>(r.w(14)));
        cprintf("%5u", r.w(16));
    }
    vClose(caps);
    return n * SZ;
}

// ------------------------------------------------------------ unknown

size_t uHexDump(const Poll& t) {
    cprintf("\n\n   Unknown Poll Table Hex Dump...");
    cprintf("\n\n   ==============================");
    for (size_t i = 0; i < t.len; ++i) {
        if (i % 16 == 0) cprintf("\n    ");
        cprintf("0x%02X ", t.table()[i]);
    }
    cprintf("\n   ------------------------------\n");
    return t.len;
}

// ----------------------------------------------------------- dispatch

using Layout = size_t (*)(const Poll&);

Layout pLayout(int32_t p) {
    switch (p) {
        case 1: case 2: case 4: case 6: case 7: return uGroupPoll;
        case 10: case 11: return uBlockMove;
        case 12: case 13: case 14: case 15: case 21:
        case 996: case 997: case 998: case 999: return uModbusPoll;
        case 60: return uMt700Poll;
        case 180: case 181: case 182: case 183: case 184: case 185: case 186: case 187: return uTankPoll;
        case 100: case 101: return uValmet;
        case 310: case 311: return uMelsec;
        case 16: return uTc6088;
        case 18: return uEbus;
        case 31: return uQuantum;
        case 32: case 33: return uTcap;
        case 34: case 36: return uCaFunction;
        case 35: case 37: return uTiFunction;
        case 67: return uSpinWave;
        case 77: return uNmea;
        case 90: return uHart;
        case 95: return uRdac;
        case 96: return uSystronics;
        case 110: return uPublishedRun;
        case 63: case 64: case 66: case 69: return uDf1;
        case 163: return uLogix;
        case 173: case 174: return uOmron;
        case 120: return uSrtp;
        case 240: return uRoc;
        case 280: case 281: case 282: return uTano;
        case 270: case 271: return uTotalflow;
        case 283: return uWesdac;
        case 130: case 131: return S.bOpt(OPT_QH5_DNP_OBJECTS) ? uDnpOld : uDnp;
        case 205: return uBacnet;
        case 299: case 300: case 301: return uS7;
        case 990: case 991: case 992: return uInternalMove;
        case 250: return uWirelessHart;
        case 260: return uSandC;
        case 1279: return uCooper;
        case 1411: return uDs1411;
        case 1939: return uJ1939;
        case 45: return uMk3a;
        case 61: return uCcm2;
        case 123: case 124: return uHw7024;
        case 125: case 126: return uTrw2000;
        case 127: return uBsap;
        case 129: return uCamp;
        case 140: case 141: return uConitel;
        case 144: case 145: return uCdc;
        case 150: case 151: return uSps;
        case 155: case 156: return u8979;
        case 168: case 169: return uSquareD;
        default: return uHexDump;
    }
}

}  // namespace

size_t uReportPollTable(const UffObject& o, int32_t protocol, size_t pollLen) {
    if (!o.pData || o.uSize < POLL_TABLE) {
        vReportError("\nERROR: %s is %u bytes, shorter than the RTU header", o.shown, static_cast<unsigned>(o.uSize));
        return 0;
    }
    // The caller limits the length already; the object end still bounds every record.
    const size_t room = o.uSize - POLL_TABLE;
    if (pollLen > room) {
        vReportError("\nERROR: %s poll table of %zu bytes cut to the %zu the object holds", o.shown, pollLen, room);
        pollLen = room;
    }
    const Poll t{o, protocol, pollLen};
    // The abbreviated report prints nothing, but the table's changes to the
    // object (alias-pod marks) are made all the same.
    const int16_t level = wPrintLevel;
    if (S.AbbrOut == 1) SetPrintLevel(15);
    const size_t shown = pLayout(protocol)(t);
    if (S.AbbrOut == 1) SetPrintLevel(level);
    return shown;
}

}  // namespace uff
