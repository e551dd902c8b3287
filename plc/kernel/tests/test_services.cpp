// The debugger services, bytes in and bytes out, on an assembled image
// (services_images.py): booleans DI 1 (input), DO 2 (output), FLAG 3;
// analogs AI 1 (input), AO 2 (output), CNT 3 = 0x11223344, NEG 4 = -2,
// TICKS 5, ONE 6; timers T1 1 = 1500 ms,
// T2 2; messages MO 1 (output, "hi", capacity 10), TXT 2 ("hello"), BIG 3
// (255 x "x"), SHORT 4 (capacity 3); resources FIRST "abcd", BLOB 0..199
// and a 19-letter name holding "z".
#include <cstring>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kernel_fixture.hpp"
#include "saltrune_test/hex.hpp"
#include "services.hpp"
#include "spaces.hpp"

using namespace saltrune::plc;
using saltrune::plc::test::KernelFixture;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes xHex(std::string_view s) { return saltrune_test::hex(s); }
std::string sHex(const Bytes& v) { return saltrune_test::spacedHex(v); }

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes xText(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Case {
    const char* sWhat;
    const char* sRequest;
    const char* sAnswer;
};

class Services : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        ASSERT_EQ(uStart("services.img"), 0);
    }

    Bytes xServe(const Bytes& request) {
        std::array<uint8_t, LINK_BUFFER> a{};
        size_t n = srv_dsp(*k, request, a);
        EXPECT_LE(n, 3 + SRV_DATA_MAX);
        return Bytes(a.begin(), a.begin() + std::min(n, a.size()));
    }
    std::string sServe(std::string_view sRequest) { return sHex(xServe(xHex(sRequest))); }

    void vRunTable(std::initializer_list<Case> cases) {
        for (const Case& c : cases) EXPECT_EQ(sServe(c.sRequest), sHex(xHex(c.sAnswer))) << c.sWhat;
    }

    // Every call of the I/O hooks, as "drive 1 2", "lock 2 1", "unlock 4 1".
    void vRecordIo() {
        k->parts.outDrive = [this](uint8_t t, uint16_t n) { vLog("drive", t, n); };
        k->parts.lock = [this](uint8_t t, uint16_t n) { vLog("lock", t, n); };
        k->parts.unlock = [this](uint8_t t, uint16_t n) { vLog("unlock", t, n); };
    }
    void vLog(const char* s, uint8_t t, uint16_t n) {
        calls.push_back(std::string(s) + " " + std::to_string(t) + " " + std::to_string(n));
    }

    std::vector<std::string> calls;
};

// ---- reading objects ----

TEST_F(Services, ShortFormReadsAnswerKindAndValueHighByteFirst) {
    vRunTable({
        {"boolean, analog, message", "50 03  10 03 00  20 03 00  40 02 00",
         "50 00 00 AB CD 03  01 01  02 11 22 33 44  04 05 68 65 6C 6C 6F 00"},
        {"negative analog and a timer in ms", "50 02  20 04 01  30 01 00",
         "50 00 00 AB CD 02  02 FF FF FF FE  03 00 00 05 DC"},
        {"empty message", "50 01  40 04 00", "50 00 00 AB CD 01  04 00 00"},
        {"unlisted kinds answer one 0 byte each and count", "50 03  60 01 00  00 01 00  E0 01 00",
         "50 00 00 AB CD 03 00 00 00"},
        {"numbers beyond their kind's count are no objects",
         "50 07  10 04 00  10 00 00  20 07 00  30 03 00  40 05 00  50 09 00  80 01 00",
         "50 00 00 AB CD 07 00 00 00 00 00 00 00"},
        {"a program that is no chart reads as inactive", "50 01  50 01 00", "50 00 00 AB CD 01 05 04"},
        {"zero items", "50 00", "50 00 00 AB CD 00"},
    });
}

