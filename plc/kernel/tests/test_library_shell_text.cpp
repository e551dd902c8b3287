// Shell commands through a root on a real queue (it runs them with
// /bin/sh), posting to a poster's queue, the loaded text and its search,
// the file search script and the UFF identity.
#include "library_peers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "binding.hpp"
#include "kernel_fixture.hpp"
#include "saltrune/files/uff_format.hpp"
#include "saltrune_test/fake_web_poster.hpp"
#include "shell_text.hpp"

using namespace saltrune;
using namespace saltrune::plc;
using namespace saltrune::plc::test;
using namespace saltrune::dbm;

namespace {

// The posting module, the shared WebPoster on a private queue: takes posts
// and answers status requests.
class Poster {
public:
    // The answer callback holds mu_ while the fake handles a message, and posts(), vStatus() and
    // vRefuse() take the same lock, so a test can read the record or change the fake's behaviour
    // while the queue is being served.
    Poster()
        : peer_([this](ModuleMessage& m, size_t n) {
              std::lock_guard<std::mutex> g(mu_);
              return fake_.uAnswer(m, n, peer_.q());
          }) {}
    int q() const { return peer_.q(); }
    struct Post {
        uint32_t uCmd;
        long lType;
        size_t uLen;
        std::string sText;
    };
    // Returns a snapshot: the fake's records are copied under the lock, so a message arriving
    // later does not change a list a test already holds.
    std::vector<Post> posts() {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<Post> v;
        for (const auto& s : fake_.asked) {
            const auto* p = reinterpret_cast<const char*>(s.whole.data());
            // The text ends at its first NUL; strnlen stops at the record's size, so a record
            // without a NUL is not read past its end.
            v.push_back({s.uCmd, s.lType, s.uLen, std::string(p, strnlen(p, s.whole.size()))});
        }
        return v;
    }
    void vStatus(const std::string& s) {
        std::lock_guard<std::mutex> g(mu_);
        fake_.sStatus = s;
    }
    void vRefuse(bool b) {
        std::lock_guard<std::mutex> g(mu_);
        fake_.bRefuse = b;
    }

private:
    // The order of these members matters: peer_ calls back into mu_ and fake_, so it is declared
    // last, which makes it the last to be constructed and the first to be destroyed.
    std::mutex mu_;
    saltrune_test::FakeWebPoster fake_;
    Peer peer_;
};

class ShellText : public LibQueues {
protected:
    // The library finds the root through lRootMSQID(), so the root's queue must be entered there
    // before a test issues a command. Tests that need a missing root overwrite the value with -1.
    void SetUp() override {
        LibQueues::SetUp();
        root = std::make_unique<Root>();
        lRootMSQID() = root->q();
        sCanary = sDir + "/tmp/saltrune/p";
    }
    // PATH is put back if the find script was installed. The path given to FlshText names no file,
    // so nothing is removed; the call is there for the loaded text, which is held by the library
    // and not by the fixture.
    void TearDown() override {
        root.reset();
        if (!sOldPath.empty()) setenv("PATH", sOldPath.c_str(), 1);
        FlshText(path("none-such").c_str());
        LibQueues::TearDown();
    }
    std::string path(const std::string& s) { return sPath(s); }
    // A search script on PATH: it logs its arguments one a line and leaves
    // "found<n> rest" as the answer, n counting its calls.
    void vInstallFindScript() {
        // The script writes two log lines a call, the argument count and the first argument, so
        // Find1st("*.csv") leaves "1" and "*.csv". Its counter lives in find.n and starts from 0
        // when that file is missing, which makes the first answer "found1 rest". The directory
        // goes to the front of PATH so that this script is found before another of the same name.
        std::filesystem::create_directories(sDir + "/bin");
        const std::string sScript = sDir + "/bin/" + FIND_SCRIPT;
        std::ofstream(sScript) << "#!/bin/sh\n"
                               << "d=" << sShellQuoteForTest(sDir) << "\n"
                               << "echo \"$#\" >> \"$d/find.log\"\n"
                               << "printf '%s\\n' \"$1\" >> \"$d/find.log\"\n"
                               << "n=$(cat \"$d/find.n\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$d/find.n\"\n"
                               << "echo \"found$n rest\" > \"$d/tmp/saltrune/ReturnFind_1st\"\n";
        chmod(sScript.c_str(), 0755);
        sOldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (sDir + "/bin:" + sOldPath).c_str(), 1);
    }
    // Wraps without escaping, so the text must not contain a single quote itself. It is used for
    // the test directory's path.
    static std::string sShellQuoteForTest(const std::string& s) { return "'" + s + "'"; }
    // The canary file appears when the shell runs a "touch" out of an argument, so its absence
    // shows that the argument stayed plain text.
    bool bCanary() const { return std::filesystem::exists(sCanary); }

