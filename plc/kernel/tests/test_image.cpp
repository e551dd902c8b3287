// The application image read back through its accessors, its check before
// anything is laid out, the kernel memory layout, the initial values and
// the system functions. The images are written by the test assembler
// (make_images.py, run by the CTest fixture into PLC_IMAGE_DIR).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "image.hpp"
#include "kernel_cells.hpp"
#include "kernel_errors.hpp"
#include "kernel_memory.hpp"
#include "spaces.hpp"

using namespace saltrune::plc;

namespace {

// Reads the whole file in binary. A file that cannot be opened gives an empty vector and no
// exception, so a missing image shows up only where the caller checks the size. Without
// PLC_IMAGE_DIR the current directory is searched.
std::vector<uint8_t> xLoad(const std::string& sName) {
    const char* sDir = std::getenv("PLC_IMAGE_DIR");
    std::ifstream f(std::string(sDir ? sDir : ".") + "/" + sName, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Reads four bytes, lowest first, with no range check, so at + 3 must lie inside b. The top byte
// is widened to uint32_t before the shift because a promoted int would move a byte of 0x80 or more
// into the sign bit.
uint32_t uLe32(const std::vector<uint8_t>& b, uint32_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
// Stores the low byte first. Negative jump distances are passed as their 16-bit pattern:
// uint16_t(-16) is 0xFFF0 and lands as F0 FF.
void vPut16(std::vector<uint8_t>& b, uint32_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void vPut32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Every error of the queue, oldest first.
std::vector<uint16_t> xErrors() {
    // Reading removes the entries, so a second call returns just what was queued since the first.
    // The error arguments are dropped here; a test that needs them calls sys_readerr itself.
    std::vector<uint16_t> v;
    while (sys_testerr()) {
        uint16_t c = 0, a = 0;
        sys_readerr(&c, &a);
        v.push_back(c);
    }
    return v;
}

class ImageTest : public ::testing::Test {
protected:
    // The error queue is set up again for each test, so no test sees errors left by an earlier
    // one. The size must exceed 64 because the tests read header words up to offset 60, which ends
    // at byte 64. A fatal failure here keeps the test body from running.
    void SetUp() override {
        sys_init_err(0);
        sys_init_err(32);
        pump = xLoad("pump.img");
        ASSERT_GT(pump.size(), 64u) << "no assembled image in PLC_IMAGE_DIR";
    }
    // Removes the kernel space that ker_init makes, so that the next test can make its own under
    // the same number. It runs as well for the tests that never laid one out.
    void TearDown() override { sys_del_spc(0, SPACE_KERNEL); }

    // The intact image. The tests with broken images change copies of it, so each case starts from
    // the same good bytes.
    std::vector<uint8_t> pump;
    ApplicationImage image;
};

// Accessors that return an offset give a position in the image bytes, which is why the checks
// index pump with the result. The expected numbers are those of the assembled pump image and
// change together with its source.
TEST_F(ImageTest, AccessorsReadTheAssembledImage) {
    ASSERT_EQ(image.apl_def_init(pump), 0);
    EXPECT_TRUE(xErrors().empty());
    char sName[16];
    image.apl_def_name(sName);
    EXPECT_STREQ(sName, "PUMP");
    uint32_t uIdent = 0;
    EXPECT_EQ(image.apl_def_version(&uIdent), 3);
    EXPECT_EQ(uIdent, 0x2E5838u);
    EXPECT_EQ(image.apl_def_crc(), 0x12345678u);
    EXPECT_EQ(image.apl_def_error_level(), 20);
    EXPECT_EQ(image.apl_def_start_mode(), 1);
    EXPECT_EQ(image.apl_def_tcy(), 100);

    EXPECT_EQ(image.NB_BOO, 4);
    EXPECT_EQ(image.NB_ANA, 5);
    EXPECT_EQ(image.NB_TMR, 2);
    EXPECT_EQ(image.NB_MSG, 4);
    EXPECT_EQ(image.NB_PROG, 4);
    EXPECT_EQ(image.NB_GRAF, 1);
    EXPECT_EQ(image.NB_STEP, 2u + 3u);  // the chart's steps and one per other program
    EXPECT_EQ(image.NB_TRANS, 3u);

    // Columns are the kind, its I/O variables and how many of those are outputs. Kinds 0 and 3
    // give the same counts as the analogs of kind 2, three variables with two outputs. Kind 1 has
    // two with one output, kind 4 has a single output.
    struct { uint8_t kind; uint16_t ios, out; } io[] = {{1, 2, 1}, {2, 3, 2}, {4, 1, 1}, {0, 3, 2}, {3, 3, 2}};
    for (auto& c : io) {
        EXPECT_EQ(image.apl_def_nb_ios(c.kind), c.ios) << int(c.kind);
        EXPECT_EQ(image.apl_def_nb_out(c.kind), c.out) << int(c.kind);
    }
    EXPECT_EQ(image.apl_def_nbprog(1), 1);
    EXPECT_EQ(image.apl_def_nbprog(2), 1);
    EXPECT_EQ(image.apl_def_nbprog(3), 1);
    EXPECT_EQ(image.apl_def_nbprog(4), 0);
    EXPECT_EQ(image.apl_sfc_prio(3), 5);
    EXPECT_EQ(image.apl_sfc_prio(4), 9);
    EXPECT_EQ(image.apl_sfc_struct(1), 0u);
    EXPECT_NE(image.apl_sfc_struct(3), 0u);
    // MAIN's code follows the u16 offset 2 of its code area; SUB has none.
    EXPECT_EQ(image.uProgramCode(1), image.apl_sfc_code(1) + 2);
    EXPECT_EQ(pump[image.uProgramCode(2)], 51);  // CALLI
    EXPECT_EQ(image.uProgramCode(3), 0u);
    EXPECT_EQ(image.uProgramCode(4), 0u);
    // The hierarchy names the chart, program 3, at level 0, then ends.
    uint32_t uSfc = image.apl_def_sfc();
    EXPECT_EQ(pump[uSfc], 3);
    EXPECT_EQ(pump[uSfc + 4], 0);

    // One capacity per message, in number order. The 0 of message 3 is a valid capacity, and the 3
    // of message 2 is what later cuts its initial text.
    auto caps = image.xCapacities();
    EXPECT_EQ(std::vector<uint8_t>(caps.begin(), caps.end()), (std::vector<uint8_t>{10, 3, 0, 7}));
    EXPECT_EQ(pump[image.apl_def_lngmsg()], 10);
    // TRUE list: RUN (2) and B3 (3).
    EXPECT_EQ(pump[image.apl_def_initboo()], 2);
    EXPECT_EQ(pump[image.apl_def_initboo() + 2], 3);
    // An analog or timer record is a 16-bit number followed by a 32-bit value at offset 2. The
    // value is compared as a bit pattern, so -5 is written as uint32_t(-5).
    EXPECT_EQ(pump[image.apl_def_initana()], 2);
    EXPECT_EQ(uLe32(pump, image.apl_def_initana() + 2), uint32_t(-5));
    EXPECT_EQ(uLe32(pump, image.apl_def_inittmr() + 2), 65010u);
    // In a message record the text begins at offset 3, after the 16-bit number and a length byte.
    // Building the string from a pointer stops at the NUL, so this also needs the text to be
    // terminated in the image.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&pump[image.apl_def_initmsg() + 3])), "hi");
    EXPECT_EQ(pump[image.apl_def_usf()], 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(&pump[image.apl_def_usf() + 6]), "ARCREATE");
    EXPECT_EQ(pump[image.apl_def_fbl()], 1);
    EXPECT_EQ(pump[image.apl_def_usc()], 0);
    EXPECT_EQ(pump[image.apl_def_tab()], 1);

    // The analog I/O definitions: AI input, AO and AO2 outputs.
    saltrune::ByteReader r(pump);
    // One seek is enough for the three records: each bRead leaves the reader at the start of the
    // next definition. Direction 0 is an input and 1 an output, which matches the two outputs
    // counted for kind 2 above.
    r.bSeek(image.apl_def_df_ios(2));
    for (uint16_t n = 1; n <= 3; ++n) {
        IoVarDef d;
        ASSERT_TRUE(d.bRead(r));
        EXPECT_EQ(d.uNumber, n);
        EXPECT_EQ(d.uDirection, n == 1 ? 0 : 1);
    }
    EXPECT_EQ(pump[image.apl_def_df_ios(0) + 2], 10);  // first board's kind

    struct { uint32_t n; const char* name; std::string data; } res[] = {{0, "FIRST", "abcd"},
                                                                       {1, "SECOND", "0123456789"}};
    // The data offset of a record counts from the record's own start, not from the start of the
    // image, hence at + rec.uData. The string is built with the stored size, so the data needs no
    // NUL.
    for (auto& c : res) {
        uint32_t at = image.apl_def_resource(c.n);
        ASSERT_NE(at, 0u);
        ResourceRecord rec;
        saltrune::ByteReader rr(pump);
        rr.bSeek(at);
        ASSERT_TRUE(rec.bRead(rr));
        EXPECT_STREQ(rec.sName, c.name);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&pump[at + rec.uData]), rec.uSize), c.data);
    }
    // Offset 0 stands for no such record, so callers must test for it before they seek.
    EXPECT_EQ(image.apl_def_resource(3), 0u);
}

TEST_F(ImageTest, AnImageWithoutProgramsIsAccepted) {
    auto empty = xLoad("empty.img");
    ASSERT_EQ(image.apl_def_init(empty), 0);
    EXPECT_EQ(image.NB_PROG, 0);
    EXPECT_EQ(image.NB_STEP, 0u);
    EXPECT_EQ(image.apl_def_resource(0), 0u);  // record 0 of an empty RES would lie past the end
}

// Each broken image is refused with error 2 and leaves no image behind.
TEST_F(ImageTest, BrokenImagesAreRefusedWithError2) {
    // A good image is loaded first, so that the first broken case has to clear what was there.
    // From then on the object is already empty and the later cases check that it stays so.
    ASSERT_EQ(image.apl_def_init(pump), 0);
    const uint32_t uSize = uint32_t(pump.size());
    // The section offsets are taken from the intact header before any change. A case that
    // overwrites one of these words still finds the other sections through the saved values.
    const uint32_t uVar = uLe32(pump, 28), uInit = uLe32(pump, 32), uOem = uLe32(pump, 40);
    const uint32_t uHie = uLe32(pump, 44), uCode = uLe32(pump, 52), uLink = uLe32(pump, 56);
    const uint32_t uRes = uLe32(pump, 60);
    // The link section holds one 32-bit offset per program, so program 3, the chart, has its entry
    // at 4 * (3 - 1) = 8.
    const uint32_t uChart = uLe32(pump, uLink + 8);
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> mutate;
    };
    // Each case damages one thing, so a refusal points at one check. Writing 252 as one program
    // count gives 255 with the other three programs, just over the limit of 254. The case of the
    // overlong message text rounds its position down to an even offset, because an odd one is
    // refused by itself and would hide the length check. The lambdas refer to the saved offsets
    // above and must not outlive this test.
    std::vector<Case> cases = {
        {"format mark 2", [](auto& b) { vPut32(b, 0, 2); }},
        {"product lacks its last letter", [&](auto& b) { b[uLe32(b, 4) + 5] = 0; }},
        {"product past the end", [&](auto& b) { vPut32(b, 4, uSize); }},
        {"product without NUL at the end", [&](auto& b) { vPut32(b, 4, uSize - 3); }},
        {"name without NUL", [&](auto& b) { std::memset(&b[68], 'A', 16); }},
        {"too many boolean variables", [&](auto& b) { vPut16(b, uVar, 0xFFFF); }},
        {"255 programs in HIE", [&](auto& b) { vPut16(b, uHie + 8, 252); }},
        {"256 programs in HIE", [&](auto& b) { vPut16(b, uHie + 8, 253); }},
        {"code area past the end", [&](auto& b) { vPut32(b, uCode, uSize); }},
        {"program code past the end", [&](auto& b) { vPut16(b, uLe32(b, uCode), 0xFFF0); }},
        {"chart structure past the end", [&](auto& b) { vPut32(b, uLink + 8, uSize - 4); }},
        {"chart steps past its code area", [&](auto& b) { vPut16(b, uChart + 6, 0x7000); }},
        {"2340 chart steps", [&](auto& b) { vPut16(b, uChart + 6, 2336); }},
        {"hierarchy names a program that is no chart", [&](auto& b) { vPut16(b, uHie + 12, 1); }},
        {"hierarchy names program 9", [&](auto& b) { vPut16(b, uHie + 12, 9); }},
        {"TRUE list names boolean 5", [&](auto& b) { vPut16(b, uLe32(b, uInit), 5); }},
        {"TRUE list past the end", [&](auto& b) { vPut32(b, uInit, uSize - 1); }},
        {"analog list names analog 6", [&](auto& b) { vPut16(b, uLe32(b, uInit + 4), 6); }},
        {"timer list names timer 3", [&](auto& b) { vPut16(b, uLe32(b, uInit + 8), 3); }},
        {"message list names message 5", [&](auto& b) { vPut16(b, uLe32(b, uInit + 12), 5); }},
        {"message text runs past the end",
         [&](auto& b) { vPut32(b, uInit + 12, (uSize - 4) & ~1u); vPut16(b, (uSize - 4) & ~1u, 1); b[(uSize - 2) & ~1u] = 200; }},
        {"message record at an odd offset", [&](auto& b) { vPut32(b, uInit + 12, uLe32(b, uInit + 12) + 1); }},
        {"capacity table past the end", [&](auto& b) { vPut32(b, uInit + 16, uSize - 2); }},
        {"boolean I/O table past the end", [&](auto& b) { vPut32(b, uOem, uSize - 4); }},
        {"analog I/O definition names analog 9", [&](auto& b) { vPut16(b, uLe32(b, uOem + 4), 9); }},
        {"board record shorter than its head", [&](auto& b) { vPut16(b, uLe32(b, uOem + 12), 4); }},
        {"more boards than records", [&](auto& b) { vPut16(b, uLe32(b, 36), 2000); }},
        {"user functions past the end", [&](auto& b) { vPut16(b, uLe32(b, 12), 1000); }},
        {"blocks past the end", [&](auto& b) { vPut16(b, uLe32(b, 16), 1000); }},
        {"conversion points past the end", [&](auto& b) { vPut16(b, uLe32(b, 24) + 6, 100); }},
        {"resource records past the end", [&](auto& b) { vPut32(b, uRes, 1000); }},
    };
    // Words 0 and 1, the format mark and the product, have their own cases above. The offset uSize
    // is the smallest one that lies past the end. The lambda copies w, because the loop variable
    // is gone by the time the case runs.
    for (int w = 2; w < 16; ++w)
        cases.push_back({"section word past the end", [w, uSize](auto& b) { vPut32(b, 4 * w, uSize); }});
    // The cuts go from nothing, through an incomplete header (63) and a bare header (64), to
    // positions within the initial value and resource tables. The last one loses a single byte.
    // uCut is captured by value for the same reason as w above.
    for (uint32_t uCut : {0u, 4u, 63u, 64u, 100u, uInit + 10, uRes + 2, uSize - 1})
        cases.push_back({"truncated", [uCut](auto& b) { b.resize(uCut); }});

    for (size_t i = 0; i < cases.size(); ++i) {
        // A fresh copy for every case, so that the damage does not add up.
        auto bad = pump;
        cases[i].mutate(bad);
        EXPECT_EQ(image.apl_def_init(bad), 255) << i << ": " << cases[i].name;
        EXPECT_TRUE(xErrors().empty()) << i << ": " << cases[i].name;  // the kernel records it, once
        EXPECT_FALSE(image.bLoaded()) << cases[i].name;
        EXPECT_EQ(image.NB_PROG, 0) << cases[i].name;
    }
}

// The files come in pairs on both sides of a limit: 254 programs, 2339 steps and 4680 transitions
// are the largest accepted. One image object takes them in turn, so a load after a refused one
// must work again.
TEST_F(ImageTest, TableLimitsRefuseOneMore) {
    struct { const char* file; uint8_t result; } cases[] = {
        {"programs254.img", 0}, {"programs255.img", 255}, {"steps2339.img", 0},
        {"steps2340.img", 255}, {"trans4680.img", 0},     {"trans4681.img", 255},
    };
    for (auto& c : cases) {
        auto b = xLoad(c.file);
        // Without this check a missing file would pass the three cases that expect 255, since an
        // empty image is refused as well.
        ASSERT_FALSE(b.empty()) << c.file;
        EXPECT_EQ(image.apl_def_init(b), c.result) << c.file;
        EXPECT_TRUE(xErrors().empty()) << c.file;
    }
}

// The code of every program and chart action is walked before the start:
// numbers past their counts and jumps out of the code refuse the image; an
// invalid opcode is left to halt the programs when it runs.
TEST_F(ImageTest, CodeIsCheckedAgainstTheCounts) {
    ASSERT_EQ(image.apl_def_init(pump), 0);
    const uint32_t uSize = uint32_t(pump.size());
    // MAIN: ADDI CNT CNT AO; JMP top. LAST: CALLI CNT SUB; JF B4 out; LDXB B3 B3 CNT; out: END.
    const uint32_t uMain = image.uProgramCode(1), uLast = image.uProgramCode(2);
    const uint32_t uLastArea = image.apl_sfc_code(2);
    // The chart's code area starts with offsets relative to the area. Only the low byte of each is
    // added here, which holds as long as both offsets are below 256.
    const uint32_t uChartArea = image.apl_sfc_code(3), uChart = image.apl_sfc_struct(3);
    const uint32_t uEntry = uChartArea + pump[uChartArea];
    const uint32_t uCondition = uChartArea + pump[uChartArea + 24 + 4];
    // Pins the opcodes at the addresses the cases below write to. If the assembled program
    // changes, the test stops here and does not go on to damage unrelated bytes.
    ASSERT_EQ(pump[uMain], 8);
    ASSERT_EQ(pump[uLast + 6], 66);
    ASSERT_EQ(pump[uLast + 12], 55);
    ASSERT_EQ(pump[uEntry], 45);
    ASSERT_EQ(pump[uCondition], 107);
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> mutate;
        uint8_t result;
    };
    // Jump distances count from the end of the jump. MAIN's JMP stands at +8 and ends at +12, so
    // -11 leads to the odd address +1, and -16 to -4, which is before the area that starts at -2.
    // A base of 0 in an indexed access is accepted while a plain destination 0 is refused. The
    // case with operands past the end puts an ADDI into the last two bytes and points LAST at it.
    const Case cases[] = {
        {"invalid opcode runs into error 13 later", [&](auto& b) { vPut16(b, uMain, 245); }, 0},
        {"jump by 0", [&](auto& b) { vPut16(b, uLast + 10, 0); }, 0},
        {"indexed base 0", [&](auto& b) { vPut16(b, uLast + 16, 0); }, 0},
        {"analog destination 6", [&](auto& b) { vPut16(b, uMain + 2, 6); }, 255},
        {"analog destination 0", [&](auto& b) { vPut16(b, uMain + 2, 0); }, 255},
        {"jump to an odd address", [&](auto& b) { vPut16(b, uMain + 10, uint16_t(-11)); }, 255},
        {"jump before the code area", [&](auto& b) { vPut16(b, uMain + 10, uint16_t(-16)); }, 255},
        {"jump past the end", [&](auto& b) { vPut16(b, uMain + 10, 0x7FF0); }, 255},
        {"branch past the end", [&](auto& b) { vPut16(b, uLast + 10, 0x4000); }, 255},
        {"sub-program 0", [&](auto& b) { vPut16(b, uLast + 4, 0); }, 255},
        {"sub-program 5", [&](auto& b) { vPut16(b, uLast + 4, 5); }, 255},
        {"branch on boolean 5", [&](auto& b) { vPut16(b, uLast + 8, 5); }, 255},
        {"indexed base past the booleans", [&](auto& b) { vPut16(b, uLast + 16, 5); }, 255},
        {"operands past the end",
         [&](auto& b) { vPut16(b, uSize - 2, 8); vPut16(b, uLastArea, uint16_t(uSize - 2 - uLastArea)); }, 255},
        {"entry action names analog 9", [&](auto& b) { vPut16(b, uEntry + 2, 9); }, 255},
        {"entry action at an odd offset", [&](auto& b) { vPut16(b, uChartArea, uint16_t(uEntry - uChartArea + 1)); }, 255},
        {"condition names boolean 9", [&](auto& b) { vPut16(b, uCondition + 4, 9); }, 255},
        {"step list names transition 99", [&](auto& b) { vPut16(b, uChart + b[uChart + 10], 99); }, 255},
        {"initial transition 0", [&](auto& b) { vPut16(b, uChart, 0); }, 255},
        {"first step past the steps", [&](auto& b) { vPut16(b, uChart + 4, 5); }, 255},
    };
    for (const auto& c : cases) {
        auto b = pump;
        c.mutate(b);
        EXPECT_EQ(image.apl_def_init(b), c.result) << c.name;
        EXPECT_TRUE(xErrors().empty()) << c.name;
    }
}

