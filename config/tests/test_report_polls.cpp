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
    // Bytes in append order. Nothing aligns or pads between fields, so a chain of calls gives the
    // packed layout that the report reads.
    Bytes v;
    // Appends one byte, the low 8 bits of x, so callers may hand over a wider value without
    // masking it first. Returning the builder itself is what lets a whole record be written as one
    // chain.
    B& b(unsigned x) {
        v.push_back(static_cast<uint8_t>(x));
        return *this;
    }
    // Low byte first: 40001 is 0x9C41 and becomes 41 9C. The first b() cuts the value to its low
    // byte, the second gets the next 8 bits; anything above 65535 is lost without notice.
    B& w(unsigned x) { return b(x).b(x >> 8); }
    // Low word first, each word in turn low byte first, so 61444 (0xF004) becomes 04 F0 00 00.
    B& d(uint32_t x) { return w(x & 0xFFFF).w(x >> 16); }
    // Fixed-width text field: the string, then zeros up to width. Text as long as the field or
    // longer is cut at width and has no ending NUL. For example t("Q03", 4) gives 51 30 33 00,
    // while four letters in the same field would leave no NUL at all.
    B& t(const char* s, size_t width) {
        const size_t n = std::strlen(s);
        for (size_t i = 0; i < width; ++i) b(i < n ? static_cast<uint8_t>(s[i]) : 0);
        return *this;
    }
    // Fills the fields of a record that a case doesn't care about. The count has to complete the
    // record exactly, as in w(99).z(14) for a 16-byte one; other counts are used on purpose to
    // leave a remainder.
    B& z(size_t n) {
        v.insert(v.end(), n, 0);
        return *this;
    }
    B& add(const Bytes& more) {
        v.insert(v.end(), more.begin(), more.end());
        return *this;
    }
    // Lets a finished chain stand wherever Bytes is wanted, such as the table and block members of
    // a Case. It hands out a copy, so the builder can be extended or dropped afterwards.
    operator Bytes() const { return v; }
};

// What the console writes to fd 1 while it lives, carriage returns dropped.
// Heading line and the rule under its captions; closing rule as wide as the heading.
std::string H(const std::string& caps, char ch = '-') {
    // The caption line is its own template: overwriting just the characters that are not spaces
    // keeps each dash run under its caption, so "   SrcAddrs Count" yields "   -------- -----".
    // The result has two newlines in front and none at the end, therefore each expected record
    // line starts with its own newline.
    std::string r = caps;
    for (char& c : r)
        if (c != ' ') c = ch;
    return "\n\n" + caps + "\n" + r;
}
// Differs from the underline in H: the gaps between captions are filled as well and only the
// leading indent stays, so "  CMD  Port" becomes "  ---------". For blank or empty captions
// find_first_not_of returns npos, the loop doesn't run and the text comes back unchanged.
std::string Rule(const std::string& caps, char ch = '-') {
    std::string r = caps;
    for (size_t i = r.find_first_not_of(' '); i < r.size(); ++i) r[i] = ch;
    return r;
}
// The newline in front ends the last record line, which carries none itself. A report with this
// frame is therefore H(caps), the records, then C(caps), all from the same caption string.
std::string C(const std::string& caps, char ch = '-') { return "\n" + Rule(caps, ch) + "\n"; }
// Makes long blank runs countable in the expected text. "N7:0" + sp(15), for instance, is 19
// columns, which a literal with fifteen blanks would hide.
std::string sp(size_t n) { return std::string(n, ' '); }

// An "os" object: 30-byte header announcing the table, then table and block.
struct Rtu {
    // Owns the storage that o.pData points into. After construction single bytes may be changed,
    // and the tests do so, but resizing the vector could move the storage and leave the object
    // pointing at freed memory.
    Bytes bytes;
    uff::UffObject o;
    // The header is 16 name bytes, five words and one dword: 16 + 10 + 4 = 30 bytes. That puts the
    // protocol at offset 18, the table length at 26 to 29 and the first table byte at 30, offsets
    // that later tests use directly. The protocol is stored in 16 bits.
    Rtu(int32_t protocol, const Bytes& table, const Bytes& block) {
        bytes = B().t("RTU", 16).w(1).w(static_cast<unsigned>(protocol)).w(3).w(0).w(0).d(
            static_cast<uint32_t>(table.size()));
        // The block follows the table with no gap, so its place depends on the table size alone: a
        // 40-byte table puts it at offset 70. Swapping the two inserts would make the report read
        // block bytes as records.
        bytes.insert(bytes.end(), table.begin(), table.end());
        bytes.insert(bytes.end(), block.begin(), block.end());
        bytes.shrink_to_fit();  // a read past the object end meets the heap checker
        // Error lines are expected to call the object os0101001. strcpy checks no length, so both
        // fields need room for nine characters and the NUL.
        std::strcpy(o.name, "os0101001");
        std::strcpy(o.shown, "os0101001");
        // Counts the 30 header bytes too. What a table and block can occupy is therefore uSize -
        // 30: a 6-byte table without a block gives uSize 36.
        o.uSize = static_cast<uint32_t>(bytes.size());
        // Taken after the last insert and after shrink_to_fit, since each of these may move the
        // vector's storage and make an earlier pointer stale.
        o.pData = bytes.data();
    }
};

// Gives each test a fresh model, fresh settings, print level 0 and a private debug file, so an
// option or level set by one test can't change the text another one expects. report() is the usual
// way in: it runs the report and hands back the console text together with the byte count.
class PollReport : public ::testing::Test {
protected:
    void SetUp() override {
        uff::vResetModel();
        // Replaces the whole settings object, including pDbg. The debug file therefore has to be
        // assigned after this line, and tests that reset the settings inside a loop must assign it
        // again.
        uff::S = uff::Settings{};
        uff::SetPrintLevel(0);
        // tmpfile gives an unnamed file, opened for writing and reading, which the system removes
        // when it is closed. Parallel test runs thus don't share a debug file.
        dbg_ = std::tmpfile();
        uff::S.pDbg = dbg_;
    }
    void TearDown() override {
        // The settings are replaced before the file is closed, so that S no longer refers to dbg_
        // once the stream is gone.
        uff::S = uff::Settings{};
        uff::vResetModel();
        std::fclose(dbg_);
    }
    // Report text and bytes shown.
    std::pair<std::string, size_t> report(Rtu& r, int32_t protocol, size_t len) {
        // The capture has to exist before the report writes and must still exist when its text is
        // read. The returned pair meets both needs, because it is built before the local cap is
        // destroyed.
        Capture cap;
        // The length is a parameter of its own, apart from the one written in the object header.
        // Tests use this to pass a length larger than the object holds, or to keep a good length
        // while the header holds a negative one.
        const size_t n = uff::uReportPollTable(r.o, protocol, len);
        return {cap.sText(), n};
    }
    // Reads back what went to the debug stream, to show that an error reaches this file as well as
    // the console.
    std::string dbg() { return sReadAll(dbg_); }
    std::FILE* dbg_ = nullptr;
};

// One hand-written table and the exact report expected for it. The text is compared as a whole, so
// blanks and line ends count. The shown value is the number of table and block bytes the report
// accounts for, without the header: a 24-byte record with a 28-byte block gives 52.
struct Case {
    const char* what;
    int32_t protocol;
    Bytes table;
    Bytes block;
    std::string text;
    size_t shown;
    // Used as an index into _alCustFlags; the negative default leaves the flags alone. The 28-byte
    // df1 case needs 11, which selects between two record sizes for the same protocol.
    int option = -1;  // customer option set for the case
};

// Shared by the modbus, kalvet, mt-700 and zero-length cases. The leading blanks are part of the
// expected text, since H and Rule keep them as the indent of their lines.
const std::string kRegCaps = "     SrcAddr Data-Format Count RtdbAddr";
// Used by the srtp and ccm2 cases, whose 16-byte records print in the same columns.
const std::string kMemCaps = "  Table   RefAddr #Addr Bytes Words RTDBaddr ScanSeqAdr SkpReg SkpMatch";
// Used by the hw-7024 and trw-2000 cases, whose 20-byte records print in the same columns. Their
// reports have no closing rule.
const std::string kTelCaps = "  Cmd-Modifier  Strt  Numb SrcType  RTDBAdr RtdbTyp  Count SkpRg SkpVal ResltAdr";
// A fixed closing rule of one blank and 71 signs, for the conitel, cdc, sps and 8979 cases. It
// can't come from C(): its width doesn't follow the captions, and no newline comes after it.
const std::string kConClose = "\n " + std::string(71, '=');