    std::unique_ptr<Root> root;
    std::string sCanary, sOldPath;
};

// What the shell would make of a program's text if it were not one word.
const char* const INJECTIONS[] = {"'; touch CANARY; '", "$(touch CANARY)", "`touch CANARY`", "x; touch CANARY",
                                  "\"; touch CANARY; \"", "a\nb\\ touch CANARY"};

// Puts the canary's path in place of each CANARY. The search restarts at the beginning after a
// replacement, so the loop ends only if the path does not itself contain that word.
std::string sWith(const char* s, const std::string& sCanary) {
    std::string t(s);
    for (size_t at; (at = t.find("CANARY")) != std::string::npos;) t.replace(at, 6, sCanary);
    return t;
}

// The brackets in the format show where words begin and end. If the argument "a b" were split,
// printf would reuse its format and write "[a][b]" instead of "[a b]", and a quote, "$(",
// backquote or semicolon taken by the shell would create the canary.
TEST_F(ShellText, RunShellPassesTheArgumentsAsOneWord) {
    const std::string sOut = path("out");
    const std::string sCmd = "printf '[%s]' >" + sOut;
    for (const char* sInj : INJECTIONS) {
        const std::string sArg = sWith(sInj, sCanary);
        EXPECT_GT(RunShell(sCmd.c_str(), sArg.c_str()), 0) << sInj;
        EXPECT_FALSE(bCanary()) << sInj;
        EXPECT_EQ(sReadFile("out"), "[" + sArg + "]") << "one argument, exactly as given";
    }
    // The command and its words are the program's own.
    const std::string sTouch = "touch " + path("made");
    // The frame of a routine holds its arguments first, here two text addresses, and its result
    // behind them. The result word is unsigned, so it is cast to int32_t before the sign is
    // tested.
    ArgWord frame[3] = {reinterpret_cast<ArgWord>(sTouch.c_str()), reinterpret_cast<ArgWord>(""), 0};
    USP_runshell(frame);
    EXPECT_GT(static_cast<int32_t>(frame[2]), 0);
    EXPECT_TRUE(bExists("made"));
    // Without a root the command is not run.
    lRootMSQID() = -1;
    EXPECT_EQ(RunShell("true", "x"), SYS_CMD_NO_ROOT);
}

TEST_F(ShellText, TheSearchPassesThePatternAsOneWordAndReadsTheFirstWord) {
    vInstallFindScript();
    // The answer file holds "found1 rest" and only the first word comes back. The number tells a
    // fresh run of the script from a second reading of an old answer.
    EXPECT_EQ(Find1st("*.csv"), "found1");
    EXPECT_EQ(FindNext(), "found2");
    for (const char* sInj : INJECTIONS) {
        const std::string sPat = sWith(sInj, sCanary);
        // The comparison leaves out the counter, which goes on rising through the loop: after the
        // two searches above, the first pattern gives found3 and found4.
        EXPECT_EQ(Find1st(sPat.c_str()).substr(0, 5), "found") << sInj;
        EXPECT_FALSE(bCanary()) << sInj;
        EXPECT_EQ(FindNext().substr(0, 5), "found") << sInj;
        EXPECT_FALSE(bCanary()) << sInj;
    }
    // Each call gave the script one argument: the pattern as it stood.
    std::ifstream log(sDir + "/find.log");
    std::string sCount, sPattern;
    std::getline(log, sCount);
    std::getline(log, sPattern);
    EXPECT_EQ(sCount, "1");
    EXPECT_EQ(sPattern, "*.csv");
    std::getline(log, sCount), std::getline(log, sPattern);
    EXPECT_EQ(sPattern, "*.csv") << "the next search uses the last pattern";
    for (const char* sInj : INJECTIONS) {
        // A pattern with a newline takes three log lines instead of two. Skipping it without
        // reading works because it is the last entry of INJECTIONS; placed earlier, it would shift
        // the reads for the patterns behind it.
        if (std::string(sInj).find('\n') != std::string::npos) continue;  // two log lines
        // Two entries for a pattern, one from Find1st and one from FindNext, which passes the same
        // pattern again.
        for (int k = 0; k < 2; ++k) {
            std::getline(log, sCount), std::getline(log, sPattern);
            EXPECT_EQ(sCount, "1") << sInj;
            EXPECT_EQ(sPattern, sWith(sInj, sCanary)) << sInj;
        }
    }
}

