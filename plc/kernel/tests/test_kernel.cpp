// The main loop's start, cycle pacing, held and single-cycle modes, and the
// path of a downloaded application through link, init, save and restore.
// The OS layer's clock is a test clock that sleeping moves on, so pacing is
// checked exactly and nothing waits.
#include "kernel_fixture.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fake_link.hpp"
#include "saltrune_test/hex.hpp"
#include "spaces.hpp"

using namespace saltrune::plc;
using saltrune::plc::test::KernelFixture;
using saltrune::plc::test::xTakeErrors;
using saltrune_test::hex;
using saltrune_test::withCrc;
using plc_test::Bytes;
using plc_test::FakePort;

namespace {

// The test clock in microseconds and the milliseconds slept on it.
long g_lNowUs = 0;
// Time that a test's input hook adds goes to g_lNowUs alone, so this counter tells slept time from
// worked time.
long g_lSleptMs = 0;

// Splits the one microsecond count into the two fields: 1070000 gives 1 second and 70000
// microseconds.
void vTestNow(timeval* p) {
    p->tv_sec = g_lNowUs / 1000000;
    p->tv_usec = g_lNowUs % 1000000;
}
void vTestSleep(long lMs) {
    g_lNowUs += lMs * 1000;
    g_lSleptMs += lMs;
}

class KernelLoop : public KernelFixture {
protected:
    // The clock and both hooks are in place before the fixture's own set-up, so whatever that
    // reads of the time is already test time.
    void SetUp() override {
        g_lNowUs = 1000000;
        g_lSleptMs = 0;
        xOsHooks().vNow = vTestNow;
        xOsHooks().vSleepMs = vTestSleep;
        KernelFixture::SetUp();
    }
    // The fixture is taken down while the hooks still stand; they are cleared afterwards so that a
    // later test does not run on this clock.
    void TearDown() override {
        KernelFixture::TearDown();
        xOsHooks().vNow = nullptr;
        xOsHooks().vSleepMs = nullptr;
    }
    // Variable 1 of counter.img counts the runs of its begin program.
    int32_t lCount() const { return k->lAna(1); }
    void vCycles(int n) {
        for (int i = 0; i < n; ++i) k->kal_exec();
    }
};

TEST_F(KernelLoop, InstalledApplicationRunsItsBeginProgramEachCycle) {
    ASSERT_EQ(uStart("counter.img"), 0);
    EXPECT_EQ(k->SYST->uState, KS_RUNNING);
    EXPECT_STREQ(k->SYST->sAppName, "PUMP");
    EXPECT_EQ(k->NB_BEGIN, 1);
    vCycles(3);
    EXPECT_EQ(lCount(), 3);
    EXPECT_EQ(k->memory.sys_call(7, 0), 3u);
}

TEST_F(KernelLoop, ShortCyclesSleepTheRestOfTheirTarget) {
    ASSERT_EQ(uStart("counter.img"), 0);
    const long lStart = g_lNowUs;
    vCycles(20);
    // 20 cycles of 100 ms each: two seconds of the clock, all of it slept.
    EXPECT_EQ((g_lNowUs - lStart) / 1000, 2000);
    const CycleFigures& c = k->SYST->xCycle;
    EXPECT_EQ(c.uTarget, 100u);
    EXPECT_EQ(c.uOverruns, 0u);
    EXPECT_EQ(c.uCycles, 20u);
    EXPECT_EQ(lCount(), 20);
    EXPECT_TRUE(xTakeErrors().empty());
}

TEST_F(KernelLoop, ALongCycleCountsOneOverrunAtTheNextStart) {
    ASSERT_EQ(uStart("counter.img"), 0);
    long lWork = 30;
    // Runs inside the cycle and moves the clock without sleeping, which the kernel sees as work.
    // lWork is captured by reference, so changing it below sets the length of the next cycle.
    k->parts.iosInput = [&] { g_lNowUs += lWork * 1000; };
    g_lSleptMs = 0;
    vCycles(1);
    EXPECT_EQ(g_lSleptMs, 70);  // 30 ms of work, 70 slept
    lWork = 130;
    g_lSleptMs = 0;
    vCycles(1);
    EXPECT_EQ(g_lSleptMs, 0);  // no sleep after an overlong cycle
    // The 130 ms cycle is over its 100 ms target, yet it is counted only when the following cycle
    // starts.
    EXPECT_EQ(k->SYST->xCycle.uOverruns, 0u);
    // A cycle without work, so the one that finds the overrun adds none of its own.
    lWork = 0;
    vCycles(1);
    EXPECT_EQ(k->SYST->xCycle.uOverruns, 1u);
    EXPECT_EQ(k->SYST->xCycle.uLongest, 130u);
    auto e = xTakeErrors();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].first, KER_OVERRUN);
}