// Each table is spelled field by field, so the expected line can be checked against the builder
// chain by reading. Neighbouring numeric fields mostly get different small values, which makes
// swapped or shifted columns visible in the text. Coded fields are given known codes in some
// records and unknown ones in others.
std::vector<Case> Cases() {
    std::vector<Case> c;
    // ---- Modbus family
    c.push_back({"group poll", 7, B().w(1).w(2).w(3).w(4).w(5).w(6).w(7).w(8).w(9), {},
                 "\n\n    Group Length CmdTOms #IEEE Offset  ZERO  ZERO  ZERO  ZERO"
                 "\n    ----- ------ ------- ----- ------  ----  ----  ----  ----"
                 "\n        1      2       3     4      5     6     7     8     9"
                 "\n    " + std::string(57, '-') + "\n",
                 18});
    // The builder makes 7 bytes but a record has 6 (source, count, destination). The last byte, 9,
    // can't start another record: it isn't printed, and shown stays 6. The count is aligned left
    // in its column, hence "5    ".
    c.push_back({"block move", 10, B().w(100).w(5).w(200).b(9), {},
                 H("   SrcAddrs Count  DstAddrd") + "\n    " + "    100" + " " + "5    " + "  " + "     200" +
                     C("   SrcAddrs Count  DstAddrd"),
                 6});
    // Four 7-byte records and six spare bytes: 34 bytes given, 28 shown. Each record is source
    // word, format byte, count word, address word. A format byte with its high bit set adds a
    // prefix to the source, as 0x83 does with HRgOfs and 0x80 with COILofs; 0xFF turns the line
    // into a CmdLog entry. Format 20 has no name and prints its number. The spare six are one byte
    // short of a fifth record.
    c.push_back({"modbus source forms and remainder", 12,
                 B().w(40001).b(0x83).w(10).w(100).w(5).b(0x80).w(2).w(7).w(0).b(0xFF).w(1).w(9)
                     .w(3).b(20).w(1).w(2).z(6),
                 {},
                 H(kRegCaps) + "\nHRgOfs:40001 16 Bit   LH    10      100" + "\nCOILofs:    5     Boolean     2        7" +
                     "\nCmdLog:0 CmdLog2Strn     1        9" + "\n           3  UNKNOWN-20     1        2" + C(kRegCaps),
                 28});
    // Protocol 999 has to end in the same layout as protocol 12. Format 4 has its high bit clear,
    // so the source 7 prints without a prefix, in contrast to the 0x83 record of the case before.
    c.push_back({"kalvet rtu uses the modbus layout", 999, B().w(7).b(4).w(1).w(2), {},
                 H(kRegCaps) + "\n           7 16 Bit   HL     1        2" + C(kRegCaps), 7});
    // Same captions and 7-byte records as modbus but other names. With source 0, format 0x87
    // prints as Reset-7, the 7 being 0x87 less its high bit, and the format name is the one of
    // plain 7. Format 0xFF with source 9 gives CmdLog9. Three records make the 21 bytes.
    c.push_back({"mt-700", 60, B().w(0).b(0x87).w(1).w(2).w(9).b(0xFF).w(3).w(4).w(1).b(5).w(5).w(6), {},
                 H(kRegCaps) + "\n     Reset-7 HIScurRELAY     1        2" + "\n     CmdLog9 LOGtoSTR-32     3        4" +
                     "\n           1  UNKNOWN-5     5        6" + C(kRegCaps),
                 21});
    {
        // Each family has a block scope of its own so the name caps can be used again. Passing one
        // string to both H and C keeps heading and closing rule equally wide.
        const std::string caps = "     SrcData   Convert      Scaler         RtdbAddr";
        // Two 7-byte records: source word, convert byte, scaler word, address word. Here the high
        // bit of the byte has no meaning of its own: 0x85 prints as UNKNOWN-133, the full value.
        // Source 3 and scaler 99 test the unknown form of the other two coded columns.
        c.push_back({"tank gauge", 183, B().w(3).b(1).w(6).w(77).w(1).b(0x85).w(99).w(1), {},
                     H(caps) + "\n     ?    3 ? Floating Pnt  Divide 100           77" +
                         "\n     Level     UNKNOWN-133?  99  ?           1" + C(caps),
                     14});
    }
    {
        const std::string caps = "    Op Code              StartPnt NumbPnt RTDB-Addr";
        // Two 8-byte records of four words. The op code number is printed in front of the name
        // whether or not a name is known, so 5 still appears next to UNKNOWN OP CODE.
        c.push_back({"valmet", 101, B().w(29).w(1).w(2).w(3).w(5).w(0).w(0).w(0), {},
                     H(caps) + "\n    29-Time Sync 40180/1        1       2         3" +
                         "\n     5-UNKNOWN OP CODE          0       0         0" + C(caps),
                     16});
    }
    // One 24-byte record followed by a 28-byte block, a 4-byte name and six dwords, gives 52.
    // Convert code 0x401 prints as Batch and skip test 9 as SkpGtrDB. The block values mix hex and
    // decimal: 0x3FF and 0x1F print in hex, the latter widened to 0x001f, while 3 stays decimal.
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
        // Nine words, 18 bytes. The codes 3, 2, 2 and 4 become StatusData, 2byte AI, multX10 and
        // INT16u. The skip address 12 is padded with zeros to seven digits, unlike the plain
        // numbers beside it.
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
        // Nine words whose widths differ by column: 42 prints as 0000042, the skip address 12 as
        // 00012 and the result 7 as 00007, while 5 is aligned left without zeros. Codes 0x10, 8,
        // 16 and 9 give the four names.
        c.push_back({"tcap", 33, B().w(0x10).w(8).w(16).w(42).w(9).w(3).w(12).w(5).w(7), {},
                     H(caps) + "\n   SCAN ALL Relays Grey Code 0000042 REAL32   3  00012 5      00007" + C(caps), 18});
    }
    {
        const std::string caps = "   Func Coils DI-Cards AI-Pnts Tanks UnFrzMtr FrzMtr P1 P2";
        // The layout has no coded field, so the nine words are simply 1 to 9 in order. A column
        // that reads the wrong word then shows a number out of sequence.
        c.push_back({"ca function", 36, B().w(1).w(2).w(3).w(4).w(5).w(6).w(7).w(8).w(9), {},
                     H(caps) + "\n      1     2        3       4     5        6      7  8  9" + C(caps), 18});
    }
    {
        const std::string caps = "    Function Param1 Param2";
        // Three words, 6 bytes. The function is printed as its bare number 1, with no name looked
        // up for it.
        c.push_back({"ti function without a caption", 35, B().w(1).w(2).w(3), {},
                     H(caps) + "\n           1     2      3" + C(caps), 6});
    }
    // Two 36-byte records: 10 + 4 + 4 text bytes, three words and three dwords. The first flag
    // selects RBE (1) or Poll (0), the last word Metric (1) or USA (0). The blank run after X2
    // stands for both empty text fields: 2 + 19 = 21 columns, the place where RBE starts in the
    // line above. The closing line is a short fixed one, not made from the captions.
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
        // The word 0x4741 is looked up as a function name and 49 is the character code of '1',
        // which is why the second column reads Match=1. Conversion 1 prints as Set Clock. Five
        // words give 10 bytes.
        c.push_back({"nmea", 77, B().w(0x4741).w(49).w(3).w(1).w(500), {},
                     H(caps) + "\n  GPS FixDat Match=1       3 Set Clock     500" + C(caps), 10});
    }
    // Records are single words, so 7 bytes hold three records and one spare byte, and shown is 6.
    // Template 5 has no text of its own and is reported as unknown with its number repeated.
    c.push_back({"hart templates", 90, B().w(0).w(5).w(23).b(1), {},
                 H("    Tpl Template") + "\n      0  - Command 3 Read PVs as IEEE" +
                     "\n      5  - Command 5 Unknown Hart Template?" + "\n     23  - Command 177 2055 Write IEEE Index" +
                     "\n   -------------\n",
                 6});
    {
        const std::string caps = "    Data-Type Start-Chan Stop-Chan Stop-Pnt Dest-Addr";
        // The 7-byte records mix widths: a type word, three single bytes, an address word. Type 1
        // is Analog In; the second record has type 7, which has no name, and zeros elsewhere.
        c.push_back({"rdac", 95, B().w(1).b(2).b(3).b(4).w(500).w(7).b(0).b(0).b(0).w(0), {},
                     H(caps) + "\n    Analog In          2         3        4       500" +
                         "\n    Unknown?           0         0        0         0" + C(caps),
                     14});
    }
    {
        const std::string caps = "  Cmd    #/Entry RspLen SrcBits Convrt   RTDB  Cnt DstType Lookup";
        // One record of nine words. The second is printed in hex, 0x102 as 0x0102; conversion 4
        // prints as BCD and destination type 2 has no name, hence "?2". Rule stands here without
        // the leading newline of C() because the record text already ends its line.
        c.push_back({"systronics", 96, B().w(0x14).w(0x102).w(10).w(8).w(4).w(100).w(3).w(2).w(0), {},
                     H(caps) + "\n" + "  AIs    0x0102     10       8 BCD       100    3 ?2      0\n" + Rule(caps) + "\n",
                     18});
    }
    {
        const std::string caps = "   Cmd Run# HoldReg StatReg Mon. Day Year Hour Min. Sec. IEEE@";
        // The record is 2 bytes, 2 words, 6 bytes and a word: 2 + 4 + 6 + 2 = 14. The six date and
        // time bytes all differ (12, 31, 24, 23, 59, 58), so a pair read in the wrong order would
        // show.
        c.push_back({"published run", 110, B().b(1).b(2).w(300).w(400).b(12).b(31).b(24).b(23).b(59).b(58).w(1000), {},
                     H(caps) + "\n     1    2     300     400   12  31   24   23   59   58 1000" + C(caps), 14});
    }
    // ---- PLC and flow computers
    {
        const std::string old = "    DF-1 Address       PLC TYPE DataType  Count RTDB-Addr";
        const std::string neu = "    DF-1 Address       PLC TYPE DataType  RdCnt  WrCnt RTDB-Addr";
        // Each record is 20 name bytes, two code bytes and three words: 28 bytes, and 56 for both.
        // The three words fill separate read count, write count and address columns, 10, 100 and 7
        // in the first record. This split needs customer option 11.
        const Bytes two = B().t("N7:0", 20).b(2).b(0).w(10).w(100).w(7).t("F8:0", 20).b(9).b(0xC0).w(5).w(6).w(200);
        // 56 bytes: two 28-byte records, or two 26-byte records and 4 spare bytes.
        c.push_back({"df1 28-byte records", 63, two, {},
                     H(neu) + "\n    N7:0" + sp(15) + "5 LogBin INT-16it    10    100      7" + "\n    F8:0" + sp(15) +
                         "16Pair->32-BEW    5      6    200" + C(neu),
                     56, 11});
        // The shorter form has two words after the codes, so a record is 20 + 2 + 4 = 26 bytes.
        // The four zeros at the end bring the table to 56 bytes, the same length as the other
        // form. Without option 11 it has to be split into two records with four bytes left over,
        // so 52 are shown.
        const Bytes old2 = B().t("N7:0", 20).b(2).b(0).w(10).w(100).t("B3:1", 20).b(7).b(9).w(1).w(2).z(4);
        c.push_back({"df1 26-byte records", 66, old2, {},
                     H(old) + "\n    N7:0" + sp(15) + "5 LogBin INTEGER     10     100" + "\n    B3:1" + sp(15) +
                         "    1       2" + C(old),
                     52});
    }
    // A record has a 41-byte name, three words, a dword and four words: 41 + 6 + 4 + 8 = 59. The
    // 16-byte block brings shown to 75. The name is aligned right in 40 columns, hence 36 blanks
    // before Tag1, and the last four words are joined with slashes.
    c.push_back({"logix and block", 163, B().t("Tag1", 41).w(0xCA).w(1).w(0).d(100).w(1).w(2).w(3).w(4),
                 B().t("PLC5", 8).w(1).w(2).w(1).w(0xAB),
                 "\n\n  TagName \t\t\t\t   DataType Read Writ RTDB-Dest\n  ------- \t\t\t\t   -------- ---- ---- ---------"
                 "\n  " + sp(36) + "Tag1 Real32     1    0       100 1/2/3/4" +
                     "\n  ..................\n  PLC Type     : PLC5\n  Path Info    : 1\n  InFlight Read : 2"
                     "\n  Vendor ID    : 1\n  SPARE-0      : 0xab\n================\n",
                 75});
    {
        // Also serves the fins case that follows, since both protocols print the same eight
        // columns.
        const std::string caps = "   CmdString            SrcReg  Cnt Convrt  RtdbAdr #Pnts Format  End@";
        // Two 16-byte records. The first uses known codes: command 5, conversion 1 (SwpByt) and
        // format 4 (UINT16). The second uses 18, 4 and 2, which have no names here, to check that
        // each column keeps the number inside its question marks.
        c.push_back({"omron c200", 173, B().w(5).w(100).w(10).w(1).w(200).w(10).w(4).w(300).w(18).w(0).w(0).w(4).w(0).w(0).w(2).w(0),
                     {},
                     H(caps) + "\n   RD, DM Area Read        100   10 SwpByt     200    10 UINT16   300" +
                         "\n   Unknown  18       0    0 ?? 4 ??       0     0 ?  2 ?     0" + C(caps),
                     32});
        // Same 16-byte record as the case above, read with other command names, plus a block of
        // five words: 16 + 10 = 26. The block lines come before the closing rule in this family,
        // whereas the ROC case has them after it.
        c.push_back({"omron fins and block", 174, B().w(3).w(1).w(2).w(4).w(5).w(6).w(9).w(7), B().w(1).w(2).w(3).w(4).w(5),
                     H(caps) + "\n   DM WRDrd 01-01-82         1    2 BCD          5     6 ?  9 ?     7" +
                         "\n  DNA Dest Network   : 1\n  DA2 Unit Address   : 2\n  SNA Src Network    : 3"
                         "\n  Saltrune FINS Node : 4\n  RESERVED           : 5" + C(caps),
                     26});
    }
    // A 16-byte record holds three words, two swap bytes and four words. With the swap bytes 1 and
    // 0 only the first of the two columns shows SWAP. The second record has table code 99, printed
    // in brackets, and both swap columns blank; sp(18) covers these up to the next number.
    c.push_back({"srtp", 120, B().w(8).w(100).w(10).b(1).b(0).w(200).w(300).w(5).w(6).w(99).z(14), {},
                 H(kMemCaps) + "\n  REGISTR     100    10 SWAP           200        300      5        6" +
                     "\n  [   99]       0     0" + sp(18) + "0          0      0        0" + C(kMemCaps),
                 32});
    {
        const std::string caps =
            "   OpCode Helper   Params Count RTDB-R32 RTDB-Int RTDB-Str Double SkipRg SkpTst    SkpVal Result";
        // A record is two words, 32 text bytes, nine words and 24 more text bytes: 4 + 32 + 18 +
        // 24 = 78. The closing text "comment" takes part in the record size but does not appear in
        // the report. The block is five words printed in hex, so shown is 78 + 10 = 88. Skip test
        // 1 prints as SkpGtr-C.
        c.push_back({"roc and block", 240,
                     B().w(180).w(0).t("TLP", 32).w(1).w(2).w(3).w(4).w(5).w(6).w(1).w(7).w(8).t("comment", 24),
                     B().w(0x102).w(0x203).w(0).w(0xFFFF).w(0xA),
                     H(caps) + "\n      180      0      TLP     1        2        3        4      5      6 SkpGtr-C      7      8" +
                         C(caps) + "\n  Host Grp/Adr : 0102\n  Dst1 Grp/Adr : 0203\n  Dst2 Grp/Adr : 0000"
                                   "\n  Dst3 Grp/Adr : ffff\n  Spare Hex    : 000a",
                     88});
        // A login's password never reaches the report; the operator stays readable.
        c.push_back({"roc login, password masked", 240,
                     B().w(17).w(0).t("OPR,1234", 32).w(0).w(0).w(0).w(0).w(0).w(0).w(0).w(0).w(0).t("", 24),
                     B().w(0x102).w(0).w(0).w(0).w(0),
                     H(caps) + "\n       17      0 OPR,****     0        0        0        0      0      0 SkpEql-C      0      0" +
                         C(caps) + "\n  Host Grp/Adr : 0102\n  Dst1 Grp/Adr : 0000\n  Dst2 Grp/Adr : 0000"
                                   "\n  Dst3 Grp/Adr : 0000\n  Spare Hex    : 0000",
                     88});
    }
    {
        const std::string caps = "MsgTyp Grup SrcTyp Convt RTDB- Format   Cnt  TrgAdr TrgVal Result";
        // Ten words numbered 1 to 10, all printed as plain numbers. This report ends with the
        // newline of its last record and has no closing rule.
        c.push_back({"tano", 281, B().w(1).w(2).w(3).w(4).w(5).w(6).w(7).w(8).w(9).w(10), {},
                     H(caps) + "\n" + "  1   2        3   4       5       6       7       8     9 10\n", 20});
    }
    {
        const std::string caps =
            "   OpCode Help   Params Cnt RTDB-R32 RTDB-Int RTDB-Str  Double SkipRg SkpTst    SkpVal Result";
        // The record is 54 bytes. The block has 21 fixed bytes and then a name that runs to its
        // NUL: "STN1" takes 5, so 54 + 21 + 5 = 80. The trailing 0xEE lies behind the NUL and must
        // be neither counted nor printed. A code that is set appears as eight stars, an empty one
        // as nothing, so the report tells that a code exists but not what it is.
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
        // Three records of eleven words, 66 bytes, and a 10-byte block of two words, two bytes and
        // two words give 76. Command 50 has no name and prints between question marks. The block
        // lines follow the records directly, without a closing rule between them.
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
        // The first 14 dwords hold their own position, 1 to 14, so the expected lines simply count
        // up and a skipped or doubled field is easy to find. Two words complete the block: 14 * 4
        // + 4 = 60 bytes.
        B blk;
        for (uint32_t i = 1; i <= 14; ++i) blk.d(i);
        // The last word is printed twice, in decimal and in hex: 0x11 gives "17 (0x11)".
        blk.w(0).w(0x11);
        std::string lines =
            "  Master Unit Address : 1\n  LinkLyr Confrm Time : 2\n  Reserved           : 3\n"
            "  Start DI Address   : 4\n  Start DO Address   : 5\n  Start AI Address   : 6\n"
            "  Start AO Address   : 7\n  Start Count Address : 8\n  Start FrzCntAddress : 9\n"
            "  DI Event Register  : 10\n  AI Event Register  : 11\n  Cnt Event Register : 12\n"
            "  FrzCnt Event Regist : 13\n  IIN Register Locatn : 14\n  Unused             : 0\n"
            "  Session Flags      : 17 (0x11)\n";
        // A record is two bytes and two words, 6 in all. The start point 0xFFFF is expected as -1
        // and not as 65535. Object type 77 has no name and prints as Unknown-77?. Two records and
        // the block make 12 + 60 = 72.
        c.push_back({"dnp and block", 130, B().b(30).b(1).w(0xFFFF).w(10).b(77).b(2).w(3).w(4), blk,
                     "\n Object-Type   Variation  StrtPnt EndPnt\n ===========   =========  ======= ======"
                     "\n AnalogIn           1        -1        10\n Unknown-77?         2         3         4"
                     "\n===========================\n" + lines,
                     72});
    }
    {
        const std::string caps = "  ObjectType Property-Obj Index PropRtdb   Status   Spare1   Spare2";
        // Each record is three words and four dwords, 22 bytes; two of them and two block dwords
        // make 52. The last two dwords are printed in hex, so 0xAB appears as "ab", while 100
        // stays decimal. The second record has no name for type 9 or property 26.
        c.push_back({"bacnet and block", 205, B().w(0).w(85).w(0).d(100).d(0).d(0xAB).d(0).w(9).w(26).w(1).d(2).d(3).d(4).d(5),
                     B().d(1234).d(99),
                     H(caps) + "\n  Analog Inp PresentValue     0      100        0       ab        0" +
                         "\n  ?Type= 9 ? ?Prop=26     1        2        3        4        5" + C(caps) +
                         "\n  Actual Device ID : 1234\n  Saltrune Mast ID : 99",
                     52});
    }
    {
        const std::string caps = "   No Item  Type    Grup Offst   Cnt  RtdbAdr SkpRg SkTst SkpVal  Last";
        // A record is five words, a dword, a word, two bytes and two words: 22 bytes. The leading
        // "1-" is the record's position in the table and not a field. The two skip bytes print as
        // a hex pair, 01/0a, and 65535 stays unsigned. The 5-byte texts in the block get 0x put in
        // front; the block adds 20 bytes and comes before the closing rule.
        c.push_back({"s7 and block", 300, B().w(50).w(1).w(2).w(3).w(4).d(100).w(5).b(1).b(0xA).w(65535).w(7),
                     B().w(0).w(2).w(480).t("0100", 5).t("0200", 5).w(1).w(0),
                     H(caps) + "\n   1-DBs  16bit      2     3     4      100     5 01/0a  65535     7" +
                         "\n  CPU Rack : 0\n  CPU Slot : 2\n  Max PDU  : 480\n  LocllTSAP: 0x0100\n"
                         "  RemotTSAP: 0x0200\n  SpeedCode: [1] 19k\n  Spare 1  : 0" + C(caps),
                     42});
    }
    {
        const std::string caps = "  SrcChan SrcRtu SrcAddr  SrcType   Count DestAddr";
        // Two 16-byte records. Type 0x302 prints as AliasPOD, while 0x999 is unknown and appears
        // in decimal as 2457. The count 0x8003 must print as 3: its high bit is the mark that the
        // report itself sets for alias moves, and it isn't part of the number. Heading and closing
        // rule use '=' here.
        c.push_back({"internal move", 991, B().w(1).w(2).d(300).w(0x302).w(5).d(400).w(0).w(0).d(0).w(0x999).w(0x8003).d(1), {},
                     H(caps, '=') + "\n        1     2     300 AliasPOD       5     400" +
                         "\n        0     0       0?< 2457>?       3       1" +
                         "\n  ===============================================\n",
                     32});
    }
    {
        const std::string caps = "  CMD-NDX   Parm1   Parm2   Parm3  XML-RTDB SkipRg Contrl  Match SaveLen";
        // The record is a word, three 32-byte texts, two dwords, a word and two dwords: 2 + 96 + 8
        // + 2 + 8 = 116. The block is 48 bytes, which gives 164. The join key "secret" must come
        // out as eight stars, so the key text stays out of the report.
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
        // Eight words and 24 text bytes make 40, the block of four words 8 more. The op code is
        // hex padded with blanks, "0x 12", while the skip register is padded with zeros, "0x0040".
        // In this layout the text at the record end is printed, in contrast to the ROC one.
        c.push_back({"s&c and block", 260, B().w(0x12).w(1).w(2).w(3).w(11).w(0x40).w(4).w(5).t("note", 24),
                     B().w(1).w(0).w(0x10).w(0x20),
                     H(caps) + "\n 0x 12        1        2        3 SkpUnEqDB 0x0040      4      5 note" + C(caps) +
                         "\n  SOE for EvtID? : 1\n  (Zero?)        : 0\n  Spare 1 Low    : 0x0010"
                         "\n  Spare 1 High   : 0x0020",
                     48});
    }
    {
        const std::string caps = "  Function     SourceType   RtdbAdr Count Type   Spare-1 Spare-2";
        // Nine words and a one-word block: 18 + 2 = 20. The last four words share two columns as
        // hex pairs, so 0xA to 0xD read as a/b and c/d.
        c.push_back({"cooper 2179 and block", 1279, B().w(0x10).w(0x40).w(100).w(4).w(14).w(0xA).w(0xB).w(0xC).w(0xD),
                     B().w(7),
                     H(caps) + "\n  SuperContrl Pulse Accums     100     4 EVENTS      a/b     c/d" + C(caps) +
                         "\n\n Master RTU Adr : 7\n",
                     20});
    }
    {
        const std::string caps = "    Type IDCnvt   IDRtdb ValCvrt  ValRtdb Spare1 Spare2 Spare3 Spare4";
        // Type 2 is printed as a bare number; the conversions 1 and 4 have names, INT32x2 and
        // 12bitA2D. Nine words give the 18 bytes.
        c.push_back({"ds-1411", 1411, B().w(2).w(1).w(100).w(4).w(200).w(1).w(2).w(3).w(4), {},
                     H(caps) + "\n       2 INT32x2    100 12bitA2D     200      1      2      3      4" + C(caps), 18});
    }
    {
        const std::string caps = "  CMD   Port  PGN/ID Bits Type   RTDB Scalr/Offst SkpRg   Mode   Adj Value";
        // Scale and offset are 8-byte texts in the record, "0.125" and "-40", and are printed as
        // such, not converted. The dword 61444 is padded to seven digits. The record is 40 bytes:
        // two words, a dword, two words, a dword, 16 text bytes and four words; the two block
        // words bring shown to 44.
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
    // Uses the columns of the srtp case with the swap bytes the other way round, 0 and 1, so SWAP
    // has to appear in the second column. The second record is table code 5, unknown here, with
    // zeros behind it.
    c.push_back({"ccm2", 61, B().w(32).w(1).w(2).b(0).b(1).w(3).w(4).w(5).w(6).w(5).z(14), {},
                 H(kMemCaps) + "\n  Tim+CPUs       1     2      SWAP        3          4      5        6" +
                     "\n  [    5]       0     0" + sp(18) + "0          0      0        0" + C(kMemCaps),
                 32});
    // Two records of ten words, the second completed by eight zero bytes. An unknown command
    // prints in hex, 10 as 0x000a, and an unknown source type as "Typ= 3" in decimal. The value
    // 65535 stays unsigned.
    c.push_back({"hw-7024", 124, B().w(7).w(1).w(2).w(8).w(100).w(4).w(3).w(65535).w(5).w(6).w(10).w(1).w(2).w(3).w(1).w(99).z(8),
                 {},
                 H(kTelCaps) + "\n  HW-AlmScn T1     1     2 Repositn     100 SHORT       3 65535      5      6" +
                     "\n  ?? 0x000a ??     1     2 Typ= 3        1 ?   99?     0     0      0      0",
                 40});
    // Same 20-byte record as hw-7024, but command 19 is looked up in another list of names. The
    // one field set besides the command is the sixth word, type 1, which has to print as Boolean.
    c.push_back({"trw-2000", 125, B().w(19).w(0).w(0).w(0).w(0).w(1).z(8), {},
                 H(kTelCaps) + "\n  Rpt By Excpt     0     0 Typ= 0        0 Boolean     0     0      0      0", 20});
    // All nine record fields are dwords, 36 bytes; the block is six words, 12 bytes. Both codes
    // are 1 but go through different names, Read Anlg and Logical. A short fixed rule separates
    // the record from the block lines.
    c.push_back({"bsap and block", 127, B().d(1).d(1).d(10).d(2).d(3).d(4).d(500).d(6).d(7),
                 B().w(1).w(2).w(3).w(4).w(5).w(6),
                 H("    Data Type ArrayTp  A-ID Colum StRow RowCnt RTDB-Dest  Spr1  Spr2") +
                     "\n    Read Anlg Logical    10     2     3      4       500     6     7" + "\n   -----------\n" +
                     "Numb Status Words: 1\nNumb Analogs     : 2\nNumb Accumulators: 3\nXmit Setpoints   : 4\n"
                     "Xmit ControlWords: 5\nXmit 32Bit Setpnt: 6\n",
                 48});
    {
        const std::string caps = "  CMD      CLASS     PLC-Reg Count RTDBaddr";
        // A 9-byte record is one command byte and four words. The second record has an unknown
        // command, 5, and an unknown class, 9; the first goes into brackets, the second between
        // question marks.
        c.push_back({"camp", 129, B().b(4).w(1).w(100).w(5).w(200).b(5).w(9).w(0).w(0).w(0), {},
                     H(caps) + "\n  RdData  V Memory     100     5      200" + "\n  [    5] ?? 9 ??      0     0        0" +
                         C(caps),
                     18});
    }
    // Two records of nine words. The group 0xFFFD prints as -3, so it is read as signed. In the
    // second record type 9 falls back to the text Void(Reposition, the function 3 is UNKNOWN, and
    // the format 3 prints as "<? 3 ?>". The skip register is padded to five digits.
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
    // Four dwords, two words, two dwords and a word: 16 + 4 + 8 + 2 = 30 bytes. Only the first of
    // these is a function code, so 23 becomes a name. The last two registers are padded
    // differently within the line, 3 to five digits and 7 to six.
    c.push_back({"sps", 150, B().d(23).d(1).d(2).d(3).w(15).w(4).d(5).d(6).w(7), {},
                 "\n\n FunctionCode    SkipReg Match? SaveReg Type    Count  Param1  Param2 ResultReg\n" +
                     std::string("\n Time Syncrhon        1      2 00003 FIFO        4       5       6 000007") + kConClose,
                 30});
    // The sps record with one more dword parameter, therefore 34 bytes. The save register prints
    // as a plain 3 here, without the zeros it has in the sps report.
    c.push_back({"8979", 156, B().d(47).d(1).d(2).d(3).w(8).w(4).d(5).d(6).d(7).w(9), {},
                 "\n\n FunctionCode    SkipReg Match? SaveReg Type    Count  Param1  Param2  Param3 ResultReg\n" +
                     std::string("\n Table Read           1      2       3 32-Bit      4       5       6       7 000009") +
                     kConClose,
                 34});
    {
        const std::string caps = "   Cmd   SrcReg StatReg DstRg Convrt RtdbAdr #Pnts Format  Spare";
        // Nine words. The codes 34, 2 and 7 in the first, fifth and eighth word become ASCII,
        // SwpWrd and REAL32; the others are plain numbers.
        c.push_back({"square d", 169, B().w(34).w(1).w(2).w(3).w(2).w(4).w(5).w(7).w(0), {},
                     H(caps) + "\n   ASCII      1       2     3 SwpWrd       4     5 REAL32     0" + C(caps), 18});
    }
    // ---- no layout
    {
        // Twenty bytes, each with its own index as value. The dump puts 16 on a line, so this
        // gives one full line and one of four bytes. Each line ends with a blank after the last
        // value, and the hex digits are upper case.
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
    // The vector returned by Cases() lives until the loop ends, so the reference k stays valid.
    // Each case is named by SCOPED_TRACE, and since the checks are EXPECT ones, a case that fails
    // doesn't stop the later ones.
    for (const Case& k : Cases()) {
        SCOPED_TRACE(k.what);
        // Clears the customer option of the case before. Without this the df1 case that sets
        // option 11 would leave it on, and the 26-byte case after it would be split into 28-byte
        // records.
        uff::S = uff::Settings{};
        uff::S.pDbg = dbg_;
        if (k.option >= 0) uff::S._alCustFlags[k.option] = 1;
        // A new object for each case, because a report can write into the object it prints, as it
        // does for alias moves.
        Rtu r(k.protocol, k.table, k.block);
        const auto [text, shown] = report(r, k.protocol, k.table.size());
        EXPECT_EQ(text, k.text);
        EXPECT_EQ(shown, k.shown);
    }
}

TEST_F(PollReport, AliasPodMoveIsMarkedInTheObject) {
    // Two 16-byte records that differ in type, 0x302 against 0x300, and in count, 5 against 6.
    // Only the first should be changed by the report.
    Rtu r(990, B().w(1).w(2).d(3).w(0x302).w(5).d(4).w(1).w(2).d(3).w(0x300).w(6).d(4), {});
    report(r, 990, 32);
    // The count follows two words, a dword and the type word, so it lies at offset 2 + 2 + 4 + 2 =
    // 10 of its record, behind the 30 header bytes. The low byte must still be the count 5.
    EXPECT_EQ(r.bytes[30 + 10], 0x05);
    EXPECT_EQ(r.bytes[30 + 11], 0x80);  // 0x8005: the mark, the count unchanged
    // The second record starts 16 bytes further on, so this is the high byte of its count.
    EXPECT_EQ(r.bytes[30 + 16 + 11], 0x00);  // other types stay as they are
}

TEST_F(PollReport, AbbreviatedReportPrintsNothingButMarksAliasPods) {
    // Set after SetUp has replaced the settings. It silences the report but must not skip the walk
    // over the records, since the alias mark is made during that walk.
    uff::S.AbbrOut = 1;
    Rtu r(992, B().w(1).w(2).d(3).w(0x302).w(5).d(4), {});
    // The one 16-byte record still counts as shown although no text is expected, so a caller that
    // moves on by this number gets the same position with or without output.
    const auto [text, shown] = report(r, 992, 16);
    EXPECT_EQ(text, "");
    EXPECT_EQ(shown, 16u);
    EXPECT_EQ(r.bytes[30 + 11], 0x80);
    EXPECT_EQ(uff::wPrintLevel, 0);  // the caller's level comes back
}

TEST_F(PollReport, OldStyleDnpObjectList) {
    // With this option protocol 130 is read in another form, one that has neither the 6-byte
    // object records nor the 60-byte block of the usual DNP case.
    uff::S._alCustFlags[uff::OPT_QH5_DNP_OBJECTS] = 1;
    // Offsets 26-35 are fields here, the object list starts at 36.
    Bytes obj = B().t("RTU", 16).w(1).w(130).w(3).w(0).w(0).w(5).w(100).w(200).w(16).w(0)
                    .b(1).b(2).w(3).w(4).w(5).b(30).b(1).w(0).w(9).w(10);
    // Filled by hand because Rtu would write a table length into offsets 26 to 29, and here these
    // bytes are the first two fields, 5 and 100. Offset 30 holds 200 and offset 32 the list length
    // in bytes, 16, which is two 8-byte records: hence "(16/2)" in the heading.
    uff::UffObject o;
    std::strcpy(o.shown, "os0101001");
    o.pData = obj.data();
    o.uSize = static_cast<uint32_t>(obj.size());
    Capture cap;
    // The object is 36 + 16 = 52 bytes, so 22 are passed. The count returned is also 22: the 6
    // bytes from offset 30 to 35 and the two records of 8.
    const size_t shown = uff::uReportPollTable(o, 130, obj.size() - 30);
    EXPECT_EQ(cap.sText(),
              "\n  Master Address  : 5\n  Event Bfr Size  : 100\n  Poll Status Adr : 200"
              "\n\n  Object  Vari Start  End  FldOffset  (16/2)"
              "\n      1    2     3    4        5\n     30    1     0    9       10");
    EXPECT_EQ(shown, 22u);

    // A list longer than the object: what fits, and an error line.
    obj[32] = 24;
    // The list length is now 24, which claims three records, but only two fit between offset 36
    // and the end at 52. The call passes length 0 and still has to return 22, so in this form the
    // list length in the object decides and not the argument.
    Capture cap2;
    EXPECT_EQ(uff::uReportPollTable(o, 130, 0), 22u);
    EXPECT_NE(cap2.sText().find("\nERROR: "), std::string::npos);
}

// A block that the object end cuts: an error line, nothing read past the end.
TEST_F(PollReport, BlockCutShortByTheObjectEnd) {
    // The table is given as bytes, the block just as a count, since its content doesn't matter
    // here apart from having no NUL.
    struct Short {
        int32_t protocol;
        Bytes table;
        size_t blockBytes;
    };
    // Each entry stops at a different kind of limit: one byte short of a fixed block (MELSEC, DNP
    // and J1939), no block at all, or a complete fixed part whose closing name has no end. The
    // J1939 entry has an empty table too, so its block starts right at offset 30.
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
        // The length passed covers the table alone. The report has to find the block behind it by
        // itself and compare what it needs with what the object still holds.
        const auto [text, shown] = report(r, k.protocol, k.table.size());
        EXPECT_NE(text.find("\nERROR: os0101001 "), std::string::npos) << text;
        // A refused block adds nothing, so shown is the table size. Totalflow is the exception:
        // its 21 fixed bytes are complete and do count, and just the unfinished name is left out,
        // which gives 54 + 21 = 75.
        EXPECT_EQ(shown, k.protocol == 270 ? 54u + 21u : k.table.size());
        // The line for the name must be missing altogether, since printing it would mean reading
        // on for a NUL that the object doesn't contain.
        if (k.protocol == 270) {
            EXPECT_EQ(text.find("DB2 Comms Name  :"), std::string::npos);
        }
    }
    // Checked once after the loop: the debug file gathers the output of all the cases, and at
    // least one of the errors has to be in it.
    EXPECT_NE(dbg().find("ERROR: "), std::string::npos);
}

