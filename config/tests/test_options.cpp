/*
 * Checks how command-line arguments and the option files "customer" and "watchdog" end up in the
 * global settings uff::S. The fixture makes an empty scratch directory the working directory of
 * each test, because the listing and the option files are looked up there by bare name. iSetup
 * drives uff::SetupParam with a made-up argument list, while sReadOptionFiles runs the reader and
 * hands back what it printed. uff::S outlives both calls, so a test either resets it between rows
 * or relies on what the previous call left.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "front/console.hpp"
#include "front/front.hpp"
#include "model/model.hpp"

namespace fs = std::filesystem;

namespace {

// Settings, print level and working directory belong to the whole process, so SetUp replaces all
// three and TearDown puts them back; a test that leaked one would change the outcome of the next.
struct OptionsTest : ::testing::Test {
    fs::path old, dir;
    void SetUp() override {
        uff::S = uff::Settings{};
        uff::SetPrintLevel(15);  // as while the compiler parses its arguments
        old = fs::current_path();
        // Process id and test name together keep parallel runs out of each other's directory.
        dir = fs::temp_directory_path() / ("options_" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died may have left the same directory behind, and a stray file there would
        // show up in the listings.
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    void TearDown() override {
        uff::SetPrintLevel(0);
        // The old directory is entered again before the scratch one is removed, so the process
        // never stands in a deleted directory.
        fs::current_path(old);
        fs::remove_all(dir);
        uff::S = uff::Settings{};
    }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the code under test opens the file. Binary mode keeps the byte counts exact.
    static void vWrite(const std::string& name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }
    // Builds a C argument vector with the program name in front and a null pointer at the end. The
    // pointers lead into the strings of args, so the program name has to be inserted before the
    // first one is taken; a later insert could move the strings.
    static int iSetup(std::vector<std::string> args) {
        args.insert(args.begin(), "UffCompiler");
        std::vector<char*> av;
        for (auto& a : args) av.push_back(a.data());
        av.push_back(nullptr);
        return uff::SetupParam(static_cast<int>(args.size()), av.data());
    }
    // Only a successful uname whose release holds "2.4." counts; a failed call reads as another
    // kernel.
    static bool bRunningKernelIs24() {
        struct utsname u;
        return ::uname(&u) == 0 && std::strstr(u.release, "2.4.") != nullptr;
    }
    // The option files read once, with what they printed.
    static std::string sReadOptionFiles() {
        ::testing::internal::CaptureStdout();
        uff::vReadOptionFiles();
        return ::testing::internal::GetCapturedStdout();
    }
};

// A glob that takes any mix of cases: ORLO.UFF and orlo.uff match, orlo.txt does not.
constexpr const char* DEFAULT_PATTERN = "[oO][rR][lL][oO].[uU][fF][fF]";

TEST_F(OptionsTest, ArgumentsToSwitches) {
    // Seven characters longer than what is kept: the row below expects 63.
    const std::string longPattern(70, 'p');
    const struct {
        std::vector<std::string> args;
        int abbr, pause, dnld, noBoot, dbg;
        std::string pattern;
    } cases[] = {
        {{}, 0, 0, 0, 0, 0, DEFAULT_PATTERN},
        {{"-p"}, 0, 1, 0, 0, 0, DEFAULT_PATTERN},
        {{"-pause"}, 0, 1, 0, 0, 0, DEFAULT_PATTERN},  // letters after the first are ignored
        {{"-c"}, 0, 0, 1, 0, 0, DEFAULT_PATTERN},
        {{"-N"}, 0, 0, 0, 1, 0, DEFAULT_PATTERN},
        {{"-n"}, 0, 0, 0, 1, 0, DEFAULT_PATTERN},
        {{"-d"}, 0, 0, 0, 0, 1, DEFAULT_PATTERN},
        {{"-a", "1"}, 1, 0, 0, 0, 0, DEFAULT_PATTERN},
        {{"-a", "16"}, 16, 0, 0, 0, 0, DEFAULT_PATTERN},
        {{"-a", "200"}, -56, 0, 0, 0, 0, DEFAULT_PATTERN},   // low 8 bits, read signed
        {{"-a", "257"}, 1, 0, 0, 0, 0, DEFAULT_PATTERN},
        {{"-a", "junk"}, 0, 0, 0, 0, 0, DEFAULT_PATTERN},
        {{"-a"}, 0, 0, 0, 0, 0, DEFAULT_PATTERN},            // no value: ignored
        {{"-f", "*.uff"}, 0, 0, 0, 0, 0, "*.uff"},
        {{"-f", "Orlo"}, 0, 0, 0, 0, 0, "Orlo"},             // no extension is added
        {{"-f"}, 0, 0, 0, 0, 0, DEFAULT_PATTERN},
        {{"-f", "-p"}, 0, 0, 0, 0, 0, "-p"},                 // the value is taken whatever it is
        {{"-f", longPattern}, 0, 0, 0, 0, 0, std::string(63, 'p')},
        {{"-x", "p", "-"}, 0, 0, 0, 0, 0, DEFAULT_PATTERN},  // unknown, no minus, bare minus
        {{"-f", "a", "-a", "3", "-p", "-c", "-N", "-d", "-f", "b"}, 3, 1, 1, 1, 1, "b"},
    };
    for (const auto& c : cases) {
        // Without a fresh S, a switch set by one row would still be on in the next, as SetupParam
        // is only shown turning them on here.
        uff::S = uff::Settings{};
        std::string all;
        for (const auto& a : c.args) all += a + " ";
        SCOPED_TRACE(all);
        ASSERT_EQ(iSetup(c.args), 0);
        // The -a value keeps 8 bits: 200 - 256 gives -56, and 257 - 256 gives 1.
        EXPECT_EQ(uff::S.AbbrOut, c.abbr);
        EXPECT_EQ(uff::S.bPauseEntry, c.pause);
        EXPECT_EQ(uff::S.bCreateDnld, c.dnld);
        EXPECT_EQ(uff::S._bNoBootLoad, c.noBoot);
        EXPECT_EQ(uff::S.DbgFlg, c.dbg);
        EXPECT_EQ(uff::S.FirstName, c.pattern);
        // The scratch directory is empty, so no pattern can find a file.
        EXPECT_TRUE(uff::S.AllNames.empty());
    }
}

TEST_F(OptionsTest, ParserMessagesShowAtALowPrintLevel) {
    // SetUp left the level at 15; it is lowered here so that the parser's messages reach stdout.
    uff::SetPrintLevel(0);
    ::testing::internal::CaptureStdout();
    // Neither a wrong switch nor a bare word ends the parse: both messages appear and the result
    // is still 0.
    ASSERT_EQ(iSetup({"-x", "plain"}), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Unknown Parameter -x\n\r"), std::string::npos) << out;
    EXPECT_NE(out.find("No Leading minus sign!\n\r"), std::string::npos) << out;
}

TEST_F(OptionsTest, FileListInListingOrder) {
    // Different sizes tie each listed size to its own file.
    vWrite("ORLO.UFF", std::string(300, 'x'));
    vWrite("orlo.uff", std::string(200, 'x'));
    vWrite("orlo.txt", "x");
    ASSERT_EQ(iSetup({}), 0);
    ASSERT_EQ(uff::S.AllNames.size(), 2u);
    EXPECT_STREQ(uff::S.AllNames[0].name, "ORLO.UFF");
    EXPECT_EQ(uff::S.AllNames[0].size, 300u);
    EXPECT_STREQ(uff::S.AllNames[1].name, "orlo.uff");
    EXPECT_EQ(uff::S.AllNames[1].size, 200u);
    // The listing record keeps the last file's mode; name and size are emptied.
    EXPECT_EQ(uff::S.DosFile.name[0], '\0');
    EXPECT_STRNE(uff::S.DosFile.owner, "");

    // A second run that matches nothing must empty the list left by the first.
    ASSERT_EQ(iSetup({"-f", "nothing*"}), 0);
    EXPECT_TRUE(uff::S.AllNames.empty());
}

// The prompt asks for the name without its extension; typed with it, the
// name is taken as typed. The pattern is what the listing is run with.
TEST_F(OptionsTest, PromptedNameFindsItsUffFile) {
    vWrite("SAMPLE.UFF", std::string(300, 'x'));
    vWrite("Other.uff", std::string(300, 'x'));
    // A file with the bare answer as its name must stay unlisted, since the pattern made from
    // "SAMPLE" demands an extension.
    vWrite("SAMPLE", "not a UFF file");
    vWrite("ORLO.Uff", std::string(300, 'x'));
    const struct {
        const char* answer;
        const char* pattern;
        std::vector<std::string> listed;
    } cases[] = {
        {"SAMPLE", "SAMPLE.[uU][fF][fF]", {"SAMPLE.UFF"}},
        {"SAMPLE.UFF", "SAMPLE.UFF", {"SAMPLE.UFF"}},
        {"Other.uff", "Other.uff", {"Other.uff"}},
        {"Other.UfF", "Other.UfF", {}},             // as typed: the file's case differs
        {"*", "*.[uU][fF][fF]", {"ORLO.Uff", "Other.uff", "SAMPLE.UFF"}},
        {"S*", "S*.[uU][fF][fF]", {"SAMPLE.UFF"}},
        {"ORLO", DEFAULT_PATTERN, {"ORLO.Uff"}},    // the default answer: its own pattern
        {"uff", "uff.[uU][fF][fF]", {}},
        {"x.uffz", "x.uffz.[uU][fF][fF]", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // An answer ending in .uff, in any case, is passed through; any other gets the extension
        // glob. "x.uffz" therefore becomes "x.uffz.[uU][fF][fF]".
        const std::string pattern = uff::sPromptedPattern(c.answer);
        EXPECT_EQ(pattern, c.pattern);
        ASSERT_EQ(iSetup({"-f", pattern}), 0);
        std::vector<std::string> listed;
        for (const auto& e : uff::S.AllNames) listed.push_back(e.name);
        // Sorted by byte value so that the listing order does not matter: "ORLO.Uff" precedes
        // "Other.uff" because 'R' is below 't'.
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, c.listed);
    }
}

TEST_F(OptionsTest, FailedListingEndsWithOne) {
    // A directory of this name in the working directory makes the listing fail, which SetupParam
    // reports as 1.
    fs::create_directory("findfirst");
    EXPECT_EQ(iSetup({"-f", "*"}), 1);
}

TEST_F(OptionsTest, CustomerKeysNeedTheirOne) {
    const bool k24 = bRunningKernelIs24();
    const struct {
        const char* text;
        const char* customer;
        // Indexes of the flags the text must switch on. In the first row PPP_PERSIST=0 follows
        // PPP_PERSIST=1 and flag 3 still stays on.
        std::vector<int> on;
    } cases[] = {
        {"ACME\nPPP_PERSIST=1 PPP_PERSIST=0\n", "ACME", {3}},
        {"ACME PPP_PERSIST=0\n", "ACME", {}},
        {"DARK_BOOT=1", "DARK_BOOT=1", {44}},
        {"  Drummel\tRTU_CMD_STATS=1,DF1_NOPRETEST=1xyz", "Drummel", {0, 79}},
        {"X LAST_OPTION=1 ppp_persist=1", "X", {}},  // the end marker and other cases are no keys
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uff::S = uff::Settings{};
        vWrite("customer", c.text);
        const std::string out = sReadOptionFiles();
        EXPECT_EQ(uff::S._sCustomer, c.customer);
        EXPECT_EQ(uff::S._pCustStrs, c.text);
        EXPECT_NE(out.find(std::string("\n\rCustomer: ") + c.customer + "\n\r"), std::string::npos) << out;
        // Every option is compared, so a key that switches on a neighbour's flag is caught too.
        for (int i = 0; i < uff::NUM_OPTIONS; ++i) {
            bool want = std::find(c.on.begin(), c.on.end(), i) != c.on.end();
            // Reading a customer file also sets this flag on any kernel other than 2.4, whatever
            // the text says.
            if (i == uff::OPT_NOT_2_4_KERNEL && !k24) want = true;
            EXPECT_EQ(uff::S._alCustFlags[i], want ? 1 : 0) << uff::_apAvailOpts[i];
            if (std::find(c.on.begin(), c.on.end(), i) != c.on.end()) {
                EXPECT_NE(out.find(std::string("\n\r") + uff::_apAvailOpts[i]), std::string::npos);
            }
        }
    }
}

TEST_F(OptionsTest, CustomerDataSurvivesLaterFiles) {
    sReadOptionFiles();
    EXPECT_EQ(uff::S._sCustomer, "");
    EXPECT_EQ(uff::S._alCustFlags[uff::OPT_NOT_2_4_KERNEL], 0) << "no customer file, no kernel test";

    vWrite("customer", "ACME PPP_PERSIST=1\n");
    sReadOptionFiles();
    // With the file gone the reader prints nothing and leaves the name and flags of the earlier
    // read alone.
    fs::remove("customer");
    const std::string out = sReadOptionFiles();
    EXPECT_EQ(out, "");
    EXPECT_EQ(uff::S._sCustomer, "ACME");
    EXPECT_EQ(uff::S._alCustFlags[3], 1);

    vWrite("customer", "Other DARK_BOOT=1 PPP_PERSIST=0\n");
    sReadOptionFiles();
    EXPECT_EQ(uff::S._sCustomer, "Other");
    EXPECT_EQ(uff::S._alCustFlags[3], 1) << "flags are never cleared during a run";
    EXPECT_EQ(uff::S._alCustFlags[44], 1);

    // The customer name is cut at 79 characters.
    vWrite("customer", std::string(100, 'C') + " X");
    sReadOptionFiles();
    EXPECT_EQ(uff::S._sCustomer, std::string(79, 'C'));
}

TEST_F(OptionsTest, WatchdogWords) {
    const struct {
        const char* text;
        // Expected words after the read. The prefix picks the base, so 0x10 is 16 and 010 is 8.
        // Text without a leading number keeps the defaults 2 and 0, and in "x 9" the 9 is never
        // reached.
        int first, second;
    } cases[] = {
        {"5 0x10\n", 5, 16}, {"-1\n010", -1, 8}, {"30 7", 30, 7}, {"7\n", 7, 0}, {"", 2, 0}, {"x 9", 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uff::S = uff::Settings{};
        vWrite("watchdog", c.text);
        const std::string out = sReadOptionFiles();
        EXPECT_EQ(uff::S.xWDog[0], c.first);
        EXPECT_EQ(uff::S.xWDog[1], c.second);
        // The message is printed even for an empty file, then with the default of 2 seconds.
        EXPECT_EQ(out, "\n\rWatchdog Timer set to " + std::to_string(c.first) + " seconds\n\r");
    }
    fs::remove("watchdog");
    uff::S = uff::Settings{};
    EXPECT_EQ(sReadOptionFiles(), "");
    EXPECT_EQ(uff::S.xWDog[0], 2);
    EXPECT_EQ(uff::S.xWDog[1], 0);
}

TEST_F(OptionsTest, OutputRoot) {
    const struct {
        // A 4 forces ./Saltrune for one call and is then cleared to 0; a 1 gives the current
        // directory and stays; with 0 the customer name decides.
        uint8_t noBoot;
        const char* customer;
        const char* root;
        uint8_t after;
    } cases[] = {
        {4, "", "./Saltrune", 0}, {4, "ACME", "./Saltrune", 0}, {1, "", ".", 1},
        {1, "ACME", ".", 1},      {0, "ACME", ".", 0},          {0, "", "./Saltrune", 0},
    };
    for (const auto& c : cases) {
        uff::S._bNoBootLoad = c.noBoot;
        uff::S._sCustomer = c.customer;
        EXPECT_STREQ(uff::sOutputRoot(), c.root) << int(c.noBoot) << c.customer;
        EXPECT_EQ(uff::S._bNoBootLoad, c.after);
    }
    // A prompted run's second file follows the other rows.
    uff::S._bNoBootLoad = 4;
    uff::S._sCustomer = "ACME";
    EXPECT_STREQ(uff::sOutputRoot(), "./Saltrune");
    // The first call turned the 4 into 0, so the same customer name now leads to the current
    // directory.
    EXPECT_STREQ(uff::sOutputRoot(), ".");
}

}  // namespace
