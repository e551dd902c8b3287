// The unit's own boards on an in-process port bus (saltrune_test/plc_images/boards_images.py).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>

#include "boards.hpp"
#include "kernel_fixture.hpp"
#include "saltrune/port_bus.hpp"
#include "spaces.hpp"

using namespace saltrune::plc;
using saltrune::plc::test::KernelFixture;
using saltrune::plc::test::xTakeErrors;

namespace {

constexpr uint32_t PORT0 = PORT_WINDOW_PHYSICAL - PORT_WINDOW_FIRST;

// Ports as plain bytes; writes logged. The ADC at 0x300 answers a
// conversion started by a read of base+2 with the next raw sample. The
// analog input module sits at 0x360 (readings by select code), the output
// module at 0x370, the pulse board's register pair at 0x380. The module
// thread calls in too, hence the lock.
class Bus : public saltrune::PortBusDevice {
public:
    std::map<uint16_t, uint8_t> in;
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    std::vector<uint16_t> samples;  // 16-bit raw words, one per conversion
    size_t uNext = 0;
    bool bModuleReady = true;
    std::map<uint8_t, uint16_t> module;  // 12-bit reading by select code
    uint8_t uSelect = 0;
    bool bUppReady = true;
    uint8_t aReg[256] = {};
    std::vector<uint8_t> regWrites;  // registers written, in order
    uint8_t uAddr = 0;
    bool bMotBusy = false;
    uint8_t aMot[256] = {};  // the motion controller's registers, read after a command
    uint8_t uMotCmd = 0;
    std::mutex lock;
    uint8_t uRead(uint32_t a) override {
        std::lock_guard<std::mutex> l(lock);
        uint16_t p = uint16_t(a - PORT0);
        switch (p) {
            case 0x361: return bModuleReady ? 1 : 0;
            case 0x362: return uint8_t(module[uSelect]);
            case 0x363: return uint8_t(0xF0 | module[uSelect] >> 8);  // high bits are noise
            case 0x371: return 1;
            case 0x381: return 0;
            case 0x382: return bUppReady ? 1 : 0;
            case 0x383: return aReg[uAddr];
            case 0x3A1: return aMot[uMotCmd];
            case 0x3A2: return bMotBusy ? 0x81 : 0x80;
            case 0x3B2: return 0;
            default: break;
        }
        if (p == 0x302 && !samples.empty()) {
            uint16_t s = samples[uNext++ % samples.size()];
            in[0x304] = uint8_t(s >> 8);
            in[0x305] = uint8_t(s);
        }
        auto it = in.find(p);
        return it == in.end() ? 0 : it->second;
    }
    void vWrite(uint32_t a, uint8_t v) override {
        std::lock_guard<std::mutex> l(lock);
        uint16_t p = uint16_t(a - PORT0);
        if (p == 0x361) uSelect = v;
        if (p == 0x380) uAddr = v;
        if (p == 0x3A0) uMotCmd = v;
        if (p == 0x381) {
            aReg[uAddr] = v;
            regWrites.push_back(uAddr);
        }
        writes.emplace_back(p, v);
    }
    std::vector<std::pair<uint16_t, uint8_t>> xTake() {
        std::lock_guard<std::mutex> l(lock);
        return std::exchange(writes, {});
    }
    std::vector<std::pair<uint16_t, uint8_t>> xWritesTo(uint16_t uPort) {
        std::lock_guard<std::mutex> l(lock);
        std::vector<std::pair<uint16_t, uint8_t>> v;
        for (auto w : writes)
            if (w.first == uPort) v.push_back(w);
        return v;
    }
};

// Polls until f holds or about 3 s passed: the module thread's own pace.
template <class F>
bool bEventually(F f) {
    for (int i = 0; i < 300; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

std::vector<uint16_t> g_dog;
int32_t lDog(const uint16_t* p) {
    g_dog.push_back(*p);
    return 16;
}
std::vector<std::string> g_debug;
void vDebugLine(uint8_t, uint8_t, const char* s) { g_debug.emplace_back(s); }
std::vector<std::string> g_root;
int32_t lRoot(const char* s) {
    g_root.emplace_back(s);
    return 0;
}

class Boards : public KernelFixture {
protected:
    void SetUp() override {
        vBoardsReset();
        saltrune::vSetPortBusDevice(&bus);
        xOsSettings().bNotHarlHardware = false;
        xBoardHooks() = BoardHooks{};
        xBoardHooks().vFindWatchdog = [] {};
        xBoardHooks().lWatchdogCmd = &lDog;
        xOsHooks().lRootCommand = &lRoot;
        g_dog.clear();
        g_root.clear();
        KernelFixture::SetUp();
    }
    void TearDown() override {
        KernelFixture::TearDown();
        saltrune::vSetPortBusDevice(nullptr);
        vBoardsReset();
        xBoardHooks() = BoardHooks{};
        xOsHooks().lRootCommand = nullptr;
        xOsSettings().bNotHarlHardware = false;
    }
    uint32_t uValue(uint8_t uKind, uint16_t n) { return k->io.u32(k->io.uVar(uKind, n) + IoVarRecord::VALUE); }
    uint8_t uBoo(uint16_t n) { return k->io.u8(uValue(KIND_BOO, n)); }
    void vBoo(uint16_t n, bool b) { k->io.vSet8(uValue(KIND_BOO, n), b); }
    int32_t lAna(uint16_t n) { return int32_t(k->io.u32(k->io.uAreaOf(KER_ANA) + 4u * n)); }
    void vAna(uint16_t n, int32_t v) { k->io.vSet32(uValue(KIND_ANA, n), uint32_t(v)); }
    Bus bus;
};

TEST(AnaScale, RangesAndLimits) {
    struct {
        int32_t r;
        uint16_t c;
        int32_t v;
    } cases[] = {{3275, 1, -1}, {3276, 1, 0}, {16383, 1, 4095}, {13107, 2, 4095}, {16383, 2, 4096},
                 {2620, 3, -1}, {2621, 3, 0}, {16383, 3, 4096}, {16383, 0, 4095},
                 {20000, 7, 4096}, {0, 0, 0}};
    for (auto& c : cases) EXPECT_EQ(AnaScale(c.r, c.c), c.v) << c.r << " range " << c.c;
}

TEST_F(Boards, BooleanInputsReadTheInvertedPortsAndLockedOnesKeepTheirValue) {
    ASSERT_EQ(uStart("brd_digital.img"), 0);
    // The 32-input board's set-up bytes.
    auto w = bus.xTake();
    std::vector<std::pair<uint16_t, uint8_t>> setup(w.begin(), w.begin() + 3);
    EXPECT_EQ(setup, (std::vector<std::pair<uint16_t, uint8_t>>{{0x303, 0x9B}, {0x307, 0x92}, {0x306, 0xCF}}));
    // Every bit a channel reads is set on the port, i.e. the input is off.
    bus.in = {{0x300, 0xFF}, {0x301, 0xFF}, {0x304, 0xFF}, {0x305, 0xFF}, {0x320, 0xFF}, {0x321, 0xFF}};
    k->io.ios_input();
    for (uint16_t n : {1, 2, 3, 4, 5, 6}) EXPECT_EQ(uBoo(n), 0) << n;
    // Channels 0, 9, 17, 31: bit 0 of base, bit 1 of base+1 and base+4, bit 7 of base+5.
    bus.in = {{0x300, 0xFE}, {0x301, 0xFD}, {0x304, 0xFD}, {0x305, 0x7F}, {0x320, 0xFE}, {0x321, 0x7F}};
    k->io.ios_input();
    for (uint16_t n : {1, 2, 3, 4, 5, 6}) EXPECT_EQ(uBoo(n), 1) << n;
    // Locked and forced to 0: the input changes underneath, the value stays.
    k->io.vLock(KIND_BOO, 2);
    vBoo(2, false);
    bus.in[0x301] = 0xFD;
    k->io.ios_input();
    EXPECT_EQ(uBoo(2), 0);
    EXPECT_EQ(uBoo(1), 1);
    k->io.vUnlock(KIND_BOO, 2);
    k->io.ios_input();
    EXPECT_EQ(uBoo(2), 1);
}

TEST_F(Boards, BooleanOutputBoardsWriteTheirImage) {
    ASSERT_EQ(uStart("brd_digital.img"), 0);
    bus.xTake();
    using W = std::vector<std::pair<uint16_t, uint8_t>>;
    // Type 1: base+4, base+5, base+1, base.
    vBoo(8, true);  // channel 8
    k->io.ios_outboo(8);
    EXPECT_EQ(bus.xTake(), (W{{0x314, 0}, {0x315, 0}, {0x311, 0x01}, {0x310, 0}}));
    vBoo(10, true);  // channel 24
    k->io.ios_outboo(10);
    EXPECT_EQ(bus.xTake(), (W{{0x314, 0}, {0x315, 0x01}, {0x311, 0x01}, {0x310, 0}}));
    vBoo(8, false);
    k->io.ios_outboo(8);
    EXPECT_EQ(bus.xTake(), (W{{0x314, 0}, {0x315, 0x01}, {0x311, 0}, {0x310, 0}}));
    // Type 32: base only; type 38: base+1 then base.
    vBoo(11, true);
    k->io.ios_outboo(11);
    EXPECT_EQ(bus.xTake(), (W{{0x330, 0x08}}));
    vBoo(13, true);
    k->io.ios_outboo(13);
    EXPECT_EQ(bus.xTake(), (W{{0x341, 0x02}, {0x340, 0}}));
}

TEST_F(Boards, TheWatchdogPortSendsOneRequestPerChange) {
    ASSERT_EQ(uStart("brd_digital.img"), 0);
    bus.xTake();
    // The start drives the outputs once: nothing was sent yet, so 0 goes.
    EXPECT_EQ(g_dog, (std::vector<uint16_t>{0}));
    g_dog.clear();
    vBoo(14, true);
    k->io.ios_outboo(14);
    k->io.ios_outboo(14);  // the same bits again
    vBoo(15, true);
    k->io.ios_outboo(15);
    vBoo(14, false);
    k->io.ios_outboo(14);
    k->io.ios_outboo(15);
    EXPECT_EQ(g_dog, (std::vector<uint16_t>{0x0001, 0x0201, 0x0200}));
    EXPECT_TRUE(bus.xTake().empty());
}

TEST_F(Boards, NotTheHarlBoardEveryBoardOpensAndInputsReadOne) {
    xOsSettings().bNotHarlHardware = true;
    ASSERT_EQ(uStart("brd_digital.img"), 0);
    bus.in = {{0x300, 0xFF}, {0x301, 0xFF}, {0x304, 0xFF}, {0x305, 0xFF}, {0x320, 0xFF}, {0x321, 0xFF}};
    k->io.ios_input();
    for (uint16_t n : {1, 2, 3, 4, 5, 6}) EXPECT_EQ(uBoo(n), 1) << n;
    vBoo(7, true);
    k->io.ios_outboo(7);
    EXPECT_TRUE(bus.xTake().empty());  // the window was never mapped
}

TEST_F(Boards, UnservedTypesAreRefusedWithError46) {
    for (const char* s : {"brd_type3.img", "brd_type45.img", "brd_type80.img", "brd_type132.img"}) {
        k = std::make_unique<Kernel>();
        image = saltrune::plc::test::xLoadImage(s);
        sys_init_err(32);
        EXPECT_EQ(k->uInstall(image), 255) << s;
        auto e = xTakeErrors();
        ASSERT_EQ(e.size(), 1u) << s;
        EXPECT_EQ(e[0].first, KER_IO_BOARD_TYPE) << s;
    }
}

TEST_F(Boards, AdcInputsScaleAndConvertThroughATable) {
    ASSERT_EQ(uStart("brd_analog.img"), 0);
    // Raw words (high, low) >> 2, then range 0: / 4.
    bus.samples = {uint16_t(4000 << 4), uint16_t(1234 << 4)};
    bus.uNext = 0;
    k->io.ios_input();
    // AI1: 4000 through (0, 0) (4000, 1000): 1000. AI2 raw: 1234.
    EXPECT_EQ(lAna(1), 1000);
    EXPECT_EQ(lAna(2), 1234);
    bus.samples = {uint16_t(2000 << 4), uint16_t(0)};
    bus.uNext = 0;
    k->io.ios_input();
    EXPECT_EQ(lAna(1), 500);
    EXPECT_EQ(lAna(2), 0);
}

TEST_F(Boards, DacOutputs) {
    ASSERT_EQ(uStart("brd_analog.img"), 0);
    bus.xTake();
    using W = std::vector<std::pair<uint16_t, uint8_t>>;
    // Type 5, range 2: 1000 -> 4000 -> 4000 + 0 -> 16000 = 0x3E80.
    vAna(4, 1000);
    k->io.ios_outana(4);
    EXPECT_EQ(bus.xTake(), (W{{0x31C, 0x80}, {0x319, 0x3E}}));
    // 5000 is limited to 4095 -> 16380 + 3 -> 65532 = 0xFFFC.
    vAna(3, 5000);
    k->io.ios_outana(3);
    EXPECT_EQ(bus.xTake(), (W{{0x31C, 0xFC}, {0x318, 0xFF}}));
    // Serial pair: decode the clocked-in bits of port base+4 into the image.
    auto decode = [](const W& w) {
        uint32_t uImage = 0, uLatched = 0xFFFFFFFF;
        uint8_t uPrev = 0;
        for (auto [p, v] : w) {
            if (p != 0x324) continue;
            if ((v & 1) && !(uPrev & 1)) uImage = (uImage << 1 | ((v >> 1) & 1)) & 0xFFFFFF;
            if ((v & 4) && !(uPrev & 4)) uLatched = uImage;
            uPrev = v;
        }
        return uLatched;
    };
    vAna(5, 1000);  // channel 0: bits 12..23 = 800
    k->io.ios_outana(5);
    EXPECT_EQ(decode(bus.xTake()), 800u << 12);
    vAna(6, 4095);  // channel 1: bits 0..11 = 3276
    k->io.ios_outana(6);
    EXPECT_EQ(decode(bus.xTake()), 800u << 12 | 3276u);
}

class Retained : public Boards {
protected:
    void SetUp() override {
        Boards::SetUp();
        dir = std::filesystem::temp_directory_path() / ("plc_retained_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        old = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        vSetSpaceBase(1, 0);
    }
    void TearDown() override {
        std::filesystem::current_path(old);
        std::filesystem::remove_all(dir);
        vSetSpaceBase(0, 0);
        Boards::TearDown();
    }
    std::vector<uint8_t> xFile() {
        std::ifstream f("ls01000000", std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    void vStoreAll() {
        for (uint16_t n = 1; n <= 16; ++n) k->io.ios_outana(n);
        k->io.ios_output();
    }
    std::filesystem::path dir, old;
};

TEST_F(Retained, FirstChangeCreatesTheSlotAndARestartBringsItBack) {
    ASSERT_EQ(uStart("brd_retained3.img"), 0);
    EXPECT_FALSE(std::filesystem::exists("ls01000000"));
    for (uint16_t n = 1; n <= 16; ++n) vAna(n, n == 16 ? -7 : 100 + n);
    vStoreAll();
    std::vector<uint8_t> f = xFile();
    ASSERT_EQ(f.size(), 192u);
    for (size_t i = 0; i < 128; ++i) ASSERT_EQ(f[i], 0) << i;
    for (uint16_t n = 1; n <= 16; ++n) {
        uint32_t w = uint32_t(f[128 + 4 * (n - 1)]) | uint32_t(f[129 + 4 * (n - 1)]) << 8 |
                     uint32_t(f[130 + 4 * (n - 1)]) << 16 | uint32_t(f[131 + 4 * (n - 1)]) << 24;
        EXPECT_EQ(int32_t(w), n == 16 ? -7 : 100 + n) << n;
    }
    EXPECT_EQ(g_root, (std::vector<std::string>{"rw", "ro"}));
    // Nothing changed: no write.
    vStoreAll();
    EXPECT_EQ(g_root.size(), 2u);
    EXPECT_FALSE(std::filesystem::exists("ls01000000.tmp"));
    // The next start restores them; K behind the slot is untouched.
    k = std::make_unique<Kernel>();
    ASSERT_EQ(uStart("brd_retained3.img"), 0);
    for (uint16_t n = 1; n <= 16; ++n) EXPECT_EQ(lAna(n), n == 16 ? -7 : 100 + n) << n;
    EXPECT_EQ(lAna(17), 99);
}

TEST_F(Retained, AShortFileRestoresNothingAndAWriteKeepsTheOtherSlots) {
    // Slot 1 holds 1..16 (initial values written at the first change).
    ASSERT_EQ(uStart("brd_retained_init.img"), 0);
    vStoreAll();
    ASSERT_EQ(xFile().size(), 64u);
    std::vector<uint8_t> slot1 = xFile();
    // A slot-2 board finds the file too short and keeps its values.
    k = std::make_unique<Kernel>();
    g_debug.clear();
    xOsHooks().vDebug = &vDebugLine;
    uint8_t uStarted = uStart("brd_retained2.img");
    xOsHooks().vDebug = nullptr;
    ASSERT_EQ(uStarted, 0);
    EXPECT_NE(std::find(g_debug.begin(), g_debug.end(), "VxRestore16 file(2) too small 64 vs 128"), g_debug.end());
    for (uint16_t n = 1; n <= 16; ++n) EXPECT_EQ(lAna(n), 0) << n;
    for (uint16_t n = 1; n <= 16; ++n) vAna(n, -n);
    vStoreAll();
    std::vector<uint8_t> f = xFile();
    ASSERT_EQ(f.size(), 128u);
    EXPECT_TRUE(std::equal(slot1.begin(), slot1.end(), f.begin()));
    EXPECT_EQ(f[64], 0xFF);
}

}  // namespace

namespace {

uint16_t uReg16(const Bus& b, uint8_t r) { return uint16_t(b.aReg[r] << 8 | b.aReg[r + 1]); }

TEST_F(Boards, ThePulseBoardIsSetUpAndItsCountersFrequenciesAndStatusRead) {
    bus.aReg[34] = 0;  // reads back what was written: 21 after the probe
    ASSERT_EQ(uStart("brd_pulse.img"), 0);
    EXPECT_EQ(bus.aReg[32], 2);
    EXPECT_EQ(bus.aReg[33], UPP_COUNT);
    EXPECT_EQ(bus.aReg[16], 255);
    EXPECT_EQ(uReg16(bus, 94), 500);
    EXPECT_EQ(uReg16(bus, 98), 400);
    EXPECT_EQ(uReg16(bus, 64), 0);
    // The last set-up row: 0x13 then its seven bytes in 35..41.
    EXPECT_EQ(bus.aReg[34], 0x13);
    EXPECT_EQ(bus.aReg[35], 0x58);
    EXPECT_EQ(bus.aReg[41], 0xFF);
    // Counters: C1 wraps (high half 1, low 0xFFF0, reading 5), C2 plain.
    vAna(3, 0x1FFF0);
    bus.aReg[64] = 0x00, bus.aReg[65] = 0x05;
    bus.aReg[66] = 0x12, bus.aReg[67] = 0x34;
    // Frequencies: status bit 5 new values, bit 0 adds 0x10000 to F1.
    bus.aReg[48] = 0x21;
    bus.aReg[84] = 0x01, bus.aReg[85] = 0x02;
    bus.aReg[86] = 0x03, bus.aReg[87] = 0x04;
    // Status bits 0 and 9.
    bus.aReg[2] = 0x01, bus.aReg[3] = 0x02;
    bus.regWrites.clear();
    k->io.ios_input();
    EXPECT_EQ(lAna(3), 0x20005);
    EXPECT_EQ(lAna(4), 0x1234);
    EXPECT_EQ(lAna(1), 0x10102);
    EXPECT_EQ(lAna(2), 0x0304);
    EXPECT_EQ(uBoo(1), 1);
    EXPECT_EQ(uBoo(2), 1);
    EXPECT_EQ(std::count(bus.regWrites.begin(), bus.regWrites.end(), 51), 2);
    // No new frequencies: they stay.
    bus.aReg[48] = 0x01;
    bus.aReg[84] = 0x77;
    k->io.ios_input();
    EXPECT_EQ(lAna(1), 0x10102);
    // A counter preset from the program.
    vAna(4, 0xABCD);
    k->io.ios_outana(4);
    EXPECT_EQ(uReg16(bus, 66), 0xABCD);
}

TEST_F(Boards, AnAbsentPulseBoardIsNotSetUpAndItsReadsGiveAllOnes) {
    bus.bUppReady = false;
    ASSERT_EQ(uStart("brd_pulse.img"), 0);
    // Only the probe, registers 32 and 34; then the start's counter presets.
    ASSERT_GE(bus.regWrites.size(), 2u);
    EXPECT_EQ(bus.regWrites[0], 32);
    EXPECT_EQ(bus.regWrites[1], 34);
    EXPECT_EQ(std::count(bus.regWrites.begin(), bus.regWrites.end(), 33), 0);
    vAna(3, 7);
    k->io.ios_input();
    EXPECT_EQ(lAna(3), 0xFFFF);  // 7 < 0xFFFF: no wrap
    EXPECT_EQ(lAna(1), 0);       // the status read failed: frequencies unchanged
    // Ten polls of the data-ready bit per register read, then give up.
    bus.xTake();
    uint8_t x = 0;
    EXPECT_EQ(wVxInUppByte(0x380, 48, &x), -1);
    EXPECT_EQ(x, 0xFF);
}

TEST_F(Boards, TheAnalogModuleThreadFiltersTheReadingsAndSendsTheOutputs) {
    for (uint8_t code : {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}) bus.module[code] = 4095;
    ASSERT_EQ(uStart("brd_module.img"), 0);
    EXPECT_TRUE(bOxaAioRunning());
    vAna(4, 1000);  // range 0: 1000 * 4 / 5 + 819 = 1619, then * 4 / 5 = 1295
    k->io.ios_outana(4);
    vAna(5, 4095);  // 4095, then 3276
    k->io.ios_outana(5);
    IoTables& io = k->io;
    auto word = [&](uint32_t c) { return int32_t(io.u32(io.uChannel(io.uBoard(1), c) + IoVarRecord::WORD)); };
    // A first reading of 4095 is 32767 at once and stays; the channels after
    // the first start from 0 and rise towards it.
    ASSERT_TRUE(bEventually([&] { return word(0) == 32767 && word(1) > 4095 && word(2) > 4095; }));
    k->io.ios_input();
    EXPECT_EQ(lAna(1), 4095);
    EXPECT_EQ(word(0), 32767);
    // Positions 17 to 24 and back to 17, whatever the board's channel count.
    auto sel = bus.xWritesTo(0x361);
    ASSERT_GE(sel.size(), 10u);
    for (size_t i = 1; i < 10; ++i) {
        const uint8_t* at = std::find(OxaAiSelectTbl + 17, OxaAiSelectTbl + 25, sel[i - 1].second);
        ASSERT_NE(at, OxaAiSelectTbl + 25);
        size_t uNext = at + 1 == OxaAiSelectTbl + 25 ? 17 : size_t(at + 1 - OxaAiSelectTbl);
        EXPECT_EQ(sel[i].second, OxaAiSelectTbl[uNext]) << i;
    }
    // Both output channels sent: low byte, then the high bits (0xF0 for the second).
    ASSERT_TRUE(bEventually([&] {
        auto lo = bus.xWritesTo(0x372), hi = bus.xWritesTo(0x373);
        return lo.size() >= 2 && hi.size() >= 2 && lo[0].second == (1295 & 0xFF) && hi[0].second == (1295 >> 8) &&
               lo[1].second == (3276 & 0xFF) && hi[1].second == (0xF0 | 3276 >> 8);
    }));
    k.reset();  // the kernel goes: the thread first
    EXPECT_FALSE(bOxaAioRunning());
}

TEST_F(Boards, AMissingAnalogModuleKeepsItsValuesAndTheThreadStillStops) {
    bus.bModuleReady = false;
    ASSERT_EQ(uStart("brd_module.img"), 0);
    EXPECT_TRUE(bOxaAioRunning());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    k->io.ios_input();
    for (uint16_t n = 1; n <= 3; ++n) EXPECT_EQ(lAna(n), -1) << n;
    k->io.ios_close();
    EXPECT_FALSE(bOxaAioRunning());
}

TEST_F(Boards, ANewApplicationStopsTheModuleThreadBeforeTheOldMemoryGoes) {
    ASSERT_EQ(uStart("brd_module.img"), 0);
    EXPECT_TRUE(bOxaAioRunning());
    ASSERT_EQ(uStart("brd_digital.img"), 0);  // no close: the reset stops it
    EXPECT_FALSE(bOxaAioRunning());
    ASSERT_EQ(uStart("brd_module.img"), 0);
    EXPECT_TRUE(bOxaAioRunning());
}

TEST_F(Boards, AFatalFaultClosesTheOpenedModuleBeforeTheMemoryGoes) {
    // The module opens and starts the thread; a refused board after it fails the start.
    ASSERT_EQ(uStart("brd_module_bad.img"), 255);
    EXPECT_FALSE(bOxaAioRunning());
}

}  // namespace

namespace {

using W = std::vector<std::pair<uint16_t, uint8_t>>;

W xMotion(W w) {
    W v;
    for (auto x : w)
        if (x.first >= 0x3A0 && x.first < 0x3C0) v.push_back(x);
    return v;
}

int32_t lCall(UspRoutine f, std::vector<int32_t> args) {
    ArgWord frame[ARG_FRAME_WORDS] = {};
    for (size_t i = 0; i < args.size(); ++i) frame[i] = ArgWord(uint32_t(args[i]));
    f(frame);
    return int32_t(uint32_t(frame[args.size()]));
}

TEST_F(Boards, TheMotionBoardsFunctionsReachTheirOwnBoard) {
    ASSERT_EQ(uStart("brd_motion.img"), 0);
    bus.xTake();
    EXPECT_EQ(lCall(&USP_mot_posi, {1, 0x123456}), 0);
    EXPECT_EQ(bus.xTake(), (W{{0x3A0, 12}, {0x3A1, 0x12}, {0x3A0, 13}, {0x3A1, 0x34}, {0x3A0, 14}, {0x3A1, 0x56}}));
    EXPECT_EQ(lCall(&USP_mot_posi, {2, 0x000102}), 0);
    EXPECT_EQ(bus.xTake(), (W{{0x3B0, 12}, {0x3B1, 0}, {0x3B0, 13}, {0x3B1, 1}, {0x3B0, 14}, {0x3B1, 2}}));
    // No board 3 (the input board's parameter 8 does not count): no access.
    EXPECT_EQ(lCall(&USP_mot_posi, {3, 5}), -1);
    EXPECT_EQ(lCall(&USP_mot_init, {3}), -1);
    EXPECT_EQ(lCall(&USP_mot_trap, {3, 5, 0, 0}), -1);
    EXPECT_TRUE(bus.xTake().empty());
    // Profile: 24 bits high to low into 43..41, then 39, 38, 40.
    EXPECT_EQ(lCall(&USP_mot_trap, {1, 0xABCDEF, 0, 0}), 0);
    EXPECT_EQ(xMotion(bus.xTake()), (W{{0x3A0, 5}, {0x3A1, 1}, {0x3A0, 43}, {0x3A1, 0xAB}, {0x3A0, 42}, {0x3A1, 0xCD},
                                       {0x3A0, 41}, {0x3A1, 0xEF}, {0x3A0, 39}, {0x3A1, 0xCD}, {0x3A0, 38}, {0x3A1, 0xEF},
                                       {0x3A0, 40}, {0x3A1, 0xEF}, {0x3A0, 0}, {0x3A1, 8}}));
    // Set-up: register 7 read back (bit 5 set) and written again, the four
    // set-up bytes, the mode switch off.
    bus.aMot[7] = 0x24;
    EXPECT_EQ(lCall(&USP_mot_init, {1}), 0);
    W w = xMotion(bus.xTake());
    ASSERT_GE(w.size(), 6u);
    EXPECT_EQ(w[0], (std::pair<uint16_t, uint8_t>{0x3A3, 0}));
    auto has = [&](W seq) { return std::search(w.begin(), w.end(), seq.begin(), seq.end()) != w.end(); };
    EXPECT_TRUE(has({{0x3A0, 7}, {0x3A1, 0x24}}));
    EXPECT_TRUE(has({{0x3A0, 32}, {0x3A1, 0x33}, {0x3A0, 33}, {0x3A1, 0x44}, {0x3A0, 34}, {0x3A1, 0x22}, {0x3A0, 15},
                     {0x3A1, 0x11}}));
    EXPECT_EQ(w.back(), (std::pair<uint16_t, uint8_t>{0x3A1, 3}));
    // The registrars give the library's names.
    char name[12] = {};
    EXPECT_EQ(uspdef_mot_posi(name), &USP_mot_posi);
    EXPECT_STREQ(name, "MOT_POSI");
}

TEST_F(Boards, TheMotionBoardScanAndABusyController) {
    ASSERT_EQ(uStart("brd_motion.img"), 0);
    bus.aMot[18] = 0xFF, bus.aMot[19] = 0xFF, bus.aMot[20] = 0xFE;
    k->io.ios_input();
    EXPECT_EQ(lAna(1) & 0xFF, 0x80);  // the status byte
    EXPECT_EQ(lAna(2), -2);
    // Busy: the position stays, MOT_POSI answers 1 untouched, MOT_INIT gives up.
    bus.bMotBusy = true;
    bus.aMot[18] = 0;
    k->io.ios_input();
    EXPECT_EQ(lAna(1) & 0xFF, 0x81);
    EXPECT_EQ(lAna(2), -2);
    bus.xTake();
    EXPECT_EQ(lCall(&USP_mot_posi, {1, 7}), 1);
    EXPECT_TRUE(xMotion(bus.xTake()).empty());
    EXPECT_EQ(lCall(&USP_mot_init, {1}), -1);
    // The kernel gone, the functions find no board.
    k.reset();
    EXPECT_EQ(lCall(&USP_mot_posi, {1, 7}), -1);
}

}  // namespace

namespace {

void vFixedNow(timeval* p) {
    p->tv_sec = 1772600767;  // 2026-03-04 05:06:07 UTC
    p->tv_usec = 89000;
}

class Clock : public Boards {
protected:
    void SetUp() override {
        Boards::SetUp();
        const char* tz = std::getenv("TZ");
        if (tz) sOldTz = tz;
        bHadTz = tz != nullptr;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        xOsHooks().vNow = &vFixedNow;
    }
    void TearDown() override {
        xOsHooks().vNow = nullptr;
        if (bHadTz)
            ::setenv("TZ", sOldTz.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        Boards::TearDown();
    }
    std::string sOldTz;
    bool bHadTz = false;
};

TEST_F(Clock, TheClockBoardReadsTheFieldsAndSetsTheClockOnlyWhenSwitchedOn) {
    for (const char* s : {"brd_clock_on.img", "brd_clock_off.img"}) {
        bool bOn = std::string(s) == "brd_clock_on.img";
        k = std::make_unique<Kernel>();
        g_root.clear();
        ASSERT_EQ(uStart(s), 0) << s;
        k->io.ios_input();
        std::vector<int32_t> got;
        for (uint16_t n = 1; n <= 8; ++n) got.push_back(lAna(n));
        EXPECT_EQ(got, (std::vector<int32_t>{89, 7, 6, 5, 4, 3, 2026, 1})) << s;
        // Unchanged: nothing to set.
        k->io.ios_outana(3);
        EXPECT_TRUE(g_root.empty()) << s;
        // The minutes to 30 and the year to 2027.
        vAna(3, 30);
        vAna(7, 2027);
        k->io.ios_outana(3);
        if (bOn) {
            EXPECT_EQ(g_root, (std::vector<std::string>{"date 030405302027.07 >/dev/null", "hwclock -w > /dev/null"}))
                << s;
        } else {
            EXPECT_TRUE(g_root.empty()) << s;
        }
        // A locked channel's field keeps the clock's: the hour stays 05.
        if (bOn) {
            g_root.clear();
            k->io.vLock(KIND_ANA, 4);
            vAna(4, 23);
            vAna(3, 31);
            k->io.ios_outana(3);
            ASSERT_FALSE(g_root.empty());
            EXPECT_EQ(g_root[0], "date 030405312027.07 >/dev/null");
            k->io.vUnlock(KIND_ANA, 4);
        }
        // The next scan reads the clock again (it did not move here).
        k->io.ios_input();
        EXPECT_EQ(lAna(3), 6) << s;
        EXPECT_EQ(lAna(7), 2026) << s;
    }
}

}  // namespace