TEST_F(PollReport, ZeroLengthTable) {
    // With no records the heading and closing rule still appear, one right after the other, and
    // nothing counts as shown.
    Rtu r(12, {}, {});
    const auto [text, shown] = report(r, 12, 0);
    EXPECT_EQ(text, H(kRegCaps) + C(kRegCaps));
    EXPECT_EQ(shown, 0u);

    // Protocol 40 has no layout. The frame of the hex dump is printed with no line of bytes
    // between its two rules.
    Rtu u(40, {}, {});
    const auto [dump, none] = report(u, 40, 0);
    EXPECT_EQ(dump, "\n\n   Unknown Poll Table Hex Dump...\n\n   ==============================\n   ------------------------------\n");
    EXPECT_EQ(none, 0u);
}

TEST_F(PollReport, LengthBeyondTheObjectIsCapped) {
    // The object holds one 7-byte record but the call claims 70 bytes. The length has to be cut to
    // 7, so the record is still printed and counted once, together with an error line.
    Rtu r(12, B().w(1).b(3).w(1).w(2), {});
    const auto [text, shown] = report(r, 12, 70);
    EXPECT_EQ(shown, 7u);
    EXPECT_NE(text.find("\nERROR: "), std::string::npos);
}

TEST_F(PollReport, NothingShownAbovePrintLevel14) {
    // SetUp has set level 0, and the next test's SetUp sets it again, so the raised level doesn't
    // outlast this test.
    uff::SetPrintLevel(15);
    // One 22-byte BACnet record and its 8-byte block. Both must be counted, 30 bytes, though no
    // text is printed: the level affects the output, not the walk through the table.
    Rtu r(205, B().z(22), B().d(1).d(2));
    const auto [text, shown] = report(r, 205, 22);
    EXPECT_EQ(text, "");
    EXPECT_EQ(shown, 30u);
}