TEST_F(Services, LongFormReadsTakeTheWholeNumberAndReportLocks) {
    k->parts.isLocked = [](uint8_t t, uint16_t n) {
        return (t == OBJ_BOO && (n == 2 || n == 3)) || (t == OBJ_ANA && n == 1) || (t == OBJ_MSG && n == 1);
    };
    k->vSetBoo(2, 1);
    vRunTable({
        {"four kinds", "55 04  00 03 00 01  00 03 00 02  00 01 00 03  00 02 00 04",
         "55 00 00 AB CD 04  01 01  02 11 22 33 44  03 00 00 05 DC  04 05 68 65 6C 6C 6F 00"},
        {"locked I/O variables carry 0x80 when asked",
         "55 04  00 02 01 01  00 01 01 02  00 01 01 04  00 02 00 01",
         "55 00 00 AB CD 04  81 01  82 00 00 00 00  84 02 68 69 00  01 01"},
        {"an internal variable is never reported locked", "55 01  00 03 01 01", "55 00 00 AB CD 01 01 01"},
        {"a number above 4095 is not taken modulo", "55 01  10 03 00 01", "55 00 00 AB CD 01 00"},
        {"error queue entry", "55 01  00 00 00 0F", "55 00 00 AB CD 01  0F 00 00 00 00"},
    });
}

// The user function and block pump.img names, provided here.
void USP_nothing(ArgWord*) {}
UspRoutine uspdef_arcreate(char* p) {
    std::strcpy(p, "ARCREATE");
    return USP_nothing;
}
void FBACT_nothing(uint16_t, uint8_t*, const void*) {}
uint32_t FBINIT_two(uint16_t) { return 2; }
FblAction fbldef_ton(char* p, FblInit* pInit, FblRead*) {
    std::strcpy(p, "TON");
    *pInit = FBINIT_two;
    return FBACT_nothing;
}
const UspRegistrar PUMP_USPDEF[] = {uspdef_arcreate, nullptr};
const FblRegistrar PUMP_FBLSTD[] = {nullptr};
const FblRegistrar PUMP_FBLDEF[] = {fbldef_ton, nullptr};

TEST_F(Services, ChartObjectsComeFromTheChartEngine) {
    k.reset();
    k = std::make_unique<Kernel>();
    k->binding.vSetRegistrars(PUMP_USPDEF, PUMP_FBLSTD, PUMP_FBLDEF);
    ASSERT_EQ(uStart("pump.img"), 0);
    ASSERT_GE(k->image.NB_PROG, 4);
    ASSERT_GE(k->image.NB_STEP, 2u);
    ASSERT_GE(k->image.NB_TRANS, 2u);
    k->parts.programStatus = [](uint8_t p) { return uint8_t(p - 1); };
    k->parts.stepActive = [](uint16_t s) { return uint8_t(s == 2); };
    k->parts.breakpointType = [](uint16_t id) {
        return uint8_t(id == 0x7001 ? 1 : id == 0x7002 ? 2 : id == 0x8002 ? 3 : id == 0x8001 ? 1 : 0);
    };
    vRunTable({
        {"inactive, active, frozen, other", "50 04  50 01 00  50 02 00  50 03 00  50 04 00",
         "50 00 00 AB CD 04  05 04  05 02  05 06  05 FF"},
        {"program number taken as its low byte", "50 01  51 01 00", "50 00 00 AB CD 01 05 04"},
        {"steps with entry and exit breakpoints", "50 02  70 01 00  70 02 00", "50 00 00 AB CD 02  07 80  07 41"},
        {"transition breakpoints only of type 3", "50 02  80 01 00  80 02 00", "50 00 00 AB CD 02  08 00  08 80"},
    });
}

TEST_F(Services, ErrorObjectsTakeTheOldestEntry) {
    sys_err(KER_OVERRUN, 0x1234);
    sys_err(KER_DIV_ZERO, 7);
    EXPECT_EQ(sServe("50 03  F0 00 00  F0 00 00  F0 00 00"),
              sHex(xHex("50 00 00 AB CD 03  0F 00 3E 12 34  0F 00 40 00 07  0F 00 00 00 00")));
}