class KernelMemoryTest : public ImageTest {
protected:
    // The base SetUp has to come first because it reads pump. A fatal failure there returns from
    // that function only, but the check below then fails too, as an empty image is refused.
    void SetUp() override {
        ImageTest::SetUp();
        ASSERT_EQ(image.apl_def_init(pump), 0);
    }
    // The members are built in the order of their declaration, so timers has to follow uLastDate,
    // and ker has to stay below the five objects it is given. The tests later change cycle
    // directly and read the change back through ker.
    uint32_t uLastDate = 1000;
    TimerTable timers{uLastDate};
    MessageTable messages{MessageServices{}};
    BlockTable blocks;
    CycleFigures cycle;
    KernelMemory ker{image, timers, messages, blocks, cycle};
};

TEST_F(KernelMemoryTest, KerInitLaysOutTheAreasInOrder) {
    // The hooks are set before ker_init because it calls them while it lays out the space. The 10
    // bytes asked for here are the gap between the expected offsets 468 and 478, and fblValid is
    // handed 468 as the place of the block memory.
    ker.xHooks().fblSize = [] { return 10u; };
    uint32_t uFblArea = 0;
    ker.xHooks().fblValid = [&](uint32_t a) { uFblArea = a; return uint8_t{0}; };
    ASSERT_EQ(ker.ker_init(0), 0);
    // Offsets worked out from the image's declarations.
    const uint32_t expected[KER_AREAS] = {100, 106, 130, 142, 196, 200, 206, 210, 213, 217, 220, 238, 256,
                                          282, 308, 464, 468, 478, 598, 676, 780, 832, 852, 882, 1050};
    for (int a = 0; a < KER_AREAS; ++a) EXPECT_EQ(ker.uArea(KerArea(a)), expected[a]) << "area " << a;
    EXPECT_EQ(ker.xSpace().size(), 1106u);
    uint8_t* p = nullptr;
    uint32_t uSize = 0;
    // Looks the space up by its number, as another user of the spaces would, to show that it was
    // registered with the same size the layout reports.
    ASSERT_EQ(sys_size_spc(0, SPACE_KERNEL, &p, &uSize), 0);
    EXPECT_EQ(uSize, 1106u);
    EXPECT_EQ(uFblArea, 468u);
    // The tables of the layers below sit in their areas.
    EXPECT_EQ(blocks.blk_seq(1), image.uProgramCode(1));
    EXPECT_EQ(blocks.blk_seq(2), image.uProgramCode(2));
    EXPECT_EQ(blocks.blk_seq(3), 0u);
    EXPECT_EQ(messages.msg_add(1), 142u + 20u);
    EXPECT_EQ(messages.uCapacity(2), 3);
    EXPECT_EQ(timers.uCount(), 2);
}

