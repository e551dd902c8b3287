// The I/O tables and scans on assembled images (saltrune_test/plc_images/io_images.py):
// io_scan.img has analog inputs AI1..AI5 (1..5) on board 1, AI6 (6) on a
// virtual board 5, outputs AO1..AO3 (7..9) on board 4, booleans DI1, DI2
// (1, 2) on board 2 and DO1 (3) on board 3; tables 1 (0,0)(100,1000)
// (200,1500), 2 (0,0)(1000,10), 3 the single point (5,42).
#include <bit>
#include <cstring>
#include <map>
#include <vector>

#include "boards.hpp"
#include "io_test_util.hpp"
#include "kernel_fixture.hpp"
#include "services.hpp"

using namespace saltrune::plc;
using saltrune::plc::test::Bytes;
using saltrune::plc::test::KernelFixture;
using saltrune::plc::test::sHexBytes;
using saltrune::plc::test::xHexBytes;
using saltrune::plc::test::xTakeErrors;

namespace {

using Errors = std::vector<std::pair<uint16_t, uint16_t>>;

// What the stand-in input board reads from its channels this scan.
std::vector<int32_t> g_raw;
// Every channel routine call of the stand-in output channel: the word seen.
std::vector<uint32_t> g_driven;

// A board routine as an input driver writes: every unlocked channel gets
// its raw reading.
int iTestInputBoard(IoTables& io, uint32_t uBoard, uint32_t*, uint32_t, uint32_t) {
    for (uint32_t c = 0; c < g_raw.size(); ++c) {
        uint32_t v = io.uChannel(uBoard, c);
        if (v == 0 || io.u8(v + IoVarRecord::LOCKED) != 0) continue;
        io.vSet32(io.u32(v + IoVarRecord::VALUE), uint32_t(g_raw[c]));
    }
    return 0;
}

int iTestOutputChannel(IoTables& io, uint32_t uVar, uint32_t* pResult, uint32_t, uint32_t) {
    g_driven.push_back(io.u32(io.u32(uVar + IoVarRecord::VALUE)));
    if (pResult) *pResult = 0x5A;
    return 0;
}

float fBits(uint32_t u) { return std::bit_cast<float>(u); }

// A user conversion built into the program: doubles on the way in.
void vDouble(ConvBlock& b) { *b.pOut = b.uDirection == 0 ? *b.pIn * 2 : *b.pIn / 2; }
UserConversion pDefineSqrt(char* sName) {
    std::strcpy(sName, "SQRT");
    return &vDouble;
}
UserConversion pDefineOther(char* sName) {
    std::strcpy(sName, "OTHER");
    return &vDouble;
}

class Io : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        g_raw.clear();
        g_driven.clear();
    }
    Bytes xServe(std::string_view s) {
        std::array<uint8_t, LINK_BUFFER> a{};
        size_t n = srv_dsp(*k, xHexBytes(s), a);
        return Bytes(a.begin(), a.begin() + n);
    }
    void vStartScan() {
        ASSERT_EQ(uStart("io_scan.img"), 0);
        k->io.vSetRoutine(k->io.uBoard(1), &iTestInputBoard);
        for (uint16_t n = 7; n <= 9; ++n) k->io.vSetRoutine(k->io.uVar(KIND_ANA, n), &iTestOutputChannel);
    }
};

TEST_F(Io, WithoutIoTheTablesAreEmptyAndScansDoNothing) {
    ASSERT_EQ(uStart("io_none.img"), 0);
    EXPECT_EQ(k->io.NB_IOBRD(), 0);
    for (int i = 0; i < 3; ++i) k->kal_exec();
    EXPECT_EQ(k->lAna(1), 3);
    EXPECT_TRUE(xTakeErrors().empty());
}

// A board no driver serves refuses the start: its kind (error 30) or its
// type in the unit's family (error 46), argument first variable | type.
TEST_F(Io, UnservedBoardsRefuseTheStart) {
    struct {
        const char* sImage;
        Errors expected;
    } cases[] = {
        {"io_kind7.img", {{KER_IO_BOARD_KIND, 0x2001}}},
        {"io_type3.img", {{KER_IO_BOARD_TYPE, 0x2001}}},
        {"io_two_bad.img", {{KER_IO_BOARD_KIND, 0x2001}, {KER_IO_BOARD_TYPE, 0x2002}}},
    };
    for (auto& c : cases) {
        k = std::make_unique<Kernel>();
        image = saltrune::plc::test::xLoadImage(c.sImage);
        sys_init_err(32);
        EXPECT_EQ(k->uInstall(image), 255) << c.sImage;
        EXPECT_NE(k->SYST->uState, KS_RUNNING) << c.sImage;
        EXPECT_EQ(xTakeErrors(), c.expected) << c.sImage;
    }
}