TEST_F(ShellText, TheSearchGivesNothingWithoutAnAnswer) {
    // No script: the answer file is missing, the result empty.
    EXPECT_EQ(Find1st("*.x"), "");
    // No script is installed in this test, so nothing overwrites the answer file and its contents
    // can be set by hand for each case.
    vWriteFile("tmp/saltrune/ReturnFind_1st", "  \n");
    EXPECT_EQ(FindNext(), "") << "an answer without a word";
    vWriteFile("tmp/saltrune/ReturnFind_1st", "old-answer\n");
    lRootMSQID() = -1;
    EXPECT_EQ(Find1st("*.x"), "") << "the answer of an earlier search is not given again";
    // The root is needed again, since without one the next search would give an empty result
    // whatever the answer file holds.
    lRootMSQID() = root->q();
    // A long first word is cut to a text's 255 characters.
    vWriteFile("tmp/saltrune/ReturnFind_1st", std::string(400, 'w'));
    // Room for 255 characters and the closing NUL. The 400 written above must be cut by the
    // routine, as the frame carries the buffer's address but not its size.
    char buf[256] = {};
    ArgWord frame[1] = {reinterpret_cast<ArgWord>(buf)};
    USP_findnext(frame);
    EXPECT_EQ(std::string(buf), std::string(255, 'w'));
}

// One file as it stands on disk and the text expected in memory after loading. Both are
// std::string so that the file's bytes can include a NUL.
struct MaskCase {
    std::string sFile, sText;
};

// Bytes below 0x20 are masked: in these cases one with no '>' before it becomes '~' and one after
// a '>' becomes a space. In "<\n>\n" the first newline still gives '~' and the second a space.
// 0x1f is the highest byte masked; 0x7f and above stay as they are.
TEST_F(ShellText, OpenTextMasksControlCharactersByWhetherMarkupCameBefore) {
    const MaskCase cases[] = {
        {"A=12\nB=7\n", "A=12~B=7~"},
        {"<a>\nx\ty", "<a> x y"},
        {"\n<a>\n", "~<a> "},
        {"<\n>\n", "<~> "},
        {"> then <\r\n", "> then <  "},
        {"\x1f\x7f\x80\xff", "~\x7f\x80\xff"},
        {std::string("ab\0cd", 5), "ab"},  // the text ends at a NUL
    };
    for (const MaskCase& c : cases) {
        vWriteFile("t", c.sFile);
        // The result is the file's size plus 2, not the length of the loaded text: the five bytes
        // with a NUL inside give 7 although just "ab" is loaded.
        EXPECT_EQ(OpenText(path("t").c_str()), static_cast<int32_t>(c.sFile.size() + 2)) << c.sFile;
        EXPECT_EQ(sLoadedText(), c.sText) << c.sFile;
    }
}

