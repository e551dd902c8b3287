// The time functions with a clock of the test's own (UTC as local time):
// slot 0 by each CastAs form, the registers written after the
// destination as the database receives them, the 64-bit store flag, the
// centisecond count over gaps, and the six-register packing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <vector>

#include "diag_capture.hpp"
#include "fn_time.hpp"
#include "pod_model.hpp"
#include "pod_test_port.hpp"
#include "saltrune_test/fake_dbm.hpp"

using namespace saltrune::pod;
using namespace saltrune::dbm;
using pod_test::PodTestPort;

namespace {

// The tests fill a function table, build a row by hand and call the entry for its code directly,
// without the interpreter around it. The clock is a variable that the tests set, so the expected
// dates and counts are exact. A function leaves its main result in slot 0 and sends further values
// as one message to the registers after the destination, which the test port records. Pack Time
// works the other way round: it reads registers from a fake database over message queues and
// builds seconds from them. Slot 0 and the operand must be set before each call.
constexpr uint8_t DELAY = 16, GET_TIME = 65, CENTI = 92, PACK = 100, EPOCH = 142;
constexpr int32_t T0 = 1709622489;  // 2024-03-05 07:08:09 UTC
constexpr int32_t DST = 500;

// The time that the functions see. It stands still until a test assigns a new one.
timespec g_now;
timespec xTestClock() { return g_now; }

// Reads n 32-bit words starting at byte uFrom. The caller must choose n so that uFrom + 4 * n
// stays within the payload.
std::vector<int32_t> vInts(const pod_test::Bytes& p, size_t uFrom, size_t n) {
    std::vector<int32_t> v;
    for (size_t k = 0; k < n; ++k) v.push_back(saltrune::ByteReader(p.data() + uFrom + 4 * k, 4).i32());
    return v;
}

class TimeFunctions : public ::testing::Test {
protected:
    void SetUp() override {
        vOpenCapturedDiagAll("PODTEST");
        setenv("TZ", "UTC", 1);
        // tzset makes the C library take up the changed TZ; the expected local times hold only
        // with UTC.
        tzset();
        pod_test::vResetPodWorld(port_);
        vAddTimeFunctions(table_);
        pfnPodClock = xTestClock;
        // 400 ms past the second, which appears as .4 in the text form and as 400 in the integer
        // forms.
        g_now = {T0, 400'000'000};
        rtu_.lAddress = pod_test::kRtu;
        rtu_.wCategory = 16;
        pod_.wPace = 0;
    }
    // The clock, the port and the 64-bit flag are globals, and left as they are they would reach
    // into the next test; the port would even point to a destroyed object.
    void TearDown() override {
        pfnPodClock = xSavedClock_;
        vSetPodPort(nullptr);
        fUse64Bits = 0;
    }

    // Runs one row and returns its log lines. Slot 0 is left alone, so the caller must put the
    // source there first.
    std::vector<std::string> run(uint8_t code, int32_t lOperand, uint8_t uCast = PT_SINT32, int32_t lDst = DST) {
        uint8_t row[23] = {};
        row[4] = code;
        row[5] = 16;
        row[22] = uCast;
        RowView v{row};
        v.vSetResult(lDst);
        PodRun r;
        r.pRtu = &rtu_;
        r.pPod = &pod_;
        r.pMsg = &msg_;
        r.row = v;
        r.uRow = 7;
        // The operand is written in all four number forms, because a function may read the one
        // that matches the type of its source.
        _xStack.alStack[SLOT_OPERAND] = lOperand;
        _xStack.afStack[SLOT_OPERAND] = static_cast<float>(lOperand);
        _xStack.aFStack[SLOT_OPERAND] = lOperand;
        _xStack.aLStack[SLOT_OPERAND] = lOperand;
        // Starts as EndRun so that the check for Store passes only if the function itself returned
        // it.
        PodEnd end = PodEnd::EndRun;
        auto log = captureDiag("PODTEST", [&] { end = table_[code](r); });
        EXPECT_EQ(end, PodEnd::Store);
        return log;
    }
    static bool bLogged(const std::vector<std::string>& log, const std::string& s) {
        for (const auto& l : log)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }

    PodTestPort port_;
    PodFunction table_[256] = {};
    PodRtu rtu_;
    Pod pod_;
    ModuleMessage msg_{};
    // Initialised when the fixture is built, before SetUp puts the test clock in place, so it
    // holds the original one.
    PodClock xSavedClock_ = pfnPodClock;
};

// Each CastAs form: slot 0 and the one write after the destination, as
// the database receives it (RTU, block, values, end block).
TEST_F(TimeFunctions, GetTimeByCastAs) {
    struct Case {
        const char* name;
        uint8_t cast;
        int32_t dst;
        uint8_t wantType;
        std::string wantText;  // STRING-256 result
        double wantValue;      // numeric result
        int32_t writeAt;       // 0: nothing written
        std::vector<int32_t> words;  // values written, as 32-bit words
        size_t sendLen;              // bytes after the type word
    };
    // Gives the bits of a float as a 32-bit word, for comparison with the words of the message.
    const auto f = [](float x) {
        int32_t w;
        std::memcpy(&w, &x, 4);
        return w;
    };
    // The REAL32 form packs the date as 240305 and the time as 70809, that is 07:08:09 without its
    // leading zero. The SINT16 and UINT24 forms keep the year in slot 0 and send month, day, hour,
    // minute, second and milliseconds. A negative destination is a stack slot, and for the SINT16
    // form nothing is sent then.
    const std::vector<Case> cases = {
        {"text", PT_STRING256, DST, PT_STRING256, "20240305-070809.4", 0, 0, {}, 0},
        {"LONG64 is text too", PT_LONG64, DST, PT_STRING256, "20240305-070809.4", 0, 0, {}, 0},
        {"REAL32 date and time", PT_REAL32, DST, PT_REAL32, "", 240305.0, DST + 1, {f(70809.0f)}, 36},
        {"SINT32 seconds and ms", PT_SINT32, DST, PT_SINT32, "", T0, DST + 1, {400}, 36},
        {"UINT32 seconds only", PT_UINT32, DST, PT_SINT32, "", T0, 0, {}, 0},
        {"SINT16 year and six", PT_SINT16, DST, PT_SINT32, "", 2024, DST + 1, {3, 5, 7, 8, 9, 400}, 56},
        {"UINT24 year and six", PT_UINT24, DST, PT_SINT32, "", 2024, DST + 1, {3, 5, 7, 8, 9, 400}, 56},
        {"SINT16 to a slot writes nothing", PT_SINT16, -2, PT_SINT32, "", 2024, 0, {}, 0},
    };
    for (const Case& c : cases) {
        // Each case must see only its own messages.
        port_.sent.clear();
        vPutInt(0, 0);
        run(GET_TIME, 0, c.cast, c.dst);
        ASSERT_EQ(_xStack.fLastType, c.wantType) << c.name;
        if (c.wantType == PT_STRING256) EXPECT_EQ(std::string(_xStack.aSStack[0]), c.wantText) << c.name;
        else if (c.wantType == PT_REAL32) EXPECT_EQ(_xStack.afStack[0], float(c.wantValue)) << c.name;
        else EXPECT_EQ(_xStack.alStack[0], int32_t(c.wantValue)) << c.name;
        const auto w = port_.writes();
        if (c.writeAt == 0) {
            EXPECT_TRUE(w.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(w.size(), 1u) << c.name;
        EXPECT_EQ(w[0].lType, MT_POD_DBM);
        EXPECT_EQ(w[0].iReplyId, -1) << c.name;
        const size_t n = c.words.size();
        std::vector<int32_t> want = {pod_test::kRtu, c.writeAt, int32_t(n)};
        want.insert(want.end(), c.words.begin(), c.words.end());
        want.push_back(0);
        want.push_back(0);
        EXPECT_EQ(vInts(w[0].payload, 0, want.size()), want) << c.name;
        // One value makes 6 words with the address, start, count and two closing zeros, 24 bytes,
        // and 12 more give 36. Six values make 11 words, 44 + 12 = 56.
        EXPECT_EQ(w[0].payload.size() + 12, c.sendLen) << c.name;
        EXPECT_EQ(fUse64Bits, 0) << c.name;
    }
}

TEST_F(TimeFunctions, GetTimeRealToASlotAndRefusedCasts) {
    vPutInt(0, 0);
    // With slot 3 as destination the time of day goes to the slot behind it, 4, instead of into a
    // message.
    run(GET_TIME, 0, PT_REAL32, -3);
    EXPECT_EQ(_xStack.afStack[4], 70809.0f);
    EXPECT_EQ(_xStack.abLastType[4], PT_REAL32);
    EXPECT_TRUE(port_.writes().empty());

    // A text as source shows that a refused cast leaves the type alone, although the seconds have
    // already been put in the integer of slot 0.
    vPutText(0, "x");
    const auto log = run(GET_TIME, 0, PT_UINT8);
    EXPECT_TRUE(bLogged(log, "POD_ERR: LastType = 12? "));
    EXPECT_EQ(_xStack.fLastType, PT_STRING256);
    EXPECT_EQ(_xStack.alStack[0], T0);

    // A failed send is only logged; slot 0 still receives the year.
    port_.vFailSends(true);
    vPutInt(0, 0);
    EXPECT_TRUE(bLogged(run(GET_TIME, 0, PT_SINT16), "POD_GET_TIME(7) msgsnd() "));
    EXPECT_EQ(_xStack.alStack[0], 2024);
}

// The 64-bit form: the next store goes out as 8 bytes (the interpreter's
// store reads the flag and slot 41).
TEST_F(TimeFunctions, GetTimeSixtyFourBitForm) {
    vPutInt(0, 0);
    // An operand of 64 asks for the 64-bit form. The function then overwrites the operand slot
    // with the 400 ms, while register 501 still gets them as an ordinary 32-bit value.
    run(GET_TIME, 64, PT_SINT32);
    EXPECT_EQ(fUse64Bits, 0x41);
    EXPECT_EQ(_xStack.alStack[SLOT_OPERAND], 400);
    ASSERT_EQ(port_.writes().size(), 1u);
    EXPECT_EQ(vInts(port_.writes()[0].payload, 0, 4), (std::vector<int32_t>{pod_test::kRtu, DST + 1, 1, 400}));

    port_.sent.clear();
    // run() does not clear the flag, so without this the next check could pass on the value of the
    // previous call.
    fUse64Bits = 0;
    vPutInt(0, 0);
    run(GET_TIME, 64, PT_REAL32);
    EXPECT_EQ(fUse64Bits, 1);
    const auto w = port_.writes();
    ASSERT_EQ(w.size(), 1u);
    // The time travels as an 8-byte real here: 12 bytes before it, 8 for the value and 8 at the
    // end make 28, and 12 more give 40.
    EXPECT_EQ(w[0].payload.size() + 12, 40u);
    EXPECT_EQ(saltrune::ByteReader(w[0].payload.data() + 12, 8).f64(), 70809.0);

    // A stack destination has no 64-bit form.
    fUse64Bits = 0;
    vPutInt(0, 0);
    run(GET_TIME, 64, PT_SINT32, -1);
    EXPECT_EQ(fUse64Bits, 0);
}

TEST_F(TimeFunctions, CentiSecondsSkipGapsAndClocksSetBack) {
    // The last time and the count are globals that carry over from call to call, so the test has
    // to start them from zero.
    xOldTimeVal = {};
    ul_cSecond = 0;
    struct Step {
        const char* name;
        timespec at;
        int32_t want;
    };
    // From .9 to 3.4 seconds is 2.5 s, or 250. Going back adds nothing but still moves the
    // reference, otherwise the next 10 ms would not count as 1. Two hours, from T0 - 57 to T0 +
    // 7143, are a gap and are skipped, while exactly 3600 s still count: 251 + 360000 = 360251.
    const std::vector<Step> steps = {
        {"first call", {T0, 900'000'000}, 0},
        {"2.5 s later, borrowing", {T0 + 3, 400'000'000}, 250},
        {"clock set back a minute", {T0 - 57, 400'000'000}, 250},
        {"10 ms", {T0 - 57, 410'000'000}, 251},
        {"two hours", {T0 + 7143, 410'000'000}, 251},
        {"one hour exactly", {T0 + 10743, 410'000'000}, 360251},
    };
    for (const Step& s : steps) {
        g_now = s.at;
        // A text in slot 0 shows that the function sets the type to SINT32 itself.
        vPutText(0, "x");
        run(CENTI, 0);
        EXPECT_EQ(_xStack.fLastType, PT_SINT32) << s.name;
        EXPECT_EQ(_xStack.alStack[0], s.want) << s.name;
    }
}

TEST_F(TimeFunctions, EpochToDate) {
    vPutInt(0, 0);
    // With an operand of 1 the source seconds become a text, and 0 gives the first second of the
    // epoch.
    run(EPOCH, 1, PT_STRING256);
    EXPECT_EQ(std::string(_xStack.aSStack[0]), "1970-01-01-00:00:00");

    // A REAL32 source is refused: the result is -1 as SINT32, even though a text was asked for.
    vPutReal(0, 5.0f);
    run(EPOCH, 1, PT_STRING256);
    EXPECT_EQ(_xStack.fLastType, PT_SINT32);
    EXPECT_EQ(_xStack.alStack[0], -1);

    port_.sent.clear();
    vPutInt(0, T0);
    run(EPOCH, 0, PT_SINT32);
    EXPECT_EQ(_xStack.alStack[0], 2024);
    const auto w = port_.writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(vInts(w[0].payload, 0, 10), (std::vector<int32_t>{pod_test::kRtu, DST + 1, 5, 3, 5, 7, 8, 9, 0, 0}));
    // Five values make 10 words, 40 bytes, and 12 more give 52. The year is not among them, as it
    // stays in slot 0.
    EXPECT_EQ(w[0].payload.size() + 12, 52u);

    port_.sent.clear();
    vPutInt(0, T0);
    // A stack slot as destination keeps the year in slot 0 but sends no month to second.
    run(EPOCH, 0, PT_SINT32, -1);
    EXPECT_EQ(_xStack.alStack[0], 2024);
    EXPECT_TRUE(port_.writes().empty());
}

// The pause goes through the pod port; fractions of a millisecond count
// as one more, and a zero enable or delay does not pause.
TEST_F(TimeFunctions, DelayByType) {
    struct Case {
        const char* name;
        uint8_t type;
        double src;
        double op;
        std::vector<int> sleeps;
        const char* log;
    };
    // The rounding depends on the type: 2.5 pauses 3 ms as REAL32 but 2 ms as REAL64. A text
    // source is refused with a message and does not pause, although its text is 1.
    const std::vector<Case> cases = {
        {"SINT32", PT_SINT32, 1, 25, {25}, nullptr},
        {"SINT32 disabled", PT_SINT32, 0, 25, {}, nullptr},
        {"SINT32 zero delay", PT_SINT32, 1, 0, {}, nullptr},
        {"REAL32 fraction", PT_REAL32, 1, 2.5, {3}, nullptr},
        {"REAL64 whole ms", PT_REAL64, 1, 2.5, {2}, nullptr},
        {"LONG64", PT_LONG64, 1, 4, {4}, nullptr},
        {"text", PT_STRING256, 0, 4, {}, "POD_ERR(7): DELAY_MS Strings?"},
    };
    for (const Case& c : cases) {
        port_.sleeps.clear();
        switch (c.type) {
        case PT_REAL32: vPutReal(0, float(c.src)); break;
        case PT_REAL64: vPutDouble(0, c.src); break;
        case PT_LONG64: vPutLong(0, int64_t(c.src)); break;
        case PT_STRING256: vPutText(0, "1"); break;
        default: vPutInt(0, int32_t(c.src));
        }
        uint8_t row[23] = {};
        // Only the code is set in the row; cast and destination remain zero. The call is made here
        // and not through run(), so its return value is not checked.
        row[4] = DELAY;
        PodRun r;
        r.pRtu = &rtu_;
        r.pPod = &pod_;
        r.row.p = row;
        r.uRow = 7;
        // The integer forms lose the fraction of 2.5, so the expected 3 can only come from the
        // REAL32 form.
        _xStack.alStack[SLOT_OPERAND] = int32_t(c.op);
        _xStack.afStack[SLOT_OPERAND] = float(c.op);
        _xStack.aFStack[SLOT_OPERAND] = c.op;
        _xStack.aLStack[SLOT_OPERAND] = int64_t(c.op);
        auto log = captureDiag("PODTEST", [&] { table_[DELAY](r); });
        EXPECT_EQ(port_.sleeps, c.sleeps) << c.name;
        if (c.log) {
            EXPECT_TRUE(bLogged(log, c.log)) << c.name;
        }
    }
}

// Pack Time reads its six registers from the channel's database.
class PackTime : public ::testing::Test {
protected:
    void SetUp() override {
        vOpenCapturedDiagAll("PODTEST");
        setenv("TZ", "UTC", 1);
        tzset();
        // A private queue receives the database's answers, so tests running side by side do not
        // take each other's messages.
        iOwn_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(iOwn_, 0);
        // The functions find both queues through these globals: their own for the answers and the
        // fake database's for the requests.
        _iMyMSQID = iOwn_;
        _iDbmMSQID = dbm_.iQid;
        dbm_.vStrictAddresses();
        vAddTimeFunctions(table_);
        rtu_.lAddress = 4;
    }
    // A System V queue outlives the process, so it has to be removed explicitly.
    void TearDown() override { msgctl(iOwn_, IPC_RMID, nullptr); }

    // Puts one value in each register from 300 on. REAL32 values keep their float bits, the other
    // types get the whole number in the first four bytes, and a text register needs its full 32
    // bytes.
    void vRegs(uint32_t t, const std::vector<float>& v) {
        for (size_t k = 0; k < v.size(); ++k) {
            saltrune_test::Bytes b(t == PT_STRING32 ? 32 : 4, 0);
            if (t == PT_REAL32) std::memcpy(b.data(), &v[k], 4);
            else saltrune::ByteWriter(b.data(), 4).i32(int32_t(v[k]));
            dbm_.vSetPoint(300 + int32_t(k), t, b);
        }
    }
    // The source in slot 0 is the enable, and the operand is the first of the six registers.
    std::vector<std::string> run(int32_t lSource, int32_t lBlock = 300) {
        uint8_t row[23] = {};
        row[4] = PACK;
        PodRun r;
        r.pRtu = &rtu_;
        r.pMsg = &msg_;
        r.row.p = row;
        r.uRow = 7;
        vPutInt(0, lSource);
        _xStack.alStack[SLOT_OPERAND] = lBlock;
        return captureDiag("PODTEST", [&] { table_[PACK](r); });
    }

    saltrune_test::FakeDbm dbm_;
    int iOwn_ = -1;
    PodFunction table_[256] = {};
    PodRtu rtu_;
    ModuleMessage msg_{};
};

TEST_F(PackTime, SixRegistersAsIntegersOrReals) {
    vRegs(PT_SINT16, {24, 3, 5, 7, 8, 9});
    run(1);
    EXPECT_EQ(_xStack.alStack[0], T0);

    // The seconds of 9.9 are cut to 9, not rounded, so the result is the same as with integers.
    vRegs(PT_REAL32, {24.0f, 3.0f, 5.0f, 7.0f, 8.0f, 9.9f});
    run(1);
    EXPECT_EQ(_xStack.alStack[0], T0);

    vRegs(PT_UINT32, {24, 13, 5, 7, 8, 9});  // month 13 carries into the next year
    run(1);
    EXPECT_EQ(_xStack.alStack[0], 1736060889);  // 2025-01-05 07:08:09

    run(0);  // not enabled
    EXPECT_EQ(_xStack.alStack[0], 0);
}

// The source 5 differs from both a packed time and the 0 of a disabled row, so finding it again
// proves that the row changed nothing.
TEST_F(PackTime, RefusalsLeaveTheSource) {
    vRegs(PT_STRING32, {24, 3, 5, 7, 8, 9});
    const auto log = run(5);
    EXPECT_EQ(_xStack.alStack[0], 5);
    bool seen = false;
    for (const auto& l : log) seen = seen || l.find("PACKTIME(7) Unsupported type 11") != std::string::npos;
    EXPECT_TRUE(seen);

    // A block the database does not hold: refused, the source passes.
    run(5, 900);
    EXPECT_EQ(_xStack.alStack[0], 5);
}

}  // namespace