TEST_F(Io, TheTablesFollowTheDefinitions) {
    ASSERT_EQ(uStart("io_scan.img"), 0);
    IoTables& io = k->io;
    ASSERT_EQ(io.NB_IOBRD(), 5);
    // Board 1: 5 analog input channels from AI1, input flag, opened.
    uint32_t b1 = io.uBoard(1);
    EXPECT_EQ(io.u16(b1 + IoBoardRecord::KIND), 98);
    EXPECT_EQ(io.u8(b1 + IoBoardRecord::CHANNELS), 5);
    EXPECT_EQ(io.u8(b1 + IoBoardRecord::INPUT), 1);
    EXPECT_EQ(io.u32(b1 + IoBoardRecord::FIRST), io.uVar(KIND_ANA, 1));
    EXPECT_EQ(io.uParam(b1, BRD_TYPE), 128);
    // Board 4 is an output board; board 5 is virtual: kind 0, never opened.
    EXPECT_EQ(io.u8(io.uBoard(4) + IoBoardRecord::INPUT), 0);
    EXPECT_EQ(io.u16(io.uBoard(5) + IoBoardRecord::KIND), 0);
    EXPECT_EQ(io.u32(io.uBoard(5) + IoBoardRecord::ROUTINE), 0u);
    EXPECT_NE(io.u32(b1 + IoBoardRecord::ROUTINE), 0u);
    // Variables: board by key, channel, conversion (booleans: channel mod 8).
    uint32_t ai2 = io.uVar(KIND_ANA, 2);
    EXPECT_EQ(io.u32(ai2 + IoVarRecord::BOARD), b1);
    EXPECT_EQ(io.u8(ai2 + IoVarRecord::CHANNEL), 1);
    EXPECT_EQ(io.u8(ai2 + IoVarRecord::REAL), 1);
    EXPECT_EQ(io.u8(io.uVar(KIND_ANA, 1) + IoVarRecord::CONVERSION), 1);
    EXPECT_EQ(io.u8(io.uVar(KIND_BOO, 2) + IoVarRecord::CONVERSION), 1);
    EXPECT_EQ(io.u32(io.uVar(KIND_ANA, 6) + IoVarRecord::BOARD), io.uBoard(5));
    EXPECT_EQ(io.uVar(KIND_ANA, 10), 0u);  // SET is no I/O variable
    // The user conversion without implementation, by its index.
    EXPECT_EQ(xTakeErrors(), (Errors{{KER_NO_CONVERSION, 0}}));
    EXPECT_EQ(io.ios_size_io(0), 6u * 30u);
    EXPECT_EQ(io.ios_size_io(KIND_ANA), 10u * 26u);
    EXPECT_EQ(io.ios_size_rf(KIND_ANA), 2u * 4u);
    EXPECT_EQ(io.ios_size_idx(KIND_BOO), 4u);
    EXPECT_EQ(io.ios_size_rf(3), 0u);
}

TEST_F(Io, InputScanConvertsThroughTablesAndRealFlags) {
    vStartScan();
    struct {
        std::vector<int32_t> raw;
        int32_t lAi1;
    } cases[] = {
        {{50, 7, 42, 33, 9}, 500},  // half way up the first segment
        {{150, -3, 0, 0, 0}, 1250},
        {{-5, 0, 0, 0, 0}, 0},      // below x0: y0
        {{200, 0, 0, 0, 0}, 1500},  // at xL: yL
        {{9999, 0, 0, 0, 0}, 1500},
    };
    for (auto& c : cases) {
        g_raw = c.raw;
        k->io.ios_input();
        EXPECT_EQ(k->lAna(1), c.lAi1) << c.raw[0];
        EXPECT_EQ(fBits(uint32_t(k->lAna(2))), float(c.raw[1])) << "REAL input";
        EXPECT_EQ(k->lAna(3), c.raw[2]) << "raw input";
        EXPECT_EQ(k->lAna(4), c.raw[3]) << "no table under its number: unchanged";
        EXPECT_EQ(k->lAna(5), c.raw[4]) << "identity for the missing user conversion";
    }
    // The virtual board's input is never converted.
    k->vSetAna(6, 50);
    k->io.ios_input();
    EXPECT_EQ(k->lAna(6), 50);
}