// Ten digits give 12. Finding "45" and reading two characters leaves the position at 8, so the
// "89" read at the end proves that none of the opens in between replaced the text or moved the
// position.
TEST_F(ShellText, OpenTextSizesAndWhatStaysLoaded) {
    vWriteFile("ten", "0123456789");
    EXPECT_EQ(OpenText(path("ten").c_str()), 12);
    EXPECT_EQ(FindText("45", 2), "67");
    vWriteFile("empty", "");
    // An empty file gives 0 rather than 0 + 2, and like a failed open it leaves the earlier text
    // loaded.
    EXPECT_EQ(OpenText(path("empty").c_str()), 0);
    EXPECT_EQ(OpenText(path("missing").c_str()), -1);
    std::filesystem::create_directories(path("dir"));
    EXPECT_EQ(OpenText(path("dir").c_str()), -1);
    // Nobody writes to this pipe, so an ordinary blocking open for reading would hang the test
    // here.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    EXPECT_EQ(OpenText(path("fifo").c_str()), -1) << "no wait on a pipe";
    EXPECT_EQ(FindText("", 2), "89") << "the text before stays loaded, and its position";
    // Through the registered routine.
    const std::string p = path("ten");
    // The path goes in the first word and the result comes back in the second.
    ArgWord frame[2] = {reinterpret_cast<ArgWord>(p.c_str()), 0};
    USP_opentext(frame);
    EXPECT_EQ(frame[1], 12u);
}

struct FindCase {
    std::string sKey;
    int32_t lMax;
    std::string sResult;
};

// The loaded text is "A=12~B=7~C=345~". "B=" is found at 5 and the read moves the position to 8,
// so the same key is not found again; that miss leaves the position alone, since "C=" is still
// found. Reading 0 characters behind "C=" stops at 11, from where the empty key gives "34" and
// then "5~". The search for "A=" at the end does not wrap round to the start.
TEST_F(ShellText, FindTextWalksThroughTheText) {
    vWriteFile("kv", "A=12\nB=7\nC=345\n");
    ASSERT_GT(OpenText(path("kv").c_str()), 0);
    const FindCase steps[] = {
        {"B=", 1, "7"},     {"B=", 1, ""},   // behind the position now
        {"C=", 0, ""},      {"", 2, "34"},   // an empty key reads on from the position
        {"", 100, "5~"},    {"", 5, ""},     // the end
        {"A=", 2, ""},
    };
    for (const FindCase& c : steps) EXPECT_EQ(FindText(c.sKey.c_str(), c.lMax), c.sResult) << c.sKey << " " << c.lMax;
    // Loading the file again puts the position back at the start, so "A=" can be found once more.
    ASSERT_GT(OpenText(path("kv").c_str()), 0);
    EXPECT_EQ(FindText("A=", -4), "") << "a negative maximum reads nothing";
    EXPECT_EQ(FindText("", 2), "12") << "but passes the key";
    // At most 255 characters, through the routine's result text.
    vWriteFile("long", "K:" + std::string(300, 'v'));
    ASSERT_GT(OpenText(path("long").c_str()), 0);
    char buf[256] = {};
    // Asks for 1000 characters where 300 follow the key; the routine's text result holds 255.
    ArgWord frame[3] = {reinterpret_cast<ArgWord>("K:"), 1000, reinterpret_cast<ArgWord>(buf)};
    USP_findtext(frame);
    EXPECT_EQ(std::string(buf), std::string(255, 'v'));
    // The position advanced by the 255 characters delivered, not by the 1000 requested, so 300 -
    // 255 = 45 remain.
    EXPECT_EQ(FindText("", 1000), std::string(45, 'v'));
}

// After the flush both ways of reading are tried, by key and from the position, because the empty
// key would still deliver text if only the search were reset. A second flush finds no file, gives
// -1 and logs the path.
TEST_F(ShellText, FlushForgetsTheTextAndRemovesTheFile) {
    vWriteFile("kv", "A=1");
    ASSERT_GT(OpenText(path("kv").c_str()), 0);
    EXPECT_EQ(FlshText(path("kv").c_str()), 0);
    EXPECT_FALSE(bExists("kv"));
    EXPECT_EQ(FindText("A=", 1), "");
    EXPECT_EQ(FindText("", 1), "");
    const auto lines = captureDiag(LIB_LOG, [&] { EXPECT_EQ(FlshText(path("kv").c_str()), -1); });
    EXPECT_TRUE(bLogHas(lines, "Error removing " + path("kv")));
}