TEST_F(Services, ReadListsStopBeforeTheAnswerAreaRunsOut) {
    // Three full 255-byte messages take 774 bytes; the fourth no longer fits
    // and reads as empty, as do the next, until 4 bytes are left.
    Bytes req{SRV_READ, 100};
    for (int i = 0; i < 100; ++i) req = req + xHex("40 03 00");
    Bytes a = xServe(req);
    ASSERT_EQ(a.size(), 3u + SRV_DATA_MAX - 4);
    EXPECT_EQ(a[5], 83);
    for (size_t i = 0; i < 3; ++i) {
        size_t at = 6 + 258 * i;
        EXPECT_EQ(a[at], 4);
        EXPECT_EQ(a[at + 1], 255);
        EXPECT_EQ(a[at + 2], 'x');
        EXPECT_EQ(a[at + 257], 0);
    }
    for (size_t at = 6 + 3 * 258; at < a.size(); at += 3)
        EXPECT_EQ(sHex({a.begin() + at, a.begin() + at + 3}), "04 00 00") << at;

    // 203 analogs of 5 bytes leave 3 bytes free: the answer is 1021 data
    // bytes and never more.
    req = {SRV_READ_LONG, 255};
    for (int i = 0; i < 255; ++i) req = req + xHex("00 03 00 02");
    a = xServe(req);
    ASSERT_EQ(a.size(), 3u + 3 + 203 * 5);
    EXPECT_EQ(a[5], 203);
    EXPECT_EQ(sHex({a.end() - 5, a.end()}), "02 11 22 33 44");
}

// ---- writing one variable ----

TEST_F(Services, SingleWritesChangeTheVariableAndDriveOnlyInMode3) {
    vRecordIo();
    vRunTable({
        {"boolean mode 0", "19 00 02 00 00 01", "19 00 00"},
        {"analog with a kind in the id, mode 3", "1A 20 02 03 00 DE AD BE EF", "1A 00 00"},
        {"internal boolean mode 3 has no channel", "19 00 03 03 00 00", "19 00 00"},
        {"timer", "1B 30 02 00 00 00 00 27 10", "1B 00 00"},
        {"message mode 3", "1C 40 01 03 00 03 61 62 63", "1C 00 00"},
        {"message cut at its capacity", "1C 00 04 00 00 05 61 62 63 64 65", "1C 00 00"},
    });
    EXPECT_EQ(k->uBoo(2), 1);
    EXPECT_EQ(uint32_t(k->lAna(2)), 0xDEADBEEFu);
    EXPECT_EQ(k->uBoo(3), 0);
    EXPECT_EQ(k->timers.tmr_read(2), 10000u);
    EXPECT_EQ(k->messages.sText(1), "abc");
    EXPECT_EQ(k->messages.sText(4), "abc");
    EXPECT_EQ(calls, (std::vector<std::string>{"drive 2 2", "drive 4 1"}));
}

TEST_F(Services, SingleWritesOutsideTheVariablesOrCutShortAreRefused) {
    vRunTable({
        {"boolean 4 of 3", "19 00 04 00 00 01", "19 00 01"},
        {"analog 0", "1A 00 00 00 00 00 00 00 01", "1A 00 01"},
        {"timer 3 of 2", "1B 00 03 00 00 00 00 00 01", "1B 00 01"},
        {"message 5 of 4", "1C 00 05 00 00 01 41", "1C 00 01"},
        {"boolean without its value", "19 00 02 00 00", "19 00 01"},
        {"analog with three value bytes", "1A 00 03 00 00 01 02 03", "1A 00 01"},
        {"message shorter than its length", "1C 00 02 00 00 05 61 62", "1C 00 01"},
        {"no parameters", "19", "19 00 01"},
    });
    EXPECT_EQ(k->uBoo(2), 0);
    EXPECT_EQ(k->lAna(3), 0x11223344);
    EXPECT_EQ(k->messages.sText(2), "hello");
}

TEST_F(Services, TimerStartAndStopAnswerTheTimersResult) {
    vRunTable({
        {"start", "1E 00 30 01", "1E 00 00"},
        {"start a running timer", "1E 00 30 01", "1E 00 FF"},
        {"stop", "1F 00 30 01", "1F 00 00"},
        {"stop a stopped timer", "1F 00 30 01", "1F 00 FF"},
        {"no such timer", "1E 00 30 09", "1E 00 FF"},
        {"cut short", "1E 00 30", "1E 00 01"},
    });
    EXPECT_FALSE(k->timers.bRunning(1));
    EXPECT_EQ(k->timers.tmr_read(1), 1500u);
}

// ---- writing object lists ----

TEST_F(Services, ShortFormListWritesDriveForAnyNonZeroMode) {
    vRecordIo();
    EXPECT_EQ(sServe("53 04  10 02 00 01  20 02 05 00 00 00 64  60 01 00  40 01 00 02 6F 6B 00"), "53 00 00");
    EXPECT_EQ(k->uBoo(2), 1);
    EXPECT_EQ(k->lAna(2), 100);
    EXPECT_EQ(k->messages.sText(1), "ok");
    EXPECT_EQ(calls, (std::vector<std::string>{"drive 2 2"}));
    // An item beyond its kind's count is skipped, the next still written.
    EXPECT_EQ(sServe("53 02  10 09 00 01  20 03 00 00 00 00 05"), "53 00 00");
    EXPECT_EQ(k->lAna(3), 5);
}