TEST_F(Io, OnlyTheFirst99InputsConvert) {
    ASSERT_EQ(uStart("io_many.img"), 0);
    for (uint16_t n = 1; n <= 101; ++n) k->vSetAna(n, 10);
    k->io.ios_input();
    EXPECT_EQ(k->lAna(1), 20);
    EXPECT_EQ(k->lAna(99), 20);
    EXPECT_EQ(k->lAna(100), 10);
    EXPECT_EQ(k->lAna(101), 10);
}

TEST_F(Io, TableLookupsAtTheEndsAndOnePointTables) {
    ASSERT_EQ(uStart("io_scan.img"), 0);
    IoTables& io = k->io;
    struct {
        uint16_t uTable;
        bool bOut;
        float v, y;
    } cases[] = {
        {1, false, 0.0f, 0.0f},     {1, false, 100.0f, 1000.0f}, {1, false, 150.0f, 1250.0f},
        {1, false, -1e30f, 0.0f},   {1, false, 1e30f, 1500.0f},  {1, true, 1250.0f, 150.0f},
        {1, true, 1000.0f, 100.0f}, {1, true, -7.0f, 0.0f},      {2, true, 6.0f, 600.0f},
        {3, false, -100.0f, 42.0f}, {3, false, 5.0f, 42.0f},     {3, false, 1e6f, 42.0f},
        {3, true, 0.0f, 5.0f},
    };
    for (auto& c : cases) {
        float y = -1;
        ASSERT_TRUE(c.bOut ? io.cnv_tab_out(c.uTable, c.v, &y) : io.cnv_tab_inp(c.uTable, c.v, &y)) << c.uTable;
        EXPECT_EQ(y, c.y) << "table " << c.uTable << " at " << c.v << (c.bOut ? " out" : " in");
    }
    float y = -1;
    EXPECT_FALSE(io.cnv_tab_inp(9, 1.0f, &y));
    EXPECT_FALSE(io.cnv_tab_inp(0, 1.0f, &y));
    EXPECT_FALSE(io.cnv_tab_inp(200, 1.0f, &y));
}

// A conversion the program provides fills the application's slot of that
// name; no error 65 then.
TEST_F(Io, UserConversionsFoundByName) {
    k->io.CNVDEF() = {&pDefineOther, &pDefineSqrt};
    vStartScan();
    EXPECT_TRUE(xTakeErrors().empty());
    g_raw = {0, 0, 0, 0, 21};
    k->io.ios_input();
    EXPECT_EQ(k->lAna(5), 42);
}

// Locked by service 57: neither the board nor the conversion touches it;
// service 55 gives it back to the scan.
TEST_F(Io, LockedInputsKeepTheirForcedValue) {
    vStartScan();
    g_raw = {50, 0, 42, 0, 0};
    k->io.ios_input();
    ASSERT_EQ(k->lAna(1), 500);
    EXPECT_EQ(sHexBytes(xServe("39 00 20 01")), "39 00 00");
    EXPECT_EQ(sHexBytes(xServe("39 00 20 03")), "39 00 00");
    EXPECT_EQ(sHexBytes(xServe("39 00 20 03")), "39 00 00");  // twice counts once
    EXPECT_EQ(k->io.u8(k->io.uBoard(1) + IoBoardRecord::LOCKED), 2);
    k->vSetAna(1, 77);
    k->vSetAna(3, -9);
    for (int32_t r : {60, 150, -4}) {
        g_raw = {r, 0, r, 0, 0};
        k->io.ios_input();
        EXPECT_EQ(k->lAna(1), 77);
        EXPECT_EQ(k->lAna(3), -9);
        EXPECT_EQ(k->lAna(4), 0);
    }
    EXPECT_EQ(sHexBytes(xServe("46")), "46 00 00 00 02 20 01 20 03");
    // Long read with the lock flag: 0x82 on the locked one only.
    EXPECT_EQ(sHexBytes(xServe("55 02  00 01 01 02  00 02 01 02")),
              "55 00 00 AB CD 02 82 00 00 00 4D 02 00 00 00 00");
    EXPECT_EQ(sHexBytes(xServe("37 01 20 01")), "37 00 00");
    EXPECT_EQ(sHexBytes(xServe("46")), "46 00 00 00 01 20 03");
    EXPECT_EQ(sHexBytes(xServe("37 00 00 00")), "37 00 00");  // every one
    EXPECT_EQ(sHexBytes(xServe("46")), "46 00 00 00 00");
    EXPECT_EQ(k->io.u8(k->io.uBoard(1) + IoBoardRecord::LOCKED), 0);
    g_raw = {100, 0, 8, 0, 0};
    k->io.ios_input();
    EXPECT_EQ(k->lAna(1), 1000);
    EXPECT_EQ(k->lAna(3), 8);
    // Other kinds and numbers past the I/O records are refused untouched.
    for (const char* s : {"39 00 20 0A", "39 00 30 01", "39 00 20 00", "37 01 70 01"})
        EXPECT_EQ(sHexBytes(xServe(s)).substr(6), "01") << s;
}