// Builds the bytes of a header with the given fields, for use as file contents or directly in
// memory. The version is fixed at 3, which the expected texts show as "Ver(3)".
std::vector<uint8_t> uffHeader(const std::string& sName, const std::string& sDate, const std::string& sVer,
                               uint16_t uBuild, const std::string& sBy, uint32_t uCount) {
    UffHeader h;
    h.uVersion = 3;
    h.uLength = 4096;
    h.sSource = sName;
    h.sDate = sDate;
    h.sCfgVer = sVer;
    h.uBuild = uBuild;
    h.sMachine = sBy;
    h.uCount = uCount;
    // The vector starts out as zeros, so bytes the writer does not set are 0 and not left to
    // chance.
    std::vector<uint8_t> v(UFF_HEADER_SIZE);
    ByteWriter w(v.data(), v.size());
    h.bWrite(w);
    return v;
}

TEST_F(ShellText, TheUffIdentityShowsTheHeaderFields) {
    // A file count of 70000 does not fit 16 bits; a count cut to that width would show as 70000 -
    // 65536 = 4464.
    const auto h = uffHeader("PLANT7", "12/20/26 06:28:26", "2.1", 417, "CFGTOOL-9", 70000);
    EXPECT_EQ(sUffIdentity(h.data(), h.size()),
              "UFF Ver(3) Config(PLANT7)\n\rSaved(12/20/26 06:28:26) By(CFGTOOL-9)\n\rCfg Ver(2.1) Bld(417) Files(70000)");
    // A short file reads as zero behind what it holds.
    EXPECT_EQ(sUffIdentity(h.data(), 20), "UFF Ver(3) Config(PLANT7)\n\rSaved() By()\n\rCfg Ver() Bld(0) Files(0)");
    // Full fields without their NULs stay inside them.
    std::vector<uint8_t> full(UFF_HEADER_SIZE, 'x');
    // With every byte an 'x' no field has an end of its own. The closing parenthesis in the
    // searched strings pins the exact lengths, 31, 17, 16 and 6: one character more or less and
    // the string is not found.
    const std::string s = sUffIdentity(full.data(), full.size());
    EXPECT_NE(s.find("Config(" + std::string(31, 'x') + ")"), std::string::npos) << s;
    EXPECT_NE(s.find("Saved(" + std::string(17, 'x') + ")"), std::string::npos) << s;
    EXPECT_NE(s.find("By(" + std::string(16, 'x') + ")"), std::string::npos) << s;
    EXPECT_NE(s.find("Cfg Ver(" + std::string(6, 'x') + ")"), std::string::npos) << s;
}

TEST_F(ShellText, UffInfoHasTheRootCopyTheConfigurationFile) {
    EXPECT_EQ(UffInfo(), "") << "no configuration file";
    std::filesystem::create_directories(sDir + "/usr/saltrune/config");
    const auto h = uffHeader("UNIT", "01/02/26 03:04:05", "1.0", 2, "ME", 12);
    // The temporary stream is closed at the end of this statement, so the whole header is on disk
    // before the routine asks for the copy.
    std::ofstream(sDir + "/usr/saltrune/config/unit.Uff", std::ios::binary)
        .write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
    char buf[256] = {};
    ArgWord frame[1] = {reinterpret_cast<ArgWord>(buf)};
    USP_uff_info(frame);
    EXPECT_EQ(std::string(buf), "UFF Ver(3) Config(UNIT)\n\rSaved(01/02/26 03:04:05) By(ME)\n\rCfg Ver(1.0) Bld(2) Files(12)");
    ASSERT_FALSE(root->commands().empty());
    // The directories stand in quotes but the file pattern does not, because the shell has to
    // expand it. The bracketed letters match the extension in either case, here "unit.Uff", and
    // the copy gets a fixed name.
    EXPECT_EQ(root->commands().back(), "cp '" + sDir + "/usr/saltrune/config'/*.[uU][fF][fF] '" + sDir +
                                           "/tmp/saltrune/ORLO.UFF'");
}