// ---- one built object per dispatch row, its report as the old printers gave it

// "0a 1b ..." as bytes.
Bytes Hex(const char* s) {
    // Collects two digits at a time: for "4b" v goes 0, 4, then 4 * 16 + 11 = 75. Input is
    // expected to be digits, lower-case a to f and spaces, as nothing else is checked. A single
    // digit left at the end is dropped, and an empty string gives no bytes, which is how a row
    // says it has no block.
    Bytes b;
    unsigned v = 0;
    int digits = 0;
    for (; *s; ++s) {
        const char c = *s;
        // Spaces are skipped without any check of where they stand, so they serve the reader of
        // the table and don't delimit bytes.
        if (c == ' ') continue;
        // Digits map to 0 to 9 and letters to 10 to 15, as in 'b' - 'a' + 10 = 11. An upper-case
        // letter would take the second branch too and give a wrong value, so the hex strings must
        // stay in lower case.
        v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
        if (++digits == 2) {
            b.push_back(static_cast<uint8_t>(v));
            v = 0;
            digits = 0;
        }
    }
    return b;
}

// Unlike Case, one entry stands for several protocol numbers that must all give the same report,
// and its bytes are hex strings. The table holds whole records, apart from the old-style DNP row
// with its extra fields: 54 bytes at 18 each for the group poll. Three tests use these rows, each
// in its own way, so a change to a row affects all three.
struct RowCase {
    const char* what;
    std::vector<int32_t> protocols;  // every protocol of the dispatch row
    int option;                      // customer option set for the case, or -1
    // Used to work out how many extra bytes are still too few for another record; it has to agree
    // with the size the layout really reads.
    size_t record;                   // bytes of one record
    // Hex text for Hex(). The header isn't included, as Rtu adds it.
    const char* table;
    // An empty string means the layout has no block, and the part-record test picks its rows by
    // this.
    const char* block;
    // Table and block together: the logix row has two 59-byte records and 16 block bytes, 134 in
    // all.
    size_t shown;
    std::string text;
};

