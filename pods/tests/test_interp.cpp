// The pod interpreter over a point database behind a test port: the stack
// conversions, operand fetch and result store by type, the row loop, the
// flow functions, breakpoints and the scratch-pad dump.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "diag_capture.hpp"
#include "pod_test_port.hpp"
#include "saltrune/diag.hpp"
#include "saltrune_test/hex.hpp"

using namespace pod_test;
using namespace saltrune::pod;
using saltrune::dbm::PointDataType;
namespace dbm = saltrune::dbm;

namespace {

// Function codes the tests use.
constexpr uint8_t F_JUMPREL = 11, F_GOTO = 12, F_CLEARSTAK = 25, F_LABEL = 26, F_RUNPOD = 28, F_COMMENT = 47,
                  F_EXIT = 58, F_RETURN = 59, F_GOSUB = 60, F_FOR = 99, F_OVRIDE = 104, F_NOTGOTO = 123,
                  F_NOTEXIT = 124, F_REPEAT = 126, F_NOTJUMP = 146, F_SUBALIAS = 149;
// A code with no function in this build, taken by the tests' recorder:
// it notes where the run is and what slot 0 holds, and stores.
constexpr uint8_t F_TRACE = 150;

// One entry per traced row. The pod number is kept beside the row because a run can move between
// pods, where row numbers alone would be ambiguous.
struct Visit {
    uint32_t uPod;
    uint32_t uRow;
    int32_t lSlot0;
};
std::vector<Visit> g_visits;
// Returning Store lets the interpreter go on to the row's result store, with slot 0 left as
// fetched. A traced row with a destination therefore works as a plain copy from source to
// destination, which the fetch and store tests depend on.
PodEnd fnTrace(PodRun& run) {
    // Slot 0 is read from the integer array whatever its type is, so for a text or real source
    // this is not the fetched value.
    g_visits.push_back(Visit{run.uPodNumber, run.uRow, _xStack.alStack[0]});
    return PodEnd::Store;
}

// Filled with ones in SetUp so that the mask holds back no diagnostic line. The tests check log
// text, both present and absent.
uint8_t g_abMask[512];

class PodInterp : public ::testing::Test {
protected:
    PodTestPort port;
    PodRtu* pRtu = nullptr;
    // Owned by the fixture and passed to each run made through run(). TearDown deletes it.
    ModuleMessage* pMsg = new ModuleMessage{};
    std::string sRoot;

