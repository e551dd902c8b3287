// Binding of user functions and blocks by name at start, the calls through
// the binding (frames, instance data, text results) and the kernel's own
// standard functions, on assembled images with test registrars.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "kernel_fixture.hpp"

using namespace saltrune::plc;
using saltrune::plc::test::KernelFixture;
using saltrune::plc::test::xTakeErrors;

namespace {

// ---- test routines and what they saw ----

Kernel* g_k = nullptr;
ArgWord g_frame[ARG_FRAME_WORDS];
bool g_unusedCalled = false;
int g_who = 0;
struct BlockCall {
    uint16_t uInstance;
    uint8_t* pData;
    const void* pArgs;
    std::vector<ArgWord> frame;
};
std::vector<BlockCall> g_calls;
std::vector<std::string> g_debug;
uint8_t g_counted[8] = {1, 0, 3, 'x', 'y', 'z', 'w', 0};  // T[-3] not 0: T[-1] is the length

void vName(char* p, const char* s) { std::strcpy(p, s); }

void USP_record(ArgWord* f) { std::copy(f, f + ARG_FRAME_WORDS, g_frame); }
void USP_abc(ArgWord* f) { std::strcpy(reinterpret_cast<char*>(f[0]), "abc"); }
void USP_nil(ArgWord* f) { f[0] = 0; }
void USP_ownmsg(ArgWord* f) {
    f[0] = reinterpret_cast<ArgWord>(g_k->memory.xSpace().data() + g_k->messages.msg_add(1) + 2);
}
void USP_counted(ArgWord* f) { f[0] = reinterpret_cast<ArgWord>(g_counted + 3); }
void USP_number(ArgWord* f) { f[0] = 42; }
void USP_unused(ArgWord*) { g_unusedCalled = true; }

UspRoutine uspdef_record(char* p) { return vName(p, "RECORD"), USP_record; }
UspRoutine uspdef_abc(char* p) { return vName(p, "ABC"), USP_abc; }
UspRoutine uspdef_nil(char* p) { return vName(p, "NIL"), USP_nil; }
UspRoutine uspdef_ownmsg(char* p) { return vName(p, "OWNMSG"), USP_ownmsg; }
UspRoutine uspdef_counted(char* p) { return vName(p, "COUNTED"), USP_counted; }
UspRoutine uspdef_number(char* p) { return vName(p, "NUMBER"), USP_number; }
UspRoutine uspdef_unused(char* p) { return vName(p, "UNUSED"), USP_unused; }
// Lower case: names compare exactly.
UspRoutine uspdef_lower(char* p) { return vName(p, "nosuch"), USP_unused; }

void vRecordCall(uint16_t uInstance, uint8_t* pData, const void* pArgs, bool bFrame) {
    BlockCall c{uInstance, pData, pArgs, {}};
    if (bFrame) {
        auto* f = static_cast<const ArgWord*>(pArgs);
        c.frame.assign(f, f + ARG_FRAME_WORDS);
    }
    g_calls.push_back(c);
}

uint32_t FBINIT_five(uint16_t) { return 5; }
void FBACT_five(uint16_t uInstance, uint8_t* pData, const void* pArgs) {
    vRecordCall(uInstance, pData, pArgs, true);
    ++pData[0];
}
void FBREAD_five(uint16_t, uint8_t* pData, uint16_t uOutput, ArgWord* pResult) {
    if (uOutput == 0) *pResult = pData[0];
    if (uOutput == 1) std::strcpy(reinterpret_cast<char*>(*pResult), "out");
}
FblAction fbldef_five(char* p, FblInit* pInit, FblRead* pRead) {
    vName(p, "FIVE");
    *pInit = FBINIT_five;
    *pRead = FBREAD_five;
    return FBACT_five;
}

uint32_t FBINIT_stdb(uint16_t) { return 4; }
void FBACT_stdb(uint16_t uInstance, uint8_t* pData, const void* pArgs) { vRecordCall(uInstance, pData, pArgs, false); }
FblAction fbldef_stdb(char* p, FblInit* pInit, FblRead*) {
    vName(p, "STDB");
    *pInit = FBINIT_stdb;
    return FBACT_stdb;
}

void FBACT_both_std(uint16_t, uint8_t*, const void*) { g_who = 1; }
void FBACT_both_def(uint16_t, uint8_t*, const void*) { g_who = 2; }
FblAction fbldef_both_std(char* p, FblInit*, FblRead*) { return vName(p, "BOTH"), FBACT_both_std; }
FblAction fbldef_both_def(char* p, FblInit*, FblRead*) { return vName(p, "BOTH"), FBACT_both_def; }

// Sizes 1, 4, 7 for instance indexes 0, 1, 2.
uint32_t FBINIT_grow(uint16_t i) { return 3u * i + 1; }
void FBACT_nothing(uint16_t, uint8_t*, const void*) {}
FblAction fbldef_grow(char* p, FblInit* pInit, FblRead*) {
    vName(p, "GROW");
    *pInit = FBINIT_grow;
    return FBACT_nothing;
}

uint32_t FBINIT_huge(uint16_t) { return 70000; }
FblAction fbldef_huge(char* p, FblInit* pInit, FblRead*) {
    vName(p, "HUGE");
    *pInit = FBINIT_huge;
    return FBACT_nothing;
}

const UspRegistrar TEST_USPDEF[] = {uspdef_record,  uspdef_abc,    uspdef_nil,    uspdef_ownmsg, uspdef_counted,
                                    uspdef_number, uspdef_unused, uspdef_lower, nullptr};
const FblRegistrar TEST_FBLSTD[] = {fbldef_stdb, fbldef_both_std, nullptr};
const FblRegistrar TEST_FBLDEF[] = {fbldef_five, fbldef_both_def, fbldef_grow, fbldef_huge, nullptr};

void vDebug(uint8_t, uint8_t, const char* s) { g_debug.emplace_back(s); }

bool bTraced(const std::string& sPart) {
    return std::any_of(g_debug.begin(), g_debug.end(),
                       [&](const std::string& s) { return s.find(sPart) != std::string::npos; });
}

using Errors = std::vector<std::pair<uint16_t, uint16_t>>;
size_t uCount(const Errors& v, uint16_t uCode, uint16_t uArg) {
    return size_t(std::count(v.begin(), v.end(), std::pair{uCode, uArg}));
}
size_t uCountCode(const Errors& v, uint16_t uCode) {
    return size_t(std::count_if(v.begin(), v.end(), [&](auto& e) { return e.first == uCode; }));
}

uint32_t uBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

class BindingTest : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        g_k = k.get();
        std::fill(std::begin(g_frame), std::end(g_frame), ArgWord{0xDEAD});
        g_unusedCalled = false;
        g_who = 0;
        g_calls.clear();
        g_debug.clear();
        xOsHooks().vDebug = vDebug;
        k->binding.vSetRegistrars(TEST_USPDEF, TEST_FBLSTD, TEST_FBLDEF);
    }
    void TearDown() override {
        KernelFixture::TearDown();
        xOsHooks().vDebug = nullptr;
        g_k = nullptr;
    }
    uint8_t* pText(uint16_t n) { return k->memory.xSpace().data() + k->messages.msg_add(n) + 2; }
    std::string sMsg(uint16_t n) { return std::string(k->messages.sText(n)); }

    const uint16_t aNone_[1] = {0};
    const uint8_t aNoTyp_[1] = {0};
};