// Each hook is put back to null before the next failure is set up, so every start fails for one
// cause. A null hook counts as not fitted and is no failure.
TEST_F(KernelMemoryTest, KerInitStopsOnAFailedBindingOrSpace) {
    ker.xHooks().usfBind = [] { return uint8_t{255}; };
    EXPECT_EQ(ker.ker_init(0), 255);
    EXPECT_TRUE(ker.xSpace().empty());
    ker.xHooks().usfBind = nullptr;
    ker.xHooks().fblSize = [] { return SPACE_SIZE_MAX; };  // the space cannot be made
    EXPECT_EQ(ker.ker_init(0), 255);
    // The queue has not been read since SetUp, so the single entry also shows that the failed
    // binding before it queued nothing.
    EXPECT_EQ(xErrors(), std::vector<uint16_t>{KER_STARTUP});
    // Block memory that would wrap the 32-bit layout is no small space.
    ker.xHooks().fblSize = [] { return 0xFFFFFF00u; };
    EXPECT_EQ(ker.ker_init(0), 255);
    EXPECT_EQ(xErrors(), std::vector<uint16_t>{KER_STARTUP});
    // A block named but not bound fails the start and leaves no space.
    ker.xHooks().fblSize = nullptr;
    ker.xHooks().fblValid = [](uint32_t) { return uint8_t{255}; };
    EXPECT_EQ(ker.ker_init(0), 255);
    EXPECT_TRUE(ker.xSpace().empty());
    // The empty view alone would not show that the registered space is gone, so the link by number
    // must fail as well.
    uint8_t* p = nullptr;
    EXPECT_NE(sys_link_spc(0, SPACE_KERNEL, &p), 0);
}