// Records chosen so that most coded fields hit a name and some miss it.
const std::vector<RowCase>& RowCases() {
    // Built once at the first call and then shared by reference. The expected reports are written
    // out in full and don't use H or C, so they check the heading lines independently of those
    // helpers. Octal escapes such as \376 stand for record bytes outside ASCII, which the report
    // passes through unchanged. The df1 protocols appear twice, with option 11 for 28-byte records
    // and without it for 26-byte ones.
    static const std::vector<RowCase> c = {
    {"group poll", {1, 2, 4, 6, 7}, -1, 18,
     "33 00 44 50 1c 69 00 01 01 4b 1e 00 47 54 24 24 00 48 00 17 47 33 18 00 41 53 51 4c ab 00 00 00 01 01 69 00 20 fe 00 2f 40 00 41 6f 00 00 03 56 64 00 00 01 02 0b",
     "",
     54,
     "\n"
                "\n"
                "    Group Length CmdTOms #IEEE Offset  ZERO  ZERO  ZERO  ZERO\n"
                "    ----- ------ ------- ----- ------  ----  ----  ----  ----\n"
                "       51  20548   26908   256  19201    30 21575  9252 18432\n"
                "     5888  13127      24 21313  19537   171     0   257   105\n"
                "    65056  12032      64 28481      0 22019   100   256  2818\n"
                "    ---------------------------------------------------------\n"},
    {"block move", {10, 11}, -1, 6,
     "0e 00 0e 00 67 00 23 53 49 18 00 14",
     "",
     12,
     "\n"
                "\n"
                "   SrcAddrs Count  DstAddrd\n"
                "   -------- -----  --------\n"
                "         14 14          103\n"
                "      21283 6217       5120\n"
                "   ------------------------\n"},
    {"modbus register", {12, 13, 14, 15, 21, 996, 997, 998, 999}, -1, 7,
     "40 00 82 00 12 00 39 00 33 80 00 14 00 36 1e 00 21 2d 30 00 15",
     "",
     21,
     "\n"
                "\n"
                "     SrcAddr Data-Format Count RtdbAddr\n"
                "     ------- ----------- ----- --------\n"
                "HRgOfs:   64 STR-8  SWAP  4608    14592\n"
                "COILofs:13056     Boolean  5120    13824\n"
                "          30 Cmd-65 AbCd 12333     5376\n"
                "     ----------------------------------\n"},
    {"mt-700", {60}, -1, 7,
     "55 00 07 1c 80 02 0d 00 1c 83 00 32 4e 08",
     "",
     14,
     "\n"
                "\n"
                "     SrcAddr Data-Format Count RtdbAddr\n"
                "     ------- ----------- ----- --------\n"
                "          85 HIScurRELAY 32796     3330\n"
                "  HRgOfs: 7168 COS Sectors 12800     2126\n"
                "     ----------------------------------\n"},
    {"tank gauge", {180, 181, 182, 183, 184, 185, 186, 187}, -1, 7,
     "1b 4b 00 05 00 50 0c 00 17 00 07 00 40 00",
     "",
     14,
     "\n"
                "\n"
                "     SrcData   Convert      Scaler         RtdbAddr\n"
                "     -------   -------      ------         --------\n"
                "     ? 19227 ?  None         Divide 10          3152\n"
                "     ? 5888 ?  None         Divide 40.95         64\n"
                "     ----------------------------------------------\n"},
    {"valmet", {100, 101}, -1, 8,
     "09 00 21 00 52 00 0b 00 0e 00 22 81 02 12 24 00",
     "",
     16,
     "\n"
                "\n"
                "    Op Code              StartPnt NumbPnt RTDB-Addr\n"
                "    -- ----              -------- ------- ---------\n"
                "     9-Freeze/Reset Acc        33      82        11\n"
                "    14-Read ABE Count       33058    4610        36\n"
                "    -----------------------------------------------\n"},
    {"melsec", {310, 311}, -1, 24,
     "43 4d 69 00 26 00 6f 00 30 33 00 00 03 29 31 00 00 00 27 81 00 1b 11 00 3e 00 15 10 00 35 43 4d 39 00 03 00 4f fe 00 48 00 13 00 c4 00 33 4c 00",
     "27 59 33 00 c9 00 37 00 43 7e 00 65 00 3d 00 31 00 0b 00 04 11 04 2d 1f 1e 00 36 00",
     76,
     "\n"
                "\n"
                " Dev   Offset Count Convert RTDB-Reg SkipRg SkpTst    SkipAdj SkpVal Result\n"
                " ---   ------ ----- ------- -------- ------ ------    ------- ------ ------\n"
                "CMi  7274534 13104 NONE       10499     49 SkpEql-C 0x8127   6912     17\n"
                "  > 1296250112    57 ?   3      65103  18432 ?x1300? 0xc400  13056     76\n"
                "  PLC Model        : 'Y3\n"
                "  ReqDestModuleI/O : 0x3700c9\n"
                "  Range            : 0x65007e43\n"
                "  Frame Type       : 822099200\n"
                "  Format           : 0x4000b00\n"
                "  MELSEC Netowrk   : 523043857\n"
                "  MELSEC PC Numb.  : 0x36001e"},
    {"tc-6088", {16}, -1, 20,
     "07 00 83 00 01 00 55 00 83 00 52 00 27 00 80 00 55 4d 00 18 00 35 41 00 04 00 41 47 09 00 18 00 ab 00 41 47 34 46 ff 00",
     "",
     40,
     "\n"
                "\n"
                "    Func SubFnc Extras Conversion   RtdAdr Format Count SkpAdr SkipVal Resrv\n"
                "    1234 123456 123456 123456789012 123456 123456 12345 123456 1234567 13245\n"
                "       7    131      0 Revrs 8 bits     85 ? 131?    82     39     128 402672981\n"
                "    13568     65      0 Swap Words    18241 REAL32    24    171   18241 16729652"},
    {"ebus", {18}, -1, 18,
     "05 00 3b 00 01 00 2c 33 00 7e 00 0c 00 44 50 42 1a 00 18 00 78 00 06 00 23 3f 00 46 00 39 00 4c 28 00 33 00",
     "",
     36,
     "\n"
                "\n"
                "  Header     SrcType  Conversn RtdbAdr Format Count SkipAdr SkipVal SaveResult\n"
                "  ------     -------  -------- ------- ------ ----- ------- ------- ----------\n"
                "  v2g Amps   ?  59 Invert     13100 ?32256?   3072 0017408   16976         26\n"
                "  ?\?  24 ?\? ? 120 multX255   16163 ?17920?  14592 0019456      40         51\n"
                "  ----------------------------------------------------------------------------\n"},
    {"quantum", {31}, -1, 18,
     "ff 00 1d 25 18 00 28 5a 08 00 0f 00 33 00 36 00 01 03 5a 38 28 19 00 24 4a 56 07 00 21 00 00 03 5a 53 03 c2",
     "",
     36,
     "\n"
                "\n"
                "  Command    SrcType  Conversn RtdbAdr Format Count SkipAdr SkipVal SaveResult\n"
                "  -------    -------  -------- ------- ------ ----- ------- ------- ----------\n"
                "  Continue   ? 9501 ?\? 024?   23080 INT32     15 0000051      54        769\n"
                "  ?\? 14426 ?\? ? 6440 ?\? 9216?   22090 INT24     33 0000768   21338      49667\n"
                "  ----------------------------------------------------------------------------\n"},
    {"tcap", {32, 33}, -1, 18,
     "10 00 81 00 03 00 81 02 04 00 01 00 18 00 2f 49 02 00 3c 00 4c 69 00 00 03 3a 26 00 41 53 1e 41 00 2d 00 2e",
     "",
     36,
     "\n"
                "\n"
                "   Function  Srs    Conversion RtdbAdr Type   Cnt SkipAd SkpVal Result\n"
                "   --------  ---    ---------- ------- ----   --- ------ ------ ------\n"
                "   SCAN ALL  ?129?  Rvrs+Swap 0000641 UINT16   1  00024 18735  00002\n"
                "   ?\? 60 ?\?  ?26956?  None      0014851 ? 38 ? 21313  16670 11520  11776\n"
                "   -------------------------------------------------------------------\n"},
    {"ca function", {34, 36}, -1, 18,
     "01 01 32 4b 09 00 49 4e 00 02 a0 02 59 c9 00 00 3a 42 11 00 34 00 5a 6f 00 4c 00 0d 10 00 c0 00 02 04 10 00 56 54 00 46 00 fe 00 1d 00 05 01 00 02 43 46 38 00 57",
     "",
     54,
     "\n"
                "\n"
                "   Func Coils DI-Cards AI-Pnts Tanks UnFrzMtr FrzMtr P1 P2\n"
                "   ---- ----- -------- ------- ----- -------- ------ -- --\n"
                "    257 19250        9   20041   512      672  51545  0 16954\n"
                "     17    52    28506   19456  3328       16    192 1026 16\n"
                "    21590 17920    65024    7424  1280        1  17154 14406 22272\n"
                "   -------------------------------------------------------\n"},
    {"ti function", {35, 37}, -1, 6,
     "1f 17 00 01 02 21 00 17 00 22 4c 4c 4e 24 00 25 00 35",
     "",
     18,
     "\n"
                "\n"
                "    Function Param1 Param2\n"
                "    -------- ------ ------\n"
                "        5919   256   8450\n"
                "        5888  8704  19532\n"
                "        9294  9472  13568\n"
                "    ----------------------\n"},
    {"spinwave", {67}, -1, 36,
     "80 00 0b 00 00 03 4a 28 75 00 2a 00 00 08 00 33 0f 00 65 00 c6 00 30 c6 00 47 18 c3 00 0c 00 00 39 00 46 07 00 0a 10 00 4a 01 01 39 00 43 4d 53 5a 4c 00 3f 00 34 55 81 02 06 00 00 03 14 00 33 50 0b 00 55 00 28 00 02",
     "",
     72,
     "\n"
                "\n"
                "  DEV-ID Ign0 Ign1 Poll Intrvl  Convrt Ints@ IEEE@ STR256@\n"
                "  \200          *         Poll    198 Metric 3273148160 3072 122028089\n"
                "             MSZL      Poll   1538 USA    855643139 1426066256 33564672\n"
                "===========\n"},
    {"nmea", {77}, -1, 10,
     "41 53 0c 57 0f 00 40 00 26 00 4c 4c 47 c9 00 0e 00 4c 4c 10",
     "",
     20,
     "\n"
                "\n"
                "  Function  UniqChar SosType Conversn RtdbAdr\n"
                "  --------  -------- ------- -------- -------\n"
                "  SatsActive?\? 22284 ?\?     15 ?\? 064?       38\n"
                "  Lat&Longs ?\? 51527 ?\?   3584 ?\? 19456?     4172\n"
                "  -------------------------------------------\n"},
    {"hart", {90}, -1, 2,
     "11 00 0f 00 0d 00",
     "",
     6,
     "\n"
                "\n"
                "    Tpl Template\n"
                "    --- --------\n"
                "     17  - Command 38  Reset Config Change Flag\n"
                "     15  - Command 163 Read Event Log   from 3095\n"
                "     13  - Command 176 Read UINT8 Index from 3095\n"
                "   -------------\n"},
    {"rdac", {95}, -1, 7,
     "01 00 22 6f 00 0d 32 00 00 03 50 4c 2b 1f 00 19 37 00 49 01 04",
     "",
     21,
     "\n"
                "\n"
                "    Data-Type Start-Chan Stop-Chan Stop-Pnt Dest-Addr\n"
                "    --------- ---------- --------- -------- ---------\n"
                "    Analog In         34       111        0     12813\n"
                "    DigitalIn          3        80       76      7979\n"
                "    Unknown?          55         0       73      1025\n"
                "    -------------------------------------------------\n"},
    {"systronics", {96}, -1, 18,
     "4b 00 4b 47 1c 00 10 0f 00 12 00 09 00 42 05 00 17 00 37 00 56 26 00 56 19 00 38 00 4e 19 00 47 54 49 48 d0",
     "",
     36,
     "\n"
                "\n"
                "  Cmd    #/Entry RspLen SrcBits Convrt   RTDB  Cnt DstType Lookup\n"
                "  ---    ------- ------ ------- ------   ----  --- ------- ------\n"
                "  TnkLvl 0x474B     28    3856 ?4608 2304 16896 SINT32     23\n"
                "  Accums 0x2656  22016      25 ?  56 6478 18176 ?18772  53320\n"
                "  ---------------------------------------------------------------\n"},
    {"published run", {110}, -1, 14,
     "33 00 06 00 25 41 53 2f 14 00 43 4d d0 00 53 3b 00 0a 00 08 69 00 56 3f 00 26 00 51",
     "",
     28,
     "\n"
                "\n"
                "   Cmd Run# HoldReg StatReg Mon. Day Year Hour Min. Sec. IEEE@\n"
                "   --- ---- ------- ------- ---- --- ---- ---- ---- ---- -----\n"
                "    51    0       6   16677   83  47   20    0   67   77 208\n"
                "    83   59    2560    2048  105   0   86   63    0   38 20736\n"
                "   -----------------------------------------------------------\n"},
    {"df1 28-byte", {63, 64, 66, 69}, 11, 28,
     "4a 00 1d 50 00 54 a0 02 0f 00 40 00 c4 00 57 00 fe 00 4e 00 01 01 54 00 54 00 4c 04 00 1b 78 00 0b 00 52 14 00 36 5a c8 00 5a 18 24 1f 00 09 23 18 00 01 01 41 00 06 0e 00 40 00 1a 00 60 00 12 00 ff 00 33 00 02 04 39 c6 00 24 00 4e 02 04 32 00 11 00 c7",
     "",
     84,
     "\n"
                "\n"
                "    DF-1 Address       PLC TYPE DataType  RdCnt  WrCnt RTDB-Addr\n"
                "    ---- -------       --- ---- --------  -----  ----- ---------\n"
                "    J                  2 Physic FLOATS      84     84   1100\n"
                "                       INT-16it   257     65   3590\n"
                "                       BITS-auto12804   4352  50944\n"
                "    ------------------------------------------------------------\n"},
    {"df1 26-byte", {63, 64, 66, 69}, -1, 26,
     "25 82 00 1c 00 4c 00 05 01 4c 00 30 00 4f 11 42 03 00 ff 00 01 02 48 00 c3 00 fe 00 43 4d c8 00 35 00 56 39 13 00 02 03 52 14 00 75 00 2f 02 04 0d 69 00 fe 00 23 4e c1 00 3b 00 09 00 41 47 11 54 47 82 00 12 00 7f 00 03 00 4b 58 26 1b",
     "",
     78,
     "\n"
                "\n"
                "    DF-1 Address       PLC TYPE DataType  Count RTDB-Addr\n"
                "    ---- -------       --- ---- --------  ----- ---------\n"
                "    %\202                 2 Physic BITS        72     195\n"
                "    \376                  5 LogBin 26893   65024\n"
                "                       5 LogASC INTEGER  22603    6950\n"
                "    -----------------------------------------------------\n"},
    {"logix", {163}, -1, 59,
     "4e 00 3e 00 20 00 4b 00 d0 00 c7 00 1a 00 21 0f c7 00 01 fe 00 0a 00 56 53 52 0b 00 75 00 cb 00 12 4c 66 00 33 00 1f 1d 00 ff 00 2a 00 01 01 03 30 00 00 01 69 00 1c 41 47 ff 00 40 00 24 81 02 57 00 27 00 30 3c 00 56 53 01 04 44 01 02 33 00 20 26 00 3c 00 28 00 33 00 20 33 19 00 1e c2 00 57 1d 00 49 d0 00 01 02 01 02 48 c7 00 26 00 29 58 3a 14 00 2d 59",
     "46 00 10 65 00 28 00 2d 27 3b 15 00 0a 02 00 00",
     134,
     "\n"
                "\n"
                "  TagName \t\t\t\t   DataType Read Writ RTDB-Dest\n"
                "  ------- \t\t\t\t   -------- ---- ---- ---------\n"
                "                                         N CmdLogs   42  257     12291 26881/7168/18241/255\n"
                "                                         @ String   513  513 637585224 10496/14936/20/22829\n"
                "  ..................\n"
                "  PLC Type     : F\n"
                "  Path Info    : 15143\n"
                "  InFlight Read : 21\n"
                "  Vendor ID    : 522\n"
                "  SPARE-0      : 0x0\n"
                "================\n"},
    {"omron c200", {173}, -1, 16,
     "08 00 15 0f 00 0c 00 24 36 00 4b 00 07 00 53 50 24 00 02 04 05 36 00 00 00 02 03 44 c9 00 39 00",
     "",
     32,
     "\n"
                "\n"
                "   CmdString            SrcReg  Cnt Convrt  RtdbAdr #Pnts Format  End@\n"
                "   ---------            ------  --- ------  ------- ----- ------  ----\n"
                "   WL, LR Area WRite      3861 3072 ?\? 9216 ?\?      54    75 REAL32 20563\n"
                "   Unknown  36    1026 13829 None       512 17411 ? 201 ?    57\n"
                "   -------------------------------------------------------------------\n"},
    {"omron fins", {174}, -1, 16,
     "43 0f 00 33 00 55 02 00 41 47 3e 00 06 04 35 00 7f 00 00 41 53 36 00 00 03 32 ab 00 52 33 00 19",
     "43 48 28 00 33 ff 00 05 00 00",
     42,
     "\n"
                "\n"
                "   CmdString            SrcReg  Cnt Convrt  RtdbAdr #Pnts Format  End@\n"
                "   ---------            ------  --- ------  ------- ----- ------  ----\n"
                "   Unknown 3907   13056 21760 SwpWrd   18241    62 ? 1030 ?    53\n"
                "   Unknown 127   16640 13907 None     12803   171 ? 13138 ?  6400\n"
                "  DNA Dest Network   : 18499\n"
                "  DA2 Unit Address   : 40\n"
                "  SNA Src Network    : 65331\n"
                "  Saltrune FINS Node : 1280\n"
                "  RESERVED           : 0\n"
                "   -------------------------------------------------------------------\n"},
    {"srtp", {120}, -1, 16,
     "4e 00 07 00 55 c7 00 1d 16 00 46 12 00 56 00 54 38 00 7e 00 26 55 4d 00 ca 00 04 0b 08 00 46 00",
     "",
     32,
     "\n"
                "\n"
                "  Table   RefAddr #Addr Bytes Words RTDBaddr ScanSeqAdr SkpReg SkpMatch\n"
                "  -----   ------- ----- ----- ----- -------- ---------- ------ --------\n"
                "  DSA bit       7 51029      SWAP       22       4678  22016    21504\n"
                "  GNS byt     126 21798 SWAP           202       2820      8       70\n"
                "  ---------------------------------------------------------------------\n"},
    {"roc", {240}, -1, 78,
     "54 55 00 55 00 43 15 1c 19 00 0b 00 02 04 02 04 32 1a 00 33 00 25 00 52 75 00 2d 00 81 00 4c 00 46 08 00 82 00 57 53 1c 00 59 40 00 5a 67 00 33 00 00 03 7e 00 54 00 41 53 39 ca 00 81 02 56 00 52 23 03 00 1f 65 00 52 24 00 53 14 00 3b 00 48 52 02 00 28 00 80 02 81 00 57 00 36 00 0a 4a 12 00 25 67 00 30 00 2e 28 00 c2 00 18 00 14 00 01 02 36 19 00 3f 00 41 00 45 04 01 1c 4c 13 00 00 01 24 d0 00 16 01 03 45 13 13 00 56 53 03 00 18 00 20 2f 00 00 03 41 53 16 00 43 34 00 00 03 4f 40 00 60 00 56 00 30 12 00 46 00 c4 00 0d 00 28 00 51 4c 4c 0b 00 24 00 04 01 2b 2d 55 4a 00 30 1c 00 53 45 16 00 2d 00 47 16 00 54 08 00 14 02 00 cb 00 17 00 40 00 56 05 c5 00 03 00 14 78 00 2b 00 00 1d 00 01 0d 07 10 00",
     "4b 00 2a 45 01 04 35 41 00 00",
     244,
     "\n"
                "\n"
                "   OpCode Helper   Params Count RTDB-R32 RTDB-Int RTDB-Str Double SkipRg SkpTst    SkpVal Result\n"
                "   ------ ------   ------ ----- -------- -------- -------- ------ ------ ------    ------ ------\n"
                "    21844  21760          22272     7251    22784       64  26458  13056 SkpEql-C  32259  21504\n"
                "    18432    594             25       63       65     1093   7169   4940 SkpEql-C   9217    208\n"
                "        0  20227        @    28    17747       22       45   5703  21504 SkpEqlDB    532  51968\n"
                "   ---------------------------------------------------------------------------------------------\n"
                "\n"
                "  Host Grp/Adr : 004b\n"
                "  Dst1 Grp/Adr : 452a\n"
                "  Dst2 Grp/Adr : 0401\n"
                "  Dst3 Grp/Adr : 4135\n"
                "  Spare Hex    : 0000"},
    {"tano", {280, 281, 282}, -1, 20,
     "04 30 00 18 00 60 00 1e 00 ff 00 27 00 54 1c 00 05 00 c7 00 00 02 12 00 0c 00 87 00 2b a0 02 50 0c 00 c7 00 c0 00 0f 00",
     "",
     40,
     "\n"
                "\n"
                "MsgTyp Grup SrcTyp Convt RTDB- Format   Cnt  TrgAdr TrgVal Result\n"
                "------ ---- ------ ----- ----- ------   ---  ------ ------ ------\n"
                "12292 6144    24576 7680   65280    9984   21504      28     5 199\n"
                "512  18       12 135   41003   20482      12     199   192 15\n"},
    {"totalflow", {270, 271}, -1, 54,
     "1c 48 32 05 00 46 48 47 0c 00 a0 02 c7 00 a0 02 10 00 4f 44 4a 56 54 4c 0d 00 0e 00 18 51 05 00 1d 32 82 00 52 00 12 30 00 4e 15 c6 00 0b 00 41 0b 00 4c 0e 00 2b 13 00 81 00 29 fe 00 27 00 19 00 0d 00 0b 00 40 00 c8 00 0f 00 39 24 00 29 00 22 4b 04 0c 00 42 46 02 28 00 67 00 3b 40 00 65 00 7e 00 44 3b 00 02 00 01 01 09 d0",
     "64 00 3b 00 7e 00 06 04 28 00 07 47 4d 52 1f 01 00 2a 00 4d 00 53 54 00",
     132,
     "\n"
                "\n"
                "   OpCode Help   Params Cnt RTDB-R32 RTDB-Int RTDB-Str  Double SkipRg SkpTst    SkpVal Result\n"
                "   ------ ----   ------ --- -------- -------- --------  ------ ------ ------    ------ ------\n"
                "    18460 1330           82   12306   19968   50709    2816  16640 SkpUnEqDB   3660  11008\n"
                "       19  129       )\376 103   16443   25856   32256   17408     59 SkpLsr-C    257  53257\n"
                "   ------------------------------------------------------------------------------------------\n"
                "\n"
                "  Read Secure Code : ********\n"
                "  Write SecureCode : \n"
                "  Link Time       : 7 Seconds\n"
                "  Baud Rate       : 525487431\n"
                "  FloComp Type    : G1\n"
                "  Compressed Msgs : YES\n"
                "  SlotNum Replace : 77 if ${SLOT} in Quell-9\n"
                "  DB2 Comms Name  : ST to Override RTU-Name"},
    {"wesdac", {283}, -1, 22,
     "0c 00 57 00 80 00 56 00 45 4c 50 1c 46 00 1d 00 46 ab 00 00 03 0f 00 00 03 28 00 52 5a 37 00 46 17 46 46 00 2a 52 00 4c 00 06 04 29 00 55 2b c8 00 2f 41 56 53 24 00 4b 0e 7e 00 4a 4a 43 4d 25 00 45",
     "5a 1a 00 01 04 4c 00 2f 50 00",
     76,
     "\n"
                "\n"
                " Commnd  Strt   End BOOLs ANLGs MTERs TANKs SkpRg Cnd/Mod CmpRg Result\n"
                " ------  ----   --- ----- ----- ----- ----- ----- ------- ----- ------\n"
                "NoAutoC    87   128    86 19525  7248    70    29 0xab46     0   3843\n"
                "ReadRBE 10243 20992 14170 17920 17943    70 21034 0x4c00  1536  10500\n"
                "Cmd2Log 51243 12032 22081  9299 19200 32270 18944 0x434a  9549  17664\n"
                "RTU Reset Register     : 6746\n"
                "Alarm/Upsets Register  : 256\n"
                "BCH-8 Calculation?     : 4\n"
                "14 bit Analog Inputs?  : 76\n"
                "Spare Parameter 1      : 12032\n"
                "Spare Parameter 2      : 80\n"},
    {"dnp", {130, 131}, -1, 6,
     "20 3a 2d 00 c9 00 78 00 26 29 54 30",
     "49 4b 00 05 00 3b fe 00 56 38 0c 00 57 10 00 58 54 37 00 10 00 45 01 04 80 02 6f 00 fe 00 0a 48 00 fe 00 37 01 01 00 24 00 c6 00 0e 00 54 00 87 00 51 04 00 00 02 0f 00 26 00 ab 00",
     72,
     "\n"
                " Object-Type   Variation  StrtPnt EndPnt\n"
                " ===========   =========  ======= ======\n"
                " AI_Events         58        45       201\n"
                " FreezePoll         0     10534     12372\n"
                "===========================\n"
                "  Master Unit Address : 83905353\n"
                "  LinkLyr Confrm Time : 16661248\n"
                "  Reserved           : 800854\n"
                "  Start DI Address   : 1476399191\n"
                "  Start DO Address   : 268449620\n"
                "  Start AI Address   : 67192064\n"
                "  Start AO Address   : 7275136\n"
                "  Start Count Address : 1208615166\n"
                "  Start FrzCntAddress : 922811904\n"
                "  DI Event Register  : 603980033\n"
                "  AI Event Register  : 234931712\n"
                "  Cnt Event Register : 2264945664\n"
                "  FrzCnt Event Regist : 282880\n"
                "  IIN Register Locatn : 983552\n"
                "  Unused             : 38\n"
                "  Session Flags      : 171 (0xab)\n"},
    {"dnp old-style", {130, 131}, 56, 8,
     "0e 00 1a 00 04 01 47 05 01 3d 00 87 00 3b 00 2c 52 00 65 00 c7 00 4c 00",
     "",
     22,
     "\n"
                "  Master Address  : 24\n"
                "  Event Bfr Size  : 0\n"
                "  Poll Status Adr : 14\n"
                "\n"
                "  Object  Vari Start  End  FldOffset  (26/3)\n"
                "ERROR: os0101001 DNP object list of 3 records cut to 2 by the object end\n"
                "     71    5 15617 34560    15104\n"
                "      0   44    82  101      199"},
    {"bacnet", {205}, -1, 22,
     "c9 00 39 00 10 4c 55 00 43 4d 24 00 1d 56 04 33 59 12 00 41 25 00 00 00 19 00 4f 57 00 69 00 17 00 46 50 56 00 83 00 30 00 4e 00 06",
     "59 83 00 3b 4b 38 44 00",
     52,
     "\n"
                "\n"
                "  ObjectType Property-Obj Index PropRtdb   Status   Spare1   Spare2\n"
                "  ---------- ------------ ----- --------   ------   ------   ------\n"
                "  ?Type=201 ? Local Time   19472 1296236629 1444741156 12593304   254100\n"
                "  Analog Inp Dead Band    22351 385902848 1448101376 30008300  6004e00\n"
                "  -----------------------------------------------------------------\n"
                "\n"
                "  Actual Device ID : 989889369\n"
                "  Saltrune Mast ID : 4470859"},
    {"s7", {299, 300, 301}, -1, 22,
     "28 00 42 56 53 3e 00 21 00 52 06 18 00 08 00 c6 00 4c 4c c8 00 0b 0a 00 45 18 83 00 20 00 14 00 22 00 17 00 18 00 0d 00 64 00 56 3d",
     "51 13 00 7f 00 41 00 09 00 00 4e 00 4c 45 2b 52 5a 16 00 00",
     64,
     "\n"
                "\n"
                "   No Item  Type    Grup Offst   Cnt  RtdbAdr SkpRg SkTst SkpVal  Last\n"
                "   -- ----  ----    ---- -----   ---  ------- ----- ----- ------  ----\n"
                "   1-CNV   15955  8448 20992 134223878 50688 00/4c  51276  2816\n"
                "   2-IBs     131    32    20  1507362    24 0d/00    100 15702\n"
                "  CPU Rack : 4945\n"
                "  CPU Slot : 32512\n"
                "  Max PDU  : 16640\n"
                "  LocllTSAP: 0x\n"
                "  RemotTSAP: 0x\n"
                "  SpeedCode: [5722] \n"
                "  Spare 1  : 0\n"
                "   -------------------------------------------------------------------\n"},
    {"internal move", {990, 991, 992}, -1, 16,
     "1f 01 02 44 52 08 83 00 00 03 06 00 45 0f 00 45 52 00 52 25 44 53 56 54 04 00 41 53 3a 50 00 22 00 41 00 02 4d 00 0a 1b 01 04 2f 25 00 c9 00 03",
     "",
     48,
     "\n"
                "\n"
                "  SrcChan SrcRtu SrcAddr  SrcType   Count DestAddr\n"
                "  ======= ====== =======  =======   ===== ========\n"
                "      287 17410 8587346 Run POD        6 1157631813\n"
                "       82  9554 1414943556 16 Bits    21313 570445882\n"
                "    16640   512 453640269 Bool2Int    9519 50383104\n"
                "  ===============================================\n"},
    {"wireless hart", {250}, -1, 116,
     "0e 00 52 50 75 00 12 75 00 4b 34 2a 00 21 00 39 00 26 00 31 00 cb 00 c8 00 1d 00 4c 00 01 00 10 00 c3 00 05 01 2d 00 4b 54 00 ff 00 18 10 12 00 56 00 00 53 57 1d 00 49 37 00 28 0f 00 4c 00 13 65 00 c3 00 35 0b 00 56 59 53 0d 00 0c 0b 00 4c 40 00 30 2d 00 3f 00 55 00 2d 00 2a 00 33 4c 00 54 25 1d 00 24 00 4f 1b 78 00 54 82 00 56 53 0d 00 48 00 0f 04 01 47 53 52 83 00 0a 00 60 00 30 0f 00 4d 7f 00 02 03 00 01 0a 58 45 28 00 33 00 54 c8 00 06 00 17 00 57 00 49 02 03 00 35 00 0e 00 44 00 02 1f 00 3d 00 67 00 0c 41 47 01 0c 0b 00 37 35 4c 00 4b 00 55 67 00 05 01 0b 00 36 00 c1 00 05 00 56 20 00 0a 00 4c 47 54 1c 00 3b 00 50 46 47 02 03 41 56 0f 41 47 34 20 00 2b 0d 00 24 00 56 3d 00 07 00 13 00 24 00 2b 47 54 2a 00 25 03 00 2b 00 00 65 00 09 00 7f 00 2b 48 10 00 07 29 55 1e 00 59 78 00 05 16 00 ff 00 53 17 47 09 00 0f 00 0d 00 0a 4a 00 53 0c 28 00 20 00 cb 00 0f 00 34 00 50 1c 42 06 03 00 0b 00 58 80 00 00 00 52 00 4a 00 24 87 00 10 4a 00 25 59 41 00 18 00 4a 20 13 0c 00 05 01 42 ab 00 42 5a 81 00 41 00 56 53 7f 00 17 00 4d 00 13 40",
     "54 4c 00 00 02 05 14 00 39 00 66 00 39 00 39 00 0a 00 48 00 06 00 0e 00 08 00 2f 00 4c a0 02 50 00 37 c3 00 2d 06 4f 4a 80 02 40 00 c9 00 0d 00",
     396,
     "\n"
                "\n"
                "  CMD-NDX   Parm1   Parm2   Parm3  XML-RTDB SkipRg Contrl  Match SaveLen\n"
                "  -------   -----   -----   -----  -------- ------ ------  ----- -------\n"
                "       14     RPu               \303  2359325 7871311  33364 223565312 251676672\n"
                "      260    GSR\203                  1195446102 721428532     13 1029046308 318768896\n"
                "     9216                          1514274987 4259969  21334 1507455 1074987085\n"
                "  ----------------------------------------------------------------------\n"
                "\n"
                "  Join Key     : ********\n"
                "  Network ID   : 14080\n"
                "  MAC RTDB Adr : 103612611\n"
                "  HART TAG Adr : 41962063\n"
                "  HART ID Addr : 13172800\n"
                "  HART Publish : 13 minutes\n"},
    {"s&c", {260}, -1, 40,
     "40 00 0f 00 48 c5 00 c2 00 00 03 24 00 29 16 18 00 56 53 1d 00 1f 00 4a 01 01 29 00 14 1f 00 23 54 15 49 2a 19 00 1c 41 47 1e 00 4c 80 02 c6 00 08 00 16 04 00 26 00 16 00 58 01 01 02 04 44 40 00 fe 00 5a 41 47 18 00 03 20 00 80 00 47 54 33",
     "01 04 05 01 c0 00 0f 00",
     88,
     "\n"
                "\n"
                " OpCode RTDB-R32 RTDB-Int RTDB-Bol SkpTst    SkipRg SkpVal Result Comment\n"
                " ------ -------- -------- -------- ------    ------ ------ ------ -------\n"
                " 0x 40       15    50504    49664 SkpEql-C 0x2403  10496   6166 \n"
                " 0x1e47    19456      640      198 SkpEqlDB 0x0416   9728   5632 \n"
                " ------------------------------------------------------------------------\n"
                "\n"
                "  SOE for EvtID? : 1025\n"
                "  (Zero?)        : 261\n"
                "  Spare 1 Low    : 0x00c0\n"
                "  Spare 1 High   : 0x000f"},
    {"cooper 2179", {1279}, -1, 18,
     "ff 00 04 00 4c 23 c6 00 04 00 1c 59 2e 47 54 44 34 00 03 00 00 00 02 03 31 00 40 00 c5 00 7f 00 43 02 05 01",
     "18 00",
     38,
     "\n"
                "\n"
                "  Function     SourceType   RtdbAdr Count Type   Spare-1 Spare-2\n"
                "  --------     ----------   ------- ----- ----   ------- -------\n"
                "  Unknown-255 2Bit Live1st    9036   198 UINT16   591c/472e  4454/34\n"
                "  Unknown-  3 Rtu/Port STS     770    49 ? 64 ?     c5/7f   243/105\n"
                "  --------------------------------------------------------------\n"
                "\n"
                "\n"
                " Master RTU Adr : 24\n"},
    {"ds-1411", {1411}, -1, 18,
     "c5 00 01 00 35 00 18 00 00 02 4c 00 c9 00 c0 00 45 52 1b 4e 00 2c 31 00 04 00 41 52 3b 49 01 02 48 49 3f 00",
     "",
     36,
     "\n"
                "\n"
                "    Type IDCnvt   IDRtdb ValCvrt  ValRtdb Spare1 Spare2 Spare3 Spare4\n"
                "    ---- ------   ------ -------  ------- ------ ------ ------ ------\n"
                "     197 INT32x2     53 ? 24 ?      512     76    201    192  21061\n"
                "   19995 ?\? 11264 ?\?     49 12bitA2D   21057  18747    513  18760     63\n"
                "    -----------------------------------------------------------------\n"},
    {"j1939", {1939}, -1, 40,
     "4a 87 00 33 00 69 00 39 00 31 c1 00 59 c1 00 1b 49 59 48 00 40 00 01 04 c4 00 58 67 00 11 15 29 46 07 00 00 00 2a 00 41 36 1d 14 00 82 00 30 00 24 49 81 00 3f 00 47 4c 4c 4c 4c c9 00 36 00 1f 57 53 3e 00 3d 00 43 4d 2e 80 02 07 00 16 00 0a",
     "0b 00 3f 00",
     84,
     "\n"
                "\n"
                "  CMD   Port  PGN/ID Bits Type   RTDB Scalr/Offst SkpRg   Mode   Adj Value\n"
                "  ---   ----  ------ ---- ----   ---- ----------- -----   ----   --- -----\n"
                "  34634 13056 956328192 12544 0193 453034329   IYH/    \304  1862 0x0000 10752 16640\n"
                "  7478   20 3145858 18724 0129 1279721535  LLL\311/  WS> 32814 0x0702  5632  2560\n"
                "  ------------------------------------------------------------------------\n"
                "\n"
                "\n"
                "  FreshTmr : 11 seconds\n"
                "  Max PDU : 63\n"},
    {"mk3a", {45}, -1, 36,
     "26 51 0d 00 1d 00 3b 00 48 fe 00 cb 00 41 47 c6 00 07 00 19 00 41 00 01 02 26 50 0c 04 00 6f 00 44 29 3a 28 00 50 00 40 00 41 47 0d 24 00 01 03 45 cb 00 35 00 10 00 1c 00 00 00 37 52 00 0a 56 53 3a 57 4d 01 04 4c 4c",
     "",
     72,
     "\n"
                "\n"
                "  Func Qualifier  TrgAdr TrgVal RtdbAdr  Type Count  AuxAdr  Type Count Result Status\n"
                "  ---- ---------  ------ ------ -------  ---- -----  ------  ---- ----- ------ ------\n"
                "  872742 ?\? 3866653 ?\?  3405839944 3326558464 419432192?\? 16640 ?\?   256 206579202 16bit   111  10564  10298\n"
                "  1073762304 ?\? 222773504 ?\?  50397220 889244485 469766144 Bool  14080 1443496018?\? 14931 ?\? 19799   1025  19532\n"
                "  -----------------------------------------------------------------------------------\n"},
    {"ccm2", {61}, -1, 16,
     "12 00 66 00 02 25 00 57 01 c5 00 44 42 33 00 3e 00 52 c0 00 05 01 51 10 00 12 00 0b 00 2a 18 52 20 00 12 36 54 05 01 06 04 57 00 5a 35 00 c5 00",
     "",
     48,
     "\n"
                "\n"
                "  Table   RefAddr #Addr Bytes Words RTDBaddr ScanSeqAdr SkpReg SkpMatch\n"
                "  -----   ------- ----- ----- ----- -------- ---------- ------ --------\n"
                "  [   18]     102  9474      SWAP    50433      17408  13122    15872\n"
                "  [20992]     192   261 SWAP SWAP     4608       2816  10752    21016\n"
                "  Tim+CPUs   13842  1364 SWAP SWAP    22276      23040     53      197\n"
                "  ---------------------------------------------------------------------\n"},
    {"hw-7024", {123, 124}, -1, 20,
     "09 00 43 4d c9 00 35 48 00 4f 0d 00 4d 18 00 49 ff 00 c9 00 00 00 66 00 7e 00 45 06 2f 00 02 34 00 43 3c 00 14 59 52 00",
     "",
     40,
     "\n"
                "\n"
                "  Cmd-Modifier  Strt  Numb SrcType  RTDBAdr RtdbTyp  Count SkpRg SkpVal ResltAdr\n"
                "  ------------  ----  ---- -------  ------- -------  ----- ----- ------ --------\n"
                "  FW-CtrlSelTx 19779   201 Typ=18485    20224 UTFSTRNG  6221 18688    255    201\n"
                "  HW-AlmScn T1   102   126 Typ=1605       47 ?13314? 17152    60  22804     82"},
    {"trw-2000", {125, 126}, -1, 20,
     "19 00 03 00 2d 33 0e 00 01 00 0b 00 30 00 47 13 00 11 00 03 12 00 1c 00 04 01 19 65 00 23 53 0e 52 00 02 01 02 3b 00 41",
     "",
     40,
     "\n"
                "\n"
                "  Cmd-Modifier  Strt  Numb SrcType  RTDBAdr RtdbTyp  Count SkpRg SkpVal ResltAdr\n"
                "  ------------  ----  ---- -------  ------- -------  ----- ----- ------ --------\n"
                "  Acc RdCurrnt     3 13101 Typ=14        1 STRNG-32    48  4935   4352    768\n"
                "  MStat,RstLch    28   260 Typ=25881     8960 ? 3667?    82   258  15106  16640"},
    {"bsap", {127}, -1, 36,
     "05 00 00 00 04 01 56 47 54 50 54 00 18 00 0c 00 07 00 39 22 00 25 00 13 00 4d 4d 41 00 2d 00 46 4e 00 28 00 22 00 c2 00 0a 60 00 01 00 28 00 28 00 17 06 00 4a 7f 00 49 53 3c 00 45 3f 00 46 00 00 00 00 02 01 01 0c 00",
     "64 00 26 00 0d 00 14 00 0c 33 00 00",
     84,
     "\n"
                "\n"
                "    Data Type ArrayTp  A-ID Colum StRow RowCnt RTDB-Dest  Spr1  Spr2\n"
                "    ---- ---- -------  ---- ----- ----- ------ ---------  ----  ----\n"
                "    WriteFlot  5525588 786456 574160903 318776576 1095585024 1174416640 2621518\n"
                "      671098880 399104 1224769354 1157643347   4587583 33554432 786689\n"
                "   -----------\n"
                "Numb Status Words: 100\n"
                "Numb Analogs     : 38\n"
                "Numb Accumulators: 13\n"
                "Xmit Setpoints   : 20\n"
                "Xmit ControlWords: 13068\n"
                "Xmit 32Bit Setpnt: 0\n"},
    {"camp", {129}, -1, 9,
     "04 00 00 36 26 00 1e 00 41 00 03 1c 55 00 13 00 00 03",
     "",
     18,
     "\n"
                "\n"
                "  CMD      CLASS     PLC-Reg Count RTDBaddr\n"
                "  ---      -----     ------- ----- --------\n"
                "  RdData  DefltMem    9782  7680    16640\n"
                "  [    0] ?\? 7171 ?\?     85    19      768\n"
                "  -----------------------------------------\n"},
    {"conitel", {140, 141}, -1, 18,
     "7f 00 18 00 2f 00 1c 00 05 0b 00 19 28 00 37 00 01 22 00 00 00 67 00 35 01 00 1c 00 1f 05 00 37 00 cb 00 1b",
     "",
     36,
     "\n"
                "\n"
                " FunctionCode  Group Con2020-Type   SkipReg Match? SaveReg Type    Count ResultReg\n"
                "\n"
                " Continue...      24 Void(Reposition 00028   2821    6400 <?40 ?>    55      8705\n"
                " SCAN GROUP=>  26368 Void(Reposition 00001     28    1311 <?14080 ?> 51968      6912\n"
                " ======================================================================="},
    {"cdc 44-500", {144, 145}, -1, 20,
     "0f 00 54 00 42 14 01 00 47 0d 00 25 00 09 ff 00 10 00 43 4d 50 00 0f 49 c8 00 27 47 54 15 00 36 00 33 0e 00 69 00 55 00",
     "",
     40,
     "\n"
                "\n"
                " Function      Start Stop CDC44500-Type  SkipReg Match? SaveReg Type    Count ResultReg\n"
                "\n"
                " FREEZ + Reset 0x54 0x1442 Current Status 03399   9472    2304 <?255 ?>    16     19779\n"
                " UNKNOWN 80   0x490F 0xC8 <?\? 18215 ?\?>    05460  13824   13056 Events    105        85\n"
                " ======================================================================="},
    {"sps", {150, 151}, -1, 30,
     "0c 00 00 00 49 48 10 29 00 01 00 11 00 54 41 47 26 ca 00 4b 00 12 00 52 00 54 05 01 55 00 01 64 00 1b 59 04 01 67 00 0f 00 07 56 53 0f ab 00 53 4b 00 23 24 00 c1 00 4c 00 38 00 13",
     "",
     60,
     "\n"
                "\n"
                " FunctionCode    SkipReg Match? SaveReg Type    Count  Param1  Param2 ResultReg\n"
                "\n"
                " ADC Calibratn  688932937 285212928 1195463680 <?51750 ?> 19200 1375736320 17126400 000085\n"
                " UNKNOWN 453010433   1728119897 117444352 2869908310 <?21248 ?>    75 3238011939 939543552 004864\n"
                " ======================================================================="},
    {"8979", {155, 156}, -1, 34,
     "30 00 50 00 04 05 55 26 00 1d 00 1f 00 5a 64 00 0e 00 69 00 14 07 21 00 ca 00 cb 00 81 00 4c 00 3b 00 4c 00 cb 00 4d 69 00 01 04 32 00 27 c0 00 60 00 0f 00 26 00 03 52 2d 52 11 3c 00 78 00 5a 54 31 34 00",
     "",
     68,
     "\n"
                "\n"
                " FunctionCode    SkipReg Match? SaveReg Type    Count  Param1  Param2  Param3 ResultReg\n"
                "\n"
                " UNKNOWN 5242928   643106052 520101120 6576640 Events    105 2164500 13304010 4980865 000059\n"
                " UNKNOWN 13303884   16804173 654324228 6291648 FIFO       38 1378701827 2013281297 827611648 000052\n"
                " ======================================================================="},
    {"square d", {168, 169}, -1, 18,
     "22 00 4c 32 00 1c d0 00 03 00 01 01 50 c3 00 13 4a 00 47 7e 00 56 00 07 00 53 c0 00 04 00 c2 00 01 00 2f 83",
     "",
     36,
     "\n"
                "\n"
                "   Cmd   SrcReg StatReg DstRg Convrt RtdbAdr #Pnts Format  Spare\n"
                "   ---   ------ ------- ----- ------ ------- ----- ------  -----\n"
                "   ASCII  12876    7168   208 Revrs4     257 50000 ? 4864 ?    74\n"
                "   ? 32327 ?  22016    1792 21248 ?\? 192 ?\?       4   194 Boolns 33583\n"
                "   -------------------------------------------------------------\n"},
    {"no layout", {0, 3, 40, 44, 5000}, -1, 5,
     "10 00 fe 00 29 a0 02 41 00 ff 00 ca 00 4c 00",
     "",
     15,
     "\n"
                "\n"
                "   Unknown Poll Table Hex Dump...\n"
                "\n"
                "   ==============================\n"
                "    0x10 0x00 0xFE 0x00 0x29 0xA0 0x02 0x41 0x00 0xFF 0x00 0xCA 0x00 0x4C 0x00 \n"
                "   ------------------------------\n"},
    };
    return c;
}

