// Poll-table reports of the RTU object: one case per layout, blocks, limits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "front/console.hpp"
#include "model/model.hpp"
#include "rtu/report_polls.hpp"
#include "front/uff_object.hpp"
#include "test_support.hpp"

namespace {

using uff_test::Capture;
using uff_test::sNoCr;
using uff_test::sReadAll;

using Bytes = std::vector<uint8_t>;

// Little-endian record builder.
struct B {
    Bytes v;
    B& b(unsigned x) {
        v.push_back(static_cast<uint8_t>(x));
        return *this;
    }
    B& w(unsigned x) { return b(x).b(x >> 8); }
    B& d(uint32_t x) { return w(x & 0xFFFF).w(x >> 16); }
    B& t(const char* s, size_t width) {
        const size_t n = std::strlen(s);
        for (size_t i = 0; i < width; ++i) b(i < n ? static_cast<uint8_t>(s[i]) : 0);
        return *this;
    }
    B& z(size_t n) {
        v.insert(v.end(), n, 0);
        return *this;
    }
    B& add(const Bytes& more) {
        v.insert(v.end(), more.begin(), more.end());
        return *this;
    }
    operator Bytes() const { return v; }
};

// What the console writes to fd 1 while it lives, carriage returns dropped.
// Heading line and the rule under its captions; closing rule as wide as the heading.
std::string H(const std::string& caps, char ch = '-') {
    std::string r = caps;
    for (char& c : r)
        if (c != ' ') c = ch;
    return "\n\n" + caps + "\n" + r;
}
std::string Rule(const std::string& caps, char ch = '-') {
    std::string r = caps;
    for (size_t i = r.find_first_not_of(' '); i < r.size(); ++i) r[i] = ch;
    return r;
}
std::string C(const std::string& caps, char ch = '-') { return "\n" + Rule(caps, ch) + "\n"; }
std::string sp(size_t n) { return std::string(n, ' '); }

// An "os" object: 30-byte header announcing the table, then table and block.
struct Rtu {
    Bytes bytes;
    uff::UffObject o;
    Rtu(int32_t protocol, const Bytes& table, const Bytes& block) {
        bytes = B().t("RTU", 16).w(1).w(static_cast<unsigned>(protocol)).w(3).w(0).w(0).d(
            static_cast<uint32_t>(table.size()));
        bytes.insert(bytes.end(), table.begin(), table.end());
        bytes.insert(bytes.end(), block.begin(), block.end());
        bytes.shrink_to_fit();  // a read past the object end meets the heap checker
        std::strcpy(o.name, "os0101001");
        std::strcpy(o.shown, "os0101001");
        o.uSize = static_cast<uint32_t>(bytes.size());
        o.pData = bytes.data();
    }
};

class PollReport : public ::testing::Test {
protected:
    void SetUp() override {
        uff::vResetModel();
        uff::S = uff::Settings{};
        uff::SetPrintLevel(0);
        dbg_ = std::tmpfile();
        uff::S.pDbg = dbg_;
    }
    void TearDown() override {
        uff::S = uff::Settings{};
        uff::vResetModel();
        std::fclose(dbg_);
    }
    // Report text and bytes shown.
    std::pair<std::string, size_t> report(Rtu& r, int32_t protocol, size_t len) {
        Capture cap;
        const size_t n = uff::uReportPollTable(r.o, protocol, len);
        return {cap.sText(), n};
    }
    std::string dbg() { return sReadAll(dbg_); }
    std::FILE* dbg_ = nullptr;
};

struct Case {
    const char* what;
    int32_t protocol;
    Bytes table;
    Bytes block;
    std::string text;
    size_t shown;
    int option = -1;  // customer option set for the case
};

const std::string kRegCaps = "     SrcAddr Data-Format Count RtdbAddr";
const std::string kMemCaps = "  Table   RefAddr #Addr Bytes Words RTDBaddr ScanSeqAdr SkpReg SkpMatch";
const std::string kTelCaps = "  Cmd-Modifier  Strt  Numb SrcType  RTDBAdr RtdbTyp  Count SkpRg SkpVal ResltAdr";
const std::string kConClose = "\n " + std::string(71, '=');

std::vector<Case> Cases() {
    std::vector<Case> c;
    // ---- Modbus family
    c.push_back({"group poll", 7, B().w(1).w(2).w(3).w(4).w(5).w(6).w(7).w(8).w(9), {},
                 "\n\n    Group Length CmdTOms #IEEE Offset  ZERO  ZERO  ZERO  ZERO"
                 "\n    ----- ------ ------- ----- ------  ----  ----  ----  ----"
                 "\n        1      2       3     4      5     6     7     8     9"
                 "\n    " + std::string(57, '-') + "\n",
                 18});
    c.push_back({"block move", 10, B().w(100).w(5).w(200).b(9), {},
                 H("   SrcAddrs Count  DstAddrd") + "\n    " + "    100" + " " + "5    " + "  " + "     200" +
                     C("   SrcAddrs Count  DstAddrd"),
                 6});
    c.push_back({"modbus source forms and remainder", 12,
                 B().w(40001).b(0x83).w(10).w(100).w(5).b(0x80).w(2).w(7).w(0).b(0xFF).w(1).w(9)
                     .w(3).b(20).w(1).w(2).z(6),
                 {},
                 H(kRegCaps) + "\nHRgOfs:40001 16 Bit   LH    10      100" + "\nCOILofs:    5     Boolean     2        7" +
                     "\nCmdLog:0 CmdLog2Strn     1        9" + "\n           3  UNKNOWN-20     1        2" + C(kRegCaps),
                 28});
    c.push_back({"kalvet rtu uses the modbus layout", 999, B().w(7).b(4).w(1).w(2), {},
                 H(kRegCaps) + "\n           7 16 Bit   HL     1        2" + C(kRegCaps), 7});
    c.push_back({"mt-700", 60, B().w(0).b(0x87).w(1).w(2).w(9).b(0xFF).w(3).w(4).w(1).b(5).w(5).w(6), {},
                 H(kRegCaps) + "\n     Reset-7 HIScurRELAY     1        2" + "\n     CmdLog9 LOGtoSTR-32     3        4" +
                     "\n           1  UNKNOWN-5     5        6" + C(kRegCaps),
                 21});
    {
        const std::string caps = "     SrcData   Convert      Scaler         RtdbAddr";
        c.push_back({"tank gauge", 183, B().w(3).b(1).w(6).w(77).w(1).b(0x85).w(99).w(1), {},
                     H(caps) + "\n     ?    3 ? Floating Pnt  Divide 100           77" +
                         "\n     Level     UNKNOWN-133?  99  ?           1" + C(caps),
                     14});
    }
    {
        const std::string caps = "    Op Code              StartPnt NumbPnt RTDB-Addr";
        c.push_back({"valmet", 101, B().w(29).w(1).w(2).w(3).w(5).w(0).w(0).w(0), {},
                     H(caps) + "\n    29-Time Sync 40180/1        1       2         3" +
                         "\n     5-UNKNOWN OP CODE          0       0         0" + C(caps),
                     16});
    }
    c.push_back({"melsec and block", 311,
                 B().t("D", 4).d(1000).w(10).w(0x401).w(5).w(6).w(9).w(0x12).w(7).w(8),
                 B().t("Q03", 4).d(0x3FF).d(0x1F).d(3).d(2).d(1).d(0xFF),
                 H(" Dev   Offset Count Convert RTDB-Reg SkipRg SkpTst    SkipAdj SkpVal Result") +
                     "\n  D     1000    10 Batch          5      6 SkpGtrDB 0x0012      7      8" +
                     "\n  PLC Model        : Q03\n  ReqDestModuleI/O : 0x3ff\n  Range            : 0x001f"
                     "\n  Frame Type       : 3\n  Format           : 0x0002\n  MELSEC Netowrk   : 1"
                     "\n  MELSEC PC Numb.  : 0xff",
                 52});
    // ---- serial devices
    c.push_back({"tc-6088 prints each record", 16,
                 B().w(1).b(2).b(3).w(8).w(100).w(9).w(4).w(5).w(6).d(7).w(2).b(0).b(0).w(5).w(1).w(3).w(0).w(0).w(0).d(0),
                 {},
                 "\n\n    Func SubFnc Extras Conversion   RtdAdr Format Count SkpAdr SkipVal Resrv"
                 "\n    1234 123456 123456 123456789012 123456 123456 12345 123456 1234567 13245"
                 "\n       1      2      3 Float/IEEE      100 REAL32     4      5       6     7"
                 "\n       2      0      0 ?          5       1 ?   3?     0      0       0     0",
                 40});
    {
        const std::string caps = "  Header     SrcType  Conversn RtdbAdr Format Count SkipAdr SkipVal SaveResult";
        c.push_back({"ebus", 18, B().w(3).w(2).w(2).w(100).w(4).w(5).w(12).w(0).w(0), {},
                     H(caps) + "\n  StatusData 2byte AI multX10      100 INT16u     5 0000012       0          0" + C(caps),
                     18});
    }
    {
        const std::string caps = "  Command    SrcType  Conversn RtdbAdr Format Count SkipAdr SkipVal SaveResult";
        c.push_back({"quantum unknown forms", 31, B().w(9).w(7).w(7).w(1).w(2).w(0).w(0).w(0).w(0), {},
                     H(caps) + "\n  ??   9 ?? ?   7 ?? 007?       1 ?  2?      0 0000000       0          0" + C(caps),
                     18});
    }
    {
        const std::string caps = "   Function  Srs    Conversion RtdbAdr Type   Cnt SkipAd SkpVal Result";
        c.push_back({"tcap", 33, B().w(0x10).w(8).w(16).w(42).w(9).w(3).w(12).w(5).w(7), {},
                     H(caps) + "\n   SCAN ALL Relays Grey Code 0000042 REAL32   3  00012 5      00007" + C(caps), 18});
    }
    {
        const std::string caps = "   Func Coils DI-Cards AI-Pnts Tanks UnFrzMtr FrzMtr P1 P2";
        c.push_back({"ca function", 36, B().w(1).w(2).w(3).w(4).w(5).w(6).w(7).w(8).w(9), {},
                     H(caps) + "\n      1     2        3       4     5        6      7  8  9" + C(caps), 18});
    }
    {
        const std::string caps = "    Function Param1 Param2";
        c.push_back({"ti function without a caption", 35, B().w(1).w(2).w(3), {},
                     H(caps) + "\n           1     2      3" + C(caps), 6});
    }
    c.push_back({"spinwave prints each record", 67,
                 B().t("DEV1", 10).t("a", 4).t("b", 4).w(1).w(60).w(1).d(10).d(20).d(30)
                     .t("X2", 10).t("", 4).t("", 4).w(0).w(5).w(0).d(1).d(2).d(3),
                 {},
                 "\n\n  DEV-ID Ign0 Ign1 Poll Intrvl  Convrt Ints@ IEEE@ STR256@\n"
                 "  DEV1       a    b    RBE      60 Metric 10 20 30\n"
                 "  X2" + sp(19) + "Poll      5 USA    1 2 3\n"
                 "===========\n",
                 72});
    {
        const std::string caps = "  Function  UniqChar SosType Conversn RtdbAdr";
        c.push_back({"nmea", 77, B().w(0x4741).w(49).w(3).w(1).w(500), {},
                     H(caps) + "\n  GPS FixDat Match=1       3 Set Clock     500" + C(caps), 10});
    }
    c.push_back({"hart templates", 90, B().w(0).w(5).w(23).b(1), {},
                 H("    Tpl Template") + "\n      0  - Command 3 Read PVs as IEEE" +
                     "\n      5  - Command 5 Unknown Hart Template?" + "\n     23  - Command 177 2055 Write IEEE Index" +
                     "\n   -------------\n",
                 6});
    {
        const std::string caps = "    Data-Type Start-Chan Stop-Chan Stop-Pnt Dest-Addr";
        c.push_back({"rdac", 95, B().w(1).b(2).b(3).b(4).w(500).w(7).b(0).b(0).b(0).w(0), {},
                     H(caps) + "\n    Analog In          2         3        4       500" +
                         "\n    Unknown?           0         0        0         0" + C(caps),
                     14});
    }
    {
        const std::string caps = "  Cmd    #/Entry RspLen SrcBits Convrt   RTDB  Cnt DstType Lookup";
        c.push_back({"systronics", 96, B().w(0x14).w(0x102).w(10).w(8).w(4).w(100).w(3).w(2).w(0), {},
                     H(caps) + "\n" + "  AIs    0x0102     10       8 BCD       100    3 ?2      0\n" + Rule(caps) + "\n",
                     18});
    }
    {
        const std::string caps = "   Cmd Run# HoldReg StatReg Mon. Day Year Hour Min. Sec. IEEE@";
        c.push_back({"published run", 110, B().b(1).b(2).w(300).w(400).b(12).b(31).b(24).b(23).b(59).b(58).w(1000), {},
                     H(caps) + "\n     1    2     300     400   12  31   24   23   59   58 1000" + C(caps), 14});
    }
    // ---- PLC and flow computers
    {
        const std::string old = "    DF-1 Address       PLC TYPE DataType  Count RTDB-Addr";
        const std::string neu = "    DF-1 Address       PLC TYPE DataType  RdCnt  WrCnt RTDB-Addr";
        const Bytes two = B().t("N7:0", 20).b(2).b(0).w(10).w(100).w(7).t("F8:0", 20).b(9).b(0xC0).w(5).w(6).w(200);
        // 56 bytes: two 28-byte records, or two 26-byte records and 4 spare bytes.
        c.push_back({"df1 28-byte records", 63, two, {},
                     H(neu) + "\n    N7:0" + sp(15) + "5 LogBin INT-16it    10    100      7" + "\n    F8:0" + sp(15) +
                         "16Pair->32-BEW    5      6    200" + C(neu),
                     56, 11});
        const Bytes old2 = B().t("N7:0", 20).b(2).b(0).w(10).w(100).t("B3:1", 20).b(7).b(9).w(1).w(2).z(4);
        c.push_back({"df1 26-byte records", 66, old2, {},
                     H(old) + "\n    N7:0" + sp(15) + "5 LogBin INTEGER     10     100" + "\n    B3:1" + sp(15) +
                         "    1       2" + C(old),
                     52});
    }
    c.push_back({"logix and block", 163, B().t("Tag1", 41).w(0xCA).w(1).w(0).d(100).w(1).w(2).w(3).w(4),
                 B().t("PLC5", 8).w(1).w(2).w(1).w(0xAB),
                 "\n\n  TagName \t\t\t\t   DataType Read Writ RTDB-Dest\n  ------- \t\t\t\t   -------- ---- ---- ---------"
                 "\n  " + sp(36) + "Tag1 Real32     1    0       100 1/2/3/4" +
                     "\n  ..................\n  PLC Type     : PLC5\n  Path Info    : 1\n  InFlight Read : 2"
                     "\n  Vendor ID    : 1\n  SPARE-0      : 0xab\n================\n",
                 75});
    {
        const std::string caps = "   CmdString            SrcReg  Cnt Convrt  RtdbAdr #Pnts Format  End@";
        c.push_back({"omron c200", 173, B().w(5).w(100).w(10).w(1).w(200).w(10).w(4).w(300).w(18).w(0).w(0).w(4).w(0).w(0).w(2).w(0),
                     {},
                     H(caps) + "\n   RD, DM Area Read        100   10 SwpByt     200    10 UINT16   300" +
                         "\n   Unknown  18       0    0 ?? 4 ??       0     0 ?  2 ?     0" + C(caps),
                     32});
        c.push_back({"omron fins and block", 174, B().w(3).w(1).w(2).w(4).w(5).w(6).w(9).w(7), B().w(1).w(2).w(3).w(4).w(5),
                     H(caps) + "\n   DM WRDrd 01-01-82         1    2 BCD          5     6 ?  9 ?     7" +
                         "\n  DNA Dest Network   : 1\n  DA2 Unit Address   : 2\n  SNA Src Network    : 3"
                         "\n  Saltrune FINS Node : 4\n  RESERVED           : 5" + C(caps),
                     26});
    }
    c.push_back({"srtp", 120, B().w(8).w(100).w(10).b(1).b(0).w(200).w(300).w(5).w(6).w(99).z(14), {},
                 H(kMemCaps) + "\n  REGISTR     100    10 SWAP           200        300      5        6" +
                     "\n  [   99]       0     0" + sp(18) + "0          0      0        0" + C(kMemCaps),
                 32});
    {
        const std::string caps =
            "   OpCode Helper   Params Count RTDB-R32 RTDB-Int RTDB-Str Double SkipRg SkpTst    SkpVal Result";
        c.push_back({"roc and block", 240,
                     B().w(180).w(0).t("TLP", 32).w(1).w(2).w(3).w(4).w(5).w(6).w(1).w(7).w(8).t("comment", 24),
                     B().w(0x102).w(0x203).w(0).w(0xFFFF).w(0xA),
                     H(caps) + "\n      180      0      TLP     1        2        3        4      5      6 SkpGtr-C      7      8" +
                         C(caps) + "\n  Host Grp/Adr : 0102\n  Dst1 Grp/Adr : 0203\n  Dst2 Grp/Adr : 0000"
                                   "\n  Dst3 Grp/Adr : ffff\n  Spare Hex    : 000a",
                     88});
    }
    {
        const std::string caps = "MsgTyp Grup SrcTyp Convt RTDB- Format   Cnt  TrgAdr TrgVal Result";
        c.push_back({"tano", 281, B().w(1).w(2).w(3).w(4).w(5).w(6).w(7).w(8).w(9).w(10), {},
                     H(caps) + "\n" + "  1   2        3   4       5       6       7       8     9 10\n", 20});
    }
    {
        const std::string caps =
            "   OpCode Help   Params Cnt RTDB-R32 RTDB-Int RTDB-Str  Double SkipRg SkpTst    SkpVal Result";
        c.push_back({"totalflow and block, codes masked", 270,
                     B().w(1).w(2).t("P", 32).w(3).w(4).w(5).w(6).w(7).w(8).w(0).w(9).w(10),
                     B().t("1234", 5).t("", 5).b(5).d(9600).w(2).w(1).w(3).t("STN1", 5).b(0xEE),
                     H(caps) + "\n        1    2        P   3       4       5       6       7      8 SkpEql-C      9     10" +
                         C(caps) + "\n  Read Secure Code : ********\n  Write SecureCode : \n  Link Time       : 5 Seconds"
                                   "\n  Baud Rate       : 9600\n  FloComp Type    : G2\n  Compressed Msgs : YES"
                                   "\n  SlotNum Replace : 3 if ${SLOT} in Quell-9"
                                   "\n  DB2 Comms Name  : STN1 to Override RTU-Name",
                     80});
    }
    {
        const std::string caps = " Commnd  Strt   End BOOLs ANLGs MTERs TANKs SkpRg Cnd/Mod CmpRg Result";
        c.push_back({"wesdac and block", 283,
                     B().w(201).w(1).w(2).w(3).w(4).w(5).w(6).w(7).w(0x10).w(8).w(9).w(3).z(20).w(50).z(20),
                     B().w(10).w(11).b(1).b(0).w(12).w(13),
                     H(caps) + "\n" + "Cmd2Log     1     2     3     4     5     6     7 0x0010     8      9\n" +
                         "Rely_ON     0     0     0     0     0     0     0 0x0000     0      0\n" +
                         "?   50?     0     0     0     0     0     0     0 0x0000     0      0\n" +
                         "RTU Reset Register     : 10\nAlarm/Upsets Register  : 11\nBCH-8 Calculation?     : 1\n"
                         "14 bit Analog Inputs?  : 0\nSpare Parameter 1      : 12\nSpare Parameter 2      : 13\n",
                     76});
    }
    // ---- DNP, BACnet, S7, internal and network devices
    {
        B blk;
        for (uint32_t i = 1; i <= 14; ++i) blk.d(i);
        blk.w(0).w(0x11);
        std::string lines =
            "  Master Unit Address : 1\n  LinkLyr Confrm Time : 2\n  Reserved           : 3\n"
            "  Start DI Address   : 4\n  Start DO Address   : 5\n  Start AI Address   : 6\n"
            "  Start AO Address   : 7\n  Start Count Address : 8\n  Start FrzCntAddress : 9\n"
            "  DI Event Register  : 10\n  AI Event Register  : 11\n  Cnt Event Register : 12\n"
            "  FrzCnt Event Regist : 13\n  IIN Register Locatn : 14\n  Unused             : 0\n"
            "  Session Flags      : 17 (0x11)\n";
        c.push_back({"dnp and block", 130, B().b(30).b(1).w(0xFFFF).w(10).b(77).b(2).w(3).w(4), blk,
                     "\n Object-Type   Variation  StrtPnt EndPnt\n ===========   =========  ======= ======"
                     "\n AnalogIn           1        -1        10\n Unknown-77?         2         3         4"
                     "\n===========================\n" + lines,
                     72});
    }
    {
        const std::string caps = "  ObjectType Property-Obj Index PropRtdb   Status   Spare1   Spare2";
        c.push_back({"bacnet and block", 205, B().w(0).w(85).w(0).d(100).d(0).d(0xAB).d(0).w(9).w(26).w(1).d(2).d(3).d(4).d(5),
                     B().d(1234).d(99),
                     H(caps) + "\n  Analog Inp PresentValue     0      100        0       ab        0" +
                         "\n  ?Type= 9 ? ?Prop=26     1        2        3        4        5" + C(caps) +
                         "\n  Actual Device ID : 1234\n  Saltrune Mast ID : 99",
                     52});
    }
    {
        const std::string caps = "   No Item  Type    Grup Offst   Cnt  RtdbAdr SkpRg SkTst SkpVal  Last";
        c.push_back({"s7 and block", 300, B().w(50).w(1).w(2).w(3).w(4).d(100).w(5).b(1).b(0xA).w(65535).w(7),
                     B().w(0).w(2).w(480).t("0100", 5).t("0200", 5).w(1).w(0),
                     H(caps) + "\n   1-DBs  16bit      2     3     4      100     5 01/0a  65535     7" +
                         "\n  CPU Rack : 0\n  CPU Slot : 2\n  Max PDU  : 480\n  LocllTSAP: 0x0100\n"
                         "  RemotTSAP: 0x0200\n  SpeedCode: [1] 19k\n  Spare 1  : 0" + C(caps),
                     42});
    }
    {
        const std::string caps = "  SrcChan SrcRtu SrcAddr  SrcType   Count DestAddr";
        c.push_back({"internal move", 991, B().w(1).w(2).d(300).w(0x302).w(5).d(400).w(0).w(0).d(0).w(0x999).w(0x8003).d(1), {},
                     H(caps, '=') + "\n        1     2     300 AliasPOD       5     400" +
                         "\n        0     0       0?< 2457>?       3       1" +
                         "\n  ===============================================\n",
                     32});
    }
    {
        const std::string caps = "  CMD-NDX   Parm1   Parm2   Parm3  XML-RTDB SkipRg Contrl  Match SaveLen";
        c.push_back({"wireless hart and block, key masked", 250,
                     B().w(3).t("a", 32).t("b", 32).t("c", 32).d(100).d(2).w(1).d(5).d(6),
                     B().t("secret", 32).w(7).d(1000).d(2000).d(3000).w(15),
                     H(caps) + "\n" + "        3       a       b       c      100      2      1      5      6\n" +
                         Rule(caps) + "\n" +
                         "\n  Join Key     : ********\n  Network ID   : 7\n  MAC RTDB Adr : 1000"
                         "\n  HART TAG Adr : 2000\n  HART ID Addr : 3000\n  HART Publish : 15 minutes\n",
                     164});
    }
    {
        const std::string caps = " OpCode RTDB-R32 RTDB-Int RTDB-Bol SkpTst    SkipRg SkpVal Result Comment";
        c.push_back({"s&c and block", 260, B().w(0x12).w(1).w(2).w(3).w(11).w(0x40).w(4).w(5).t("note", 24),
                     B().w(1).w(0).w(0x10).w(0x20),
                     H(caps) + "\n 0x 12        1        2        3 SkpUnEqDB 0x0040      4      5 note" + C(caps) +
                         "\n  SOE for EvtID? : 1\n  (Zero?)        : 0\n  Spare 1 Low    : 0x0010"
                         "\n  Spare 1 High   : 0x0020",
                     48});
    }
    {
        const std::string caps = "  Function     SourceType   RtdbAdr Count Type   Spare-1 Spare-2";
        c.push_back({"cooper 2179 and block", 1279, B().w(0x10).w(0x40).w(100).w(4).w(14).w(0xA).w(0xB).w(0xC).w(0xD),
                     B().w(7),
                     H(caps) + "\n  SuperContrl Pulse Accums     100     4 EVENTS      a/b     c/d" + C(caps) +
                         "\n\n Master RTU Adr : 7\n",
                     20});
    }
    {
        const std::string caps = "    Type IDCnvt   IDRtdb ValCvrt  ValRtdb Spare1 Spare2 Spare3 Spare4";
        c.push_back({"ds-1411", 1411, B().w(2).w(1).w(100).w(4).w(200).w(1).w(2).w(3).w(4), {},
                     H(caps) + "\n       2 INT32x2    100 12bitA2D     200      1      2      3      4" + C(caps), 18});
    }
    {
        const std::string caps = "  CMD   Port  PGN/ID Bits Type   RTDB Scalr/Offst SkpRg   Mode   Adj Value";
        c.push_back({"j1939 and block", 1939,
                     B().w(103).w(1).d(61444).w(16).w(4).d(500).t("0.125", 8).t("-40", 8).w(6).w(0x10).w(7).w(8),
                     B().w(5).w(8),
                     H(caps) + "\n  CONT    1 0061444   16 0004 000500 0.125/  -40     6 0x0010     7     8" + C(caps) +
                         "\n\n  FreshTmr : 5 seconds\n  Max PDU : 8\n",
                     44});
    }
    // ---- legacy telemetry
    {
        const std::string caps =
            "  Func Qualifier  TrgAdr TrgVal RtdbAdr  Type Count  AuxAdr  Type Count Result Status";
        c.push_back({"mk3a", 45, B().d(1).d(40).d(2).d(3).d(100).w(4).w(5).d(200).w(99).w(6).w(7).w(8), {},
                     H(caps) + "\n    1 Select          2      3     100 16bit     5     200??  99 ??     6      7      8" +
                         C(caps),
                     36});
    }
    c.push_back({"ccm2", 61, B().w(32).w(1).w(2).b(0).b(1).w(3).w(4).w(5).w(6).w(5).z(14), {},
                 H(kMemCaps) + "\n  Tim+CPUs       1     2      SWAP        3          4      5        6" +
                     "\n  [    5]       0     0" + sp(18) + "0          0      0        0" + C(kMemCaps),
                 32});
    c.push_back({"hw-7024", 124, B().w(7).w(1).w(2).w(8).w(100).w(4).w(3).w(65535).w(5).w(6).w(10).w(1).w(2).w(3).w(1).w(99).z(8),
                 {},
                 H(kTelCaps) + "\n  HW-AlmScn T1     1     2 Repositn     100 SHORT       3 65535      5      6" +
                     "\n  ?? 0x000a ??     1     2 Typ= 3        1 ?   99?     0     0      0      0",
                 40});
    c.push_back({"trw-2000", 125, B().w(19).w(0).w(0).w(0).w(0).w(1).z(8), {},
                 H(kTelCaps) + "\n  Rpt By Excpt     0     0 Typ= 0        0 Boolean     0     0      0      0", 20});
    c.push_back({"bsap and block", 127, B().d(1).d(1).d(10).d(2).d(3).d(4).d(500).d(6).d(7),
                 B().w(1).w(2).w(3).w(4).w(5).w(6),
                 H("    Data Type ArrayTp  A-ID Colum StRow RowCnt RTDB-Dest  Spr1  Spr2") +
                     "\n    Read Anlg Logical    10     2     3      4       500     6     7" + "\n   -----------\n" +
                     "Numb Status Words: 1\nNumb Analogs     : 2\nNumb Accumulators: 3\nXmit Setpoints   : 4\n"
                     "Xmit ControlWords: 5\nXmit 32Bit Setpnt: 6\n",
                 48});
    {
        const std::string caps = "  CMD      CLASS     PLC-Reg Count RTDBaddr";
        c.push_back({"camp", 129, B().b(4).w(1).w(100).w(5).w(200).b(5).w(9).w(0).w(0).w(0), {},
                     H(caps) + "\n  RdData  V Memory     100     5      200" + "\n  [    5] ?? 9 ??      0     0        0" +
                         C(caps),
                     18});
    }
    c.push_back({"conitel", 141, B().w(0).w(0xFFFD).w(2).w(12).w(1).w(2).w(4).w(10).w(20).w(3).w(0).w(9).w(0).w(0).w(0).w(3).w(0).w(0),
                 {},
                 "\n\n FunctionCode  Group Con2020-Type   SkipReg Match? SaveReg Type    Count ResultReg\n" +
                     std::string("\n SCAN GROUP=>     -3 Live MCD pairs 00012      1       2 16-Bit     10        20") +
                     "\n UNKNOWN  3       0 Void(Reposition 00000      0       0 <? 3 ?>     0         0" + kConClose,
                 36});
    c.push_back({"cdc 44-500", 144, B().w(14).w(0x1F).w(2).w(9).w(1).w(2).w(3).w(15).w(4).w(5), {},
                 "\n\n Function      Start Stop CDC44500-Type  SkipReg Match? SaveReg Type    Count ResultReg\n" +
                     std::string("\n FREEZ NoReset 0x1F 0x02 <??  9 ?\?>    00001      2       3 FIFO        4         5") +
                     kConClose,
                 20});
    c.push_back({"sps", 150, B().d(23).d(1).d(2).d(3).w(15).w(4).d(5).d(6).w(7), {},
                 "\n\n FunctionCode    SkipReg Match? SaveReg Type    Count  Param1  Param2 ResultReg\n" +
                     std::string("\n Time Syncrhon        1      2 00003 FIFO        4       5       6 000007") + kConClose,
                 30});
    c.push_back({"8979", 156, B().d(47).d(1).d(2).d(3).w(8).w(4).d(5).d(6).d(7).w(9), {},
                 "\n\n FunctionCode    SkipReg Match? SaveReg Type    Count  Param1  Param2  Param3 ResultReg\n" +
                     std::string("\n Table Read           1      2       3 32-Bit      4       5       6       7 000009") +
                     kConClose,
                 34});
    {
        const std::string caps = "   Cmd   SrcReg StatReg DstRg Convrt RtdbAdr #Pnts Format  Spare";
        c.push_back({"square d", 169, B().w(34).w(1).w(2).w(3).w(2).w(4).w(5).w(7).w(0), {},
                     H(caps) + "\n   ASCII      1       2     3 SwpWrd       4     5 REAL32     0" + C(caps), 18});
    }
    // ---- no layout
    {
        B t;
        for (unsigned i = 0; i < 20; ++i) t.b(i);
        c.push_back({"unknown layout hex dump", 44, t, {},
                     "\n\n   Unknown Poll Table Hex Dump...\n\n   ==============================\n    0x00 0x01 0x02 0x03 "
                     "0x04 0x05 0x06 0x07 0x08 0x09 0x0A 0x0B 0x0C 0x0D 0x0E 0x0F \n    0x10 0x11 0x12 0x13 "
                     "\n   ------------------------------\n",
                     20});
    }
    return c;
}

TEST_F(PollReport, EveryLayoutPrintsItsRecordsAndBlock) {
    for (const Case& k : Cases()) {
        SCOPED_TRACE(k.what);
        uff::S = uff::Settings{};
        uff::S.pDbg = dbg_;
        if (k.option >= 0) uff::S._alCustFlags[k.option] = 1;
        Rtu r(k.protocol, k.table, k.block);
        const auto [text, shown] = report(r, k.protocol, k.table.size());
        EXPECT_EQ(text, k.text);
        EXPECT_EQ(shown, k.shown);
    }
}

TEST_F(PollReport, AliasPodMoveIsMarkedInTheObject) {
    Rtu r(990, B().w(1).w(2).d(3).w(0x302).w(5).d(4).w(1).w(2).d(3).w(0x300).w(6).d(4), {});
    report(r, 990, 32);
    EXPECT_EQ(r.bytes[30 + 10], 0x05);
    EXPECT_EQ(r.bytes[30 + 11], 0x80);  // 0x8005: the mark, the count unchanged
    EXPECT_EQ(r.bytes[30 + 16 + 11], 0x00);  // other types stay as they are
}

TEST_F(PollReport, AbbreviatedReportPrintsNothingButMarksAliasPods) {
    uff::S.AbbrOut = 1;
    Rtu r(992, B().w(1).w(2).d(3).w(0x302).w(5).d(4), {});
    const auto [text, shown] = report(r, 992, 16);
    EXPECT_EQ(text, "");
    EXPECT_EQ(shown, 16u);
    EXPECT_EQ(r.bytes[30 + 11], 0x80);
    EXPECT_EQ(uff::wPrintLevel, 0);  // the caller's level comes back
}

TEST_F(PollReport, OldStyleDnpObjectList) {
    uff::S._alCustFlags[uff::OPT_QH5_DNP_OBJECTS] = 1;
    // Offsets 26-35 are fields here, the object list starts at 36.
    Bytes obj = B().t("RTU", 16).w(1).w(130).w(3).w(0).w(0).w(5).w(100).w(200).w(16).w(0)
                    .b(1).b(2).w(3).w(4).w(5).b(30).b(1).w(0).w(9).w(10);
    uff::UffObject o;
    std::strcpy(o.shown, "os0101001");
    o.pData = obj.data();
    o.uSize = static_cast<uint32_t>(obj.size());
    Capture cap;
    const size_t shown = uff::uReportPollTable(o, 130, obj.size() - 30);
    EXPECT_EQ(cap.sText(),
              "\n  Master Address  : 5\n  Event Bfr Size  : 100\n  Poll Status Adr : 200"
              "\n\n  Object  Vari Start  End  FldOffset  (16/2)"
              "\n      1    2     3    4        5\n     30    1     0    9       10");
    EXPECT_EQ(shown, 22u);

    // A list longer than the object: what fits, and an error line.
    obj[32] = 24;
    Capture cap2;
    EXPECT_EQ(uff::uReportPollTable(o, 130, 0), 22u);
    EXPECT_NE(cap2.sText().find("\nERROR: "), std::string::npos);
}

// A block that the object end cuts: an error line, nothing read past the end.
TEST_F(PollReport, BlockCutShortByTheObjectEnd) {
    struct Short {
        int32_t protocol;
        Bytes table;
        size_t blockBytes;
    };
    const Short cases[] = {
        {311, B().t("D", 4).z(20), 27},                  // MELSEC needs 28
        {130, B().b(1).b(1).w(0).w(0), 59},              // DNP needs 60
        {250, B().z(116), 0},                            // Wireless HART, no block at all
        {270, B().z(54), 21},                            // Totalflow: name without its end
        {1939, {}, 3},                                   // J1939, empty table
    };
    for (const Short& k : cases) {
        SCOPED_TRACE(k.protocol);
        // The block bytes present are all 1: no NUL ends the Totalflow name.
        Rtu r(k.protocol, k.table, Bytes(k.blockBytes, 0x01));
        const auto [text, shown] = report(r, k.protocol, k.table.size());
        EXPECT_NE(text.find("\nERROR: os0101001 "), std::string::npos) << text;
        EXPECT_EQ(shown, k.protocol == 270 ? 54u + 21u : k.table.size());
        if (k.protocol == 270) {
            EXPECT_EQ(text.find("DB2 Comms Name  :"), std::string::npos);
        }
    }
    EXPECT_NE(dbg().find("ERROR: "), std::string::npos);
}

TEST_F(PollReport, ZeroLengthTable) {
    Rtu r(12, {}, {});
    const auto [text, shown] = report(r, 12, 0);
    EXPECT_EQ(text, H(kRegCaps) + C(kRegCaps));
    EXPECT_EQ(shown, 0u);

    Rtu u(40, {}, {});
    const auto [dump, none] = report(u, 40, 0);
    EXPECT_EQ(dump, "\n\n   Unknown Poll Table Hex Dump...\n\n   ==============================\n   ------------------------------\n");
    EXPECT_EQ(none, 0u);
}

TEST_F(PollReport, LengthBeyondTheObjectIsCapped) {
    Rtu r(12, B().w(1).b(3).w(1).w(2), {});
    const auto [text, shown] = report(r, 12, 70);
    EXPECT_EQ(shown, 7u);
    EXPECT_NE(text.find("\nERROR: "), std::string::npos);
}

TEST_F(PollReport, NothingShownAbovePrintLevel14) {
    uff::SetPrintLevel(15);
    Rtu r(205, B().z(22), B().d(1).d(2));
    const auto [text, shown] = report(r, 205, 22);
    EXPECT_EQ(text, "");
    EXPECT_EQ(shown, 30u);
}

}  // namespace
