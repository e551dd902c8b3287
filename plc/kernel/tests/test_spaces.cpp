// The memory spaces and their files, the error queue, the time functions
// and the kernel's text helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel_errors.hpp"
#include "kernel_lib.hpp"
#include "link.hpp"
#include "listing.hpp"
#include "os_layer.hpp"
#include "saltrune/files/plc_space_file.hpp"
#include "spaces.hpp"

using namespace saltrune::plc;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> g_root;     // commands the root was asked to run
std::vector<std::string> g_debug;    // debug channel lines
std::vector<size_t> g_chunks;        // sizes handed to the writer
size_t g_uWriteBudget = SIZE_MAX;    // bytes the writer takes before the disk is full
long g_lSleptMs = 0;

int32_t lRoot(const char* s) {
    g_root.emplace_back(s);
    return 0;
}
void vDebug(uint8_t, uint8_t, const char* s) { g_debug.emplace_back(s); }
void vSleep(long lMs) { g_lSleptMs += lMs; }
size_t uCountingWrite(const void* p, size_t uSize, size_t uCount, std::FILE* fp) {
    g_chunks.push_back(uSize * uCount);
    const size_t n = std::min(uSize * uCount, g_uWriteBudget);
    g_uWriteBudget -= n;
    return std::fwrite(p, 1, n, fp);
}