// ---- binding at start ----

TEST_F(BindingTest, NamedRoutinesBindByNameAndBlockInstancesAreLaidOutEven) {
    ASSERT_EQ(uStart("bind.img"), 0);
    Errors e = xTakeErrors();
    EXPECT_EQ(uCountCode(e, KER_NO_USER_FUNCTION), 0u);
    EXPECT_EQ(uCountCode(e, KER_NO_BLOCK), 0u);  // ZEROI: no instances, so not checked
    EXPECT_EQ(k->binding.xRoutine(3), USP_record);
    EXPECT_EQ(k->binding.xRoutine(4), USP_abc);
    EXPECT_EQ(k->binding.xRoutine(0), nullptr);

    // FIVE: 5 bytes each, rounded to 6, three of them from the area start.
    const BlockType& five = k->binding.xType(10);
    EXPECT_EQ(five.uInstances, 3);
    EXPECT_EQ(five.uSize, 6);
    uint8_t* p1 = k->binding.pInstance(10, 1);
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(p1, k->memory.xSpace().data() + k->memory.uArea(KER_FBL));
    EXPECT_EQ(k->binding.pInstance(10, 2) - p1, 6);
    EXPECT_EQ(k->binding.pInstance(10, 3) - p1, 12);
    EXPECT_EQ(k->binding.pInstance(10, 0), p1);
    EXPECT_EQ(k->binding.pInstance(10, 4), nullptr);
    // STDB after FIVE's 18 bytes; GROW (sizes 2, 4, 8) takes its largest for
    // every instance, so none runs into the next.
    EXPECT_EQ(k->binding.pInstance(12, 1) - p1, 18);
    EXPECT_EQ(k->binding.pInstance(14, 1) - p1, 26);
    EXPECT_EQ(k->binding.pInstance(14, 2) - k->binding.pInstance(14, 1), 8);
    EXPECT_EQ(k->memory.uArea(KER_IO_BRD) - k->memory.uArea(KER_FBL), 18u + 8u + 24u);
    EXPECT_EQ(k->binding.pInstance(11, 1), nullptr);  // ZEROI
    EXPECT_EQ(k->binding.pInstance(296, 1), nullptr);
    // The standard block of a name wins over the gateway's.
    k->binding.fbl_active(13, 1, aNone_, aNoTyp_);
    EXPECT_EQ(g_who, 1);
    // Above the block table: left out, and said so.
    EXPECT_TRUE(bTraced("300"));
}