TEST_F(PollReport, EveryProtocolOfEveryDispatchRowKeepsItsReport) {
    for (const RowCase& k : RowCases()) {
        // All numbers of one row must give the same text and count, so a protocol sent to another
        // layout fails here, and the trace names both the row and the number.
        for (const int32_t protocol : k.protocols) {
            SCOPED_TRACE(std::string(k.what) + " " + std::to_string(protocol));
            // Done for each protocol, not just for each row, so that a run starts from default
            // settings plus the one option of its row.
            uff::S = uff::Settings{};
            uff::S.pDbg = dbg_;
            if (k.option >= 0) uff::S._alCustFlags[k.option] = 1;
            const Bytes table = Hex(k.table);
            // Rtu writes the table size to offsets 26 to 29, and the old-style DNP row reads these
            // as two fields: 24 table bytes print as Master Address 24 and Event Bfr Size 0. Its
            // table then starts with 14 for the poll status and 26 for the list length. That is
            // three records of 8, but only 24 - 6 = 18 bytes remain, so two are printed and 6 + 16
            // = 22 are shown.
            Rtu r(protocol, table, Hex(k.block));
            const auto [text, shown] = report(r, protocol, table.size());
            EXPECT_EQ(text, k.text);
            EXPECT_EQ(shown, k.shown);
        }
    }
}