class Posting : public ShellText {
protected:
    // ShellText::SetUp must come first: it creates the root, which is then told the poster's queue
    // by name. The database is entered on channel 2, the channel the tests pass to PostString.
    void SetUp() override {
        ShellText::SetUp();
        db = std::make_unique<PointDb>();
        poster = std::make_unique<Poster>();
        vDbm(2, db->q());
        root->vName(WEB_POSTER_NAME, poster->q());
    }
    // Takes the parts down in reverse, the two peers before the root and the directories they were
    // set up on.
    void TearDown() override {
        poster.reset();
        db.reset();
        ShellText::TearDown();
    }
    std::unique_ptr<PointDb> db;
    std::unique_ptr<Poster> poster;
};

TEST_F(Posting, TheTextsOfTheStringPointsArePostedJoined) {
    // The points of a case are stored from 20 upwards, so three points take 20, 21 and 22. In the
    // last case the unsuitable type ends the joining, yet the "x" gathered before it is still
    // posted and the result is 0.
    struct Case {
        const char* sWhat;
        std::vector<std::pair<uint32_t, std::string>> points;
        std::string sPost;
    } cases[] = {
        {"three STRING-32", {{PT_STRING32, "ab"}, {PT_STRING32, ""}, {PT_STRING32, "cd"}}, "abcd"},
        {"a full STRING-32 and a STRING-256", {{PT_STRING32, std::string(32, 'f')}, {PT_STRING256, "long"}},
         std::string(32, 'f') + "long"},
        {"a UTF-STRING adds nothing", {{PT_STRING32, "x"}, {PT_UTF_STRING, ""}, {PT_STRING32, "y"}}, "xy"},
        {"another type ends it", {{PT_STRING32, "x"}, {PT_SINT32, ""}, {PT_STRING32, "y"}}, "x"},
    };
    for (const Case& c : cases) {
        for (size_t i = 0; i < c.points.size(); ++i)
            db->vSetText(static_cast<int32_t>(20 + i), c.points[i].first, c.points[i].second);
        // The fake keeps the posts of the earlier cases, so a case is judged by the growth of the
        // list and by its last entry.
        const size_t uBefore = poster->posts().size();
        // A value the routine does not give here, so a 0 afterwards must have come from the frame.
        int32_t lRes = 99;
        ArgWord frame[5] = {2, 5, 20, static_cast<ArgWord>(c.points.size()), 0};
        const auto lines = captureDiag(LIB_LOG, [&] {
            USP_postring(frame);
            lRes = static_cast<int32_t>(frame[4]);
        });
        EXPECT_EQ(lRes, 0) << c.sWhat;
        const auto posts = poster->posts();
        ASSERT_EQ(posts.size(), uBefore + 1) << c.sWhat;
        EXPECT_EQ(posts.back().sText, c.sPost) << c.sWhat;
        EXPECT_EQ(posts.back().uCmd, CMD_FILE_READY);
        EXPECT_EQ(posts.back().lType, 103);
        // The length sent is the text plus 13 bytes: 17 for "abcd", 14 for "x".
        EXPECT_EQ(posts.back().uLen, c.sPost.size() + 13) << c.sWhat;
        EXPECT_TRUE(bLogHas(lines, "WebPoster ID=" + std::to_string(poster->q())));
        if (std::string(c.sWhat) == "another type ends it")
            EXPECT_TRUE(bLogHas(lines, "ERROR: Only DTYPE_xxx_STRING, not 8"));
    }
}

// The different results show how far a post got: no channel, a failed send, a failed receive. The
// first three calls stop before the poster is reached, so its list is still empty after them.
TEST_F(Posting, FailuresPostNothing) {
    db->vSetText(20, PT_STRING32, "ab");
    EXPECT_EQ(PostString(9, 5, 20, 1), KME_NO_TARGET) << "no database on the channel";
    EXPECT_EQ(PostString(2, 5, 20, 502), KME_SEND_FAILED);
    db->vFailReads(2);
    EXPECT_EQ(PostString(2, 5, 20, 1), KME_RECV_FAILED);
    // Reads must work again, or the next call would fail at the database and not at the refusing
    // poster.
    db->vFailReads(0);
    EXPECT_TRUE(poster->posts().empty());
    poster->vRefuse(true);
    EXPECT_EQ(PostString(2, 5, 20, 1), KME_RECV_FAILED) << "a refused post";
    poster->vRefuse(false);
    root->vName(WEB_POSTER_NAME, -1);
    const auto lines = captureDiag(LIB_LOG, [&] { EXPECT_EQ(PostString(2, 5, 20, 1), -1); });
    EXPECT_TRUE(bLogHas(lines, "VAZ WebPoster not running"));
    // The one entry is the refused post, which the fake records as well; the call without a
    // registered poster added nothing.
    EXPECT_EQ(poster->posts().size(), 1u);
}