TEST_F(Services, LongFormListWritesFollowTheirMode) {
    vRecordIo();
    struct Row {
        uint8_t uMode;
        uint8_t uValue;
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        {0, 1, {}},
        {2, 1, {}},
        {3, 1, {"drive 1 2"}},
        {4, 0, {"lock 1 2"}},
        {5, 0, {"unlock 1 2"}},
        {6, 1, {"lock 1 2"}},
        {7, 1, {"lock 1 2", "drive 1 2"}},
        {8, 1, {}},
    };
    for (const Row& r : rows) {
        k->vSetBoo(2, 0);
        calls.clear();
        Bytes req{SRV_WRITE_LONG, 1, 0, 2, r.uMode, OBJ_BOO, 1};
        EXPECT_EQ(sHex(xServe(req)), "56 00 00") << "mode " << int(r.uMode);
        EXPECT_EQ(k->uBoo(2), r.uValue) << "mode " << int(r.uMode);
        EXPECT_EQ(calls, r.calls) << "mode " << int(r.uMode);
    }
    // Only I/O variables lock or drive; the internal one is just written.
    calls.clear();
    EXPECT_EQ(sServe("56 02  00 03 07 01 00  00 06 07 02 00 00 00 09"), "56 00 00");
    EXPECT_EQ(k->uBoo(3), 0);
    EXPECT_EQ(k->lAna(6), 9);
    EXPECT_TRUE(calls.empty());
    // The long number is all 16 bits: 0x1002 is no boolean.
    k->vSetBoo(2, 0);
    EXPECT_EQ(sServe("56 01  10 02 00 01 01"), "56 00 00");
    EXPECT_EQ(k->uBoo(2), 0);
}

TEST_F(Services, LongFormTimerModesStartStopAndWrite) {
    struct Row {
        const char* sRequest;
        bool bRunning;
        uint32_t uValue;
    };
    const Row rows[] = {
        {"56 01  00 02 08 03 00 00 13 88", true, 0},
        {"56 01  00 02 09 03 00 00 13 88", false, 0},
        {"56 01  00 02 0A 03 00 00 13 88", true, 5000},
        {"56 01  00 02 0B 03 00 00 1B 58", false, 7000},
        {"56 01  00 02 00 03 00 00 00 2A", false, 42},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(sServe(r.sRequest), "56 00 00") << r.sRequest;
        EXPECT_EQ(k->timers.bRunning(2), r.bRunning) << r.sRequest;
        EXPECT_EQ(k->timers.tmr_read(2), r.uValue) << r.sRequest;
    }
}

TEST_F(Services, ListsCutShortChangeNothing) {
    vRunTable({
        {"second item without its value", "53 02  10 02 00 01  20 03 00 00 00", "53 00 01"},
        {"message without its terminator", "56 01  00 02 00 04 02 6F 6B", "56 00 01"},
        {"count above the items", "56 02  00 02 00 01 01", "56 00 01"},
        {"no count", "53", "53 00 01"},
        {"read item cut", "50 02  10 03 00  10", "50 00 01"},
        {"long read item cut", "55 01  00 03 00", "55 00 01"},
        {"read without count", "50", "50 00 01"},
    });
    EXPECT_EQ(k->uBoo(2), 0);
    EXPECT_EQ(k->lAna(3), 0x11223344);
    EXPECT_EQ(k->messages.sText(2), "hello");
}

// ---- run modes and cycle time ----