TEST_F(BindingTest, UnprovidedUserFunctionRefusesTheStartWithError63) {
    EXPECT_EQ(uStart("bind_nosuch.img"), 255);
    EXPECT_NE(k->SYST->uState, KS_RUNNING);
    Errors e = xTakeErrors();
    EXPECT_EQ(uCount(e, KER_NO_USER_FUNCTION, 7), 1u);  // "nosuch" is not "NOSUCH"
    EXPECT_EQ(uCountCode(e, KER_NO_USER_FUNCTION), 1u);
    // The unprovided number got a routine that does nothing.
    EXPECT_NE(k->binding.xRoutine(7), nullptr);
    EXPECT_FALSE(g_unusedCalled);
}

TEST_F(BindingTest, Error63SurvivesTheApplicationsOwnQueueLength) {
    // The queue length the application sets is in force before the binding.
    std::vector<uint8_t> img = saltrune::plc::test::xLoadImage("bind_nosuch20.img");
    EXPECT_EQ(k->uInstall(img), 255);
    Errors e = xTakeErrors();
    EXPECT_EQ(uCount(e, KER_NO_USER_FUNCTION, 7), 1u);
}

TEST_F(BindingTest, StartRefusedForNamesOrNumbersNobodyCanProvide) {
    struct Case {
        const char* sImage;
        uint16_t uCode, uArg;
        const char* sTrace;
    } cases[] = {
        {"bind_dup.img", KER_NO_USER_FUNCTION, 2, nullptr},  // same name again, other number
        {"bind_high_usf.img", KER_NO_USER_FUNCTION, 300, "above 255"},
        {"bind_high_fbl.img", KER_NO_BLOCK, 296, "above 295"},
        {"bind_missing_block.img", KER_NO_BLOCK, 20, nullptr},
        {"bind_huge_block.img", KER_NO_BLOCK, 10, "65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sImage);
        k = std::make_unique<Kernel>();
        g_k = k.get();
        g_debug.clear();
        k->binding.vSetRegistrars(TEST_USPDEF, TEST_FBLSTD, TEST_FBLDEF);
        EXPECT_EQ(uStart(c.sImage), 255);
        Errors e = xTakeErrors();
        EXPECT_EQ(uCount(e, c.uCode, c.uArg), 1u);
        EXPECT_EQ(uCountCode(e, KER_NO_USER_FUNCTION) + uCountCode(e, KER_NO_BLOCK), 1u);
        if (c.sTrace) {
            EXPECT_TRUE(bTraced(c.sTrace));
        }
    }
    // The first of the two ABC entries keeps the routine.
    k = std::make_unique<Kernel>();
    k->binding.vSetRegistrars(TEST_USPDEF, TEST_FBLSTD, TEST_FBLDEF);
    uStart("bind_dup.img");
    EXPECT_EQ(k->binding.xRoutine(1), USP_abc);
    EXPECT_NE(k->binding.xRoutine(2), USP_abc);
}

TEST_F(BindingTest, ImageWithoutFunctionsOrBlocksStartsAndNoRegisteredRoutineRuns) {
    ASSERT_EQ(uStart("bind_plain.img"), 0);
    for (uint16_t n = 0; n < USF_SLOTS; ++n) EXPECT_EQ(k->binding.xRoutine(n), nullptr);
    for (uint16_t n = 0; n < USF_SLOTS; ++n) k->binding.usf_mic(n, aNone_, aNoTyp_);
    EXPECT_FALSE(g_unusedCalled);
    EXPECT_EQ(k->memory.uArea(KER_IO_BRD), k->memory.uArea(KER_FBL));
}

TEST_F(BindingTest, RegisteredButUnusedRoutineIsNeverCalled) {
    ASSERT_EQ(uStart("bind.img"), 0);
    for (uint16_t n = 0; n < USF_SLOTS; ++n) {
        if (n == 4) continue;  // writes into its result buffer only
        k->binding.usf_mic(n, aNone_, aNoTyp_);
    }
    EXPECT_FALSE(g_unusedCalled);
}

TEST_F(BindingTest, RegistrarTablesAreScannedNoFurtherThanTheirLimits) {
    // Unended tables: what lies past the limit is never reached.
    auto nope = [](char* p, FblInit*, FblRead*) -> FblAction { return vName(p, "NOPE"), FBACT_nothing; };
    std::vector<FblRegistrar> std_(FBLSTD_SCAN, nope);
    std_.push_back(fbldef_both_std);
    std::vector<UspRegistrar> usp(USPDEF_SCAN, [](char* p) -> UspRoutine { return vName(p, "NOPE"), USP_unused; });
    usp.push_back(uspdef_record);
    k->binding.vSetRegistrars(usp.data(), std_.data(), TEST_FBLDEF);
    EXPECT_EQ(uStart("bind_limits_usf.img"), 255);
    EXPECT_EQ(uCount(xTakeErrors(), KER_NO_USER_FUNCTION, 3), 1u);  // RECORD lay past the limit
    ASSERT_EQ(uStart("bind_limits_fbl.img"), 0);
    k->binding.fbl_active(13, 1, aNone_, aNoTyp_);
    EXPECT_EQ(g_who, 2);  // the gateway's BOTH, as the standard one was not reached
}

// ---- calls ----

TEST_F(BindingTest, FrameHoldsEachParameterByItsTypeThenTheResultWord) {
    ASSERT_EQ(uStart("bind.img"), 0);
    k->timers.tmr_write(1, 65010);
    const uint16_t num[] = {1, 1, 2, 1, 1, 3, 99};
    const uint8_t typ[] = {PT_BOOL, PT_DINT, PT_REAL, PT_TIME, PT_STRING, 5, PT_STRING, 0};
    ArgWord r = k->binding.usf_mic(3, num, typ);
    EXPECT_EQ(g_frame[0], 1u);
    EXPECT_EQ(g_frame[1], 0xFFFFFFF9u);  // -7 in the low 32 bits
    EXPECT_EQ(g_frame[2], uBits(1.5f));
    EXPECT_EQ(g_frame[3], 65010u);
    EXPECT_EQ(g_frame[4], reinterpret_cast<ArgWord>(pText(1)));
    EXPECT_STREQ(reinterpret_cast<const char*>(g_frame[4]), "hello");
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(g_frame[4])[-2], 10);  // capacity
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(g_frame[4])[-1], 5);   // length
    EXPECT_EQ(g_frame[5], 0u);  // an unknown type: no value
    // A message number naming no variable: an empty text of capacity 0.
    ASSERT_NE(g_frame[6], 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(g_frame[6]), "");
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(g_frame[6])[-2], 0);
    // The result word points at the user-function text buffer.
    EXPECT_EQ(g_frame[7], reinterpret_cast<ArgWord>(k->binding.USF_MSG + TEXT_RESULT_TEXT));
    EXPECT_EQ(r, g_frame[7]);
    EXPECT_EQ(k->binding.USF_MSG[0], 0);
    EXPECT_EQ(k->binding.USF_MSG[1], 255);
}