    // Builds one complete world per test: captured diagnostics, an empty pod set over the test
    // port, a single RTU in the list and a private directory tree. The recorder goes into the
    // function table after vResetPodWorld, so nothing the reset does to the table can remove it.
    void SetUp() override {
        vOpenCapturedDiag("PODT");
        _lDiagLevel = DIAG_DUMP;
        std::memset(g_abMask, 0xFF, sizeof g_abMask);
        _pDiagMask = g_abMask;
        vResetPodWorld(port);
        _apfnPod[F_TRACE] = fnTrace;
        g_visits.clear();
        pRtu = new PodRtu;
        pRtu->lAddress = kRtu;
        pRtu->wCategory = 16;
        _pRtuList = pRtu;
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/podinterpXXXXXX";
        sRoot = mkdtemp(tmpl);
        // Paths such as /tmp/saltrune/SPAD_2_1.txt are taken below this root, which is where sFile
        // looks for them.
        setenv("SALTRUNE_ROOT", sRoot.c_str(), 1);
        // mkdir makes one level at a time, so tmp has to exist before tmp/saltrune.
        mkdir((sRoot + "/tmp").c_str(), 0755);
        mkdir((sRoot + "/tmp/saltrune").c_str(), 0755);
    }
    // The global list is emptied before its RTU is deleted, so it never points at freed memory.
    // The directory goes last, with whatever files the test left in it.
    void TearDown() override {
        vClearPods();
        _pRtuList = nullptr;
        delete pRtu;
        delete pMsg;
        vSetPodPort(nullptr);
        unsetenv("SALTRUNE_ROOT");
        std::string cmd = "rm -rf '" + sRoot + "'";
        (void)!std::system(cmd.c_str());
    }
    // Stack values put before a run serve as the sources of its rows, and the results stay in the
    // stack for checks afterwards. Consecutive runs in one test therefore see each other's slots.
    void run(uint32_t uPod) { vProcessPod(pRtu, uPod, pMsg); }
    std::vector<std::string> runLogged(uint32_t uPod) {
        return captureDiag("PODT", [&] { run(uPod); });
    }
    // Gives the row numbers in the order they ran, repeats included. Pod numbers are dropped, so
    // tests that cross pods also look at g_visits itself.
    std::vector<uint32_t> rowsVisited() const {
        std::vector<uint32_t> v;
        for (const Visit& x : g_visits) v.push_back(x.uRow);
        return v;
    }
    // Matches a part of a line, so the expected text can leave out whatever the diagnostics put
    // before or after it.
    static bool bHas(const std::vector<std::string>& lines, const std::string& s) {
        for (const std::string& l : lines)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
    // A file that cannot be opened also reads as an empty string, so a check against "" needs
    // separate proof that the file was written.
    std::string sFile(const std::string& sPath) const {
        std::ifstream f(sRoot + sPath);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

// ------------------------------------------------------------ conversions

TEST(PodModel, TextAndNumberConversions) {
    // Reading stops at the first character that cannot belong to the number, and text with no
    // leading number gives 0.
    EXPECT_EQ(lTextToInt("12abc"), 12);
    EXPECT_EQ(lTextToInt("abc"), 0);
    EXPECT_EQ(lTextToInt("  -42x"), -42);
    EXPECT_FLOAT_EQ(static_cast<float>(dTextToReal("-3.5e2")), -350.0f);
    // An exponent mark without digits is left unread, so the value stays 1.5. In the next line
    // there is no mantissa before the mark, so the result is 0.
    EXPECT_DOUBLE_EQ(dTextToReal("1.5e"), 1.5);
    EXPECT_EQ(dTextToReal("e5"), 0.0);
    EXPECT_EQ(llTextToLong("-7"), -7);
    // Conversion from a real cuts toward zero, turns NaN into 0 and holds a value beyond the
    // 32-bit range at the limit: 1e12 becomes 2147483647.
    EXPECT_EQ(lTrunc32(-2.7), -2);
    EXPECT_EQ(lTrunc32(NAN), 0);
    EXPECT_EQ(lTrunc32(1e12), 2147483647);

    _xStack = PodStack{};
    // 4294967301 read as a 32-bit integer keeps its low word, 5. A wide integer wraps where a real
    // of that size is held at the limit.
    vPutLong(3, (int64_t{1} << 32) + 5);
    EXPECT_EQ(lSlotInt(3), 5);
    vPutReal(4, -2.7f);
    // The conversion writes the integer array and the type byte and leaves the real array alone. A
    // slot can therefore hold different values in different arrays, and the type byte tells which
    // one is current.
    vConvertSlot(4, dbm::PT_SINT32);
    EXPECT_EQ(_xStack.alStack[4], -2);
    EXPECT_EQ(_xStack.abLastType[4], dbm::PT_SINT32);
    // The other arrays keep their older values.
    EXPECT_FLOAT_EQ(_xStack.afStack[4], -2.7f);
}

TEST(PodModel, SlotAndOperandRenderings) {
    // Each case carries a lambda without captures, which converts to the plain function pointer in
    // put and lets one loop fill the slot in four types.
    struct Case {
        const char* sName;
        void (*put)(int);
        const char* sSlot;
        const char* sOperand;
    } cases[] = {
        {"sint32", [](int i) { vPutInt(i, -17); }, "-17", "-17"},
        {"real32", [](int i) { vPutReal(i, 3.75f); }, "        3.75", "3.75"},
        {"real64", [](int i) { vPutDouble(i, 0.125); }, "           0.125", "0.125"},
        {"long64", [](int i) { vPutLong(i, -5000000000LL); }, "-5000000000", "-5000000000"},
    };
    for (const Case& c : cases) {
        _xStack = PodStack{};
        c.put(2);
        char s[TEXT_SIZE];
        // The slot form right-aligns reals, to 12 characters for REAL32 and 16 for REAL64, while
        // the operand form of the same value has no padding. Integers come out alike in both.
        vSlotText(2, s);
        EXPECT_STREQ(s, c.sSlot) << c.sName;
        vSlotOperandText(2, s);
        EXPECT_STREQ(s, c.sOperand) << c.sName;
    }
}

TEST(PodModel, FunctionNames) {
    EXPECT_STREQ(PodFunctionNames[0], "> Grtr?");
    EXPECT_STREQ(PodFunctionNames[47], "Comment");
    EXPECT_STREQ(PodFunctionNames[99], "For Loop");
    EXPECT_STREQ(PodFunctionNames[137], "${REPLAC}");
    EXPECT_STREQ(PodFunctionNames[149], "SubAliasPOD");
    // The name table keeps its own entry for code 150 although the recorder takes the function's
    // place, so the breakpoint list shows traced rows under this name.
    EXPECT_STREQ(PodFunctionNames[150], "MinMaxAlarm");
    EXPECT_STREQ(PodFunctionNames[160], "? 160 ?");
    // Covers codes 0 to 160. A code without a name of its own still needs a text that is not
    // empty, as "? 160 ?" shows.
    for (int i = 0; i < 161; ++i) {
        ASSERT_NE(PodFunctionNames[i], nullptr) << i;
        EXPECT_GT(std::strlen(PodFunctionNames[i]), 0u) << i;
    }
}

// ------------------------------------------------------ fetch and operand

// Source register types as they enter slot 0; the row's own result goes
// to slot 1 as SINT32 or as the type's cast.
TEST_F(PodInterp, SourceRegisterTypes) {
    // A boolean that is on enters the stack as integer -1, not 1, as the check of slot 1 below
    // shows.
    port.vSetInt(10, dbm::PT_BOOLEAN, 1);
    port.vSetInt(11, dbm::PT_SINT16, -5);
    port.vSetReal(12, 2.5f);
    port.vSetText(13, dbm::PT_STRING32, "abcdef");
    port.vSetDouble(14, 1.25);
    port.vSetLong(15, 1234567890123LL, dbm::PT_ULONG64);
    // A negative address means a stack slot: destination -3 stores into slot 3. The cast picks the
    // array that receives the value, so each check below reads the array that belongs to its row's
    // cast.
    addPod(1, {row(10, F_TRACE, 0, -1), row(11, F_TRACE, 0, -2), row(12, F_TRACE, 0, -3, dbm::PT_REAL32),
               row(13, F_TRACE, 0, -4, dbm::PT_STRING256), row(14, F_TRACE, 0, -5, dbm::PT_REAL64),
               row(15, F_TRACE, 0, -6, dbm::PT_LONG64)});
    run(1);
    EXPECT_EQ(_xStack.alStack[1], -1);
    EXPECT_EQ(_xStack.alStack[2], -5);
    EXPECT_FLOAT_EQ(_xStack.afStack[3], 2.5f);
    EXPECT_STREQ(_xStack.aSStack[4], "abcdef");
    EXPECT_DOUBLE_EQ(_xStack.aFStack[5], 1.25);
    EXPECT_EQ(_xStack.aLStack[6], 1234567890123LL);
    EXPECT_EQ(_xStack.abLastType[6], dbm::PT_LONG64);
}

TEST_F(PodInterp, MissingSourceRegisterIsZeroAndLoggedUnlessQuiet) {
    // Code 81 is a quiet one: its missing source is not logged, while code 3 with the same source
    // address 0 is.
    constexpr uint8_t F_ADD = 3, F_RANDOM = 81;
    addPod(1, {row(0, F_ADD, 0)});
    addPod(2, {row(0, F_RANDOM, 0)});
    // Starts from a value other than 0, so the later check proves that the fetch overwrote slot 0.
    _xStack.alStack[0] = 9;
    auto lines = runLogged(1);
    EXPECT_TRUE(bHas(lines, "POD_ERR(Row=1), Invalid SrcAddr=0, forcing INT32=0"));
    EXPECT_EQ(_xStack.alStack[0], 0);
    lines = runLogged(2);
    EXPECT_FALSE(bHas(lines, "forcing INT32=0"));
}

// Operand forms into slot 41, against the type of slot 0.
TEST_F(PodInterp, OperandForms) {
    port.vSetInt(20, dbm::PT_BOOLEAN, 1);
    port.vSetText(30, dbm::PT_STRING256, "hi");  // a text source
    port.vSetInt(31, dbm::PT_SINT32, 4);         // an integer source
    // The type of slot 0 decides the type of slot 41, so the source register picks the target:
    // register 30 makes the operand text and register 31 makes it an integer. In the dollar case a
    // double dollar sign turns into a space and a bar, while a single one stays.
    struct Case {
        const char* sName;
        Row r;
        uint8_t uType41;
        std::string sText;
        int32_t lInt;
    } cases[] = {
        {"dollars", rowText(31, F_TRACE, 2, "a$$b$c"), dbm::PT_STRING256, "a |b$c", 0},
        {"verbatim 12 chars", rowText(31, F_TRACE, 10, "abcdefghijkl"), dbm::PT_STRING256, "abcdefghijkl", 0},
        {"hex constant", rowText(31, F_TRACE, 0, "x1F"), dbm::PT_SINT32, "", 31},
        {"real constant to int", rowText(31, F_TRACE, 0, "2.75"), dbm::PT_SINT32, "", 2},
        {"int constant to text", rowText(30, F_TRACE, 0, "-12"), dbm::PT_STRING256, "-12", 0},
        {"real word to text", rowReal(30, F_TRACE, 0.5f), dbm::PT_STRING256, "0.5", 0},
        {"boolean register to text", rowText(30, F_TRACE, 1, "20"), dbm::PT_STRING256, " ON ", 0},
        {"boolean register to int", row(31, F_TRACE, 20, 0) , dbm::PT_SINT32, "", 20},
    };
    // With operand type 17 the word 20 is taken as a register number and not as the constant 20.
    // Register 20 holds a boolean that is on, so the expected integer is -1.
    cases[7].r.bOperType = 17;
    cases[7].lInt = -1;
    for (Case& c : cases) {
        // The cases reuse pod number 1, so the pod of the case before is removed first.
        vClearPods();
        addPod(1, {c.r});
        run(1);
        EXPECT_EQ(_xStack.abLastType[SLOT_OPERAND], c.uType41) << c.sName;
        if (c.uType41 == dbm::PT_STRING256) EXPECT_STREQ(_xStack.aSStack[SLOT_OPERAND], c.sText.c_str()) << c.sName;
        else EXPECT_EQ(_xStack.alStack[SLOT_OPERAND], c.lInt) << c.sName;
    }
}

TEST_F(PodInterp, OperandSlotOfUnknownTypeBecomesInteger) {
    // The operand text "-7" with operand type 1 names stack slot 7, whose type byte is one the
    // operand fetch does not handle. The fetch repairs that byte to SINT32 but copies nothing, so
    // the 55 put into slot 41 beforehand survives.
    _xStack.abLastType[7] = dbm::PT_UINT16;
    _xStack.alStack[SLOT_OPERAND] = 55;
    addPod(1, {rowText(-1, F_TRACE, 1, "-7")});
    auto lines = runLogged(1);
    EXPECT_TRUE(bHas(lines, "POD_OPERAND(1) Get determine Type 5? Set to Integer"));
    EXPECT_EQ(_xStack.abLastType[7], dbm::PT_SINT32);
    EXPECT_EQ(_xStack.alStack[SLOT_OPERAND], 55);
}

// ------------------------------------------------------------------ store

TEST_F(PodInterp, RegisterStoreByCastAs) {
    port.vSetText(40, dbm::PT_STRING256, "HELLO");
    port.vSetReal(41, 3.75f);
    // Text is spread over as many points as it needs, with each 8-bit or 16-bit point taking a
    // four-byte word in the block. The five letters of HELLO fill 3 points at two letters each, 5
    // points at one each, or 1 point of eight bytes padded with zeros.
    struct Case {
        const char* sName;
        int32_t lSrc;
        uint8_t bCast;
        int32_t lCount;
        std::string sValues;  // the block's value bytes in hex
    } cases[] = {
        {"text over 16-bit points", 40, dbm::PT_SINT16, 3, "48450000" "4C4C0000" "4F000000"},
        {"text over 8-bit points", 40, dbm::PT_UINT8, 5, "48000000" "45000000" "4C000000" "4C000000" "4F000000"},
        {"text over 64-bit points", 40, dbm::PT_LONG64, 1, "48454C4C4F000000"},
        {"real to 32-bit", 41, dbm::PT_SINT32, 1, "03000000"},
        {"real to boolean", 41, dbm::PT_BOOLEAN, 1, "01000000"},
        {"real to 16-bit", 41, dbm::PT_UINT16, 1, "03000000"},
        {"real to real64", 41, dbm::PT_REAL64, 1, "0000000000000E40"},
    };
    for (const Case& c : cases) {
        vClearPods();
        port.sent.clear();
        addPod(1, {row(c.lSrc, F_TRACE, 0, 100, c.bCast)});
        run(1);
        auto w = port.writes();
        ASSERT_EQ(w.size(), 1u) << c.sName;
        // The block starts with RTU address, first point and point count, 12 bytes together. The
        // values follow, then two zero words, so the offsets below depend on the width of the
        // expected values.
        saltrune::ByteReader r(w[0].payload.data(), w[0].payload.size());
        EXPECT_EQ(r.i32(), kRtu) << c.sName;
        EXPECT_EQ(r.i32(), 100) << c.sName;
        EXPECT_EQ(r.i32(), c.lCount) << c.sName;
        const Bytes want = saltrune_test::hex(c.sValues);
        const Bytes got(w[0].payload.begin() + 12, w[0].payload.begin() + 12 + static_cast<long>(want.size()));
        EXPECT_EQ(got, want) << c.sName;
        saltrune::ByteReader e(w[0].payload.data() + 12 + want.size(), 8);
        EXPECT_EQ(e.i32(), 0) << c.sName;
        EXPECT_EQ(e.i32(), 0) << c.sName;
        EXPECT_EQ(w[0].iReplyId, -1);
        EXPECT_EQ(w[0].lType, 1949);
    }
}

TEST_F(PodInterp, RealToTextRegisterIsRightAligned) {
    port.vSetReal(41, 3.75f);
    port.vSetText(100, dbm::PT_STRING32, "");
    addPod(1, {row(41, F_TRACE, 0, 100, dbm::PT_STRING32)});
    run(1);
    EXPECT_EQ(port.sText(100), "        3.75");
    auto w = port.writes();
    ASSERT_EQ(w.size(), 1u);
    // A STRING32 point is sent at its full 32 bytes however short the text is, between the 12-byte
    // head and the two closing words.
    EXPECT_EQ(w[0].payload.size(), 12u + 32 + 8);
}

TEST_F(PodInterp, StackDestinationsAndTheirLimits) {
    // Slot 40 is the last one a row may store to, as slot 41 belongs to the operand. Pod 1 stores
    // at that limit and pod 2 goes one beyond it, which ends the run.
    port.vSetReal(41, 3.75f);
    addPod(1, {row(41, F_TRACE, 0, -40, dbm::PT_STRING256)});
    addPod(2, {row(41, F_TRACE, 0, -41), row(41, F_TRACE, 0, -2)});
    run(1);
    EXPECT_STREQ(_xStack.aSStack[40], "        3.75");
    EXPECT_EQ(_xStack.abLastType[40], dbm::PT_STRING256);
    EXPECT_FLOAT_EQ(_xStack.afStack[40], 3.75f);  // the value it was copied as stays
    auto lines = runLogged(2);
    EXPECT_TRUE(bHas(lines, "POD_ERR(1): Invalid Stack[-41]"));
    // One visit comes from pod 1 and one from row 1 of pod 2. The function runs before its store
    // is attempted, so the refused row is still counted.
    EXPECT_EQ(g_visits.size(), 2u);  // row 2 never ran
}

TEST_F(PodInterp, SixtyFourBitFlagWidensOneStore) {
    port.vSetInt(50, dbm::PT_SINT32, 12);
    addPod(1, {row(50, F_TRACE, 345, 100, dbm::PT_SINT32), row(50, F_TRACE, 0, 101, dbm::PT_SINT32)});
    // The first store uses up the flag: its value goes out in eight bytes as 0x3039, which is
    // 12345, or source 12 times 1000 plus operand 345. The second row then sends its 12 in four
    // bytes, and the flag reads 0 after the run.
    fUse64Bits = 0x41;
    run(1);
    auto w = port.writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].payload, saltrune_test::hex("07000000 64000000 01000000 3930000000000000 00000000 00000000"));
    EXPECT_EQ(w[1].payload, saltrune_test::hex("07000000 65000000 01000000 0C000000 00000000 00000000"));
    EXPECT_EQ(fUse64Bits, 0);
}

// A read that is not answered within the bound ends the run.
TEST_F(PodInterp, UnansweredSourceReadEndsTheRun) {
    port.vSetInt(10, dbm::PT_SINT32, 1);
    // The recorder must not run at all. The run ends while row 1 is still fetching, and row 2 is
    // not reached even though its source is a stack slot and needs no answer.
    port.vNoAnswers(true);
    addPod(1, {row(10, F_TRACE, 0), row(-1, F_TRACE, 0)});
    auto lines = runLogged(1);
    EXPECT_TRUE(bHas(lines, "POD_ERR: msgrcv(1)"));
    EXPECT_TRUE(g_visits.empty());
}

TEST_F(PodInterp, QueueIdZeroIsAValidDatabase) {
    // System V message queue ids start at 0, so 0 cannot stand for a queue that is not open.
    _iDbmMSQID = 0;
    addPod(1, {row(-1, F_TRACE, 0)});
    auto lines = runLogged(1);
    EXPECT_FALSE(bHas(lines, "DBM is not yet known"));
    EXPECT_EQ(g_visits.size(), 1u);
}

// ------------------------------------------------------------- row loop

TEST_F(PodInterp, LoopLimitForms) {
    // A pod that jumps back to itself for ever.
    const std::vector<Row> rows = {row(-1, F_TRACE, 0), row(-2, F_JUMPREL, -1)};
    // Limits of 300 and 256 are used as given, while 100 leads to 9000 rows. Half of the rows are
    // jumps, so 300 rows give 150 visits and 9000 give 4500.
    struct Case {
        uint16_t wLimit;
        size_t uRowsRun;  // both rows count
    } cases[] = {{300, 300}, {100, 9000}, {256, 256}};
    for (const Case& c : cases) {
        vClearPods();
        g_visits.clear();
        // The jump row takes its condition from slot 2, which must not be zero or the pod would
        // end after one pass.
        _xStack.alStack[2] = 1;
        _xStack.abLastType[2] = dbm::PT_SINT32;
        addPod(1, rows, 0, c.wLimit);
        auto lines = runLogged(1);
        EXPECT_EQ(g_visits.size(), c.uRowsRun / 2) << c.wLimit;
        EXPECT_TRUE(bHas(lines, "POD(1)_WARN: Infinite Loop Protection Row=1")) << c.wLimit;
    }
}

TEST_F(PodInterp, SkippedRowsUnsupportedCodesTraceAndPace) {
    // Comment and label rows are passed over without a trace line or a pause, so five rows give
    // only three sleeps of 5. Rows with unsupported codes are logged, but they still pause and
    // store, and the run goes on.
    addPod(1,
           {row(-1, F_COMMENT, 0), row(-1, F_LABEL, 0), row(-3, 107, 0, -4), row(-3, 200, 0), row(-1, F_TRACE, 0)},
           5);
    _xStack.alStack[3] = 8;
    _xStack.abLastType[3] = dbm::PT_SINT32;
    auto lines = runLogged(1);
    EXPECT_TRUE(bHas(lines, "POD_ERR(3): Unsupported Function 107"));
    EXPECT_TRUE(bHas(lines, "POD_ERR(4): Unsupported Function 200"));
    EXPECT_FALSE(bHas(lines, "Row=1 Func=47"));
    EXPECT_FALSE(bHas(lines, "Row=2 Func=26"));
    EXPECT_TRUE(bHas(lines, "Row=3 Func=107 Infin=-1"));
    EXPECT_EQ(_xStack.alStack[4], 8);  // the unchanged slot 0 stored
    EXPECT_EQ(port.sleeps, (std::vector<int>{5, 5, 5}));
    EXPECT_EQ(rowsVisited(), (std::vector<uint32_t>{5}));

    vClearPods();
    port.sleeps.clear();
    std::vector<Row> many(32, row(-1, F_TRACE, 0));
    addPod(2, many, 1);
    // The pacing counter carries over from earlier runs. Starting it at 0 makes the result exact:
    // with pace 1, 32 rows sleep twice, once for every 16 rows.
    ulLoopCntr = 0;
    run(2);
    EXPECT_EQ(port.sleeps, (std::vector<int>{1, 1}));
}

// ------------------------------------------------------------------ flow

// Rows 1-4, 6 and 7 trace; row 5 jumps by n on slot 2's condition. A
// loop limit ends the passes that go back.
TEST_F(PodInterp, JumpRelDistances) {
    // The distance counts from the jump row itself: 2 from row 5 lands on row 7 and -2 on row 3. A
    // jump before the first row is held at row 1, one past the last row ends the run, and a
    // distance of 0 goes on to row 6 with a warning. NOTJUMP takes the opposite condition.
    struct Case {
        uint8_t bFn;
        int32_t lCond, lRows;
        std::vector<uint32_t> rows;  // the first rows traced
        bool bWarn;
    } cases[] = {
        {F_JUMPREL, 1, -10, {1, 2, 3, 4, 1, 2}, false},
        {F_JUMPREL, 1, -2, {1, 2, 3, 4, 3, 4}, false},
        {F_JUMPREL, 1, 2, {1, 2, 3, 4, 7}, false},
        {F_JUMPREL, 1, 0, {1, 2, 3, 4, 6, 7}, true},
        {F_JUMPREL, 1, 9, {1, 2, 3, 4}, false},
        {F_JUMPREL, 0, -10, {1, 2, 3, 4, 6, 7}, false},
        {F_NOTJUMP, 0, 2, {1, 2, 3, 4, 7}, false},
        {F_NOTJUMP, 1, 2, {1, 2, 3, 4, 6, 7}, false},
    };
    for (const Case& c : cases) {
        vClearPods();
        g_visits.clear();
        vPutInt(2, c.lCond);
        std::vector<Row> rows(7, row(-1, F_TRACE, 0));
        rows[4] = row(-2, c.bFn, c.lRows);
        addPod(1, rows, 0, 256);
        auto lines = runLogged(1);
        std::vector<uint32_t> first = rowsVisited();
        // Backward jumps repeat until the limit of 256 rows, so only as many visits as the case
        // lists are compared.
        if (first.size() > c.rows.size()) first.resize(c.rows.size());
        EXPECT_EQ(first, c.rows) << int(c.bFn) << " " << c.lRows;
        EXPECT_EQ(bHas(lines, "POD_WARN(5) JumpRel 0 rows?"), c.bWarn) << c.lRows;
    }
}

TEST_F(PodInterp, GotoLabelForms) {
    // Row 1 jumps to MAIN on a true condition; rows between are passed.
    auto pods = [&](Row jump) {
        // Row 3 is the label and leaves no visit. A jump that is taken therefore gives row 4
        // alone, and one that is not taken gives rows 2 and 4.
        vClearPods();
        g_visits.clear();
        addPod(1, {jump, row(-1, F_TRACE, 0), rowText(-1, F_LABEL, 10, "MAIN"), row(-1, F_TRACE, 0)});
    };
    _xStack.alStack[1] = 1;
    _xStack.abLastType[1] = dbm::PT_SINT32;
    pods(rowText(-1, F_GOTO, 10, "main"));
    run(1);
    EXPECT_EQ(rowsVisited(), (std::vector<uint32_t>{4}));

    // With REAL32 in slot 0 "main" does not match the label "MAIN", although it did for the
    // integer above, so the run carries on with row 2.
    vPutReal(1, 1.0f);
    pods(rowText(-1, F_GOTO, 10, "main"));
    run(1);
    EXPECT_EQ(rowsVisited(), (std::vector<uint32_t>{2, 4}));  // case counts for REAL32

    vPutInt(1, 0);
    pods(rowText(-1, F_NOTGOTO, 10, "MAIN"));
    run(1);
    EXPECT_EQ(rowsVisited(), (std::vector<uint32_t>{4}));

    vPutInt(1, 1);
    // A label that is not found is logged and the jump is dropped. The run continues with the next
    // row.
    pods(rowText(-1, F_GOTO, 10, "nowhere"));
    auto lines = runLogged(1);
    EXPECT_TRUE(bHas(lines, "ERR: Label 'nowhere' not found"));
    EXPECT_EQ(rowsVisited(), (std::vector<uint32_t>{2, 4}));
}

// A text slot 0 searches every row's Operand for the text of slot 41.
TEST_F(PodInterp, TextGotoResumesAtTheRowHoldingTheText) {
    vPutText(1, "any");
    port.vSetText(30, dbm::PT_STRING256, "TAG");
    port.vSetText(31, dbm::PT_STRING256, "NOPE");
    // Operand type 1 fetches the text of register 30, so slot 41 holds "TAG". The run resumes at
    // row 3 itself, the row whose operand contains that text, and so row 3 is traced.
    addPod(1, {rowText(-1, F_GOTO, 1, "30"), row(-1, F_TRACE, 0), rowText(-1, F_TRACE, 10, "a TAG b")});
    run(1);
    EXPECT_EQ(rowsVisited(), (std::vector<uint32_t>{3}));

    vClearPods();
    // A text search that finds nothing ends the run, so row 2 leaves no visit. The integer form
    // with a missing label goes on instead.
    addPod(2, {rowText(-1, F_GOTO, 1, "31"), row(-1, F_TRACE, 0)});
    g_visits.clear();
    auto lines = runLogged(2);
    EXPECT_TRUE(bHas(lines, "POD_ERR(1): GOTO NOPE"));
    EXPECT_TRUE(g_visits.empty());

    // Its own Operand holds the text: it resumes at itself until the limit.
    vClearPods();
    addPod(3, {row(-1, F_TRACE, 0), rowText(-1, F_GOTO, 10, "LOOP"), row(-1, F_TRACE, 0)}, 0, 300);
    g_visits.clear();
    lines = runLogged(3);
    EXPECT_TRUE(bHas(lines, "POD(3)_WARN: Infinite Loop Protection Row=2"));
    EXPECT_EQ(rowsVisited(), (std::vector<uint32_t>{1}));
}

// The loop registers at 200: number, start (the variable), limit, mode, step.
TEST_F(PodInterp, ForLoopAndRepeatUntil) {
    // The mode picks the comparison that keeps the loop going: 1 is up to and including the limit,
    // 2 is below it, -1 is down to and including it. From 1 to 3 by 1 the body sees 1, 2 and 3,
    // and the variable stops at 4. FOR compares before the first pass and REPEAT after it, so a
    // start of 5 gives no pass or one.
    struct Case {
        const char* sName;
        uint8_t bFn;
        int32_t lStart, lLimit, lMode, lStep;
        size_t uBody;
        int32_t lVarAfter;
    } cases[] = {
        {"for 1..3", F_FOR, 1, 3, 1, 1, 3, 4},
        {"for from 5 skips", F_FOR, 5, 3, 1, 1, 0, 5},
        {"repeat from 5 runs once", F_REPEAT, 5, 3, 1, 1, 1, 6},
        {"for 0 while < 4 by 2", F_FOR, 0, 4, 2, 2, 2, 4},
        {"for down to 1", F_FOR, 3, 1, -1, -1, 3, 0},
    };
    for (const Case& c : cases) {
        vClearPods();
        g_visits.clear();
        port.vSetInt(200, dbm::PT_SINT16, 3);
        port.vSetInt(201, dbm::PT_SINT32, c.lStart);
        port.vSetInt(202, dbm::PT_SINT32, c.lLimit);
        port.vSetInt(203, dbm::PT_SINT16, c.lMode);
        port.vSetInt(204, dbm::PT_SINT32, c.lStep);
        vPutInt(1, 1);
        // The digit in "endloop3" ties the label to the loop number in register 200. The exit row
        // stops the run after the loop, so row 5 would show up as an extra visit if the loop were
        // left at the wrong place.
        addPod(1, {row(-1, c.bFn, 200, -30), row(-1, F_TRACE, 0), rowText(-1, F_LABEL, 10, "endloop3"),
                   row(-1, F_EXIT, 0), row(-1, F_TRACE, 0)});
        run(1);
        EXPECT_EQ(g_visits.size(), c.uBody) << c.sName;
        EXPECT_EQ(port.lInt(201), c.lVarAfter) << c.sName;
        EXPECT_EQ(wNumLoopActive, 0) << c.sName;
        EXPECT_EQ(_xStack.alStack[30], 3) << c.sName;  // the loop number, at the row's own destination
    }
}

TEST_F(PodInterp, ForLoopRefusesAnIllegalLoopNumber) {
    // The other four registers hold plain valid values, so the loop number alone causes the
    // refusal. The row is then passed, row 2 runs once and no loop stays active.
    port.vSetInt(200, dbm::PT_SINT32, 12);
    for (int k = 1; k < 5; ++k) port.vSetInt(200 + k, dbm::PT_SINT32, 1);
    vPutInt(1, 1);
    addPod(1, {row(-1, F_FOR, 200), row(-1, F_TRACE, 0)});
    auto lines = runLogged(1);
    EXPECT_TRUE(bHas(lines, "FOR_LOOP[1@1] Illegal Index=12"));
    EXPECT_EQ(g_visits.size(), 1u);
    EXPECT_EQ(wNumLoopActive, 0);
}

TEST_F(PodInterp, GoSubAndReturn) {
    vPutInt(1, 1);
    std::vector<Row> caller(9, row(-1, F_TRACE, 0));
    // Index 6 is row 7. After the return the caller goes on at row 8, and row 3 of pod 5 must not
    // appear because the return stands before it.
    caller[6] = row(-1, F_GOSUB, 5);
    addPod(2, caller);
    addPod(5, {row(-1, F_TRACE, 0), row(-1, F_RETURN, 0), row(-1, F_TRACE, 0)});
    run(2);
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    for (const Visit& v : g_visits) seen.emplace_back(v.uPod, v.uRow);
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}, {2, 6},
                                                             {5, 1}, {2, 8}, {2, 9}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(_wPodLinkLevel, 0);
}

TEST_F(PodInterp, ReturnWithoutCallerAndExitInsideSubPodEndTheRun) {
    vPutInt(1, 1);
    addPod(1, {row(-1, F_RETURN, 0), row(-1, F_TRACE, 0)});
    auto lines = runLogged(1);
    EXPECT_TRUE(bHas(lines, "POD_RETURN(1) No Caller Information"));
    EXPECT_TRUE(g_visits.empty());

    // Operand 3 of SUBALIAS leads to the pod numbered 0x4003. The exit inside it ends the whole
    // run and does not return to pod 2, so row 2 there is not traced.
    addPod(2, {row(-1, F_SUBALIAS, 3), row(-1, F_TRACE, 0)});
    addPod(0x4003, {row(-1, F_TRACE, 0), row(-1, F_EXIT, 0), row(-1, F_TRACE, 0)});
    run(2);
    EXPECT_EQ(rowsVisited(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(g_visits[0].uPod, 0x4003u);
    // The next run starts at its first pod's row 1.
    g_visits.clear();
    // With a zero condition the sub-pod is not entered and pod 2 goes on to its row 2. A link left
    // from the run before would have shown as a start elsewhere or as a level other than 0.
    vPutInt(1, 0);
    run(2);
    EXPECT_EQ(rowsVisited(), (std::vector<uint32_t>{2}));
    EXPECT_EQ(_wPodLinkLevel, 0);
}

TEST_F(PodInterp, SubPodDepthIsLimited) {
    vPutInt(1, 1);
    // The pod calls itself as its last row, so the visits count entries only: the first start and
    // fifteen nested calls make 16 before the depth limit stops it.
    addPod(1, {row(-1, F_TRACE, 0), row(-1, F_GOSUB, 1)});
    auto lines = runLogged(1);
    EXPECT_TRUE(bHas(lines, "Pod(1) Subroutine depth limited to 16"));
    EXPECT_EQ(g_visits.size(), 16u);
}

TEST_F(PodInterp, RunPodReplacesThePodAndMissingPodEndsTheRun) {
    vPutInt(1, 1);
    // Unlike GOSUB, RUNPOD keeps no way back: after pod 4 the run is over and row 2 of pod 1 is
    // not traced. Pod 99 does not exist, and row 2 of pod 6 is not tried either.
    addPod(1, {row(-1, F_RUNPOD, 4), row(-1, F_TRACE, 0)});
    addPod(4, {row(-1, F_TRACE, 0)});
    addPod(6, {row(-1, F_RUNPOD, 99), row(-1, F_TRACE, 0)});
    run(1);
    ASSERT_EQ(g_visits.size(), 1u);
    EXPECT_EQ(g_visits[0].uPod, 4u);
    g_visits.clear();
    auto lines = runLogged(6);
    EXPECT_TRUE(bHas(lines, "Could not find POD[99/99]"));
    EXPECT_TRUE(g_visits.empty());
}

TEST_F(PodInterp, NotExitConvertsAndEndsOnZero) {
    // A REAL64 zero ends the run at row 1. With 2.5 the row converts the value to an integer,
    // which is 2 and not zero, so the run continues and slot 2 receives an integer type.
    vPutDouble(1, 0.0);
    addPod(1, {row(-1, F_NOTEXIT, 0, -2), row(-1, F_TRACE, 0)});
    run(1);
    EXPECT_TRUE(g_visits.empty());
    vPutDouble(1, 2.5);
    run(1);
    EXPECT_EQ(g_visits.size(), 1u);
    EXPECT_EQ(_xStack.abLastType[2], dbm::PT_SINT32);
}

TEST_F(PodInterp, OverrideSetsThePollResult) {
    vPutInt(1, 1);
    // The operand 3 becomes the poll result and the RTU's override flag is set, while the row's
    // own result in slot 2 is 0.
    addPod(1, {row(-1, F_OVRIDE, 3, -2)});
    run(1);
    EXPECT_EQ(pRtu->fOverride, 1);
    EXPECT_EQ(pRtu->iOverrideResult, 3);
    EXPECT_EQ(_xStack.alStack[2], 0);
}

TEST_F(PodInterp, ClearStakLooksAtTheIntegerOfSlotZero) {
    _xStack.alStack[1] = 0;
    // The slot's current value is 1.0, but the function looks at the integer array, finds 0 and
    // clears nothing. After vPutInt puts 1 there, the second run clears the stack, including the
    // real array.
    vPutReal(1, 1.0f);  // REAL32 1.0 with an older SINT32 0 beside it
    vPutInt(5, 42);
    addPod(1, {row(-1, F_CLEARSTAK, 0)});
    run(1);
    EXPECT_EQ(_xStack.alStack[5], 42);
    vPutInt(1, 1);
    run(1);
    EXPECT_EQ(_xStack.alStack[5], 0);
    EXPECT_FLOAT_EQ(_xStack.afStack[1], 0.0f);
    EXPECT_EQ(_xStack.abLastType[5], dbm::PT_SINT32);  // type bytes stay
}

// ------------------------------------------------------------ breakpoints

class PodBreaks : public PodInterp {
protected:
    ModuleMessage req{};
    int32_t al[BW_COUNT] = {};
    // Sends one console request of seven words, 28 bytes, and reads the answer out of the same
    // buffer, since the handler writes its result words over the request. The last argument, 44,
    // is the queue its answer goes to.
    void request(int32_t lSub, int32_t lPod, int32_t lRow, int32_t lMark = 0) {
        int32_t w[BW_COUNT] = {lSub, 2, lPod, lRow, lMark, 0, 0};
        req = ModuleMessage{};
        req.lType = 3;
        req.uCmd = CMD_UNLOCK_DB | MSG_REPLY;
        req.iReplyId = kOwnQid;
        saltrune::ByteWriter wr(req.abData, sizeof req.abData);
        for (int32_t l : w) wr.i32(l);
        vConsoleBreakpoint(&req, uSendLen(28), 3, 44);
        saltrune::ByteReader r(req.abData, 28);
        for (int32_t& l : al) l = r.i32();
    }
    // Starts the pod through the console request, 8 words or 32 bytes, and not through
    // vProcessPod. Number 2 given here reaches the pod added as 0x4002.
    void consoleRun(int32_t lPod) {
        ModuleMessage m{};
        m.lType = 3;
        m.uCmd = CMD_LOCK_DB | MSG_REPLY;
        saltrune::ByteWriter wr(m.abData, sizeof m.abData);
        for (int32_t l : {kRtu, lPod, 0, 0, 0, 770, lPod, 0}) wr.i32(l);
        vConsolePodRun(&m, uSendLen(32), 3, 44);
    }
    // The base SetUp has to run first, because it resets the pod world that this pod is then added
    // to.
    void SetUp() override {
        PodInterp::SetUp();
        std::vector<Row> rows;
        for (int k = 1; k <= 5; ++k) rows.push_back(row(-1, F_TRACE, 0));
        pPod = addPod(0x4002, rows);
    }
    Pod* pPod = nullptr;
    // Byte 4 of a stored row is its function code. Setting a breakpoint writes a marker over it,
    // so this shows whether the row is marked or restored.
    uint8_t fn(uint32_t uRow) { return pPod->pRow(uRow)[4]; }
};

TEST_F(PodBreaks, SetWritesTheListFileAndStopsBeforeTheRow) {
    // Mark 1 writes 255 into the row and mark 0 writes 254. The real code moves to iSavedFunction,
    // the one place it can be restored from.
    request(BP_SET, 0x4002, 3, 1);
    EXPECT_EQ(fn(3), 255);
    EXPECT_EQ(al[BW_RESULT], -1);
    EXPECT_EQ(axBreaks[0].iSavedFunction, F_TRACE);
    EXPECT_EQ(_fBP_Enabled, 1);
    std::string want = "POD# Row Function   NumBrk Stopped?\n";
    want += "   2,  3,MinMaxAlarm,     0,Running\n";
    // The list has 20 lines, one for each slot. Free slots show pod 0 and row -1, and here only
    // the first one is in use.
    for (int k = 1; k < 20; ++k) want += "   0, -1,          ,     0,Running\n";
    EXPECT_EQ(sFile("/tmp/saltrune/BPs_2_2.txt"), want);
    // The console's answer: 44 bytes, reply queue -1.
    ASSERT_FALSE(port.sent.empty());
    EXPECT_EQ(port.sent.back().iQid, 44);
    EXPECT_EQ(port.sent.back().iReplyId, -1);
    EXPECT_EQ(port.sent.back().payload.size(), 32u);

    // The stop comes before the marked row is executed, so rows 1 and 2 are traced and row 3 is
    // not. The slot then goes from state 0, running, to 1, stopped.
    auto lines = captureDiag("PODT", [&] { consoleRun(2); });
    EXPECT_TRUE(bHas(lines, "BREAK-POINT! POD-2, Row=3 FUNC=150"));
    EXPECT_EQ(rowsVisited(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(axBreaks[0].wState, 1);
    EXPECT_EQ(axBreaks[0].lHits, 1);
    // Still stopped: the next run does not start.
    g_visits.clear();
    consoleRun(2);
    EXPECT_TRUE(g_visits.empty());

    // Clear while stopped: "Clearing"; the next run continues at row 3.
    request(BP_CLEAR, 0x4002, 3);
    // A stopped breakpoint cannot be freed at once, because the run still has to continue from its
    // row. State 2 holds it until that run, which then frees the slot, restores the row's code and
    // turns breakpoint handling off.
    EXPECT_EQ(axBreaks[0].wState, 2);
    // The hit count was 1 after the first stop and has reached 2 by the time this list is written.
    EXPECT_NE(sFile("/tmp/saltrune/BPs_2_2.txt").find("MinMaxAlarm,     2,Clearing\n"), std::string::npos);
    g_visits.clear();
    consoleRun(2);
    EXPECT_EQ(rowsVisited(), (std::vector<uint32_t>{3, 4, 5}));
    EXPECT_EQ(axBreaks[0].iSavedFunction, BP_FREE);
    EXPECT_EQ(fn(3), F_TRACE);
    EXPECT_EQ(_fBP_Enabled, 0);
}

TEST_F(PodBreaks, ClearAndReactivateMarksTheRowAgainAfterTheContinuingRun) {
    request(BP_SET, 0x4002, 3, 0);
    EXPECT_EQ(fn(3), 254);
    consoleRun(2);
    // The request is remembered in wActive, and the row is marked again only after the continuing
    // run. That run can therefore pass row 3 without stopping there at once.
    request(BP_CLEAR_REACTIVATE, 0x4002, 3);
    EXPECT_EQ(_xBP.wActive, 1);
    g_visits.clear();
    consoleRun(2);
    EXPECT_EQ(rowsVisited(), (std::vector<uint32_t>{3, 4, 5}));
    EXPECT_EQ(fn(3), 254);
    EXPECT_EQ(_xBP.wActive, 0);
    // The breakpoint need not come back in the same slot, so the whole table is searched. Exactly
    // one slot may be in use, holding the real code and not the marker 254.
    int iUsed = 0;
    for (const PodBreakpoint& b : axBreaks)
        if (b.iSavedFunction != BP_FREE) {
            ++iUsed;
            EXPECT_EQ(b.iSavedFunction, F_TRACE);
            EXPECT_EQ(b.iRow, 3);
            EXPECT_EQ(b.wPod, 0x4002);
        }
    EXPECT_EQ(iUsed, 1);
    // And the run after that stops there again.
    g_visits.clear();
    consoleRun(2);
    EXPECT_EQ(rowsVisited(), (std::vector<uint32_t>{1, 2}));
}

// No run has stopped at this breakpoint, so there is nothing to continue and it skips the clearing
// state. The answer carries the restored function code, where setting one answered -1.
TEST_F(PodBreaks, ClearOfARunningBreakpointRestoresTheRowAtOnce) {
    request(BP_SET, 0x4002, 4, 1);
    request(BP_CLEAR, 0x4002, 4);
    EXPECT_EQ(al[BW_RESULT], F_TRACE);
    EXPECT_EQ(fn(4), F_TRACE);
    EXPECT_EQ(axBreaks[0].iSavedFunction, BP_FREE);
    EXPECT_EQ(_fBP_Enabled, 0);
}

TEST_F(PodBreaks, ClearAllRestoresEveryMarkedRow) {
    addPod(0x4007, {row(-1, F_TRACE, 0), row(-1, F_TRACE, 0)});
    request(BP_SET, 0x4002, 2, 1);
    request(BP_SET, 0x4007, 2, 1);
    // Row 5 of pod 0x4002 has no breakpoint. The pod and row in this request do not narrow it, and
    // the marks in both pods are removed.
    request(BP_CLEAR_ALL, 0x4002, 5);
    EXPECT_EQ(fn(2), F_TRACE);
    EXPECT_EQ(pFindPod(0x4007)->pRow(2)[4], F_TRACE);
    for (const PodBreakpoint& b : axBreaks) EXPECT_EQ(b.iSavedFunction, BP_FREE);
}

TEST_F(PodBreaks, RefusedSets) {
    addPod(9, {row(-1, F_TRACE, 0)});
    // Row numbers run from 1 to 5 here, and row 0 is refused with the same text as row 6. The
    // missing pod is logged in two forms: 0x4044 is 16452, and 68 is what is left without 0x4000.
    struct Case {
        int32_t lPod, lRow;
        const char* sLog;
    } cases[] = {
        {0x4002, 0, "Row Number 0 is too high"},
        {0x4002, 6, "Row Number 6 is too high"},
        {0x4044, 1, "BreakPoint did not find POD[16452/68]"},
    };
    for (const Case& c : cases) {
        auto lines = captureDiag("PODT", [&] { request(BP_SET, c.lPod, c.lRow, 1); });
        EXPECT_TRUE(bHas(lines, c.sLog)) << c.sLog;
        for (const PodBreakpoint& b : axBreaks) EXPECT_EQ(b.iSavedFunction, BP_FREE) << c.sLog;
    }
    // Pod 9 exists and has a row 1, so this is a refusal of the pod number itself and not a failed
    // search. The row must keep its own code.
    auto lines = captureDiag("PODT", [&] { request(BP_SET, 9, 1, 1); });
    EXPECT_TRUE(bHas(lines, "ERROR: Debug Pod[9]?"));
    EXPECT_EQ(pFindPod(9)->pRow(1)[4], F_TRACE);
}

TEST_F(PodBreaks, MarkedRowWithoutSlotRunsAsUnknownCode) {
    // Writes the marker straight into the row without taking a breakpoint slot, so there is no
    // saved code to run. The row is logged as unsupported and the run goes on with row 3.
    pPod->pRow(2)[4] = 254;
    _fBP_Enabled = 1;
    auto lines = runLogged(0x4002);
    EXPECT_TRUE(bHas(lines, "POD_ERR(2): Unsupported Function 254"));
    EXPECT_EQ(rowsVisited(), (std::vector<uint32_t>{1, 3, 4, 5}));
}

// ------------------------------------------------------------------ dump

TEST_F(PodInterp, DumpLinesAndRefusedPaths) {
    ASSERT_TRUE(bDumpStack("/tmp/saltrune/SPAD_empty.txt"));
    EXPECT_EQ(sFile("/tmp/saltrune/SPAD_empty.txt"), "");  // no slot ever written
    vPutInt(1, -3);
    vPutReal(2, 1.5f);
    vPutText(3, "abc");
    vPutDouble(4, 2.25);
    // 4294967294 is printed as -2, since the dump shows the low 32 bits as a signed integer.
    vPutLong(5, (int64_t{1} << 32) - 2);
    // These two slots are filled by hand to set raw type bytes. Type 1 prints ON or OFF style
    // text, and type 3, which the dump has no name for, falls back to its number and the integer
    // in hex.
    _xStack.abLastType[6] = 1;
    _xStack.alStack[6] = 1;
    _xStack.abLastType[7] = 3;
    _xStack.alStack[7] = 255;
    ASSERT_TRUE(bDumpStack("/tmp/saltrune/SPAD_2_1.txt"));
    const std::string want =
        "ScratchPAD_01        (   -1/SINT-32) = -3\n"
        "ScratchPAD_02        (   -2/REAL-32) = 1.5\n"
        "ScratchPAD_03        (   -3/TEXT256) = abc\n"
        "ScratchPAD_04        (   -4/REAL-64) = 2.25\n"
        "ScratchPAD_05        (   -5/LONG-32) = -2\n"
        "ScratchPAD_06        (   -6/BOOLN-1) = ON\n"
        "ScratchPAD_07        (   -7/? 3 ?) = 0xff\n";
    EXPECT_EQ(sFile("/tmp/saltrune/SPAD_2_1.txt"), want);

    // The link targets lie below the test root but outside tmp/saltrune, so a write that followed
    // a link would leave a file that the checks at the end can find. The file link points at a
    // name that does not exist yet.
    mkdir((sRoot + "/elsewhere").c_str(), 0755);
    ASSERT_EQ(symlink((sRoot + "/elsewhere").c_str(), (sRoot + "/tmp/saltrune/link").c_str()), 0);
    ASSERT_EQ(symlink((sRoot + "/elsewhere/f.txt").c_str(), (sRoot + "/tmp/saltrune/flink.txt").c_str()), 0);
    // The paths cover a parent step, a sibling of the directory, a linked directory, a linked
    // file, a relative path, and a directory whose name merely begins with the permitted one.
    for (const char* s : {"/tmp/saltrune/../x.txt", "/tmp/other.txt", "/tmp/saltrune/link/x.txt",
                          "/tmp/saltrune/flink.txt", "tmp/saltrune/x.txt", "/tmp/saltrunex/y"}) {
        EXPECT_FALSE(bDumpStack(s)) << s;
    }
    struct stat st;
    // A refusal has to leave nothing behind, so a false return alone is not enough: stat must fail
    // for each place a followed link or parent step would have written to.
    EXPECT_NE(stat((sRoot + "/elsewhere/x.txt").c_str(), &st), 0);
    EXPECT_NE(stat((sRoot + "/elsewhere/f.txt").c_str(), &st), 0);
    EXPECT_NE(stat((sRoot + "/tmp/x.txt").c_str(), &st), 0);
}

TEST_F(PodInterp, ConsoleDumpAnswersAlsoForARefusedPath) {
    for (const char* s : {"/tmp/saltrune/SPAD_2_1.txt", "/etc/passwd-pod"}) {
        ModuleMessage m{};
        m.lType = 3;
        m.uCmd = CMD_READ_TYPED | MSG_REPLY;
        saltrune::ByteWriter w(m.abData, sizeof m.abData);
        w.i32(kRtu);
        w.i32(0x8002);
        // The path goes out with its closing zero, so the length passed below is two words, the
        // text and one more byte.
        w.bBytes(s, std::strlen(s) + 1);
        port.sent.clear();
        vConsoleDump(&m, uSendLen(8 + std::strlen(s) + 1), 3, 44);
        // The console gets exactly one answer whether or not the path is accepted, so it is never
        // left waiting for a refused dump.
        ASSERT_EQ(port.sent.size(), 1u) << s;
        EXPECT_EQ(port.sent[0].uCmd, 0x6018u);
        EXPECT_EQ(port.sent[0].iReplyId, _iMyMSQID);
    }
    struct stat st;
    EXPECT_EQ(stat((sRoot + "/tmp/saltrune/SPAD_2_1.txt").c_str(), &st), 0);
}

}  // namespace