TEST_F(Services, HoldResumeAndOneCycleFollowTheRunMode) {
    struct Row {
        uint8_t uMode, uFlag, uCode, uStatus, uNewMode, uNewFlag;
    };
    const Row rows[] = {
        {RUN_CYCLING, 1, SRV_HOLD, 0, RUN_HELD, 1},
        {RUN_HALTED, 0, SRV_HOLD, 0, RUN_HELD, 0},
        {RUN_HELD, 1, SRV_RESUME, 0, RUN_CYCLING, 0},
        {RUN_CYCLING, 1, SRV_RESUME, 1, RUN_CYCLING, 0},
        {RUN_ONE_CYCLE, 0, SRV_RESUME, 1, RUN_ONE_CYCLE, 0},
        {RUN_HALTED, 1, SRV_RESUME, 1, RUN_HALTED, 0},
        {RUN_HELD, 1, SRV_ONE_CYCLE, 0, RUN_ONE_CYCLE, 0},
        {RUN_CYCLING, 1, SRV_ONE_CYCLE, 1, RUN_CYCLING, 0},
        {RUN_ONE_CYCLE, 0, SRV_ONE_CYCLE, 1, RUN_ONE_CYCLE, 0},
    };
    for (const Row& r : rows) {
        k->SYST->uRunMode = r.uMode;
        k->SYST->uBreakpoint = r.uFlag;
        Bytes a = xServe({r.uCode});
        std::string sRow = std::to_string(r.uMode) + "/" + std::to_string(r.uCode);
        EXPECT_EQ(sHex(a), sHex({r.uCode, 0, r.uStatus})) << sRow;
        EXPECT_EQ(k->SYST->uRunMode, r.uNewMode) << sRow;
        EXPECT_EQ(k->SYST->uBreakpoint, r.uNewFlag) << sRow;
    }
}

TEST_F(Services, OneCycleRunsTheProgramsOnceThenHolds) {
    int iRuns = 0;
    k->parts.chartsCycle = [&iRuns] { ++iRuns; };
    EXPECT_EQ(sServe("20"), "20 00 00");
    k->kal_exec();
    k->kal_exec();
    EXPECT_EQ(iRuns, 0);
    EXPECT_EQ(sServe("22"), "22 00 00");
    k->kal_exec();
    k->kal_exec();
    EXPECT_EQ(iRuns, 1);
    EXPECT_EQ(k->SYST->uRunMode, RUN_HELD);
    EXPECT_EQ(sServe("21"), "21 00 00");
    k->kal_exec();
    k->kal_exec();
    EXPECT_EQ(iRuns, 3);
}

TEST_F(Services, CycleFiguresAndCycleTime) {
    k->kal_exec();
    k->kal_exec();
    k->kal_exec();
    EXPECT_EQ(k->SYST->xCycle.uCycles, 3u);
    CycleFigures& f = k->SYST->xCycle;
    f.uTarget = 100;
    f.uLast = 7;
    f.uLongest = 0x01020304;
    f.uOverruns = 3;
    EXPECT_EQ(sServe("2C"), sHex(xHex("2C 00 00  00 00 00 64  00 00 00 07  01 02 03 04  00 00 00 03")));
    EXPECT_EQ(sServe("2B 00 00 01 F4"), "2B 00 00");
    EXPECT_EQ(f.uTarget, 500u);
    EXPECT_EQ(f.uCycles, 0u);
    EXPECT_EQ(sServe("2C"), sHex(xHex("2C 00 00  00 00 01 F4  00 00 00 00  00 00 00 00  00 00 00 00")));
    EXPECT_EQ(sServe("2B 00 00 01"), "2B 00 01");
    EXPECT_EQ(f.uTarget, 500u);
}

// ---- errors, application, spaces ----

TEST_F(Services, ReadErrorTakesOneEntryInSixBytes) {
    sys_err(KER_CONVERSION, 7);
    vRunTable({
        {"an entry", "35", "35 00 00  00 0E 00 07 00 00"},
        {"empty queue", "35", "35 00 00  00 00 00 00 00 00"},
    });
}

TEST_F(Services, LinkApplicationOnlyFromTheEmptyState) {
    struct Row {
        uint8_t uState;
        const char* sRequest;
        const char* sAnswer;
        uint8_t uNewState;
    };
    const Row rows[] = {
        {KS_NONE, "3F 01", "3F 00 00", KS_LINKED},
        {KS_LINKED, "3F 01", "3F 00 01", KS_LINKED},
        {KS_RUNNING, "3F 01", "3F 00 01", KS_RUNNING},
        {KS_NONE, "3F 02", "3F 00 00", KS_NONE},
        {KS_RUNNING, "3F 02", "3F 00 00", KS_RUNNING},
        {KS_NONE, "3F 03", "3F 00 01", KS_NONE},
        {KS_NONE, "3F", "3F 00 01", KS_NONE},
    };
    for (const Row& r : rows) {
        k->SYST->uState = r.uState;
        EXPECT_EQ(sServe(r.sRequest), sHex(xHex(r.sAnswer))) << int(r.uState) << " " << r.sRequest;
        EXPECT_EQ(k->SYST->uState, r.uNewState) << int(r.uState) << " " << r.sRequest;
    }
}