TEST_F(BindingTest, FrameTakesAtMost31ParametersOfAnUnendedList) {
    ASSERT_EQ(uStart("bind.img"), 0);
    std::vector<uint16_t> num(40, 1);
    std::vector<uint8_t> typ(40, PT_BOOL);
    ArgWord r = k->binding.usf_mic(3, num.data(), typ.data());
    for (int i = 0; i < ARG_PARAMS_MAX; ++i) EXPECT_EQ(g_frame[i], 1u) << i;
    EXPECT_EQ(g_frame[ARG_PARAMS_MAX], r);
    EXPECT_EQ(r, reinterpret_cast<ArgWord>(k->binding.USF_MSG + TEXT_RESULT_TEXT));
}

TEST_F(BindingTest, TextResultsReachTheDestinationCutToItsCapacity) {
    ASSERT_EQ(uStart("bind.img"), 0);
    struct Case {
        uint16_t uFunction, uDest;
        const char* sExpect;
    } cases[] = {
        {4, 1, "abc"},    // written into the buffer
        {4, 2, "ab"},     // capacity 2
        {5, 1, ""},       // 0: the empty text
        {6, 3, "hello"},  // a message variable's own text
        {6, 1, "hello"},  // ... into that very variable
        {7, 3, "xyz"},    // a counted text of the routine's own
        {8, 1, ""},       // a number is no text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uFunction * 100 + c.uDest);
        k->messages.msg_write(c.uDest, "zz");
        if (c.uFunction == 6) k->messages.msg_write(1, "hello");
        ArgWord r = k->binding.usf_mic(c.uFunction, aNone_, aNoTyp_);
        k->binding.vStoreText(c.uDest, r);
        EXPECT_EQ(sMsg(c.uDest), c.sExpect);
        EXPECT_EQ(k->messages.uLength(c.uDest), std::strlen(c.sExpect));
    }
    // A numeric routine's result where the image wants a text (pi/2 as
    // REAL bits, the largest word): no address, the empty text, no read.
    for (ArgWord w : {ArgWord{0x3FC90FD8}, ArgWord{0xFFFFFFFF}}) {
        k->messages.msg_write(1, "zz");
        k->binding.vStoreText(1, w);
        EXPECT_EQ(sMsg(1), "") << w;
    }
    // A message variable of the first and of a later record: both through
    // the NUL-terminated or the counted way, always its length.
    for (uint16_t n : {1, 4}) {
        k->messages.msg_write(n, "ab");
        k->binding.vStoreText(3, reinterpret_cast<ArgWord>(pText(n)));
        EXPECT_EQ(sMsg(3), "ab") << n;
    }
}