std::vector<uint8_t> vFile(const std::string& s) {
    std::ifstream f(s, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}
void vPutFile(const std::string& s, const std::vector<uint8_t>& b) {
    std::ofstream f(s, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// An application image head: name "PUMP" at 68, version 3 at 92, then a
// pattern so every byte is checked.
std::vector<uint8_t> vImage(size_t uSize) {
    std::vector<uint8_t> b(uSize);
    for (size_t i = 0; i < uSize; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    std::memcpy(&b[68], "PUMP\0\0\0\0", 8);
    b[92] = 3;
    b[93] = 0;
    return b;
}

// A scratch SALTRUNE_ROOT that is also the working directory, with the OS
// layer's hooks caught, every space freed before and after.
class Spaces : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/plcspcXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        sRoot_ = tmpl;
        sOld_ = fs::current_path();
        fs::current_path(sRoot_);
        ::setenv("SALTRUNE_ROOT", sRoot_.c_str(), 1);
        g_root.clear();
        g_debug.clear();
        g_chunks.clear();
        g_uWriteBudget = SIZE_MAX;
        g_lSleptMs = 0;
        xOsHooks().vDebug = vDebug;
        xOsHooks().lRootCommand = lRoot;
        xOsHooks().vSleepMs = vSleep;
        xSpaceHooks() = SpaceHooks{};
        xSpaceHooks().uWrite = uCountingWrite;
        vSetSpaceBase(1, 0);
        vFreeAll();
    }
    void TearDown() override {
        vFreeAll();
        xOsHooks() = OsHooks{};
        xSpaceHooks() = SpaceHooks{};
        fs::current_path(sOld_);
        ::unsetenv("SALTRUNE_ROOT");
        std::error_code ec;
        fs::remove_all(sRoot_, ec);
    }
    static void vFreeAll() {
        for (uint8_t i = 0; i < SPACE_SLOTS; ++i) sys_del_spc(1, i);
    }
    static bool bLogged(const std::string& sPart) {
        for (const auto& s : g_debug)
            if (s.find(sPart) != std::string::npos) return true;
        return false;
    }
    std::string sRoot_;
    fs::path sOld_;
};

TEST_F(Spaces, CreateSizeLinkDelete) {
    uint8_t* p = nullptr;
    ASSERT_EQ(sys_creat_spc(1, SPACE_KERNEL, &p, 100), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 100), std::vector<uint8_t>(100, 0));
    uint8_t* q = nullptr;
    uint32_t uSize = 0;
    EXPECT_EQ(sys_size_spc(1, SPACE_KERNEL, &q, &uSize), 0);
    EXPECT_EQ(q, p);
    EXPECT_EQ(uSize, 100u);
    // Every instance number is the one instance.
    q = nullptr;
    EXPECT_EQ(sys_link_spc(7, SPACE_KERNEL, &q), 0);
    EXPECT_EQ(q, p);
    sys_del_spc(1, SPACE_KERNEL);
    EXPECT_EQ(sys_link_spc(1, SPACE_KERNEL, &q), 255);
    EXPECT_EQ(sys_size_spc(1, SPACE_KERNEL, &q, &uSize), 255);
    sys_del_spc(1, SPACE_KERNEL);  // a free slot: nothing
}

TEST_F(Spaces, CreateRefusesBadNumbersAndSizesAndReplaces) {
    uint8_t* p = nullptr;
    EXPECT_EQ(sys_creat_spc(1, 11, &p, 10), 255);
    EXPECT_EQ(sys_creat_spc(1, 3, &p, 0), 255);
    EXPECT_EQ(sys_creat_spc(1, 3, &p, SPACE_SIZE_MAX + 1), 255);
    EXPECT_EQ(sys_link_spc(1, 3, &p), 255);
    ASSERT_EQ(sys_creat_spc(1, 10, &p, 4), 0);  // slot 10 exists, without a file
    ASSERT_EQ(sys_creat_spc(1, SPACE_APPLICATION, &p, 8), 0);
    p[0] = 0x55;
    uint8_t* p2 = nullptr;
    ASSERT_EQ(sys_creat_spc(1, SPACE_APPLICATION, &p2, 16), 0);
    uint32_t uSize = 0;
    uint8_t* q = nullptr;
    EXPECT_EQ(sys_size_spc(1, SPACE_APPLICATION, &q, &uSize), 0);
    EXPECT_EQ(q, p2);
    EXPECT_EQ(uSize, 16u);
    EXPECT_EQ(p2[0], 0);
}

TEST_F(Spaces, FileNamesFollowTheBaseName) {
    const char* want[] = {"sy01000000", "is01000000", "kr01000000", "ts01000000",
                          "m101000000", "m201000000", "sm01000000"};
    for (uint8_t i = 0; i < std::size(want); ++i) EXPECT_EQ(sSpaceFileName(i), want[i]);
    EXPECT_EQ(sSpaceFileName(7), "");
    EXPECT_EQ(sSpaceFileName(SPACE_APPLICATION), saltrune::sPlcSpaceFileName(1));
    vSetSpaceBase(2, 3);
    EXPECT_EQ(sSpaceFileName(SPACE_SECOND_FILE), "sm02030000");
}

TEST_F(Spaces, SaveAndLoadRoundTripByteForByte) {
    const auto image = vImage(40000);
    const std::vector<uint8_t> second = {1, 2, 3, 4, 5};
    uint8_t* p = nullptr;
    ASSERT_EQ(sys_creat_spc(1, SPACE_APPLICATION, &p, image.size()), 0);
    std::memcpy(p, image.data(), image.size());
    ASSERT_EQ(sys_creat_spc(1, SPACE_SECOND_FILE, &p, second.size()), 0);
    std::memcpy(p, second.data(), second.size());

    ASSERT_EQ(sys_save_spc(1, SPACE_APPLICATION), 0);
    ASSERT_EQ(sys_save_spc(1, SPACE_SECOND_FILE), 0);
    EXPECT_EQ(vFile("is01000000"), image);
    EXPECT_EQ(vFile("sm01000000"), second);
    EXPECT_FALSE(fs::exists("is01000000.tmp"));
    // The root makes the file system writable around each save.
    EXPECT_EQ(g_root, (std::vector<std::string>{"rw", "ro", "rw", "ro"}));
    EXPECT_EQ(g_chunks, (std::vector<size_t>{16384, 16384, 40000 - 32768, 5}));

    // The application lister finds and reads the saved file.
    ASSERT_EQ(plcappinfo::iWriteListing("listing", 1u), 0);
    const auto listing = vFile("listing");
    EXPECT_EQ(plcappinfo::sFirstListedName(std::string(listing.begin(), listing.end())), "is01000000");
    saltrune::PlcSpaceFile head;
    ASSERT_EQ(saltrune::iReadPlcSpaceFile("is01000000", head), 0);
    EXPECT_EQ(head.sAppName, "PUMP");
    EXPECT_EQ(head.uVersion, 3);

    vFreeAll();
    ASSERT_EQ(sys_load_spc(1, SPACE_APPLICATION, &p), 0);
    uint32_t uSize = 0;
    ASSERT_EQ(sys_size_spc(1, SPACE_APPLICATION, &p, &uSize), 0);
    EXPECT_EQ(std::vector<uint8_t>(p, p + uSize), image);
    ASSERT_EQ(sys_load_spc(1, SPACE_SECOND_FILE, &p), 0);
    ASSERT_EQ(sys_size_spc(1, SPACE_SECOND_FILE, &p, &uSize), 0);
    EXPECT_EQ(std::vector<uint8_t>(p, p + uSize), second);
    EXPECT_TRUE(bLogged("sys_load_spc(1, 1, ?\?)"));
}

TEST_F(Spaces, SaveWritesChunksOf16384) {
    struct Case {
        uint32_t uSize;
        std::vector<size_t> chunks;
    };
    const Case cases[] = {{16384, {16384}}, {16385, {16384, 1}}, {1, {1}}};
    for (const auto& c : cases) {
        g_chunks.clear();
        uint8_t* p = nullptr;
        ASSERT_EQ(sys_creat_spc(1, SPACE_SECOND_FILE, &p, c.uSize), 0);
        EXPECT_EQ(sys_save_spc(1, SPACE_SECOND_FILE), 0);
        EXPECT_EQ(g_chunks, c.chunks) << c.uSize;
        EXPECT_EQ(fs::file_size("sm01000000"), c.uSize);
    }
}

TEST_F(Spaces, SaveOfAFreeSlotFailsWithoutTheRoot) {
    EXPECT_EQ(sys_save_spc(1, SPACE_APPLICATION), 255);
    EXPECT_TRUE(g_root.empty());
    // Space numbers wrap at 10: 11 is space 1.
    uint8_t* p = nullptr;
    ASSERT_EQ(sys_creat_spc(1, SPACE_APPLICATION, &p, 200), 0);
    EXPECT_EQ(sys_save_spc(1, 11), 0);
    EXPECT_EQ(fs::file_size("is01000000"), 200u);
}

// The disk fills up in the middle of a save: the last good application stays.
TEST_F(Spaces, FailedWriteKeepsTheLastGoodFile) {
    const auto good = vImage(500);
    vPutFile("is01000000", good);
    uint8_t* p = nullptr;
    ASSERT_EQ(sys_creat_spc(1, SPACE_APPLICATION, &p, 40000), 0);
    std::memset(p, 0xEE, 40000);
    g_uWriteBudget = 20000;  // the second chunk is cut short
    EXPECT_EQ(sys_save_spc(1, SPACE_APPLICATION), 255);
    EXPECT_EQ(g_chunks, (std::vector<size_t>{16384, 16384}));  // writing stops at the short chunk
    EXPECT_EQ(vFile("is01000000"), good);
    EXPECT_FALSE(fs::exists("is01000000.tmp"));
    EXPECT_EQ(g_root, (std::vector<std::string>{"rw", "ro"}));
    EXPECT_TRUE(bLogged("not written"));
}

TEST_F(Spaces, UnopenableFileIsLeftAloneAndRootReturnsToReadOnly) {
    const auto good = vImage(300);
    vPutFile("is01000000", good);
    fs::create_directory("is01000000.tmp");  // the temporary name cannot be opened for writing
    uint8_t* p = nullptr;
    ASSERT_EQ(sys_creat_spc(1, SPACE_APPLICATION, &p, 100), 0);
    EXPECT_EQ(sys_save_spc(1, SPACE_APPLICATION), 255);
    EXPECT_EQ(vFile("is01000000"), good);
    EXPECT_EQ(g_root, (std::vector<std::string>{"rw", "ro"}));
}

TEST_F(Spaces, OwnRootHookTakesPrecedence) {
    static std::vector<std::string> mine;
    mine.clear();
    xSpaceHooks().lRootCommand = [](const char* s) -> int32_t {
        mine.emplace_back(s);
        return 0;
    };
    uint8_t* p = nullptr;
    ASSERT_EQ(sys_creat_spc(1, SPACE_SECOND_FILE, &p, 10), 0);
    EXPECT_EQ(sys_save_spc(1, SPACE_SECOND_FILE), 0);
    EXPECT_EQ(mine, (std::vector<std::string>{"rw", "ro"}));
    EXPECT_TRUE(g_root.empty());
}

// Files that are not a whole space are refused and the space stays as it was.
TEST_F(Spaces, BadFilesAreRefused) {
    struct Case {
        const char* sWhy;
        uint8_t uSpace;
        size_t uSize;  // SIZE_MAX: no file
        const char* sLog;
    };
    const Case cases[] = {
        {"missing", SPACE_APPLICATION, SIZE_MAX, nullptr},
        {"empty", SPACE_APPLICATION, 0, "empty"},
        {"empty second file", SPACE_SECOND_FILE, 0, "empty"},
        {"shorter than a head", SPACE_APPLICATION, saltrune::PlcSpaceFile::SIZE - 1, "shorter than an application head"},
        {"oversized", SPACE_SECOND_FILE, size_t{SPACE_SIZE_MAX} + 1, "more than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sWhy);
        g_debug.clear();
        const std::string sName = sSpaceFileName(c.uSpace);
        fs::remove(sName);
        if (c.uSize != SIZE_MAX) {
            std::ofstream(sName, std::ios::binary).close();
            fs::resize_file(sName, c.uSize);
        }
        uint8_t* old = nullptr;
        ASSERT_EQ(sys_creat_spc(1, c.uSpace, &old, 12), 0);
        uint8_t* p = nullptr;
        EXPECT_EQ(sys_load_spc(1, c.uSpace, &p), 255);
        EXPECT_EQ(p, nullptr);
        uint8_t* q = nullptr;
        uint32_t uSize = 0;
        EXPECT_EQ(sys_size_spc(1, c.uSpace, &q, &uSize), 0);
        EXPECT_EQ(q, old);
        EXPECT_EQ(uSize, 12u);
        if (c.sLog) {
            EXPECT_TRUE(bLogged(c.sLog));
        }
    }
    // Spaces without a file load nothing.
    uint8_t* p = nullptr;
    EXPECT_EQ(sys_load_spc(1, 7, &p), 255);
    EXPECT_EQ(sys_load_spc(1, 11, &p), 255);
}

// ---- error queue -------------------------------------------------------------

class ErrorQueue : public ::testing::Test {
protected:
    void SetUp() override {
        xOsHooks().vDebug = vDebug;
        g_debug.clear();
        sys_init_err(0);
        sys_init_err(ERR_QUEUE_START);
    }
    void TearDown() override {
        xOsHooks() = OsHooks{};
        sys_init_err(0);
        sys_init_err(ERR_QUEUE_START);
    }
};

TEST_F(ErrorQueue, EveryCodeIsQueuedAndLogged) {
    struct Case {
        uint16_t uCode;
        uint16_t uArg;
        const char* sLine;
    };
    const Case cases[] = {
        {KER_STARTUP, 2, "Kalvet warning:1:2"},
        {KER_IMAGE, 0, "Kalvet warning:2:0"},
        {KER_LINK_INIT, 0, "Kalvet warning:7:0"},
        {KER_LEFT_RUNNING, 0, "Kalvet warning:9:0"},
        {KER_ACTION_1, 3, "Kalvet warning:10:3"},
        {KER_ACTION_2, 4, "Kalvet warning:11:4"},
        {KER_ACTION_3, 5, "Kalvet warning:12:5"},
        {KER_INSTRUCTION, 245, "Kalvet warning:13:f5"},
        {KER_CONVERSION, 6, "Kalvet warning:14:6"},
        {KER_LINK_SEND5, 1, "Kalvet warning:18:1"},
        {KER_LINK_SEND, 1, "Kalvet warning:20:1"},
        {KER_LINK_REQUEST, 0, "Kalvet warning:23:0"},
        {KER_LINK_NO_SPACE, 0, "Kalvet warning:28:0"},
        {KER_SECOND_BOO, KER_ARG_BOO | 1, "Kalvet warning:50:1001"},
        {KER_SECOND_ANA, KER_ARG_ANA | 2, "Kalvet warning:51:2002"},
        {KER_SECOND_MSG, KER_ARG_MSG | 3, "Kalvet warning:52:4003"},
        {KER_SYSTEM_FUNCTION, 99, "Kalvet warning:61:63"},
        {KER_OVERRUN, 0, "Kalvet warning:62:0"},
        {KER_NO_USER_FUNCTION, 1, "Kalvet warning:63:1"},
        {KER_DIV_ZERO, KER_ARG_ANA | 7, "Kalvet warning:64:2007"},
        {KER_NO_CONVERSION, 2, "Kalvet warning:65:2"},
        {KER_NO_BLOCK, 3, "Kalvet warning:66:3"},
        {KER_STD_FUNCTION, 200, "Kalvet warning:67:c8"},
        {KER_REAL_DIV_ZERO, KER_ARG_ANA | 9, "Kalvet warning:68:2009"},
        {KER_IO_TYPE, 1, "Kalvet warning:69:1"},
        {KER_MSG_TO_REAL, KER_ARG_MSG | 4, "Kalvet warning:101:4004"},
    };
    sys_init_err(ERR_QUEUE_SLOTS);
    for (const auto& c : cases) {
        g_debug.clear();
        EXPECT_EQ(sys_err(c.uCode, c.uArg), c.uCode);
        EXPECT_EQ(g_debug, std::vector<std::string>{c.sLine});
        EXPECT_EQ(sys_testerr(), 1);
        uint16_t uCode = 0;
        uint16_t uArg = 0;
        sys_readerr(&uCode, &uArg);
        EXPECT_EQ(uCode, c.uCode);
        EXPECT_EQ(uArg, c.uArg);
        EXPECT_EQ(sys_testerr(), 0);
    }
}

TEST_F(ErrorQueue, FullQueueDropsTheOldestAndReadsOldestFirst) {
    sys_init_err(3);
    for (uint16_t i = 1; i <= 4; ++i) sys_err(60 + i, i);
    EXPECT_EQ(g_debug.size(), 4u);  // the debug channel shows every one
    const uint16_t want[][2] = {{62, 2}, {63, 3}, {64, 4}, {0, 0}, {0, 0}};
    for (const auto& w : want) {
        uint16_t uCode = 1;
        uint16_t uArg = 1;
        sys_readerr(&uCode, &uArg);
        EXPECT_EQ(uCode, w[0]);
        EXPECT_EQ(uArg, w[1]);
    }
    // The ring wraps on: seven more through a queue of three.
    for (uint16_t i = 1; i <= 7; ++i) sys_err(i, i);
    uint16_t uCode = 0;
    uint16_t uArg = 0;
    sys_readerr(&uCode, &uArg);
    EXPECT_EQ(uCode, 5);
}

TEST_F(ErrorQueue, LengthChangesClearTheQueue) {
    EXPECT_EQ(xErrorQueue().MAX_COUNT, ERR_QUEUE_START);
    sys_err(1, 0);
    sys_init_err(40);
    EXPECT_EQ(xErrorQueue().MAX_COUNT, 32);
    EXPECT_EQ(sys_testerr(), 0);
    sys_err(2, 0);
    sys_init_err(40);  // 40 is not 32: cleared again
    EXPECT_EQ(sys_testerr(), 0);
    sys_err(3, 0);
    sys_init_err(32);  // the same length: kept
    EXPECT_EQ(sys_testerr(), 1);
    // Length 0: neither queued nor logged.
    sys_init_err(0);
    g_debug.clear();
    EXPECT_EQ(sys_err(9, 9), 9);
    EXPECT_EQ(sys_testerr(), 0);
    EXPECT_TRUE(g_debug.empty());
    uint16_t uCode = 1;
    uint16_t uArg = 1;
    sys_readerr(&uCode, &uArg);
    EXPECT_EQ(uCode, 0);
    EXPECT_EQ(uArg, 0);
}

// ---- time --------------------------------------------------------------------

TEST(KernelTime, SleepsInTicks) {
    static long lSlept = 0;
    xOsHooks().vSleepMs = [](long l) { lSlept += l; };
    struct Case {
        uint32_t uMs;
        long lSlept;
    };
    const Case sleeps[] = {{0, 0}, {1, 10}, {10, 10}, {11, 20}, {1000000, 655350}};
    for (const auto& c : sleeps) {
        lSlept = 0;
        sys_sleeptim(c.uMs);
        EXPECT_EQ(lSlept, c.lSlept) << c.uMs;
    }
    const Case waits[] = {{0, 0}, {10, 10}, {25, 30}};
    for (const auto& c : waits) {
        lSlept = 0;
        sys_waittim(c.uMs);
        EXPECT_EQ(lSlept, c.lSlept) << c.uMs;
    }
    xOsHooks() = OsHooks{};
}

TEST(KernelTime, ReadsTicksTimesTen) {
    static timeval now{1000, 0};
    xOsHooks().vNow = [](timeval* p) { *p = now; };
    vOsTimeReset();
    uint32_t uMs = 0;
    const uint32_t uFirst = sys_readtim(&uMs);
    EXPECT_EQ(uMs, uFirst * 10);
    now.tv_usec = 250000;  // 25 ticks on
    const uint32_t uLater = sys_readtim(&uMs);
    EXPECT_EQ(uLater, uFirst + 25);
    EXPECT_EQ(uMs, uLater * 10);
    xOsHooks() = OsHooks{};
    vOsTimeReset();
}

// ---- kernel library ------------------------------------------------------------

TEST(KernelLib, Itoa) {
    struct Case {
        int32_t iValue;
        int uLimit;
        const char* sText;
    };
    const Case cases[] = {
        {-123456, 3, "-12"}, {0, 5, "0"},          {123, 10, "123"},   {123456, 3, "123"},
        {-5, 1, "-"},        {7, 0, ""},           {-1, 11, "-1"},     {2147483647, 11, "2147483647"},
        {INT32_MIN, 11, "-2147483648"},            {1000, 4, "1000"},  {-1000, 4, "-100"},
    };
    for (const auto& c : cases) {
        char buf[16];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(sys_itoa(buf, c.iValue, c.uLimit), static_cast<int>(std::strlen(c.sText))) << c.iValue;
        EXPECT_STREQ(buf, c.sText) << c.iValue << " limit " << c.uLimit;
    }
}

TEST(KernelLib, TextsAndMemory) {
    const std::string s300(300, 'a');
    struct Len {
        const char* s;
        int n;
    };
    const Len lens[] = {{"", 0}, {"abc", 3}, {s300.c_str(), 255}, {s300.c_str() + 46, 254}};
    for (const auto& l : lens) EXPECT_EQ(sys_strlen(l.s), l.n);

    struct Cmp {
        const char* a;
        const char* b;
        int r;
    };
    const Cmp cmps[] = {{"", "", 0}, {"ab", "ab", 0}, {"ab", "ac", 1}, {"ac", "ab", 1}, {"ab", "abc", 1}, {"", "a", 1}};
    for (const auto& c : cmps) EXPECT_EQ(sys_strcmp(c.a, c.b), c.r) << c.a << " " << c.b;

    char dest[8];
    std::memset(dest, 'x', sizeof dest);
    EXPECT_EQ(sys_strcpy(dest, "PUMP"), dest);
    EXPECT_EQ(std::string(dest, 6), std::string("PUMP\0x", 6));

    uint8_t mem[6] = {1, 2, 3, 4, 5, 6};
    lib_reset(mem, 0);
    lib_reset(mem, -3);
    EXPECT_EQ(mem[0], 1);
    lib_reset(mem + 1, 4);
    EXPECT_EQ(std::vector<uint8_t>(mem, mem + 6), (std::vector<uint8_t>{1, 0, 0, 0, 0, 6}));

    sys_init_lib();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(MSK_SBIT[i], 1u << i);
        EXPECT_EQ(MSK_RBIT[i], static_cast<uint8_t>(~(1u << i)));
    }
}

}  // namespace