TEST_F(KernelLoop, TargetZeroRunsBackToBackWithoutOverruns) {
    ASSERT_EQ(uStart("counter_fast.img"), 0);
    // Five cycles of 50 ms let 250 ms pass, which a target of zero neither fills up with sleep nor
    // counts as late.
    k->parts.iosInput = [] { g_lNowUs += 50000; };
    vCycles(5);
    EXPECT_EQ(g_lSleptMs, 0);
    EXPECT_EQ(k->SYST->xCycle.uOverruns, 0u);
    EXPECT_EQ(lCount(), 5);
}

TEST_F(KernelLoop, HeldKernelTurnsAtItsTargetAndOneCycleRunsOnce) {
    ASSERT_EQ(uStart("counter.img"), 0);
    vCycles(2);
    k->SYST->uRunMode = RUN_HELD;
    // A made-up count, so that the zero checked below shows that held turns clear the figures.
    k->SYST->xCycle.uOverruns = 4;
    g_lSleptMs = 0;
    vCycles(3);
    EXPECT_EQ(lCount(), 2);
    EXPECT_EQ(g_lSleptMs, 300);  // the full target each turn
    EXPECT_EQ(k->SYST->xCycle.uOverruns, 0u);
    EXPECT_EQ(k->SYST->xCycle.uLongest, 0u);
    k->SYST->uRunMode = RUN_ONE_CYCLE;
    // The first of these turns runs the program and sets the mode back to held; the other two only
    // wait, so the count goes from 2 to 3.
    vCycles(3);
    EXPECT_EQ(lCount(), 3);
    EXPECT_EQ(k->SYST->uRunMode, RUN_HELD);
}

TEST_F(KernelLoop, ApplicationStartModeHoldsFromTheStart) {
    ASSERT_EQ(uStart("counter_held.img"), 0);
    EXPECT_EQ(k->SYST->uRunMode, RUN_HELD);
    vCycles(2);
    EXPECT_EQ(lCount(), 0);
}

TEST_F(KernelLoop, ANewTargetFromAProgramAppliesAtTheEndOfTheCycle) {
    ASSERT_EQ(uStart("counter.img"), 0);
    // The call answers with the time asked for, while the target in force stays at 100 until the
    // cycle ends.
    EXPECT_EQ(k->memory.sys_call(5, 50), 50u);
    EXPECT_EQ(k->SYST->xCycle.uTarget, 100u);
    g_lSleptMs = 0;
    vCycles(1);
    EXPECT_EQ(k->SYST->xCycle.uTarget, 50u);
    // The new target already paces the cycle that applies it: 50 ms are slept, not 100.
    EXPECT_EQ(g_lSleptMs, 50);
}

TEST_F(KernelLoop, ResetForgetsTheApplicationAndItsSpaces) {
    ASSERT_EQ(uStart("counter.img"), 0);
    k->kal_reset(1);
    EXPECT_EQ(k->SYST->uState, KS_NONE);
    EXPECT_EQ(k->SYST->sAppName[0], 0);
    EXPECT_FALSE(k->bRunning());
    uint8_t* p = nullptr;
    EXPECT_NE(sys_link_spc(1, SPACE_APPLICATION, &p), 0);
    EXPECT_NE(sys_link_spc(1, SPACE_KERNEL, &p), 0);
}

TEST_F(KernelLoop, RefusedImageRecordsErrorTwoAndDoesNotStart) {
    std::vector<uint8_t> bad = saltrune::plc::test::xLoadImage("counter.img");
    ASSERT_GT(bad.size(), 64u);
    bad[0] = 2;  // not the format mark
    EXPECT_EQ(k->uInstall(bad), 255);
    EXPECT_NE(k->SYST->uState, KS_RUNNING);
    // One refusal, one entry of the queue.
    const std::vector<std::pair<uint16_t, uint16_t>> want{{KER_IMAGE, 0}};
    EXPECT_EQ(xTakeErrors(), want);
}

// ---- a download through the link, then the stored application ----

Bytes xFrame(char type, uint8_t seq, uint8_t flag, const Bytes& data) {
    // Five bytes of head, the last being the data length. It is a single byte, so data may hold at
    // most 255 bytes; vDownload stays below that with blocks of 240.
    Bytes b{1, static_cast<uint8_t>(type), seq, flag, static_cast<uint8_t>(data.size())};
    b.insert(b.end(), data.begin(), data.end());
    return withCrc(b);
}