TEST_F(KernelMemoryTest, VarInitAppliesTheInitialValues) {
    ASSERT_EQ(ker.ker_init(0), 0);
    // ker_init makes the areas and var_init fills them from the image's lists, so the order
    // matters. Variables that no list names read 0 or the empty text, such as analog 1, timer 2
    // and booleans 1 and 4.
    ker.var_init();
    EXPECT_EQ((std::vector<uint8_t>{ker.uBoo(1), ker.uBoo(2), ker.uBoo(3), ker.uBoo(4)}),
              (std::vector<uint8_t>{0, 1, 1, 0}));
    EXPECT_EQ(ker.uAna(2), uint32_t(-5));
    EXPECT_EQ(ker.uAna(4), 7u);
    EXPECT_EQ(ker.uAna(5), 0x3FC00000u);  // 1.5f
    EXPECT_EQ(ker.uAna(1), 0u);
    EXPECT_EQ(timers.tmr_read(1), 65010u);
    EXPECT_EQ(timers.tmr_read(2), 0u);
    EXPECT_EQ(messages.sText(1), "hi");
    EXPECT_EQ(messages.sText(2), "TRU");  // cut to its capacity
    EXPECT_EQ(messages.sText(3), "");
    EXPECT_EQ(messages.sText(4), "abc");
}

