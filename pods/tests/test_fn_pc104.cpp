// PC/104 functions on an in-process bus: port access and the window's
// bounds, the multi-function board's scan pass, "PcMltIO16" with its
// thread, TS-ADC16 and DMM-16-AT, and every function without a bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <unistd.h>
#include <map>
#include <mutex>
#include <vector>

#include "fn_pc104.hpp"
#include "fn_row_rig.hpp"

namespace pod_test {
namespace {

using PortWrite = std::pair<uint16_t, uint8_t>;

// The bus: reads answered by `in` (0xFF for ports it does not name) or by
// a board's function, every access recorded by port.
class FakeBus : public saltrune::PortBusDevice {
public:
    std::map<uint16_t, uint8_t> in;
    // board and onWrite run with m_ held: calling reads() or writes() from one of them would lock
    // the same mutex twice.
    std::function<uint8_t(uint16_t)> board;          // reads, when set
    std::function<void(uint16_t, uint8_t)> onWrite;  // writes, when set
    uint8_t uRead(uint32_t a) override {
        // The scan thread uses the bus while the test looks at it, so accesses and look-ups take
        // the same lock.
        std::lock_guard<std::mutex> g(m_);
        const uint16_t p = static_cast<uint16_t>(a - sp::PC104_IO_BASE);
        reads_.push_back(p);
        if (board) return board(p);
        auto it = in.find(p);
        return it == in.end() ? 0xFF : it->second;
    }
    void vWrite(uint32_t a, uint8_t v) override {
        std::lock_guard<std::mutex> g(m_);
        const uint16_t p = static_cast<uint16_t>(a - sp::PC104_IO_BASE);
        writes_.push_back({p, v});
        if (onWrite) onWrite(p, v);
    }
    std::vector<PortWrite> writes(uint16_t lo = 0, uint16_t hi = 0xFFFF) {
        std::lock_guard<std::mutex> g(m_);
        std::vector<PortWrite> w;
        for (const PortWrite& x : writes_)
            if (x.first >= lo && x.first <= hi) w.push_back(x);
        return w;
    }
    std::vector<uint16_t> reads() {
        std::lock_guard<std::mutex> g(m_);
        return reads_;
    }

private:
    std::mutex m_;
    std::vector<PortWrite> writes_;
    std::vector<uint16_t> reads_;
};

class Pc104Test : public FnRowTest {
protected:
    void SetUp() override {
        FnRowTest::SetUp();
        unsetenv(saltrune::PORT_BUS_ENV);
        // The customer option's look-up runs in a scratch root.
        char tmpl[] = "/tmp/podpc104XXXXXX";
        sRoot = mkdtemp(tmpl);
        setenv("SALTRUNE_ROOT", sRoot.c_str(), 1);
        sp::vResetPc104();
    }
    void TearDown() override {
        // Reset first, detach second. bus is a member and goes away with the fixture, so no
        // pointer to it may stay behind.
        sp::vResetPc104();
        saltrune::vSetPortBusDevice(nullptr);
        unsetenv("SALTRUNE_ROOT");
        std::error_code e;
        std::filesystem::remove_all(sRoot, e);
        FnRowTest::TearDown();
    }
    std::string sRoot;
    // Runs code on a row from lSrc to the block at kBlock; the log lines.
    static constexpr int32_t kBlock = 600;
    std::vector<std::string> runBlock(uint8_t code, int32_t lSrc = 500) {
        // Of the row, bytes 0 to 3 are the source register, 4 the code, 5 the operand's kind, 18
        // to 21 the first register of the block and 22 its type. The source and operand values are
        // not fetched here: vSrcInt and vOperInt must have put them into the stack before. lSrc
        // still matters, as the board functions take their further outputs from the registers
        // after it.
        uint8_t row[23] = {};
        saltrune::ByteWriter(row, 4).i32(lSrc);
        row[4] = code;
        row[5] = OPER_LIT;
        saltrune::ByteWriter(row + 18, 4).i32(kBlock);
        row[22] = dbm::PT_SINT32;
        sp::PodRun r;
        r.pRtu = &rtu;
        r.pMsg = &msg;
        r.pPod = &pod;
        r.uPodNumber = pod.uNumber;
        r.row.p = row;
        r.uRow = 7;
        r.bFunctionCode = code;
        sp::PodEnd end = sp::PodEnd::EndRun;
        auto log = captureDiag("PODTEST", [&] { end = sp::_apfnPod[code](r); });
        EXPECT_EQ(end, sp::PodEnd::Store);
        return log;
    }
    void vAttach() { saltrune::vSetPortBusDevice(&bus); }
    // The values of the one block written to the database.
    std::vector<int32_t> block() {
        // A payload has three words ahead of the values and two after them, which are cut off, so
        // it must hold at least those five. With several writes the last one counts: a test may
        // call a function again and look at the newest block.
        auto w = port.writes();
        if (w.empty()) return {};
        auto v = words(w.back().payload);
        return std::vector<int32_t>(v.begin() + 3, v.end() - 2);
    }
    void vOutputs(int32_t lAt, std::vector<int32_t> v) {
        for (size_t k = 0; k < v.size(); ++k) port.vSetInt(lAt + static_cast<int32_t>(k), dbm::PT_SINT32, v[k]);
    }
    FakeBus bus;
};

// ------------------------------------------------------------ digital ports

TEST_F(Pc104Test, DigitalPortsReadInvertedAndWriteAsGiven) {
    vAttach();
    // The cases build on each other: the first OUT16 also sends two set-up writes, later ones do
    // not. Inputs are active low: 0xFE at 0x301 gives 1, and 0x00 there with 0xFF at 0x300 gives
    // 0xFF00 = 65280. The two reads outside the window have 0x00 waiting, which would give 255, so
    // a 0 shows the port was not used. At 0x3FF only the low byte of 0x5566 fits the window, while
    // slot 0 keeps the whole value.
    struct Case {
        const char* name;
        uint8_t code;
        int32_t v, p;
        std::map<uint16_t, uint8_t> in;
        int32_t want;
        std::vector<PortWrite> writes;
    } cases[] = {
        {"IN8 reads p+1", 48, 0, 0x300, {{0x300, 0x00}, {0x301, 0xFE}}, 1, {}},
        {"IN16 high at p+1", 49, 0, 0x300, {{0x300, 0xFF}, {0x301, 0x00}}, 65280, {}},
        {"OUT16 first call sets up", 51, 0x1234, 0x310, {}, 0x1234, {{0x310, 0}, {0x311, 1}, {0x311, 0x12}, {0x310, 0x34}}},
        {"OUT16 later", 51, 0xABCD, 0x310, {}, 0xABCD, {{0x311, 0xAB}, {0x310, 0xCD}}},
        {"OUT8 low byte only", 50, 0x1234, 0x320, {}, 0x1234, {{0x320, 0x34}}},
        {"below the window", 48, 0, 0x13E, {{0x13F, 0x00}}, 0, {}},
        {"past the window", 48, 0, 0x3FF, {{0x400, 0x00}}, 0, {}},
        {"OUT16 across the end", 51, 0x5566, 0x3FF, {}, 0x5566, {{0x3FF, 0x66}}},
    };
    // Number of writes compared so far; the bus keeps them all, and a case answers only for those
    // after this point.
    size_t uSeen = 0;
    for (const Case& c : cases) {
        bus.in = c.in;
        vSrcInt(c.v);
        vOperInt(c.p);
        run(c.code);
        EXPECT_EQ(sp::_xStack.alStack[0], c.want) << c.name;
        auto w = bus.writes();
        EXPECT_EQ(std::vector<PortWrite>(w.begin() + static_cast<long>(uSeen), w.end()), c.writes) << c.name;
        uSeen = w.size();
    }
    for (uint16_t p : bus.reads()) EXPECT_TRUE(p >= 0x140 && p <= 0x3FF) << std::hex << p;
}

// The order differs by direction: reading takes 0x201 before 0x200, writing sends the low byte
// 0xEF to 0x210 before 0xBE to 0x211. The word to write is handed over by vSetPortWord, which must
// come before ts_set_word.
TEST_F(Pc104Test, WordAccessTakesTheHighByteFirst) {
    vAttach();
    ASSERT_TRUE(sp::bPc104Window(false));
    bus.in = {{0x200, 0x34}, {0x201, 0x12}};
    EXPECT_EQ(sp::ts_get_word(0x200), 0x1234);
    EXPECT_EQ(bus.reads(), (std::vector<uint16_t>{0x201, 0x200}));
    sp::vSetPortWord(0xBEEF);
    sp::ts_set_word(0x210);
    EXPECT_EQ(bus.writes(), (std::vector<PortWrite>{{0x210, 0xEF}, {0x211, 0xBE}}));
}

TEST_F(Pc104Test, WithoutABusEveryFunctionGivesTheFailedValues) {
    // SALTRUNE_PORT_BUS unset: no window, tried once.
    vOutputs(500, {7, 8, 9, 10, 11});
    struct Case {
        uint8_t code;
        int32_t v, p, want;
    } cases[] = {{48, 0, 0x300, 0}, {49, 0, 0x300, 0}, {51, 0x1234, 0x310, 0x1234},
                 {52, 0, 0x200, 0},  {113, 0, 0x15F, -1},  {115, 0, 0x180, -1}};
    // Counted over all six calls: the first tries the window and its failure is kept, so the
    // message comes once.
    int iFailed = 0;
    for (const Case& c : cases) {
        vSrcInt(c.v);
        vOperInt(c.p);
        auto log = runBlock(c.code);
        for (const auto& l : log) iFailed += l.find("Failed PC-104 area") != std::string::npos;
        EXPECT_EQ(sp::_xStack.alStack[0], c.want) << int(c.code);
    }
    EXPECT_EQ(iFailed, 1);
    EXPECT_EQ(sp::_wLibMemHand, sp::WindowState::Failed);
}

TEST_F(Pc104Test, NotSint32GivesMinusOne) {
    vAttach();
    for (uint8_t code : {48, 49, 50, 51, 52, 113, 115}) {
        vSrcReal(1.5f);
        vOperInt(0x300);
        run(code);
        EXPECT_EQ(sp::_xStack.fLastType, dbm::PT_SINT32);
        EXPECT_EQ(sp::_xStack.alStack[0], -1) << int(code);
    }
    EXPECT_TRUE(bus.writes().empty());
}

// ------------------------------------------------- multi-function I/O board

struct MioBoard {
    // Ports from b on: b reads the inputs, active low; b + 1 reads ready and, when written,
    // selects an analog input; b + 2 and b + 3 give the low 8 and high 4 bits of a sample when
    // read and take the two bytes of an output when written.
    uint16_t b = 0x200;
    int analog[16] = {};
    uint8_t active = 0;
    bool ready = true;
    int selected = 0;
    std::vector<PortWrite> outputs;
    uint8_t uRead(uint16_t p) {
        if (p == b) return static_cast<uint8_t>(~active);
        if (p == b + 1) return ready ? 1 : 0;
        if (p == b + 2) return static_cast<uint8_t>(analog[selected] & 0xFF);
        if (p == b + 3) return static_cast<uint8_t>((analog[selected] >> 8) & 0x0F);
        return 0xFF;
    }
    void vWrite(uint16_t p, uint8_t v) {
        // Finds the input by the scan's own select table; a byte not in the table leaves the
        // selection as it was.
        if (p == b + 1)
            for (int i = 0; i < 16; ++i)
                if (sp::VirAiSelectTbl[i] == v) selected = i;
        if (p == b + 2 || p == b + 3) outputs.push_back({p, v});
    }
};

class MultiIoTest : public Pc104Test {
protected:
    void SetUp() override {
        Pc104Test::SetUp();
        bus.board = [this](uint16_t p) { return mio.uRead(p); };
        bus.onWrite = [this](uint16_t p, uint8_t v) { mio.vWrite(p, v); };
        vAttach();
        ASSERT_TRUE(sp::bPc104Window(false));
        // These tests call the pass directly, so the base and the first-sample marks are set here.
        // With its mark set, an input takes its first sample whole instead of easing towards it.
        sp::uMioBase.store(mio.b);
        std::memset(sp::abAiFirst, 1, sizeof sp::abAiFirst);
    }
    MioBoard mio;
};

// Full scale is 8 * 4095 + 7 = 32767. The register value fits raw / 4 - 4096 at both ends: 32767 /
// 4 = 8191 gives 4095, and 0 gives -4096.
TEST_F(MultiIoTest, FullScaleSettlesAt32767AndZeroReadsMinus4096) {
    for (int i = 0; i < 16; ++i) mio.analog[i] = i % 2 ? 4095 : 0;
    // The sample a position stores is that of the input selected before it: position 0 stores
    // input 15, position 1 input 0. With another input selected at the start, input 15 would get a
    // wrong first sample.
    mio.selected = 15;  // input 15 selected, as after a pass
    sp::vVirAioPass();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(sp::_alAiRaw[i].load(), i % 2 ? 32767 : 0) << i;
    for (int k = 0; k < 5; ++k) sp::vVirAioPass();
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(sp::_alAiRaw[i].load(), i % 2 ? 32767 : 0) << i;
        EXPECT_EQ(static_cast<int16_t>(sp::uAiRegister(sp::_alAiRaw[i].load())), i % 2 ? 4095 : -4096) << i;
    }
}

TEST_F(MultiIoTest, SteadyInputsSettleAtEightTimesTheInputPlusAFraction) {
    const int v[16] = {1, 7, 511, 512, 513, 1000, 1023, 1024, 2047, 2048, 3000, 3071, 3072, 4000, 4094, 4095};
    for (int i = 0; i < 16; ++i) mio.analog[i] = v[i];
    mio.selected = 15;
    for (int k = 0; k < 12; ++k) {
        sp::vVirAioPass();
        // Integer division: 1000 gives 8000 + 1 = 8001, 511 gives 4088 and 512 gives 4097. Checked
        // after each pass, as a steady input must neither creep nor start low.
        for (int i = 0; i < 16; ++i) ASSERT_EQ(sp::_alAiRaw[i].load(), 8 * v[i] + v[i] / 512) << "pass " << k << " input " << i;
    }
}

TEST_F(MultiIoTest, APulseHeldActiveCountsOnce) {
    mio.active = 0x05;
    for (int k = 0; k < 4; ++k) sp::vVirAioPass();
    EXPECT_EQ(sp::_auPiRaw[0].load(), 1);
    EXPECT_EQ(sp::_auPiRaw[1].load(), 0);
    EXPECT_EQ(sp::_auPiRaw[2].load(), 1);
    // A pass that sees the inputs released is needed before the next active one can count. Bit 2
    // is not set again afterwards, so its counter stays at 1.
    mio.active = 0x00;
    sp::vVirAioPass();
    mio.active = 0x01;
    sp::vVirAioPass();
    EXPECT_EQ(sp::_auPiRaw[0].load(), 2);
    EXPECT_EQ(sp::_auPiRaw[2].load(), 1);
}

TEST_F(MultiIoTest, OutputsAreWrittenOnChangeOnly) {
    sp::_auAoRaw[0].store(0x0ABC);
    sp::_auAoRaw[1].store(0x0123);
    sp::vVirAioPass();
    // The low byte goes out first. The top four bits of the high byte are 0 for the first output
    // and F for the second: 0x0123 becomes 0x23, then 0x01 | 0xF0 = 0xF1.
    EXPECT_EQ(mio.outputs, (std::vector<PortWrite>{{0x202, 0xBC}, {0x203, 0x0A}, {0x202, 0x23}, {0x203, 0xF1}}));
    sp::vVirAioPass();
    EXPECT_EQ(mio.outputs.size(), 4u);
}

TEST_F(MultiIoTest, ABoardNeverReadyCostsABoundNotTheThread) {
    mio.analog[0] = 4095;
    mio.ready = false;
    sp::auAoOld[0] = sp::auAoOld[1] = 0;  // no output to write
    sp::vVirAioPass();  // returns: every wait bounded
    // One timeout for each input; with the outputs equal to their old values, none of the sixteen
    // comes from an output.
    EXPECT_EQ(sp::_uAioReadyTimeouts.load(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(sp::_alAiRaw[i].load(), 0);
    mio.ready = true;
    sp::vVirAioPass();
    EXPECT_EQ(sp::_alAiRaw[0].load(), 32767);  // position 1 stores input 0
}

TEST_F(MultiIoTest, MultiIoFunctionStartsTheScanAndMovesTheBlocks) {
    for (int& a : mio.analog) a = 4095;
    mio.active = 0x81;
    vOutputs(500, {0x0ABC, 0x0123});
    vSrcInt(0x0ABC);
    vOperInt(0x200);
    runBlock(52);
    EXPECT_EQ(sp::_xStack.alStack[0], 0x81);
    EXPECT_EQ(sp::_auAoRaw[0].load(), 0x0ABC);
    EXPECT_EQ(sp::_auAoRaw[1].load(), 0x0123);
    // Give the thread a few passes, then the block shows them.
    for (int k = 0; k < 400 && sp::_alAiRaw[14].load() != 32767; ++k) usleep(5000);
    runBlock(52);
    // Stopped before the checks and before the fixture ends, as the thread works on mio and bus.
    sp::vStopAioTask();
    auto v = block();
    ASSERT_EQ(v.size(), 21u);
    EXPECT_EQ(v[0], 0x81);
    // v[15] is input 14, the one waited for above. It is stored at the last position of a pass;
    // input 15 follows at position 0 of the next, so v[16] might not be there yet.
    EXPECT_EQ(static_cast<int16_t>(v[15]), 4095);
    EXPECT_EQ(v[17], 1);
    EXPECT_EQ(port.writes().back().payload.size(), 4u * (3 + 21 + 2));
}

TEST_F(Pc104Test, MultiIoOnAFailedWindowReportsAZeroInput) {
    vOutputs(500, {1, 2});
    vSrcInt(1);
    vOperInt(0x200);
    runBlock(52);
    auto v = block();
    ASSERT_EQ(v.size(), 21u);
    EXPECT_EQ(v[0], 0);
    for (int i = 1; i <= 16; ++i) EXPECT_EQ(static_cast<int16_t>(v[i]), -4096);
    for (int i = 17; i <= 20; ++i) EXPECT_EQ(v[i], 0);
    // The input block not sent (a full queue, tried for the bound).
    sp::xPodExchange().vSetWaitMs(50);
    port.vFailSends(true);
    runBlock(52);
    EXPECT_EQ(sp::_xStack.alStack[0], -101);
}

// ------------------------------------------------------------ TS-ADC16

struct TsBoard {
    uint16_t a = 0x150;
    uint8_t id = 0x3E;
    std::vector<std::pair<int, uint16_t>> queue;  // tag, sample
    uint16_t d2a = 0;
    std::map<uint16_t, uint8_t> low;
    std::vector<std::pair<uint16_t, uint16_t>> words;  // written words by offset
    // The word at offset 8 has the number of waiting samples from bit 6 up and the tag of the
    // front one from bit 1: three waiting with tag 1 in front give 0xC0 | 0x02 = 0xC2.
    uint16_t word(uint16_t off) const {
        if (off == 0) return static_cast<uint16_t>(0x0100 | id);
        if (off == 2) return 1;
        if (off == 8) return static_cast<uint16_t>((queue.size() << 6) | ((queue.empty() ? 0 : queue[0].first) << 1));
        if (off == 0x0E) return d2a;
        if (off == 0x18) return 0x1F;
        return 0;
    }
    uint8_t uRead(uint16_t p) {
        const uint16_t off = static_cast<uint16_t>(p - a);
        // Reading the high byte removes the sample, so its tag and low byte have to be read
        // before. An empty queue gives 0xFF for both bytes.
        if (off == 0x1A) return queue.empty() ? 0xFF : static_cast<uint8_t>(queue[0].second);
        if (off == 0x1B) {
            if (queue.empty()) return 0xFF;
            const uint8_t h = static_cast<uint8_t>(queue[0].second >> 8);
            queue.erase(queue.begin());
            return h;
        }
        const uint16_t w = word(off & ~1);
        return static_cast<uint8_t>(off & 1 ? w >> 8 : w);
    }
    void vWrite(uint16_t p, uint8_t v) {
        const uint16_t off = static_cast<uint16_t>(p - a);
        // The low byte is only held; the word counts as written when the high byte follows. In the
        // other order the high byte would be paired with an earlier low byte.
        if (!(off & 1)) {
            low[off] = v;
            return;
        }
        const uint16_t w = static_cast<uint16_t>(low[off - 1] | (v << 8));
        words.push_back({static_cast<uint16_t>(off - 1), w});
        if (off - 1 == 0x0E) d2a = w;
    }
    std::vector<uint16_t> written(uint16_t off) const {
        std::vector<uint16_t> v;
        for (auto& [o, w] : words)
            if (o == off) v.push_back(w);
        return v;
    }
};

class TsAdcTest : public Pc104Test {
protected:
    void SetUp() override {
        Pc104Test::SetUp();
        bus.board = [this](uint16_t p) { return ts.uRead(p); };
        bus.onWrite = [this](uint16_t p, uint8_t v) { ts.vWrite(p, v); };
        vAttach();
        vOutputs(500, {0x123, 0x456, 0x789, 0xFABC, 1});
    }
    std::vector<std::string> call(int32_t lOperand) {
        vSrcInt(0x123);
        vOperInt(lOperand);
        return runBlock(113);
    }
    TsBoard ts;
};

TEST_F(TsAdcTest, OperandGivesTheConfigurationWord) {
    struct Case {
        int32_t op;
        uint16_t base, cfg;
    } cases[] = {{0x15F, 0x150, 0x8F}, {0x150, 0x150, 0x16F}, {0x161, 0x160, 0x12F}, {0x166, 0x160, 0xCF}};
    for (const Case& c : cases) {
        // Set-up runs once and the first base is kept, so each case needs module and board new.
        // The callbacks reach ts through the fixture and go on working after the assignment.
        sp::vResetPc104();
        ts = TsBoard{};
        ts.a = c.base;
        call(c.op);
        EXPECT_EQ(sp::_uTS_ADCCFG_MASK, c.cfg) << std::hex << c.op;
        EXPECT_EQ(ts.written(2), std::vector<uint16_t>{c.cfg}) << std::hex << c.op;
        EXPECT_EQ(ts.written(4), std::vector<uint16_t>{0x004E});
        EXPECT_EQ(ts.written(6), std::vector<uint16_t>{0xE200});
    }
}

TEST_F(TsAdcTest, TagsPlaceSamplesAndTheFilterFollows) {
    ts.queue = {{0, 1000}, {1, 2000}, {2, 3000}, {31, 9}};
    call(0x15F);
    EXPECT_EQ(sp::_xStack.alStack[0], 0x1F);
    auto v = block();
    ASSERT_EQ(v.size(), 22u);
    // Tags 0 and 2 land in places 0 and 1, tag 1 in place 8: even tags go to the first eight
    // places, odd ones to the second eight.
    EXPECT_EQ(v[1 + 0], 1000);
    EXPECT_EQ(v[1 + 8], 2000);
    EXPECT_EQ(v[1 + 1], 3000);
    EXPECT_EQ(v[21], 0x3E);
    // The first sample is taken whole, later ones by three quarters: (1000 + 3 * 2000) / 4 = 1750,
    // (1750 + 6000) / 4 = 1937, (1937 + 6000) / 4 = 1984, fractions dropped.
    for (int32_t want : {1750, 1937, 1984}) {
        ts.queue = {{0, 2000}};
        call(0x15F);
        EXPECT_EQ(block()[1], want);
    }
    // Outputs: one attempt each (read back at once), register 4 sets the line.
    EXPECT_EQ(ts.d2a, 0xFABC);
    EXPECT_EQ(ts.written(0x18).back(), 0x0010);
    EXPECT_EQ(port.sleeps.size(), 1u + 4 * 4);  // 50 ms set-up, then 40 ms per output attempt
}

TEST_F(TsAdcTest, AWrongBoardIdFailsForGood) {
    ts.id = 0x3F;
    auto log = call(0x150);
    EXPECT_EQ(sp::_xStack.alStack[0], -1);
    EXPECT_TRUE(bLogged(log, "ERROR: TS_ACD16 boardID(0x3f) not 0x3e"));
    // The right id now comes too late: the failure is kept, and no configuration word goes out.
    ts.id = 0x3E;
    call(0x150);
    EXPECT_EQ(sp::_xStack.alStack[0], -1);
    EXPECT_TRUE(ts.written(2).empty());
}

TEST_F(TsAdcTest, ALaterRowDrivesTheFirstBoard) {
    call(0x15F);
    // Drops the first call's words, so that those found below belong to the second. Its operand
    // 0x1A0 names another base, yet the reads stay within 0x150 to 0x16B.
    ts.words.clear();
    call(0x1A0);
    EXPECT_FALSE(ts.written(0x0E).empty());
    for (uint16_t p : bus.reads()) EXPECT_TRUE(p >= 0x150 && p < 0x150 + 0x1C) << std::hex << p;
}

// ------------------------------------------------------------ DS-ADC16

struct DmmBoard {
    uint16_t a = 0x180;
    bool differential = false, busy = false;
    uint16_t samples[16] = {};
    uint16_t count = 0xFFFF;
    int index = 0;
    std::vector<uint8_t> latch;
    uint8_t uRead(uint16_t p) {
        const int off = p - a;
        // Reading the high byte moves on to the next sample, so a sample is read low byte first. A
        // write to offset 0 goes back to the first one.
        if (off == 0) return static_cast<uint8_t>(samples[index % 16]);
        if (off == 1) return static_cast<uint8_t>(samples[index++ % 16] >> 8);
        if (off == 3) return 0x5A;
        if (off == 8) return static_cast<uint8_t>((busy ? 0x80 : 0) | (differential ? 0 : 0x20));
        if (off == 10) return busy ? 0x80 : 0;
        if (off == 12) {
            if (latch.empty()) return 0;
            const uint8_t v = latch.front();
            latch.erase(latch.begin());
            return v;
        }
        if (off == 15) return 0x27;
        return 0;
    }
    void vWrite(uint16_t p, uint8_t v) {
        const int off = p - a;
        if (off == 0) index = 0;
        // 0xCE written to offset 15 loads three answers for offset 12: 0x30, then the low and the
        // high byte of count. With none loaded, offset 12 gives 0.
        if (off == 15 && v == 0xCE) latch = {0x30, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
    }
};

class DmmTest : public Pc104Test {
protected:
    void SetUp() override {
        Pc104Test::SetUp();
        bus.board = [this](uint16_t p) { return dmm.uRead(p); };
        bus.onWrite = [this](uint16_t p, uint8_t v) { dmm.vWrite(p, v); };
        vAttach();
        vOutputs(500, {0x123, 0x456, 0x789, 0xABC, 0x1FF});
        for (int k = 0; k < 16; ++k) dmm.samples[k] = static_cast<uint16_t>(1000 * (k + 1));
    }
    std::vector<std::string> call(int32_t lOperand = 0x180) {
        vSrcInt(0x123);
        vOperInt(lOperand);
        return runBlock(115);
    }
    DmmBoard dmm;
};

TEST_F(DmmTest, CounterRevisionAndOutputs) {
    dmm.count = 0xFFF0;
    call();
    EXPECT_EQ(sp::_xStack.alStack[0], 0x5A);
    auto v = block();
    ASSERT_EQ(v.size(), 19u);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(v[1 + k], 1000 * (k + 1)) << k;
    // The counter runs down from 0xFFFF: 0xFFFF - 0xFFF0 = 15.
    EXPECT_EQ(v[17], 15);
    EXPECT_EQ(v[18], 0x27);
    // The last nine writes are the outputs. The fifth register goes first, 0x1FF cut to 0xFF; then
    // each of the four values sends its low byte to 0x181 and its high byte to its own port, 0x184
    // to 0x187: 0x123 as 0x23 and 0x01.
    auto w = bus.writes(0x181, 0x187);
    EXPECT_EQ(std::vector<PortWrite>(w.end() - 9, w.end()),
              (std::vector<PortWrite>{{0x183, 0xFF}, {0x181, 0x23}, {0x184, 0x01}, {0x181, 0x56}, {0x185, 0x04},
                                      {0x181, 0x89}, {0x186, 0x07}, {0x181, 0xBC}, {0x187, 0x0A}}));
}

TEST_F(DmmTest, DifferentialRepeatsInputSevenAndMarksTheRevision) {
    dmm.differential = true;
    call();
    auto v = block();
    ASSERT_EQ(v.size(), 19u);
    // The board itself would go on with 9000 for input 8, so the 8000 in these places comes from
    // the function, which repeats input 7.
    for (int k = 8; k < 16; ++k) EXPECT_EQ(v[1 + k], 8000) << k;
    EXPECT_EQ(v[18], 0x27 + 0x100);
    EXPECT_EQ(bus.writes(0x182, 0x182).front(), (PortWrite{0x182, 0x70}));
}

TEST_F(DmmTest, ABoardStuckBusyFailsTheCallWithinItsBound) {
    dmm.busy = true;
    auto log = call();
    EXPECT_EQ(sp::_xStack.alStack[0], -1);
    EXPECT_TRUE(bLogged(log, "board busy"));
    // No block is written for a failed call. Unlike the wrong id on the TS-ADC16, this failure
    // passes: the next call works once the board is free.
    EXPECT_TRUE(port.writes().empty());
    dmm.busy = false;
    call();
    EXPECT_EQ(sp::_xStack.alStack[0], 0x5A);
}

}  // namespace
}  // namespace pod_test