class KernelDownload : public KernelLoop {
protected:
    void SetUp() override {
        KernelLoop::SetUp();
        dir = std::filesystem::temp_directory_path() / ("plc_kernel_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        old = std::filesystem::current_path();
        // The stored application is looked up under a relative name, so the working directory
        // decides where it lands.
        std::filesystem::current_path(dir);
        vSetSpaceBase(1, 0);
        xSpaceHooks().lRootCommand = [](const char* s) {
            g_roots.emplace_back(s);
            return int32_t(0);
        };
        // The list is static and would otherwise still hold the commands of an earlier test.
        g_roots.clear();
    }
    void TearDown() override {
        xSpaceHooks().lRootCommand = nullptr;
        KernelLoop::TearDown();
        // The working directory goes back first, so the directory being removed is no longer in
        // use.
        std::filesystem::current_path(old);
        std::filesystem::remove_all(dir);
    }
    // Runs the link until the port's frames are taken.
    void vServe() {
        // The limit ends in a failed check rather than a hang if the link stops taking frames.
        for (int i = 0; i < 200 && !port.in.empty(); ++i) k->kal_com();
        k->kal_com();
    }
    Bytes xFile(const char* sName) {
        std::ifstream f(sName, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    // Queues the whole download before the link runs. An image of 500 bytes gives an E frame with
    // the size as 00 00 01 F4, F frames of 240, 240 and 20 bytes, then the C frame, numbered 1 to
    // 5. Flag 253 marks the F frames that have a successor and 0 the last one.
    void vDownload(const Bytes& img) {
        Bytes e{'1', 'P', 'U', 'M', 'P', 0};
        for (int s = 24; s >= 0; s -= 8) e.push_back(uint8_t(img.size() >> s));
        uint8_t seq = 1;
        port.in.push_back(xFrame('E', seq++, 0, e));
        for (size_t at = 0; at < img.size(); at += 240) {
            const size_t n = std::min<size_t>(240, img.size() - at);
            port.in.push_back(
                xFrame('F', seq++, at + n < img.size() ? 253 : 0, Bytes(img.begin() + at, img.begin() + at + n)));
        }
        port.in.push_back(xFrame('C', seq++, 0, hex("3F 01")));
        vServe();
    }

    static inline std::vector<std::string> g_roots;
    std::filesystem::path dir, old;
    FakePort port;
};

TEST_F(KernelDownload, DownloadedApplicationIsSavedOnceAndRestoredAfterARestart) {
    const Bytes img = saltrune::plc::test::xLoadImage("counter.img");
    ASSERT_GT(img.size(), 64u);
    ASSERT_EQ(k->kal_startup(1), 0);
    k->link.com_init(&port, "ITSK", 1);
    EXPECT_EQ(k->kal_restore(1), 0u);  // nothing stored yet
    vDownload(img);
    // Every frame was acked and the start request answered status 0.
    ASSERT_FALSE(port.out.empty());
    // Behind the five head bytes the status is the third data byte.
    EXPECT_EQ(port.out.back()[5 + 2], 0) << saltrune_test::spacedHex(port.out.back());
    ASSERT_EQ(k->SYST->uState, KS_LINKED);
    const uint32_t uApp = k->kal_wait(1);
    ASSERT_NE(uApp, 0u);
    ASSERT_EQ(k->kal_init(uApp, 1), 0);
    k->kal_save(1);
    EXPECT_EQ(xFile("is01000000"), img);
    ASSERT_GE(g_roots.size(), 2u);
    EXPECT_EQ(g_roots[0], "rw");
    EXPECT_EQ(g_roots[1], "ro");
    k->kal_exec();
    EXPECT_EQ(lCount(), 1);

    // A new process: the stored application starts without a download.
    k.reset();
    // The table of spaces is global and outlives the kernel object. Its blocks are freed and its
    // slots cleared, so the second kernel can find the application in the stored file only.
    for (auto& s : _aSpaces) {
        std::free(s.pAddress);
        s = SpaceSlot{};
    }
    k = std::make_unique<Kernel>();
    ASSERT_EQ(k->kal_startup(1), 0);
    const uint32_t uStored = k->kal_restore(1);
    ASSERT_NE(uStored, 0u);
    EXPECT_EQ(k->SYST->uState, KS_LINKED);
    ASSERT_EQ(k->kal_init(uStored, 1), 0);
    k->kal_exec();
    // The count is 1 and not 2: the program starts afresh from the stored image, without the first
    // run's variables.
    EXPECT_EQ(lCount(), 1);
}

}  // namespace
