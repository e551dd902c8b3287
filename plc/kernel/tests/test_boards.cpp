// The unit's own boards on an in-process port bus (images/boards_images.py).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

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
// conversion started by a read of base+2 with the next raw sample.
class Bus : public saltrune::PortBusDevice {
public:
    std::map<uint16_t, uint8_t> in;
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    std::vector<uint16_t> samples;  // 16-bit raw words, one per conversion
    size_t uNext = 0;
    uint8_t uRead(uint32_t a) override {
        uint16_t p = uint16_t(a - PORT0);
        if (p == 0x302 && !samples.empty()) {
            uint16_t s = samples[uNext++ % samples.size()];
            in[0x304] = uint8_t(s >> 8);
            in[0x305] = uint8_t(s);
        }
        auto it = in.find(p);
        return it == in.end() ? 0 : it->second;
    }
    void vWrite(uint32_t a, uint8_t v) override { writes.emplace_back(uint16_t(a - PORT0), v); }
    std::vector<std::pair<uint16_t, uint8_t>> xTake() { return std::exchange(writes, {}); }
};

std::vector<uint16_t> g_dog;
int32_t lDog(const uint16_t* p) {
    g_dog.push_back(*p);
    return 16;
}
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
    for (const char* s : {"brd_type3.img", "brd_type47.img", "brd_type80.img", "brd_type132.img"}) {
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
    ASSERT_EQ(uStart("brd_retained2.img"), 0);
    for (uint16_t n = 1; n <= 16; ++n) EXPECT_EQ(lAna(n), 0) << n;
    for (uint16_t n = 1; n <= 16; ++n) vAna(n, -n);
    vStoreAll();
    std::vector<uint8_t> f = xFile();
    ASSERT_EQ(f.size(), 128u);
    EXPECT_TRUE(std::equal(slot1.begin(), slot1.end(), f.begin()));
    EXPECT_EQ(f[64], 0xFF);
}

}  // namespace