// Bytes after the last whole record that are too few for another record are
// never printed as one (layouts without a parameter block: the report stays).
TEST_F(PollReport, PartRecordAtTheTableEndIsNotPrinted) {
    for (const RowCase& k : RowCases()) {
        // Leaves out three kinds of rows. With a parameter block, the extra bytes would be taken
        // for the start of it. Rows that need an option would have to set it first. The row
        // starting with protocol 0 is the hex dump, which has no records and prints each byte it
        // gets.
        if (*k.block || k.option >= 0 || k.protocols[0] == 0) continue;
        SCOPED_TRACE(k.what);
        const Bytes whole = Hex(k.table);
        // Runs from one extra byte up to less than a full record. Records of up to 8 bytes are
        // tried at each length; longer ones in steps of a quarter, so a 20-byte record gets 1, 6,
        // 11 and 16 extra bytes.
        for (size_t extra = 1; extra < k.record; extra += k.record > 8 ? k.record / 4 : 1) {
            Bytes cut = whole;
            // The filler isn't zero, so a part record that did get printed would stand out in the
            // text.
            cut.insert(cut.end(), extra, 0x41);
            // Built from the lengthened table, so the header announces the extra bytes too, and
            // the length argument agrees with it.
            Rtu r(k.protocols[0], cut, {});
            const auto [text, shown] = report(r, k.protocols[0], cut.size());
            EXPECT_EQ(text, k.text) << extra;
            // The count stays that of the whole records; the extra bytes are not part of it.
            EXPECT_EQ(shown, k.shown) << extra;
        }
    }
}