TEST_F(Posting, CheckPostGivesThePostersText) {
    struct Case {
        std::string sStatus;
        std::string sResult;
    } cases[] = {{"queued 3", "queued 3"}, {"", ""}, {std::string(300, 's'), std::string(255, 's')}};
    // The 300-character status is cut to the 255 that fit the result text with its NUL.
    for (const Case& c : cases) {
        poster->vStatus(c.sStatus);
        char buf[256] = {};
        ArgWord frame[1] = {reinterpret_cast<ArgWord>(buf)};
        USP_chkpost(frame);
        EXPECT_EQ(std::string(buf), c.sResult);
        EXPECT_EQ(poster->posts().back().uCmd, CMD_POST_CHECK);
        EXPECT_EQ(poster->posts().back().uLen, 16u);
    }
    poster->vRefuse(true);
    // The status is set so that an empty result can be told from a refused exchange whose text was
    // passed on anyway.
    poster->vStatus("no");
    EXPECT_EQ(CheckPost(), "") << "a failed exchange";
    root->vName(WEB_POSTER_NAME, -1);
    const auto lines = captureDiag(LIB_LOG, [&] { EXPECT_EQ(CheckPost(), ""); });
    EXPECT_TRUE(bLogHas(lines, "ChkPost Invalid WebPoster MSQID"));
}

TEST(ShellTextBinding, TheRoutinesAreRegisteredByTheirNames) {
    const std::map<std::string, UspRoutine> want = {
        {"RUNSHELL", &USP_runshell}, {"POSTRING", &USP_postring}, {"CHKPOST", &USP_chkpost},
        {"OPENTEXT", &USP_opentext}, {"FINDTEXT", &USP_findtext}, {"FLSHTEXT", &USP_flshtext},
        {"FIND_1ST", &USP_find_1st}, {"FINDNEXT", &USP_findnext}, {"UFF_INFO", &USP_uff_info}};
    std::map<std::string, UspRoutine> got;
    // USPDEF ends with a null entry. Calling an entry writes the routine's name into the buffer
    // and returns the routine; names outside the wanted list are passed over, while a missing name
    // or a wrong routine makes the maps differ.
    for (int i = 0; USPDEF[i]; ++i) {
        char name[12] = {};
        const UspRoutine f = USPDEF[i](name);
        if (want.count(name)) got[name] = f;
    }
    EXPECT_EQ(got, want);
}

}  // namespace

// ---- through a program, as the kernel binds them ----

namespace saltrune::plc::test {
namespace {

// library_files.img: messages PATH 1, CMD 2, ARGS 3, PAT 4, KEY 5, FOUND 6,
// FTXT 7, UFF 8, CHK 9; analogs OFF 1, CHAN 2, RTU 3, ADDR 4, CNT 5, then
// R_CRC 6, R_FLSH 7, R_OPEN 8, R_POST 9, R_READ 10, R_SHELL 11, R_SUM 12,
// R_WRITE 13, R_ZERO 14; booleans F0 1, then G_WRITE 2 .. G_UFF 15 in the
// order of the steps.
enum : uint16_t { M_PATH = 1, M_KEY = 5, M_FOUND = 6, M_FTXT = 7, M_UFF = 8 };
enum : uint16_t { A_OFF = 1, A_CNT = 5, A_CRC = 6, A_FLSH = 7, A_OPEN = 8, A_SUM = 12, A_ZERO = 14 };
enum : uint16_t { G_SUM = 4, G_CRC = 5, G_ZERO = 6, G_OPEN = 10, G_FTXT = 11, G_FLSH = 12, G_FIND = 13, G_UFF = 15 };

// Runs the routines from a loaded program instead of calling them directly: a test fills messages
// and analogs, triggers a step and reads the results from the same variables. There is no root
// here, and SALTRUNE_ROOT points to a temporary directory.
class LibraryProgram : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        ASSERT_EQ(uStart("library_files.img"), 0);
        // Drops the errors left from starting the program, so a later check for none concerns the
        // steps alone.
        xTakeErrors();
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/plclibkXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        sDir = tmpl;
        setenv("SALTRUNE_ROOT", sDir.c_str(), 1);
        lRootMSQID() = -1;
    }
    void TearDown() override {
        unsetenv("SALTRUNE_ROOT");
        std::filesystem::remove_all(sDir);
        KernelFixture::TearDown();
    }
    // Sets the step's boolean and runs the program once; the step clears it.
    void step(uint16_t uGo) {
        k->vSetBoo(uGo, 1);
        k->interp.tic_dec(k->blocks.blk_seq(1));
        // The cleared boolean is the proof that the step ran. With a wrong index the results would
        // otherwise be leftovers of an earlier step.
        EXPECT_EQ(k->uBoo(uGo), 0) << "step " << uGo << " did not run";
    }
    void text(uint16_t n, const std::string& s) { k->messages.msg_write(n, s); }
    std::string text(uint16_t n) { return std::string(k->messages.sText(n)); }
    std::string sDir;
};