// The driver sees the converted integer, once per cycle however often the
// program wrote; the program reads its own value back.
TEST_F(Io, OutputScanDrivesConvertedValuesOnce) {
    vStartScan();
    k->kal_exec();
    // AO1 = 5 + 1 = 6 through table 2: 600; the program keeps 6.
    EXPECT_EQ(g_driven, (std::vector<uint32_t>{600}));
    EXPECT_EQ(k->lAna(7), 6);
    g_driven.clear();
    // REAL 2.75 is driven as 2 and stays 2.75.
    k->io.ios_outana(8);
    EXPECT_EQ(g_driven, (std::vector<uint32_t>{2}));
    EXPECT_EQ(fBits(uint32_t(k->lAna(8))), 2.75f);
    g_driven.clear();
    // Locked: the scan and operate leave it; the immediate write drives it.
    k->io.vLock(KIND_ANA, 7);
    k->kal_exec();
    EXPECT_TRUE(g_driven.empty());
    EXPECT_EQ(k->io.ios_operate(KIND_ANA, 7, 1, 2), 0u);
    EXPECT_TRUE(g_driven.empty());
    k->io.ios_outana(7);
    EXPECT_EQ(g_driven.size(), 1u);
    k->io.vUnlock(KIND_ANA, 7);
    g_driven.clear();
    EXPECT_EQ(k->io.ios_operate(KIND_ANA, 9, 1, 2), 0x5Au);
    EXPECT_EQ(g_driven.size(), 1u);
    // Out of range numbers drive nothing.
    EXPECT_EQ(k->io.ios_outana(0), 0);
    EXPECT_EQ(k->io.ios_outana(10), 0);
    EXPECT_EQ(k->io.ios_operate(3, 1, 0, 0), 0u);
}

// Debugger write mode 3 drives the channel within the request; mode 0 only
// writes the value.
TEST_F(Io, DebuggerWritesDriveWithMode3) {
    vStartScan();
    g_driven.clear();
    EXPECT_EQ(sHexBytes(xServe("1A 20 09 00 00 00 00 00 2A")), "1A 00 00");
    EXPECT_TRUE(g_driven.empty());
    EXPECT_EQ(sHexBytes(xServe("1A 20 09 03 00 00 00 00 2B")), "1A 00 00");
    EXPECT_EQ(g_driven, (std::vector<uint32_t>{0x2B}));
}

// A second reference to one output is an error only while chart entry
// actions run; the output stays listed once.
TEST_F(Io, SecondReferencesInEntryActions) {
    vStartScan();
    xTakeErrors();
    for (uint8_t uContext : {uint8_t(1), uint8_t(5)}) {
        k->CONTEXT = uContext;
        k->memory.vOutputRef(KIND_ANA, 9);
        k->memory.vOutputRef(KIND_ANA, 9);
        k->memory.vOutputRef(KIND_BOO, 3);
        k->memory.vOutputRef(KIND_BOO, 3);
        g_driven.clear();
        k->io.ios_output();
        EXPECT_EQ(g_driven.size(), 1u);
        EXPECT_EQ(xTakeErrors(), uContext == 5 ? (Errors{{KER_SECOND_ANA, 0x2009}, {KER_SECOND_BOO, 0x1003}})
                                               : Errors{}) << int(uContext);
    }
}

TEST_F(Io, NoApplicationNoTables) {
    IoTables& io = k->io;
    EXPECT_EQ(io.ios_init(0), 255);
    io.ios_input();
    io.ios_output();
    io.ios_close(0);
    EXPECT_EQ(io.uVar(KIND_ANA, 1), 0u);
    EXPECT_EQ(io.ios_outboo(1), 0);
}

}  // namespace