// A length beyond the object: one error line, then the report of what it holds.
TEST_F(PollReport, EveryLayoutCapsALengthBeyondTheObject) {
    for (const RowCase& k : RowCases()) {
        // Rows with an option are skipped, since the settings here are the defaults from SetUp.
        if (k.option >= 0) continue;
        SCOPED_TRACE(k.what);
        const Bytes table = Hex(k.table);
        Rtu r(k.protocols[0], table, Hex(k.block));
        // All bytes behind the header, the block included. That is the largest length the object
        // can satisfy and the value the error line has to name.
        const size_t room = r.bytes.size() - 30;
        // The reference run: the largest length that fits, thus without the error. For a row with
        // a block this hands over the block bytes as table too, so its text can differ from
        // k.text; that is why the second run is compared with this one and not with the row.
        const auto [held, heldShown] = report(r, k.protocols[0], room);
        const auto [text, shown] = report(r, k.protocols[0], room + 4000);
        // For the block move row room is 12, so the line reads "poll table of 4012 bytes cut to
        // the 12 the object holds". The full comparison below also shows that this error comes
        // first and just once.
        const std::string error = "\nERROR: os0101001 poll table of " + std::to_string(room + 4000) +
                                  " bytes cut to the " + std::to_string(room) + " the object holds";
        EXPECT_EQ(text, error + held);
        EXPECT_EQ(shown, heldShown);
    }
}

// The report with its first "ERROR:" line taken out.
std::string sWithoutError(std::string s) {
    // Text without an error line is returned as it came. Only the first error is looked for, so a
    // second one would stay in the text.
    const size_t at = s.find("\nERROR: ");
    if (at == std::string::npos) return s;
    // The message about a short block ends in "27 of 28 bytes", so the first " bytes" after the
    // start marks its end. The length error has more words after that one and would be removed
    // only in part.
    const size_t end = s.find(" bytes", at);
    // Erases from the newline before ERROR through the last letter of " bytes", whose length is
    // the 6. If that end isn't found, nothing is removed.
    return end == std::string::npos ? s : s.erase(at, end + 6 - at);
}

// Every family's parameter block one byte short: an error line naming the
// family, the records still shown, nothing read past the object.
TEST_F(PollReport, EveryParameterBlockCutShortIsRefused) {
    // Here the block field is the full size a family needs; the test itself takes one byte off.
    // The name must match the word used in the error line exactly.
    struct Short {
        int32_t protocol;
        size_t record;
        size_t block;
        const char* what;
    };
    // The record and block sizes are those of the hand-written cases above, such as 24 and 28 for
    // MELSEC. Totalflow is entered with its 21 fixed bytes, so 20 are present and the block is
    // refused as a whole, unlike the earlier case with all 21 and an unfinished name.
    const Short cases[] = {
        {311, 24, 28, "MELSEC"},         {163, 59, 16, "Logix"},   {174, 16, 10, "FINS"},
        {240, 78, 10, "ROC"},            {270, 54, 21, "Totalflow"}, {283, 22, 10, "WESDAC"},
        {131, 6, 60, "DNP"},             {205, 22, 8, "BACnet"},   {301, 22, 20, "S7"},
        {250, 116, 48, "Wireless HART"}, {260, 40, 8, "S&C"},      {1279, 18, 2, "Cooper 2179"},
        {1939, 40, 4, "J1939"},          {127, 36, 12, "BSAP"},
    };
    for (const Short& k : cases) {
        SCOPED_TRACE(k.what);
        // One record of zeros and a block of ones that lacks its last byte. The values differ so
        // that block bytes printed by mistake would change the text compared below.
        Rtu r(k.protocol, Bytes(k.record, 0), Bytes(k.block - 1, 0x01));
        const auto [text, shown] = report(r, k.protocol, k.record);
        // For MELSEC this is "os0101001 MELSEC parameter block cut short: 27 of 28 bytes": first
        // what is present, then what is needed.
        const std::string error = "\nERROR: os0101001 " + std::string(k.what) + " parameter block cut short: " +
                                  std::to_string(k.block - 1) + " of " + std::to_string(k.block) + " bytes";
        EXPECT_NE(text.find(error), std::string::npos) << text;
        // The record counts, but the 1 to 59 block bytes that are present do not.
        EXPECT_EQ(shown, k.record);
        // Nothing of the block is shown: the report is the one of an object without it.
        Rtu bare(k.protocol, Bytes(k.record, 0), {});
        // The same record with no block at all serves as reference. The error text gives the
        // number of bytes present, which differs between the two objects, so the error is taken
        // out of both reports before they are compared.
        const auto [bareText, bareShown] = report(bare, k.protocol, k.record);
        EXPECT_EQ(sWithoutError(text), sWithoutError(bareText));
        EXPECT_EQ(bareShown, k.record);
    }
}

// The layouts that read the table length as signed show no record for a
// negative length, whatever length the caller passes.
TEST_F(PollReport, NegativeTableLengthShowsNoRecords) {
    // The records of these layouts are 8, 2 and 16 bytes long. The 32 table bytes are a multiple
    // of each, so the first run can show them completely.
    const int32_t protocols[] = {100, 90, 173};
    for (const int32_t protocol : protocols) {
        SCOPED_TRACE(protocol);
        Rtu r(protocol, Bytes(32, 0x05), {});
        // First with the good length, to prove that the object does print its records and that the
        // later zero comes from the changed header alone.
        const auto [full, fullShown] = report(r, protocol, 32);
        EXPECT_EQ(fullShown, 32u);
        // Offsets 26 to 29 hold the table length, low byte first; F8 FF FF FF is 0xFFFFFFF8. The
        // vector isn't resized, so the object sees the change through its pointer.
        r.bytes[26] = 0xF8;  // -8
        r.bytes[27] = r.bytes[28] = r.bytes[29] = 0xFF;
        // The argument is still 32. The sign of the length in the header must win over it, or four
        // 8-byte records would be printed for protocol 100.
        const auto [text, shown] = report(r, protocol, 32);
        // An object with an empty table gives the text to expect, the frame without records, so it
        // needn't be spelled out for each of the three layouts.
        Rtu empty(protocol, {}, {});
        EXPECT_EQ(text, report(empty, protocol, 0).first);
        EXPECT_EQ(shown, 0u);
    }
}

}  // namespace