TEST_F(Services, CrcAndVersionOfTheImage) {
    vRunTable({
        {"CRC", "45", "45 00 00 CA FE F0 0D"},
        {"version, ident, CRC", "48", "48 00 00  01 02  A1 B2 C3 D4  CA FE F0 0D"},
    });
}

TEST_F(Services, MemorySpacePresentAnswersTheLookup) {
    vRunTable({
        {"application space", "5A 01 01", "5A 00 00"},
        {"kernel space", "5A 01 02", "5A 00 00"},
        {"no space 3", "5A 01 03", "5A 00 FF"},
        {"no slot 200", "5A 01 C8", "5A 00 FF"},
        {"cut short", "5A 01", "5A 00 01"},
    });
}

// ---- resources ----

Bytes xResource(uint8_t n, uint32_t uOffset, std::string_view sName) {
    Bytes v{SRV_RESOURCE,           n, uint8_t(uOffset >> 24), uint8_t(uOffset >> 16),
            uint8_t(uOffset >> 8), uint8_t(uOffset)};
    return v + xText(sName) + Bytes{0};
}

TEST_F(Services, ResourceReadsAnswerSizeOrData) {
    EXPECT_EQ(sHex(xServe(xResource(0, 0, "R:FIRST"))),
              sHex(xHex("40 00 00  00 00 00 00 00") + xText("R:FIRST") + xHex("00  00 00 00 04")));
    EXPECT_EQ(sHex(xServe(xResource(2, 1, "R:FIRST"))),
              sHex(xHex("40 00 00  02 00 00 00 01") + xText("R:FIRST") + xHex("00  62 63")));
    Bytes a = xServe(xResource(128, 72, "R:BLOB"));
    ASSERT_EQ(a.size(), 3u + 1 + 4 + 7 + 128);
    EXPECT_EQ(a[15], 72);
    EXPECT_EQ(a.back(), 199);
    // The name comes back as received, its NUL included.
    std::string sLong = "R:" + std::string(19, 'N');
    EXPECT_EQ(sHex(xServe(xResource(0, 0, sLong))),
              sHex(xHex("40 00 00  00 00 00 00 00") + xText(sLong) + xHex("00  00 00 00 01")));
}

TEST_F(Services, ResourceReadsRefusedByTheirStatus) {
    struct Row {
        const char* sWhat;
        Bytes request;
        uint8_t uStatus;
    };
    const Row rows[] = {
        {"count 129", xResource(129, 0, "R:BLOB"), SRV_RES_SIZE},
        {"count above the size", xResource(5, 0, "R:FIRST"), SRV_RES_SIZE},
        {"offset and count past the end", xResource(128, 73, "R:BLOB"), SRV_RES_RANGE},
        {"offset that wraps", xResource(4, 0xFFFFFFFF, "R:FIRST"), SRV_RES_RANGE},
        {"unknown name", xResource(0, 0, "R:NOPE"), SRV_REFUSED},
        {"name longer than a record's", xResource(0, 0, "R:" + std::string(20, 'N')), SRV_REFUSED},
        {"a prefix of a name", xResource(0, 0, "R:FIRS"), SRV_REFUSED},
        {"no R: prefix", xResource(0, 0, "FIRST"), SRV_REFUSED},
        {"another prefix", xResource(0, 0, "X:FIRST"), SRV_REFUSED},
        {"name without its NUL", xHex("40 00 00 00 00 00") + xText("R:FIRST"), SRV_REFUSED},
        {"offset cut", xHex("40 00 00 00"), SRV_REFUSED},
    };
    for (const Row& r : rows) EXPECT_EQ(sHex(xServe(r.request)), sHex({SRV_RESOURCE, 0, r.uStatus})) << r.sWhat;
}

// ---- charts and the codes not served ----

