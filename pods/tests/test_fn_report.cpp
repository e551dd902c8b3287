// The report writer's template reading (field pieces, label columns, the
// title) and the scratch-pad dump; the refusals of "WriteRpt" before any
// file is made. Whole reports against a real database are process tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fn_report.hpp"
#include "pod_fn_world.hpp"

using namespace saltrune::pod;
using namespace saltrune::dbm;
using namespace pod_test;

namespace {

constexpr uint8_t DUMP_PAD = 105, WRITE_RPT = 144;

// A piece reads as label, one separator, kind, blank, then three numbers joined by ':', the last
// being the address; a closing "c" sets bContinue. The character just before the kind is dropped
// whatever it is: in "00042=F1 1:1:42 " the kind is '1', the 'F' goes, and the label keeps its
// '='. Leading '*' and '#' don't reach the label.
TEST(ReportTemplate, FieldPiecesSplitOrAreSkipped) {
    struct Case {
        const char* text;
        bool bOk;
        const char* label;
        char kind;
        int32_t address;
        bool cont;
    } cases[] = {
        {"Flow=f 1:7:1020 c", true, "Flow", 'f', 1020, true},
        {"Flow=f  2:17:100 c", true, "Flow", 'f', 100, true},  // the compiler's two-character format
        {"*#Temp=L 2:17:101 ", true, "Temp", 'L', 101, false},
        {"*Set_Point=I  1:1:7 ", true, "Set_Point", 'I', 7, false},
        {"00042=F1 1:1:42 ", true, "00042=", '1', 42, false},  // the kind is the character before the blank
        {"=f 1:2:3", true, "", 'f', 3, false},
        {"Flow=f1:7:1020", false, "", 0, 0, false},   // no blank
        {"Flow=f 1:1020 c", false, "", 0, 0, false},  // one ':'
        {"f 1:2:3", false, "", 0, 0, false},          // no separator before the kind
        {"", false, "", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ReportField f;
        ASSERT_EQ(bSplitReportField(c.text, f), c.bOk);
        // A refused piece has no fields to compare; the values in those rows are fillers.
        if (!c.bOk) continue;
        EXPECT_EQ(f.sLabel, c.label);
        EXPECT_EQ(f.cKind, c.kind);
        EXPECT_EQ(f.lAddress, c.address);
        EXPECT_EQ(f.bContinue, c.cont);
    }
}

TEST(ReportTemplate, LabelColumns) {
    // Carried from case to case, so the order of the rows matters: "." gives nothing at first, but
    // repeats "Flow: " once "Flow" has been through. "T" shows the padding to six characters,
    // "-10" a column of ten blanks, and "-999" that the blanks are limited.
    std::string prev;
    struct Case {
        const char* label;
        const char* want;
    } cases[] = {
        {".", ""},  // no column before it: nothing
        {"Flow", "Flow: "},
        {".", "Flow: "},
        {"Set_Point", "Set Point: "},
        {".x", "_"},
        {"-10", "          "},
        {"-999", "                                                               "},
        {"T", "T:    "},
    };
    for (const Case& c : cases) EXPECT_EQ(sLabelColumn(c.label, prev), c.want) << c.label;
}

// Dots, slashes and blanks each turn into '_', so a title can't name another directory, and the
// title ends at the first CR or LF: in the second case the "x" is lost.
TEST(ReportTemplate, TitlesBecomeFileNames) {
    EXPECT_EQ(sCleanTitle("Daily Flow\n"), "Daily_Flow");
    EXPECT_EQ(sCleanTitle("../a/b c\r\nx"), "___a_b_c");
    EXPECT_EQ(sCleanTitle(""), "");
}

class ReportFunctions : public PodFnWorld {};

// The test database, and answers of the report's own type made by the
// test: each answers one block read.
class ReportPort : public PodTestPort {
public:
    ReportPort() {
        onSend = [this](const Sent& s) {
            if (s.lType != MT_POD_REPORT || s.uCmd != CMD_READ_DATA) return;
            // Counted before looking for an answer, so a read left unanswered still counts.
            ++iBlockReads;
            if (answers.empty()) return;
            vRaw(MT_POD_REPORT, answers.front());
            // Each answer serves one read, in the order pushed.
            answers.erase(answers.begin());
        };
    }
    std::vector<Bytes> answers;  // command word on
    int iBlockReads = 0;
};

// Lays out the command, the database's queue id, then the words, 4 bytes each: three words make 8
// + 12 = 20 bytes.
Bytes bAnswer(uint32_t uCmd, std::vector<int32_t> words) {
    Bytes b(8 + 4 * words.size());
    saltrune::ByteWriter w(b.data(), b.size());
    w.u32(uCmd);
    w.i32(kDbmQid);
    for (int32_t v : words) w.i32(v);
    return b;
}

// The words after the head are RTU, address and count, then the values. The first two rows carry
// fewer values than the count of 3, the third only an error code. The last has all three, so the
// run gets past the block and fails at the template, with -13 instead of -4.
TEST(ReportBlock, AnAnswerWithoutTheValuesMakesNoReport) {
    struct Case {
        const char* name;
        Bytes answer;
        int32_t lWant;
    } cases[] = {
        {"the echo alone", bAnswer(CMD_READ_DATA | MSG_REPLY, {kRtu, 50, 3}), -4},
        {"two of three values", bAnswer(CMD_READ_DATA | MSG_REPLY, {kRtu, 50, 3, 1, 2}), -4},
        {"an error answer", bAnswer(CMD_READ_DATA | MSG_REPLY | MSG_ERROR, {ERR_NOT_FOUND}), -4},
        {"a template that is not there", bAnswer(CMD_READ_DATA | MSG_REPLY, {kRtu, 50, 3, 1, 0, 17}), -13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so the read count starts at 0 and no answer is left over.
        ReportPort port;
        vResetPodWorld(port);
        _alChanDbm[0] = kDbmQid;
        char tmpl[] = "/tmp/podrptXXXXXX";
        // mkdtemp writes the name it chose into tmpl, which is why that is a writable array filled
        // anew on each pass.
        const std::string sRoot = mkdtemp(tmpl);
        setenv("SALTRUNE_ROOT", sRoot.c_str(), 1);
        port.answers.push_back(c.answer);
        PodRtu rtu;
        rtu.lAddress = kRtu;
        ModuleMessage m{};
        _xStack.alStack[1] = 1;
        _xStack.abLastType[1] = PT_SINT32;
        addPod(1, {row(-1, WRITE_RPT, 50, -2, PT_SINT32)});
        vProcessPod(&rtu, 1, &m);
        // EXPECT, not ASSERT: an ASSERT would return at once and skip the clean-up below, leaving
        // the channel table and environment changed for later tests.
        EXPECT_EQ(_xStack.alStack[2], c.lWant);
        EXPECT_EQ(port.iBlockReads, 1);
        vClearPods();
        // Detached while port still exists; it is destroyed at the end of this pass.
        vSetPodPort(nullptr);
        _alChanDbm[0] = -1;
        unsetenv("SALTRUNE_ROOT");
        std::filesystem::remove_all(sRoot);
    }
}

// Queue id 0 gives the same -3 as a failed send to kDbmQid, which shows that 0 is taken as a
// database and the send is tried.
TEST_F(ReportFunctions, WriteReportRefusals) {
    struct Case {
        const char* name;
        bool bReal;
        int32_t lEnable;
        int32_t iDbm;
        bool bFailSends;
        int32_t lWant;
    } cases[] = {
        {"a REAL32 source", true, 0, kDbmQid, false, -11},
        {"a source of 0", false, 0, kDbmQid, false, 0},
        {"queue 0 is a database", false, 1, 0, true, -3},
        {"the block read not sent", false, 1, kDbmQid, true, -3},
        {"no answer", false, 1, kDbmQid, false, -5},
    };
    // A send refused as "full" is tried again within the bound: a short one.
    const int32_t lWas = xPodExchange().lWaitMs();
    xPodExchange().vSetWaitMs(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _iDbmMSQID = c.iDbm;
        // Set for every case, so the failing sends of one row don't carry over into "no answer".
        port.vFailSends(c.bFailSends);
        // Value and type tag are set together, since the tag decides how the slot is read.
        if (c.bReal) {
            _xStack.afStack[1] = 1.5f;
            _xStack.abLastType[1] = PT_REAL32;
        } else {
            _xStack.alStack[1] = c.lEnable;
            _xStack.abLastType[1] = PT_SINT32;
        }
        run({row(-1, WRITE_RPT, 50, -2, PT_SINT32)});
        EXPECT_EQ(lSlot(2), c.lWant);
    }
    xPodExchange().vSetWaitMs(lWas);
    // is_empty throws when the directory is missing, so this also needs the directory to be there.
    EXPECT_TRUE(std::filesystem::is_empty(sRoot + "/tmp/saltrune"));
}

TEST_F(ReportFunctions, DumpWritesTheNonEmptySlots) {
    vPutText(5, "ok");
    vPutInt(6, 0);
    vPutReal(7, 2.5f);
    vPutLong(8, 1LL << 40);
    vPutDouble(9, 0.125);
    vPutInt(10, -4);
    _xStack.alStack[1] = 1;
    _xStack.abLastType[1] = PT_SINT32;
    run({row(-1, DUMP_PAD, 0, -2, PT_SINT32)});
    const std::string s = sFile("/tmp/saltrune/S_PAD1.1.txt");
    // Slot 0 repeats slot 1 because the row's source is fetched into it before the dump. Slot 6
    // holds 0 and is left out; slot 2, the destination, is filled only after the dump. The Long64
    // value is 2^40, too large for 32 bits.
    EXPECT_EQ(s, "Long32[  0]=1\n"
                 "Long32[ -1]=1\n"
                 "Text__[ -5]=ok\n"
                 "Real32[ -7]=2.5\n"
                 "Long64[ -8]=1099511627776\n"
                 "Real64[ -9]=           0.125\n"
                 "Long32[-10]=-4\n");
    EXPECT_EQ(lSlot(2), 1) << "the source passes unchanged";
    // A source of 0 writes no file.
    _xStack.alStack[1] = 0;
    run({row(-1, DUMP_PAD, 0, -2, PT_SINT32)});
    EXPECT_FALSE(std::filesystem::exists(sRoot + "/tmp/saltrune/S_PAD2.1.txt"));
}

}  // namespace