TEST_F(KernelMemoryTest, VarRefreshListsEveryOutputOnce) {
    ASSERT_EQ(ker.ker_init(0), 0);
    // The second call must add nothing: the index area keeps one byte per variable that tells
    // whether it is already listed.
    ker.var_refresh();
    ker.var_refresh();
    // This is a view of the kernel memory and not a copy, so the last check below sees what
    // vOutputRef may have written in between.
    auto space = ker.xSpace();
    // Reads n 16-bit entries, low byte first. The callers pass one more than the number of
    // outputs, so that the closing 0 is checked too.
    auto list = [&](KerArea a, int n) {
        std::vector<uint16_t> v;
        for (int i = 0; i < n; ++i) v.push_back(uint16_t(space[ker.uArea(a) + 2 * i] | space[ker.uArea(a) + 2 * i + 1] << 8));
        return v;
    };
    EXPECT_EQ(list(KER_LST_BOO, 2), (std::vector<uint16_t>{2, 0}));
    EXPECT_EQ(list(KER_LST_ANA, 3), (std::vector<uint16_t>{2, 3, 0}));
    EXPECT_EQ(list(KER_LST_MSG, 2), (std::vector<uint16_t>{1, 0}));
    // The index byte is addressed by the variable number itself: analog 1 is an input and stays 0,
    // the outputs 2 and 3 are marked.
    EXPECT_EQ(space[ker.uArea(KER_IDX_ANA) + 1], 0);
    EXPECT_EQ(space[ker.uArea(KER_IDX_ANA) + 2], 1);
    EXPECT_EQ(space[ker.uArea(KER_IDX_ANA) + 3], 1);
    // An input or a number past the I/O variables never enters the list.
    ker.vOutputRef(KIND_ANA, 1);
    ker.vOutputRef(KIND_ANA, 4);
    EXPECT_EQ(list(KER_LST_ANA, 3), (std::vector<uint16_t>{2, 3, 0}));
}