TEST_F(Services, ChartControlGoesToTheChartEngine) {
    EXPECT_EQ(sServe("2D 00 01"), "2D 00 FF");  // program 1 is no chart
    k->parts.chartControl = nullptr;
    EXPECT_EQ(sServe("2D 00 01"), "2D 00 01");
    std::vector<std::string> seen;
    k->parts.chartControl = [&seen](uint8_t uOp, uint8_t uProgram) {
        seen.push_back(std::to_string(uOp) + " " + std::to_string(uProgram));
        return uint8_t(uOp == 3 ? 255 : 0);
    };
    vRunTable({
        {"start", "2D 00 01", "2D 00 00"},
        {"freeze", "2E 00 01", "2E 00 00"},
        {"kill", "2F 00 01", "2F 00 00"},
        {"restart refused", "30 00 02", "30 00 FF"},
        {"cut short", "2D 00", "2D 00 01"},
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"0 1", "1 1", "2 1", "3 2"}));
}

TEST_F(Services, UnlistedCodesAnswerStatus1WithoutData) {
    for (uint8_t u : {0, 1, 22, 24, 29, 37, 41, 42, 49, 54, 65, 71, 81, 84, 87, 91, 200, 255}) {
        Bytes a = xServe({u, 1, 2, 3, 4, 5, 6, 7});
        EXPECT_EQ(sHex(a), sHex({u, 0, 1})) << int(u);
    }
    // Lock requests for an object that is no I/O variable.
    for (uint8_t u : {SRV_UNLOCK, SRV_LOCK})
        EXPECT_EQ(sHex(xServe({u, 1, 0x70, 1, 1})), sHex({u, 0, 1})) << int(u);
    EXPECT_EQ(sHex(xServe({})), "00 00 01");
    std::array<uint8_t, 2> tiny{};
    EXPECT_EQ(srv_dsp(*k, xHex("45"), tiny), 0u);
}

// ---- without an application ----

// A request of every service that reaches the application.
const char* const APPLICATION_REQUESTS[] = {
    "19 00 02 00 00 01",        "1A 00 02 00 00 00 00 01",  "1B 00 01 00 00 00 00 00 01",
    "1C 00 01 00 00 01 41",     "1E 00 30 01",              "1F 00 30 01",
    "2D 00 01",                 "2E 00 01",                 "2F 00 01",
    "30 00 01",                 "40 00 00 00 00 00 52 3A 46 49 52 53 54 00",
    "45",                       "48",                       "50 01 10 01 00",
    "53 01 10 01 00 01",        "55 01 00 01 00 01",        "56 01 00 01 00 01 01",
};

class NoApplication : public KernelFixture {
protected:
    std::string sServe(std::string_view sRequest) {
        std::array<uint8_t, LINK_BUFFER> a{};
        Bytes req = xHex(sRequest);
        size_t n = srv_dsp(*k, req, a);
        return sHex(Bytes(a.begin(), a.begin() + n));
    }
    void vExpectEveryApplicationServiceRefused(const char* sWhen) {
        k->parts.chartControl = [](uint8_t, uint8_t) { return uint8_t(0); };
        for (const char* s : APPLICATION_REQUESTS) {
            Bytes req = xHex(s);
            EXPECT_EQ(sServe(s), sHex({req[0], 0, 1})) << sWhen << ": " << s;
        }
    }
};

TEST_F(NoApplication, KernelNeverStarted) {
    vExpectEveryApplicationServiceRefused("never started");
    // What lives outside the application still answers.
    EXPECT_EQ(sServe("35"), "35 00 00 00 00 00 00 00 00");
    EXPECT_EQ(sServe("2C").substr(0, 8), "2C 00 00");
    EXPECT_EQ(sServe("20"), "20 00 00");
}

TEST_F(NoApplication, AfterTheReset) {
    ASSERT_EQ(uStart("services.img"), 0);
    EXPECT_EQ(sServe("45"), "45 00 00 CA FE F0 0D");
    k->kal_reset(1);
    vExpectEveryApplicationServiceRefused("after reset");
    EXPECT_EQ(sServe("3F 01"), "3F 00 00");
    EXPECT_EQ(k->SYST->uState, KS_LINKED);
    // Linked but not started: still no tables.
    vExpectEveryApplicationServiceRefused("linked");
}

// The fuzz target starts the committed copy of this image.
TEST(ServicesFuzzImage, MatchesTheAssembledImage) {
    std::ifstream f(PLC_SERVICES_FUZZ_IMAGE, std::ios::binary);
    Bytes committed{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    EXPECT_EQ(committed, saltrune::plc::test::xLoadImage("services.img"))
        << "run PYTHONPATH=testsupport python3 -m saltrune_test.plc_images.services_images to write it again";
}

}  // namespace
