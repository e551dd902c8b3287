/*
 * Drives the diagnostic logger through its public calls and compares what reaches the captured
 * output, first for the level, category and syslog filters, then for the line format, then for
 * rate limiting. The fixture tests share process-wide state: the level, the category mask pointer
 * and syslog's own mask, which SetUp and TearDown set and put back. The rate tests stand outside
 * the fixture, so those that log save and restore the level themselves. Rate steps are first
 * checked with times passed in as plain numbers, then across a fork, and at last through the
 * logging helpers on the running clock.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <regex>

#include "diag_capture.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/rtos.hpp"

#include <filesystem>
#include <sys/wait.h>

namespace {

// Gives each test an all-off category mask of its own and undoes the changes to the logger's
// globals afterwards, so tests do not depend on their order.
class DiagTest : public ::testing::Test {
protected:
    void SetUp() override {
        vOpenCapturedDiag("DIAGTEST");
        std::memset(mask_, 0, sizeof mask_);
        _pDiagMask = mask_;
        savedLevel_ = _lDiagLevel;
    }
    void TearDown() override {
        _lDiagLevel = savedLevel_;
        // The syslog mask belongs to the process: a test that leaves it at 2 would silence the
        // lines of the tests after it.
        vVxDiagSet(6);
        // mask_ dies with the fixture object, so the global pointer must not be left pointing into
        // it.
        _pDiagMask = nullptr;
    }

    template <class F>
    std::vector<std::string> capture(F f) {
        return captureDiag("DIAGTEST", f);
    }

    // One bit for each category, lowest bit first: category 3 is bit 3 of byte 0, as the tests set
    // it with 1u << 3.
    uint8_t mask_[DIAG_MASK_BYTES];
    uint32_t savedLevel_ = 0;
};

}  // namespace

// A code holds the level in its low four bits and the category above them, so 0x35 is category 3
// at level 5. A line is written when its level is not above _lDiagLevel and its category is on.
TEST_F(DiagTest, LevelAndCategoryDecideWhatIsWritten) {
    _lDiagLevel = 4;
    vVxDiagSet(6);  // let syslog pass all, so only our own tests filter
    auto a = capture([] {
        vVxDiagLog(5, "display %d", 5);
        vVxDiagLog(4, "status %d", 4);
        vVxDiagLog(2, "fatal");
    });
    EXPECT_EQ(a, (std::vector<std::string>{"status 4", "fatal"}));

    _lDiagLevel = 6;
    // Level 5 passes the limit of 6 here, so the category alone decides. Category 0 needs no bit:
    // 0x05 is written although bit 0 of the mask is clear.
    auto b = capture([&] {
        vVxDiagLog(0x35, "rtu three off");
        mask_[0] |= 1u << 3;
        vVxDiagLog(0x35, "rtu three on");
        vVxDiagLog(0x05, "no category");
        vVxDiagLog(uDiagCode(4095, 5), "last category off");
    });
    EXPECT_EQ(b, (std::vector<std::string>{"rtu three on", "no category"}));
}

TEST_F(DiagTest, CategoryWithoutMaskIsSuppressedNotACrash) {
    _lDiagLevel = 6;
    _pDiagMask = nullptr;
    // 0x15 is category 1 at level 5, within the limit of 6, so the missing mask is what holds it
    // back.
    auto a = capture([] { vVxDiagLog(0x15, "needs a mask"); });
    EXPECT_TRUE(a.empty());
}

// Pairs of hex digits are joined by single spaces, so n bytes take 3n - 1 characters. The dump
// stops after 216 bytes: 3 * 216 - 1 = 647. A length of 0 writes no line, which is why four calls
// give three lines.
TEST_F(DiagTest, HexDump) {
    _lDiagLevel = 6;
    vVxDiagSet(6);
    std::vector<uint8_t> big(300);
    // Each byte holds its own index (modulo 256), so the last pair printed tells where the dump
    // was cut.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    auto a = capture([&] {
        const uint8_t three[] = {0x01, 0x02, 0xAB};
        vVxDiagHex(6, three, 3);
        vVxDiagHex(6, big.data(), 300);
        vVxDiagHex(6, big.data(), 0);
        vVxDiagHex(6, "%s%n", 4);  // data that looks like a format stays data
    });
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0], "01 02 ab");
    EXPECT_EQ(a[1].size(), 647u);
    EXPECT_EQ(a[1].substr(a[1].size() - 2), "d7");  // byte 215 is the last
    EXPECT_EQ(a[2], "25 73 25 6e");
}

TEST_F(DiagTest, SetMaskLimitsSyslogPriorities) {
    vVxDiagSet(5);
    // setlogmask(0) returns the current mask and leaves it unchanged.
    EXPECT_EQ(setlogmask(0), LOG_UPTO(5));
    vVxDiagSet(2);
    EXPECT_EQ(setlogmask(0), LOG_UPTO(2));
    _lDiagLevel = 6;
    // Our level of 6 lets both lines through; priority 3 falls to the syslog mask, which the
    // captured copy obeys too.
    auto a = capture([] {
        vVxDiagLog(3, "error passes our level but not syslog's");
        vVxDiagLog(2, "fatal passes both");
    });
    EXPECT_EQ(a, (std::vector<std::string>{"fatal passes both"}));
}

TEST_F(DiagTest, StderrCopyCarriesTimeToTheMillisecondAndThePriority) {
    _lDiagLevel = 6;
    vVxDiagSet(6);
    // The priority word follows the low four bits alone: 0x15 is written as notice, the name of
    // level 5, once category 1 is on.
    const struct {
        uint16_t code;
        const char* priority;
    } cases[] = {{2, "crit"}, {3, "err"}, {4, "warning"}, {0x15, "notice"}, {6, "info"}};
    mask_[0] = 0x02;  // category 1 on
    const std::time_t before = std::time(nullptr);
    auto lines = captureStderrLines([&] {
        for (const auto& c : cases) vVxDiagLog(c.code, "line %d", c.code);
        const uint8_t two[] = {0xde, 0xad};
        vVxDiagHex(6, two, 2);
    });
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    // The groups are the time to the second, the priority word and the text. The milliseconds must
    // be there but are not captured, since strptime reads whole seconds.
    const std::regex form(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3} ([a-z]+) DIAGTEST: (.*)$)");
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, form)) << lines[i];
        std::tm t{};
        ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &t), nullptr);
        // The line carries local time without a daylight saving mark; -1 makes mktime work that
        // out itself.
        t.tm_isdst = -1;
        const std::time_t at = std::mktime(&t);
        EXPECT_GE(at, before - 1) << lines[i];
        EXPECT_LE(at, after + 1) << lines[i];
        if (i < std::size(cases)) {
            EXPECT_EQ(m[2], cases[i].priority);
            EXPECT_EQ(m[3], "line " + std::to_string(cases[i].code));
        } else {
            EXPECT_EQ(m[2], "info");
            EXPECT_EQ(m[3], "de ad");
        }
    }
}

TEST_F(DiagTest, StderrCopyNamesTheCallersErrorAndKeepsIt) {
    _lDiagLevel = 6;
    vVxDiagSet(6);
    int after = 0;
    auto a = capture([&] {
        // errno is set and read back inside the captured function, so the capture's own calls
        // cannot change it in between.
        errno = ECONNREFUSED;
        vVxDiagLog(3, "connect: %m");
        after = errno;
    });
    EXPECT_EQ(a, (std::vector<std::string>{std::string("connect: ") + std::strerror(ECONNREFUSED)}));
    EXPECT_EQ(after, ECONNREFUSED);
}

TEST_F(DiagTest, StderrCopyEndsEachLineOnce) {
    _lDiagLevel = 6;
    vVxDiagSet(6);
    auto a = capture([] {
        vVxDiagLog(4, "with its own end\n");
        vVxDiagLog(4, "and without");
    });
    EXPECT_EQ(a, (std::vector<std::string>{"with its own end", "and without"}));
}

TEST_F(DiagTest, StderrCopyOfAnOverlongLineIsOneCutLine) {
    _lDiagLevel = 6;
    vVxDiagSet(6);
    const std::string big(5000, 'x');
    auto a = capture([&] { vVxDiagLog(4, "%s", big.c_str()); });
    ASSERT_EQ(a.size(), 1u);
    // The exact cut is left open: more than 1500 of the 5000 characters must survive, with nothing
    // but x among them, so no marker may be added at the cut.
    EXPECT_GT(a[0].size(), 1500u);
    EXPECT_LT(a[0].size(), big.size());
    EXPECT_EQ(a[0].find_first_not_of('x'), std::string::npos);
}

TEST_F(DiagTest, NoCopyWithoutTheSwitch) {
    unsetenv("SALTRUNE_DIAG_STDERR");
    vVxDiagInit("DIAGTEST");
    _lDiagLevel = 6;
    vVxDiagSet(6);
    // Priority 2 passes both the level and the syslog mask, so the filters cannot explain an empty
    // result.
    auto a = captureStderrLines([] { vVxDiagLog(2, "only to syslog"); });
    vOpenCapturedDiag("DIAGTEST");
    EXPECT_TRUE(a.empty());
}

// A range that is wholly on gives 4096 and not its own length, as 16 bits of 0xFF do, and an empty
// range counts as wholly on. Bytes past the range are ignored: n = 8 over 0x0F, 0xFF gives 4.
TEST_F(DiagTest, CountCategories) {
    struct Case {
        uint32_t n;
        uint8_t b0, b1;
        int32_t want;
    } cases[] = {
        {16, 0xFF, 0xFF, 4096}, {16, 0x01, 0x00, 1}, {16, 0x00, 0x00, 0},
        {12, 0xFF, 0xF0, 4096}, {0, 0x00, 0x00, 4096}, {8, 0x0F, 0xFF, 4},
    };
    for (const auto& c : cases) {
        std::memset(mask_, 0, sizeof mask_);
        mask_[0] = c.b0;
        mask_[1] = c.b1;
        EXPECT_EQ(lVxDiagCount(c.n), c.want) << "n=" << c.n;
    }
    std::memset(mask_, 0xFF, sizeof mask_);
    EXPECT_EQ(lVxDiagCount(4096), 4096);
}

// The clamp works on unsigned values, so -1 arrives as 0xFFFFFFFF and ends at 6, not at 2.
TEST(DiagClamp, UnsignedClampTo2Through6) {
    const struct {
        int32_t in;
        uint32_t out;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {4, 4}, {6, 6}, {9, 6}, {-1, 6}};
    for (const auto& c : cases) EXPECT_EQ(uDiagClamp(static_cast<uint32_t>(c.in)), c.out) << c.in;
}

// Lines from outside input: the first of a kind, then nothing for the
// interval, then the next one with the count of those held back.
TEST(DiagRate, FirstLineThenACountEachInterval) {
    saltrune::DiagRateState s;
    // 0 means hold the line back; another number means log it and stands for that many lines. The
    // interval ends at exactly 1000 + 60000 = 61000, where three held lines and the new one make
    // 4.
    const struct {
        int64_t llAt;
        uint32_t uWant;
    } steps[] = {{1000, 1}, {1001, 0}, {30000, 0}, {60999, 0}, {61000, 4}, {61001, 0}, {200000, 2}, {200001, 0}};
    for (const auto& t : steps) EXPECT_EQ(saltrune::uDiagRateStep(s, t.llAt, 60000), t.uWant) << t.llAt;
}

// Two processes of one daemon share a kind through its file; the logged line
// carries the count, and errno reaches a %m of the format.
TEST(DiagRate, SharedKindCountsAcrossProcesses) {
    // mkdtemp writes the name into this buffer, so it must be a writable array.
    char tmpl[] = "/tmp/diagrateXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    std::filesystem::create_directories(root + "/tmp/saltrune");
    setenv("SALTRUNE_ROOT", root.c_str(), 1);
    {
        saltrune::DiagRate a("test.kind", true, 3600000);
        EXPECT_EQ(a.uTake(10), 1u);
        const pid_t pid = fork();
        if (pid == 0) {
            saltrune::DiagRate b("test.kind", true, 3600000);
            // _exit leaves the child without running exit handlers or flushing stdio buffers
            // copied from the parent. Both takes fall within the interval the parent opened at 10,
            // so both must be held.
            _exit(b.uTake(20) == 0 && b.uTake(30) == 0 ? 0 : 1);
        }
        int st = 0;
        // The child has to be done before the next take, or its two lines might not be counted
        // yet.
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        EXPECT_EQ(a.uTake(3600010), 3u);  // itself and the child's two
    }
    vOpenCapturedDiag("RATETEST");
    vVxDiagSet(6);
    const uint32_t saved = _lDiagLevel;
    _lDiagLevel = 6;
    saltrune::DiagRate r("test.line", true);
    const auto lines = captureStderrLines([&] {
        for (int i = 0; i < 50; ++i) {
            errno = EPROTO;
            saltrune::vDiagLogRated(r, DIAG_ERROR, "Connection to %s closing: %m", "10.0.0.9");
        }
    });
    _lDiagLevel = saved;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Connection to 10.0.0.9 closing: Protocol error"), std::string::npos) << lines[0];
    unsetenv("SALTRUNE_ROOT");
    std::filesystem::remove_all(root);
}

// A layer with a line per check limits each format on its own: kinds
// interleaved keep their own intervals, and a full table lets no new
// kind through unlimited.
TEST(DiagRateTable, EachFormatItsOwnKind) {
    saltrune::DiagRateTable t(1000, 2);
    static const char a[] = "a", b[] = "b", c[] = "c", d[] = "d";
    // Each interval runs from its own kind's last logged line: b began at 10, so 999 is still held
    // and 1010 gives 3. The shared kind began at 1100 with c, so d at 2100 counts itself and the
    // one held at 1200.
    const struct {
        const char* kind;
        int64_t llAt;
        uint32_t uWant;
    } steps[] = {
        {a, 0, 1}, {b, 10, 1}, {a, 20, 0}, {b, 30, 0}, {a, 40, 0},
        {a, 1000, 3},                 // a's interval over: itself and the two held
        {b, 999, 0}, {b, 1010, 3},
        {c, 1100, 1}, {d, 1200, 0},   // beyond the table: c and d share one kind
        {d, 2100, 2},
    };
    for (const auto& s : steps) EXPECT_EQ(t.uTake(s.kind, s.llAt), s.uWant) << s.kind << "@" << s.llAt;
}

// The format is the kind, not the finished text: the number differs in each round, yet only round
// 0 gets through for each format.
TEST(DiagRateTable, AThousandLinesOfTwoFormatsLogTwo) {
    vOpenCapturedDiag("EACHTEST");
    const uint32_t saved = _lDiagLevel;
    _lDiagLevel = 6;
    const auto lines = captureStderrLines([] {
        for (int i = 0; i < 1000; ++i) {
            errno = ETIMEDOUT;
            saltrune::vDiagLogEach(DIAG_ERROR, "RTU %d reply error: %m", i);
            saltrune::vDiagLogEach(DIAG_STATUS, "Bad checksum from RTU %d", i);
        }
    });
    _lDiagLevel = saved;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("RTU 0 reply error: Connection timed out"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Bad checksum from RTU 0"), std::string::npos) << lines[1];
}

// One format that many nodes or rows share: each number is a kind of its
// own, and a format's kinds do not hold back another format's.
TEST(DiagRateTable, KeyedKindsOfOneFormat) {
    vOpenCapturedDiag("EACHTEST");
    const uint32_t saved = _lDiagLevel;
    _lDiagLevel = 6;
    saltrune::DiagRateTable nodes(60000, 4);
    const auto lines = captureStderrLines([&] {
        for (int i = 0; i < 300; ++i) {
            saltrune::vDiagLogKeyed(nodes, static_cast<uint64_t>(77 + i % 2), DIAG_ERROR, "Node %d missing", 77 + i % 2);
            saltrune::vDiagLogEachOf(static_cast<uint32_t>(i % 3), DIAG_STATUS, "Row %d failed", i % 3);
            saltrune::vDiagLogEachOf(static_cast<uint32_t>(i % 3), DIAG_STATUS, "Row %d gone", i % 3);
        }
    });
    _lDiagLevel = saved;
    std::vector<std::string> texts;
    for (const std::string& l : lines) texts.push_back(l.substr(l.find("EACHTEST: ") + 10));
    // Round 0 logs node 77 and row 0, round 1 node 78 and row 1. In round 2 node 77 is already
    // held, so only the two lines of row 2 are new.
    EXPECT_EQ(texts, (std::vector<std::string>{"Node 77 missing", "Row 0 failed", "Row 0 gone", "Node 78 missing",
                                               "Row 1 failed", "Row 1 gone", "Row 2 failed", "Row 2 gone"}));
    // Past the interval the next line of a kind carries its count.
    EXPECT_EQ(nodes.uTakeKey(77, llMonoMs() + 60000), 150u);
    // Each node came up in 150 of the 300 rounds: one line logged, 149 held, and this take makes
    // 150 again.
    EXPECT_EQ(nodes.uTakeKey(78, llMonoMs() + 60000), 150u);
}