TEST_F(BindingTest, BlockCallsReachTheirInstanceDataAndOutputs) {
    ASSERT_EQ(uStart("bind.img"), 0);
    const uint16_t num[] = {1, 3};
    const uint8_t typ[] = {PT_DINT, PT_DINT, 0};
    k->binding.fbl_active(10, 2, num, typ);
    k->binding.fbl_active(10, 2, num, typ);
    k->binding.fbl_active(10, 0, num, typ);  // instance 1's data
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].uInstance, 2);
    EXPECT_EQ(g_calls[0].pData, k->binding.pInstance(10, 2));
    EXPECT_EQ(g_calls[0].frame[0], 0xFFFFFFF9u);
    EXPECT_EQ(g_calls[0].frame[1], 3u);
    EXPECT_EQ(g_calls[2].uInstance, 0);
    EXPECT_EQ(g_calls[2].pData, k->binding.pInstance(10, 1));
    // Data starts zero and keeps between calls.
    EXPECT_EQ(k->binding.fbl_readpa(10, 2, 0), 2u);
    EXPECT_EQ(k->binding.fbl_readpa(10, 1, 0), 1u);
    EXPECT_EQ(k->binding.fbl_readpa(10, 3, 0), 0u);
    k->binding.vStoreText(1, k->binding.fbl_readpa(10, 1, 1));
    EXPECT_EQ(sMsg(1), "out");
    EXPECT_EQ(k->binding.FBL_MSG[0], 0);
    EXPECT_EQ(k->binding.FBL_MSG[1], 255);

    // An instance beyond the count is not called.
    g_calls.clear();
    k->binding.fbl_active(10, 4, num, typ);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(k->binding.fbl_readpa(10, 4, 0), 0u);

    // A standard block gets the list of variable numbers itself.
    k->binding.fbl_std(12, 2, num);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].pArgs, num);
    EXPECT_EQ(g_calls[0].pData, k->binding.pInstance(12, 2));
}

// ---- standard functions 60 to 63 ----