TEST_F(LibraryProgram, TextFileAndChecksThroughTheBinding) {
    const std::string sFile = sDir + "/kv.txt";
    std::ofstream(sFile) << "A=12\nB=7\nL:" << std::string(300, 'v');
    text(M_PATH, sFile);
    step(G_OPEN);
    // "A=12\nB=7\n" is 9 bytes, "L:" 2 and the run of v's 300; OpenText adds 2, which makes 313.
    EXPECT_EQ(k->lAna(A_OPEN), 9 + 2 + 300 + 2);
    text(M_KEY, "B=");
    k->vSetAna(A_CNT, 1);
    step(G_FTXT);
    EXPECT_EQ(text(M_FTXT), "7");
    text(M_KEY, "L:");
    k->vSetAna(A_CNT, 1000);
    step(G_FTXT);
    EXPECT_EQ(text(M_FTXT), std::string(255, 'v')) << "a message holds 255 characters";

    const std::string sChk = sDir + "/chk";
    std::ofstream(sChk) << "123456789";
    text(M_PATH, sChk);
    k->vSetAna(A_OFF, 0);
    // The same analog was the maximum for the text search above and is now the number of bytes to
    // check, so it must be set again before steps of the other kind.
    k->vSetAna(A_CNT, 9);
    step(G_CRC);
    step(G_SUM);
    // The two checks give different values for the same nine bytes, so routines bound to each
    // other's names would be noticed.
    EXPECT_EQ(k->lAna(A_CRC), 0xD64E);
    EXPECT_EQ(k->lAna(A_SUM), 0xBB3D);
    // Ten bytes from offset 0 pass the end of the nine-byte file, and the result is -1 instead of
    // a check over what is there.
    k->vSetAna(A_CNT, 10);
    step(G_CRC);
    EXPECT_EQ(k->lAna(A_CRC), -1);
    k->vSetAna(A_OFF, static_cast<uint32_t>(-1));
    step(G_ZERO);
    EXPECT_EQ(k->lAna(A_ZERO), -1) << "a negative offset";

    // The path message still names the check file and must be set back, or the flush would remove
    // the wrong file. The second flush fails because the first one removed it.
    text(M_PATH, sFile);
    step(G_FLSH);
    EXPECT_EQ(k->lAna(A_FLSH), 0);
    step(G_FLSH);
    EXPECT_EQ(k->lAna(A_FLSH), -1);
    EXPECT_TRUE(xTakeErrors().empty()) << "library failures are results, never kernel errors";
}

TEST_F(LibraryProgram, WithoutARootTheSearchAndTheIdentityAreEmpty) {
    // The old texts make sure that the steps write an empty result and do not just leave the
    // messages untouched.
    text(M_FOUND, "old");
    text(M_UFF, "old");
    step(G_FIND);
    step(G_UFF);
    EXPECT_EQ(text(M_FOUND), "");
    EXPECT_EQ(text(M_UFF), "");
}

}  // namespace
}  // namespace saltrune::plc::test