TEST_F(KernelMemoryTest, SystemCalls) {
    ASSERT_EQ(ker.ker_init(0), 0);
    // Sets the target, the last and longest cycle, the overruns and the cycle count, which
    // functions 1, 2, 3, 4 and 7 read back.
    cycle = {100, 40, 90, 3, 1234};
    int iRestarts = 0;
    ker.xHooks().restartTiming = [&] { ++iRestarts; };
    // The function number counts in its low 16 bits, so 0x10001 is function 1. Functions 16 and 17
    // answer 0 while the error queue is empty.
    struct { uint32_t f, a, result; } reads[] = {
        {1, 0, 100}, {2, 0, 40}, {3, 0, 90}, {4, 0, 3}, {7, 0, 1234}, {0x10001, 0, 100}, {16, 0, 0}, {17, 0, 0},
    };
    for (auto& c : reads) EXPECT_EQ(ker.sys_call(c.f, c.a), c.result) << c.f;

    // Function 5 answers with the wished target but only notes it; the running target keeps its
    // 100.
    EXPECT_EQ(ker.sys_call(5, 50), 50u);
    EXPECT_TRUE(cycle.bTargetAsked);
    EXPECT_EQ(cycle.uAskedTarget, 50u);
    EXPECT_EQ(cycle.uTarget, 100u);  // applied by the cycle timing at the cycle's end
    // Function 6 clears the four measured figures and asks once for the timing to start afresh.
    // Because the figures are unsigned, one sum is enough to show them at 0.
    EXPECT_EQ(ker.sys_call(6, 0), 0u);
    EXPECT_EQ(iRestarts, 1);
    EXPECT_EQ(cycle.uLast + cycle.uLongest + cycle.uOverruns + cycle.uCycles, 0u);

    // Function 17 takes the oldest error and packs code and argument with the low byte of each
    // first: 0x0041 and 0x0102 become 41 00 02 01. One error is then left, for which function 18
    // answers 99; function 16 reads 0 after it, so that call emptied the queue. On the empty queue
    // it answers 100.
    sys_err(0x0041, 0x0102);
    sys_err(7, 1);
    EXPECT_EQ(ker.sys_call(16, 0), 1u);
    EXPECT_EQ(ker.sys_call(17, 0), 0x41000201u);
    EXPECT_EQ(ker.sys_call(18, 0), 99u);
    EXPECT_EQ(ker.sys_call(16, 0), 0u);
    EXPECT_EQ(ker.sys_call(18, 0), 100u);

    // The timer has to run first, otherwise the stop by function 64 would show nothing.
    ASSERT_EQ(timers.tmr_active(1), 0);
    EXPECT_EQ(ker.sys_call(64, 0), 0u);
    EXPECT_FALSE(timers.bRunning(1));

    // The numbers sit on the edges of the known ranges 1 to 7, 16 to 18 and 64. An unknown number
    // answers 0 and queues itself as the error's argument. The error is read inside the loop, so
    // each pass starts with an empty queue.
    for (uint32_t f : {0u, 8u, 15u, 19u, 63u, 65u, 0xFFFFu}) {
        EXPECT_EQ(ker.sys_call(f, 5), 0u) << f;
        uint16_t c = 0, a = 0;
        sys_readerr(&c, &a);
        EXPECT_EQ(c, KER_SYSTEM_FUNCTION) << f;
        EXPECT_EQ(a, f) << f;
    }
}

}  // namespace