TEST(KernelArraysTest, ResultsOfCreateReadAndWrite) {
    KernelArrays a;
    struct Case {
        char op;  // c create, r read, w write
        int32_t lA, lB, lC, lExpect;
    } cases[] = {
        {'c', 16, 10, 0, 2}, {'c', -1, 10, 0, 2}, {'c', 3, 0, 0, 3},  {'c', 3, -5, 0, 3}, {'c', 3, 5, 0, 1},
        {'c', 3, 5, 0, 2},   {'r', 3, 0, 0, 0},   {'w', 3, 4, -9, 1}, {'r', 3, 4, 0, -9}, {'r', 3, 5, 0, 0},
        {'r', 3, -1, 0, 0},  {'w', 3, 5, 1, 3},   {'w', 3, -1, 1, 3}, {'r', 4, 0, 0, 0},  {'w', 4, 0, 1, 2},
        {'w', 16, 0, 1, 2},  {'r', 16, 0, 0, 0},  {'c', 0, 1, 0, 1},  {'w', 0, 0, 7, 1},  {'r', 0, 0, 0, 7},
    };
    for (const Case& c : cases) {
        int32_t r = c.op == 'c'   ? a.USP_arcreate(c.lA, c.lB)
                    : c.op == 'r' ? a.USP_arread(c.lA, c.lB)
                                  : a.USP_arwrite(c.lA, c.lB, c.lC);
        EXPECT_EQ(r, c.lExpect) << c.op << "(" << c.lA << ", " << c.lB << ", " << c.lC << ")";
    }
    a.VxArrayCleanUp();
    EXPECT_EQ(a.USP_arread(3, 4), 0);
    EXPECT_EQ(a.USP_arwrite(3, 4, 1), 2);
    EXPECT_EQ(a.USP_arcreate(3, 5), 1);
    EXPECT_EQ(a.USP_arread(3, 4), 0);  // a new array, all 0
    // Cleaning twice, or before any use, is harmless.
    a.VxArrayCleanUp();
    a.VxArrayCleanUp();
    KernelArrays b;
    b.VxArrayCleanUp();
    EXPECT_EQ(b.USP_arcreate(15, 1), 1);
}

TEST(KernelArraysTest, DayTimeIsAMarkedNulTerminatedText) {
    KernelArrays a;
    const auto* p = reinterpret_cast<const uint8_t*>(a.USP_day_time());
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(p), "<not implemented>");
    EXPECT_EQ(p[-3], 0);
    EXPECT_EQ(a.USP_day_time(), reinterpret_cast<ArgWord>(p));
}

TEST_F(BindingTest, StandardFunctionsByNumberReadAnalogsAsIntegers) {
    ASSERT_EQ(uStart("bind.img"), 0);
    xTakeErrors();
    k->vSetAna(1, 3);
    k->vSetAna(2, 5);
    k->vSetAna(3, uint32_t(-8));
    const uint8_t typ[] = {PT_DINT, PT_DINT, PT_DINT, 0};
    const uint16_t create[] = {1, 2};
    EXPECT_EQ(usf_std(*k, 60, create, typ), 1u);
    EXPECT_EQ(usf_std(*k, 60, create, typ), 2u);
    const uint16_t write[] = {1, 2, 3};  // index 5 == size
    EXPECT_EQ(usf_std(*k, 62, write, typ), 3u);
    k->vSetAna(2, 4);
    EXPECT_EQ(usf_std(*k, 62, write, typ), 1u);
    EXPECT_EQ(usf_std(*k, 61, create, typ), uint32_t(-8));
    // Day time into messages of capacity 255 and 5.
    k->binding.vStoreText(3, usf_std(*k, 63, create, typ));
    EXPECT_EQ(sMsg(3), "<not implemented>");
    k->binding.vStoreText(4, usf_std(*k, 63, create, typ));
    EXPECT_EQ(sMsg(4), "<not ");
    EXPECT_TRUE(xTakeErrors().empty());

    // Numbers that are no standard function.
    for (uint16_t n : {0, 13, 58, 59, 64, 65535}) {
        EXPECT_EQ(usf_std(*k, n, create, typ), 0u) << n;
        EXPECT_EQ(xTakeErrors(), (Errors{{KER_STD_FUNCTION, n}})) << n;
    }

    // A stop and reset frees the arrays: array 3 can be made again.
    k->kal_reset(1);
    EXPECT_EQ(k->arrays.USP_arread(3, 4), 0);
    EXPECT_EQ(k->arrays.USP_arcreate(3, 5), 1);
}

}  // namespace
